/*
 * Converts between the two Windows time forms and throws TimeSystemError when the platform
 * conversion yields no value or the output pointer is null. The output is written only after both
 * checks pass.
 */
#include "component/ozu/datetime.h"

#include <cstdio>

#include "platform/base/error.h"

namespace ozu::datetime {

namespace {

types::wstring_t Ascii(const char* text) {
  types::wstring_t out;
  for (; *text; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return out;
}

}  // namespace

void SystemTimeToFileTime(const SYSTEMTIME& st, FILETIME* file_time) {
  const auto value = platform::SystemTimeToFileTime(st);
  if (!value || file_time == nullptr) {
    // The last error is set first because ResultCodeFromLastError reads it for the exception
    // below.
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    char text[128];
    std::snprintf(text, sizeof(text),
                  "Cannot convert system time to file time: %04u-%02u-%02u %02u:%02u:%02u.%03u",
                  st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    // The reported position is this fixed pair, so the display text ends in "At
    // component/ozu/datetime.h(67) ".
    throw TimeSystemError(kDateTimeSource, 67, ResultCodeFromLastError(), Ascii(text));
  }
  *file_time = platform::ToFileTime(*value);
}

void FileTimeToSystemTime(const FILETIME& file_time, SYSTEMTIME* system_time) {
  const auto value = platform::FileTimeToSystemTime(platform::ToUint64(file_time));
  if (!value || system_time == nullptr) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    // The text needs at most 50 characters, 20 digits and the terminator.
    char text[96];
    std::snprintf(text, sizeof(text), "Cannot convert a file time to system time format: %llu",
                  static_cast<unsigned long long>(platform::ToUint64(file_time)));
    throw TimeSystemError(kDateTimeSource, 74, ResultCodeFromLastError(), Ascii(text));
  }
  *system_time = *value;
}

}  // namespace ozu::datetime
