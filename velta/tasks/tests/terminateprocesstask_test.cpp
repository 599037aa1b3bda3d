// The terminate-process task against the sensor driver run as the "tavsen"
// service in tavsen-host: processes started through the host's control socket
// are listed through the service's sensor interface, queried with the
// driver's command 23 and ended with its command 21, and looked for in the
// host afterwards. The full process entry's layout is checked against bytes
// built by hand, answered by a driver played in process.
#include "velta/tasks/terminateprocesstask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/process_info.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/text.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/fs/path.h"
#include "platform/kernel/runtime.h"
#include "platform/kernelhost/tests/driver_service.h"
#include "platform/kernelhost/tests/host_process.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"
#include "settings/tasks/task_results.h"
#include "settings/tasks/task_settings.h"
#include "tavsen/tests/windows_image_setup.h"
#include "tool/system/error.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/tests/test_sensor_driver.h"
#include "velta/sensor_api.h"
#include "velta/tasks/tests/response_task_fixture.h"
#include "velta/tasks/tests/task_log_capture.h"
#include "velta/tests/sensor_process_fakes.h"

namespace VELTA::BL {
namespace {

using Settings::TaskHashAlgorithm;
using Settings::TerminateProcessResult;
using Settings::TerminateProcessSettings;
using testing::ToolDigest;

constexpr char kVolume[] = "\\Device\\HarddiskVolume1";
const wchar_t kImage[] = L"C:\\Tools\\app.exe";
constexpr NTSTATUS kProcessIsProtected = static_cast<NTSTATUS>(0xC0000712);
constexpr std::uint32_t kInvalidData = 0x8007000D;

// A run's entries as "<pid> <unique pid> <code>" lines.
std::vector<std::string> EntryLines(const TerminateProcessResult& result) {
  std::vector<std::string> lines;
  for (const auto& entry : result.TerminatedProcessList)
    lines.push_back(std::to_string(entry->SystemID) + " " + std::to_string(entry->UniqueID) + " " +
                    std::to_string(entry->SystemErrorCode));
  return lines;
}

// The audit events written after the first `before` ones.
std::vector<std::wstring> EventsSince(testing::AuditEvents& audit, std::size_t before) {
  const auto lines = audit.Lines();
  return std::vector<std::wstring>(lines.begin() + static_cast<long>(before), lines.end());
}

std::shared_ptr<system_audit::runtime_process_info> Record(DWORD pid, std::uint64_t unique_pid) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, unique_pid, kImage, L"S-1-5-18", std::vector<std::uint8_t>(16, 0xAA),
      std::vector<std::uint8_t>(32, 0xBB), L"app.exe", 132000000000000000ull + pid, 0,
      std::vector<std::uint8_t>{}, 0, 1, 0x3E7, 5, 0, 4, 0, L"", L"", std::vector<std::uint8_t>{},
      0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
}

// Records added to the process-wide running-process cache for one test.
class CachedProcesses {
 public:
  ~CachedProcesses() {
    for (const std::uint64_t unique_pid : added_)
      system_audit::runtime_process_cache::instance().remove(unique_pid);
  }
  void Add(DWORD pid, std::uint64_t unique_pid, bool critical) {
    auto record = Record(pid, unique_pid);
    record->set_is_critical(critical);
    system_audit::runtime_process_cache::instance().add(record);
    added_.push_back(unique_pid);
  }

 private:
  std::vector<std::uint64_t> added_;
};

class TerminateProcessTaskTest : public testing::ResponseTaskTest {
 protected:
  void SetUp() override {
    ResponseTaskTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(tavsen::testing::PrepareWindowsWithTestImage({kImage}));
    platform::scm::testing::SetProgramDir(std::filesystem::path(TAVSEN_HOST_PATH).parent_path());
    platform::kernel::InstallFilterDriverService(L"tavsen", L"Tavsen Instance", L"328700");
    ASSERT_TRUE(platform::kernel::SetLoadDriverPrivilege(true));
    ASSERT_EQ(platform::fltuser::FilterLoad(L"tavsen"), S_OK);
    sensor_ = std::make_shared<Kernel::SensorApi>();
    services_->sensor = sensor_;
  }
  void TearDown() override {
    if (services_) services_->sensor.reset();
    sensor_.reset();
    platform::fltuser::FilterUnload(L"tavsen");
    platform::kernel::SetLoadDriverPrivilege(false);
    platform::scm::testing::StopAllServices();
    platform::scm::testing::SetProgramDir({});
    ResponseTaskTest::TearDown();
  }

