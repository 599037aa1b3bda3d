#include "platform/etw/test_hooks.h"

#include <map>
#include <mutex>
#include <string>

namespace platform::etw {

std::atomic<int> g_forced_drops{0};
std::atomic<bool> g_any_failure{false};

namespace {
std::mutex g_hooks_mutex;
std::map<std::string, DWORD, std::less<>>& Failures() {
  static std::map<std::string, DWORD, std::less<>> failures;
  return failures;
}
}  // namespace

std::optional<DWORD> TakeWaitingFailure(std::string_view function) {
  std::lock_guard lock(g_hooks_mutex);
  auto it = Failures().find(function);
  if (it == Failures().end()) return std::nullopt;
  DWORD code = it->second;
  Failures().erase(it);
  g_any_failure = !Failures().empty();
  return code;
}

void InjectFailure(std::string_view function, DWORD code) {
  std::lock_guard lock(g_hooks_mutex);
  Failures()[std::string(function)] = code;
  g_any_failure = true;
}

}  // namespace platform::etw
