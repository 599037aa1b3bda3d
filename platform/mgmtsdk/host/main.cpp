// nodrel-host: the management server's network agent as far as a connector
// plug-in sees it. It loads the plug-in, plays the agent's callback objects
// and serves an owner-only control socket through which a console (the fake
// one of peers/management_server, or a test) drives the connector's
// interfaces. With --service it also runs as the agent's service "qvnodrel"
// and answers a connector's registration ("ConnInstalled").
//
//   nodrel-host --plugin <orsalink.dll> [--control <socket>] [--service]
//
// It prints "control <path>" once the socket listens and, when it ends,
// "unload <report>" (see PluginHost::Unload); it exits 0 when the report is
// clean, 3 when the plug-in left references or objects, 2 for a usage or
// start failure.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/mgmtsdk/host/control_server.h"
#include "platform/mgmtsdk/host/plugin_host.h"
#include "platform/mgmtsdk/host/registration_watch.h"
#include "platform/mgmtsdk/qvstd.h"
#include "platform/scm/dispatcher.h"

// The runtime state every copy of the SDK runtime in this process shares
// (see QVSTD::SharedRuntime); the program exports it by name.
extern "C" __attribute__((visibility("default"))) QVSTD::SharedRuntime QVSTD_shared_runtime;
QVSTD::SharedRuntime QVSTD_shared_runtime;

namespace {

namespace scm = platform::scm;

// The agent's service; the service manager names the one it started.
std::wstring ServiceName() {
  const char* started = std::getenv("VELTA_SCM_SERVICE");
  return started != nullptr ? platform::Utf8ToWide(started) : L"qvnodrel";
}
std::wstring g_service_name;

struct Options {
  std::filesystem::path plugin;
  std::filesystem::path control;
  bool service = false;
};

int g_stop[2] = {-1, -1};
Options g_options;
int g_exit_code = 0;
scm::SERVICE_STATUS_HANDLE g_status = nullptr;

void Stop() {
  const char wake = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_stop[1], &wake, 1);
}

void OnSignal(int) {
  Stop();
}

std::optional<Options> Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plugin" && i + 1 < argc) {
      options.plugin = argv[++i];
    } else if (arg == "--control" && i + 1 < argc) {
      options.control = argv[++i];
    } else if (arg == "--service") {
      options.service = true;
    } else {
      return std::nullopt;
    }
  }
  if (options.plugin.empty()) return std::nullopt;
  if (options.control.empty()) options.control = platform::HostRunDir() / "nodrel" / "control";
  return options;
}

// The agent's work: the plug-in loaded, the socket served until a stop.
int RunAgent() {
  nodrel::host::PluginHost host;
  std::unique_ptr<nodrel::host::RegistrationWatch> watch;
  std::unique_ptr<nodrel::host::ControlServer> server;
  try {
    host.Load(g_options.plugin);
    server = std::make_unique<nodrel::host::ControlServer>(g_options.control, host);
    if (g_options.service)
      watch = std::make_unique<nodrel::host::RegistrationWatch>(host.records());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nodrel-host: %s\n", error.what());
    return 2;
  }
  std::printf("control %s\n", g_options.control.string().c_str());
  std::fflush(stdout);
  server->Run(g_stop[0]);
  watch.reset();
  const nodrel::host::Json report = host.Unload();
  server.reset();
  std::printf("unload %s\n", nodrel::host::WriteDocument(report).c_str());
  std::fflush(stdout);
  const nodrel::host::Json* clean = report.Find("clean");
  return clean != nullptr && clean->boolean() ? 0 : 3;
}

DWORD WINAPI_Handler(DWORD control, DWORD, void*, void*) {
  if (control == scm::SERVICE_CONTROL_STOP) {
    scm::ServiceStatus status;
    status.dwServiceType = scm::SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = scm::SERVICE_STOP_PENDING;
    scm::SetServiceStatus(g_status, status);
    Stop();
    return 0;
  }
  return control == scm::SERVICE_CONTROL_INTERROGATE ? 0 : ERROR_CALL_NOT_IMPLEMENTED;
}

void ServiceMain(DWORD, wchar_t**) {
  g_status = scm::RegisterServiceCtrlHandlerEx(g_service_name.c_str(), WINAPI_Handler, nullptr);
  if (g_status == nullptr) {
    g_exit_code = 2;
    return;
  }
  scm::ServiceStatus status;
  status.dwServiceType = scm::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = scm::SERVICE_RUNNING;
  status.dwControlsAccepted = scm::SERVICE_ACCEPT_STOP;
  scm::SetServiceStatus(g_status, status);
  g_exit_code = RunAgent();
  status.dwCurrentState = scm::SERVICE_STOPPED;
  status.dwControlsAccepted = 0;
  status.dwWin32ExitCode = g_exit_code == 0 ? 0 : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = static_cast<DWORD>(g_exit_code);
  scm::SetServiceStatus(g_status, status);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = Parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: nodrel-host --plugin <orsalink.dll> [--control <socket>] [--service]\n");
    return 2;
  }
  g_options = *options;
  if (::pipe2(g_stop, O_CLOEXEC) != 0) return 2;
  if (!g_options.service) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return RunAgent();
  }
  // The service form; from a terminal the console dispatcher runs it as if
  // the service manager had started it (SIGINT and SIGTERM stop it).
  ::signal(SIGPIPE, SIG_IGN);
  g_service_name = ServiceName();
  const scm::SERVICE_TABLE_ENTRYW table[] = {{g_service_name.c_str(), ServiceMain},
                                             {nullptr, nullptr}};
  DWORD rc = scm::StartServiceCtrlDispatcher(table);
  if (rc == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
    rc = scm::StartConsoleServiceCtrlDispatcher(table);
  if (rc != 0) {
    std::fprintf(stderr, "nodrel-host: the service dispatcher failed: %u\n", rc);
    return 2;
  }
  return g_exit_code;
}
