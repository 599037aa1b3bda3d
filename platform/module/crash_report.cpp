#include "platform/module/crash_report.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/base/file_mode.h"
#include "platform/base/process_info.h"
#include "platform/base/time.h"
#include "platform/fs/path.h"

namespace platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous[std::size(kSignals)];
bool g_installed = false;
std::vector<char> g_alternate_stack;

// Allocation-free text building on a fixed buffer.
class Line {
 public:
  void Text(const char* text) {
    while (*text != 0 && size_ < sizeof buffer_) buffer_[size_++] = *text++;
  }
  void Hex(std::uint64_t value) {
    Text("0x");
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (n > 0 && size_ < sizeof buffer_) buffer_[size_++] = digits[--n];
  }
  void Decimal(std::uint64_t value) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0 && size_ < sizeof buffer_) buffer_[size_++] = digits[--n];
  }
  void Flush(int fd) {
    std::size_t at = 0;
    while (at < size_) {
      const ssize_t n = ::write(fd, buffer_ + at, size_ - at);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      at += static_cast<std::size_t>(n);
    }
    size_ = 0;
  }

 private:
  char buffer_[512];
  std::size_t size_ = 0;
};

void Copy(char* out, std::size_t size, std::string_view text) {
  const std::size_t n = std::min(size - 1, text.size());
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// Copies a /proc file into the report.
void CopyFile(int out, const char* path) {
  const int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t at = 0;
    while (at < n) {
      const ssize_t w = ::write(out, buffer + at, static_cast<std::size_t>(n - at));
      if (w <= 0) break;
      at += w;
    }
  }
  ::close(in);
}

void WriteRegisters(int fd, const void* context) {
  Line line;
  line.Text("registers:\n");
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  struct Register {
    const char* name;
    int index;
  };
  static constexpr Register kRegisters[] = {
      {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
      {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
      {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
      {"r14", REG_R14}, {"r15", REG_R15}, {"efl", REG_EFL}};
  for (const auto& r : kRegisters) {
    line.Text("  ");
    line.Text(r.name);
    line.Text("=");
    line.Hex(static_cast<std::uint64_t>(uc->uc_mcontext.gregs[r.index]));
    line.Text("\n");
    line.Flush(fd);
  }
#else
  (void)context;
  line.Text("  (not recorded on this processor)\n");
#endif
  line.Flush(fd);
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t days, int* month, int* day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

void SignalHandler(int signal, siginfo_t* info, void* context) {
  EXCEPTION_RECORD record;
  record.ExceptionCode = ExceptionCodeForSignal(signal, info != nullptr ? info->si_code : 0);
  record.ExceptionAddress = info != nullptr ? info->si_addr : nullptr;
  EXCEPTION_POINTERS pointers;
  pointers.ExceptionRecord = &record;
  pointers.ContextRecord = context;
  RunUnhandledExceptionFilter(&pointers);
  // Then the default action: the process ends as it would have.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

}  // namespace

DWORD ExceptionCodeForSignal(int signal, int signal_code) {
  switch (signal) {
    case SIGSEGV:
      return 0xC0000005;
    case SIGBUS:
      return 0xC0000006;
    case SIGILL:
      return 0xC000001D;
    case SIGFPE:
      return signal_code == FPE_INTDIV || signal_code == FPE_INTOVF ? 0xC0000094 : 0xC0000090;
    case SIGABRT:
      return 0x40000015;
    default:
      return 0;
  }
}

void InstallFatalSignalHandlers() {
  if (g_installed) return;
  // The first back trace loads the unwinder; done here, not in a crash.
  void* frames[4];
  ::backtrace(frames, 4);
  g_alternate_stack.assign(std::max<std::size_t>(SIGSTKSZ, 64 * 1024), 0);
  stack_t stack{};
  stack.ss_sp = g_alternate_stack.data();
  stack.ss_size = g_alternate_stack.size();
  ::sigaltstack(&stack, nullptr);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = SignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i], &action, &g_previous[i]);
  }
  g_installed = true;
}

void UninstallFatalSignalHandlers() {
  if (!g_installed) return;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_installed = false;
}

std::array<char, 12> CrashTimeText(std::int64_t local_seconds) {
  const std::int64_t days =
      local_seconds >= 0 ? local_seconds / 86400 : (local_seconds - 86399) / 86400;
  const std::int64_t in_day = local_seconds - days * 86400;
  int month = 0, day = 0;
  CivilFromDays(days, &month, &day);
  const int hour = static_cast<int>(in_day / 3600);
  const int minute = static_cast<int>(in_day % 3600 / 60);
  std::array<char, 12> out{};
  const int parts[] = {month, day, hour, minute};
  const char separators[] = {'.', '_', '.', 0};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    out[at++] = static_cast<char>('0' + parts[i] / 10 % 10);
    out[at++] = static_cast<char>('0' + parts[i] % 10);
    if (separators[i] != 0) out[at++] = separators[i];
  }
  return out;
}