  // Starts the test image as a child of System; its pid.
  static DWORD Start() {
    const std::string native = kVolume + platform::WideToUtf8(std::wstring(kImage).substr(2));
    platform::kernel::Control control;
    const std::string answer = control.Ask("start-process\t4\t" + native + "\t\"" +
                                           platform::WideToUtf8(kImage) + "\" --run");
    EXPECT_EQ(platform::kernel::FieldOf(answer, "status"), "0x00000000") << answer;
    const std::string pid = platform::kernel::FieldOf(answer, "pid");
    return pid.empty() ? 0 : static_cast<DWORD>(std::stoul(pid));
  }
  // Marks the process as one whose end stops the system (break on termination).
  static void MarkBreakOnTermination(DWORD pid) {
    platform::kernel::Control control;
    EXPECT_EQ(control.Ask("set-critical\t" + std::to_string(pid) + "\t1"), "ok");
  }
  bool Running(DWORD pid) { return sensor_->QueryProcessInformation(pid) != nullptr; }
  std::uint64_t UniqueOf(DWORD pid) {
    const auto info = sensor_->QueryProcessInformation(pid);
    return info ? info->unique_pid() : 0;
  }
  // The listed process of the pid.
  std::shared_ptr<system_audit::runtime_process_info> Listed(DWORD pid) {
    for (const auto& process : sensor_->EnumerateProcesses())
      if (process->pid() == pid) return process;
    return nullptr;
  }

  testing::Outcome<TerminateProcessResult> Terminate(const TerminateProcessSettings& settings,
                                                     std::int32_t category = 2) {
    return RunTask<TerminateProcessTask, TerminateProcessResult>(settings, category);
  }
  static TerminateProcessSettings ByPath(const std::wstring& path, bool check) {
    TerminateProcessSettings settings;
    settings.Path = path;
    settings.CheckScoObjects = check;
    return settings;
  }

