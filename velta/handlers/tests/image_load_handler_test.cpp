// The image load handler fed with sensor payloads laid out as the sensor's
// manifest declares them: the image record and its database row, the
// unresolved list, the rate rule and the DLL hijacking check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/dll_search_order.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/image_load_handler.h"
#include "velta/handlers/tests/queued_handler_test_base.h"
#include "velta/messages/file_messages.h"

namespace VELTA::BL::testing {
namespace {

namespace msg = VELTA::Messages;
// Drives the image load handler with hand-built sensor events and checks the messages, database
// rows and log lines that result. LoadInput holds the payload's fields and lays them out as bytes,
// Deliver wraps them in an event record for the handler's queue, and Drained must succeed before a
// test looks at what was sent. The DLL search functions behind the hijacking check are then tested
// directly, with a fake sensor supplying search paths and fake files supplying sizes and digests.
// These tests depend on the SafeDllSearchMode registry value and the PATH variable, so each one
// sets the mode before it searches. The last test covers the image key by itself.
constexpr std::uint64_t kLoaderUpid = 0x8001;
constexpr std::uint32_t kLoaderPid = 800;

// One image load with usable defaults: a test changes name or packed and then calls Build. Caller
// and target start out as the same process, so a test about the target has to change both its
// process id and its unique id.
struct LoadInput {
  std::wstring name = L"\\Device\\HarddiskVolume1\\App\\helper.dll";
  Kernel::LoadImagePackedData packed{};
  LoadInput() {
    packed.CallerProcessId = kLoaderPid;
    packed.TargetProcessId = kLoaderPid;
    packed.CallerProcessUniqueId = kLoaderUpid;
    packed.TargetProcessUniqueId = kLoaderUpid;
    // The tests reuse Filled(0x60, 32) when they want a file whose digest equals this image's.
    // Changing the fill here would turn their identical copies into different ones.
    auto md5 = Filled(0x30, 16), sha = Filled(0x60, 32);
    std::memcpy(packed.MD5Hash, md5.data(), 16);
    std::memcpy(packed.SHA256Hash, sha.data(), 32);
    packed.CreationTime = T + 1;
    packed.LastWriteTime = T + 2;
    packed.ChangeTime = T + 3;
    packed.FileSize = 5000;
    packed.Characteristics = 0x0102;
    packed.Subsystem = 2;
  }
  std::vector<std::uint8_t> Build() const {
    Payload p;
    // The order is part of the format: the image name, six further counted strings, and only then
    // the packed structure as raw bytes. A string added or moved would shift everything after it.
    p.counted(name).counted(L"Lumetrica").counted(L"Helper").counted(L"1.0.0.1");
    p.counted(L"helper.dll").counted(L"Helper Product").counted(L"1.0");
    p.raw(&packed, sizeof(packed));
    return p.data();
  }
};

class ImageLoadHandlerTest : public QueuedHandlerTest<ImageLoadHandler> {
 protected:
  void SetUp() override {
    QueuedHandlerTest::SetUp();
    // The context keeps a pointer to reputation_, so a test can change reputation_.code between
    // loads and the next lookup sees it.
    context_.qel = &reputation_;
  }
  void Deliver(const LoadInput& input, std::uint64_t time = T + 0x100,
               std::uint32_t header_pid = kLoaderPid) {
    // The process id in the event header is separate from the caller and target inside the
    // payload. Deliver takes it as a parameter so that a test can make the event come from the
    // service itself while the payload still names the loader.
    SensorEvent event(1002, input.Build(), time);
    event.record.EventHeader.EventDescriptor.Version = 1;
    event.record.EventHeader.ProcessId = header_pid;
    Handler().OnEvent(event.record);
  }
  std::shared_ptr<system_audit::runtime_process_info> Loader(
      const std::wstring& path = L"C:\\App\\tool.exe", const std::wstring& cwd = L"C:\\App") {
    return CachedProcess(kLoaderPid, kLoaderUpid, path, 1, cwd);
  }
  std::vector<std::shared_ptr<const msg::LoadedImage>> Sent() { return SentOf<msg::LoadedImage>(); }

