// Services at run time: real service processes (velta-fakesvc, velta-svchost
// with a service DLL) and process-less fakes, started and controlled through
// the client calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/scm/dispatcher.h"
#include "platform/scm/host_services.h"
#include "platform/scm/service_database.h"
#include "platform/scm/service_store.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/token.h"

namespace platform::scm {
namespace {

using testing::FakeServiceScript;

class ServiceRunTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    testing::SetProgramDir(std::filesystem::path(SVCHOST_PATH).parent_path());
    ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS, &manager_), ERROR_SUCCESS);
  }
  void TearDown() override {
    testing::StopAllServices();
    testing::SetServiceTimeout(30000);
    testing::SetProgramDir({});
    security::testing::SetCurrentProcessIdentity(std::nullopt);
    HostRootTest::TearDown();
  }

  ScService Open(const std::wstring& name, DWORD access = SERVICE_ALL_ACCESS) {
    ScService service;
    EXPECT_EQ(OpenService(manager_, name, access, &service), ERROR_SUCCESS);
    return service;
  }

  // The driver service "tavsen", and an empty programs folder where its
  // kernel host is looked for.
  void CreateDriverService(ScService* service, std::filesystem::path* programs) {
    QueryServiceConfigW config;
    config.dwServiceType = SERVICE_KERNEL_DRIVER;
    config.lpBinaryPathName = L"System32\\drivers\\tavsen.sys";
    ASSERT_EQ(CreateService(manager_, L"tavsen", config, SERVICE_ALL_ACCESS, service),
              ERROR_SUCCESS);
    *programs = host_root() / "programs";
    std::filesystem::create_directories(*programs);
    testing::SetProgramDir(*programs);
  }

  ServiceStatusProcess Status(const std::wstring& name) {
    ServiceStatusProcess status;
    EXPECT_EQ(QueryServiceStatusEx(Open(name, SERVICE_QUERY_STATUS), &status), ERROR_SUCCESS);
    return status;
  }

  std::string LogText(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits until the file holds the text, up to 20 s.
  bool WaitForLog(const std::string& file, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (LogText(file).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  ScManager manager_;
};

TEST_F(ServiceRunTest, OwnProcessServiceStartsRunsAndStopsWithItsExitCode) {
  FakeServiceScript script;
  script.exit_code = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
  script.service_exit_code = 42;
  script.log = (host_root() / "fake.log").string();
  ASSERT_EQ(testing::InstallProgramFake(L"FakeSvc", script, FAKESVC_PATH), ERROR_SUCCESS);
  ScService service = Open(L"fakesvc");
  ASSERT_EQ(StartService(service, {L"--from-start"}), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"FakeSvc", SERVICE_RUNNING));
  ServiceStatusProcess running = Status(L"FakeSvc");
  EXPECT_NE(running.dwProcessId, 0u);
  EXPECT_NE(running.dwProcessId, static_cast<DWORD>(::getpid()));
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(StartService(service), ERROR_SERVICE_ALREADY_RUNNING);

  ServiceStatus status;
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(ControlService(service, SERVICE_CONTROL_PAUSE, &status), ERROR_INVALID_SERVICE_CONTROL);
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"FakeSvc", SERVICE_STOPPED));
  // Its control socket is gone before it reads stopped: a process started
  // next binds the path and must keep it.
  EXPECT_FALSE(std::filesystem::exists(detail::ControlSocketPath(L"FakeSvc")));
  ServiceStatusProcess stopped = Status(L"FakeSvc");
  EXPECT_EQ(stopped.dwWin32ExitCode, 1066u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 42u);
  EXPECT_EQ(stopped.dwProcessId, 0u);
  EXPECT_EQ(LogText(script.log), "start --from-start\ncontrol 4\ncontrol 1\nstop\n");
  EXPECT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_SERVICE_NOT_ACTIVE);

  // It starts again once stopped, and the new process takes controls.
  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"FakeSvc", SERVICE_RUNNING));
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
}

