#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dorran/dorran_log.h"
#include "dorran/orsaserveragent.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/fs/find.h"
#include "platform/fs/operations.h"
#include "tool/system/error.h"
#include "tool/system/winreg.h"

namespace VELTA {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Events::TaskStateChanged;

constexpr wchar_t kRtid[] = L"0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr wchar_t kPtid[] = L"{7c9e6679-7425-40de-944b-e07fc1f90ae7}";

void SetInstallationId(const std::wstring& id) {
  winapi::scoped_reg_key key(
      winapi::reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
                             platform::registry::KEY_ALL_ACCESS));
  ASSERT_TRUE(winapi::reg_write_string(key, L"ServerUuid", id));
}

Bytes ReadBytes(const std::wstring& path) {
  Bytes bytes;
  EXPECT_EQ(platform::fs::ReadFileBytes(path, &bytes), ERROR_SUCCESS);
  return bytes;
}

void WriteBytes(const std::wstring& path, const Bytes& bytes) {
  ASSERT_EQ(platform::fs::CreateDirectories(Agents::GetTasksFolder()), ERROR_SUCCESS);
  ASSERT_EQ(platform::fs::WriteFileBytes(path, bytes.data(), bytes.size()), ERROR_SUCCESS);
}

std::vector<std::wstring> TasksFolderNames() {
  std::vector<std::wstring> names;
  platform::fs::WIN32_FIND_DATAW data;
  auto handle = platform::fs::FindFirstFile(Agents::GetTasksFolder() + L"*", &data);
  if (!handle) return names;
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (platform::fs::FindNextFile(handle, &data));
  std::sort(names.begin(), names.end());
  return names;
}

TaskStateChanged Event(const std::wstring& rtid = kRtid) {
  TaskStateChanged event;
  event.localTime = 0x0102030405060708ull;
  event.userName = L"Ab";
  event.settingsVersion = 0x1112131415161718ull;
  event.taskState = 9;
  event.prevTaskState = 3;
  event.taskType = 0x1006;
  event.taskCategory = 4;
  event.reason = 0xA1B2C3D4u;
  event.taskName = L"T";
  event.ptid = kPtid;
  event.rtid = rtid;
  return event;
}

// Little-endian pieces of an entry, laid out field by field from the format.
void PutU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutU64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutAscii(Bytes& out, const char* text) {
  const std::string s(text);
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  for (char c : s) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
}

bool SameEvent(const TaskStateChanged& a, const TaskStateChanged& b) {
  return a.localTime == b.localTime && a.userName == b.userName &&
         a.settingsVersion == b.settingsVersion && a.taskState == b.taskState &&
         a.prevTaskState == b.prevTaskState && a.taskType == b.taskType &&
         a.taskCategory == b.taskCategory && a.reason == b.reason && a.taskName == b.taskName &&
         a.ptid == b.ptid && a.rtid == b.rtid;
}

class RetryListTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The channel is taken before any capture of it (taking it configures it).
    dorran::LogEnabled(200);
    SetInstallationId(L"server-A");
    ASSERT_EQ(platform::fs::CreateDirectories(Agents::GetTasksFolder()), ERROR_SUCCESS);
  }

  // The agent whose handler records each state change and answers `retry`.
  OrsaGateAgent Agent() {
    return OrsaGateAgent([this](const TaskStateChanged& event) {
      delivered_.push_back(event);
      return retry_;
    });
  }

  std::vector<TaskStateChanged> delivered_;
  bool retry_ = false;
};

TEST_F(RetryListTest, FoldersLieBelowCommonApplicationData) {
  std::wstring common;
  ASSERT_EQ(platform::fs::SHGetFolderPath(platform::fs::CSIDL_COMMON_APPDATA, &common), S_OK);
  EXPECT_EQ(Agents::GetAgentDataFolder(), common + L"\\Lumetrica Lab\\Ostrel Agent\\4.0\\");
  EXPECT_EQ(Agents::GetTasksFolder(), common + L"\\Lumetrica Lab\\Ostrel Agent\\4.0\\Tasks\\");
}