  FixedReputation reputation_;
};

TEST_F(ImageLoadHandlerTest, AnUnsignedDllWithADifferentSystemCopyCarriesTheUpperCasePath) {
  auto loader = Loader();
  // LoadInput says 5000 bytes and this copy has 6000, so the size alone proves that System32 holds
  // another file of the same name.
  context_.files.sizes[L"C:\\WINDOWS\\SYSTEM32\\HELPER.DLL"] = 6000;
  Deliver(LoadInput());
  ASSERT_TRUE(Drained());
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0]->extras().hijacking_path);
  EXPECT_EQ(*sent[0]->extras().hijacking_path, L"C:\\WINDOWS\\SYSTEM32\\HELPER.DLL");
  EXPECT_FALSE(sent[0]->extras().service);
  EXPECT_EQ(sent[0]->process(), loader);
  // The message time is the event time less kEpoch, whereas the image's first execution time,
  // checked in a later test, keeps the event time unchanged.
  EXPECT_EQ(sent[0]->TimeStamp(), T + 0x100 - kEpoch);
  EXPECT_EQ(sent[0]->image().file_path(), L"C:\\App\\helper.dll");
  // The reputation is asked once and under the drive-letter path, although the payload names the
  // image by its \Device path.
  EXPECT_EQ(reputation_.asked, std::vector<std::wstring>{L"C:\\App\\helper.dll"});
  EXPECT_EQ(Log().Count("LoadImageNotify: hijackingPath: C:\\WINDOWS\\SYSTEM32\\HELPER.DLL"), 1u);
}

TEST_F(ImageLoadHandlerTest, SignedCleanOrIdenticalCopiesCarryNoPath) {
  Loader();
  // Size and digest both equal those in LoadInput, so this copy is identical and must not be
  // reported.
  context_.files.sizes[L"C:\\WINDOWS\\SYSTEM32\\HELPER.DLL"] = 5000;
  context_.files.contents[L"C:\\WINDOWS\\SYSTEM32\\HELPER.DLL"] = Filled(0x60, 32);
  const struct {
    std::uint32_t sigflags, reputation;
    // Tells whether the search read any file size at all. Only the first row gets that far; either
    // signature flag, or reputation 2, ends the check before a file is touched.
    bool checked;
  } cases[] = {{0x0, 0, true}, {0x1, 0, false}, {0x4, 0, false}, {0x0, 2, false}};
  std::uint64_t time = T + 0x100;
  for (const auto& c : cases) {
    // Gives 0, 10, 40 and 2 for the four rows, so a failure names its row.
    SCOPED_TRACE(c.sigflags * 10 + c.reputation);
    // The stored images, recorded size reads and sent messages of the previous row are dropped
    // before the next load. Otherwise the row would find an image already known, and the counts
    // below would include earlier loads.
    context_.store.images.clear();
    context_.provider.sigflags = c.sigflags;
    reputation_.code = c.reputation;
    context_.files.size_reads.clear();
    context_.broker.Clear();
    Deliver(LoadInput(), time++);
    ASSERT_TRUE(Drained());
    const auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0]->extras().hijacking_path);
    EXPECT_EQ(!context_.files.size_reads.empty(), c.checked);
  }
  // The identical copy was hashed and the search went on past it.
  EXPECT_GE(Log().Count("LoadImageNotify: hijackingPath: <none>"), 1u);
}

