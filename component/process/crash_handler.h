// The service's unhandled-exception filter and its crash-dump state, installed
// before the entry point together with the fatal-signal handlers. The previous
// filter is remembered, runs after the dump and is put back when the handler
// goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/base/win_types.h"
#include "platform/module/crash_filter.h"
#include "platform/module/crash_report.h"

namespace VELTA::BL {

// Crash-dump state: whether dumps are written and the dump folder (a Windows
// path). The dump file is VELTA.<version>_MM.DD_hh.mm_<pid>.<program>.FULL.dmp
// in local time.
class CrashDumpState {
 public:
  CrashDumpState();
  void Configure(std::wstring folder, bool enabled);
  void SetEnabled(bool enabled);
  void SetFolder(std::wstring folder);
  std::wstring Folder() const;
  bool Enabled() const { return enabled_.load(); }
  const std::wstring& ProcessIdText() const { return pid_text_; }
  // The dump's name for a local time ("MM.DD_hh.mm").
  std::string DumpName(const std::string& time_text) const;

  // The crash path: writes the dump unless dumps are off or the exception is
  // 0xC0000710 (a callback returned while impersonating). Allocation-free.
  void WriteCrashDump(platform::EXCEPTION_POINTERS* pointers) const;

 private:
  mutable std::mutex mutex_;
  std::wstring folder_;
  std::atomic<bool> enabled_{false};
  std::wstring pid_text_;
  std::string prefix_;
  std::string suffix_;
  platform::CrashReportWriter writer_;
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
