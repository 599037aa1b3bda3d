/*
 * Feeds UserModeApiMonitorChannel hand-written JSON reports and checks the messages that reach a
 * recording broker. Two tests go through Start and a real pipe; the other channel tests call
 * ParseReport directly and step the resolver by hand under a manual clock. Whether a report is
 * published, kept pending or dropped depends largely on which processes the context's cache and
 * sensor hold. A process is matched by its start time as well as its pid, so the reports and the
 * cached processes are built from the same kStart. The last two tests check the message types and
 * the module path helpers without a channel.
 */
#include "velta/ummon/ummon_channel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extlib/cctool/include/cctool/text/codecs.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/ipc/named_pipe.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/tests/sensor_process_fakes.h"
#include "velta/ummon/ummon_dotnet.h"
#include "velta/ummon/ummon_log.h"

namespace VELTA {
namespace {

using Messages::CodeInjection;
using Messages::ConsoleKeyboardInput;
using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

// The test writes to the pipe itself, and a report is accepted only when it names its writer, so
// the reports carry the real pid.
const std::uint32_t kOwnPid = static_cast<std::uint32_t>(::getpid());
constexpr std::uint64_t kStart = 133000000000000000ull;  // FILETIME of the test's processes
constexpr std::uint32_t kTargetPid = 4242;

ProcessPtr MakeProcess(std::uint32_t pid, std::uint64_t upid, std::uint64_t start,
                       std::uint64_t parent_upid = 0) {
  // Tests vary only the pid, the unique id, the start time and the parent's unique id, which links
  // a process to its ancestors. The other values are the same for every process.
  return std::make_shared<system_audit::runtime_process_info>(
      pid, upid, L"C:\\app.exe", L"S-1-5-18", std::vector<std::uint8_t>(16, 1),
      std::vector<std::uint8_t>(32, 2), L"app", start, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2,
      0, 4, parent_upid, L"C:\\parent.exe", L"parent", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"");
}

// Encodes the whole string, embedded NULs too, which the "ab\0cd" case relies on.
std::string Base64(const std::string& text) {
  return cctool::text::Base64Encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Reports as the monitor module writes them, one per kind.
std::string ConsoleReport(std::uint32_t pid, const std::string& text, const char* extra = "") {
  // The parser looks the type up under the key FuntionType, so that spelling must stay in every
  // report. `extra` goes in before the closing brace and has to begin with a comma.
  return "{\"FuntionType\":1,\"CallingProcessId\":" + std::to_string(pid) +
         ",\"CallingSessionId\":1,\"CallingProcessCreateTime\":" + std::to_string(kStart) +
         ",\"CallingProcessImagePath\":\"C:\\\\Windows\\\\System32\\\\cmd.exe\"" +
         ",\"ConsoleBuffer\":\"" + Base64(text) + "\"" + extra + "}";
}

std::string InjectionReport(int type, std::uint32_t pid, std::uint32_t target = kTargetPid) {
  // The target's start time is kStart + 5, so a cached target must have the same. The protection
  // 4294967360 is 0x100000040, one bit wider than 32, which lets a test see that only 0x40 is
  // kept.
  return "{\"FuntionType\":" + std::to_string(type) +
         ",\"CallingProcessId\":" + std::to_string(pid) +
         ",\"CallingThreadId\":77,\"CallingSessionId\":1" +
         ",\"CallingProcessCreateTime\":" + std::to_string(kStart) +
         ",\"CallingProcessImagePath\":\"C:\\\\evil.exe\",\"TargetProcessId\":" +
         std::to_string(target) + ",\"TargetProcessCreateTime\":" + std::to_string(kStart + 5) +
         ",\"TargetProcessSectionAddress\":65536,\"TargetProcessSectionSize\":4096"
         ",\"TargetProcessSectionProtect\":4294967360"
         ",\"CallingProcessStackFrames\":[\"ntdll!A+0x10\",\"evil!main+0x20\"]}";
}

std::string CreatingReport(std::uint32_t pid) {
  // This kind gives no message of its own; it is kept as a creation trace. The new process is pid
  // 9 started at kStart + 9, and that start time is part of what finds the trace again.
  return "{\"FuntionType\":10,\"CallingProcessId\":" + std::to_string(pid) +
         ",\"CallingThreadId\":1,\"CallingSessionId\":1,\"CallingProcessCreateTime\":" +
         std::to_string(kStart) +
         ",\"CallingProcessImagePath\":\"C:\\\\a.exe\",\"TargetProcessId\":9"
         ",\"TargetProcessCreateTime\":" +
         std::to_string(kStart + 9) +
         ",\"TargetProcessImagePath\":\"C:\\\\b.exe\",\"TargetProcessArguments\":\"b -x\""
         ",\"CallingProcessStackFrames\":[\"a\",\"b\"]}";
}

std::string DotNetReport(std::uint32_t pid, const std::string& module) {
  // The module, assembly and domain names travel as Base64, while the image path is plain JSON
  // text. The base address needs more than 32 bits.
  return "{\"FuntionType\":11,\"CallingProcessId\":" + std::to_string(pid) +
         ",\"CallingSessionId\":1,\"CallingProcessCreateTime\":" + std::to_string(kStart) +
         ",\"CallingProcessImagePath\":\"C:\\\\app.exe\",\"BaseAddress\":140698833649664" +
         ",\"DotNetModuleName\":\"" + Base64(module) + "\",\"DotNetAssemblyName\":\"" +
         Base64("Payload") + "\",\"DotNetDomainName\":\"" + Base64("DefaultDomain") +
         "\",\"DotNetModuleFlags\":1,\"DotNetAssemblyFlags\":2}";
}

// The driver's process side as the .NET path asks it: flags and the
// process record it would give for an id.
class FakeSensor : public BL::testing::StubSensor {
 public:
  // The pid asked for is ignored, so the start time in `answer` alone decides whether the record
  // fits the report.
  ProcessPtr QueryProcessInformation(DWORD) override { return answer; }
  std::uint64_t QueryProcessFlags(DWORD) override { return flags; }

  std::uint64_t flags = 0;
  ProcessPtr answer;
};

// The channel works on these members by reference, so the context must outlive it. The tests keep
// the context in the fixture and the channel as a local.
class TestContext : public BL::UserModeApiMonitorContext {
 public:
  BL::Kernel::ISensorProcess* Sensor() override { return &sensor; }
  FakeSensor sensor;
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  bool IsShuttingDown() override { return shutting_down; }
  bool ServerProfile() override { return server_profile; }
  unsigned ResolveTimerMs() override { return 0; }  // the test drives the resolver

  telemetry::broker::RecordingEventProcessor broker;
  system_audit::runtime_process_cache cache;
  // Set by a test before the resolver run that should see it.
  bool shutting_down = false;
  // Set by a test before it builds the channel.
  bool server_profile = false;
};

class UmmonChannelTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    platform::testing::HostRootTest::SetUp();
    detail::UmmonLog();  // taken before the captures, which taking it would drop
    // The clock starts ten seconds after kStart: 100000000 steps of 100 ns.
    clock_ = std::make_shared<platform::ManualClock>(kStart + 100000000, 1000000);
    platform::SetClock(clock_);
  }
  void TearDown() override {
    // The clock is shared by the whole process, so it is taken out again before the next test.
    platform::SetClock(nullptr);
    platform::testing::HostRootTest::TearDown();
  }
  void Parse(UserModeApiMonitorChannel& channel, const std::string& json,
             std::uint32_t client = kOwnPid) {
    // Goes past the pipe: `client` stands for the pid of the writer that the pipe would supply.
    channel.ParseReport(UserModeApiMonitorChannel::Report{
        std::vector<std::uint8_t>(json.begin(), json.end()), client});
  }
  void AdvanceSeconds(int seconds) { clock_->Advance(std::chrono::seconds(seconds)); }