TEST_F(ImageLoadHandlerTest, ExecutionCountsAndPeTypesFollowTheDatabaseAndTheEvent) {
  Loader();
  Deliver(LoadInput(), T + 0x100);
  // The same image again, 0x100 later: the count rises to 2 while the first execution time stays
  // that of the first load.
  Deliver(LoadInput(), T + 0x200);
  ASSERT_TRUE(Drained());
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->image().execution_count(), 1u);
  EXPECT_EQ(sent[0]->image().first_exec_time(), T + 0x100);
  EXPECT_EQ(sent[1]->image().execution_count(), 2u);
  EXPECT_EQ(sent[1]->image().first_exec_time(), T + 0x100);
  EXPECT_EQ(sent[0]->image().zone_id(), 3);

  const struct {
    const wchar_t* name;
    // ImageFlags 1 makes the image a .NET module. ImageType 12 is expected to set 0x1000 in the PE
    // type and 14 to set 0x2000; type 0 sets neither bit.
    std::uint64_t image_flags;
    std::uint32_t image_type;
    std::uint32_t pe_bits;
    bool dotnet;
  } cases[] = {
      {L"\\Device\\HarddiskVolume1\\App\\drv.sys", 1, 12, 0x1000, true},
      {L"\\Device\\HarddiskVolume1\\App\\plugin.ocx", 0, 14, 0x2000, false},
      {L"\\Device\\HarddiskVolume1\\App\\other.exe", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    context_.broker.Clear();
    LoadInput input;
    input.name = c.name;
    input.packed.ImageFlags = c.image_flags;
    input.packed.ImageType = c.image_type;
    // Index 30 is the third letter of the file name, so the digests start with 'v', 'u' and 'h'.
    // Each row is thus a different image by content as well as by path.
    input.packed.SHA256Hash[0] = static_cast<std::uint8_t>(c.name[30]);
    Deliver(input);
    ASSERT_TRUE(Drained());
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The mask 0x3000 isolates the bits that come on top of the image's own characteristics. The
    // next check makes sure that the 0x0102 from the payload is still there beside them.
    EXPECT_EQ(sent[0]->image().pe_type() & 0x3000u, c.pe_bits) << platform::WideToUtf8(c.name);
    EXPECT_EQ(sent[0]->image().pe_type() & 0x0102u, 0x0102u);
    EXPECT_EQ(sent[0]->image().dotnet_module(), c.dotnet);
  }
}

TEST_F(ImageLoadHandlerTest, OwnLoadsAreNeverHandledAndLateProcessesAreResolved) {
  // Only the header carries the service's own id. The event is counted as dropped and never as
  // processed, so it adds nothing to the database either, as the single row checked further down
  // confirms.
  Deliver(LoadInput(), T + 0x100, context_.own_pid);
  ASSERT_TRUE(Drained());
  EXPECT_EQ(Handler().Statistics().Dropped(), 1u);
  EXPECT_EQ(Handler().Statistics().Processed(), 0u);

  // No process has been cached yet, so the load cannot be published and goes to the unresolved
  // list.
  Deliver(LoadInput(), T + 0x300);
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Handler().UnresolvedCount(), 1u);
  // Counted in the database at once.
  ASSERT_EQ(context_.store.images.size(), 1u);
  EXPECT_EQ(context_.store.images.begin()->second.execution_count(), 1u);

  // The process appears in the cache only after the load was handled. ResolvePending then sends
  // the waiting message with the original event time, not the time of resolving, and with empty
  // extras, so no hijacking path comes with it.
  clock_->Advance(std::chrono::seconds(8));
  auto loader = Loader();
  Handler().ResolvePending();
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->TimeStamp(), T + 0x300 - kEpoch);
  EXPECT_TRUE(sent[0]->extras().empty());
  EXPECT_EQ(sent[0]->process(), loader);
}

TEST_F(ImageLoadHandlerTest, AProcessLoadingMoreThanAThousandImagesASecondIsExcluded) {
  Loader();
  // NeedToSkip is called directly, so nothing is queued. The 1001st event is the first one over
  // the limit of 1000, which is why the log line says speed=1001 and appears once.
  for (int i = 0; i < 1001; ++i) {
    SensorEvent event(1002, LoadInput().Build());
    event.record.EventHeader.EventDescriptor.Version = 1;
    event.record.EventHeader.ProcessId = kLoaderPid;
    Handler().NeedToSkip(event.record);
  }
  EXPECT_EQ(context_.sensor.Flags(kLoaderPid), 0x00040000u);
  EXPECT_EQ(Log().Count("ImageLoadHandler::NeedToSkip: speed=1001 evts/sec, excluded pid=800"), 1u);
}