TEST_F(ServiceRunTest, ServiceThatNeverReachesItsDispatcherIsKilledAndReports1053) {
  FakeServiceScript script;
  script.never_ready = true;
  ASSERT_EQ(testing::InstallProgramFake(L"Hang", script, FAKESVC_PATH), ERROR_SUCCESS);
  testing::SetServiceTimeout(300);
  ScService service = Open(L"Hang");
  ASSERT_EQ(StartService(service), ERROR_SERVICE_REQUEST_TIMEOUT);
  ServiceStatusProcess status = Status(L"Hang");
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_REQUEST_TIMEOUT);
  // No process of that program is left behind.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec) continue;
    std::ifstream environ(entry.path() / "environ");
    std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(
        exe == std::filesystem::path(FAKESVC_PATH) &&
        env.find(host_root().string()) != std::string::npos &&
        detail::ProcessStartTime(static_cast<DWORD>(std::stoul(entry.path().filename()))) != 0)
        << entry.path();
  }
}

TEST_F(ServiceRunTest, ServiceWhoseProcessDiedReadsStoppedWith1067) {
  ASSERT_EQ(testing::InstallProgramFake(L"Crash", {}, FAKESVC_PATH), ERROR_SUCCESS);
  ASSERT_EQ(StartService(Open(L"Crash")), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"Crash", SERVICE_RUNNING));
  testing::StopAllServices();  // kills the process without a stop
  ServiceStatusProcess status = Status(L"Crash");
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
}

TEST_F(ServiceRunTest, SigtermBecomesStop) {
  FakeServiceScript script;
  script.log = (host_root() / "term.log").string();
  ASSERT_EQ(testing::InstallProgramFake(L"Term", script, FAKESVC_PATH), ERROR_SUCCESS);
  ASSERT_EQ(StartService(Open(L"Term")), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"Term", SERVICE_RUNNING));
  ASSERT_EQ(::kill(static_cast<pid_t>(Status(L"Term").dwProcessId), SIGTERM), 0);
  ASSERT_TRUE(testing::WaitForServiceState(L"Term", SERVICE_STOPPED));
  EXPECT_EQ(Status(L"Term").dwWin32ExitCode, 0u);
  EXPECT_EQ(LogText(script.log), "start\ncontrol 1\nstop\n");
}

TEST_F(ServiceRunTest, HandlerThatDoesNotAnswerGives1053) {
  FakeServiceScript script;
  script.hang_in_handler = true;
  ASSERT_EQ(testing::InstallProgramFake(L"Deaf", script, FAKESVC_PATH), ERROR_SUCCESS);
  ScService service = Open(L"Deaf");
  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"Deaf", SERVICE_RUNNING));
  testing::SetServiceTimeout(300);
  ServiceStatus status;
  EXPECT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_SERVICE_REQUEST_TIMEOUT);
}

TEST_F(ServiceRunTest, ShareProcessServiceDllRunsInTheHostAndIsUnloadedAfterTheStop) {
  ScService service;
  QueryServiceConfigW config;
  config.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
  config.lpBinaryPathName = L"%SystemRoot%\\System32\\svchost.exe -k veltatest";
  ASSERT_EQ(CreateService(manager_, L"DllSvc", config, SERVICE_ALL_ACCESS, &service),
            ERROR_SUCCESS);
  std::filesystem::create_directories(drive_c() / "Velta");
  std::filesystem::create_symlink(TEST_SERVICE_DLL_PATH, drive_c() / "Velta" / "dllsvc.dll");
  ASSERT_EQ(detail::SetServiceText(L"DllSvc", L"Parameters\\ServiceDll",
                                   L"%SystemDrive%\\Velta\\dllsvc.dll"),
            ERROR_SUCCESS);
  // svchost.exe is a link to our service host.
  std::filesystem::create_directories(drive_c() / "Windows" / "System32");
  std::filesystem::create_symlink(SVCHOST_PATH, drive_c() / "Windows" / "System32" / "svchost.exe");

  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"DllSvc", SERVICE_RUNNING));
  const std::string log = (host_root() / "DllSvc.log").string();
  ServiceStatus status;
  ASSERT_EQ(ControlService(service, 200, &status), ERROR_SUCCESS);
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"DllSvc", SERVICE_STOPPED));
  EXPECT_EQ(LogText(log), "start\ncontrol 200\ncontrol 1\n");
  ASSERT_TRUE(WaitForLog((detail::ScmRunDir() / "dllsvc.host").string(), "\n"));
  EXPECT_EQ(LogText((detail::ScmRunDir() / "dllsvc.host").string()), "dll unloaded\n");
}

