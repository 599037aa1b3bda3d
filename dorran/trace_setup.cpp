/*
 * Reads the trace configuration text from the registry under HKEY_LOCAL_MACHINE and hands it to
 * the logging library, giving up silently when the key or value cannot be read.
 */
#include "dorran/trace_setup.h"

#include <exception>
#include <string>

#include "logging/trace_configuration.h"
#include "platform/registry/registry.h"

namespace VELTA::Shared {

void ConfigureTracing() noexcept {
  using namespace platform::registry;
  try {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, logging::kTraceKeyPath, 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return;
    }
    std::wstring text;
    LONG rc = QueryStringValue(key, logging::kTraceConfigurationValue, &text);
    // Closed before the result is examined, so the return below needs no cleanup.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return;
    logging::apply_trace_configuration(text);
  } catch (const std::exception&) {
    // The previous configuration stays.
  }
}

}  // namespace VELTA::Shared