// Enqueue's pair reads the payload once: the look-up after the skip rule
// names the target the rule read; asked for another record, or for one the
// rule could not read, it reads that record itself.
TEST_F(ImageLoadHandlerTest, TheLookUpAfterTheSkipRuleNamesTheTargetItRead) {
  auto loader = Loader();
  auto other = CachedProcess(801, 0x8002, L"C:\\App\\other.exe", 1, L"C:\\App");
  LoadInput to_loader, to_other;
  to_other.packed.TargetProcessId = 801;
  to_other.packed.TargetProcessUniqueId = 0x8002;
  SensorEvent first(1002, to_loader.Build(), T + 0x100);
  SensorEvent second(1002, to_other.Build(), T + 0x101);
  // Two bytes are too short for the payload, so the rule and the look-up both fail to read this
  // record.
  SensorEvent broken(1002, std::vector<std::uint8_t>{1, 0}, T + 0x102);
  // All three headers name the loader. A right answer for the second record can therefore come
  // only from the target in its payload.
  for (SensorEvent* e : {&first, &second, &broken}) {
    e->record.EventHeader.EventDescriptor.Version = 1;
    e->record.EventHeader.ProcessId = kLoaderPid;
  }
  EXPECT_FALSE(Handler().SkipOnTrace(first.record));
  EXPECT_EQ(Handler().QueryOnTrace(first.record), loader);
  EXPECT_FALSE(Handler().SkipOnTrace(first.record));
  // The rule last read the first record, so a look-up that trusted the remembered target without
  // comparing records would return the loader here.
  EXPECT_EQ(Handler().QueryOnTrace(second.record), other);
  EXPECT_EQ(Handler().QueryOnTrace(first.record), loader);
  // An unreadable payload is not a reason to skip the event; the look-up simply finds no process.
  // Each of the two steps logs its own failure once.
  EXPECT_FALSE(Handler().SkipOnTrace(broken.record));
  EXPECT_EQ(Handler().QueryOnTrace(broken.record), nullptr);
  EXPECT_EQ(Log().Count("ImageLoadHandler::NeedToSkip: "), 1u);
  EXPECT_EQ(Log().Count("ImageLoadHandler::QueryProcess: "), 1u);
}

// Tests the directory list and the comparison without a handler. sensor_ supplies a process's
// search path by process id, and files_ records each size it is asked for, which shows how far a
// search went.
class DllSearchOrderTest : public platform::testing::HostRootTest {
 protected:
  // With no value given, the entry is removed from the registry, which is a different case from
  // storing 0.
  void SetSafeMode(std::optional<DWORD> value) {
    namespace reg = platform::registry;
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                                  L"System\\CurrentControlSet\\Control\\Session Manager", 0,
                                  reg::KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    if (value)
      reg::SetDwordValue(key, L"SafeDllSearchMode", *value);
    else
      reg::RegDeleteValue(key, L"SafeDllSearchMode");
    reg::RegCloseKey(key);
  }
  FakeSensor sensor_;
  FakeFiles files_;
};

