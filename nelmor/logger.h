// The names under which this library uses the custom-action framework's log
// sinks, and its own property setter and error line.
#pragma once

#include <string>

#include "installer/ca/common/ca_log.h"
#include "platform/base/win_types.h"
#include "platform/msi/install.h"

namespace logger {
using ILog = logging::ILog;
using NullLog = logging::NullLog;
using ScopedLogger = logging::ScopedLogger;
}  // namespace logger

namespace MsiSupport::Utility {

using MSIHANDLE = platform::msi::MSIHANDLE;
using CALogger = logging::CALogger;

// text + " code=0x" + the code in lower-case hexadecimal; no system text.
void LogError(DWORD code, const std::wstring& text, logger::ILog& log);

// MsiSetPropertyW; a failure is logged into the installer log, never thrown.
void SetProperty(MSIHANDLE install, const std::wstring& name, const std::wstring& value);

}  // namespace MsiSupport::Utility
