/*
 * Keeps two independent pieces of state, the product rights under mutex_ and the password settings
 * under password_mutex_, and answers access questions from them. Init subscribes to settings
 * changes and loads both; later signals run the same load methods again for the section that
 * changed. Rights texts are undecorated, built into a local object and tested against the
 * service's own token before they replace the rights in force. Service rights are not kept here
 * but written straight to the services. The checks turn exceptions into a refusal, while the
 * setters throw and the load methods log.
 */
#include "velta/access/access_manager.h"

#include <memory>
#include <shared_mutex>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/security/private_object_security.h"
#include "platform/security/sddl.h"
#include "tool/system/codepage.h"
#include "tool/system/error.h"
#include "tool/system/hex_string.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi_service.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/access/decorated_sddl.h"
#include "velta/access/password_digest.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"

namespace VELTA::BL {

namespace sec = platform::security;

namespace {

constexpr const char* kSource = "velta\\accessmanager";
// The specific product rights: a text that leaves the service's own account
// none of them would lock the service out of its own control interface.
constexpr std::uint32_t kSpecificRights = 0x7FE;

// Undecorates the text for one of the setters; false when names stayed
// unresolved while the service stops, so that nothing is applied.
bool UndecorateToApply(const std::wstring& decorated, std::string& sddl, AccessManagerAgent& agent,
                       const char* failed, const char* skipped) {
  // A false result still leaves a usable text in sddl, with the stored SIDs in place of the
  // unknown names. That text is applied while the service runs and dropped only during shutdown. A
  // malformed decoration throws through here instead.
  if (UndecorateSddl(decorated, sddl)) return true;
  VELTA_BL_LOG(200) << failed;
  if (!agent.IsShuttingDown()) return true;
  VELTA_BL_LOG(300) << skipped;
  return false;
}

[[noreturn]] void RaiseEmpty() {
  VELTA_BL_LOG(200) << "buffer with user access rights is empty";
  throw ProductError(22, kSource, __LINE__, std::string());
}

}  // namespace

std::wstring AccessManager::DefaultProductRights() {
  return Settings::kDefaultProductRights;
}

std::wstring AccessManager::DefaultServiceRights() {
  return Settings::kDefaultServiceRights;
}

Settings::ProductPermissionSettings DefaultProductPermissionSettings() {
  return Settings::ProductPermissionSettings{};
}

// The token is opened once here, and each later build of the rights is tested against it.
AccessManagerImpl::AccessManagerImpl(AccessManagerAgent& agent)
    : agent_(agent),
      own_token_(winapi::authorization::open_effective_token()),
      hash_provider_(tool::crypt::get_hash_provider()) {}

AccessManagerImpl::~AccessManagerImpl() {
  Close();
}

void AccessManagerImpl::Init() {
  // Subscribing comes before loading, so that a change made between the two steps is not missed.
  // The handler captures this, so the connection must be cut before the object goes away, which
  // the destructor does through Close.
  connection_ = agent_.GetSignalCommutator().Subscribe(
      [this](const ApplicationSettingsChangedSignal& signal) { OnSettingsChanged(signal); });
  LoadPermissions();
  LoadPasswordSettings();
}

void AccessManagerImpl::Close() {
  connection_.Disconnect();
}

// With mask 0x6 and a caller that holds only 0x2, this returns false and CheckAnyPrivileges
// returns true.
bool AccessManagerImpl::CheckPrivileges(std::uint32_t mask) {
  try {
    std::shared_lock lock(mutex_);
    return product_rights_.check_all(mask);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(100) << "AccessManager::CheckPrivileges failed: " << e.what();
    return false;
  }
}

bool AccessManagerImpl::CheckAnyPrivileges(std::uint32_t mask) {
  try {
    std::shared_lock lock(mutex_);
    return product_rights_.check_any(mask);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(100) << "internal error occured: " << e.what();
    return false;
  }
}

bool AccessManagerImpl::IsNeedCredential() {
  tool::sync::rw_scoped_lock lock(password_mutex_);
  lock.lock_shared();
  return password_settings_.UsePassword.Get();
}

// Returns a copy, so that the slow derivation in CheckPassword can use it after the lock is
// released.
std::wstring AccessManagerImpl::StoredDigest() {
  tool::sync::rw_scoped_lock lock(password_mutex_);
  lock.lock_shared();
  return password_settings_.PasswordHash.Get();
}

// The caller's digest is written only after a successful match with protection on. An exception on
// the way, for example while fetching the salt, counts as a wrong password.
bool AccessManagerImpl::CheckPassword(const std::wstring& password, std::wstring& digest) {
  try {
    if (!IsNeedCredential()) {
      VELTA_BL_LOG(400) << "CheckPassword:: !IsNeedCredential()";
      return true;
    }
    const std::vector<std::uint8_t> salt = GetPasswordSalt();
    const std::wstring stored = StoredDigest();
    // The derivation runs outside the lock; an empty or malformed stored
    // digest matches no password.
    if (!PasswordDigest::Verify(stored, password, salt)) return false;
    digest = stored;
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "CheckPassword failed: " << e.what();
    return false;
  }
}

// Compares texts and derives nothing, so it is cheap enough to repeat for a context that keeps the
// digest from CheckPassword. Once another hash is stored, the older digest stops matching.
bool AccessManagerImpl::CheckCurrentDigest(const std::wstring& digest) {
  tool::sync::rw_scoped_lock lock(password_mutex_);
  lock.lock_shared();
  if (!password_settings_.UsePassword.Get()) return true;
  const std::wstring& stored = password_settings_.PasswordHash.Get();
  // Without the test for empty, a context with an empty digest would match when no digest is
  // stored.
  return !stored.empty() && PasswordDigest::ConstantTimeEquals(digest, stored);
}

void AccessManagerImpl::SetPasswordSettings(const Settings::PasswordSettings& settings) {
  tool::sync::rw_scoped_lock lock(password_mutex_);
  lock.lock_exclusive();
  password_settings_ = settings;
}

void AccessManagerImpl::LoadPasswordSettings() {
  try {
    // Read into a local first: if GetSettings throws, the password settings in use stay as they
    // were, and the lock is not held during the read.
    Settings::PasswordSettings settings;
    agent_.GetSettingsManager().GetSettings(settings);
    SetPasswordSettings(settings);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "couldn't load product password settings" << e.what();
  }
}

// Each step has its own try block, so refused product rights do not keep the service rights from
// being applied.
void AccessManagerImpl::LoadPermissions() {
  Settings::ProductPermissionSettings settings;
  try {
    agent_.GetSettingsManager().GetSettings(settings);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "use default product permission: couldnt load product permisions: "
                      << e.what();
    // Assigned whole, so nothing that GetSettings wrote before it threw remains. The defaults then
    // pass through the same setters and checks as stored texts.
    settings = DefaultProductPermissionSettings();
  }
  try {
    SetUserAccessRights(settings.ProductRights.Get());
  } catch (const std::exception& e) {
    // The earlier rights stay in force: an administrator must learn that the
    // new ones were refused, so this is an error, not a warning.
    VELTA_BL_LOG(200) << "set new product permission failed: " << e.what();
  }
  try {
    SetServiceRights(settings.ServiceRights.Get());
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "set service rights failed: " << e.what();
  }
}

// Only the section id is taken from the signal; the values are read again from the settings
// manager. Other sections are ignored.
void AccessManagerImpl::OnSettingsChanged(const ApplicationSettingsChangedSignal& signal) {
  if (signal.section == Settings::SectionTraits<Settings::ProductPermissionSettings>::kId) {
    LoadPermissions();
  } else if (signal.section == Settings::SectionTraits<Settings::PasswordSettings>::kId) {
    LoadPasswordSettings();
  }
}

void AccessManagerImpl::SetUserAccessRights(const std::wstring& decorated) {
  if (decorated.empty()) RaiseEmpty();
  // Held to the end, name lookups included, so two changes cannot interleave and rights checks
  // wait for the outcome.
  std::unique_lock lock(mutex_);
  VELTA_BL_LOG(500) << "set user access rights (decorated): " << decorated;
  std::string sddl;
  if (!UndecorateToApply(decorated, sddl, agent_, "undecorate user access rights failed",
                         "set user access rights to default value: skipped (shutdown)"))
    return;
  VELTA_BL_LOG(500) << "set user access rights: " << sddl;
  winapi::authorization::private_security rights(own_token_);
  BuildUserAccessRights(sddl, rights);
  // Reached only when the build has succeeded; a throw before this line leaves product_rights_
  // untouched.
  product_rights_ = rights;
}

// Runs the same undecoration and build as SetUserAccessRights, but on a local object and without
// mutex_. Undecoration stands outside the try block, so the runtime_error for a malformed
// decoration reaches the caller as it is.
void AccessManagerImpl::CheckUserAccessRights(const std::wstring& decorated) {
  if (decorated.empty()) RaiseEmpty();
  std::string sddl;
  // A text that does not undecorate is tried as it stands, as it would be applied.
  UndecorateSddl(decorated, sddl);
  try {
    winapi::authorization::private_security rights(own_token_);
    BuildUserAccessRights(sddl, rights);
  } catch (const winapi::last_error& e) {
    throw ProductError(static_cast<std::uint16_t>(e.code()), kSource, __LINE__,
                       std::string("the product rights do not apply: ") + e.what());
  }
}

void AccessManagerImpl::BuildUserAccessRights(const std::string& sddl,
                                              winapi::authorization::private_security& rights) {
  rights.set_sddl(sddl);
  // The service's own account (LocalSystem, as the service runs) must keep a
  // product right, or no one could change the rights back.
  sec::Token own;
  // An access check needs an impersonation token, while a process token is a primary one, hence
  // the duplicate.
  if (DWORD code = sec::DuplicateToken(own_token_, sec::SecurityImpersonation, &own);
      code != ERROR_SUCCESS)
    winapi::throw_last_error(code, __LINE__, kSource);
  // One bit of 0x7FE (bits 1 to 10) is enough. An account left with bit 0 alone would fail here.
  if (!rights.check_any(kSpecificRights, own))
    throw ProductError(6, kSource, __LINE__,
                       "the product rights leave the service's own account without rights");
}

void AccessManagerImpl::SetServiceRights(const std::wstring& decorated) {
  // Tested outside the try block, so an empty text gives error 22 and is not turned into 23 below.
  if (decorated.empty()) RaiseEmpty();
  try {
    VELTA_BL_LOG(500) << "set service rights (decorated): " << decorated;
    std::string sddl;
    if (!UndecorateToApply(decorated, sddl, agent_, "undecorate service rights failed",
                           "set service rights to default value: skipped (shutdown)"))
      return;
    VELTA_BL_LOG(500) << "set service rights: " << sddl;
    void* converted = nullptr;
    if (!sec::ConvertStringSecurityDescriptorToSecurityDescriptorA(
            sddl.c_str(), sec::SDDL_REVISION_1, &converted, nullptr) ||
        !sec::IsValidSecurityDescriptor(converted)) {
      // Read before LocalFree, which may change the last error. If the conversion itself failed,
      // converted is still null, which LocalFree accepts.
      const DWORD code = platform::GetLastError();
      platform::LocalFree(converted);
      error::throw_last_error(code, kSource, __LINE__);
    }
    // The conversion allocates the descriptor and leaves freeing it to the caller. One descriptor
    // serves all the services in the loop.
    std::unique_ptr<void, decltype(&platform::LocalFree)> descriptor(converted,
                                                                     platform::LocalFree);
    for (const wchar_t* service : kProtectedServices) {
      // Caught for each service: if "velta" fails, "tiburn" and "dorran" are still set and the
      // method returns normally.
      try {
        winapi::service::set_service_security(service, descriptor.get());
      } catch (const std::exception& e) {
        VELTA_BL_LOG(200) << "AccessManagerImpl::SetServiceRights() failed service '" << service
                          << "': " << e.what();
      }
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "AccessManagerImpl::SetServiceRights() failed: " << e.what();
    throw ProductError(23, kSource, __LINE__, std::string());
  }
}

std::wstring AccessManagerImpl::HashPassword(const std::wstring& password,
                                             const std::vector<std::uint8_t>& salt) {
  return PasswordDigest::MakeLegacy(password, salt);
}

// The text is copied under the lock and decoded after it: "0A1F" gives the bytes 0x0A and 0x1F.
std::vector<std::uint8_t> AccessManagerImpl::GetPasswordSalt() {
  std::wstring salt;
  {
    tool::sync::rw_scoped_lock lock(password_mutex_);
    lock.lock_shared();
    salt = password_settings_.PasswordSalt.Get();
  }
  return hexStringToBytes(conv_to_char(salt));
}

}  // namespace VELTA::BL
