#include "platform/security/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cwctype>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/command_line.h"
#include "platform/base/error.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/security/token.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform::security {

namespace {

// What Windows reports for a process ended by a signal it did not choose.
constexpr DWORD STATUS_CONTROL_C_EXIT_CODE = 0xC000013Au;

int PidfdOpen(DWORD pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

int PidfdSendSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

bool Alive(int fd) {
  return PidfdSendSignal(fd, 0) == 0 || errno == EPERM;
}

std::string ProcPath(DWORD pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Where TerminateProcess leaves the code it was asked for.
std::filesystem::path ExitCodeRecord(DWORD pid, std::uint64_t start_ticks) {
  return HostRunDir() / "exitcodes" / (std::to_string(pid) + "." + std::to_string(start_ticks));
}

void KeepExitCode(DWORD pid, std::uint64_t start_ticks, DWORD code) {
  if (start_ticks == 0) return;
  const auto path = ExitCodeRecord(pid, start_ticks);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  const auto temporary = path.string() + ".tmp";
  const mode_t old_mask = ::umask(077);
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << code;
  }
  ::umask(old_mask);
  std::filesystem::rename(temporary, path, ec);
}

std::optional<DWORD> KeptExitCode(DWORD pid, std::uint64_t start_ticks) {
  if (start_ticks == 0) return std::nullopt;
  std::ifstream in(ExitCodeRecord(pid, start_ticks));
  unsigned long long code = 0;
  if (!(in >> code)) return std::nullopt;
  return static_cast<DWORD>(code);
}

}  // namespace

ProcessHandle::~ProcessHandle() {
  Close();
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(other.fd_),
      pid_(other.pid_),
      access_(other.access_),
      start_ticks_(other.start_ticks_),
      terminated_code_(std::move(other.terminated_code_)) {
  other.fd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    pid_ = other.pid_;
    access_ = other.access_;
    start_ticks_ = other.start_ticks_;
    terminated_code_ = std::move(other.terminated_code_);
    other.fd_ = -1;
  }
  return *this;
}

void ProcessHandle::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

DWORD GetCurrentProcessId() {
  return static_cast<DWORD>(::getpid());
}

DWORD OpenProcess(DWORD access, DWORD pid, ProcessHandle* handle) {
  if (pid == 0) return ERROR_INVALID_PARAMETER;
  int fd = PidfdOpen(pid);
  if (fd < 0)
    return errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32FromErrno(errno, ErrnoContext::kOther);
  ProcessHandle opened;
  opened.fd_ = fd;
  opened.pid_ = pid;
  opened.access_ = access;
  opened.start_ticks_ = ProcessStartTicks(pid);
  opened.terminated_code_ = std::make_shared<std::optional<DWORD>>();
  if (!Alive(fd)) opened.start_ticks_ = 0;  // the pid's process ended while it was read
  if ((access & ~(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE)) != 0) {
    std::uint32_t owner = 0;
    Identity self = CurrentProcessIdentity();
    if (self.uid != 0 && (GetProcessUid(opened, &owner) != ERROR_SUCCESS || owner != self.uid)) {
      return ERROR_ACCESS_DENIED;
    }
  }
  *handle = std::move(opened);
  return ERROR_SUCCESS;
}

DWORD GetExitCodeProcess(const ProcessHandle& handle, DWORD* exit_code) {
  if (!handle) return ERROR_INVALID_HANDLE;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle.fd_), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0) {
    // One of our children: the host keeps its status until it is reaped.
    if (info.si_pid == 0) {
      *exit_code = STILL_ACTIVE;
    } else if (info.si_code == CLD_EXITED) {
      *exit_code = static_cast<DWORD>(info.si_status);
    } else if (handle.terminated_code_->has_value()) {
      *exit_code = **handle.terminated_code_;
    } else {
      *exit_code = KeptExitCode(handle.pid_, handle.start_ticks_)
                       .value_or(static_cast<DWORD>(STATUS_CONTROL_C_EXIT_CODE));
    }
    return ERROR_SUCCESS;
  }
  if (Alive(handle.fd_)) {
    *exit_code = STILL_ACTIVE;
    return ERROR_SUCCESS;
  }
  if (handle.terminated_code_->has_value()) {
    *exit_code = **handle.terminated_code_;
    return ERROR_SUCCESS;
  }
  if (auto kept = KeptExitCode(handle.pid_, handle.start_ticks_)) {
    *exit_code = *kept;
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_SUPPORTED;
}

DWORD TerminateProcess(const ProcessHandle& handle, DWORD exit_code) {
  if (!handle) return ERROR_INVALID_HANDLE;
  if (!(handle.access_ & PROCESS_TERMINATE)) return ERROR_ACCESS_DENIED;
  if (Alive(handle.fd_)) KeepExitCode(handle.pid_, handle.start_ticks_, exit_code);
  if (PidfdSendSignal(handle.fd_, SIGKILL) != 0) {
    if (errno == ESRCH) return ERROR_ACCESS_DENIED;  // Windows: terminating an ended process
    return Win32FromErrno(errno, ErrnoContext::kOther);
  }
  *handle.terminated_code_ = exit_code;  // what this handle reports from now on
  return ERROR_SUCCESS;
}

// A drive path goes below the host root's drive; anything else is a host path.
std::filesystem::path ProgramHostPath(std::wstring_view application) {
  if (application.size() >= 3 && application[1] == L':' &&
      (application[2] == L'\\' || application[2] == L'/')) {
    std::wstring rest(application.substr(3));
    for (auto& c : rest) {
      if (c == L'\\') c = L'/';
    }
    return HostDriveRoot(static_cast<wchar_t>(std::towupper(application[0]))) / WideToUtf8(rest);
  }
  return std::filesystem::path(WideToUtf8(std::wstring(application)));
}

}  // namespace platform::security

