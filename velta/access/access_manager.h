// The access manager of the main service: the product access rights a
// control-interface caller holds, the product password, and the access lists
// of the product's services, applied again whenever the ProductPermission or
// Password section changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/sharded_shared_mutex.h"
#include "platform/security/token.h"
#include "settings/settings_ser/product_settings.h"
#include "tool/system/authorization.h"
#include "tool/system/sync.h"
#include "velta/access/access_manager_agent.h"
#include "velta/detail/settings_signals.h"

namespace tool::crypt {
class algorithm_provider;
}

namespace VELTA::BL {

// The scope of the default texts and of the all-bits check's log line.
struct AccessManager {
  static std::wstring DefaultProductRights();
  static std::wstring DefaultServiceRights();
};

// Both texts at their defaults.
Settings::ProductPermissionSettings DefaultProductPermissionSettings();

// The services whose DACL the ServiceRights text sets, in this order.
inline constexpr const wchar_t* kProtectedServices[] = {L"velta", L"tiburn", L"dorran"};

class AccessManagerImpl {
 public:
  explicit AccessManagerImpl(AccessManagerAgent& agent);
  ~AccessManagerImpl();
  AccessManagerImpl(const AccessManagerImpl&) = delete;
  AccessManagerImpl& operator=(const AccessManagerImpl&) = delete;

  // Connects to the settings changes, then loads the rights and the password settings.
  void Init();
  void Close();

  // Whether the calling thread's token holds every bit of mask, or one of
  // them (MAXIMUM_ALLOWED: any right). False, with a level-100 line, on any
  // failure, also on a thread that does not impersonate.
  bool CheckPrivileges(std::uint32_t mask);
  bool CheckAnyPrivileges(std::uint32_t mask);

  // Whether the product password protects the service.
  bool IsNeedCredential();
  // Protection off: true, the digest left alone. On: true only for the
  // password of the stored digest with the current salt; the stored digest
  // then goes to `digest` for the caller's context.
  bool CheckPassword(const std::wstring& password, std::wstring& digest);
  // Whether a context's digest is the stored one (always, with protection off;
  // never, when no digest is stored).
  bool CheckCurrentDigest(const std::wstring& digest);
  void SetPasswordSettings(const Settings::PasswordSettings& settings);

  void LoadPasswordSettings();
  void LoadPermissions();
  void OnSettingsChanged(const ApplicationSettingsChangedSignal& signal);

  // Throws product error 22 for an empty text; a text that fails to apply
  // throws and leaves the rights in force.
  void SetUserAccessRights(const std::wstring& decorated);
  // Whether a product rights text would apply, before it is stored: throws
  // what SetUserAccessRights would (product error 22 for an empty text, 6 for
  // rights that leave the service's own account without any, product error
  // 1336 or the conversion's code for a text that does not convert), the
  // rights in force left as they are.
  void CheckUserAccessRights(const std::wstring& decorated);
  // Product error 22 for an empty text, 23 when the text cannot be applied;
  // a service whose DACL cannot be set is logged and skipped.
  void SetServiceRights(const std::wstring& decorated);

  // The legacy digest: 128 upper-case digits of 1000 PBKDF2 rounds.
  std::wstring HashPassword(const std::wstring& password, const std::vector<std::uint8_t>& salt);
  // The effective PasswordSalt decoded from hexadecimal text.
  std::vector<std::uint8_t> GetPasswordSalt();

 private:
  // Sets `rights` to a product rights text, checked to leave the service's
  // own account a right.
  void BuildUserAccessRights(const std::string& sddl,
                             winapi::authorization::private_security& rights);

  // The effective PasswordHash, read under the shared lock.
  std::wstring StoredDigest();

  // Rights checks take the shared side, from any number of control threads
  // at once; a change of the rights the exclusive one.
  platform::ShardedSharedMutex mutex_;
  tool::sync::rw_mutex password_mutex_;
  AccessManagerAgent& agent_;
  winapi::authorization::private_security product_rights_;
  platform::security::Token own_token_;
  Settings::PasswordSettings password_settings_;
  std::shared_ptr<tool::crypt::algorithm_provider> hash_provider_;
  SignalConnection connection_;
};

}  // namespace VELTA::BL