TEST_F(RetryListTest, EntryFileIsTheFieldTableByteForByte) {
  Bytes golden;
  PutAscii(golden, "server-A");
  PutU64(golden, 0x0102030405060708ull);
  PutAscii(golden, "Ab");
  PutU64(golden, 0x1112131415161718ull);
  PutU32(golden, 9);
  PutU32(golden, 3);
  PutU32(golden, 0x1006);
  PutU32(golden, 4);
  PutU32(golden, 0xA1B2C3D4u);
  PutAscii(golden, "T");
  PutAscii(golden, "{7c9e6679-7425-40de-944b-e07fc1f90ae7}");
  PutAscii(golden, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_EQ(golden.size(), 56u + 2 * (8 + 2 + 1 + 38 + 36));

  OrsaGateAgent agent = Agent();
  EXPECT_EQ(agent.WriteRetryEntry(Event(), L"server-A"), golden.size());
  const std::wstring path = Agents::GetTasksFolder() + kRtid + L".task.report";
  EXPECT_EQ(OrsaGateAgent::RetryEntryPath(Event()), path);
  EXPECT_EQ(ReadBytes(path), golden);
  // Only the entry itself is left behind.
  EXPECT_EQ(TasksFolderNames(), std::vector<std::wstring>{std::wstring(kRtid) + L".task.report"});
}

TEST_F(RetryListTest, EntryWithEmptyTextsIsFiftySixBytesAndReadsBack) {
  Bytes golden;
  PutU32(golden, 0);  // installation id
  PutU64(golden, 7);  // localTime
  PutU32(golden, 0);  // userName
  PutU64(golden, 8);  // settingsVersion
  for (std::uint32_t v : {1u, 2u, 3u, 4u, 5u}) PutU32(golden, v);
  for (int i = 0; i < 3; ++i) PutU32(golden, 0);  // taskName, ptid, rtid
  ASSERT_EQ(golden.size(), 56u);
  const std::wstring path = Agents::GetTasksFolder() + L"empty.task.report";
  WriteBytes(path, golden);

  const OrsaGateAgent::RetryListEntry entry = OrsaGateAgent::ReadRetryEntry(path);
  TaskStateChanged expected;
  expected.localTime = 7;
  expected.settingsVersion = 8;
  expected.taskState = 1;
  expected.prevTaskState = 2;
  expected.taskType = 3;
  expected.taskCategory = 4;
  expected.reason = 5;
  EXPECT_TRUE(entry.installationId.empty());
  EXPECT_TRUE(SameEvent(entry.event, expected));
}

TEST_F(RetryListTest, WrittenEntryReadsBackWithEveryField) {
  OrsaGateAgent agent = Agent();
  TaskStateChanged event = Event();
  event.userName = L"Jos\u00e9 \U0001F600";  // outside the BMP: two code units
  agent.WriteRetryEntry(event, L"server-A");
  const auto entries = agent.ReadRetryList();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].installationId, L"server-A");
  EXPECT_TRUE(SameEvent(entries[0].event, event));
}

TEST_F(RetryListTest, SecondAddOfOneRuntimeIdIsRefusedAndLogged) {
  OrsaGateAgent agent = Agent();
  logging::testing::ScopedCapture log("dorran");
  agent.AddToRetryList(Event());
  const std::wstring path = OrsaGateAgent::RetryEntryPath(Event());
  const Bytes first = ReadBytes(path);
  TaskStateChanged other = Event();
  other.taskState = 8;
  agent.AddToRetryList(other);
  EXPECT_EQ(log->Count("500 'Task State Changed' event added to the retry list, ptid = "
                       "{7c9e6679-7425-40de-944b-e07fc1f90ae7}, rtid = "
                       "0f8fad5b-d9cb-469f-a165-70867728950e, bytes written = 226"),
            1u);
  EXPECT_EQ(log->Count("300 Unable to add 'Task State Changed' event to the retry list (report "
                       "will be lost), ptid = {7c9e6679-7425-40de-944b-e07fc1f90ae7}, rtid = "
                       "0f8fad5b-d9cb-469f-a165-70867728950e, error = "),
            1u);
  EXPECT_EQ(log->Count("cannot open file to write"), 1u);
  EXPECT_EQ(ReadBytes(path), first);
  EXPECT_EQ(TasksFolderNames().size(), 1u);
}

