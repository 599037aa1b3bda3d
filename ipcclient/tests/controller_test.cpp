#include "ipcclient/systemmonitoragentcontroller.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ipcclient/client_log.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "ipcclient/testing/server_process.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/host_root.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/rpc/runtime.h"

namespace VELTA {
namespace {

namespace cr = ControlRpc;
using testing::Field;
using testing::RecordedCall;
using testing::ScriptedControlServer;
using Bytes = std::vector<std::uint8_t>;

Field Int(std::int64_t v) {
  return Field(v);
}
Field Text(const std::wstring& t) {
  return Field(t);
}
Field Blob(const Bytes& b) {
  return Field(b);
}

class ControllerTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    server_ = std::make_unique<ScriptedControlServer>();
  }
  void TearDown() override {
    server_.reset();
    platform::rpc::testing::ResetRuntime();
    HostRootTest::TearDown();
  }

  std::unique_ptr<ScriptedControlServer> server_;
};

TEST_F(ControllerTest, TrustedClientCreatesWritesPreparesAndStartsAPersistentTask) {
  cr::TextArg rtid;
  rtid.text = L"{rt-1}";
  server_->Answer<cr::PreparePersistentTaskStart>(0, rtid);
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterTrustedClient(), 0);
  EXPECT_TRUE(client.registered());
  client.CreatePersistentTaskExChecked(L"{pt-1}", 0x1006, 4, L"IOC scan");
  EXPECT_EQ(client.SetPersistentTaskSettings(L"{pt-1}", 0x1006, {1, 2, 3}), 0);
  EXPECT_EQ(client.SetPersistentTaskSchedule(L"{pt-1}", {4}), 0);
  EXPECT_EQ(client.SetPersistentTaskRunAsInfo(L"{pt-1}", {5, 6}), 0);
  EXPECT_EQ(client.PreparePersistentTaskStartChecked(L"{pt-1}"), L"{rt-1}");
  client.StartTaskChecked(L"{rt-1}");

  const std::vector<RecordedCall> calls = server_->calls();
  ASSERT_EQ(server_->procedures(), (std::vector<std::uint16_t>{4, 15, 17, 20, 22, 9, 12}));
  EXPECT_EQ(calls[0].context_kind, 0);
  EXPECT_TRUE(calls[0].fields.empty());
  // Packet privacy with WinNT, as the binding's security asks.
  EXPECT_EQ(calls[0].authn_level, 6u);
  EXPECT_EQ(calls[0].authn_service, 10u);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].context_kind, 4) << i;
  // The fifth text of 15 goes out empty: a count of 0 and no units.
  EXPECT_EQ(calls[1].fields, (std::vector<Field>{Text(L"{pt-1}"), Int(0x1006), Int(4),
                                                 Text(L"IOC scan"), Text(L"")}));
  EXPECT_EQ(std::vector<std::uint8_t>(calls[1].in.end() - 4, calls[1].in.end()), Bytes(4, 0));
  EXPECT_EQ(calls[2].fields, (std::vector<Field>{Text(L"{pt-1}"), Int(0x1006), Blob({1, 2, 3})}));
  EXPECT_EQ(calls[3].fields, (std::vector<Field>{Text(L"{pt-1}"), Blob({4})}));
  EXPECT_EQ(calls[4].fields, (std::vector<Field>{Text(L"{pt-1}"), Blob({5, 6})}));
  EXPECT_EQ(calls[5].fields, (std::vector<Field>{Text(L"{pt-1}")}));
  EXPECT_EQ(calls[6].fields, (std::vector<Field>{Text(L"{rt-1}")}));
}

TEST_F(ControllerTest, PasswordChoosesTheRegistrationAndTravelsWithoutTerminator) {
  SystemMonitorAgentController client;
  EXPECT_EQ(client.RegisterClientChecked(L""), 0);
  EXPECT_EQ(client.RegisterClientChecked(L"pw"), 0);
  const auto calls = server_->calls();
  ASSERT_EQ(server_->procedures(), (std::vector<std::uint16_t>{2, 3}));
  EXPECT_EQ(calls[1].in, (Bytes{2, 0, 0, 0, 'p', 0, 'w', 0}));
  EXPECT_EQ(calls[1].context_kind, 0);
}