TEST_F(ServiceRunTest, ProcessLessFakesFollowTheirScript) {
  FakeServiceScript pending;
  pending.start_pending_forever = true;
  ASSERT_EQ(testing::InstallInProcessFake(L"Pending", pending), ERROR_SUCCESS);
  ASSERT_EQ(StartService(Open(L"Pending")), ERROR_SUCCESS);
  ServiceStatus status;
  EXPECT_EQ(Status(L"Pending").dwCurrentState, SERVICE_START_PENDING);
  EXPECT_EQ(ControlService(Open(L"Pending"), SERVICE_CONTROL_STOP, &status),
            ERROR_SERVICE_CANNOT_ACCEPT_CTRL);

  FakeServiceScript stubborn;
  stubborn.refuse_stop = true;
  stubborn.controls_accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
  ASSERT_EQ(testing::InstallInProcessFake(L"Stubborn", stubborn), ERROR_SUCCESS);
  ScService service = Open(L"Stubborn");
  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"Stubborn", SERVICE_RUNNING));
  EXPECT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_PAUSE, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, SERVICE_PAUSED);
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_CONTINUE, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  FakeServiceScript silent;
  silent.never_ready = true;
  ASSERT_EQ(testing::InstallInProcessFake(L"Silent", silent), ERROR_SUCCESS);
  testing::SetServiceTimeout(200);
  EXPECT_EQ(StartService(Open(L"Silent")), ERROR_SERVICE_REQUEST_TIMEOUT);
}

TEST_F(ServiceRunTest, SystemControlsCarryTheirEventData) {
  FakeServiceScript script;
  script.controls_accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SESSIONCHANGE;
  script.log = (host_root() / "events.log").string();
  ASSERT_EQ(testing::InstallInProcessFake(L"Events", script), ERROR_SUCCESS);
  ScService service = Open(L"Events");
  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"Events", SERVICE_RUNNING));
  // WTSSESSION_NOTIFICATION {cbSize 8, dwSessionId 2} for WTS_SESSION_LOGON (5).
  const std::vector<BYTE> session = {8, 0, 0, 0, 2, 0, 0, 0};
  ServiceStatus status;
  ASSERT_EQ(
      testing::SendSystemControl(L"Events", SERVICE_CONTROL_SESSIONCHANGE, 5, session, &status),
      ERROR_SUCCESS);
  // Not accepted: the script did not ask for power events.
  EXPECT_EQ(testing::SendSystemControl(L"Events", SERVICE_CONTROL_POWEREVENT, 10, {}, &status),
            ERROR_INVALID_SERVICE_CONTROL);
  // Only the system sends these: ControlService refuses them.
  EXPECT_EQ(ControlService(service, SERVICE_CONTROL_SESSIONCHANGE, &status),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ControlService(service, SERVICE_CONTROL_SHUTDOWN, &status), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LogText(script.log), "start\ncontrol 14 event 5 bytes 8\n");
}

