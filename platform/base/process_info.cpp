#include "platform/base/process_info.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "platform/base/host_root.h"
#include "platform/base/text.h"

namespace platform {

namespace {

// Taken when the library is loaded, which is at process start for every
// program that links it.
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

// Process and thread ids are asked for once per log record, so both are
// remembered; a forked child forgets them, having a pid and tid of its own.
std::atomic<DWORD> g_process_id{0};
thread_local DWORD t_thread_id = 0;

void ForgetIdsInChild() {
  g_process_id.store(0, std::memory_order_relaxed);
  t_thread_id = 0;
}

// Before the first id is remembered, so that no fork can copy one unnoticed.
void ForgetIdsOnFork() {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, ForgetIdsInChild); });
}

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
  DWORD id = g_process_id.load(std::memory_order_relaxed);
  if (id == 0) {
    ForgetIdsOnFork();
    id = static_cast<DWORD>(::getpid());
    g_process_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

DWORD GetCurrentThreadId() {
  if (t_thread_id == 0) {
    ForgetIdsOnFork();
    t_thread_id = static_cast<DWORD>(::syscall(SYS_gettid));
  }
  return t_thread_id;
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