TEST_F(ControllerTest, SecondRegistrationReplacesTheContextWithoutTellingTheService) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterClient(), 0);
  ASSERT_EQ(client.RegisterTrustedClient(), 0);
  EXPECT_EQ(server_->procedures(), (std::vector<std::uint16_t>{2, 4}));
  // The first context is forgotten locally and still alive on the service.
  EXPECT_EQ(server_->live_contexts(), 2u);
  Bytes infos;
  ASSERT_EQ(client.GetAllTasksInfo(0, 0, infos), 0);
  EXPECT_EQ(server_->calls().back().context_kind, 4);
  EXPECT_EQ(client.UnregisterClient(), 0);
  EXPECT_FALSE(client.registered());
  EXPECT_EQ(server_->live_contexts(), 1u);
  EXPECT_EQ(server_->procedures().back(), 6);
}

TEST_F(ControllerTest, UnregisterWithoutContextSendsNothing) {
  SystemMonitorAgentController client;
  EXPECT_EQ(client.UnregisterClient(), 0);
  EXPECT_TRUE(server_->calls().empty());
}

TEST_F(ControllerTest, CallWithoutContextIsRefusedBeforeSending) {
  SystemMonitorAgentController client;
  Bytes settings{9};
  try {
    client.GetSettings(4, settings);
    FAIL() << "no error";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.status(), 1775u);
  }
  EXPECT_EQ(settings, Bytes{9});
  EXPECT_TRUE(server_->calls().empty());
}

TEST_F(ControllerTest, FixedValuesTheClientSends) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterTrustedClient(), 0);
  Bytes bytes;
  client.SetPersistentTaskInfoChecked(L"{p}", L"renamed");
  client.GetPersistentTaskSettings(L"{p}", bytes);
  client.LaunchProtectedAntimalwareLight(true);
  client.LaunchProtectedAntimalwareLight(false);
  client.Procedure49(-2, L"t");
  const auto calls = server_->calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].fields, (std::vector<Field>{Text(L"{p}"), Text(L"renamed"), Text(L"")}));
  EXPECT_EQ(calls[2].fields, (std::vector<Field>{Text(L"{p}"), Int(0)}));
  EXPECT_EQ(calls[3].in, (Bytes{1, 0}));
  EXPECT_EQ(calls[4].in, (Bytes{0, 0}));
  EXPECT_EQ(calls[5].fields, (std::vector<Field>{Int(1), Int(-2), Text(L"t")}));
}

TEST_F(ControllerTest, OutValuesArriveOnSuccess) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterTrustedClient(), 0);
  server_->Answer<cr::GetSettings>(0, cr::BytesArg{{7, 8}});
  server_->Answer<cr::GetTaskResultByPersistentId>(0, cr::TwoBytesOut{{1}, {2, 3}});
  server_->Answer<cr::GetPublicCryptoKeyForSettings>(0, cr::BytesArg{{0x06, 0x02}});
  server_->Answer<cr::IsNeedCredential>(0, cr::FlagOut{1});
  server_->Answer<cr::GetTaskRuntimeInfo>(0, cr::BytesArg{});
  Bytes settings{9}, result, key, runtime{1};
  EXPECT_EQ(client.GetSettings(4, settings), 0);
  EXPECT_EQ(settings, (Bytes{7, 8}));
  EXPECT_EQ(client.GetTaskResultByPersistentIdChecked(L"{p}", result), 0);
  EXPECT_EQ(result, (Bytes{2, 3}));
  EXPECT_EQ(client.GetPublicCryptoKeyForSettingsChecked(key), 0);
  EXPECT_EQ(key, (Bytes{0x06, 0x02}));
  bool need = false;
  EXPECT_EQ(client.IsNeedCredential(need), 0);
  EXPECT_TRUE(need);
  EXPECT_EQ(client.GetTaskRuntimeInfo(L"{r}", runtime), 0);
  EXPECT_TRUE(runtime.empty());
}

