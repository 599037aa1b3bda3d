/*
 * Sets the process up and then hands the arguments to the command line runner, whose value becomes
 * the exit code. Tracing and crash dumps each read their own registry key, and a missing key
 * leaves that facility as it was. Both steps log standard exceptions instead of passing them on,
 * so a bad configuration does not stop the command.
 */
#include "agent/startup.h"

#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/dispatch.h"
#include "component/process/crash_handler.h"
#include "logging/configurator.h"
#include "platform/base/text.h"
#include "tool/system/file_io.h"
#include "tool/system/winreg.h"
#include "velta/detail/storage_api.h"

namespace agent {

namespace {

using platform::registry::KEY_READ;

constexpr wchar_t kTraceKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Trace";
constexpr wchar_t kCrashDumpKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\CrashDump";

void PrintBanner() {
  PrintMessageW(L"You are using the Lumetrica Ostrel Agent 3.12.1.399 command line utility.");
  PrintMessageW(L"Copyright (C) Lumetrica Lab. All rights reserved.");
  PrintMessageW(L"");
}

void ConfigureTracing() {
  try {
    if (!winapi::reg_key_exists(HKEY_LOCAL_MACHINE, kTraceKey)) return;
    const winapi::scoped_reg_key key(
        winapi::reg_open_key_checked(HKEY_LOCAL_MACHINE, kTraceKey, KEY_READ));
    logging::configurator::default_configurator().configure(
        winapi::reg_read_string_value(key.get(), L"Configuration"));
  } catch (const std::exception& e) {
    AGENT_LOG(200) << "Agent is unable to initialize trace settings: " << e.what();
  }
}

void ConfigureCrashDumps() {
  try {
    if (!winapi::reg_key_exists(HKEY_LOCAL_MACHINE, kCrashDumpKey)) return;
    const winapi::scoped_reg_key key(
        winapi::reg_open_key_checked(HKEY_LOCAL_MACHINE, kCrashDumpKey, KEY_READ));
    std::wstring folder = winapi::reg_read_string_value(key.get(), L"Folder");
    // Starts at 0, so dumps are switched on only when the query stores a nonzero value.
    DWORD enable = 0;
    winapi::reg_query_dword(key.get(), L"Enable", enable);
    if (folder.empty()) folder = winapi::get_module_file_name();
    // The folder may contain environment variables, so the text is expanded before the handler
    // gets it.
    folder = winapi::expand_environment_text(folder);
    // Without a handler instance the values read are simply dropped.
    if (auto* handler = VELTA::BL::CrashHandler::Instance()) {
      handler->State().SetEnabled(enable != 0);
      handler->State().SetFolder(folder);
    }
  } catch (const std::exception& e) {
    AGENT_LOG(200) << "Unable to initialize crash dump settings: " << e.what();
  }
}

}  // namespace

void PrepareProcess() {
  // Must stay ahead of ConfigureCrashDumps, which expands a folder that may refer to the product
  // data variable.
  VELTA::BL::SetProductDataFolderVariable();
  PrintBanner();
  ConfigureTracing();
  ConfigureCrashDumps();
}

int WMain(const std::vector<std::wstring>& arguments) {
  PrepareProcess();
  return RunCommandLine(arguments);
}

}  // namespace agent
