// LoadConnectorAndWait and UnloadConnectorAndWait: switch the connector's
// "Enabled" value and tell the network agent, waiting for its answer.
#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/registry_helper.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/common/test_hooks.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/service_control.h"
#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/registry/registry.h"
#include "platform/threading/sync.h"
#include "tool/system/codepage.h"

namespace rz {

namespace reg = platform::registry;

constexpr const wchar_t* kNodrelService = L"qvnodrel";
constexpr const wchar_t* kNodrelKey = L"SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0";

class NodrelNotification {
 public:
  NodrelNotification(const std::wstring& connector_key, logging::ILog& log)
      : connector_key_(connector_key), log_(log) {
    if (connector_key_.empty())
      throw setup::Exception(setup::kInvalidDataCode, L"Connector registry path is empty!");
    utility::CheckRegistryPath(
        utility::registry_helper::RegistryKeyLocation(L"HKLM", connector_key_, false));
  }

  bool LoadAndNotify() { return Switch(true, L"rz::NodrelNotification::LoadAndNotify"); }
  bool UnloadAndNotify() { return Switch(false, L"rz::NodrelNotification::UnloadAndNotify"); }

  bool ToggleEnabled(bool enable) {
    logging::ScopedLogger log(L"rz::NodrelNotification::ToggleEnabled", log_);
    HKEY key =
        utility::registry_helper::MakeKeyAccess(1)->Open(HKEY_LOCAL_MACHINE, connector_key_, 0);
    const bool written = WriteDwordToRegistry(key, L"Enabled", enable ? 1 : 0);
    reg::RegCloseKey(key);
    if (!written)
      log.Log(std::wstring(L"Warning: failed to ") + (enable ? L"enable" : L"disable") +
              L" connector!");
    return written;
  }

  bool NotifyNodrel() {
    logging::ScopedLogger log(L"rz::NodrelNotification::NotifyNodrel", log_);
    HKEY key = utility::registry_helper::MakeKeyAccess(0)->Open(HKEY_LOCAL_MACHINE, kNodrelKey,
                                                                reg::KEY_WRITE | reg::KEY_NOTIFY);
    if (key == nullptr) {
      log.Log(std::wstring(L"There is no registry key [") + kNodrelKey + L"]. Nothing to do.");
      return true;
    }
    bool result = true;
    try {
      const bool running = is_service_running(kNodrelService);
      // What the key holds once our value is written: an answer is any
      // other change, whether it comes before the wait is armed or after.
      Values expected = ReadValues(key);
      const BYTE one[4] = {1, 0, 0, 0};
      expected[L"CONNINSTALLED"] = {reg::REG_DWORD, std::vector<BYTE>(one, one + 4)};
      if (!WriteDwordToRegistry(key, L"ConnInstalled", 1)) {
        log.Log(L"Warning: failed to notify nodrel!");
        result = false;
      } else if (!running) {
        log.Log(L"Nodrel service is not installed or not running. No need to wait.");
      } else if (!WaitForUnload(key, &expected)) {
        log.Log(L"Warning: failed to notify nodrel!");
        result = false;
      }
    } catch (...) {
      reg::RegCloseKey(key);
      throw;
    }
    reg::RegCloseKey(key);
    return result;
  }

  // The key's values by upper-cased name: type and data.
  using Values = std::map<std::wstring, std::pair<DWORD, std::vector<BYTE>>>;
  static Values ReadValues(HKEY key) {
    Values values;
    for (DWORD index = 0;; ++index) {
      std::wstring name;
      DWORD type = 0;
      std::vector<BYTE> data;
      if (reg::RegEnumValue(key, index, &name, &type, &data) != ERROR_SUCCESS) break;
      for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
      values[name] = {type, std::move(data)};
    }
    return values;
  }

  // `expected`: what the key holds when no answer has come yet; a key that
  // differs once the notification is armed has been answered already.
  bool WaitForUnload(HKEY key, const Values* expected = nullptr) {
    logging::ScopedLogger log(L"rz::NodrelNotification::WaitForUnload", log_);
    HANDLE event = platform::threading::CreateEvent(true, false);
    if (event == nullptr) {
      setup::LogError(platform::GetLastError(), L"Error: Failed to create event", log);
      return false;
    }
    bool changed = false;
    setup::test_hooks::Reached(L"rz::NodrelNotification::BeforeArm");
    const LONG armed =
        reg::RegNotifyChangeKeyValue(key, false, reg::REG_NOTIFY_CHANGE_LAST_SET, event, true);
    if (armed != ERROR_SUCCESS) {
      setup::LogError(static_cast<DWORD>(armed), L"Error: RegNotifyChangeKeyValue failed.", log);
    } else if (expected != nullptr && ReadValues(key) != *expected) {
      log.Log(L"Change has occurred.");
      changed = true;
    } else {
      log.Log(L"Waiting for a change in the specified key...");
      const DWORD wait = platform::threading::WaitForSingleObject(event, wait_milliseconds);
      if (wait == 0) {
        log.Log(L"Change has occurred.");
        changed = true;
      } else if (wait == WAIT_TIMEOUT) {
        log.Log(L"Timeout.");
      } else {
        setup::LogError(platform::GetLastError(), L"Error in WaitForSingleObject", log);
      }
    }
    platform::CloseHandle(event);
    return changed;
  }

  bool WriteDwordToRegistry(HKEY key, const std::wstring& name, DWORD value) {
    const LONG result = reg::SetDwordValue(key, name, value);
    if (result == ERROR_SUCCESS) return true;
    logging::ScopedLogger log(L"rz::NodrelNotification::WriteDwordToRegistry", log_);
    setup::LogError(static_cast<DWORD>(result), L"Error: RegSetValueExW failed.", log);
    return false;
  }

  // How long the agent has to answer.
  static constexpr DWORD wait_milliseconds = 30000;

 private:
  bool Switch(bool enable, const wchar_t* scope) {
    logging::ScopedLogger log(scope, log_);
    try {
      const bool toggled = ToggleEnabled(enable);
      const bool notified = NotifyNodrel();
      return toggled && notified;
    } catch (const std::exception& error) {
      log.Log(
          std::wstring(enable ? L"Failed to load connector. " : L"Failed to unload connector. ") +
          conv_to_wchar(error.what()));
      return false;
    }
  }

  std::wstring connector_key_;
  logging::ILog& log_;
};

UINT RunConnectorAction(pindra::MSIHANDLE install, const wchar_t* name, bool load) {
  setup::Session session(install, name);
  try {
    NodrelNotification notification(session.GetCustomActionData(), session.log);
    const bool done = load ? notification.LoadAndNotify() : notification.UnloadAndNotify();
    if (!done) service_maintenance::StopService(kNodrelService, session.log);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Error: " + conv_to_wchar(error.what()));
    service_maintenance::StopService(kNodrelService, session.log);
    return pindra::kFailure;
  }
}

}  // namespace rz

PINDRA_EXPORT UINT LoadConnectorAndWait(pindra::MSIHANDLE install) {
  return rz::RunConnectorAction(install, L"LoadConnectorAndWait", true);
}

PINDRA_EXPORT UINT UnloadConnectorAndWait(pindra::MSIHANDLE install) {
  return rz::RunConnectorAction(install, L"UnloadConnectorAndWait", false);
}
