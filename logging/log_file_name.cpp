/*
 * Builds log file names from the executable's name, the local time and the process id, so that
 * runs of one program get separate files.
 */
#include "logging/log_file_name.h"

#include <cwchar>

#include "platform/base/local_time.h"
#include "platform/base/process_info.h"

namespace logging::detail {

std::wstring program_name() {
  std::wstring path = platform::GetModuleFileName();
  const auto sep = path.find_last_of(L":\\/");
  if (sep != std::wstring::npos) path.erase(0, sep + 1);
  // Searched after the folder is gone, so a dot in a folder name does not count; "tool.x.exe"
  // becomes "tool.x".
  const auto dot = path.rfind(L'.');
  if (dot != std::wstring::npos) path.erase(dot);
  return path;
}

std::wstring log_file_stamp(const log_time_buffer& now, std::uint32_t process_id) {
  // Stays zeroed if the conversion fails, which gives "_19000100_000000".
  std::tm tm{};
  if (auto local = platform::LocalCalendarTime(now.time)) tm = *local;
  wchar_t out[64];
  // Milliseconds are not padded: 09:05:03 and 7 ms give "0905037".
  std::swprintf(out, 64, L"_%04d%02d%02d_%02d%02d%02d%u_%x", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(now.millitm),
                static_cast<unsigned>(process_id));
  return out;
}

std::wstring log_file_path(const std::wstring& folder) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  path += program_name();
  path += log_file_stamp(current_time_buffer(), platform::GetCurrentProcessId());
  path += L".log";
  return path;
}

}  // namespace logging::detail
