// Processes by id: open with Windows access rights, query state, exit code
// and image, terminate. Backed by pidfds, so a handle keeps naming the same
// process even after its id is reused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/time.h"
#include "platform/base/win_types.h"

namespace platform::security {

inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
inline constexpr DWORD PROCESS_SET_INFORMATION = 0x0200;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

inline constexpr DWORD STILL_ACTIVE = 259;

class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  DWORD pid() const { return pid_; }
  DWORD access() const { return access_; }
  int fd() const { return fd_; }
  void Close();

 private:
  friend DWORD OpenProcess(DWORD, DWORD, ProcessHandle*);
  friend DWORD TerminateProcess(const ProcessHandle&, DWORD);
  friend DWORD GetExitCodeProcess(const ProcessHandle&, DWORD*);
  friend DWORD CreateProcess(std::wstring_view, std::wstring_view, DWORD, ProcessHandle*);
  friend ProcessHandle AdoptChildProcess(int pid);
  int fd_ = -1;
  DWORD pid_ = 0;
  DWORD access_ = 0;
  std::uint64_t start_ticks_ = 0;  // names this process among those that had its pid
  std::shared_ptr<std::optional<DWORD>> terminated_code_;  // set by TerminateProcess
};

DWORD GetCurrentProcessId();

// OpenProcess without inheritance. ERROR_INVALID_PARAMETER for an id that names
// no process (0 included); ERROR_ACCESS_DENIED when a non-LocalSystem caller asks
// for more than limited query on another account's process.
DWORD OpenProcess(DWORD access, DWORD pid, ProcessHandle* handle);

// STILL_ACTIVE (259) while the process runs. The exit code of one of our own
// children, or of a process TerminateProcess ended, after it ended. Another
// process's exit code is not kept by the host: ERROR_NOT_SUPPORTED.
DWORD GetExitCodeProcess(const ProcessHandle& handle, DWORD* exit_code);

// Ends the process (SIGKILL). Needs PROCESS_TERMINATE. The host cannot give a
// killed process an exit code of our choice: the code is kept under the host
// root (owner only) by pid and start time, and GetExitCodeProcess of any
// handle to that process, in any process, reports it.
DWORD TerminateProcess(const ProcessHandle& handle, DWORD exit_code);

inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
// The longest command line a process can be given.
inline constexpr std::size_t kMaxCommandLine = 32767;

// CreateProcessW with an application name, no handle inheritance, the
// caller's environment and current folder and default start-up information.
// The application is a Windows path on a host-root drive ("C:\...") or a
// host path; the new process's arguments are the command line split by the
// Windows rules (its first item included, as the program's own command-line
// parsing would give it). The handle has PROCESS_ALL_ACCESS. ERROR_FILE_NOT_FOUND
// when the program does not exist, ERROR_FILENAME_EXCED_RANGE for a command
// line longer than kMaxCommandLine. Creation flags other than
// CREATE_NO_WINDOW (no console here anyway) give ERROR_INVALID_PARAMETER.
DWORD CreateProcess(std::wstring_view application, std::wstring_view command_line, DWORD flags,
                    ProcessHandle* process);

// The host path of a program named by a Windows path on a host-root drive
// ("C:\...") or by a host path.
std::filesystem::path ProgramHostPath(std::wstring_view application);
// A handle with PROCESS_ALL_ACCESS to a child this process has just started.
ProcessHandle AdoptChildProcess(int pid);

// WaitForSingleObject on a process: ERROR_SUCCESS once it has ended,
// WAIT_TIMEOUT when it still runs after timeout_ms, measured on the
// injectable clock of platform/base (a test that advances a ManualClock ends
// the wait as the real clock would).
DWORD WaitForProcessExit(const ProcessHandle& handle, DWORD timeout_ms);
// How many threads are inside WaitForProcessExit with their start time taken,
// so a test can move a manual clock only once the waiter measures from before
// the move.
int ProcessExitWaitersForTesting();

// Whether the process is critical to the system: the host's init process.
DWORD IsProcessCritical(const ProcessHandle& handle, bool* critical);

// The host path of the process's program (/proc/<pid>/exe).
DWORD GetProcessHostImagePath(const ProcessHandle& handle, std::filesystem::path* path);

// GetProcessTimes: the creation time as a FILETIME (the host's start time of
// the process, to its clock tick); exit, kernel and user times are left 0.
// ERROR_INVALID_HANDLE for a closed handle or a process that has ended.
DWORD GetProcessTimes(const ProcessHandle& handle, FILETIME* creation, FILETIME* exit,
                      FILETIME* kernel, FILETIME* user);
// The process's start in clock ticks after boot (/proc/<pid>/stat field 22;
// 0 when there is no such process), and that start as a FILETIME value: the
// form other substitutes keep and the form GetProcessTimes answers.
std::uint64_t ProcessStartTicks(DWORD pid);
std::uint64_t ProcessStartTicksToFileTime(std::uint64_t ticks);

// The effective uid of the process.
DWORD GetProcessUid(const ProcessHandle& handle, std::uint32_t* uid);

}  // namespace platform::security