TEST_F(ServiceRunTest, CallerWithoutStopRightsIsRefused) {
  ASSERT_EQ(testing::InstallInProcessFake(L"Guarded", {}), ERROR_SUCCESS);
  ASSERT_EQ(StartService(Open(L"Guarded")), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"Guarded", SERVICE_RUNNING));

  // A plain user opens the service for query, not for stop.
  security::testing::SetCurrentProcessIdentity(
      security::Identity{.uid = 1000, .gid = 1000, .groups = {}, .pid = 0});
  ScManager user_manager;
  ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT, &user_manager), ERROR_SUCCESS);
  EXPECT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE, &user_manager),
            ERROR_ACCESS_DENIED);
  ScService service;
  EXPECT_EQ(OpenService(user_manager, L"Guarded", SERVICE_STOP, &service), ERROR_ACCESS_DENIED);
  ASSERT_EQ(
      OpenService(user_manager, L"Guarded", SERVICE_QUERY_STATUS | SERVICE_INTERROGATE, &service),
      ERROR_SUCCESS);
  ServiceStatus status;
  EXPECT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status), ERROR_SUCCESS);
  security::testing::SetCurrentProcessIdentity(std::nullopt);

  // The socket checks the caller itself: a process of another user that talks to
  // it directly gets ERROR_ACCESS_DENIED for STOP.
  std::string path = detail::ControlSocketPath(L"Guarded").string();
  std::filesystem::permissions(host_root(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    BYTE request[12] = {SERVICE_CONTROL_STOP};
    if (::write(fd, request, sizeof request) != sizeof request) ::_exit(4);
    BYTE reply[32];
    if (::read(fd, reply, sizeof reply) != 32) ::_exit(5);
    ::_exit(reply[0] == ERROR_ACCESS_DENIED && reply[1] == 0 ? 0 : 6);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  if (::geteuid() == 0) {
    EXPECT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);
  }
  EXPECT_EQ(Status(L"Guarded").dwCurrentState, SERVICE_RUNNING);
}

