/*
 * Runs QBStorage against a real QB::Storage on the C: drive of a test host root, with an in-memory
 * agent that records the quarantine events and a clock that moves only through Advance. A test
 * puts its settings into agent_, optionally fills the store through UseSpace, then calls Started,
 * which initialises the storage and subscribes it. Later edits of the settings reach the running
 * storage only once a section 16 signal is fired. The checks compare the recorded event numbers,
 * and where it matters their fields, with what the operation should have raised.
 */
#include "velta/quarantine/qb_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"
#include "qb/qb_error.h"
#include "qb/qbapi.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "velta/detail/storage_api.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/quarantine/tests/recording_quarantine_events.h"

namespace VELTA::BL {
namespace {

namespace fs = platform::fs;
namespace sec = platform::security;

// Tests edit the settings field directly and fire the signals by hand, so a test decides when a
// running storage learns of a change.
class Agent final : public QBStorageAgent {
 public:
  bool ReadQuarantineSettings(Settings::QuarantineSettings& out) override {
    std::lock_guard lock(mutex);
    out = settings;
    // Reports success every time, so the path for a settings manager without section 16 is not
    // exercised here.
    return true;
  }
  SettingsSignalCommutator& GetSettingsSignals() override { return signals; }
  QuarantineEventWriter& GetQuarantineEvents() override { return events; }

