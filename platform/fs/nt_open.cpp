#include "platform/fs/nt_open.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/find.h"
#include "platform/fs/nt_open_state.h"
#include "platform/fs/path.h"
#include "platform/threading/sync.h"

namespace platform::fs {

namespace {

constexpr std::size_t kMaxPathCharacters = 32767;

bool HasNtPrefix(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() &&
         platform::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

NTSTATUS MakeString(const std::wstring& text, UNICODE_STRING* out, wchar_t** file_part) {
  if (text.size() > kMaxPathCharacters) return STATUS_NAME_TOO_LONG;
  auto* buffer = new (std::nothrow) wchar_t[text.size() + 1];
  if (buffer == nullptr) return STATUS_NO_MEMORY;
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(text.size() * 2);
  out->MaximumLength = static_cast<USHORT>(std::min<std::size_t>((text.size() + 1) * 2, 0xFFFF));
  if (file_part) {
    const auto slash = text.find_last_of(L'\\');
    const std::size_t at = slash == std::wstring::npos ? 0 : slash + 1;
    *file_part = at < text.size() ? buffer + at : nullptr;
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlDosPathNameToNtPathName_U_WithStatus(const wchar_t* dos_path, UNICODE_STRING* nt_path,
                                                 wchar_t** file_part, void* relative_name) {
  if (nt_path == nullptr || relative_name != nullptr) return STATUS_INVALID_PARAMETER;
  if (dos_path == nullptr || dos_path[0] == L'\0') return STATUS_OBJECT_NAME_INVALID;
  const std::wstring path(dos_path);
  if (path.size() > kMaxPathCharacters) return STATUS_NAME_TOO_LONG;
  std::wstring nt;
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\??\\", 0) == 0) {
    // Already a native name: only the prefix changes.
    nt = L"\\??\\" + path.substr(4);
  } else if (path.rfind(L"\\\\.\\", 0) == 0 || path.rfind(L"//./", 0) == 0) {
    nt = L"\\??\\" + path.substr(4);
  } else if (path.size() > 2 && (path[0] == L'\\' || path[0] == L'/') &&
             (path[1] == L'\\' || path[1] == L'/')) {
    std::wstring rest = path.substr(2);
    std::replace(rest.begin(), rest.end(), L'/', L'\\');
    nt = L"\\??\\UNC\\" + rest;
  } else {
    DWORD error = ERROR_SUCCESS;
    const auto full = NormalizeWindowsPath(path, &error);
    if (!full) return STATUS_OBJECT_NAME_INVALID;
    nt = L"\\??\\" + *full;
  }
  return MakeString(nt, nt_path, file_part);
}

BOOLEAN RtlDosPathNameToNtPathName_U(const wchar_t* dos_path, UNICODE_STRING* nt_path,
                                     wchar_t** file_part, void* relative_name) {
  return RtlDosPathNameToNtPathName_U_WithStatus(dos_path, nt_path, file_part, relative_name) >= 0
             ? 1
             : 0;
}

void RtlFreeUnicodeString(UNICODE_STRING* string) {
  if (string == nullptr) return;
  delete[] string->Buffer;
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

namespace {

NTSTATUS StatusOfError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_SHARING_VIOLATION:
      return STATUS_SHARING_VIOLATION;
    case ERROR_CANNOT_BREAK_OPLOCK:
      return STATUS_CANNOT_BREAK_OPLOCK;
    case ERROR_INVALID_NAME:
      return STATUS_OBJECT_NAME_INVALID;
    case ERROR_BAD_NETPATH:
      return STATUS_BAD_NETWORK_PATH;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Without case-insensitive lookup every component named must be the stored
// name exactly; the host lookup found the entries whatever their case.
bool CaseMatches(const std::wstring& windows_path, const std::filesystem::path& host) {
  std::vector<std::wstring> wanted;
  std::size_t at = windows_path.find(L'\\');
  while (at != std::wstring::npos && at + 1 < windows_path.size()) {
    const std::size_t next = windows_path.find(L'\\', at + 1);
    wanted.push_back(
        windows_path.substr(at + 1, next == std::wstring::npos ? next : next - at - 1));
    at = next;
  }
  std::filesystem::path walk = host;
  for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
    if (platform::Utf8ToWide(walk.filename().string()) != *it) return false;
    walk = walk.parent_path();
  }
  return true;
}

}  // namespace

namespace {
std::atomic<NTSTATUS> g_oplock_open_answer{0};
std::atomic<int> g_oplock_requests{0};
}  // namespace

namespace nt_open_testing {
void SetOplockOpenAnswer(NTSTATUS status) {
  g_oplock_open_answer = status;
}
int OplockRequestCount() {
  return g_oplock_requests.load();
}
void Reset() {
  g_oplock_open_answer = 0;
  g_oplock_requests = 0;
}
}  // namespace nt_open_testing

NTSTATUS NtOpenFile(HANDLE* handle, DWORD access, const OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* status, ULONG share_access, ULONG open_options) {
  if (handle == nullptr || status == nullptr || attributes == nullptr ||
      attributes->ObjectName == nullptr || attributes->ObjectName->Buffer == nullptr)
    return STATUS_INVALID_PARAMETER;
  if (attributes->RootDirectory != nullptr) return STATUS_INVALID_PARAMETER;
  if ((open_options & FILE_DIRECTORY_FILE) && (open_options & FILE_NON_DIRECTORY_FILE))
    return STATUS_INVALID_PARAMETER;
  const UNICODE_STRING& name = *attributes->ObjectName;
  const std::wstring nt(name.Buffer, name.Length / 2);
  if (!HasNtPrefix(nt, L"\\??\\") && !HasNtPrefix(nt, L"\\Device\\"))
    return STATUS_OBJECT_PATH_SYNTAX_BAD;
  if (HasNtPrefix(nt, L"\\??\\UNC\\")) return STATUS_BAD_NETWORK_PATH;
  std::wstring windows = HasNtPrefix(nt, L"\\??\\") ? nt.substr(4) : nt;

  DWORD error = ERROR_SUCCESS;
  const auto normal = NormalizeWindowsPath(windows, &error);
  if (!normal) return StatusOfError(error);
  const auto host = TryToHostPath(*normal, &error);
  if (!host) return StatusOfError(error);
  std::error_code ec;
  const bool exists = std::filesystem::exists(*host, ec);
  if (!exists) {
    return std::filesystem::is_directory(host->parent_path(), ec) ? STATUS_OBJECT_NAME_NOT_FOUND
                                                                  : STATUS_OBJECT_PATH_NOT_FOUND;
  }
  if (!(attributes->Attributes & OBJ_CASE_INSENSITIVE) && !CaseMatches(*normal, *host))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  const bool folder = std::filesystem::is_directory(*host, ec);
  if (folder && (open_options & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
  if (!folder && (open_options & FILE_DIRECTORY_FILE)) return STATUS_NOT_A_DIRECTORY;

  if ((open_options & FILE_OPEN_REQUIRING_OPLOCK) && g_oplock_open_answer.load() != 0)
    return g_oplock_open_answer.load();
  // An open that requires an oplock must not wait for another open's lease.
  const int host_flags = (open_options & FILE_OPEN_REQUIRING_OPLOCK) ? O_NONBLOCK : 0;
  File file = File::Open(*normal, access, share_access, OPEN_EXISTING,
                         folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, &error, host_flags);
  if (!file) return StatusOfError(error);
  auto state = std::make_shared<detail::NtOpenState>();
  state->options = open_options;
  state->access = access;
  state->share = share_access;
  file.set_nt_state(std::move(state));
  *handle = InsertFileHandle(std::move(file));
  status->Status = STATUS_SUCCESS;
  status->Information = 1;  // FILE_OPENED
  return STATUS_SUCCESS;
}

NTSTATUS NtClose(HANDLE handle) {
  return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// Oplocks.

namespace {

struct PendingOplock {
  IO_STATUS_BLOCK* status;
  void* output;
  HANDLE event;
  DWORD access;
  ULONG share;
  ULONG level;
};

// The pending requests by host descriptor, and the pipe that carries break
// notifications from the signal handler to the thread that completes them.
struct OplockTable {
  std::mutex mutex;
  std::map<int, PendingOplock> pending;
  int pipe_read = -1;
  int pipe_write = -1;
};

OplockTable& Oplocks() {
  // Never destroyed: the break thread and the signal handler outlive statics.
  static OplockTable* table = new OplockTable;
  return *table;
}

std::atomic<int> g_break_pipe{-1};

void OnLeaseBreak(int, siginfo_t* info, void*) {
  const int saved = errno;
  const int fd = info->si_fd;
  const int pipe = g_break_pipe.load();
  if (pipe >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(pipe, &fd, sizeof fd);
  }
  errno = saved;
}

void Complete(const PendingOplock& request, NTSTATUS result, ULONG new_level, ULONG flags) {
  REQUEST_OPLOCK_OUTPUT_BUFFER out{};
  out.StructureVersion = 1;
  out.StructureLength = sizeof out;
  out.OriginalOplockLevel = request.level;
  out.NewOplockLevel = new_level;
  out.Flags = flags;
  out.AccessMode = request.access;
  out.ShareMode = static_cast<USHORT>(request.share);
  std::memcpy(request.output, &out, sizeof out);
  request.status->Information = sizeof out;
  request.status->Status = result;
  if (request.event != nullptr) threading::SetEvent(request.event);
}

void BreakLoop(int pipe) {
  for (;;) {
    int fd = -1;
    const ssize_t n = ::read(pipe, &fd, sizeof fd);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof fd) return;
    OplockTable& table = Oplocks();
    std::lock_guard lock(table.mutex);
    auto it = table.pending.find(fd);
    // A descriptor reused after its close still holds its lease untouched.
    if (it == table.pending.end() || ::fcntl(fd, F_GETLEASE) == F_RDLCK) continue;
    // Broken to none; closing the handle is the acknowledgement the breaker
    // waits for.
    Complete(it->second, STATUS_SUCCESS, 0, REQUEST_OPLOCK_OUTPUT_FLAG_ACK_REQUIRED);
    table.pending.erase(it);
  }
}

// Installs the break handler and its thread once.
bool StartBreakNotification() {
  static const bool started = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    OplockTable& table = Oplocks();
    table.pipe_read = fds[0];
    table.pipe_write = fds[1];
    g_break_pipe = fds[1];
    struct sigaction action {};
    action.sa_sigaction = &OnLeaseBreak;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGIO, &action, nullptr) != 0) return false;
    std::thread(BreakLoop, fds[0]).detach();
    return true;
  }();
  return started;
}

}  // namespace

NTSTATUS NtFsControlFile(HANDLE handle, HANDLE event, void* /*apc_routine*/, void* /*apc_context*/,
                         IO_STATUS_BLOCK* status, ULONG control_code, const void* input,
                         ULONG input_length, void* output, ULONG output_length) {
  auto file = FileFromHandle(handle);
  if (!file) return STATUS_INVALID_HANDLE;
  if (control_code != FSCTL_REQUEST_OPLOCK) return STATUS_INVALID_DEVICE_REQUEST;
  if (status == nullptr || input == nullptr || input_length < sizeof(REQUEST_OPLOCK_INPUT_BUFFER))
    return STATUS_INVALID_PARAMETER;
  REQUEST_OPLOCK_INPUT_BUFFER request;
  std::memcpy(&request, input, sizeof request);
  if (request.StructureVersion != 1 || request.StructureLength != sizeof request ||
      !(request.Flags & REQUEST_OPLOCK_INPUT_FLAG_REQUEST) ||
      !(request.RequestedOplockLevel & OPLOCK_LEVEL_CACHE_READ))
    return STATUS_INVALID_PARAMETER;
  if (output == nullptr || output_length < sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER))
    return STATUS_BUFFER_TOO_SMALL;
  const auto& state = file->nt_state();
  // Oplocks need an asynchronous handle of a file; write caching is never
  // granted here.
  if (!state || file->is_directory() ||
      (state->options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) ||
      (request.RequestedOplockLevel & OPLOCK_LEVEL_CACHE_WRITE))
    return STATUS_OPLOCK_NOT_GRANTED;

  const int fd = file->descriptor();
  OplockTable& table = Oplocks();
  {
    std::lock_guard lock(table.mutex);
    if (table.pending.count(fd)) return STATUS_OPLOCK_NOT_GRANTED;
    const bool notified = StartBreakNotification();
    // A lease where the host grants one; otherwise the request pends without
    // holding anyone up.
    if (notified && ::fcntl(fd, F_SETSIG, SIGIO) == 0) ::fcntl(fd, F_SETLEASE, F_RDLCK);
    table.pending[fd] = {status,        output,       event,
                         state->access, state->share, request.RequestedOplockLevel};
  }
  ++g_oplock_requests;
  status->Status = STATUS_PENDING;
  status->Information = 0;
  return STATUS_PENDING;
}

namespace detail {

void CloseNtState(NtOpenState& /*state*/, int fd) {
  OplockTable& table = Oplocks();
  std::lock_guard lock(table.mutex);
  auto it = table.pending.find(fd);
  if (it == table.pending.end()) return;
  ::fcntl(fd, F_SETLEASE, F_UNLCK);
  Complete(it->second, STATUS_OPLOCK_HANDLE_CLOSED, 0, 0);
  table.pending.erase(it);
}

}  // namespace detail

// Folder scans.

namespace {

std::uint64_t FileTimeOf(const struct timespec& t) {
  return UnixSecondsToFileTime(t.tv_sec) + static_cast<std::uint64_t>(t.tv_nsec) / 100;
}

}  // namespace

NTSTATUS NtQueryDirectoryFile(HANDLE handle, HANDLE event, void* /*apc_routine*/,
                              void* /*apc_context*/, IO_STATUS_BLOCK* status, void* buffer,
                              ULONG length, ULONG information_class, BOOLEAN return_single_entry,
                              const UNICODE_STRING* file_name, BOOLEAN restart_scan) {
  auto file = FileFromHandle(handle);
  if (!file) return STATUS_INVALID_HANDLE;
  if (status == nullptr || buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (information_class != FileDirectoryInformation) return STATUS_INVALID_INFO_CLASS;
  if (!file->is_directory()) return STATUS_INVALID_PARAMETER;
  if (length < kFileDirectoryInformationHeader) return STATUS_INFO_LENGTH_MISMATCH;
  if (!file->nt_state()) file->set_nt_state(std::make_shared<detail::NtOpenState>());
  detail::NtOpenState& state = *file->nt_state();
  std::lock_guard lock(state.mutex);

  // The folder as the descriptor sees it (opens by path go through the
  // same host folder, so its path gives the entries).
  const std::filesystem::path self = "/proc/self/fd/" + std::to_string(file->descriptor());
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::read_symlink(self, ec);
  if (ec) return STATUS_INVALID_HANDLE;
  const bool first = !state.scan_started;
  if (first || restart_scan) {
    if (first) {
      state.scan_pattern = file_name && file_name->Buffer
                               ? std::wstring(file_name->Buffer, file_name->Length / 2)
                               : std::wstring();
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return platform::ToUpper(platform::Utf8ToWide(a)) <
             platform::ToUpper(platform::Utf8ToWide(b));
    });
    names.insert(names.begin(), {".", ".."});
    state.scan_names.clear();
    for (auto& n : names) {
      if (state.scan_pattern.empty() || state.scan_pattern == L"*" ||
          MatchesWindowsPattern(state.scan_pattern, platform::Utf8ToWide(n)))
        state.scan_names.push_back(std::move(n));
    }
    state.scan_next = 0;
    state.scan_started = true;
  }

  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t used = 0, previous = 0;
  bool any = false;
  NTSTATUS result = STATUS_SUCCESS;
  while (state.scan_next < state.scan_names.size()) {
    const std::string& name = state.scan_names[state.scan_next];
    const std::u16string utf16 = platform::ToUtf16(platform::Utf8ToWide(name));
    const std::size_t at = (used + 7) & ~std::size_t{7};
    const std::size_t name_bytes = utf16.size() * 2;
    if (at + kFileDirectoryInformationHeader + name_bytes > length) {
      if (any) break;
      // The first entry goes out with as much of its name as fits.
      result = STATUS_BUFFER_OVERFLOW;
    }
    const std::filesystem::path host = folder / name;
    struct stat st {};
    const bool have = ::lstat(host.c_str(), &st) == 0;
    std::uint8_t header[kFileDirectoryInformationHeader] = {};
    if (have) {
      const std::uint64_t times[4] = {FileTimeOf(st.st_mtim), FileTimeOf(st.st_atim),
                                      FileTimeOf(st.st_mtim), FileTimeOf(st.st_ctim)};
      std::memcpy(header + 8, times, sizeof times);
      if (!S_ISDIR(st.st_mode)) {
        const std::int64_t sizes[2] = {st.st_size, static_cast<std::int64_t>(st.st_blocks) * 512};
        std::memcpy(header + 40, sizes, sizeof sizes);
      }
    }
    DWORD attributes =
        name == "." || name == ".." ? FILE_ATTRIBUTE_DIRECTORY : GetHostFileAttributes(host);
    if (attributes == INVALID_FILE_ATTRIBUTES) attributes = FILE_ATTRIBUTE_NORMAL;
    const std::size_t room = length - at - kFileDirectoryInformationHeader;
    const std::size_t copied = std::min(name_bytes, room & ~std::size_t{1});
    const auto name_length = static_cast<std::uint32_t>(name_bytes);
    std::memcpy(header + 56, &attributes, 4);
    std::memcpy(header + 60, &name_length, 4);
    if (any) {
      const auto next = static_cast<std::uint32_t>(at - previous);
      std::memcpy(out + previous, &next, 4);
    }
    std::memcpy(out + at, header, sizeof header);
    std::memcpy(out + at + kFileDirectoryInformationHeader, utf16.data(), copied);
    previous = at;
    used = at + kFileDirectoryInformationHeader + copied;
    any = true;
    ++state.scan_next;
    if (return_single_entry || result == STATUS_BUFFER_OVERFLOW) break;
  }
  if (!any) result = first && state.scan_names.empty() ? STATUS_NO_SUCH_FILE : STATUS_NO_MORE_FILES;
  status->Status = result;
  status->Information = used;
  if (event != nullptr) threading::SetEvent(event);
  return result;
}

}  // namespace platform::fs