  std::shared_ptr<Kernel::SensorApi> sensor_;
};

std::wstring EventLine(const char* id, DWORD pid, std::uint32_t code) {
  return platform::Utf8ToWide(std::string(id) + " " + std::to_string(pid) + " " +
                              std::to_string(code));
}

// The runs of several processes of one image, as the task's rules decide
// them: which the verifier names or the kernel marks, whether the check is
// asked for, the hash given; the state, the entries in their order, the
// events and which processes are still running afterwards.
TEST_F(TerminateProcessTaskTest, RunsOverTheHostsProcessesEndAsTheirRulesSay) {
  enum Hash { kNoHash, kUpperSha256, kMd5, kOtherMd5 };
  struct Entry {
    int process;
    std::uint32_t code;
  };
  struct Event {
    const char* id;
    int process;
    std::uint32_t code;
  };
  const auto refused = static_cast<std::uint32_t>(QvcommHresultFromNtStatus(kProcessIsProtected));
  struct Case {
    const char* name;
    int processes;
    std::vector<int> named_critical;  // by the verifier
    std::vector<int> break_on_termination;
    bool check;
    Hash hash;
    std::int32_t category;
    int state;
    std::uint32_t error;
    const wchar_t* comment;
    std::vector<Entry> entries;
    std::vector<Event> events;
    std::vector<int> survivors;
  };
  const wchar_t* critical_ones = L"cannot terminate one or more (system) critical processes";
  // clang-format off
  const Case cases[] = {
      {"without the check mode 2 ends even a process the kernel holds critical",
       1, {}, {0}, false, kNoHash, 2, 9, 0, L"process terminated",
       {{0, 0}}, {{"49", 0, 0}}, {}},
      {"with the check mode 1 lets the driver refuse it",
       1, {}, {0}, true, kNoHash, 2, 8, refused, L"failed to terminate process",
       {{0, refused}}, {{"50", 0, refused}}, {0}},
      {"with the check an ordinary process ends",
       1, {}, {}, true, kNoHash, 2, 9, 0, L"process terminated",
       {{0, 0}}, {{"49", 0, 0}}, {}},
      {"an upper-case SHA-256 matches the lower-case digest",
       1, {}, {}, false, kUpperSha256, 2, 9, 0, L"process terminated",
       {{0, 0}}, {{"49", 0, 0}}, {}},
      {"another hash leaves the process",
       1, {}, {}, false, kOtherMd5, 2, 8, 1168, L"process hash does not match",
       {{0, 1170}}, {{"50", 0, 1170}}, {0}},
      {"a critical process with the check",
       1, {0}, {}, true, kNoHash, 2, 8, 8560, L"cannot terminate (system) critical process",
       {{0, 8560}}, {{"91", 0, 8560}, {"50", 0, 8560}}, {0}},
      {"three, the second critical",
       3, {1}, {}, true, kNoHash, 2, 8, 5, critical_ones,
       {{1, 8560}, {0, 0}, {2, 0}}, {{"50", 1, 8560}, {"49", 0, 0}, {"49", 2, 0}}, {1}},
      {"two, both critical",
       2, {0, 1}, {}, true, kNoHash, 2, 8, 8560, critical_ones,
       {{0, 8560}, {1, 8560}},
       {{"91", 0, 8560}, {"50", 0, 8560}, {"91", 1, 8560}, {"50", 1, 8560}}, {0, 1}},
      {"two of another hash",
       2, {}, {}, false, kOtherMd5, 2, 8, 1168, L"no processes to terminate",
       {{0, 1170}, {1, 1170}}, {{"50", 0, 1170}, {"50", 1, 1170}}, {0, 1}},
      {"two of the MD5",
       2, {}, {}, false, kMd5, 2, 9, 0, L"processes have terminated",
       {{0, 0}, {1, 0}}, {{"49", 0, 0}, {"49", 1, 0}}, {}},
      {"the central server's task raises no events",
       1, {}, {}, true, kNoHash, 4, 9, 0, L"process terminated",
       {{0, 0}}, {}, {}},
  };
  // clang-format on
  const std::wstring md5 = ToolDigest("md5sum", kImage);
  const std::wstring sha256 = ToolDigest("sha256sum", kImage);
  ASSERT_EQ(md5.size(), 32u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DWORD> pids;
    for (int i = 0; i < c.processes; ++i) pids.push_back(Start());
    for (int i : c.named_critical) services_->sco.AddProcess(pids[i]);
    for (int i : c.break_on_termination) MarkBreakOnTermination(pids[i]);
    std::vector<std::uint64_t> unique_pids;
    for (DWORD pid : pids) unique_pids.push_back(UniqueOf(pid));

    TerminateProcessSettings settings = ByPath(kImage, c.check);
    settings.HashAlgorithm =
        c.hash == kUpperSha256 ? TaskHashAlgorithm::Sha256 : TaskHashAlgorithm::Md5;
    if (c.hash == kUpperSha256) settings.Hash = sha256;
    if (c.hash == kMd5) settings.Hash = md5;
    if (c.hash == kOtherMd5) settings.Hash = std::wstring(32, L'0');
    const auto before = services_->audit.Lines().size();
    const auto o = Terminate(settings, c.category);

    EXPECT_EQ(o.state, c.state);
    EXPECT_EQ(o.result.SystemErrorCode, c.error);
    EXPECT_EQ(o.result.Comment, c.comment);
    std::vector<std::string> entries;
    for (const Entry& e : c.entries)
      entries.push_back(std::to_string(pids[e.process]) + " " +
                        std::to_string(unique_pids[e.process]) + " " + std::to_string(e.code));
    EXPECT_EQ(EntryLines(o.result), entries);
    std::vector<std::wstring> events;
    for (const Event& e : c.events) events.push_back(EventLine(e.id, pids[e.process], e.code));
    EXPECT_EQ(EventsSince(services_->audit, before), events);
    for (int i = 0; i < c.processes; ++i) {
      const bool survives =
          std::find(c.survivors.begin(), c.survivors.end(), i) != c.survivors.end();
      EXPECT_EQ(Running(pids[i]), survives) << "process " << i;
    }
    // The survivors go, so that the next case's path finds its own processes only.
    for (int i : c.survivors) EXPECT_EQ(sensor_->TerminateProcess(pids[i], 0, true), S_OK);
  }
}

// The system, the service's own process and a process whose running-process
// record carries the critical mark stay, also when the task asks the driver
// to end what it finds regardless.
TEST_F(TerminateProcessTaskTest, TheSystemTheServiceAndMarkedProcessesSurviveWithoutTheCheck) {
  const DWORD marked = Start();
  CachedProcesses cache;
  cache.Add(marked, UniqueOf(marked), true);
  for (const DWORD pid : {DWORD{4}, platform::GetCurrentProcessId(), marked}) {
    SCOPED_TRACE(pid);
    const auto listed = Listed(pid);
    ASSERT_TRUE(listed);
    const auto before = services_->audit.Lines().size();
    const auto o = Terminate(ByPath(listed->image_path(), false));
    EXPECT_EQ(o.state, 8);
    EXPECT_EQ(o.result.SystemErrorCode, 8560u);
    EXPECT_EQ(o.result.Comment, L"cannot terminate (system) critical process");
    EXPECT_EQ(EntryLines(o.result),
              std::vector<std::string>{std::to_string(pid) + " " +
                                       std::to_string(listed->unique_pid()) + " 8560"});
    EXPECT_EQ(EventsSince(services_->audit, before),
              (std::vector<std::wstring>{EventLine("91", pid, 8560), EventLine("50", pid, 8560)}));
    EXPECT_TRUE(Running(pid));
  }
}

// Beside a marked process, the others of the path are still ended in mode 2.
TEST_F(TerminateProcessTaskTest, AMarkedProcessStaysWhileTheOthersOfThePathGo) {
  const DWORD marked = Start();
  const DWORD other = Start();
  MarkBreakOnTermination(other);
  CachedProcesses cache;
  cache.Add(marked, UniqueOf(marked), true);
  const std::uint64_t other_unique = UniqueOf(other);
  const auto o = Terminate(ByPath(kImage, false));
  EXPECT_EQ(o.state, 8);
  EXPECT_EQ(o.result.SystemErrorCode, 5u);
  EXPECT_EQ(EntryLines(o.result),
            (std::vector<std::string>{
                std::to_string(marked) + " " + std::to_string(UniqueOf(marked)) + " 8560",
                std::to_string(other) + " " + std::to_string(other_unique) + " 0"}));
  EXPECT_TRUE(Running(marked));
  EXPECT_FALSE(Running(other));
}

// A process named by its unique id is found through the running-process
// cache; an id the cache does not hold fails with event 50 for pid 0.
TEST_F(TerminateProcessTaskTest, AUniqueIdIsLookedUpInTheRunningProcessCache) {
  const DWORD pid = Start();
  const std::uint64_t unique_pid = UniqueOf(pid);
  CachedProcesses cache;
  cache.Add(pid, unique_pid, false);
  TerminateProcessSettings settings;
  settings.UniqueID = unique_pid + 1;
  auto o = Terminate(settings);
  EXPECT_EQ(o.state, 8);
  EXPECT_EQ(o.result.SystemErrorCode, 1168u);
  EXPECT_EQ(o.result.Comment, L"failed to terminate process");
  EXPECT_TRUE(o.result.TerminatedProcessList.empty());
  EXPECT_EQ(services_->audit.Lines(), std::vector<std::wstring>{L"50 0 1168"});
  EXPECT_TRUE(Running(pid));

  settings.UniqueID = unique_pid;
  o = Terminate(settings);
  EXPECT_EQ(o.state, 9);
  EXPECT_EQ(o.result.Comment, L"process terminated");
  EXPECT_EQ(EntryLines(o.result), std::vector<std::string>{std::to_string(pid) + " " +
                                                           std::to_string(unique_pid) + " 0"});
  EXPECT_FALSE(Running(pid));
}

// The cache still names a process that ended; its pid now belongs to another
// process, which the task leaves running.
TEST_F(TerminateProcessTaskTest, AUniqueIdWhosePidWasReusedTerminatesNothing) {
  const DWORD pid = Start();
  const std::uint64_t unique_pid = UniqueOf(pid);
  CachedProcesses cache;
  cache.Add(pid, unique_pid + 7, false);
  TerminateProcessSettings settings;
  settings.UniqueID = unique_pid + 7;
  const auto o = Terminate(settings);
  EXPECT_EQ(o.state, 8);
  EXPECT_EQ(o.result.SystemErrorCode, 1168u);
  EXPECT_TRUE(o.result.TerminatedProcessList.empty());
  EXPECT_TRUE(Running(pid));
}

// The path compares with case only when asked; a path no process has fails
// 1168 without entries.
TEST_F(TerminateProcessTaskTest, ThePathComparesWithCaseOnlyWhenAsked) {
  struct Case {
    const wchar_t* path;
    bool case_sensitive;
    bool found;
  };
  const Case cases[] = {{L"C:\\TOOLS\\APP.EXE", true, false},
                        {L"C:\\Tools\\none.exe", false, false},
                        {L"C:\\Tools\\app", false, false},
                        {L"C:\\TOOLS\\APP.EXE", false, true}};
  const DWORD pid = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.path));
    TerminateProcessSettings settings = ByPath(c.path, false);
    settings.CaseSensitive = c.case_sensitive;
    const auto before = services_->audit.Lines().size();
    const auto o = Terminate(settings);
    EXPECT_EQ(o.state, c.found ? 9 : 8);
    EXPECT_EQ(o.result.SystemErrorCode, c.found ? 0u : 1168u);
    EXPECT_EQ(o.result.TerminatedProcessList.size(), c.found ? 1u : 0u);
    EXPECT_EQ(
        EventsSince(services_->audit, before),
        std::vector<std::wstring>{c.found ? EventLine("49", pid, 0) : EventLine("50", 0, 1168)});
    EXPECT_EQ(Running(pid), !c.found);
  }
}

