#include "component/process/crash_handler.h"

#include <atomic>
#include <cstdio>

#include "platform/fs/file.h"
#include "platform/module/kernel32.h"

namespace VELTA::BL {

namespace {
std::atomic<CrashHandler*> g_instance{nullptr};
}

CrashDumpState::CrashDumpState() : pid_text_(std::to_wstring(platform::GetCurrentProcessId())) {}

void CrashDumpState::Configure(std::wstring folder, bool enabled) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
  enabled_ = enabled;
}

std::wstring CrashDumpState::Folder() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

bool CrashDumpState::Enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

CrashHandler::CrashHandler() {
  previous_ = platform::SetUnhandledExceptionFilter(&CrashHandler::Filter);
  g_instance.store(this);
}

CrashHandler::~CrashHandler() {
  CrashHandler* self = this;
  g_instance.compare_exchange_strong(self, nullptr);
  platform::SetUnhandledExceptionFilter(previous_);
}

CrashHandler* CrashHandler::Instance() {
  return g_instance.load();
}

LONG CrashHandler::Filter(platform::EXCEPTION_POINTERS* pointers) {
  CrashHandler* handler = g_instance.load();
  if (handler == nullptr) return platform::EXCEPTION_CONTINUE_SEARCH;
  const CrashDumpState& state = handler->state_;
  if (state.Enabled() && pointers != nullptr && pointers->ExceptionRecord != nullptr) {
    // No minidump writer exists here: a short crash note stands in for the dump.
    std::wstring folder = state.Folder();
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    char note[64];
    const int n = std::snprintf(note, sizeof(note), "exception 0x%08x\n",
                                static_cast<unsigned>(pointers->ExceptionRecord->ExceptionCode));
    platform::fs::CreateDirectories(folder);
    platform::fs::WriteFileBytes(folder + state.ProcessIdText() + L".crash", note, n > 0 ? n : 0);
  }
  if (handler->previous_ != nullptr) return handler->previous_(pointers);
  return platform::EXCEPTION_CONTINUE_SEARCH;
}

DummyModule::DummyModule() : thread_id(platform::GetCurrentThreadId()) {}

}  // namespace VELTA::BL
