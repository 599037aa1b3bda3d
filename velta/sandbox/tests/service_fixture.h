// Test support: the sandbox service over a fake agent, with the fake sandbox
// server (peers/sandbox_server) on a loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/environment.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "tool/system/velta_error.h"
#include "velta/detail/settings_signals.h"
#include "velta/sandbox/sandbox_service.h"
#include "velta/sandbox/tests/package_writer.h"
#include "velta/sandbox/tests/recording_events.h"

namespace sandbox_testing {

// An open of a package as the control interface hands it to the service;
// a path that does not open gives no handle.
class PackageHandle {
 public:
  // Read and delete sharing lets a test remove or rename the package while this handle is still
  // open; sharing for writing is not granted.
  explicit PackageHandle(const std::wstring& path)
      : handle_(platform::fs::CreateFileW(
            path, platform::fs::GENERIC_READ,
            platform::fs::FILE_SHARE_READ | platform::fs::FILE_SHARE_DELETE, nullptr,
            platform::fs::OPEN_EXISTING, 0, nullptr)) {}
  ~PackageHandle() {
    // Both null and INVALID_HANDLE_VALUE count as "nothing to close"; CreateFileW reports a failed
    // open with the latter.
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) platform::CloseHandle(handle_);
  }
  // The destructor closes the handle, so a copy would close it a second time.
  PackageHandle(const PackageHandle&) = delete;
  PackageHandle& operator=(const PackageHandle&) = delete;
  // Lends the handle without giving it up, so this object has to outlive every use of the value.
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

using VELTA::BL::SandboxAgent;
using VELTA::BL::SandboxHealthStat;
using VELTA::BL::SandboxService;
namespace Settings = VELTA::Settings;

// One HTTP exchange on a fresh connection: (status, body).
inline std::pair<int, std::string> Exchange(int port, const std::string& method,
                                            const std::string& path, const std::string& body) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes that the test process starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string answer;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When the socket or the connection fails, the answer stays empty and the caller gets status 0
  // with an empty body.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // "Connection: close" matters here: the loop below reads until the peer closes, so a
    // connection kept alive would leave it waiting.
    const std::string request = method + " " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
      answer.append(buffer, static_cast<std::size_t>(got));
  }
  if (fd >= 0) ::close(fd);
  int status = 0;
  // The minor version is matched but not stored, so "HTTP/1.1 200 OK" gives 200. Text that does
  // not match leaves the 0 set above.
  std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &status);
  // The body starts four characters past the start of the blank-line separator; without a
  // separator it is empty.
  const auto head_end = answer.find("\r\n\r\n");
  return {status, head_end == std::string::npos ? "" : answer.substr(head_end + 4)};
}

// The product error code a call raises; 0 when it raises none.
inline std::uint32_t CodeOf(const std::function<void()>& call) {
  // Only ProductError becomes a number; other exceptions pass through to the test.
  try {
    call();
  } catch (const VELTA::ProductError& e) {
    return e.code();
  }
  return 0;
}

// Plays the agent for the service. Tests set the public fields to steer its answers and read them
// back to see what the service reported. The mutex guards readable, settings and health, while the
// atomics can be used without it.
class FakeAgent final : public SandboxAgent {
 public:
  bool IsShuttingDown() const override { return stopping.load(); }
  bool ReadSandboxSettings(Settings::SandBoxServerSettings& out) override {
    std::lock_guard<std::mutex> guard(mutex);
    // Clearing readable imitates settings that cannot be read; out is then left as the caller
    // passed it.
    if (!readable) return false;
    out = settings;
    return true;
  }
  VELTA::BL::SettingsSignalCommutator& GetSignalCommutator() override { return commutator; }
  // Runs the job before returning, on the caller's thread, so tests need not drain a queue. A
  // caller must not hold a non-recursive lock that the job takes too.
  void PostToAgentQueue(std::function<void()> job) override { job(); }
  VELTA::BL::ProductEventWriter& GetEventNotifier() override { return events; }
  // A default choice whatever the flag, the same value AgentForSandbox returns when no proxy is
  // wanted.
  http::proxy_choice MakeProxy(bool) override { return {}; }
  void ClearProxyCache() override { ++proxy_clears; }
  void SendHealthStatistics(const SandboxHealthStat& stat) override {
    std::lock_guard<std::mutex> guard(mutex);
    health.push_back(stat);
  }
  std::wstring InstallationIdText() override { return install_id; }
  std::wstring ProductDataFolder() override { return L"C:\\data\\"; }