// The driver's full process entry, answered in process from bytes laid out
// by hand: the unique id at 16 and three (length, offset) pairs, the image
// name at 192/196, the SHA-256 at 248/252 and the MD5 at 256/260.
class ScriptedDriverTest : public testing::ResponseTaskTest {
 protected:
  void SetUp() override {
    ResponseTaskTest::SetUp();
    kernel_ = std::make_unique<platform::kernel::Kernel>();
    driver_ = std::make_unique<qvcomm::testing::TestSensorDriver>();
  }
  void TearDown() override {
    driver_.reset();
    kernel_.reset();
    ResponseTaskTest::TearDown();
  }

  static void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
  }
  // The fixed part (thirteen pairs after 176), then the name, SHA-256 and MD5.
  static std::vector<std::uint8_t> Entry(const std::u16string& name) {
    std::vector<std::uint8_t> entry(328, 0);
    const std::uint64_t unique_pid = 0x0123456789ABCDEFull;
    std::memcpy(entry.data() + 16, &unique_pid, 8);
    auto append = [&](std::size_t pair, const std::vector<std::uint8_t>& part) {
      Put32(entry, pair, static_cast<std::uint32_t>(part.size()));
      Put32(entry, pair + 4, static_cast<std::uint32_t>(entry.size()));
      entry.insert(entry.end(), part.begin(), part.end());
    };
    std::vector<std::uint8_t> name_bytes;
    for (char16_t unit : name) {
      name_bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
      name_bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    append(192, name_bytes);
    std::vector<std::uint8_t> sha256(32);
    for (std::size_t i = 0; i < sha256.size(); ++i) sha256[i] = static_cast<std::uint8_t>(0xA0 + i);
    append(248, sha256);
    append(256, {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                 0x0A, 0xFF});
    return entry;
  }

  std::unique_ptr<platform::kernel::Kernel> kernel_;
  std::unique_ptr<qvcomm::testing::TestSensorDriver> driver_;
};

