/*
 * Names crash dumps and writes them from the unhandled-exception filter. Everything in the name
 * but the time of day is put together beforehand, when the state is built and the folder set. The
 * filter is a plain callback, so it finds its handler through one process-wide atomic pointer,
 * which the constructor sets and the destructor clears.
 */
#include "component/process/crash_handler.h"

#include <atomic>
#include <cstdio>

#include "component/process/constants.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/module/kernel32.h"

namespace VELTA::BL {

namespace {
std::atomic<CrashHandler*> g_instance{nullptr};
}

// The program's file name without folder and extension.
static std::string ProgramName() {
  const std::wstring path = platform::GetModuleFileName();
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is
  // kept. Below, only the last extension goes: "svc.x.exe" gives "svc.x".
  std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
  if (auto dot = name.rfind(L'.'); dot != std::wstring::npos && dot != 0) name.resize(dot);
  return platform::WideToUtf8(name);
}

CrashDumpState::CrashDumpState() : pid_text_(std::to_wstring(platform::GetCurrentProcessId())) {
  prefix_ = "VELTA." + platform::WideToUtf8(constants::kProductVersion) + "_";
  suffix_ = "_" + platform::WideToUtf8(pid_text_) + "." + ProgramName() + ".FULL.dmp";
}

void CrashDumpState::Configure(std::wstring folder, bool enabled) {
  SetEnabled(enabled);
  SetFolder(std::move(folder));
}

void CrashDumpState::SetEnabled(bool enabled) {
  enabled_ = enabled;
}

void CrashDumpState::SetFolder(std::wstring folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
  // The time of day is taken at the crash; the rest of the name now.
  writer_.Prepare(folder_, prefix_, suffix_);
}

std::wstring CrashDumpState::Folder() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

// For "05.17_14.30" in process 1234 of svc.exe: "VELTA.3.12.1.399_05.17_14.30_1234.svc.FULL.dmp".
std::string CrashDumpState::DumpName(const std::string& time_text) const {
  return prefix_ + time_text + suffix_;
}

void CrashDumpState::WriteCrashDump(platform::EXCEPTION_POINTERS* pointers) const {
  constexpr DWORD kCallbackReturnedWhileImpersonating = 0xC0000710;
  if (pointers != nullptr && pointers->ExceptionRecord != nullptr &&
      pointers->ExceptionRecord->ExceptionCode == kCallbackReturnedWhileImpersonating)
    return;
  // The folder mutex is not taken here: the crashing thread may already hold it in SetFolder and
  // would wait for itself forever.
  if (!Enabled()) return;
  writer_.Write(pointers);
}

CrashHandler::CrashHandler() {
  previous_ = platform::SetUnhandledExceptionFilter(&CrashHandler::Filter);
  g_instance.store(this);
  platform::InstallFatalSignalHandlers();
}

CrashHandler::~CrashHandler() {
  platform::UninstallFatalSignalHandlers();
  CrashHandler* self = this;
  // Clears the pointer only while it still names this handler, so one installed later stays
  // registered.
  g_instance.compare_exchange_strong(self, nullptr);
  platform::SetUnhandledExceptionFilter(previous_);
}

CrashHandler* CrashHandler::Instance() {
  return g_instance.load();
}

LONG CrashHandler::Filter(platform::EXCEPTION_POINTERS* pointers) {
  CrashHandler* handler = g_instance.load();
  if (handler == nullptr) return platform::EXCEPTION_CONTINUE_SEARCH;
  handler->state_.WriteCrashDump(pointers);
  // The previous filter also runs when no dump was written, and its answer becomes the result.
  if (handler->previous_ != nullptr) return handler->previous_(pointers);
  return platform::EXCEPTION_CONTINUE_SEARCH;
}

DummyModule::DummyModule() : thread_id(platform::GetCurrentThreadId()) {}

}  // namespace VELTA::BL
