// StartService: dependencies first, then the service's program (or our service
// host, or the kernel host) spawned detached with the ready socket on fd 3; the
// start returns once the service's dispatcher, or the driver's entry, is ready.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/quick_child.h"
#include "platform/base/text.h"
#include "platform/scm/command_line.h"
#include "platform/scm/control_wire.h"
#include "platform/scm/service_database.h"
#include "platform/scm/service_start.h"
#include "platform/scm/service_store.h"

extern char** environ;

namespace platform::scm {

namespace detail {

namespace {

constexpr int kMaxDependencyDepth = 32;

// The program a service runs and its argv.
struct Launch {
  std::filesystem::path program;
  std::vector<std::string> argv;
  bool handshake = true;  // the kernel host does not run a dispatcher
};

DWORD PlanLaunch(const ServiceRecord& record, Launch* launch) {
  const DWORD type = record.config.dwServiceType;
  if (type & SERVICE_DRIVER) {
    // Drivers load into the kernel host program, or into the stand-in program
    // the service names; only a program of our own folder, never a path.
    const std::wstring& named = record.host_program;
    if (!named.empty() && !ValidServiceName(named)) return ERROR_INVALID_NAME;
    std::filesystem::path host =
        ProgramDir() / (named.empty() ? std::string("tavsen-host") : WideToUtf8(named));
    if (::access(host.c_str(), X_OK) != 0) return ERROR_FILE_NOT_FOUND;
    launch->program = host;
    launch->argv = {host.string(), WideToUtf8(record.name)};
    launch->handshake = false;
    return ERROR_SUCCESS;
  }
  ResolvedProgram resolved;
  DWORD rc = ResolveCommandLine(record.config.lpBinaryPathName, &resolved);
  if (type & SERVICE_WIN32_SHARE_PROCESS) {
    // svchost.exe is a link to our service host; without the link the host is
    // taken from our own programs.
    if (rc != ERROR_SUCCESS) {
      std::vector<std::wstring> parts =
          SplitCommandLine(ExpandEnvironmentStrings(record.config.lpBinaryPathName));
      std::wstring leaf = parts.empty() ? std::wstring() : parts[0];
      if (auto slash = leaf.find_last_of(L"\\/"); slash != std::wstring::npos)
        leaf = leaf.substr(slash + 1);
      if (!EqualsNoCase(leaf, L"svchost.exe") && !EqualsNoCase(leaf, L"svchost")) return rc;
      resolved.program = ProgramDir() / "velta-svchost";
      if (::access(resolved.program.c_str(), X_OK) != 0) return ERROR_FILE_NOT_FOUND;
    }
    launch->program = resolved.program;
    launch->argv = {resolved.program.string(), WideToUtf8(record.name)};
    return ERROR_SUCCESS;
  }
  if (rc != ERROR_SUCCESS) return rc;
  launch->program = resolved.program;
  launch->argv = {resolved.program.string()};
  for (const auto& argument : resolved.arguments) launch->argv.push_back(WideToUtf8(argument));
  return ERROR_SUCCESS;
}

// What the two children of a service start need; read-only in them.
struct SpawnPlan {
  int pid_write = -1;  // the pid pipe's write end
  int child_end = -1;  // becomes fd 3 of the service
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
};

// Closes every descriptor from 3 up but `a` and `b`.
VELTA_QUICK_CHILD_CODE void CloseAllDescriptorsBut(int a, int b) {
  const int keep[2] = {a < b ? a : b, a < b ? b : a};
  unsigned from = 3;
  for (const int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    if (fd > static_cast<int>(from))
      ::syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0u);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0u);
}

// The service process: the control end as fd 3, /dev/null as input, nothing
// else from the caller, every signal unblocked, then the program.
[[noreturn]] VELTA_QUICK_CHILD_CODE void ExecService(const SpawnPlan& plan) {
  if (plan.child_end == 3) {
    ::syscall(SYS_fcntl, 3, F_SETFD, 0);
  } else {
    ::syscall(SYS_dup3, plan.child_end, 3, 0);
  }
  const long null_fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  if (null_fd > 0) ::syscall(SYS_dup3, null_fd, 0, 0);
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  const unsigned long none = 0;  // the kernel's signal set
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  QuickChildExit(127);
}

// The first child (platform/base/quick_child.h): it drops its copies of the
// caller's descriptors at once, leaves the session and makes the service
// process, a copy of itself made without the C library's fork handlers.
VELTA_QUICK_CHILD_CODE int FirstChild(void* raw) {
  const SpawnPlan& plan = *static_cast<const SpawnPlan*>(raw);
  CloseAllDescriptorsBut(plan.pid_write, plan.child_end);
  ::syscall(SYS_setsid);
  const long grandchild = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (grandchild == 0) ExecService(plan);
  const pid_t value = grandchild < 0 ? -1 : static_cast<pid_t>(grandchild);
  ::syscall(SYS_write, plan.pid_write, &value, sizeof value);
  QuickChildExit(grandchild < 0 ? 1 : 0);
}

// Spawns the program detached (double fork, own session) with the host root, the
// service name and fd 3; gives the grandchild's pid.
DWORD Spawn(const Launch& launch, const std::wstring& name, int child_end, DWORD* pid) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VELTA_HOST_ROOT=", 16) != 0 &&
        std::strncmp(*e, "VELTA_SCM_SERVICE=", 18) != 0) {
      env_strings.emplace_back(*e);
    }
  }
  env_strings.push_back("VELTA_HOST_ROOT=" + HostRoot().string());
  env_strings.push_back("VELTA_SCM_SERVICE=" + WideToUtf8(name));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = launch.argv;
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string program = launch.program.string();

  int pid_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) return Win32FromErrno(errno);
  SpawnPlan plan{pid_pipe[1], child_end, program.c_str(), argv.data(), envp.data()};
  const pid_t child = StartQuickChild(&FirstChild, &plan);
  const int start_error = errno;
  ::close(pid_pipe[1]);
  if (child < 0) {
    ::close(pid_pipe[0]);
    return Win32FromErrno(start_error);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t grandchild = -1;
  ssize_t n = ::read(pid_pipe[0], &grandchild, sizeof grandchild);
  ::close(pid_pipe[0]);
  if (n != sizeof grandchild || grandchild <= 0) return ERROR_NOT_ENOUGH_MEMORY;
  *pid = static_cast<DWORD>(grandchild);
  return ERROR_SUCCESS;
}