TEST_F(ScriptedDriverTest, TheFieldsAreReadFromWhereTheEntrySaysTheyLie) {
  // "C:\Töols\😀.exe": a character outside the BMP takes two UTF-16 units.
  driver_->ScriptSized(23, Entry(u"C:\\T\u00F6ols\\\U0001F600.exe"));
  const ProcessEntryInfo info = QueryFullProcessEntry(77, false);
  EXPECT_EQ(info.unique_pid, 0x0123456789ABCDEFull);
  EXPECT_EQ(info.image_path, "C:\\T\xC3\xB6ols\\\xF0\x9F\x98\x80.exe");
  EXPECT_EQ(info.md5, "deadbeef000102030405060708090aff");
  EXPECT_EQ(info.sha256, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_TRUE(MatchProcessImageHash(info, "DEADBEEF000102030405060708090AFF", 1));
  EXPECT_FALSE(MatchProcessImageHash(info, "DEADBEEF000102030405060708090AFF", 2));
  EXPECT_TRUE(MatchProcessImageHash(info, info.sha256, 0));
  // The size first (no buffer), then the entry: process id 77, kind 1.
  const auto commands = driver_->commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].output_capacity, 0u);
  EXPECT_EQ(commands[1].output_capacity, Entry(u"C:\\T\u00F6ols\\\U0001F600.exe").size());
  for (const auto& command : commands) {
    EXPECT_EQ(command.code, 23u);
    ASSERT_GE(command.input.size(), 12u);
    std::uint32_t pid = 0, kind = 0;
    std::memcpy(&pid, command.input.data() + command.input.size() - 12, 4);
    std::memcpy(&kind, command.input.data() + command.input.size() - 4, 4);
    EXPECT_EQ(pid, 77u);
    EXPECT_EQ(kind, 1u);
  }
}

