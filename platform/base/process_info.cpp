#include "platform/base/process_info.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/base/host_root.h"
#include "platform/base/text.h"

namespace platform {

namespace {

// Taken when the library is loaded, which is at process start for every
// program that links it.
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

std::wstring ToWindowsForm(const std::filesystem::path& host) {
  // Below a drive folder of the host root ("<root>/c/...") the path reads as C:\...
  std::error_code ec;
  const auto root = HostRoot();
  auto rel = host.lexically_relative(root);
  if (!rel.empty() && *rel.begin() != ".." && std::distance(rel.begin(), rel.end()) >= 2) {
    const std::string drive = rel.begin()->string();
    if (drive.size() == 1 && drive[0] >= 'a' && drive[0] <= 'z') {
      std::wstring out(1, static_cast<wchar_t>(drive[0] - 'a' + 'A'));
      out += L":";
      for (auto it = std::next(rel.begin()); it != rel.end(); ++it) {
        out += L"\\";
        out += Utf8ToWide(it->string());
      }
      return out;
    }
  }
  return Utf8ToWide(host.string());
}

}  // namespace

DWORD GetCurrentProcessId() {
  return static_cast<DWORD>(::getpid());
}

DWORD GetCurrentThreadId() {
  thread_local const DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
  return id;
}

std::wstring GetModuleFileName() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::wstring();
  return ToWindowsForm(exe);
}

std::uint32_t ProcessClockMs() {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - g_process_start)
                                        .count());
}

std::uint32_t GetCurrentUserId() {
  return static_cast<std::uint32_t>(::geteuid());
}

}  // namespace platform
