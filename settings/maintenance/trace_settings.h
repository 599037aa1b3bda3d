// Turns the Maintenance section into what the diagnostics read: the logging
// configuration text, the Trace "Configuration" registry value every
// deliverable configures its logging from at start, and the CrashDump
// registry values of the crash-dump handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"
#include "settings/settings_ser/application_settings.h"

namespace VELTA::BL {

inline constexpr wchar_t kTraceKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Trace";
inline constexpr wchar_t kCrashDumpKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\CrashDump";

// Why a trace or dump folder cannot be used, or an empty text when it can. The
// folders go verbatim into the configuration text and decide where the
// service writes, so a folder must be empty (the default place) or an
// absolute local folder (drive letter, after expanding environment variables),
// and must not hold ';', ')' or control characters, which would change the
// structure of the configuration text.
std::wstring CheckDiagnosticFolder(std::wstring_view folder);

// The logging configuration text for the values in force. Throws
// std::invalid_argument when the trace folder in force fails CheckDiagnosticFolder.
std::wstring BuildTraceConfiguration(const Settings::MaintenanceSettings& settings);

// Writes the Trace "Configuration" value (REG_SZ with its terminator).
// extra_access is OR-ed into the access mask (0 or KEY_WOW64_64KEY). True only
// when the key could be opened or created and the value was written.
bool WriteTraceConfiguration(const std::wstring& text, REGSAM extra_access);

// Writes CrashDump "Enable" (REG_DWORD) and "Folder" (REG_SZ, as stored).
// True only when the key could be opened or created and both values were
// written. Throws std::invalid_argument, writing nothing, when the dump folder
// in force fails CheckDiagnosticFolder.
bool WriteCrashDumpSettings(const Settings::MaintenanceSettings& settings, REGSAM extra_access);

// The folder the crash-dump handler gets: the dump folder in force or, when it
// is empty, the folder of the executable; environment variables expanded.
std::wstring EffectiveDumpFolder(const Settings::MaintenanceSettings& settings);

// What a reconfiguration did.
struct ReconfigureOutcome {
  bool loaded = false;              // the Maintenance section could be read
  bool logging_applied = false;     // the running process took the new configuration
  bool trace_written = false;       // Trace "Configuration" written (every view)
  bool crash_dump_written = false;  // CrashDump values written (every view)
  bool crash_handler_set = false;   // the process-wide crash-dump handler was configured
  bool Succeeded() const {
    return loaded && logging_applied && trace_written && crash_dump_written;
  }
};

// Fills the Maintenance section; false when it cannot be read.
using MaintenanceLoader = std::function<bool(Settings::MaintenanceSettings&)>;

// The agent's reaction to a change of the Maintenance section: rebuilds the
// logging configuration and applies it to the running process at once, writes
// the registry values (again to the 64-bit view under 32-bit emulation) and
// configures the crash-dump handler. Never throws; every failure is logged and
// shows in the outcome. An unsafe trace folder leaves logging and the Trace
// value as they were; an unsafe dump folder leaves the crash-dump values and
// the handler as they were.
ReconfigureOutcome ReconfigureCrashDumpAndTraceSubsystems(const MaintenanceLoader& load);

}  // namespace VELTA::BL