void WriteStopped(const std::wstring& name, DWORD type, DWORD exit_code) {
  StatusRecord record;
  record.status.dwServiceType = type;
  record.status.dwCurrentState = SERVICE_STOPPED;
  record.status.dwWin32ExitCode = exit_code;
  // The failed start's last word is written even when the lock could not be
  // had: it replaces the whole file and no other writer has a newer state of
  // this start to keep.
  ServiceLock lock(name);
  WriteStatusRecord(name, record);
}

DWORD WaitForReady(int fd) {
  char answer[sizeof kReady - 1];
  const int timeout = static_cast<int>(ServiceTimeoutMs());
  return ReadFully(fd, answer, sizeof answer, timeout) &&
                 std::memcmp(answer, kReady, sizeof answer) == 0
             ? ERROR_SUCCESS
             : ERROR_SERVICE_REQUEST_TIMEOUT;
}

// The kernel host's word on the driver's entry: ERROR_SUCCESS once it
// succeeded, the entry's failure as a Win32 code, ERROR_PROCESS_ABORTED when the
// host ended without a word, ERROR_SERVICE_REQUEST_TIMEOUT when none came in time.
DWORD WaitForDriverEntry(int fd) {
  pollfd p{fd, POLLIN, 0};
  int polled;
  while ((polled = ::poll(&p, 1, static_cast<int>(ServiceTimeoutMs()))) < 0 && errno == EINTR) {
  }
  if (polled == 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
  char answer[sizeof kReady - 1];
  // Once the first byte is there the rest follows at once.
  constexpr int kRestMs = 5000;
  if (polled < 0 || !ReadFully(fd, answer, sizeof answer, kRestMs)) return ERROR_PROCESS_ABORTED;
  if (std::memcmp(answer, kReady, sizeof answer) == 0) return ERROR_SUCCESS;
  BYTE code[4];
  if (std::memcmp(answer, kDriverFailed, sizeof answer) != 0 ||
      !ReadFully(fd, code, sizeof code, kRestMs)) {
    return ERROR_PROCESS_ABORTED;
  }
  const DWORD rc = static_cast<DWORD>(code[0]) | static_cast<DWORD>(code[1]) << 8 |
                   static_cast<DWORD>(code[2]) << 16 | static_cast<DWORD>(code[3]) << 24;
  return rc == ERROR_SUCCESS ? ERROR_PROCESS_ABORTED : rc;
}

// Marks the service running once its process has answered, unless its status
// moved on meanwhile (a stop, or the process's own report).
void MarkDriverRunning(const std::wstring& name, DWORD pid) {
  ServiceLock lock(name);
  StatusRecord current;
  if (!lock.held() || ReadStatusRecord(name, &current) != ERROR_SUCCESS || current.pid != pid ||
      current.status.dwCurrentState != SERVICE_START_PENDING) {
    return;
  }
  // The kernel host reports nothing: it runs until SIGTERM.
  current.status.dwCurrentState = SERVICE_RUNNING;
  current.status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  current.status.dwWaitHint = 0;
  WriteStatusRecord(name, current);
}

DWORD StartOne(const ServiceRecord& record, const std::vector<std::wstring>& arguments, int depth,
               std::vector<std::wstring>* started) {
  const std::wstring& name = record.name;
  const DWORD type = record.config.dwServiceType;
  if (record.marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (record.config.dwStartType == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (EffectiveStatus(name).status.dwCurrentState != SERVICE_STOPPED)
    return ERROR_SERVICE_ALREADY_RUNNING;

  // Dependencies first; one that cannot start fails this start.
  for (const std::wstring& dependency : record.config.lpDependencies) {
    if (depth >= kMaxDependencyDepth) return ERROR_CIRCULAR_DEPENDENCY;
    auto needed = ReadService(dependency);
    if (!needed || needed->marked_for_delete) return ERROR_SERVICE_DEPENDENCY_DELETED;
    if (EffectiveStatus(needed->name).status.dwCurrentState != SERVICE_STOPPED) continue;
    DWORD rc = StartOne(*needed, {}, depth + 1, started);
    if (rc == ERROR_CIRCULAR_DEPENDENCY) return rc;
    if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_ALREADY_RUNNING)
      return ERROR_SERVICE_DEPENDENCY_FAIL;
  }

  InProcessStarter in_process = FindInProcessStarter(name);
  Launch launch;
  if (!in_process) {
    if (DWORD rc = PlanLaunch(record, &launch); rc != ERROR_SUCCESS) return rc;
  }
  const DWORD self = static_cast<DWORD>(::getpid());
  {
    ServiceLock lock(name);
    if (!lock.held()) return ERROR_SERVICE_DATABASE_LOCKED;
    if (EffectiveStatus(name).status.dwCurrentState != SERVICE_STOPPED)
      return ERROR_SERVICE_ALREADY_RUNNING;
    StatusRecord pending;
    pending.status.dwServiceType = type;
    pending.status.dwCurrentState = SERVICE_START_PENDING;
    pending.status.dwWaitHint = 2000;
    // Until the service's process is known the start stands on the starter: a
    // starter that dies mid-start leaves a service that reads STOPPED, not one
    // pending for ever.
    pending.pid = self;
    pending.process_start = ProcessStartTime(self);
    if (DWORD rc = WriteStatusRecord(name, pending); rc != ERROR_SUCCESS) return rc;
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    DWORD rc = Win32FromErrno(errno);
    WriteStopped(name, type, rc);
    return rc;
  }
  std::vector<BYTE> frame = EncodeArguments(arguments);
  if (in_process) {
    WriteFully(pair[0], frame.data(), frame.size());
    in_process(name, pair[1]);  // the starter owns pair[1] from here
    DWORD rc = WaitForReady(pair[0]);
    ::close(pair[0]);
    if (rc != ERROR_SUCCESS) WriteStopped(name, type, rc);
    if (rc == ERROR_SUCCESS && started) started->push_back(name);
    return rc;
  }

  DWORD pid = 0;
  DWORD rc = Spawn(launch, name, pair[1], &pid);
  ::close(pair[1]);
  if (rc != ERROR_SUCCESS) {
    ::close(pair[0]);
    WriteStopped(name, type, rc);
    return rc;
  }
  std::uint64_t process_start = ProcessStartTime(pid);
  {
    // The service's own status may already be there; only the starter's pending
    // one learns the service's pid here.
    ServiceLock lock(name);
    StatusRecord current;
    if (lock.held() && ReadStatusRecord(name, &current) == ERROR_SUCCESS && current.pid == self &&
        current.status.dwCurrentState == SERVICE_START_PENDING) {
      current.pid = pid;
      current.process_start = process_start;
      WriteStatusRecord(name, current);
    }
  }
  if (launch.handshake) {
    WriteFully(pair[0], frame.data(), frame.size());
    rc = WaitForReady(pair[0]);
  } else {
    // A driver service has started once its DriverEntry has returned success.
    rc = WaitForDriverEntry(pair[0]);
    if (rc == ERROR_SUCCESS) MarkDriverRunning(name, pid);
  }
  ::close(pair[0]);
  if (rc == ERROR_SERVICE_REQUEST_TIMEOUT && ProcessStartTime(pid) == 0) rc = ERROR_PROCESS_ABORTED;
  if (rc != ERROR_SUCCESS) {
    // A kernel host whose driver failed ends on its own; whatever did not get
    // ready is ended here: that very process, never another one that took its pid.
    if (!launch.handshake && rc != ERROR_SERVICE_REQUEST_TIMEOUT) {
      SignalServiceProcess(pid, process_start, 0, static_cast<int>(ServiceTimeoutMs()));
    }
    SignalServiceProcess(pid, process_start, SIGKILL, 0);
    WriteStopped(name, type, rc);
    return rc;
  }
  if (started) started->push_back(name);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD StartServiceByName(std::wstring_view name, const std::vector<std::wstring>& arguments,
                         std::vector<std::wstring>* started) {
  auto record = ReadService(name);
  if (!record) return ERROR_SERVICE_DOES_NOT_EXIST;
  return StartOne(*record, arguments, 0, started);
}

}  // namespace detail

DWORD StartService(const ScService& service, const std::vector<std::wstring>& arguments) {
  if (DWORD code = detail::TakeInjectedFailure(testing::ScmCall::kStartService); code != 0)
    return code;
  if (!service.valid()) return ERROR_INVALID_HANDLE;
  if (!(service.access & SERVICE_START)) return ERROR_ACCESS_DENIED;
  if (!detail::ReadService(service.name)) return ERROR_SERVICE_MARKED_FOR_DELETE;
  return detail::StartServiceByName(service.name, arguments, nullptr);
}

}  // namespace platform::scm
