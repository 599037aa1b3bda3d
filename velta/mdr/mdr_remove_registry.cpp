// The remove_registry task: the key is exported to a registry script in the
// tasks folder, the key or value removed, and the script handed to the backup
// store so that the removal can be undone.
#include <cpprest/json.h>

#include <system_error>

#include "platform/base/text.h"
#include "platform/fs/operations.h"
#include "platform/registry/registry.h"
#include "tool/system/error.h"
#include "tool/system/impersonation.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"
#include "tool/system/winnt5.h"
#include "tool/system/wow64.h"
#include "velta/mdr/mdr_agent.h"
#include "velta/mdr/mdr_log.h"

namespace VELTA::BL {

namespace task = Messages::MDR::task;
namespace reg = platform::registry;

namespace {

constexpr char kRegistrySource[] = "velta\\mdr\\mdr_remove_registry";

std::string ValueText(const std::optional<std::string>& value) {
  if (!value) return "<none>";
  return value->empty() ? "(Default)" : *value;
}

bool IsPathNotFound(DWORD code) {
  return code == 2 || code == 3;
}

}  // namespace

void MdrAgent::RunRemoveRegistry(const Task& t) {
  const auto& parameters = t.element->at("task_parameters");
  const std::string key = parameters.at("key").as_string();
  std::optional<std::string> value;
  if (parameters.has_field("value")) value = parameters.at("value").as_string();
  MDR_LOG(500) << "Run task: id = " << t.id << ", TTL = " << t.ttl
               << " seconds, registry [key = " << key << ", value = " << ValueText(value) << "]";

  const std::wstring wide_key = platform::Utf8ToWide(key);
  const auto slash = wide_key.find(L'\\');
  const HKEY root = winnt5::parse_registry_root(wide_key.substr(0, slash));
  std::wstring subkey = slash == std::wstring::npos ? std::wstring() : wide_key.substr(slash + 1);

  const bool wow64 = winapi::is_wow64();
  bool node32 = false;
  if (const auto at = subkey.find(L"\\WOW6432Node"); at != std::wstring::npos) {
    subkey.erase(at, 12);
    node32 = true;
  }
  const DWORD view = node32 ? reg::KEY_WOW64_32KEY : reg::KEY_WOW64_64KEY;

  const std::string backup = store_.folder() + t.id + ".reg";
  const std::wstring wide_backup = platform::Utf8ToWide(backup);
  // A script left by an interrupted earlier run of the task is the only copy
  // of what that run may have removed already: it is the backup of this run
  // too, and it is never removed when this run ends early.
  const bool existed = platform::fs::PathExists(wide_backup);
  try {
    if (existed) {
      MDR_LOG(400) << "Reusing the backup of an interrupted run: path = " << backup;
    } else {
      MDR_LOG(500) << "Performing backup: path = " << backup;
      if (winnt5::export_registry_key(backup, key, node32) != 0)
        throw ProductError(-1, __FILE__, __LINE__,
                           "failed to perform export operation on registry key");
    }
    if (value) {
      MDR_LOG(500) << "Remove registry value: " << ValueText(value)
                   << ", subkey = " << platform::WideToUtf8(subkey)
                   << ", WOW64 = " << MdrFlag(wow64) << ", 32-bit node = " << MdrFlag(node32);
      HKEY opened = nullptr;
      if (LONG rc = reg::RegOpenKeyEx(root, subkey, 0, reg::KEY_SET_VALUE | view, &opened); rc != 0)
        throw error::win32exception(static_cast<DWORD>(rc), kRegistrySource, __LINE__,
                                    "cannot open the specified registry key");
      const LONG rc = reg::RegDeleteValue(opened, platform::Utf8ToWide(*value));
      reg::RegCloseKey(opened);
      if (rc != 0)
        throw error::win32exception(
            static_cast<DWORD>(rc), kRegistrySource, __LINE__,
            "cannot remove the specified value from the specified registry key and subkey");
    } else {
      MDR_LOG(500) << "Delete registry key: " << platform::WideToUtf8(subkey)
                   << ", WOW64 = " << MdrFlag(wow64) << ", 32-bit node = " << MdrFlag(node32);
      // Always in the view the key was named in: the plain call of a 64-bit
      // process would delete the 64-bit key of a "\WOW6432Node" path.
      const LONG rc = reg::RegDeleteKeyEx(root, subkey, view);
      if (rc != 0)
        throw error::win32exception(
            static_cast<DWORD>(rc), kRegistrySource, __LINE__,
            "cannot delete a subkey and its values from the specified view of the registry");
    }
  } catch (const error::win32exception& e) {
    // What the interrupted run removed is gone already: its backup is
    // committed below.
    const bool removed_before = existed && IsPathNotFound(e.code());
    if (!removed_before) {
      if (!existed) winapi::delete_file_or_on_reboot(wide_backup);
      if (IsPathNotFound(e.code())) throw MDR::not_found("path not found");
      throw;
    }
  } catch (...) {
    if (!existed) winapi::delete_file_or_on_reboot(wide_backup);
    throw;
  }

  MDR_LOG(500) << "Commiting backup: path = " << backup;
  try {
    host_.AddToBackup(winapi::get_user_name(), wide_backup);
    if (wow64) {
      winapi::wow64_fs_redirection_guard redirection;
      winapi::delete_file(wide_backup);
    } else {
      winapi::delete_file(wide_backup);
    }
  } catch (const std::exception& e) {
    MDR_LOG(300) << "Failed to complete backup: reason = " << e.what()
                 << "; registry key/value deleted, exported to = " << backup;
  }
  store_.MarkProcessed(t.id);
  MDR_LOG(400) << "Task completed: id = " << t.id;
  Publish(std::make_shared<task::remove_registry::completed>(t.id));
}

}  // namespace VELTA::BL