TEST_F(ControllerTest, NonzeroResultsLeaveOutContainersAlone) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterTrustedClient(), 0);
  const std::int16_t kNotFound = 10;
  server_->Answer<cr::GetSettings>(kNotFound, cr::BytesArg{{7}});
  server_->Answer<cr::GetTaskResultByPersistentId>(kNotFound, cr::TwoBytesOut{{1}, {2}});
  server_->Answer<cr::PreparePersistentTaskStart>(kNotFound, cr::TextArg{L"{x}"});
  server_->Answer<cr::IsNeedCredential>(kNotFound, cr::FlagOut{1});
  server_->Answer<cr::CheckImageForSystemCriticaly>(kNotFound, cr::FlagOut{1});
  server_->Answer<cr::CheckProcessForSystemCriticaly>(kNotFound, cr::FlagOut{0});
  Bytes settings{9}, first{9}, second{9};
  std::wstring rtid = L"kept";
  EXPECT_EQ(client.GetSettings(4, settings), kNotFound);
  EXPECT_EQ(client.GetTaskResultByPersistentId(L"{p}", first, second), kNotFound);
  EXPECT_EQ(client.PreparePersistentTaskStart(L"{p}", rtid), kNotFound);
  EXPECT_EQ(settings, Bytes{9});
  EXPECT_EQ(first, Bytes{9});
  EXPECT_EQ(second, Bytes{9});
  EXPECT_EQ(rtid, L"kept");
  // The flags are written whatever the result.
  bool need = false, image = false, process = true;
  EXPECT_EQ(client.IsNeedCredential(need), kNotFound);
  EXPECT_EQ(client.CheckImageForSystemCriticaly(L"C:\\x.exe", image), kNotFound);
  EXPECT_EQ(client.CheckProcessForSystemCriticaly(4, process), kNotFound);
  EXPECT_TRUE(need);
  EXPECT_TRUE(image);
  EXPECT_FALSE(process);
}

TEST_F(ControllerTest, CheckedCallsThrowTheResultWithTheirMessages) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterTrustedClient(), 0);
  struct Case {
    std::uint16_t procedure;
    std::int16_t result;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {cr::CreatePersistentTaskEx, 10,
       [&] { client.CreatePersistentTaskExChecked(L"p", 1, 4, L"n"); },
       "cannot create persistent task"},
      {cr::PreparePersistentTaskStart, 9, [&] { client.PreparePersistentTaskStartChecked(L"p"); },
       "cannot prepare persistent task start"},
      {cr::PrepareTemporaryTaskStart, 6,
       [&] { client.PrepareTemporaryTaskStartChecked(0x1004, 2, L"n", L"d", {}); },
       "cannot prepare temporary task start"},
      {cr::PrepareTemporaryTaskImpersonateStart, 5,
       [&] { client.PrepareTemporaryTaskImpersonateStartChecked(0x1004, 2, L"n", L"d", {}); },
       "cannot prepare [impersonated] temporary task start"},
      {cr::StartTask, 16, [&] { client.StartTaskChecked(L"r"); }, "cannot start task"},
      {cr::StopTask, -1, [&] { client.StopTaskChecked(L"r"); }, "cannot stop task"},
      {cr::SetPersistentTaskInfo, 15, [&] { client.SetPersistentTaskInfoChecked(L"p", L"n"); },
       "cannot rename task"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    cr::ForProcedure(c.procedure, [&]<std::uint16_t N>() { server_->Answer<N>(c.result); });
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const ProductError& e) {
      EXPECT_EQ(e.area(), 5u);
      EXPECT_EQ(e.code(), static_cast<std::uint16_t>(c.result));
      EXPECT_EQ(e.context()->description(), c.message);
    }
  }
}

