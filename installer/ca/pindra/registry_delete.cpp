#include "installer/ca/pindra/registry_delete.h"

#include <cwctype>
#include <stdexcept>
#include <vector>

#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/helpers.h"
#include "installer/ca/common/input_checks.h"
#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "installer/ca/pindra/windows_helpers.h"
#include "platform/base/system_info.h"
#include "tool/system/codepage.h"

namespace utility::registry_helper {

namespace reg = platform::registry;

constexpr REGSAM kDelete = 0x00010000;

const RegistryDeleteFunctions& RegistryDeleteFunctions::Instance() {
  static const RegistryDeleteFunctions functions = [] {
    RegistryDeleteFunctions table;
    platform::HMODULE advapi =
        pindra::LoadSystemLibrary(pindra::GetSystemFolder(), L"advapi32.dll");
    table.has_delete_key_ex = platform::GetProcAddress(advapi, "RegDeleteKeyExW") != nullptr;
    table.has_delete_tree = platform::GetProcAddress(advapi, "RegDeleteTreeW") != nullptr;
    return table;
  }();
  return functions;
}

LONG RegistryDeleteFunctions::DeleteKeyEx(HKEY parent, const std::wstring& path, bool x64) const {
  if (!has_delete_key_ex) throw std::logic_error("RegDeleteKeyExW doesn't exist!");
  return reg::RegDeleteKeyEx(parent, path, x64 ? reg::KEY_WOW64_64KEY : reg::KEY_WOW64_32KEY);
}

LONG RegistryDeleteFunctions::DeleteTree(HKEY key, const std::wstring& subkey) const {
  if (!has_delete_tree) throw std::logic_error("RegDeleteTreeW doesn't exist!");
  return reg::RegDeleteTree(key, subkey);
}

DeleteEntryStrategy::DeleteEntryStrategy(const RegistryKeyLocation& location, logging::ILog& log)
    : location_(location), log_(L"", log), functions_(&RegistryDeleteFunctions::Instance()) {}

bool DeleteEntryStrategy::DeleteKey(bool if_empty) {
  logging::ScopedLogger log(L"utility::registry_helper::DeleteEntryStrategy::DeleteKey", log_);
  HKEY key = nullptr;
  try {
    log.Log(L"Deleting key " + location_.display() + L"...");
    key = MakeKeyAccess(0)->Open(location_.root(), location_.key(),
                                 kDelete | reg::KEY_QUERY_VALUE | reg::KEY_SET_VALUE |
                                     reg::KEY_ENUMERATE_SUB_KEYS | location_.view());
    if (key == nullptr) {
      log.Log(L"The key " + location_.display() + L" doesn't exist. Nothing to do!");
      return true;
    }
    const KeyInfoResult info = KeyInfo(location_.root(), location_.key(), location_.x64());
    bool result = true;
    // Information that cannot be read counts as a key that is not empty.
    if (!if_empty || (info.result == 0 && info.values == 0 && info.subkeys == 0)) {
      result = DeleteKeyWithContent(key, info);
    } else {
      log.Log(L"The ifEmpty flag is set! The key " + location_.display() +
              L" is not empty. It won't be deleted!");
    }
    reg::RegCloseKey(key);
    return result;
  } catch (const std::exception& error) {
    if (key) reg::RegCloseKey(key);
    log.Log(conv_to_wchar(error.what()));
    return false;
  }
}

bool DeleteEntryStrategy::DeleteKeyWithContent(HKEY key, const KeyInfoResult& info) {
  if (!DeleteSubkeysAndValues(key, info) || !DeleteVeryKey(key, info)) return false;
  logging::ScopedLogger log(L"utility::registry_helper::DeleteEntryStrategy::DeleteKeyWithContent",
                            log_);
  log.Log(L"The key " + location_.display() + L" removed successfully.");
  return true;
}

bool DeleteEntryStrategy::DeleteValue() {
  logging::ScopedLogger log(L"utility::registry_helper::DeleteEntryStrategy::DeleteValue", log_);
  HKEY key = nullptr;
  try {
    key = MakeKeyAccess(0)->Open(location_.root(), location_.key(),
                                 reg::KEY_SET_VALUE | location_.view());
    if (key == nullptr) {
      const RegistryKeyLocation bare(location_.root_number(), location_.key(), location_.x64());
      log.Log(L"The key " + bare.display() + L" doesn't exist. Nothing to do!");
      return true;
    }
    const LONG result = reg::RegDeleteValue(key, location_.value_name());
    reg::RegCloseKey(key);
    if (result == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
      log.Log(L"The value " + location_.display() + L" doesn't exist. Nothing to do!");
      return true;
    }
    if (result != ERROR_SUCCESS) {
      setup::LogError(static_cast<DWORD>(result),
                      L"Error: Failed to delete value " + location_.display(), log);
      return false;
    }
    log.Log(L"The value " + location_.display() + L" removed successfully.");
    return true;
  } catch (const std::exception& error) {
    if (key) reg::RegCloseKey(key);
    log.Log(conv_to_wchar(error.what()));
    return false;
  }
}

bool DeleteEntryStrategy::KeyDeleted(LONG result, const wchar_t* scope) {
  if (result == ERROR_SUCCESS) return true;
  logging::ScopedLogger log(scope, log_);
  setup::LogError(static_cast<DWORD>(result), L"Error deleting key " + location_.display() + L":",
                  log);
  return false;
}

namespace {

class DeleteEntryVistaStrategy : public DeleteEntryStrategy {
 public:
  using DeleteEntryStrategy::DeleteEntryStrategy;
  bool DeleteSubkeysAndValues(HKEY key, const KeyInfoResult&) override {
    const LONG result = functions_->DeleteTree(key, L"");
    if (result == ERROR_SUCCESS) return true;
    logging::ScopedLogger log(
        L"utility::registry_helper::DeleteEntryVistaStrategy::DeleteSubkeysAndValues", log_);
    setup::LogError(static_cast<DWORD>(result),
                    L"Error deleting key tree " + location_.display() + L":", log);
    return false;
  }
  bool DeleteVeryKey(HKEY, const KeyInfoResult&) override {
    return KeyDeleted(functions_->DeleteKeyEx(location_.root(), location_.key(), location_.x64()),
                      L"utility::registry_helper::DeleteEntryVistaStrategy::DeleteVeryKey");
  }
};

// The older systems' walk: children first, each through a silent strategy
// of the same kind.
template <class Self>
class RecursiveStrategy : public DeleteEntryStrategy {
 public:
  using DeleteEntryStrategy::DeleteEntryStrategy;
  bool DeleteSubkeysAndValues(HKEY key, const KeyInfoResult& info) override {
    std::vector<std::wstring> children;
    const DWORD count = info.result == 0 ? info.subkeys : 0;
    for (DWORD index = 0; index < count; ++index) {
      std::wstring name;
      if (reg::RegEnumKeyEx(key, index, &name) != ERROR_SUCCESS) break;
      children.push_back(location_.key() + L"\\" + name);
    }
    bool result = true;
    for (const std::wstring& child : children) result = DeleteSubkey(child) && result;
    if (!result) {
      logging::ScopedLogger log(
          L"utility::registry_helper::DeleteEntry2003Strategy::DeleteSubkeysAndValues", log_);
      log.Log(L"Error deleting key tree " + location_.display() + L"!");
    }
    return result;
  }
  virtual bool DeleteSubkey(const std::wstring& child) {
    const RegistryKeyLocation location(location_.root_number(), child, location_.x64());
    Self strategy(location, logging::NullLog::Instance());
    return strategy.DeleteKey(false);
  }
};

class DeleteEntry2003Strategy : public RecursiveStrategy<DeleteEntry2003Strategy> {
 public:
  using RecursiveStrategy::RecursiveStrategy;
  bool DeleteVeryKey(HKEY, const KeyInfoResult&) override {
    return KeyDeleted(functions_->DeleteKeyEx(location_.root(), location_.key(), location_.x64()),
                      L"utility::registry_helper::DeleteEntryVistaStrategy::DeleteVeryKey");
  }
};

class DeleteEntryXpX86Strategy : public RecursiveStrategy<DeleteEntryXpX86Strategy> {
 public:
  using RecursiveStrategy::RecursiveStrategy;
  bool DeleteVeryKey(HKEY, const KeyInfoResult&) override {
    return KeyDeleted(reg::RegDeleteKey(location_.root(), location_.key()),
                      L"utility::registry_helper::DeleteEntryXpX86Strategy::DeleteVeryKey");
  }
};

}  // namespace

std::unique_ptr<DeleteEntryStrategy> DeleteEntryFactory(const RegistryKeyLocation& location,
                                                        logging::ILog& parent) {
  logging::ScopedLogger log(L"utility::registry_helper::DeleteEntryFactory", parent);
  const RegistryDeleteFunctions& functions = RegistryDeleteFunctions::Instance();
  if (!functions.has_delete_key_ex) {
    log.Log(L"Only RegDeleteKey exists - using DeleteEntryXpX86Strategy!");
    return std::make_unique<DeleteEntryXpX86Strategy>(location, parent);
  }
  if (functions.has_delete_tree) {
    log.Log(L"RegDeleteTree exists - using DeleteEntryVistaStrategy!");
    return std::make_unique<DeleteEntryVistaStrategy>(location, parent);
  }
  log.Log(L"RegDeleteKeyEx exists - using DeleteEntry2003Strategy!");
  return std::make_unique<DeleteEntry2003Strategy>(location, parent);
}

namespace detail {

bool Flag(const std::wstring& text) {
  std::wstring lower;
  for (wchar_t c : text) lower += static_cast<wchar_t>(std::towlower(c));
  return lower == L"true" || text == L"1";
}

class RegistryKeyActionData : public setup::CustomActionData {
 public:
  explicit RegistryKeyActionData(const std::wstring& text) : CustomActionData(text, L';', L'=') {
    root_ = utility::TrimChar(Get(L"Root"), L'"');
    key_ = utility::TrimChar(Get(L"Key"), L'"');
    x64_ = Flag(Get(L"x64"));
    if_empty_ = Flag(Get(L"IfEmpty"));
    if (key_.empty()) throw setup::Exception(setup::kInvalidDataCode, L"Registry key is empty!");
  }
  virtual RegistryKeyLocation GetLocation() const { return RegistryKeyLocation(root_, key_, x64_); }
  bool if_empty() const { return if_empty_; }