TEST_F(DllSearchOrderTest, TheOrderFollowsSafeModeAndDropsUnsafeAndRepeatedEntries) {
  sensor_.environment[5] = {L"C:\\APP",       L"\\\\SERVER\\SHARE\\BIN",
                            L"RELATIVE\\BIN", L"\\\\.\\DEVICE",
                            L"C:\\TOOLS",     L"C:\\TOOLS\\"};
  SetSafeMode(1);
  EXPECT_EQ(DllSearchDirectories(&sensor_, 5, L"C:\\APP\\TOOL.EXE", L"C:\\WORK"),
            (std::vector<std::wstring>{L"C:\\APP", L"C:\\WINDOWS\\SYSTEM32", L"C:\\WINDOWS",
                                       L"C:\\WORK", L"C:\\TOOLS"}));
  // A missing value counts as safe mode off: the current directory C:\WORK moves from fourth place
  // to second, ahead of the system directories.
  SetSafeMode(std::nullopt);
  EXPECT_EQ(DllSearchDirectories(&sensor_, 5, L"C:\\APP\\TOOL.EXE", L"C:\\WORK"),
            (std::vector<std::wstring>{L"C:\\APP", L"C:\\WORK", L"C:\\WINDOWS\\SYSTEM32",
                                       L"C:\\WINDOWS", L"C:\\TOOLS"}));
  EXPECT_FALSE(SearchableDirectory(L"\\\\server\\share"));
  EXPECT_FALSE(SearchableDirectory(L"\\??\\C:\\x"));
  EXPECT_FALSE(SearchableDirectory(L"x\\y"));
  // The path is resolved and put in upper case, which lets differently written entries be
  // recognised as repeats.
  EXPECT_EQ(SearchableDirectory(L"c:\\a\\..\\b"), L"C:\\B");

  std::vector<std::wstring> many;
  for (int i = 0; i < 300; ++i) many.push_back(L"C:\\P" + std::to_wstring(i));
  sensor_.environment[6] = many;
  // One program directory, two Windows directories and the capped share of the 300 entries; the
  // empty current directory adds nothing.
  EXPECT_EQ(DllSearchDirectories(&sensor_, 6, L"C:\\APP\\TOOL.EXE", L"").size(),
            1u + 2u + kMaxSearchPathEntries);
}

TEST_F(DllSearchOrderTest, TheSearchStartsAfterTheImagesDirectoryAndComparesSizesFirst) {
  SetSafeMode(1);
  sensor_.environment[5] = {L"C:\\TOOLS"};
  const auto sha = Filled(0x60, 32);
  // From System32 only the Windows directory, the current directory and PATH remain.
  files_.sizes[L"C:\\APP\\HELPER.DLL"] = 10;
  files_.sizes[L"C:\\TOOLS\\HELPER.DLL"] = 10;
  files_.contents[L"C:\\TOOLS\\HELPER.DLL"] = sha;
  // The search resumes behind System32, so C:\APP is never read. Size and digest in C:\TOOLS both
  // match, so there is no path to report.
  EXPECT_FALSE(FindHijackingPath(&sensor_, files_, L"C:\\WINDOWS\\SYSTEM32\\HELPER.DLL", 5,
                                 L"C:\\APP\\TOOL.EXE", L"C:\\WORK", sha, 10));
  EXPECT_EQ(files_.size_reads,
            (std::vector<std::wstring>{L"C:\\WINDOWS\\HELPER.DLL", L"C:\\WORK\\HELPER.DLL",
                                       L"C:\\TOOLS\\HELPER.DLL"}));
  // A full-path load from a folder off the list is compared with every entry;
  // a size difference decides without hashing.
  files_.size_reads.clear();
  // The given size is now 11 while C:\APP holds a file of 10, so the first entry already settles
  // it after one size read.
  EXPECT_EQ(FindHijackingPath(&sensor_, files_, L"C:\\PLUGINS\\HELPER.DLL", 5, L"C:\\APP\\TOOL.EXE",
                              L"C:\\WORK", sha, 11),
            L"C:\\APP\\HELPER.DLL");
  EXPECT_EQ(files_.size_reads.size(), 1u);
}