// Connects a stream socket to the path; -1 when it cannot.
int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A second account may not stop the service, and its connections that say
// nothing, or only part of a request, hold up nobody: the owner's STOP is
// served while they wait (each used to take the dispatcher 5 s in turn).
TEST_F(ServiceRunTest, ASecondAccountNeitherStopsNorStallsTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  ASSERT_EQ(testing::InstallInProcessFake(L"Guarded", {}), ERROR_SUCCESS);
  ScService service = Open(L"Guarded");
  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(testing::WaitForServiceState(L"Guarded", SERVICE_RUNNING));
  const std::string path = detail::ControlSocketPath(L"Guarded").string();
  std::filesystem::permissions(host_root(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  int parked[2];
  int release[2];
  ASSERT_EQ(::pipe(parked), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Only the two pipe ends stay: a descriptor of the test process kept here
    // (a service lock another thread held at the fork) would hold its lock
    // for as long as this child lives.
    const int parked_end = ::fcntl(parked[1], F_DUPFD_CLOEXEC, 1000);
    const int release_end = ::fcntl(release[0], F_DUPFD_CLOEXEC, 1000);
    ::syscall(SYS_close_range, 3u, 999u, 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(std::max(parked_end, release_end)) + 1, ~0u,
              0u);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int stop = ConnectTo(path);
    BYTE request[12] = {SERVICE_CONTROL_STOP};
    BYTE reply[32] = {};
    if (stop < 0 || ::write(stop, request, sizeof request) != sizeof request ||
        ::read(stop, reply, sizeof reply) != 32 || reply[0] != ERROR_ACCESS_DENIED || reply[1] != 0)
      ::_exit(3);
    // Silent connections, and ones with the first bytes of a header only.
    for (int i = 0; i < 8; ++i) {
      int fd = ConnectTo(path);
      if (fd < 0) ::_exit(4);
      if (i % 2 == 1 && ::write(fd, request, 3) != 3) ::_exit(5);
    }
    if (::write(parked_end, "p", 1) != 1) ::_exit(6);
    char byte;
    [[maybe_unused]] ssize_t n = ::read(release_end, &byte, 1);  // keeps them open until then
    ::_exit(0);
  }
  ::close(parked[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(parked[0], &byte, 1), 1) << "the second account failed before its connections";
  // Well below the time the parked connections once cost in turn.
  testing::SetServiceTimeout(10000);
  ServiceStatus status;
  EXPECT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_SUCCESS);
  EXPECT_TRUE(testing::WaitForServiceState(L"Guarded", SERVICE_STOPPED));
  ::close(release[1]);
  ::close(parked[0]);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  EXPECT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
}

TEST_F(ServiceRunTest, DispatcherOutsideTheManagerGives1063) {
  ::unsetenv("VELTA_SCM_SERVICE");
  SERVICE_TABLE_ENTRYW table[] = {{L"x", testing::FakeServiceMain}, {nullptr, nullptr}};
  EXPECT_EQ(StartServiceCtrlDispatcher(table), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerEx(
                L"x", [](DWORD, DWORD, void*, void*) -> DWORD { return 0; }, nullptr),
            nullptr);
}

// A service whose stop is reported from a thread of its own, again and again
// until its handle is refused: the dispatcher ends at the first STOPPED while
// that thread is still inside SetServiceStatus.
std::thread g_reporter;

void ReportFromAnotherThreadMain(DWORD, wchar_t**) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerEx(
      L"racer", [](DWORD, DWORD, void*, void*) -> DWORD { return 0; }, nullptr);
  ServiceStatus stopped{};
  stopped.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  stopped.dwCurrentState = SERVICE_STOPPED;
  g_reporter = std::thread([handle, stopped] {
    while (SetServiceStatus(handle, stopped) != ERROR_INVALID_HANDLE) {
    }
  });
}

TEST_F(ServiceRunTest, ReportsRacingTheDispatchersEndAreRefusedOnceItLetsGo) {
  for (int run = 0; run < 20; ++run) {
    SERVICE_TABLE_ENTRYW table[] = {{L"racer", ReportFromAnotherThreadMain}, {nullptr, nullptr}};
    ASSERT_EQ(StartConsoleServiceCtrlDispatcher(table), ERROR_SUCCESS) << run;
    g_reporter.join();
  }
}

// A stand-in for tavsen-host in the programs folder, running the script.
void WriteKernelHost(const std::filesystem::path& programs, const std::string& script) {
  const std::filesystem::path host = programs / "tavsen-host";
  const std::filesystem::path written = programs / "tavsen-host.new";
  std::ofstream(written) << "#!/bin/sh\n" << script;
  std::filesystem::permissions(written, std::filesystem::perms::owner_all);
  // Renamed into place: a busy program file cannot be rewritten.
  std::filesystem::rename(written, host);
}

TEST_F(ServiceRunTest, DriverServiceRunsTheKernelHostAndStopsItWithSigterm) {
  ScService service;
  std::filesystem::path programs;
  ASSERT_NO_FATAL_FAILURE(CreateDriverService(&service, &programs));
  EXPECT_EQ(Status(L"tavsen").dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
  // Without the kernel host program there is nothing to run.
  EXPECT_EQ(StartService(service), ERROR_FILE_NOT_FOUND);

  // A stand-in kernel host that answers once its driver is up and runs until SIGTERM.
  WriteKernelHost(programs, "printf ready >&3\nexec sleep 600\n");
  ASSERT_EQ(StartService(service), ERROR_SUCCESS);
  ServiceStatusProcess running = Status(L"tavsen");
  EXPECT_EQ(running.dwCurrentState, SERVICE_RUNNING);
  EXPECT_NE(running.dwProcessId, 0u);
  ServiceStatus status;
  ASSERT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(detail::ProcessStartTime(running.dwProcessId), 0u);
}

// A driver service may name the program it runs in (a stand-in of a driver
// that is not ours); only a program of the programs folder, never a path.
TEST_F(ServiceRunTest, ADriverServiceRunsTheHostProgramItNames) {
  ScService service;
  std::filesystem::path programs;
  ASSERT_NO_FATAL_FAILURE(CreateDriverService(&service, &programs));
  WriteKernelHost(programs, "exit 1\n");  // never the one started below
  const std::filesystem::path stand_in = programs / "capture-stand-in";
  std::ofstream(stand_in) << "#!/bin/sh\nprintf ready >&3\nexec sleep 600\n";
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  struct Case {
    const wchar_t* host;
    DWORD expected;
  };
  const Case cases[] = {
      {L"capture-stand-in", ERROR_SUCCESS},
      {L"missing-program", ERROR_FILE_NOT_FOUND},
      {L"../programs/capture-stand-in", ERROR_INVALID_NAME},
      {L"/bin/sh", ERROR_INVALID_NAME},
      {L"..", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.host));
    ASSERT_EQ(detail::SetServiceText(L"tavsen", L"HostProgram", c.host), ERROR_SUCCESS);
    EXPECT_EQ(StartService(service), c.expected);
    const ServiceStatusProcess after = Status(L"tavsen");
    if (c.expected != ERROR_SUCCESS) {
      EXPECT_EQ(after.dwCurrentState, SERVICE_STOPPED);
      continue;
    }
    // The kernel host stand-in would have failed the start.
    EXPECT_EQ(after.dwCurrentState, SERVICE_RUNNING);
    ServiceStatus status;
    ASSERT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  }
}

// A driver service's start returns only once the kernel host has run the
// driver's entry: its failure is the start's failure, and a host that ends
// or stays silent does not pass for a started driver.
TEST_F(ServiceRunTest, DriverServiceStartWaitsForTheDriversEntry) {
  ScService service;
  std::filesystem::path programs;
  ASSERT_NO_FATAL_FAILURE(CreateDriverService(&service, &programs));
  // The flag file shows the host was still running when the start returned.
  const std::string flag = (host_root() / "answered").string();
  struct Case {
    const char* name;
    std::string script;
    DWORD expected;
  };
  const Case cases[] = {
      // The entry failed with STATUS_DRIVER_UNABLE_TO_LOAD: ERROR_BAD_DRIVER (2001 = 0x7D1).
      {"entry failed", "printf 'error\\321\\007\\000\\000' >&3\nexit 1\n", 2001},
      {"entry failed with not found", "printf 'error\\002\\000\\000\\000' >&3\nexit 1\n",
       ERROR_FILE_NOT_FOUND},
      {"ended without a word", "exit 1\n", ERROR_PROCESS_ABORTED},
      {"a garbled word", "printf 'hello' >&3\nexit 1\n", ERROR_PROCESS_ABORTED},
      {"a failure without its code", "printf 'error' >&3\nexit 1\n", ERROR_PROCESS_ABORTED},
      {"silent", "exec sleep 600\n", ERROR_SERVICE_REQUEST_TIMEOUT},
      // The answer comes after a while: the start waits for it.
      {"slow entry", "sleep 0.1\ntouch '" + flag + "'\nprintf ready >&3\nexec sleep 600\n",
       ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the silent host meets the time-out.
    testing::SetServiceTimeout(c.expected == ERROR_SERVICE_REQUEST_TIMEOUT ? 300 : 30000);
    WriteKernelHost(programs, c.script);
    EXPECT_EQ(StartService(service), c.expected);
    ServiceStatusProcess after = Status(L"tavsen");
    if (c.expected == ERROR_SUCCESS) {
      EXPECT_TRUE(std::filesystem::exists(flag));
      EXPECT_EQ(after.dwCurrentState, SERVICE_RUNNING);
      ServiceStatus status;
      ASSERT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_SUCCESS);
      EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    } else {
      EXPECT_EQ(after.dwCurrentState, SERVICE_STOPPED);
      EXPECT_EQ(after.dwWin32ExitCode, c.expected);
      // Nothing of that start is left running.
      EXPECT_EQ(after.dwProcessId, 0u);
    }
  }
}

// A stand-in kernel host serving the control socket as tavsen-host does
// (SOCK_SEQPACKET, owner-only, one request per packet): it notes each request
// in the log and answers it when `answer` is set, else keeps it unanswered.
std::string KernelHostServingControl(const std::string& log, bool answer) {
  return "exec python3 - " + std::string(answer ? "answer" : "silent") + " '" + log +
         "' <<'EOF'\n"
         "import os, socket, sys\n"
         "folder = os.path.join(os.environ['VELTA_HOST_ROOT'], 'run', 'kernel')\n"
         "os.makedirs(folder, mode=0o700, exist_ok=True)\n"
         "os.umask(0o077)\n"
         "path = os.path.join(folder, 'control')\n"
         "if os.path.exists(path): os.unlink(path)\n"
         "server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
         "server.bind(path)\n"
         "server.listen(4)\n"
         "os.write(3, b'ready')\n"
         "kept = []\n"
         "while True:\n"
         "    client, _ = server.accept()\n"
         "    request = client.recv(4096)\n"
         "    with open(sys.argv[2], 'ab') as f: f.write(request + b'\\n')\n"
         "    if sys.argv[1] == 'answer': "
         "client.send(b'ok\\treferences=0\\thandles=0\\tfile-names=0')\n"
         "    kept.append(client)\n"
         "EOF\n";
}

// INTERROGATE of a driver service asks its kernel host: a host that answers
// reads running; one whose kernel no longer answers gives 1053 within the
// control time-out (the status file alone still said running).
TEST_F(ServiceRunTest, InterrogatingADriverServiceAsksItsKernelHost) {
  ScService service;
  std::filesystem::path programs;
  ASSERT_NO_FATAL_FAILURE(CreateDriverService(&service, &programs));
  const std::string log = (host_root() / "asked.log").string();
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answering host" : "silent host");
    testing::SetServiceTimeout(30000);
    WriteKernelHost(programs, KernelHostServingControl(log, answer));
    ASSERT_EQ(StartService(service), ERROR_SUCCESS);
    // Only the silent host meets the time-out.
    testing::SetServiceTimeout(answer ? 30000 : 300);
    ServiceStatus status;
    EXPECT_EQ(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status),
              answer ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(LogText(log), "counts\n");
    testing::SetServiceTimeout(30000);
    ASSERT_EQ(ControlService(service, SERVICE_CONTROL_STOP, &status), ERROR_SUCCESS);
    // The host is gone: its socket stays behind, nobody answers for it.
    EXPECT_EQ(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status),
              ERROR_SERVICE_NOT_ACTIVE);
    std::filesystem::remove(log);
  }
}

