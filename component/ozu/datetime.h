// Conversions between the Windows system-time and file-time forms. A failure
// throws TimeSystemError naming the offending value.
#pragma once

#include "component/ozu/exception.h"
#include "platform/base/time.h"

namespace ozu::datetime {

// The source reported by the conversion errors.
inline constexpr const char* kDateTimeSource = "component/ozu/datetime.h";

void SystemTimeToFileTime(const SYSTEMTIME& system_time, FILETIME* file_time);
void FileTimeToSystemTime(const FILETIME& file_time, SYSTEMTIME* system_time);

}  // namespace ozu::datetime