TEST_F(ControllerTest, TransportFailuresThrowRpcErrorWithTheCallSite) {
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterTrustedClient(), 0);
  server_->Fault(cr::GetSettings, 1726);
  Bytes settings{9};
  try {
    client.GetSettings(4, settings);
    FAIL() << "no error";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.status(), 1726u);
    EXPECT_STREQ(e.file(), "ipcclient\\systemmonitoragentcontroller");
    EXPECT_GT(e.line(), 0);
  }
  EXPECT_EQ(settings, Bytes{9});
  // A reply whose counts do not fit its frame is bad stub data.
  server_->AnswerRaw(cr::GetSettings, Bytes{0xFF, 0, 0, 0, 1, 0, 0});
  try {
    client.GetSettings(4, settings);
    FAIL() << "no error";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.status(), 1783u);
  }
  EXPECT_EQ(settings, Bytes{9});
  // The key calls answer 8 instead.
  server_->Fault(cr::GetPrivateCryptoKeyForSettingsProtected, 1726);
  Bytes key{9};
  EXPECT_EQ(client.GetPrivateCryptoKeyForSettingsProtectedChecked(key), 8);
  EXPECT_EQ(key, Bytes{9});
}

TEST_F(ControllerTest, RefusedBindThrowsAccessDenied) {
  server_->RefuseBind(true);
  SystemMonitorAgentController client;
  try {
    client.RegisterTrustedClient();
    FAIL() << "no error";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.status(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  }
  EXPECT_FALSE(client.registered());
}

TEST_F(ControllerTest, EightThreadsCallOneRegisteredObject) {
  server_->Answer<cr::GetAllTasksInfo>(0, cr::BytesArg{{1, 2, 3, 4}});
  SystemMonitorAgentController client;
  ASSERT_EQ(client.RegisterTrustedClient(), 0);
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Bytes infos;
        if (client.GetAllTasksInfo(t, i, infos) == 0 && infos == Bytes{1, 2, 3, 4}) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  const auto calls = server_->calls();
  ASSERT_EQ(calls.size(), 1u + kThreads * kCalls);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].context_kind, 4);
}

class NoServerTest : public platform::testing::HostRootTest {
 protected:
  // The client takes its channel on first use; taken here, the capture below
  // keeps the level it sets.
  void SetUp() override {
    HostRootTest::SetUp();
    ipcclient::LogEnabled(200);
  }
};

TEST_F(NoServerTest, ConstructionSucceedsAndCallsReportTheMissingService) {
  SystemMonitorAgentController client;
  try {
    client.RegisterTrustedClient();
    FAIL() << "no error";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.status(), 1722u);
  }
  {
    logging::testing::ScopedCapture log("ipcclnt");
    EXPECT_EQ(client.RegisterClientChecked(L"pw"), 30);
    EXPECT_EQ(client.RegisterClientChecked(L""), 30);
    EXPECT_EQ(log->Count("200 Unable to register client: "), 2u);
  }
  Bytes key{1, 2};
  EXPECT_EQ(client.GetPublicCryptoKeyForSettingsChecked(key), 8);
  EXPECT_EQ(key, (Bytes{1, 2}));
}

}  // namespace
}  // namespace VELTA

namespace VELTA {
namespace {

// A listener of another account at the service's endpoint: it counts the
// bytes each connection brings and reports the count when the peer hangs up.
class Impostor {
 public:
  static constexpr uid_t kUid = 65534;

  explicit Impostor(const std::filesystem::path& socket_path) {
    EXPECT_EQ(::pipe(report_), 0);
    std::filesystem::create_directories(socket_path.parent_path());
    child_ = ::fork();
    if (child_ == 0) Serve(socket_path);
    ::close(report_[1]);
  }
  ~Impostor() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    ::close(report_[0]);
  }

