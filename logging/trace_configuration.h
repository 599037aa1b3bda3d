// The one entry point through which a deliverable configures logging at start:
// it reads the REG_SZ value Configuration of the Trace key and passes the text
// here unchanged. The main service also calls it when its maintenance settings
// rebuild the string.
#pragma once

#include <string>

namespace logging {

inline constexpr wchar_t kTraceKeyPath[] =
    L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Trace";  // under HKLM
inline constexpr wchar_t kTraceConfigurationValue[] = L"Configuration";

// Applies the configuration text to the process-wide configurator. Returns
// false when the text does not parse; throws what configurator::configure throws.
bool apply_trace_configuration(const std::wstring& configuration);

}  // namespace logging
