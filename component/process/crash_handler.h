// The service's unhandled-exception filter and its crash-dump state, installed
// before the entry point. The previous filter is remembered and put back when
// the handler goes away.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/base/win_types.h"
#include "platform/module/crash_filter.h"

namespace VELTA::BL {

// Crash-dump state: the dump folder (a Windows path) and the process id text.
class CrashDumpState {
 public:
  CrashDumpState();
  void Configure(std::wstring folder, bool enabled);
  std::wstring Folder() const;
  bool Enabled() const;
  const std::wstring& ProcessIdText() const { return pid_text_; }

 private:
  mutable std::mutex mutex_;
  std::wstring folder_;
  bool enabled_ = false;
  std::wstring pid_text_;
};

class CrashHandler {
 public:
  CrashHandler();
  ~CrashHandler();
  CrashHandler(const CrashHandler&) = delete;
  CrashHandler& operator=(const CrashHandler&) = delete;

  CrashDumpState& State() { return state_; }
  platform::LPTOP_LEVEL_EXCEPTION_FILTER Previous() const { return previous_; }

  // The process-wide handler (null when none is installed).
  static CrashHandler* Instance();

 private:
  static LONG Filter(platform::EXCEPTION_POINTERS* pointers);

  CrashDumpState state_;
  platform::LPTOP_LEVEL_EXCEPTION_FILTER previous_ = nullptr;
};

// The service's module object: its thread id, a shut-down time-out of 5000 ms
// and a pause of 1000 ms.
struct DummyModule {
  DummyModule();
  DWORD thread_id;
  DWORD shutdown_timeout_ms = 5000;
  DWORD pause_ms = 1000;
};

}  // namespace VELTA::BL