void CrashReportWriter::Prepare(std::wstring_view windows_folder, std::string_view prefix,
                                std::string_view suffix) {
  ready_ = false;
  if (windows_folder.empty()) return;
  const std::string folder = fs::ToHostPath(windows_folder).string();
  Copy(folder_, sizeof folder_, folder);
  Copy(prefix_, sizeof prefix_, prefix);
  Copy(suffix_, sizeof suffix_, suffix);
  const std::int64_t clock_now = FileTimeToUnixSeconds(CurrentClock()->NowFileTime());
  const std::int64_t local =
      FileTimeToUnixSeconds(FileTimeToLocalFileTime(CurrentClock()->NowFileTime()));
  shift_seconds_ = (clock_now - static_cast<std::int64_t>(::time(nullptr))) + (local - clock_now);
  ready_ = true;
}

void CrashReportWriter::Clear() {
  ready_ = false;
}

bool CrashReportWriter::Write(const EXCEPTION_POINTERS* pointers) const {
  if (!ready_) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto when = CrashTimeText(static_cast<std::int64_t>(now.tv_sec) + shift_seconds_);
  char path[kPathMax + 600];
  std::size_t at = 0;
  auto append = [&](const char* text) {
    while (*text != 0 && at + 1 < sizeof path) path[at++] = *text++;
  };
  append(folder_);
  if (at > 0 && path[at - 1] != '/') append("/");
  append(prefix_);
  append(when.data());
  append(suffix_);
  path[at] = 0;
  // OpenWithMode's rules with system calls only: a crashing process may not
  // allocate. A link, or a file of another account, in the report's place is
  // never written through.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return false;
  }
  Line line;
  line.Text("crash report\nexception: ");
  if (pointers != nullptr && pointers->ExceptionRecord != nullptr) {
    line.Hex(pointers->ExceptionRecord->ExceptionCode);
    line.Text("\naddress: ");
    line.Hex(reinterpret_cast<std::uintptr_t>(pointers->ExceptionRecord->ExceptionAddress));
  } else {
    line.Text("none");
  }
  line.Text("\nprocess: ");
  line.Decimal(static_cast<std::uint64_t>(::getpid()));
  line.Text("\nthread: ");
  line.Decimal(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
  line.Text("\n");
  line.Flush(fd);
  if (pointers != nullptr && pointers->ContextRecord != nullptr)
    WriteRegisters(fd, pointers->ContextRecord);
  line.Text("back trace:\n");
  line.Flush(fd);
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  line.Text("memory map:\n");
  line.Flush(fd);
  CopyFile(fd, "/proc/self/maps");
  ::close(fd);
  return true;
}

DWORD WriteProcessReport(std::wstring_view windows_file, DWORD process_id) {
  const std::string proc = "/proc/" + std::to_string(process_id);
  struct stat info {};
  if (process_id == 0 || ::stat(proc.c_str(), &info) != 0) return ERROR_INVALID_PARAMETER;
  const int maps = ::open((proc + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (maps < 0) return ERROR_ACCESS_DENIED;
  ::close(maps);
  const std::string path = fs::ToHostPath(windows_file).string();
  const int fd = OpenWithMode(path, O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  Line line;
  line.Text("process report\nprocess: ");
  line.Decimal(process_id);
  line.Text("\nthreads:");
  line.Flush(fd);
  if (DIR* tasks = ::opendir((proc + "/task").c_str())) {
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      line.Text(" ");
      line.Text(entry->d_name);
      line.Flush(fd);
    }
    ::closedir(tasks);
  }
  line.Text("\nmemory map:\n");
  line.Flush(fd);
  CopyFile(fd, (proc + "/maps").c_str());
  ::close(fd);
  return ERROR_SUCCESS;
}

}  // namespace platform