  std::shared_ptr<platform::ManualClock> clock_;
  TestContext context_;
};

// A monitor client writing over the real pipe: every kind of report, one
// message each, as the module does.
TEST_F(UmmonChannelTest, ReportsOfEveryKindFromAPipeClientBecomeMessages) {
  logging::testing::ScopedCapture capture("ummon");
  // The chain is linked by unique id, not by pid: 700 names 600 as its parent, and 600 names 500.
  context_.cache.add(MakeProcess(50, 500, kStart - 10));         // grandparent
  context_.cache.add(MakeProcess(60, 600, kStart - 5, 500));     // parent
  context_.cache.add(MakeProcess(kOwnPid, 700, kStart, 600));    // the client
  context_.cache.add(MakeProcess(kTargetPid, 800, kStart + 5));  // the target
  {
    UserModeApiMonitorChannel channel(context_);
    channel.Start();

    std::vector<std::string> reports = {
        ConsoleReport(kOwnPid, "dir\r\nexit"), CreatingReport(kOwnPid),
        DotNetReport(kOwnPid, "\\\\server\\share\\payload.dll"),
        "{\"FuntionType\":0,\"CallingProcessId\":1}", "{\"FuntionType\":12}"};
    for (int type = 2; type <= 9; ++type) reports.push_back(InjectionReport(type, kOwnPid));
    // ASSERT inside the lambda leaves only the lambda. If the client fails, the test goes on and
    // fails at the wait below.
    std::thread client([&] {
      DWORD error = 0;
      auto pipe = platform::ipc::OpenPipe(kUmmonPipeName, &error);
      ASSERT_EQ(error, ERROR_SUCCESS);
      for (const auto& report : reports) {
        ASSERT_EQ(pipe.Write(report.data(), report.size()), ERROR_SUCCESS);
      }
    });
    // The client is gone before the messages are awaited, so what it wrote must still be read
    // after it has closed its end.
    client.join();
    // Ten messages come from thirteen reports: one console input, one module load and eight
    // injections. Type 10 leaves a trace instead, and types 0 and 12 give nothing.
    ASSERT_TRUE(context_.broker.WaitForCount(10, std::chrono::seconds(20)));
  }  // the channel joins its parsing pool: every report, the creation trace too, is in

  auto consoles = context_.broker.Of<ConsoleKeyboardInput>();
  ASSERT_EQ(consoles.size(), 1u);
  // "dir\r\nexit" is cut at its first line break.
  EXPECT_EQ(consoles[0]->info().text, L"dir");
  EXPECT_EQ(consoles[0]->inputType(), Messages::kInputInteractive);
  EXPECT_EQ(consoles[0]->info().uniqueProcessId, 700);
  ASSERT_TRUE(consoles[0]->parentProcess() && consoles[0]->grandParentProcess());
  EXPECT_EQ(consoles[0]->grandParentProcess()->unique_pid(), 500u);

  auto injections = context_.broker.Of<CodeInjection>();
  ASSERT_EQ(injections.size(), 8u);
  std::vector<int> types;
  for (const auto& m : injections) {
    types.push_back(m->info().functionType);
    EXPECT_EQ(m->info().callingUniqueProcessId, 700);
    EXPECT_EQ(m->info().targetUniqueProcessId, 800);
    EXPECT_EQ(m->info().callingStackFrames, L"ntdll!A+0x10|evil!main+0x20");
    EXPECT_EQ(m->info().sectionProtect, 0x40u);  // low 32 bits kept
    EXPECT_EQ(m->info().callingThreadId, 77u);
  }
  // The reports are parsed on a pool, so the order in which they are published is not fixed.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));

  auto loads = context_.broker.Of<Messages::LoadedImage>();
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_TRUE(loads[0]->image().dotnet_module());
  EXPECT_EQ(loads[0]->image().dotnet_assembly_name(), L"Payload");
  EXPECT_EQ(loads[0]->process()->unique_pid(), 700u);

  BL::CreationTrace trace;
  // The trace is found by the writer's pid and start time together with the start time of the
  // process it created.
  ASSERT_TRUE(context_.CreationTraces().Take(kOwnPid, kStart, kStart + 9, &trace));
  // Report type 10 is kept as kind 9.
  EXPECT_EQ(trace.kind, 9u);
  EXPECT_EQ(trace.arguments, L"b -x");
  EXPECT_EQ(trace.call_trace, L"a|b");
  // A network module path is never opened by the service.
  EXPECT_TRUE(capture->WaitFor("not a local path, attributes not read"));
}

TEST_F(UmmonChannelTest, ForgedAndOversizedReportsAreDroppedOthersStillArrive) {
  logging::testing::ScopedCapture capture("ummon");
  context_.cache.add(MakeProcess(kOwnPid, 700, kStart));
  context_.cache.add(MakeProcess(kTargetPid, 800, kStart + 5));
  UserModeApiMonitorChannel channel(context_);
  channel.Start();
  DWORD error = 0;
  auto pipe = platform::ipc::OpenPipe(kUmmonPipeName, &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  // A report naming another process as its writer.
  const std::string forged = InjectionReport(8, kTargetPid, kOwnPid);
  // 70 * 1024 is 71680 characters, which become 95576 in Base64. The log must give the size of the
  // whole report, so the check below uses the string's own size.
  const std::string oversized = ConsoleReport(kOwnPid, std::string(70 * 1024, 'a'));
  const std::string good = ConsoleReport(kOwnPid, "whoami");
  // The good report goes last, so its arrival shows that the channel still reads after the two
  // refusals.
  for (const std::string* r : {&forged, &oversized, &good}) {
    ASSERT_EQ(pipe.Write(r->data(), r->size()), ERROR_SUCCESS);
  }
  ASSERT_TRUE(context_.broker.WaitForCount(1, std::chrono::seconds(20)));
  ASSERT_TRUE(
      capture->WaitFor("300 Report dropped: CallingProcessId " + std::to_string(kTargetPid)));
  ASSERT_TRUE(capture->WaitFor("300 Report dropped: " + std::to_string(oversized.size()) +
                               " bytes from pid " + std::to_string(kOwnPid)));
  // Looked at only after both refusals are in the log, so a single event means that neither
  // refused report became a message.
  auto events = context_.broker.Events();
  ASSERT_EQ(events.size(), 1u);
  auto console = std::dynamic_pointer_cast<const ConsoleKeyboardInput>(events[0]);
  ASSERT_TRUE(console);
  EXPECT_EQ(console->info().text, L"whoami");
}

TEST_F(UmmonChannelTest, InjectionWhoseTargetIsCachedLaterIsPublishedWithBothUniqueIds) {
  logging::testing::ScopedCapture capture("ummon");
  context_.cache.add(MakeProcess(kOwnPid, 700, kStart));
  UserModeApiMonitorChannel channel(context_);
  // Only the caller is cached, so the report has to wait for its target.
  Parse(channel, InjectionReport(8, kOwnPid));
  EXPECT_EQ(channel.Pending().code_injections, 1u);
  EXPECT_EQ(capture->Count("Code injection message delayed: target process was not found"), 1u);
  // Each run that still lacks the target logs it once, hence the two lines counted below.
  for (int second = 1; second <= 2; ++second) {
    AdvanceSeconds(1);
    channel.OnResolveTimer();
  }
  EXPECT_EQ(capture->Count("Unresolved result: target process was not found"), 2u);
  EXPECT_EQ(context_.broker.Count(), 0u);
  // Three seconds after the report the entry is still waiting; the process added now is found by
  // the next run.
  AdvanceSeconds(1);
  context_.cache.add(MakeProcess(kTargetPid, 800, kStart + 5));
  channel.OnResolveTimer();
  auto injections = context_.broker.Of<CodeInjection>();
  ASSERT_EQ(injections.size(), 1u);
  // Both ids are checked after the wait, so the delayed path has to fill in the caller as well as
  // the target.
  EXPECT_EQ(injections[0]->info().callingUniqueProcessId, 700);
  EXPECT_EQ(injections[0]->info().targetUniqueProcessId, 800);
  EXPECT_EQ(injections[0]->targetProcess()->unique_pid(), 800u);
  EXPECT_EQ(channel.Pending().code_injections, 0u);
  // Neither path counts a console event for an injection.
  EXPECT_EQ(injections[0]->targetProcess()->stats().console->count(), 0u);
}

TEST_F(UmmonChannelTest, UnresolvedConsoleInputStaysTenSecondsOnTheMonotonicClockThenGoes) {
  logging::testing::ScopedCapture capture("ummon");
  UserModeApiMonitorChannel channel(context_);
  Parse(channel, ConsoleReport(kOwnPid, "dir"));
  ASSERT_EQ(channel.Pending().console_inputs, 1u);
  // The wall clock set back does not keep an entry: age is monotonic.
  clock_->Set(kStart - 1000000000ull);
  // An entry goes once it is older than ten seconds: at 10 it is still pending, at 11 it is gone.
  for (int second = 1; second <= 10; ++second) {
    AdvanceSeconds(1);
    channel.OnResolveTimer();
    ASSERT_EQ(channel.Pending().console_inputs, 1u) << second;
  }
  AdvanceSeconds(1);
  channel.OnResolveTimer();
  EXPECT_EQ(channel.Pending().console_inputs, 0u);
  // Count matches the text as the log writes it, so the spelling here has to follow the log.
  EXPECT_EQ(capture->Count("target process was not found but timeout exprired"), 1u);
  EXPECT_EQ(context_.broker.Count(), 0u);
}

TEST_F(UmmonChannelTest, PendingEntriesKeepTheirOrderAndShutdownDiscardsTheRun) {
  UserModeApiMonitorChannel channel(context_);
  Parse(channel, ConsoleReport(kOwnPid, "first"));
  Parse(channel, ConsoleReport(kOwnPid, "second"));
  // Neither entry has aged out or been resolved, so it is the shutdown alone that empties the
  // list, in one run and without publishing.
  context_.shutting_down = true;
  channel.OnResolveTimer();
  EXPECT_EQ(channel.Pending().console_inputs, 0u);
  EXPECT_EQ(context_.broker.Count(), 0u);
}

TEST_F(UmmonChannelTest, ResolvedConsoleInputsArePublishedInOrder) {
  UserModeApiMonitorChannel channel(context_);
  Parse(channel, ConsoleReport(kOwnPid, "first"));
  Parse(channel, ConsoleReport(kOwnPid, "second"));
  // Added after both reports, so both go through the pending list and one run publishes them, the
  // older first.
  context_.cache.add(MakeProcess(kOwnPid, 700, kStart));
  channel.OnResolveTimer();
  auto consoles = context_.broker.Of<ConsoleKeyboardInput>();
  ASSERT_EQ(consoles.size(), 2u);
  EXPECT_EQ(consoles[0]->info().text, L"first");
  EXPECT_EQ(consoles[1]->info().uniqueProcessId, 700);
}

TEST_F(UmmonChannelTest, WithServerProfileNothingWaits) {
  context_.server_profile = true;
  UserModeApiMonitorChannel channel(context_);
  EXPECT_FALSE(channel.ResolveEnabled());
  Parse(channel, ConsoleReport(kOwnPid, "dir"));
  Parse(channel, InjectionReport(2, kOwnPid));
  // No process is cached, so on a channel that resolves later both reports would be pending here.
  EXPECT_EQ(channel.Pending().console_inputs + channel.Pending().code_injections, 0u);
}

TEST_F(UmmonChannelTest, ConsoleReportEdgeCases) {
  logging::testing::ScopedCapture capture("ummon");
  // The writer is known, so the outcome of each case depends on its report alone.
  context_.cache.add(MakeProcess(kOwnPid, 700, kStart));
  UserModeApiMonitorChannel channel(context_);
  // The text ends at the first line break or NUL and holds at most 8192 characters. So "\nexit"
  // leaves nothing and is skipped, "ab\0cd" gives "ab", and 9000 characters are cut to 8192.
  struct Case {
    std::string report;
    std::wstring text;  // empty: no message
    // 1 when the report has no InputType key, otherwise the key's value. It is not looked at when
    // no message is expected.
    std::int32_t input_type;
    // A line that must be logged exactly once during the case; null when none is checked.
    const char* log;
  } cases[] = {
      {ConsoleReport(kOwnPid, "dir\r\nexit"), L"dir", 1, nullptr},
      {ConsoleReport(kOwnPid, "ls", ",\"InputType\":3"), L"ls", 3, nullptr},
      {ConsoleReport(kOwnPid, "\nexit"), L"", 0,
       "Console buffer has zero bytes and will be skipped"},
      {ConsoleReport(kOwnPid, std::string(9000, 'x')), std::wstring(8192, L'x'), 1,
       "Console buffer was truncated to 8K"},
      {ConsoleReport(kOwnPid, std::string("ab\0cd", 5)), L"ab", 1, nullptr},
      {"{\"FuntionType\":1,\"CallingProcessId\":" + std::to_string(kOwnPid) + "}", L"", 0,
       "Publish message failed: Report key not found: CallingSessionId"},
      {"{\"FuntionType\":\"1\"}", L"", 0, "Publish message failed: Report key FuntionType"},
      {"not json", L"", 0, "Publish message failed: "},
      {"", L"", 0, "Publish message failed: recieved message is invalid"},
  };
  for (const auto& c : cases) {
    context_.broker.Clear();
    // Several cases share the start "Publish message failed: ", and "not json" matches on that
    // alone. Earlier cases have already raised its count, so each case is measured from the count
    // before it.
    const std::size_t logged = c.log ? capture->Count(c.log) : 0;
    Parse(channel, c.report);
    auto consoles = context_.broker.Of<ConsoleKeyboardInput>();
    if (c.text.empty()) {
      // Only the start of the report is shown on failure, as one of them is thousands of
      // characters long.
      EXPECT_TRUE(consoles.empty()) << c.report.substr(0, 80);
    } else {
      ASSERT_EQ(consoles.size(), 1u) << c.report.substr(0, 80);
      EXPECT_EQ(consoles[0]->info().text, c.text);
      EXPECT_EQ(consoles[0]->inputType(), c.input_type);
    }
    if (c.log) {
      EXPECT_EQ(capture->Count(c.log), logged + 1) << c.log;
    }
  }
}

TEST_F(UmmonChannelTest, FloatingPointCreateTimeIsReadAsAnInteger) {
  // The same number as 1.5e17. The report finds this process only if the floating-point value
  // converts to exactly that integer.
  context_.cache.add(MakeProcess(kOwnPid, 700, 150000000000000000ull));
  context_.cache.add(MakeProcess(kTargetPid, 800, kStart + 5));
  UserModeApiMonitorChannel channel(context_);
  // Type 3 needs the target as well, which is why that process is cached too; otherwise the
  // message would wait.
  std::string report = InjectionReport(3, kOwnPid);
  const std::string from = "\"CallingProcessCreateTime\":" + std::to_string(kStart);
  report.replace(report.find(from), from.size(), "\"CallingProcessCreateTime\":1.5e17");
  Parse(channel, report);
  auto injections = context_.broker.Of<CodeInjection>();
  ASSERT_EQ(injections.size(), 1u);
  EXPECT_EQ(injections[0]->info().callingProcessCreateTime, 150000000000000000ull);
}

TEST_F(UmmonChannelTest, DotNetModuleLoadsOfExcludedOrUnprovenProcessesAreNotPublished) {
  logging::testing::ScopedCapture capture("ummon");
  // The cache stays empty throughout, so the process can come only from the sensor's answer.
  UserModeApiMonitorChannel channel(context_);
  const std::string report = DotNetReport(kOwnPid, "C:\\app\\Payload.dll");
  // Image loads of the process are excluded in the driver.
  context_.sensor.flags = 0x40000;
  // The start time fits the report, so the flag alone keeps the load from being published.
  context_.sensor.answer = MakeProcess(kOwnPid, 700, kStart);
  Parse(channel, report);
  EXPECT_EQ(capture->Count("Filtered          : true"), 1u);
  EXPECT_EQ(context_.broker.Count(), 0u);
  // Cleared so that the next two reports are judged by the process record and not by the
  // exclusion.
  context_.sensor.flags = 0;

  // Unknown to the cache; the driver knows a process of that id started at
  // another time: dropped, not queued.
  context_.sensor.answer = MakeProcess(kOwnPid, 701, kStart + 1);
  Parse(channel, report);
  EXPECT_EQ(capture->Count("DotNet module load message delayed: process not found pid=" +
                           std::to_string(kOwnPid) + ", ltime="),
            1u);
  EXPECT_EQ(context_.broker.Count(), 0u);
  // The mismatch is final: no entry is left that a later run could publish.
  EXPECT_EQ(channel.Pending().module_loads, 0u);

  // The same start time: the driver's record is the process.
  context_.sensor.answer = MakeProcess(kOwnPid, 702, kStart);
  Parse(channel, report);
  auto loads = context_.broker.Of<Messages::LoadedImage>();
  ASSERT_EQ(loads.size(), 1u);
  // Each answer has a unique id of its own, so 702 shows that the latest record was used and not
  // one from an earlier parse.
  EXPECT_EQ(loads[0]->process()->unique_pid(), 702u);
  EXPECT_EQ(loads[0]->image().dotnet_domain_name(), L"DefaultDomain");
  EXPECT_EQ(loads[0]->image().dotnet_assembly_flags(), 2u);
}

TEST(UmmonMessages, ConsoleInputTakesTheUniqueIdOfItsResolvedProcess) {
  Messages::ConsoleKeyboardInputInfo info;
  info.text = L"dir";
  ConsoleKeyboardInput message(nullptr, Messages::kInputPipe, info);
  // -1 stands for no process.
  EXPECT_EQ(message.info().uniqueProcessId, -1);
  message.SetProcesses(MakeProcess(1, 77, kStart), nullptr, nullptr);
  EXPECT_EQ(message.info().uniqueProcessId, 77);
  // The id follows the process both ways: a null process brings back -1 and does not keep 77.
  message.SetProcesses(nullptr, nullptr, nullptr);
  EXPECT_EQ(message.info().uniqueProcessId, -1);
  // 11 is the highest type the reports here use. Numbers outside the known types, above or below,
  // get this fixed text, so a name can be asked for with a value that has not been checked.
  EXPECT_STREQ(Messages::UserModeApiFunctionTypeName(12), "Invalid User mode API function Type");
  EXPECT_STREQ(Messages::UserModeApiFunctionTypeName(-1), "Invalid User mode API function Type");
  EXPECT_STREQ(Messages::InteractiveInputTypeName(3), "Amsi");
}

TEST(UmmonModuleFile, OnlyLocalDrivePathsAndBareCatalogNamesAreUsed) {
  for (const auto& [path, local] :
       std::vector<std::pair<std::wstring, bool>>{{L"C:\\Windows\\Microsoft.NET\\a.dll", true},
                                                  {L"d:/x.dll", true},
                                                  {L"\\\\server\\share\\a.dll", false},
                                                  {L"\\\\?\\C:\\a.dll", false},
                                                  {L"\\Device\\HarddiskVolume1\\a.dll", false},
                                                  {L"C:\\a\\..\\..\\b.dll", false},
                                                  {L"C:\\a.dll:stream", false},
                                                  {L"C:", false}}) {
    EXPECT_EQ(IsLocalDrivePath(path), local) << platform::WideToUtf8(path);
  }
  auto hint = [](const std::string& name) {
    // Four bytes come before the name, and the third holds its length: "Package_1.cat" is 13
    // characters, so the value starts 0, 0, 13, 0. One byte is enough for the short names used
    // here.
    std::vector<std::uint8_t> value = {0, 0, static_cast<std::uint8_t>(name.size()), 0};
    value.insert(value.end(), name.begin(), name.end());
    return CatalogHintName(value);
  };
  // The "-" makes a missing name show up as a plain mismatch, where reading an empty optional
  // would be undefined.
  EXPECT_EQ(hint("Package_1.cat").value_or(L"-"), L"Package_1.cat");
  // A name is refused when it holds a slash, a backslash or a drive, is just "..", or is empty.
  for (const char* bad : {"..\\..\\evil.cat", "C:\\evil.cat", "a/b.cat", "..", ""}) {
    EXPECT_FALSE(hint(bad)) << bad;
  }
  // The length says 9 but one byte follows, so there is no name; reading nine would run past the
  // end of the value.
  EXPECT_FALSE(CatalogHintName({0, 0, 9, 0, 'a'}));  // shorter than its length
}

}  // namespace
}  // namespace VELTA
