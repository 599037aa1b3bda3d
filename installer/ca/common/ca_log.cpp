#include "installer/ca/common/ca_log.h"

#include <cwchar>
#include <utility>

#include "platform/base/local_time.h"
#include "platform/base/process_info.h"

namespace logging {

namespace msi = platform::msi;

NullLog& NullLog::Instance() {
  static NullLog* instance = new NullLog;
  return *instance;
}

std::wstring CALogger::FormatLine(unsigned long process, unsigned long thread, int hour, int minute,
                                  int second, int millisecond, const std::wstring& text) {
  wchar_t head[96];
  std::swprintf(head, 96, L"(%02lx:%04lx) [%02d:%02d:%02d:%03d]: ", process, thread, hour, minute,
                second, millisecond);
  return head + text;
}

void CALogger::Log(const std::wstring& text) {
  try {
    const platform::TimeBuffer now = platform::GetTimeBuffer();
    const auto local = platform::LocalCalendarTime(now.time);
    const std::wstring line = FormatLine(
        platform::GetCurrentProcessId(), platform::GetCurrentThreadId(), local ? local->tm_hour : 0,
        local ? local->tm_min : 0, local ? local->tm_sec : 0, now.millitm, text);
    const msi::MSIHANDLE record = msi::MsiCreateRecord(2);
    if (record == 0) return;
    msi::MsiRecordSetStringW(record, 0, L"[1]");
    msi::MsiRecordSetStringW(record, 1, line.c_str());
    msi::MsiProcessMessage(install_, msi::INSTALLMESSAGE_INFO, record);
    msi::MsiCloseHandle(record);
  } catch (...) {
    // Logging never fails an action.
  }
}

std::wstring ScopedLogger::MakePrefix(std::wstring_view name) {
  if (name.empty()) return {};
  std::wstring prefix(name);
  static const std::wstring kAnonymous = L"`anonymous-namespace'::";
  for (std::size_t at = prefix.find(kAnonymous); at != std::wstring::npos;
       at = prefix.find(kAnonymous, at)) {
    prefix.erase(at, kAnonymous.size());
  }
  return prefix + L": ";
}

ScopedLogger::ScopedLogger(std::wstring_view name, ILog& parent)
    : parent_(&parent), prefix_(MakePrefix(name)) {
  if (!prefix_.empty()) Log(L"Enter");
}

ScopedLogger::ScopedLogger(std::wstring_view name, std::shared_ptr<ILog> sink)
    : sink_(std::move(sink)), parent_(&NullLog::Instance()), prefix_(MakePrefix(name)) {
  if (!prefix_.empty()) Log(L"Enter");
}

ScopedLogger::~ScopedLogger() {
  if (!prefix_.empty()) Log(L"Exit");
}

void ScopedLogger::Log(const std::wstring& text) {
  if (sink_) {
    sink_->Log(prefix_ + text);
  } else {
    parent_->Log(prefix_ + text);
  }
}

}  // namespace logging