TEST_F(ServiceRunTest, StartChecksDisabledAndDependencies) {
  ASSERT_EQ(testing::InstallInProcessFake(L"Off", {}, SERVICE_DISABLED), ERROR_SUCCESS);
  EXPECT_EQ(StartService(Open(L"Off")), ERROR_SERVICE_DISABLED);
  ASSERT_EQ(testing::InstallInProcessFake(L"Orphan", {}, SERVICE_DEMAND_START, {L"Nowhere"}),
            ERROR_SUCCESS);
  EXPECT_EQ(StartService(Open(L"Orphan")), ERROR_SERVICE_DEPENDENCY_DELETED);
  ASSERT_EQ(testing::InstallInProcessFake(L"NeedsOff", {}, SERVICE_DEMAND_START, {L"Off"}),
            ERROR_SUCCESS);
  EXPECT_EQ(StartService(Open(L"NeedsOff")), ERROR_SERVICE_DEPENDENCY_FAIL);
  EXPECT_EQ(Status(L"NeedsOff").dwCurrentState, SERVICE_STOPPED);

  QueryServiceConfigW config;
  config.lpBinaryPathName = L"C:\\nothing\\here.exe";
  ASSERT_EQ(CreateService(manager_, L"NoProgram", config), ERROR_SUCCESS);
  EXPECT_EQ(StartService(Open(L"NoProgram")), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Status(L"NoProgram").dwCurrentState, SERVICE_STOPPED);

  testing::FailNextCall(testing::ScmCall::kStartService, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(StartService(Open(L"Off")), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(ServiceRunTest, BootStartsDependentAutoStartServicesInOrder) {
  // "Alpha" sorts first but needs "Beta"; both are separate processes.
  std::string log = (host_root() / "boot.log").string();
  FakeServiceScript alpha;
  alpha.log = log;
  FakeServiceScript beta = alpha;
  beta.exit_code = 0;
  ASSERT_EQ(
      testing::InstallProgramFake(L"Alpha", alpha, FAKESVC_PATH, SERVICE_AUTO_START, {L"Beta"}),
      ERROR_SUCCESS);
  ASSERT_EQ(testing::InstallProgramFake(L"Beta", beta, FAKESVC_PATH, SERVICE_AUTO_START),
            ERROR_SUCCESS);
  ASSERT_EQ(testing::InstallInProcessFake(L"Manual", {}), ERROR_SUCCESS);

  std::vector<ServiceOutcome> outcomes = StartAutoStartServices();
  EXPECT_EQ(outcomes,
            (std::vector<ServiceOutcome>{{L"Beta", ERROR_SUCCESS}, {L"Alpha", ERROR_SUCCESS}}));
  ASSERT_TRUE(testing::WaitForServiceState(L"Alpha", SERVICE_RUNNING));
  ASSERT_TRUE(testing::WaitForServiceState(L"Beta", SERVICE_RUNNING));
  EXPECT_EQ(Status(L"Manual").dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(StartAutoStartServices().empty());  // nothing left to start

  std::vector<ServiceOutcome> down = ShutdownServices();
  EXPECT_EQ(down,
            (std::vector<ServiceOutcome>{{L"Alpha", ERROR_SUCCESS}, {L"Beta", ERROR_SUCCESS}}));
  EXPECT_EQ(Status(L"Alpha").dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Status(L"Beta").dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(LogText(log), "start\nstart\ncontrol 5\nstop\ncontrol 5\nstop\n");
}

// As a machine comes up: the boot loader's drivers, then the drivers the
// kernel starts, then the services, whatever order the services are listed
// in. Each kernel host notes its driver in the log the services write to;
// a driver on demand waits to be asked.
TEST_F(ServiceRunTest, BootStartsBootDriversThenSystemDriversThenServices) {
  const std::string log = (host_root() / "boot.log").string();
  FakeServiceScript alpha;
  alpha.log = log;
  ASSERT_EQ(testing::InstallProgramFake(L"Alpha", alpha, FAKESVC_PATH, SERVICE_AUTO_START),
            ERROR_SUCCESS);
  const struct {
    const wchar_t* name;
    DWORD start;
  } drivers[] = {{L"Beta", SERVICE_SYSTEM_START},
                 {L"Delta", SERVICE_DEMAND_START},
                 {L"Gamma", SERVICE_BOOT_START}};
  for (const auto& d : drivers) {
    QueryServiceConfigW config;
    config.dwServiceType = SERVICE_KERNEL_DRIVER;
    config.dwStartType = d.start;
    config.lpBinaryPathName = L"System32\\drivers\\" + std::wstring(d.name) + L".sys";
    ASSERT_EQ(CreateService(manager_, d.name, config), ERROR_SUCCESS);
  }
  const std::filesystem::path programs = host_root() / "programs";
  std::filesystem::create_directories(programs);
  testing::SetProgramDir(programs);
  WriteKernelHost(programs, "echo \"$1\" >> '" + log + "'\nprintf ready >&3\nexec sleep 600\n");

  EXPECT_EQ(StartAutoStartServices(),
            (std::vector<ServiceOutcome>{
                {L"Gamma", ERROR_SUCCESS}, {L"Beta", ERROR_SUCCESS}, {L"Alpha", ERROR_SUCCESS}}));
  ASSERT_TRUE(WaitForLog(log, "start\n")) << LogText(log);
  EXPECT_EQ(LogText(log), "Gamma\nBeta\nstart\n");
  EXPECT_EQ(Status(L"Delta").dwCurrentState, SERVICE_STOPPED);
}

}  // namespace
}  // namespace platform::scm