  bool ready() { return Next() == kReady; }
  // The bytes of the next connection that ended; -1 when none ended in time.
  long Next() {
    pollfd p{report_[0], POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return -1;
    long value = -1;
    return ::read(report_[0], &value, sizeof value) == sizeof value ? value : -1;
  }

 private:
  static constexpr long kReady = -100;

  [[noreturn]] void Serve(const std::filesystem::path& path) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path.c_str());
    // The socket file is made here, then handed to the other account, which
    // listens: its peer credentials name that account.
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chown(path.c_str(), kUid, kUid) != 0 || ::setresgid(kUid, kUid, kUid) != 0 ||
        ::setresuid(kUid, kUid, kUid) != 0 || ::listen(s, 8) != 0)
      ::_exit(2);
    long ready = kReady;
    if (::write(report_[1], &ready, sizeof ready) != sizeof ready) ::_exit(3);
    while (true) {
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) ::_exit(4);
      long total = 0;
      char buffer[256];
      for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;) total += n;
      ::close(c);
      if (::write(report_[1], &total, sizeof total) != sizeof total) ::_exit(5);
    }
  }

  int report_[2] = {-1, -1};
  pid_t child_ = -1;
};

using EndpointHolderTest = platform::testing::HostRootTest;

TEST_F(EndpointHolderTest, SecretsGoOnlyToAnEndpointOfLocalSystemOrTheHostOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to set it up";
  Impostor impostor(platform::HostRunDir() / "rpc" / "velta");
  ASSERT_TRUE(impostor.ready());
  SystemMonitorAgentController client;
  const std::vector<std::function<std::int16_t()>> secret_calls = {
      [&] { return client.RegisterClientWithCredential(L"product password"); },
      [&] { return client.MakeServiceStoppable(L"product password"); },
  };
  for (const auto& call : secret_calls) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.status(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    }
    // Only the look at who holds the endpoint reached it: no byte was sent.
    EXPECT_EQ(impostor.Next(), 0);
  }
}

}  // namespace
}  // namespace VELTA

namespace VELTA {
namespace {

// The scripted server as a program of its own.
class ServerProcess : public testing::ControlServerProcess {
 public:
  ServerProcess(const std::filesystem::path& record, const std::vector<std::string>& script)
      : ControlServerProcess(CONTROL_TEST_SERVER_PATH, record, script) {}
};

using SeparateServerTest = platform::testing::HostRootTest;

TEST_F(SeparateServerTest, ClientReachesTheServerInAnotherProcess) {
  const auto record = host_root() / "calls.txt";
  ServerProcess server(record, {"--answer", "31=10", "--fault", "24=1726"});
  ASSERT_TRUE(server.WaitReady());
  platform::rpc::EndpointHolder holder;
  ASSERT_EQ(platform::rpc::QueryEndpointHolder(L"velta", &holder), 0u);
  EXPECT_EQ(holder.pid, static_cast<std::uint32_t>(server.pid()));
  {
    SystemMonitorAgentController client;
    ASSERT_EQ(client.RegisterClientWithCredential(L"pw"), 0);
    Bytes infos{1};
    EXPECT_EQ(client.GetAllTasksInfo(0x1006, 4, infos), 10);
    EXPECT_EQ(infos, Bytes{1});
    try {
      client.GetSettings(4, infos);
      ADD_FAILURE() << "no error";
    } catch (const RpcError& e) {
      EXPECT_EQ(e.status(), 1726u);
    }
  }
  EXPECT_EQ(server.Stop(), 0);
  std::ifstream in(record);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string caller =
      " uid " + std::to_string(::geteuid()) + " pid " + std::to_string(::getpid()) + " fields";
  EXPECT_EQ(lines, (std::vector<std::string>{"procedure 3 context 0" + caller + " \"pw\"",
                                             "procedure 31 context 3" + caller + " 4102 4",
                                             "procedure 24 context 3" + caller + " 4"}));
}

}  // namespace
}  // namespace VELTA