 protected:
  std::wstring root_;
  std::wstring key_;
  bool x64_ = false;
  bool if_empty_ = false;
};

class RemoveRegistryValueActionData : public RegistryKeyActionData {
 public:
  explicit RemoveRegistryValueActionData(const std::wstring& text) : RegistryKeyActionData(text) {
    value_ = utility::TrimChar(Get(L"Value"), L'"');
    if (value_.empty())
      throw setup::Exception(setup::kInvalidDataCode, L"Registry value is empty!");
  }
  RegistryKeyLocation GetLocation() const override {
    return RegistryKeyLocation(root_, key_, value_, std::wstring(), x64_);
  }

 private:
  std::wstring value_;
};

}  // namespace detail

}  // namespace utility::registry_helper

namespace {

// RemoveRegistryKey and RemoveRegistryValue: the deferred data read as
// `Data`, a strategy for the running system, and `remove` on it.
template <class Data, class Remove>
UINT RunRegistryRemoval(pindra::MSIHANDLE install, const wchar_t* action, Remove remove) {
  logging::ScopedLogger log(action, std::make_shared<logging::CALogger>(install));
  try {
    const Data data(setup::GetCustomActionData(install));
    utility::CheckRegistryPath(data.GetLocation());
    auto strategy = utility::registry_helper::DeleteEntryFactory(data.GetLocation(), log);
    return remove(*strategy, data) ? pindra::kSuccess : pindra::kFailure;
  } catch (const std::exception& error) {
    log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

}  // namespace

PINDRA_EXPORT UINT RemoveRegistryKey(pindra::MSIHANDLE install) {
  namespace rh = utility::registry_helper;
  return RunRegistryRemoval<rh::detail::RegistryKeyActionData>(
      install, L"RemoveRegistryKey",
      [](rh::DeleteEntryStrategy& strategy, const rh::detail::RegistryKeyActionData& data) {
        return strategy.DeleteKey(data.if_empty());
      });
}

PINDRA_EXPORT UINT RemoveRegistryValue(pindra::MSIHANDLE install) {
  namespace rh = utility::registry_helper;
  return RunRegistryRemoval<rh::detail::RemoveRegistryValueActionData>(
      install, L"RemoveRegistryValue",
      [](rh::DeleteEntryStrategy& strategy, const rh::detail::RemoveRegistryValueActionData&) {
        return strategy.DeleteValue();
      });
}

PINDRA_EXPORT UINT CleanUdexCache(pindra::MSIHANDLE install) {
  namespace rh = utility::registry_helper;
  namespace reg = platform::registry;
  logging::ScopedLogger log(L"CleanUdexCache", std::make_shared<logging::CALogger>(install));
  try {
    static const std::wstring kPaths[] = {
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Discardable\\PostSetup\\Component"
        L" "
        L"Categories\\{56FFCC30-D398-11D0-B2AE-00A0C908FA49}\\Enum",
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Discardable\\PostSetup\\Component"
        L" "
        L"Categories64\\{56FFCC30-D398-11D0-B2AE-00A0C908FA49}\\Enum"};
    platform::SYSTEM_INFO system{};
    platform::GetNativeSystemInfo(&system);
    const bool x64 = system.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_AMD64;
    const rh::KeyInfoResult info = rh::KeyInfo(HKEY_USERS, L"", false);
    HKEY users = rh::MakeKeyAccess(0)->Open(
        HKEY_USERS, L"", reg::KEY_ALL_ACCESS | (x64 ? reg::KEY_WOW64_64KEY : reg::KEY_WOW64_32KEY));
    for (DWORD index = 0; users && info.result == 0 && index < info.subkeys; ++index) {
      std::wstring name;
      if (reg::RegEnumKeyEx(users, index, &name) != ERROR_SUCCESS) break;
      for (const std::wstring& path : kPaths) {
        const rh::RegistryKeyLocation location(L"HKEY_USERS", name + L"\\" + path, L"Implementing",
                                               L"", x64);
        try {
          rh::DeleteEntryFactory(location, log)->DeleteValue();
        } catch (const std::exception& error) {
          log.Log(L"Warning: failed to wipe out entry " + location.display() + L". " +
                  conv_to_wchar(error.what()));
        }
      }
    }
    if (users) reg::RegCloseKey(users);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    log.Log(L"Error: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}
