// The hooks test control reaches: injected failures and the write-lock wait.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/esent/engine.h"

namespace platform::esent {

namespace {

// A call still to come of one function: it fails with `code`, or `hook` runs
// at its start, once `remaining` further calls of the function have begun.
struct Pending {
  std::string call;
  int remaining = 1;
  JET_ERR code = JET_errSuccess;
  std::function<void()> hook;
};

struct Failures {
  std::mutex mutex;
  std::vector<Pending> pending;
};

Failures& GetFailures() {
  static auto* failures = new Failures();
  return *failures;
}

std::atomic<int> g_write_lock_timeout_ms{2000};

}  // namespace

std::atomic<bool> g_injections_pending{false};

JET_ERR TakePendingInjection(std::string_view call) {
  auto& failures = GetFailures();
  JET_ERR code = JET_errSuccess;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(failures.mutex);
    auto& pending = failures.pending;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->call != call || --it->remaining > 0) {
        ++it;
        continue;
      }
      if (it->hook) {
        hooks.push_back(std::move(it->hook));
      } else {
        code = it->code;
      }
      it = pending.erase(it);
    }
    g_injections_pending = !pending.empty();
  }
  // Outside the lock: a hook may call the API itself.
  for (auto& hook : hooks) hook();
  return code;
}

int WriteLockTimeoutMs() {
  return g_write_lock_timeout_ms.load();
}

void SetWriteLockTimeoutMs(int milliseconds) {
  g_write_lock_timeout_ms = milliseconds;
}

void InjectFailure(std::string_view call, JET_ERR code, int nth) {
  auto& failures = GetFailures();
  std::lock_guard lock(failures.mutex);
  auto& pending = failures.pending;
  if (call.empty()) {
    pending.clear();
  } else if (nth > 0) {
    // A later failure of the same call replaces the one it meets.
    auto same = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) {
      return !p.hook && p.call == call && p.remaining == nth;
    });
    if (same != pending.end()) {
      same->code = code;
    } else {
      pending.push_back(Pending{std::string(call), nth, code, nullptr});
    }
  }
  g_injections_pending = !pending.empty();
}

void InjectHook(std::string_view call, int nth, std::function<void()> hook) {
  if (call.empty() || nth <= 0 || !hook) return;
  auto& failures = GetFailures();
  std::lock_guard lock(failures.mutex);
  failures.pending.push_back(Pending{std::string(call), nth, JET_errSuccess, std::move(hook)});
  g_injections_pending = true;
}

}  // namespace platform::esent