extern "C" char** environ;

namespace platform::security {

DWORD CreateProcess(std::wstring_view application, std::wstring_view command_line, DWORD flags,
                    ProcessHandle* process) {
  if (process == nullptr || (flags & ~CREATE_NO_WINDOW) != 0) return ERROR_INVALID_PARAMETER;
  if (command_line.size() > kMaxCommandLine) return ERROR_FILENAME_EXCED_RANGE;
  const std::filesystem::path program = ProgramHostPath(application);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return ERROR_FILE_NOT_FOUND;
  std::vector<std::string> arguments{program.string()};
  for (const auto& item : SplitCommandLine(command_line)) arguments.push_back(WideToUtf8(item));
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Nothing is inherited: our descriptors are close-on-exec.
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Win32FromErrno(rc, ErrnoContext::kOther);
  *process = AdoptChildProcess(pid);
  return ERROR_SUCCESS;
}

ProcessHandle AdoptChildProcess(int pid) {
  ProcessHandle created;
  created.fd_ = PidfdOpen(static_cast<DWORD>(pid));
  created.pid_ = static_cast<DWORD>(pid);
  created.access_ = PROCESS_ALL_ACCESS;
  created.start_ticks_ = ProcessStartTicks(static_cast<DWORD>(pid));
  created.terminated_code_ = std::make_shared<std::optional<DWORD>>();
  return created;
}

namespace {

// With a finite time-out and a clock other than the system's installed, the
// wait reads the clock again at least this often, so that a test moving a
// manual clock ends it as the time passing would.
constexpr std::uint64_t kClockSliceMs = 5;

std::atomic<int> g_exit_waiters{0};

}  // namespace

DWORD WaitForProcessExit(const ProcessHandle& handle, DWORD timeout_ms) {
  if (!handle) return ERROR_INVALID_HANDLE;
  const bool forever = timeout_ms > 0x7FFFFFFFu;
  const std::uint64_t start = GetTickCount64();
  // Counted once the start is taken: a test that sees the count may move a
  // manual clock and the wait measures from before the move.
  g_exit_waiters.fetch_add(1);
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    const std::uint64_t elapsed = GetTickCount64() - start;
    const std::uint64_t remaining = elapsed >= timeout_ms ? 0 : timeout_ms - elapsed;
    const int slice = forever              ? -1
                      : SystemClockInUse() ? static_cast<int>(remaining)
                                           : static_cast<int>(std::min(remaining, kClockSliceMs));
    pollfd fd{handle.fd(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, slice);
    if (ready > 0) {
      result = ERROR_SUCCESS;
      break;
    }
    if (ready < 0 && errno != EINTR) {
      result = Win32FromErrno(errno, ErrnoContext::kOther);
      break;
    }
    if (!forever && GetTickCount64() - start >= timeout_ms) break;
  }
  g_exit_waiters.fetch_sub(1);
  return result;
}

int ProcessExitWaitersForTesting() {
  return g_exit_waiters.load();
}

DWORD IsProcessCritical(const ProcessHandle& handle, bool* critical) {
  if (!handle) return ERROR_INVALID_HANDLE;
  *critical = handle.pid() == 1;
  return ERROR_SUCCESS;
}

DWORD GetProcessHostImagePath(const ProcessHandle& handle, std::filesystem::path* path) {
  if (!handle) return ERROR_INVALID_HANDLE;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(ProcPath(handle.pid(), "exe"), ec);
  if (ec) return Win32FromErrno(ec.value(), ErrnoContext::kOther);
  if (!Alive(handle.fd())) return ERROR_INVALID_HANDLE;  // the id may name a newer process now
  *path = target;
  return ERROR_SUCCESS;
}

std::uint64_t ProcessStartTicks(DWORD pid) {
  std::ifstream in(ProcPath(pid, "stat"));
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

std::uint64_t ProcessStartTicksToFileTime(std::uint64_t ticks) {
  static const std::uint64_t boot_seconds = [] {
    std::ifstream in("/proc/stat");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key) {
      if (key == "btime" && (in >> value)) return value;
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::uint64_t{0};
  }();
  static const std::uint64_t ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
  const std::uint64_t seconds = boot_seconds + ticks / ticks_per_second;
  const std::uint64_t rest = (ticks % ticks_per_second) * 10000000ull / ticks_per_second;
  return kUnixEpochAsFileTime + seconds * 10000000ull + rest;
}

DWORD GetProcessTimes(const ProcessHandle& handle, FILETIME* creation, FILETIME* exit,
                      FILETIME* kernel, FILETIME* user) {
  if (!handle) return ERROR_INVALID_HANDLE;
  const std::uint64_t ticks = ProcessStartTicks(handle.pid());
  // Read first, then make sure the id still names this handle's process.
  if (ticks == 0 || !Alive(handle.fd())) return ERROR_INVALID_HANDLE;
  if (creation != nullptr) *creation = ToFileTime(ProcessStartTicksToFileTime(ticks));
  if (exit != nullptr) *exit = FILETIME{};
  if (kernel != nullptr) *kernel = FILETIME{};
  if (user != nullptr) *user = FILETIME{};
  return ERROR_SUCCESS;
}

DWORD GetProcessUid(const ProcessHandle& handle, std::uint32_t* uid) {
  if (!handle) return ERROR_INVALID_HANDLE;
  std::ifstream in(ProcPath(handle.pid(), "status"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::uint32_t real = 0, effective = 0;
    fields >> key;
    if (key == "Uid:" && (fields >> real >> effective)) {
      if (!Alive(handle.fd())) return ERROR_INVALID_HANDLE;
      *uid = effective;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_INVALID_HANDLE;
}

}  // namespace platform::security