  std::mutex mutex;
  Settings::QuarantineSettings settings;
  SettingsSignalCommutator signals;
  testing::RecordingQuarantineEvents events;
};

class QBStorageTest : public platform::testing::HostRootTest {
 protected:
  // The base set-up has to come first because drive_c() and the file calls need the host root. The
  // two folders set at the end are defaults that a test may override before it calls Started.
  void SetUp() override {
    HostRootTest::SetUp();
    sec::testing::SetCurrentProcessIdentity(sec::Identity{0, 0, {}, 1});
    QB::EnableBackupRestorePrivileges();
    SetProductDataFolderVariable();
    clock_ =
        std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(1'700'000'000));
    platform::SetClock(clock_);
    std::filesystem::create_directories(drive_c() / "src");
    agent_.settings.StorePath = std::wstring(L"C:\\store\\");
    agent_.settings.RestorePath = std::wstring(L"C:\\restore\\");
  }
  void TearDown() override {
    // The storage goes first, while its clock, its agent and the host root still exist. The clock
    // and the process identity are process-wide and are taken back so that they do not leak into
    // the next test.
    storage_.reset();
    platform::SetClock(nullptr);
    sec::RevertToSelf();
    sec::testing::SetCurrentProcessIdentity(std::nullopt);
    HostRootTest::TearDown();
  }
  // Settings must be in place before this call, since Start reads them at once. Events raised
  // while starting, such as 40, are already recorded when it returns.
  QBStorage& Started() {
    storage_ = std::make_unique<QBStorage>(QBStorage::kQuarantine, agent_);
    storage_->Start();
    return *storage_;
  }
  void Write(const wchar_t* path, const std::string& contents) {
    // A failed ASSERT here leaves only this helper. The calling test is marked as failed but runs
    // on.
    ASSERT_EQ(fs::WriteFileBytes(path, contents.data(), contents.size()), ERROR_SUCCESS);
  }
  // Rows of the given sizes, put in by the store's own insert.
  void UseSpace(const std::vector<std::uint32_t>& sizes) {
    // The path has to match the StorePath that SetUp gives the agent, or the rows would land in a
    // store the tested storage never reads. This second store object is gone again when the helper
    // returns.
    QB::Storage store(QB::kQuarantine, L"C:\\store\\", L"C:\\restore\\");
    for (std::uint32_t size : sizes) {
      qb::object o;
      o.path = L"C:\\src\\";
      o.name = L"big";
      // The size is only a number in the row. This helper writes no data of that length, which is
      // what makes gigabytes of used space cheap to set up.
      o.size = size;
      qb::attributes a;
      // Ties the attributes to their object through the same uuid.
      a.uuid = o.uuid;
      store.Insert(o, a);
    }
  }
  void Advance(std::int64_t seconds) { clock_->Advance(std::chrono::seconds(seconds)); }

  std::shared_ptr<platform::ManualClock> clock_;
  Agent agent_;
  // Declared after agent_ so that it is destroyed before it, because the storage keeps a reference
  // to the agent.
  std::unique_ptr<QBStorage> storage_;
};

// Products with this constant are 32-bit: 210 * kMiB is 220200960 and fits, but 4096 * kMiB would
// wrap to 0. Larger totals are therefore built from several rows.
constexpr std::uint32_t kMiB = 1u << 20;

TEST(QBStorageCodes, Win32CodesAndReasonsAsTheFailureEventsCarryThem) {
  // Several Win32 codes share one store code, for example 5, 32 and 33 all give 318. 87 and even 0
  // end in 300, so 300 also covers codes without a mapping of their own.
  const std::pair<std::uint32_t, std::int32_t> win32[] = {{2, 325},   {3, 325},  {5, 318},
                                                          {32, 318},  {33, 318}, {82, 319},
                                                          {112, 319}, {87, 300}, {0, 300}};
  for (auto [code, expected] : win32) EXPECT_EQ(QBErrorFromWin32(code), expected) << code;
  // The last pair checks the cut to 16 bits: 0x10000 + 317 is 65853, whose low half is 317 again,
  // hence reason 8. Codes such as 300, 325 and -1 have no reason of their own and give 0.
  const std::pair<std::int32_t, std::uint32_t> reasons[] = {
      {301, 1}, {305, 1},  {306, 2}, {307, 3}, {308, 4},  {309, 5},          {310, 6},  {311, 1},
      {315, 1}, {316, 7},  {317, 8}, {318, 9}, {319, 10}, {320, 11},         {321, 12}, {322, 14},
      {323, 0}, {324, 13}, {325, 0}, {300, 0}, {-1, 0},   {0x10000 + 317, 8}};
  for (auto [code, expected] : reasons) EXPECT_EQ(QBErrorReason(code), expected) << code;
}

TEST(QBStorageCodes, UuidBracesAreAddedWhereMissingAndStrippedOnce) {
  EXPECT_EQ(AddUuidBraces(L"a-b"), L"{a-b}");
  EXPECT_EQ(AddUuidBraces(L"{a-b}"), L"{a-b}");
  // Each end is looked at separately, so a half-braced uuid gets only the brace it lacks.
  EXPECT_EQ(AddUuidBraces(L"{a-b"), L"{a-b}");
  EXPECT_EQ(StripUuidBraces(L"{a-b}"), L"a-b");
  EXPECT_EQ(StripUuidBraces(L"a-b"), L"a-b");
  // Only the outer pair goes, so stripping is not repeated until no brace is left.
  EXPECT_EQ(StripUuidBraces(L"{{a}}"), L"{a}");
}

// SizeLimit 200 MiB, threshold 50 MiB, as the section's defaults.
struct LimitCase {
  const char* name;
  bool check_size;
  bool check_free;
  // Sizes in bytes, one row each.
  std::vector<std::uint32_t> used;
  std::vector<std::string> first;  // events of the first check
};

TEST_F(QBStorageTest, LimitEventsFollowTheUsedSpaceOnTheManualClock) {
  // With 200 MiB allowed, 210 used raises 36 alone, although the free space is below the threshold
  // as well. 160 used leaves 40, less than 50, and raises 38. 150 used leaves exactly 50 and
  // raises nothing, so the threshold comparison is strict. The two rows of 0xA0000000 bytes are
  // 2.5 GiB each.
  const LimitCase cases[] = {
      {"210 MiB over the limit", true, true, {210 * kMiB}, {"36"}},
      {"160 MiB leaves 40 MiB, under the threshold", true, true, {160 * kMiB}, {"38"}},
      {"150 MiB leaves exactly the threshold", true, true, {150 * kMiB}, {}},
      {"the size check off silences the threshold", false, true, {160 * kMiB}, {}},
      {"5 GiB in two rows, read in 64 bits", true, true, {0xA0000000u, 0xA0000000u}, {"36"}},
      {"1 MiB over the limit", true, true, {201 * kMiB}, {"36"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the rows of the previous case would add to the used space of this one.
    std::filesystem::remove_all(drive_c() / "store");
    agent_.settings.CheckSizeLimit = c.check_size;
    agent_.settings.CheckFreeSpaceThreshold = c.check_free;
    UseSpace(c.used);
    QBStorage& storage = Started();
    // Drops the events of the previous case and of the start, so that only the check itself is
    // measured.
    agent_.events.Clear();
    storage.CheckLimits();
    EXPECT_EQ(agent_.events.Ids(), c.first);
    // Ends this storage before the next round deletes the store folder. Started alone would build
    // the new storage while the old one still existed.
    storage_.reset();
  }
}

TEST_F(QBStorageTest, ALimitEventRepeatsOnlyAfterItsPeriodOrASettingsChange) {
  agent_.settings.CheckSizeLimit = true;
  UseSpace({210 * kMiB});
  QBStorage& storage = Started();
  storage.CheckLimits();
  // One second short of the 1800 s period, so the second check stays silent. The next single
  // second reaches the period exactly, and that is enough for a repeat.
  Advance(1799);
  storage.CheckLimits();
  EXPECT_EQ(agent_.events.Ids(), (std::vector<std::string>{"36"}));
  Advance(1);
  storage.CheckLimits();
  EXPECT_EQ(agent_.events.Ids(), (std::vector<std::string>{"36", "36"}));
  Advance(10);
  // No value was changed, yet the signal alone restarts the waiting time: the third 36 comes 10 s
  // after the second.
  agent_.signals.Fire(ApplicationSettingsChangedSignal{16, 0, 0});
  storage.CheckLimits();
  EXPECT_EQ(agent_.events.Ids(), (std::vector<std::string>{"36", "36", "36"}));

  // The threshold event waits an hour.
  std::filesystem::remove_all(drive_c() / "store");
  UseSpace({160 * kMiB});
  // Makes the running storage apply its settings to the refilled folder and frees both events to
  // be raised at once. 160 MiB used leaves 40 MiB, so the checks that follow concern 38 only.
  agent_.signals.Fire(ApplicationSettingsChangedSignal{16, 0, 0});
  agent_.events.Clear();
  storage.CheckLimits();
  // Again one second short, now of 3600 s. Of the checks at 0, 3599 and 3600 s, the first and the
  // last raise the event.
  Advance(3599);
  storage.CheckLimits();
  Advance(1);
  storage.CheckLimits();
  EXPECT_EQ(agent_.events.Ids(), (std::vector<std::string>{"38", "38"}));
}

TEST_F(QBStorageTest, A100MiBLimitWith95UsedAndA10MiBThresholdRaises38) {
  agent_.settings.CheckSizeLimit = true;
  agent_.settings.SizeLimit = 100u;
  agent_.settings.FreeSpaceThreshold = 10u;
  // 95 of 100 MiB leaves 5 MiB, below the threshold of 10 but not over the limit.
  // CheckFreeSpaceThreshold is not set here, so the test relies on its default being on.
  UseSpace({95 * kMiB});
  QBStorage& storage = Started();
  storage.CheckLimits();
  // This is the full period of event 36 but only half that of 38. A second 38 here would mean that
  // both events shared the shorter period.
  Advance(1800);
  storage.CheckLimits();
  EXPECT_EQ(agent_.events.Ids(), (std::vector<std::string>{"38"})) << "at most once an hour";
}

TEST_F(QBStorageTest, ALimitAbove2GiBStillSeesAStoreOverIt) {
  // 3000 MiB limit, 5 GiB used: a sum saturated at 2 GiB would look under it.
  agent_.settings.CheckSizeLimit = true;
  agent_.settings.SizeLimit = 3000u;
  // The rows total 5368709120 bytes against a limit of 3145728000. A sum wrapped at 32 bits would
  // be 1 GiB and would miss the excess just as a saturated one does.
  UseSpace({0xA0000000u, 0xA0000000u});
  Started().CheckLimits();
  EXPECT_EQ(agent_.events.Ids(), (std::vector<std::string>{"36"}));
}

TEST_F(QBStorageTest, AnUnusableStorePathFallsBackToTheDefaultFolderWithEvent40) {
  // A folder on the way that is a file cannot be created.
  Write(L"C:\\blocked", "x");
  agent_.settings.StorePath = std::wstring(L"C:\\blocked\\store\\");
  QBStorage& storage = Started();
  EXPECT_EQ(storage.GetStorePath(), GetProductDataFolder() + L"Quarantine\\");
  ASSERT_EQ(agent_.events.Ids(), (std::vector<std::string>{"40"}));
  // 325 is the store code for Win32 codes 2 and 3, here because the path runs through a file.
  EXPECT_EQ(agent_.events.Records()[0].code, 325u);
  EXPECT_FALSE(agent_.events.Records()[0].text.empty());
  Write(L"C:\\src\\a.txt", "a");
  // The fallback has to leave a working store, not merely report another path.
  EXPECT_NO_THROW(storage.Add(L"", L"C:\\src\\a.txt"));

  // A settings change of another section is not followed; section 16 is.
  agent_.settings.StorePath = std::wstring(L"C:\\store\\");
  // The settings already hold the new path at this point, so a storage that reread them on any
  // signal would switch too early and fail the next check.
  agent_.signals.Fire(ApplicationSettingsChangedSignal{13, 0, 0});
  EXPECT_EQ(storage.GetStorePath(), GetProductDataFolder() + L"Quarantine\\");
  agent_.signals.Fire(ApplicationSettingsChangedSignal{16, 0, 0});
  EXPECT_EQ(storage.GetStorePath(), L"C:\\store\\");
  storage.Stop();
  agent_.settings.StorePath = std::wstring(L"C:\\other\\");
  agent_.signals.Fire(ApplicationSettingsChangedSignal{16, 0, 0});
  EXPECT_EQ(storage.GetStorePath(), L"C:\\store\\") << "no change after Stop";
}

TEST_F(QBStorageTest, AnUnusableRestorePathKeepsTheLimitsAndRaises40) {
  Write(L"C:\\blocked", "x");
  agent_.settings.RestorePath = std::wstring(L"C:\\blocked\\restore\\");
  agent_.settings.CheckSizeLimit = true;
  UseSpace({210 * kMiB});
  QBStorage& storage = Started();
  storage.CheckLimits();
  // 210 MiB would raise 36 if the limits had been taken over. Its absence shows that the failure
  // over the restore folder comes before they are applied, which leaves the size check off as in a
  // new object.
  EXPECT_EQ(agent_.events.Ids(), (std::vector<std::string>{"40"})) << "limits never applied";
}

TEST_F(QBStorageTest, AnotherKindDoesNotInitialise) {
  // Building the object for this kind succeeds. It is the initialisation and the settings reset
  // that refuse it.
  QBStorage backup(QBStorage::kBackup, agent_);
  try {
    backup.DoInitialize();
    FAIL() << "no error";
  } catch (const ProductError& e) {
    EXPECT_EQ(e.code(), 4u);
    // Searches for a part of the message, so other text around it does not matter.
    EXPECT_NE(std::string(e.what()).find("QBStorage::DoInitialize not implemented"),
              std::string::npos);
  }
  EXPECT_THROW(backup.OnResetSettings(325, L"x"), ProductError);
}

TEST_F(QBStorageTest, OperationsRaiseTheirEventsAndHandOutUuidsWithoutBraces) {
  QBStorage& storage = Started();
  Write(L"C:\\src\\a.txt", "alpha");
  const qb::object added = storage.Add(L"DOMAIN\\user", L"C:\\src\\a.txt");
  // The store keeps its uuids in braces, so this checks the conversion on the way out. The two
  // GetRowByUuid calls further down check the way in, which accepts both forms.
  EXPECT_EQ(added.uuid.find_first_of(L"{}"), std::wstring::npos);
  ASSERT_EQ(agent_.events.Ids(), (std::vector<std::string>{"9"}));
  EXPECT_EQ(agent_.events.Records()[0].file, L"C:\\src\\a.txt");
  EXPECT_EQ(agent_.events.Records()[0].object_id, static_cast<std::uint64_t>(added.id));
  EXPECT_EQ(agent_.events.Records()[0].uuid, added.uuid);

  EXPECT_EQ(storage.GetRowByUuid(added.uuid).id, added.id);
  EXPECT_EQ(storage.GetRowByUuid(L"{" + added.uuid + L"}").id, added.id);
  EXPECT_EQ(storage.GetRowById(added.id).uuid, added.uuid);
  EXPECT_EQ(storage.GetAttributes(added.uuid).uuid, added.uuid);
  ASSERT_EQ(storage.GetRows(0, 10, L"").size(), 1u);
  EXPECT_EQ(storage.GetRows(0, 10, L"")[0].uuid, added.uuid);
  EXPECT_EQ(storage.GetIds(L""), (std::vector<std::int64_t>{added.id}));
  EXPECT_EQ(storage.Count(L""), 1);

  // The remediation center's and the control interface's adds raise 9 too.
  Write(L"C:\\src\\info.txt", "info");
  QB::ObjectInfo info;
  info.path = L"C:\\src\\info.txt";
  info.virname = L"HEUR:Test";
  agent_.events.Clear();
  const qb::object with_info = storage.AddWithObjectInfo(info);
  EXPECT_EQ(with_info.uuid.find_first_of(L"{}"), std::wstring::npos);
  // The contents come from the second argument, while the object's name and the file in the event
  // come from the original path.
  EXPECT_EQ(storage.AddEx(L"", L"C:\\src\\info.txt", L"C:\\orig\\copy.txt", {}, 0, 0, 0, 0).name,
            L"copy.txt");
  ASSERT_EQ(agent_.events.Ids(), (std::vector<std::string>{"9", "9"}));
  EXPECT_EQ(agent_.events.Records()[0].file, L"C:\\src\\info.txt");
  EXPECT_EQ(agent_.events.Records()[0].uuid, with_info.uuid);
  EXPECT_EQ(agent_.events.Records()[1].file, L"C:\\orig\\copy.txt");
  // An empty path with kRestoreFolder gives the configured restore folder followed by the object's
  // name.
  EXPECT_EQ(storage.ResolveRestorePath(added.id, L"", QB::kKeep, QB::kRestoreFolder),
            L"C:\\restore\\a.txt");
  // Leaves the first object for the restores below and the AddEx object for the final Clear.
  storage.Remove(with_info.id);

  agent_.events.Clear();
  // The object stays in the store after this restore, which the second restore and the removal by
  // the same id depend on. The event names the original file, not the place it was restored to.
  EXPECT_EQ(storage.Restore(added.id, L"C:\\restore\\b.txt", QB::kReplace, QB::kCallerPath, false),
            L"C:\\restore\\b.txt");
  ASSERT_EQ(agent_.events.Ids(), (std::vector<std::string>{"33"}));
  EXPECT_EQ(agent_.events.Records()[0].file, L"C:\\src\\a.txt");
  EXPECT_EQ(agent_.events.Records()[0].uuid, added.uuid);

  // Action 0 onto the existing original: 320, reason 11.
  agent_.events.Clear();
  EXPECT_THROW(storage.Restore(added.id, L"", QB::kKeep, QB::kOriginalFolder, false), QB::Error);
  ASSERT_EQ(agent_.events.Ids(), (std::vector<std::string>{"35"}));
  EXPECT_EQ(agent_.events.Records()[0].code, 320u);
  EXPECT_EQ(agent_.events.Records()[0].reason, 11u);

  agent_.events.Clear();
  storage.Remove(added.id);
  ASSERT_EQ(agent_.events.Ids(), (std::vector<std::string>{"32"}));
  EXPECT_EQ(agent_.events.Records()[0].file, L"C:\\src\\a.txt");
  // One 37 stands for the whole clear. The AddEx object that it deletes gets no 32 of its own.
  storage.Clear(L"");
  EXPECT_EQ(agent_.events.Ids(), (std::vector<std::string>{"32", "37"}));
  EXPECT_EQ(storage.Count(L""), 0) << "the clear took the AddEx object too";
}

TEST_F(QBStorageTest, FailuresRaiseTheirEventsWithCodeAndReasonAndPassTheErrorOn) {
  QBStorage& storage = Started();
  // A restore of an id that does not exist: 35 with an empty name, 317, reason 8.
  try {
    storage.Restore(999, L"", QB::kKeep, QB::kOriginalFolder, false);
    FAIL() << "no error";
  } catch (const QB::Error& e) {
    EXPECT_EQ(e.qb_code(), 317);
  }
  ASSERT_EQ(agent_.events.Ids(), (std::vector<std::string>{"35"}));
  // There is no row to take a name from, so the event identifies the object only by the id the
  // caller passed.
  EXPECT_EQ(agent_.events.Records()[0].file, L"");
  EXPECT_EQ(agent_.events.Records()[0].object_id, 999u);
  EXPECT_EQ(agent_.events.Records()[0].code, 317u);
  EXPECT_EQ(agent_.events.Records()[0].reason, 8u);

  // A sharing violation during the removal: 34 with an empty name, 321, reason 12.
  Write(L"C:\\src\\a.txt", "alpha");
  const qb::object added = storage.Add(L"", L"C:\\src\\a.txt");
  DWORD error = 0;
  // The stored copy is named by its uuid with braces, so they are put back here. Sharing for
  // reading but not for deletion is what makes the removal fail.
  fs::File held = fs::File::Open(L"C:\\store\\{" + added.uuid + L"}", fs::GENERIC_READ,
                                 fs::FILE_SHARE_READ, fs::OPEN_EXISTING, 0, &error);
  ASSERT_TRUE(held) << error;
  agent_.events.Clear();
  // The caller gets the Win32 exception itself, while the event carries 321. The general mapping
  // would have given 318 for a sharing violation, so removal has a code of its own.
  EXPECT_THROW(storage.Remove(added.id), error::win32exception);
  ASSERT_EQ(agent_.events.Ids(), (std::vector<std::string>{"34"}));
  EXPECT_EQ(agent_.events.Records()[0].file, L"");
  EXPECT_EQ(agent_.events.Records()[0].object_id, static_cast<std::uint64_t>(added.id));
  EXPECT_EQ(agent_.events.Records()[0].code, 321u);
  EXPECT_EQ(agent_.events.Records()[0].reason, 12u);
  // Releases the stored copy for the restores below. The failed removal left the object in the
  // store, so its id is still good.
  held.Close();

  // Restores: a missing folder (3) gives 324, reason 13; a target held
  // without sharing (32) gives 322, reason 14.
  struct RestoreCase {
    const wchar_t* path;
    std::uint32_t code;
    // These codes belong to restoring as well: the general mapping would turn 3 into 325 and 32
    // into 318.
    std::uint32_t reason;
  } restores[] = {{L"C:\\missing\\x.txt", 324, 13}, {L"C:\\src\\held.txt", 322, 14}};
  Write(L"C:\\src\\held.txt", "held");
  fs::File target =
      fs::File::Open(L"C:\\src\\held.txt", fs::GENERIC_READ, 0, fs::OPEN_EXISTING, 0, &error);
  ASSERT_TRUE(target) << error;
  for (const auto& c : restores) {
    SCOPED_TRACE(platform::WideToUtf8(c.path));
    agent_.events.Clear();
    EXPECT_ANY_THROW(storage.Restore(added.id, c.path, QB::kReplace, QB::kCallerPath, false));
    ASSERT_EQ(agent_.events.Ids(), (std::vector<std::string>{"35"}));
    // Unlike the failed restore of an unknown id, the row exists here and supplies the name.
    EXPECT_EQ(agent_.events.Records()[0].file, L"C:\\src\\a.txt");
    EXPECT_EQ(agent_.events.Records()[0].code, c.code);
    EXPECT_EQ(agent_.events.Records()[0].reason, c.reason);
  }
  target.Close();

  // A failed add: 29 with the path, the Win32 code mapped (2 gives 325).
  agent_.events.Clear();
  EXPECT_ANY_THROW(storage.Add(L"", L"C:\\src\\missing.txt"));
  ASSERT_EQ(agent_.events.Ids(), (std::vector<std::string>{"29"}));
  EXPECT_EQ(agent_.events.Records()[0].file, L"C:\\src\\missing.txt");
  // No id was assigned, so the event carries -1, which reads as the largest value in this unsigned
  // field.
  EXPECT_EQ(agent_.events.Records()[0].object_id, static_cast<std::uint64_t>(-1));
  EXPECT_EQ(agent_.events.Records()[0].code, 325u);

  // A filter that does not parse: 39, the error passed on.
  agent_.events.Clear();
  // Event 39 carries neither code nor reason, so the exception is the only source of the cause.
  EXPECT_ANY_THROW(storage.Clear(L"(status == )"));
  EXPECT_EQ(agent_.events.Ids(), (std::vector<std::string>{"39"}));
}

}  // namespace
}  // namespace VELTA::BL