// The mode and the service's own PATH are kept between loads, yet a change
// of either, also one another process makes, is seen by the next load.
TEST_F(DllSearchOrderTest, TheNextSearchSeesAChangedModeAndPath) {
  SetSafeMode(1);
  // Process 7 has no entry in the fake sensor, so the service's own PATH is used. Its relative
  // entry and its second C:\A disappear, leaving C:\A and C:\B.
  platform::SetEnvironmentVariable(L"PATH", L"C:\\A;relative;C:\\B\\;C:\\A");
  const std::vector<std::wstring> safe = {
      L"C:\\APP", L"C:\\WINDOWS\\SYSTEM32", L"C:\\WINDOWS", L"C:\\WORK", L"C:\\A", L"C:\\B"};
  EXPECT_EQ(DllSearchDirectories(&sensor_, 7, L"C:\\APP\\TOOL.EXE", L"C:\\WORK"), safe);
  EXPECT_EQ(DllSearchDirectories(&sensor_, 7, L"C:\\APP\\TOOL.EXE", L"C:\\WORK"), safe);

  // The value is changed by a separate program, so a kept mode that was refreshed only by this
  // process's own registry calls would go stale here.
  const std::string command = std::string(REGTOOL_PATH) +
                              " set 'HKLM\\System\\CurrentControlSet\\Control\\Session Manager' "
                              "SafeDllSearchMode REG_DWORD 0 >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(DllSearchDirectories(&sensor_, 7, L"C:\\APP\\TOOL.EXE", L"C:\\WORK"),
            (std::vector<std::wstring>{L"C:\\APP", L"C:\\WORK", L"C:\\WINDOWS\\SYSTEM32",
                                       L"C:\\WINDOWS", L"C:\\A", L"C:\\B"}));

  SetSafeMode(1);
  platform::SetEnvironmentVariable(L"PATH", L"c:\\c\\..\\d");
  EXPECT_EQ(DllSearchDirectories(&sensor_, 7, L"C:\\APP\\TOOL.EXE", L"C:\\WORK"),
            (std::vector<std::wstring>{L"C:\\APP", L"C:\\WINDOWS\\SYSTEM32", L"C:\\WINDOWS",
                                       L"C:\\WORK", L"C:\\D"}));
  // With PATH removed altogether the list ends after the current directory, and nothing of the
  // previous value may remain.
  platform::SetEnvironmentVariable(L"PATH", std::nullopt);
  EXPECT_EQ(DllSearchDirectories(&sensor_, 7, L"C:\\APP\\TOOL.EXE", L"C:\\WORK"),
            (std::vector<std::wstring>{L"C:\\APP", L"C:\\WINDOWS\\SYSTEM32", L"C:\\WINDOWS",
                                       L"C:\\WORK"}));
}

// The image key is the salted digest of path and content, asked for once or
// again, for one path with other contents and one content under other paths.
TEST(ChangedFileProviderTest, TheImageKeyIsTheSaltedDigestOfPathAndContent) {
  // One provider serves all rows, so anything it keeps from an earlier row can influence a later
  // one. Rows 0 and 3 are equal; the others change the digest, the path, or leave the digest
  // empty.
  ChangedFileProvider files;
  const struct {
    std::wstring path;
    std::vector<std::uint8_t> sha256;
  } cases[] = {
      {L"C:\\App\\helper.dll", Filled(0x60, 32)},
      {L"C:\\App\\helper.dll", Filled(0x61, 32)},
      {L"C:\\App\\other.dll", Filled(0x60, 32)},
      {L"C:\\App\\helper.dll", Filled(0x60, 32)},
      {L"C:\\App\\helper.dll", {}},
  };
  std::vector<std::vector<std::uint8_t>> keys;
  for (const auto& c : cases) {
    keys.push_back(files.UniqueFileId(c.sha256, c.path));
    // Comparing with a freshly computed digest catches a kept key that was looked up by path alone
    // or by content alone.
    EXPECT_EQ(keys.back(), tool::crypt::get_hash_provider()->salted_sha256(c.path, c.sha256))
        << platform::WideToUtf8(c.path);
  }
  EXPECT_EQ(keys[0], keys[3]);
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_NE(keys[0], keys[2]);
  EXPECT_NE(keys[0], keys[4]);
}

}  // namespace
}  // namespace VELTA::BL::testing