// Every field lies inside the bytes the driver returned, or the entry is
// refused before anything of it is read.
TEST_F(ScriptedDriverTest, AnEntryWhoseFieldsLieOutsideItIsRefused) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"shorter than the MD5 pair", [](auto& e) { e.resize(263); }},
      {"name offset past the reply",
       [](auto& e) { Put32(e, 196, static_cast<std::uint32_t>(e.size()) + 1); }},
      {"name running past the reply",
       [](auto& e) { Put32(e, 192, static_cast<std::uint32_t>(e.size())); }},
      {"SHA-256 offset past the reply", [](auto& e) { Put32(e, 252, 0xFFFFFFF0u); }},
      {"MD5 length wrapping past the end", [](auto& e) { Put32(e, 256, 0xFFFFFFFFu); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = Entry(u"C:\\Tools\\app.exe");
    c.damage(entry);
    driver_->ScriptSized(23, entry);
    try {
      QueryFullProcessEntry(77, false);
      ADD_FAILURE() << "accepted";
    } catch (const error::HresultException& e) {
      EXPECT_EQ(static_cast<std::uint32_t>(e.hresult()), kInvalidData);
      EXPECT_EQ(e.message(), "cannot get full process entry information");
    }
  }
  // A query the driver refuses carries the driver's code.
  driver_->Script(23, static_cast<NTSTATUS>(0xC000000B));  // STATUS_INVALID_CID
  try {
    QueryFullProcessEntry(77, false);
    ADD_FAILURE() << "accepted";
  } catch (const error::HresultException& e) {
    EXPECT_EQ(e.hresult(), QvcommHresultFromNtStatus(static_cast<NTSTATUS>(0xC000000B)));
    EXPECT_EQ(e.message(), "cannot get full process entry information");
  }
}

// Lists one process of the path and counts the terminations it is asked for.
class OneProcessSensor final : public testing::FlagSensor {
 public:
  HRESULT TerminateProcess(DWORD, DWORD, bool) override {
    ++terminations;
    return S_OK;
  }
  int terminations = 0;
};

// A task whose process entry names a name beyond the reply fails with the
// entry's refusal: no entry, event 50 for pid 0, nothing terminated.
TEST_F(ScriptedDriverTest, ATaskWhoseEntryIsDamagedFailsCleanly) {
  auto sensor = std::make_shared<OneProcessSensor>();
  sensor->running.push_back(Record(77, 7700));
  services_->sensor = sensor;
  auto entry = Entry(u"C:\\Tools\\app.exe");
  Put32(entry, 196, static_cast<std::uint32_t>(entry.size()) + 2);
  driver_->ScriptSized(23, entry);
  TerminateProcessSettings settings;
  settings.Path = kImage;
  settings.Hash = std::wstring(32, L'a');
  settings.HashAlgorithm = TaskHashAlgorithm::Md5;
  const auto o = RunTask<TerminateProcessTask, TerminateProcessResult>(settings);
  EXPECT_EQ(o.state, 8);
  EXPECT_EQ(o.result.SystemErrorCode, kInvalidData);
  EXPECT_EQ(o.result.Comment, L"failed to terminate process");
  EXPECT_TRUE(o.result.TerminatedProcessList.empty());
  EXPECT_EQ(services_->audit.Lines(), std::vector<std::wstring>{L"50 0 2147942413"});
  EXPECT_EQ(sensor->terminations, 0);
}

