#include "velta/updates/bases_info.h"

#include <cctype>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/error.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "tool/system/error.h"

namespace VELTA::BL {

namespace {

constexpr const char* kSource = "tool/avdb/mirta_bases_info";
// The status line is a count and a date: a longer first line is no status.
constexpr std::size_t kMaxLine = 4096;

// The whole text must be a decimal number (an empty one counts as 0 only
// where the caller says so).
long long Ston(const std::string& text, int line) {
  if (text.empty()) cctool::ThrowError(0, "ston(): conversion failed", kSource, line);
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) cctool::ThrowError(0, "ston(): conversion failed", kSource, line);
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i])) || value > 0x7FFFFFFFll)
      cctool::ThrowError(0, "ston(): conversion failed", kSource, line);
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Characters [from, from + count) of the date; a short date has nothing there.
long long DatePart(const std::string& date, std::size_t from, std::size_t count, int line) {
  if (date.size() < from) cctool::ThrowError(0, "ston(): conversion failed", kSource, line);
  return Ston(date.substr(from, count), line);
}

}  // namespace

bool ReadBasesInfo(const std::wstring& path, BasesInfo& info) {
  platform::fs::File file =
      platform::fs::File::Open(path, platform::fs::GENERIC_READ, platform::fs::OPEN_EXISTING);
  if (!file) return false;
  std::string content;
  char buffer[4096];
  for (;;) {
    std::size_t read = 0;
    if (file.Read(buffer, sizeof buffer, &read) != 0 || read == 0) break;
    content.append(buffer, read);
    if (content.find('\n') != std::string::npos || content.size() > kMaxLine) break;
  }
  const std::size_t end = content.find('\n');
  if ((end == std::string::npos ? content.size() : end) > kMaxLine)
    cctool::ThrowError(0, "Failed to read from " + platform::WideToUtf8(path), kSource, __LINE__);
  std::string line = content.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() && end == std::string::npos)
    cctool::ThrowError(0, "Failed to read from " + platform::WideToUtf8(path), kSource, __LINE__);

  const std::size_t separator = line.find(';');
  const std::string records = line.substr(0, separator);
  if (separator == std::string::npos)
    cctool::ThrowError(0, "Failed to read records number", kSource, __LINE__);
  std::string date = line.substr(separator + 1);
  date = date.substr(0, date.find(';'));
  if (date.empty()) cctool::ThrowError(0, "Failed to read bases date", kSource, __LINE__);

  BasesInfo result;
  result.records = records.empty() ? 0 : static_cast<std::int32_t>(Ston(records, __LINE__));
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(DatePart(date, 0, 4, __LINE__));
  st.wMonth = static_cast<WORD>(DatePart(date, 4, 2, __LINE__));
  st.wDay = static_cast<WORD>(DatePart(date, 6, 2, __LINE__));
  st.wHour = static_cast<WORD>(DatePart(date, 8, 2, __LINE__));
  st.wMinute = static_cast<WORD>(DatePart(date, 10, 2, __LINE__));
  const auto file_time = platform::SystemTimeToFileTime(st);
  if (!file_time) error::throw_last_error(87, kSource, __LINE__);
  result.date = platform::FileTimeToUnixSeconds(*file_time);
  info = result;
  return true;
}

}  // namespace VELTA::BL