TEST_F(RetryListTest, RuntimeIdThatIsNoGuidNeverBecomesAPath) {
  OrsaGateAgent agent = Agent();
  logging::testing::ScopedCapture log("dorran");
  for (const wchar_t* rtid :
       {L"..\\..\\escape", L"", L"0f8fad5b-d9cb-469f-a165-70867728950",
        L"0f8fad5b-d9cb-469f-a165-70867728950g", L"{0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    agent.AddToRetryList(Event(rtid));
    EXPECT_THROW(OrsaGateAgent::RetryEntryPath(Event(rtid)), std::invalid_argument);
  }
  EXPECT_EQ(log->Count("(report will be lost)"), 5u);
  EXPECT_TRUE(TasksFolderNames().empty());
  // Braces are a GUID's text form too.
  agent.AddToRetryList(Event(L"{0F8FAD5B-D9CB-469F-A165-70867728950E}"));
  EXPECT_EQ(TasksFolderNames().size(), 1u);
}

TEST_F(RetryListTest, AddWithoutEnvironmentKeyIsLost) {
  ASSERT_EQ(platform::registry::RegDeleteTree(HKEY_LOCAL_MACHINE,
                                              L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment"),
            ERROR_SUCCESS);
  OrsaGateAgent agent = Agent();
  logging::testing::ScopedCapture log("dorran");
  agent.AddToRetryList(Event());
  EXPECT_EQ(log->Count("error = cannot get ORSA Server Installation ID: HKEY_LOCAL_MACHINE\\"
                       "SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment key does not exist."),
            1u);
  EXPECT_TRUE(TasksFolderNames().empty());
}

TEST_F(RetryListTest, InstallationIdIsTheServerUuidValue) {
  EXPECT_EQ(OrsaGateAgent::GetServerInstallationId(), L"server-A");
  winapi::scoped_reg_key key(
      winapi::reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
                             platform::registry::KEY_ALL_ACCESS));
  ASSERT_EQ(platform::registry::RegDeleteValue(key, L"ServerUuid"), ERROR_SUCCESS);
  EXPECT_EQ(OrsaGateAgent::GetServerInstallationId(), L"");
}

TEST_F(RetryListTest, ReplayDeliversDropsOtherInstallationsAndKeepsRetried) {
  OrsaGateAgent agent = Agent();
  const TaskStateChanged delivered = Event(L"00000000-0000-0000-0000-000000000001");
  const TaskStateChanged again = Event(L"00000000-0000-0000-0000-000000000002");
  const TaskStateChanged foreign = Event(L"00000000-0000-0000-0000-000000000003");
  agent.WriteRetryEntry(delivered, L"server-B");
  agent.WriteRetryEntry(again, L"server-B");
  agent.WriteRetryEntry(foreign, L"server-A");
  SetInstallationId(L"server-B");
  const Bytes again_bytes = ReadBytes(OrsaGateAgent::RetryEntryPath(again));

  logging::testing::ScopedCapture log("dorran");
  OrsaGateAgent retrying([&](const TaskStateChanged& event) {
    delivered_.push_back(event);
    return event.rtid == again.rtid;
  });
  retrying.ReplayRetryList();

  ASSERT_EQ(delivered_.size(), 2u);  // the foreign entry is never handed on
  for (const auto& event : delivered_) EXPECT_NE(event.rtid, foreign.rtid);
  EXPECT_EQ(TasksFolderNames(), std::vector<std::wstring>{again.rtid + L".task.report"});
  EXPECT_EQ(ReadBytes(OrsaGateAgent::RetryEntryPath(again)), again_bytes);
  EXPECT_EQ(log->Count("500 'Task State Changed' event retry, ptid = "), 2u);
  EXPECT_EQ(log->Count("500 'Task State Changed' event removed from the retry list, ptid = "
                       "{7c9e6679-7425-40de-944b-e07fc1f90ae7}, rtid = "
                       "00000000-0000-0000-0000-000000000001"),
            1u);
  EXPECT_EQ(log->Count("000000000003"), 1u);  // only its "Reading event" line
}

TEST_F(RetryListTest, ReplayWithoutInstallationIdEndsWithOneLine) {
  OrsaGateAgent agent = Agent();
  agent.WriteRetryEntry(Event(), L"server-A");
  ASSERT_EQ(platform::registry::RegDeleteTree(HKEY_LOCAL_MACHINE,
                                              L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment"),
            ERROR_SUCCESS);
  logging::testing::ScopedCapture log("dorran");
  agent.ReplayRetryList();
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(log->Count("300 Retry to POST task state failed: cannot get ORSA Server Installation "
                       "ID: HKEY_LOCAL_MACHINE\\SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment "
                       "key does not exist."),
            1u);
  EXPECT_EQ(TasksFolderNames().size(), 1u);
}

TEST_F(RetryListTest, RemoveDropsEveryEntryOfThePersistentTask) {
  OrsaGateAgent agent = Agent();
  TaskStateChanged other = Event(L"00000000-0000-0000-0000-000000000009");
  other.ptid = L"another";
  agent.WriteRetryEntry(Event(L"00000000-0000-0000-0000-000000000001"), L"server-A");
  agent.WriteRetryEntry(Event(L"00000000-0000-0000-0000-000000000002"), L"server-A");
  agent.WriteRetryEntry(other, L"server-A");
  agent.RemoveFromRetryList(kPtid);
  EXPECT_EQ(TasksFolderNames(), std::vector<std::wstring>{other.rtid + L".task.report"});
  EXPECT_THROW(OrsaGateAgent::DeleteRetryEntry(Event()), error::win32exception);
}

// Damaged files: each is set aside and the other entries still replay.
TEST_F(RetryListTest, DamagedEntryIsSetAsideAndTheOthersReplay) {
  OrsaGateAgent agent = Agent();
  agent.WriteRetryEntry(Event(L"00000000-0000-0000-0000-000000000001"), L"server-A");
  agent.WriteRetryEntry(Event(L"00000000-0000-0000-0000-000000000003"), L"server-A");
  agent.WriteRetryEntry(Event(L"00000000-0000-0000-0000-000000000002"), L"server-A");
  const Bytes good =
      ReadBytes(OrsaGateAgent::RetryEntryPath(Event(L"00000000-0000-0000-0000-000000000002")));

  struct Damage {
    const char* what;
    Bytes bytes;
  };
  Bytes huge_count(good.begin(), good.begin() + 4);
  huge_count[0] = 0xFF, huge_count[1] = 0xFF, huge_count[2] = 0xFF, huge_count[3] = 0x7F;
  Bytes trailing = good;
  trailing.push_back(0);
  const std::vector<Damage> cases = {
      {"cut inside a number", Bytes(good.begin(), good.begin() + 20)},
      {"cut inside a text", Bytes(good.begin(), good.end() - 3)},
      {"count beyond the file", huge_count},
      {"byte after the last field", trailing},
      {"empty file", Bytes{}},
  };
  const std::wstring damaged_path =
      OrsaGateAgent::RetryEntryPath(Event(L"00000000-0000-0000-0000-000000000002"));
  for (const Damage& damage : cases) {
    SCOPED_TRACE(damage.what);
    delivered_.clear();
    retry_ = true;  // keep the good ones for the next case
    platform::fs::DeleteFile(damaged_path + L".damaged");
    WriteBytes(damaged_path, damage.bytes);
    logging::testing::ScopedCapture log("dorran");
    agent.ReplayRetryList();
    ASSERT_EQ(delivered_.size(), 2u);
    EXPECT_EQ(log->Count("300 Damaged retry list entry set aside, path = "), 1u);
    EXPECT_EQ(ReadBytes(damaged_path + L".damaged"), damage.bytes);
    EXPECT_FALSE(platform::fs::PathExists(damaged_path));
  }
}

// A writer adds entries and is killed right after its n-th file write, for
// every n up to 200; every replay afterwards sees only whole entries, each
// delivered once, and no half-written file survives.
TEST_F(RetryListTest, KilledWriterLeavesOnlyWholeEntries) {
  // Writes per entry: five texts of two writes each and seven numbers.
  constexpr int kWritesPerEntry = 17;
  constexpr int kEntries = 12;
  platform::testing::ChildProcess child({RETRY_WRITER_PATH, std::to_string(kEntries)});
  ASSERT_GT(child.pid(), 0);
  for (int kill_after = 1; kill_after <= 200; ++kill_after) {
    SCOPED_TRACE("killed after write " + std::to_string(kill_after));
    ASSERT_TRUE(child.Send(std::to_string(kill_after)));
    const auto answer = child.ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(answer.has_value());
    const int status = std::stoi(answer->substr(answer->find(' ') + 1));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << *answer;
    const int whole = (kill_after - 1) / kWritesPerEntry;

    delivered_.clear();
    OrsaGateAgent agent = Agent();
    agent.ReplayRetryList();
    std::set<std::wstring> rtids;
    for (const auto& event : delivered_) {
      EXPECT_EQ(event.userName, L"user");
      EXPECT_EQ(event.taskName, L"scan");
      EXPECT_TRUE(rtids.insert(event.rtid).second);
    }
    ASSERT_EQ(static_cast<int>(rtids.size()), whole);
    for (int i = 0; i < whole; ++i) {
      wchar_t rtid[40];
      std::swprintf(rtid, 40, L"00000000-0000-0000-0000-%012d", i);
      EXPECT_EQ(rtids.count(rtid), 1u);
    }
    EXPECT_TRUE(TasksFolderNames().empty());
    agent.ReplayRetryList();
    EXPECT_EQ(static_cast<int>(delivered_.size()), whole);
  }
  child.Stop();
}

}  // namespace
}  // namespace VELTA