  std::atomic<bool> stopping{false};
  std::mutex mutex;
  bool readable = true;
  Settings::SandBoxServerSettings settings;
  VELTA::BL::SettingsSignalCommutator commutator;
  RecordingEvents events;
  std::atomic<int> proxy_clears{0};
  std::vector<SandboxHealthStat> health;
  std::wstring install_id = L"00112233-4455-6677-8899-aabbccddeeff";
};

// A test normally calls StartServer, then Configure, then StartService: the first learns the
// ports, the second puts them into the settings, the third creates the service over the agent that
// hands those settings out.
class SandboxServiceTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The same folder that FakeAgent::ProductDataFolder returns, here without the trailing
    // backslash.
    platform::SetEnvironmentVariable(L"VELTAAPPDATA", std::wstring(L"C:\\data"));
  }
  void TearDown() override {
    // The service goes first, while the server and the agent still exist; the host root is torn
    // down last.
    service_.reset();
    if (server_) server_->Stop();
    server_.reset();
    HostRootTest::TearDown();
  }

  void StartServer(std::vector<std::string> arguments = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", SANDBOX_SERVER_PY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    server_ = std::make_unique<platform::testing::ChildProcess>(argv);
    // The first line of output carries the ports, so waiting for it, up to 30 seconds, also waits
    // for the server to get that far.
    const auto line = server_->ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value());
    // Both numbers must be found, as in "port=40001 control=40002". A failed ASSERT leaves only
    // this helper; the calling test runs on unless it checks for fatal failures.
    ASSERT_EQ(std::sscanf(line->c_str(), "port=%d control=%d", &port_, &control_port_), 2) << *line;
  }
  // The settings the fake agent hands out: enabled, the fake server first,
  // plain HTTP (the fake server's own unless given a certificate).
  void Configure(bool enable = true, std::vector<std::uint32_t> ports = {}) {
    // Takes the lock ReadSandboxSettings uses, so settings can be replaced while a service runs.
    // No signal is raised here.
    std::lock_guard<std::mutex> guard(agent_.mutex);
    // Starting from fresh settings keeps the servers of an earlier call from piling up.
    agent_.settings = Settings::SandBoxServerSettings{};
    agent_.settings.Enable.Local = enable;
    agent_.settings.UseTls.Local = false;
    // port_ is 0 until StartServer has run, so the default list needs that call first.
    if (ports.empty()) ports.push_back(static_cast<std::uint32_t>(port_));
    for (auto port : ports) {
      auto server = std::make_shared<Settings::ServerAddress>();
      server->Address = L"127.0.0.1";
      server->Port = port;
      agent_.settings.Servers.Local.push_back(server);
    }
  }
  // By default the tests run the periodic operations themselves.
  static SandboxService::Timing ManualTiming() {
    SandboxService::Timing timing;
    // One hour, which puts the first periodic run past the end of a normal test.
    timing.first_run_ms = 3600000;
    return timing;
  }
  void StartService(SandboxService::Timing timing = ManualTiming()) {
    // On a second call the new service is built before the assignment destroys the old one, so
    // both exist for a moment.
    service_ = std::make_unique<SandboxService>(agent_, timing);
    service_->Initialize();
    service_->CompleteInitialization();
  }
  web::json::value Control(const std::string& name, const std::string& body = "{}") {
    const auto [status, text] = Exchange(control_port_, "POST", "/__control/" + name, body);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(status, 200) << text;
    // A body that is not JSON makes parse throw.
    return web::json::value::parse(text);
  }
  // Every request the server received.
  std::vector<web::json::value> Requests() {
    std::vector<web::json::value> out;
    const web::json::value records = Control("records");
    for (const auto& r : records.at("requests").as_array()) out.push_back(r);
    return out;
  }
  // Compares method and path exactly and keeps the order of the records. Each call fetches the
  // records anew.
  std::vector<web::json::value> RequestsTo(const std::string& method, const std::string& path) {
    std::vector<web::json::value> out;
    for (const auto& r : Requests())
      if (r.at("method").as_string() == method && r.at("path").as_string() == path)
        out.push_back(r);
    return out;
  }

  // Declared before service_, so it is destroyed after the service that refers to it.
  FakeAgent agent_;
  std::unique_ptr<SandboxService> service_;
  std::unique_ptr<platform::testing::ChildProcess> server_;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace sandbox_testing