// The driver's queries and the sensor's list run with the service's own
// identity: a 'Run As' token is off during each call and back afterwards, on
// the failing way out too.
class ImpersonationSeeingSensor final : public testing::FlagSensor {
 public:
  std::vector<ProcessPtr> EnumerateProcesses() override {
    impersonating_during_list = platform::security::IsImpersonating();
    return FlagSensor::EnumerateProcesses();
  }
  bool impersonating_during_list = true;
};

TEST_F(ScriptedDriverTest, DriverCallsRunWithoutTheRunAsTokenWhichComesBackAfterwards) {
  bool impersonating_during_query = true;
  bool damaged = false;
  auto entry = Entry(u"C:\\Tools\\app.exe");
  driver_->ScriptInputHandler(23, [&](const std::vector<std::uint8_t>& input, ULONG capacity) {
    impersonating_during_query = platform::security::IsImpersonating();
    std::uint32_t kind = 0;
    std::memcpy(&kind, input.data() + input.size() - 4, 4);
    std::vector<std::uint8_t> reply = kind == 0 ? std::vector<std::uint8_t>(176, 0) : entry;
    if (damaged) Put32(reply, 196, 0xFFFFFF00u);
    if (capacity < reply.size())
      return qvcomm::testing::TestSensorDriver::Answer{
          static_cast<NTSTATUS>(0xC0000023), {}, static_cast<ULONG>(reply.size())};
    return qvcomm::testing::TestSensorDriver::Answer{0, reply, static_cast<ULONG>(reply.size())};
  });
  ImpersonationSeeingSensor sensor;
  sensor.running = {Record(77, 7700), Record(78, 7800)};
  const auto token =
      platform::security::TokenFromIdentity(platform::security::Identity{65534, 65534, {}, 0});
  ASSERT_EQ(platform::security::SetThreadToken(&token), ERROR_SUCCESS);

  EXPECT_EQ(EnumerateProcessIds(sensor, true), (std::vector<DWORD>{77, 78}));
  EXPECT_FALSE(sensor.impersonating_during_list);
  EXPECT_EQ(TerminateProcessTask::FindProcessesByPath(sensor, L"c:\\tools\\APP.exe", true, false),
            (std::vector<DWORD>{77, 78}));
  EXPECT_THROW(TerminateProcessTask::FindProcessesByPath(sensor, L"c:\\tools\\APP.exe", true, true),
               ProductError);
  EXPECT_TRUE(platform::security::IsImpersonating());
  QueryUniqueProcessId(77, true);
  EXPECT_FALSE(impersonating_during_query);
  EXPECT_TRUE(platform::security::IsImpersonating());
  impersonating_during_query = true;
  QueryFullProcessEntry(77, true);
  EXPECT_FALSE(impersonating_during_query);
  EXPECT_TRUE(platform::security::IsImpersonating());
  damaged = true;
  EXPECT_THROW(QueryFullProcessEntry(77, true), error::HresultException);
  EXPECT_TRUE(platform::security::IsImpersonating());
  // Without a 'Run As' token the thread's identity is left as it is.
  impersonating_during_query = false;
  damaged = false;
  QueryUniqueProcessId(77, false);
  EXPECT_TRUE(impersonating_during_query);
  platform::security::RevertToSelf();
}

