// The hooks test control reaches: injected failures and the write-lock wait.
#include <atomic>
#include <map>
#include <mutex>

#include "platform/esent/engine.h"

namespace platform::esent {

namespace {

struct Failures {
  std::atomic<bool> any{false};
  std::mutex mutex;
  std::map<std::string, JET_ERR, std::less<>> next;
};

Failures& GetFailures() {
  static auto* failures = new Failures();
  return *failures;
}

std::atomic<int> g_write_lock_timeout_ms{2000};

}  // namespace

JET_ERR TakeInjectedFailure(std::string_view call) {
  auto& failures = GetFailures();
  if (!failures.any.load(std::memory_order_relaxed)) return JET_errSuccess;
  std::lock_guard lock(failures.mutex);
  auto it = failures.next.find(call);
  if (it == failures.next.end()) return JET_errSuccess;
  JET_ERR code = it->second;
  failures.next.erase(it);
  failures.any = !failures.next.empty();
  return code;
}

int WriteLockTimeoutMs() {
  return g_write_lock_timeout_ms.load();
}

void SetWriteLockTimeoutMs(int milliseconds) {
  g_write_lock_timeout_ms = milliseconds;
}

void InjectFailure(std::string_view call, JET_ERR code) {
  auto& failures = GetFailures();
  std::lock_guard lock(failures.mutex);
  if (call.empty()) {
    failures.next.clear();
  } else {
    failures.next[std::string(call)] = code;
  }
  failures.any = !failures.next.empty();
}

}  // namespace platform::esent
