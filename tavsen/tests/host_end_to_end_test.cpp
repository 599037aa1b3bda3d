// The sensor driver run as the "tavsen" service in tavsen-host, reached from
// this test process as the service reaches it: processes started through the
// host's control socket, event 1000 read by a real-time consumer here and
// handed to the service's create-process handler, verdicts answered through
// the service's driver library, processes queried and controlled through
// the service's sensor interface.
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/environment.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "platform/etw/tests/etw_fixture.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/kernelhost/tests/driver_service.h"
#include "platform/kernelhost/tests/host_process.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "tavsen/events/diagnostic_events.h"
#include "tavsen/events/providers.h"
#include "tavsen/tests/event_consumer.h"
#include "tavsen/tests/windows_image_setup.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/tests/process_event_fixture.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/kernel/sysmon_activity_control.h"
#include "velta/kernel/tests/fake_prevention_server.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/sensor_api.h"

namespace tavsen {
namespace {

namespace msg = VELTA::Messages;
namespace bl = VELTA::BL;

const std::wstring kSession = L"Tavsen End To End";
constexpr GUID kPreventionUuid = {
    0x5ec90aef, 0x1a5f, 0x44e5, {0xbc, 0x33, 0x51, 0xaf, 0xf2, 0x13, 0x8b, 0xb2}};
constexpr USHORT kEventCreateProcess = 1000;
constexpr char kImageNtPath[] = "\\Device\\HarddiskVolume1\\Tools\\app.exe";
const wchar_t kImagePath[] = L"C:\\Tools\\app.exe";

// What a coreutils digest tool prints for a file of drive C:, as bytes.
std::vector<uint8_t> ToolDigest(const char* tool, const std::wstring& windowsPath) {
  const std::string command =
      std::string(tool) + " '" + platform::fs::ToHostPath(windowsPath).string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  std::vector<uint8_t> digest;
  for (size_t i = 0; i + 1 < out.size() && out[i] != ' '; i += 2) {
    digest.push_back(static_cast<uint8_t>(std::stoul(out.substr(i, 2), nullptr, 16)));
  }
  return digest;
}

ULONG U32At(const std::vector<uint8_t>& data, size_t offset) {
  ULONG value = 0;
  if (offset + 4 <= data.size()) std::memcpy(&value, data.data() + offset, 4);
  return value;
}

// The pid in event 1000's packed block, which ends the payload.
ULONG CreatedProcessId(const testing::ConsumedEvent& e) {
  constexpr size_t kPacked = sizeof(bl::Kernel::CreateProcessPackedData);
  return e.data.size() >= kPacked ? U32At(e.data, e.data.size() - kPacked) : 0;
}

// The base installs the driver's event manifest.
class HostEndToEndTest : public bl::testing::SensorManifestTest {
 protected:
  void SetUp() override {
    SensorManifestTest::SetUp();
    bl::detail::HandlersLog();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    ASSERT_NO_FATAL_FAILURE(testing::PrepareWindowsWithTestImage({kImagePath}));

    ASSERT_EQ(platform::etw::testing::StartSession(kSession, &session_), ERROR_SUCCESS);
    ASSERT_EQ(EnableTraceEx2(session_, &kTavsenDataProviderId, 1, 5, 0xFFFFFFFF, 0, 5000, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        EnableTraceEx2(session_, &kTavsenDiagnosticProviderId, 1, 4, 0xF, 0, 5000, nullptr),
        ERROR_SUCCESS);
    consumer_.SetRecordHook([this](EVENT_RECORD* record) {
      if (record->EventHeader.ProviderId != kTavsenDataProviderId) return;
      if (auto handler = Handler()) handler->OnEvent(*record);
    });
    ASSERT_TRUE(consumer_.Start());

    // The driver service as hostctl init registers it, run by the service manager.
    platform::scm::testing::SetProgramDir(std::filesystem::path(TAVSEN_HOST_PATH).parent_path());
    platform::kernel::InstallFilterDriverService(L"tavsen", L"Tavsen Instance", L"328700");
    ASSERT_TRUE(platform::kernel::SetLoadDriverPrivilege(true));
  }
  void TearDown() override {
    SetHandler(nullptr);
    platform::fltuser::FilterUnload(L"tavsen");
    platform::kernel::SetLoadDriverPrivilege(false);
    platform::scm::testing::StopAllServices();
    platform::scm::testing::SetProgramDir({});
    consumer_.Stop();
    platform::etw::testing::StopSession(kSession);
    capture_.reset();
    SensorManifestTest::TearDown();
  }

  void LoadDriver() {
    ASSERT_EQ(platform::fltuser::FilterLoad(L"tavsen"), S_OK);
  }

  // The service's create-process handler, fed from the consumer's thread.
  void MakeHandler() {
    SetHandler(std::make_shared<bl::CreateProcessHandler>(
        context_, std::make_unique<bl::testing::FixedCategorizer>(
                      interpreter::services::categorization::CategorizeResult{}),
        std::make_unique<bl::testing::FixedRecognizer>(std::vector<std::wstring>{})));
  }
  // The consumer's thread reads the handler while the test sets or drops it.
  std::shared_ptr<bl::CreateProcessHandler> Handler() {
    std::lock_guard lock(handler_mutex_);
    return handler_;
  }
  void SetHandler(std::shared_ptr<bl::CreateProcessHandler> handler) {
    std::lock_guard lock(handler_mutex_);
    handler_.swap(handler);
  }

  // Starts the test image as a child of System through the control socket.
  static std::string StartThroughHost(platform::kernel::Control& control) {
    return control.Ask(std::string("start-process\t4\t") + kImageNtPath + "\t\"" + kImageNtPath +
                       "\" --run");
  }

  bool CreateEventArrives(ULONG pid) {
    return consumer_.WaitFor([&](const testing::ConsumedEvent& e) {
      return e.provider == kTavsenDataProviderId && e.descriptor.Id == kEventCreateProcess &&
             CreatedProcessId(e) == pid;
    });
  }
  // 5557: the prevention endpoint did not answer in time.
  bool EndpointTimedOut() {
    return consumer_.WaitFor([](const testing::ConsumedEvent& e) {
      if (e.provider != diagnostic_class::kServiceEndpoints || e.descriptor.Level != 3) {
        return false;
      }
      const auto* uuid = reinterpret_cast<const uint8_t*>(&kPreventionUuid);
      return std::search(e.data.begin(), e.data.end(), uuid, uuid + sizeof(GUID)) !=
                 e.data.end() &&
             U32At(e.data, e.data.size() - 4) == 0x102u;  // STATUS_TIMEOUT
    });
  }
  size_t CreateEventsOf(ULONG pid) {
    EXPECT_TRUE(platform::etw::test::Drain());
    size_t count = 0;
    for (const auto& e : consumer_.From(kTavsenDataProviderId)) {
      count += e.descriptor.Id == kEventCreateProcess && CreatedProcessId(e) == pid;
    }
    return count;
  }

  TRACEHANDLE session_ = 0;
  testing::EventConsumer consumer_{kSession};
  bl::testing::FakeContext context_;
  std::mutex handler_mutex_;
  std::shared_ptr<bl::CreateProcessHandler> handler_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

// A consumer here receives event 1000 of a process the host started; TDH
// decodes it by the installed manifest and the service's handler makes one
// ProcessCreation of it, with DOS paths and the digests coreutils compute.
TEST_F(HostEndToEndTest, EventThousandOfAHostProcessBecomesTheServicesProcessCreation) {
  MakeHandler();
  LoadDriver();
  platform::kernel::Control control;
  ASSERT_TRUE(control.connected());
  const std::string started = StartThroughHost(control);
  ASSERT_EQ(platform::kernel::FieldOf(started, "status"), "0x00000000") << started;
  EXPECT_EQ(platform::kernel::FieldOf(started, "terminated"), "0");
  const ULONG pid = static_cast<ULONG>(std::stoul(platform::kernel::FieldOf(started, "pid")));
  ASSERT_TRUE(CreateEventArrives(pid));

  for (const auto& e : consumer_.From(kTavsenDataProviderId)) {
    if (e.descriptor.Id != kEventCreateProcess || CreatedProcessId(e) != pid) continue;
    EXPECT_EQ(e.tdh_status, 0u);
    EXPECT_EQ(e.PropertySize(u"PackedData"), sizeof(bl::Kernel::CreateProcessPackedData));
  }
  std::shared_ptr<const msg::ProcessCreation> created;
  for (int attempt = 0; attempt < 2 && !created; ++attempt) {
    ASSERT_TRUE(context_.broker.WaitForCount(static_cast<size_t>(attempt + 1),
                                             std::chrono::seconds(20)));
    for (const auto& c : context_.broker.Of<msg::ProcessCreation>()) {
      if (c->process()->pid() == pid) created = c;
    }
  }
  ASSERT_TRUE(created) << "the handler made no ProcessCreation of " << pid;
  const auto& process = *created->process();
  EXPECT_EQ(process.image_path(), kImagePath);
  EXPECT_NE(process.command_line().find(L"--run"), std::wstring::npos);
  EXPECT_EQ(process.image_hash_md5(), ToolDigest("md5sum", kImagePath));
  EXPECT_EQ(process.image_hash_sha256(), ToolDigest("sha256sum", kImagePath));
  EXPECT_EQ(capture_->sink().Count("CreateProcessNotify failed"), 0u);
}

// A thread connected to the message port registers kind 0 and enables it;
// its answers decide the starts the host makes. The answered starts give the
// driver a minute, so that an answer a busy machine delays still decides
// them; the endpoint then registers again with 200 ms and leaves a start
// unanswered.
TEST_F(HostEndToEndTest, VerdictsTravelBetweenProcesses) {
  LoadDriver();
  ASSERT_EQ(QvcommInitialize(), S_OK);
  QvcommClient* client = nullptr;
  ASSERT_EQ(QvcommConnectCommandPort(&client), S_OK);
  ASSERT_EQ(QvcommRegisterRpcEndpoint(client, L"velta", &kPreventionUuid, 0, 1, 60'000), S_OK);
  bool previous = true;
  ASSERT_EQ(QvcommSetClientActive(client, true, &previous), S_OK);

  struct Case {
    const char* name;
    DWORD verdict;
    bool terminated;
  };
  for (const Case& c : {Case{"deny", 4, true}, Case{"allow", 2, false}}) {
    SCOPED_TRACE(c.name);
    auto started = std::async(std::launch::async, [] {
      platform::kernel::Control control;
      return StartThroughHost(control);
    });
    DWORD kind = 9, size = 0;
    void* payload = nullptr;
    ASSERT_EQ(QvcommGetRpcMessage(client, &kind, &payload, &size), S_OK);
    EXPECT_EQ(kind, 0u);
    ASSERT_EQ(QvcommReplyRpcMessage(client, payload, c.verdict), S_OK);
    EXPECT_EQ(QvcommReleaseRpcMessage(payload), S_OK);
    const std::string answer = started.get();
    EXPECT_EQ(platform::kernel::FieldOf(answer, "terminated"), c.terminated ? "1" : "0") << answer;
    if (c.terminated) {
      EXPECT_EQ(platform::kernel::FieldOf(answer, "exit"), "0xC0000022");
    }
    const ULONG pid = static_cast<ULONG>(std::stoul(platform::kernel::FieldOf(answer, "pid")));
    if (c.terminated) {
      EXPECT_EQ(CreateEventsOf(pid), 0u);
    } else {
      EXPECT_TRUE(CreateEventArrives(pid));
    }
  }

  // Unanswered: the start goes on after the endpoint's 200 ms, event 1000
  // arrives and 5557 tells of the endpoint that did not answer.
  ASSERT_EQ(QvcommUnregisterRpcEndpoint(client), S_OK);
  ASSERT_EQ(QvcommRegisterRpcEndpoint(client, L"velta", &kPreventionUuid, 0, 1, 200), S_OK);
  ASSERT_EQ(QvcommSetClientActive(client, true, &previous), S_OK);
  platform::kernel::Control control;
  const std::string answer = StartThroughHost(control);
  EXPECT_EQ(platform::kernel::FieldOf(answer, "terminated"), "0") << answer;
  const ULONG pid = static_cast<ULONG>(std::stoul(platform::kernel::FieldOf(answer, "pid")));
  EXPECT_TRUE(CreateEventArrives(pid));
  EXPECT_TRUE(EndpointTimedOut());

  EXPECT_EQ(QvcommDisconnect(client), S_OK);
  EXPECT_EQ(QvcommUninitialize(), S_OK);
}

// The service's sensor interface reads a host process as the handler sees
// processes: listed, DOS paths, the command line, the kernel's digests (each
// record asked for after a size query, whose answer crosses the processes);
// flags, suspend, resume and terminate go through it. The interface loads
// the driver service itself and connects at once.
TEST_F(HostEndToEndTest, TheSensorInterfaceReadsAndControlsAHostProcess) {
  auto api = std::make_unique<bl::Kernel::SensorApi>();
  platform::kernel::Control control;
  ASSERT_TRUE(control.connected());
  const std::string started = StartThroughHost(control);
  ASSERT_EQ(platform::kernel::FieldOf(started, "status"), "0x00000000") << started;
  const ULONG pid = static_cast<ULONG>(std::stoul(platform::kernel::FieldOf(started, "pid")));

  bool listed = false;
  for (const auto& element : api->QueryProcessList()) listed |= element.pid == pid;
  EXPECT_TRUE(listed);
  const auto info = api->QueryProcessInformation(pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid(), pid);
  EXPECT_EQ(info->parent_pid(), 4u);
  EXPECT_EQ(info->image_path(), kImagePath);
  EXPECT_NE(info->command_line().find(L"--run"), std::wstring::npos);
  EXPECT_EQ(info->image_hash_md5(), ToolDigest("md5sum", kImagePath));
  EXPECT_EQ(info->image_hash_sha256(), ToolDigest("sha256sum", kImagePath));

  const std::uint64_t flags = api->QueryProcessFlags(pid);
  EXPECT_TRUE(api->SetProcessFlags(pid, flags | 0x10000000));
  EXPECT_EQ(api->QueryProcessFlags(pid) & 0x10000000, 0x10000000u);
  // Suspensions are kept per caller in the driver's process table, where this
  // process has its entry from its first contact with the port: a second one
  // is refused, and only a suspended process resumes.
  EXPECT_FALSE(api->ResumeProcess(pid));
  EXPECT_TRUE(api->SuspendProcess(pid));
  EXPECT_FALSE(api->SuspendProcess(pid));
  EXPECT_TRUE(api->ResumeProcess(pid));
  EXPECT_FALSE(api->ResumeProcess(pid));
  EXPECT_EQ(api->TerminateProcess(pid, 0x1234, true), S_OK);
  EXPECT_FALSE(api->QueryProcessInformation(pid));
  EXPECT_FALSE(api->SuspendProcess(pid));
  EXPECT_FALSE(api->ResumeProcess(pid));
  api.reset();
}

// The service's request channel forwards the driver's kind-0 requests from
// the host to a prevention server here. The driver's time-out (registered by
// the channel) and the channel's own wait for the server are set apart, so
// each test knows which side gives up first on a server that holds its
// answer.
class PreventionChannelTest : public HostEndToEndTest {
 protected:
  void TearDown() override {
    server_.Release();
    if (channel_) channel_->Stop();
    channel_.reset();
    HostEndToEndTest::TearDown();
  }

  void StartChannel(std::uint32_t driver_ms, std::uint32_t channel_ms) {
    ASSERT_NO_FATAL_FAILURE(server_.Listen());
    LoadDriver();
    control_ = std::make_unique<platform::kernel::Control>();
    ASSERT_TRUE(control_->connected());
    channel_ = std::make_unique<bl::Kernel::SysmonActivityControlCommPort>(
        L"5ec90aef-1a5f-44e5-bc33-51aff2138bb2", L"prevention", 1, driver_ms, channel_ms);
    channel_->Start();
    ASSERT_TRUE(channel_->started());
  }

  // 5555: the endpoint's answer was no verdict.
  bool EndpointAnsweredOne() {
    return consumer_.WaitFor([](const testing::ConsumedEvent& e) {
      return e.provider == diagnostic_class::kServiceEndpoints && e.descriptor.Level == 2 &&
             HoldsPreventionUuid(e) && U32At(e.data, e.data.size() - 4) == 1u;
    });
  }
  size_t EndpointTimeOutsSoFar() {
    EXPECT_TRUE(platform::etw::test::Drain());
    size_t count = 0;
    for (const auto& e : consumer_.From(diagnostic_class::kServiceEndpoints)) {
      count += e.descriptor.Level == 3 && HoldsPreventionUuid(e) &&
               U32At(e.data, e.data.size() - 4) == 0x102u;
    }
    return count;
  }
  static bool HoldsPreventionUuid(const testing::ConsumedEvent& e) {
    const auto* uuid = reinterpret_cast<const uint8_t*>(&kPreventionUuid);
    return std::search(e.data.begin(), e.data.end(), uuid, uuid + sizeof(GUID)) != e.data.end();
  }

  bl::Kernel::testing::FakePreventionServer server_{L"prevention"};
  std::unique_ptr<bl::Kernel::SysmonActivityControlCommPort> channel_;
  std::unique_ptr<platform::kernel::Control> control_;  // the host runs once the driver loads
};

// With time to spare on both sides, the server's deny blocks the start in the
// host and its allow lets it go on.
TEST_F(PreventionChannelTest, ThePreventionServersVerdictDecidesAHostStart) {
  ASSERT_NO_FATAL_FAILURE(StartChannel(60'000, 60'000));
  struct Case {
    const char* name;
    std::uint32_t verdict;
    const char* terminated;
  };
  for (const Case& c : {Case{"deny", bl::Prevention::kVerdictDeny, "1"},
                        Case{"allow", bl::Prevention::kVerdictAllow, "0"}}) {
    SCOPED_TRACE(c.name);
    server_.Answer(c.verdict);
    const size_t before = server_.calls().size();
    const std::string answer = StartThroughHost(*control_);
    ASSERT_EQ(server_.calls().size(), before + 1) << "the start did not reach the server";
    EXPECT_EQ(platform::kernel::FieldOf(answer, "terminated"), c.terminated) << answer;
    if (c.verdict == bl::Prevention::kVerdictDeny) {
      EXPECT_EQ(platform::kernel::FieldOf(answer, "exit"), "0xC0000022");
    }
  }
  EXPECT_EQ(EndpointTimeOutsSoFar(), 0u);
}

// The driver's time-out ends first: the start goes on (5557 with
// STATUS_TIMEOUT) while the channel, still waiting, has not cancelled its
// call; the server's late answer then completes it.
TEST_F(PreventionChannelTest, AServerSlowerThanTheDriversTimeOutLetsTheStartGoOn) {
  ASSERT_NO_FATAL_FAILURE(StartChannel(300, 60'000));
  logging::testing::ScopedCapture commport("commport");
  server_.Answer(bl::Prevention::kVerdictDeny);
  server_.Hold();
  const std::string held = StartThroughHost(*control_);
  EXPECT_EQ(platform::kernel::FieldOf(held, "terminated"), "0") << held;
  EXPECT_TRUE(EndpointTimedOut());
  EXPECT_TRUE(server_.WaitForCalls(1));
  EXPECT_EQ(commport->Count("Async rpc call cancelled"), 0u);
  server_.Release();
  EXPECT_TRUE(channel_->Stop());  // joins the call
  EXPECT_EQ(commport->Count("Async rpc call cancelled"), 0u);
  EXPECT_EQ(commport->Count("Async rpc call failed"), 0u);
}

// The channel gives up first: it cancels its call and answers the driver 1,
// which the driver takes for no verdict (5555 naming the answer); the start
// goes on without the driver's own time-out.
TEST_F(PreventionChannelTest, AChannelThatGivesUpFirstAnswersTheDriverOne) {
  ASSERT_NO_FATAL_FAILURE(StartChannel(60'000, 300));
  logging::testing::ScopedCapture commport("commport");
  server_.Answer(bl::Prevention::kVerdictDeny);
  server_.Hold();
  const std::string held = StartThroughHost(*control_);
  EXPECT_EQ(platform::kernel::FieldOf(held, "terminated"), "0") << held;
  EXPECT_EQ(server_.calls().size(), 1u);
  EXPECT_TRUE(commport->WaitFor("Async rpc call cancelled"));
  EXPECT_TRUE(EndpointAnsweredOne());
  EXPECT_EQ(EndpointTimeOutsSoFar(), 0u);
  const ULONG pid = static_cast<ULONG>(std::stoul(platform::kernel::FieldOf(held, "pid")));
  EXPECT_TRUE(CreateEventArrives(pid));
  server_.Release();
  EXPECT_TRUE(channel_->Stop());
}

// The machine's shutdown reaches the driver's shutdown device in the host:
// the request completes with success and 5750 arrives here.
TEST_F(HostEndToEndTest, TheHostsShutdownReachesTheDriver) {
  LoadDriver();
  platform::kernel::Control control;
  EXPECT_EQ(control.Ask("shutdown"), "ok\tdelivered=0x00000000/1");
  EXPECT_TRUE(consumer_.WaitFor([](const testing::ConsumedEvent& e) {
    return e.provider == diagnostic_class::kShutdown && e.descriptor.Level == 4;
  }));
}

}  // namespace
}  // namespace tavsen