// Several processes of a path: a process whose query or termination fails is
// passed over, the others are still dealt with, and the run says what is left.
TEST_F(ScriptedDriverTest, ALoopOverSeveralProcessesGoesOnPastTheirFailures) {
  // Basic information for pids below 100 (unique id pid * 100); others are
  // not known to the driver.
  driver_->ScriptInputHandler(23, [](const std::vector<std::uint8_t>& input, ULONG capacity) {
    std::uint32_t pid = 0;
    std::memcpy(&pid, input.data() + input.size() - 12, 4);
    if (pid >= 100 || capacity < 176)
      return qvcomm::testing::TestSensorDriver::Answer{static_cast<NTSTATUS>(0xC000000B), {}, 0};
    std::vector<std::uint8_t> reply(176, 0);
    const std::uint64_t unique_pid = pid * 100ull;
    std::memcpy(reply.data() + 16, &unique_pid, 8);
    return qvcomm::testing::TestSensorDriver::Answer{0, reply, 176};
  });
  // Refuses to end the pids it is told, with ERROR_ACCESS_DENIED.
  class RefusingSensor final : public testing::FlagSensor {
   public:
    HRESULT TerminateProcess(DWORD pid, DWORD, bool) override {
      if (std::find(refused.begin(), refused.end(), pid) != refused.end())
        throw error::win32exception(5, "test", 1, "cannot terminate process");
      return S_OK;
    }
    std::vector<DWORD> refused;
  };
  struct Case {
    const char* name;
    std::vector<DWORD> listed;
    std::vector<DWORD> critical;
    std::vector<DWORD> refused;
    std::uint32_t error;
    const wchar_t* comment;
    std::vector<std::string> entries;
    std::vector<std::wstring> events;
  };
  // clang-format off
  const Case cases[] = {
      {"an unknown process is passed over", {77, 177}, {}, {},
       774, L"one or more processes have not terminated", {"77 7700 0"}, {L"49 77 0"}},
      {"a critical process beside an unknown one", {79, 177}, {79}, {},
       774, L"cannot terminate one or more (system) critical processes", {"79 7900 8560"},
       {L"50 79 8560"}},
      {"a refused termination", {77, 78}, {}, {77},
       774, L"one or more processes have not terminated", {"77 7700 5", "78 7800 0"},
       {L"50 77 5", L"49 78 0"}},
      {"every termination refused", {77, 78}, {}, {77, 78},
       774, L"no processes have been terminated", {"77 7700 5", "78 7800 5"},
       {L"50 77 5", L"50 78 5"}},
      {"unknown processes only", {177, 178}, {}, {},
       1168, L"no processes to terminate", {}, {L"50 0 1168"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sensor = std::make_shared<RefusingSensor>();
    for (DWORD pid : c.listed) sensor->running.push_back(Record(pid, 0));
    sensor->refused = c.refused;
    services_->sensor = sensor;
    // The verifier keeps what it is told: a case's critical pids are its own.
    for (DWORD pid : c.critical) services_->sco.AddProcess(pid);
    const auto before = services_->audit.Lines().size();
    TerminateProcessSettings settings;
    settings.Path = kImage;
    settings.CheckScoObjects = true;
    const auto o = RunTask<TerminateProcessTask, TerminateProcessResult>(settings);
    EXPECT_EQ(o.state, 8);
    EXPECT_EQ(o.result.SystemErrorCode, c.error);
    EXPECT_EQ(o.result.Comment, c.comment);
    EXPECT_EQ(EntryLines(o.result), c.entries);
    EXPECT_EQ(EventsSince(services_->audit, before), c.events);
  }
}

// A task that never ran is destroyed with the line that says so; one whose
// run has ended goes without it.
TEST_F(ScriptedDriverTest, TheDestructorNamesATaskThatNeverRan) {
  TakeTaskChannel();
  logging::testing::ScopedCapture log("task");
  auto holder = std::make_shared<Settings::TaskSettingsHolder<TerminateProcessSettings>>();
  Make<TerminateProcessTask>(holder).reset();
  EXPECT_EQ(log->Count("Task didn't reach a terminal state: "), 1u);
  holder->GetSettings().UniqueID = 1;
  auto task = Make<TerminateProcessTask>(holder);
  task->Start();
  task->GetResult();
  task.reset();
  EXPECT_EQ(log->Count("Task didn't reach a terminal state: "), 1u);
  EXPECT_EQ(sink_->States().back().first, 8);
}

}  // namespace
}  // namespace VELTA::BL
