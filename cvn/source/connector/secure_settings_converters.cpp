/*
 * Converts the passwords inside settings between product-key encryption and the SDK's local
 * protection, and lists where each settings type keeps them. SecureFieldToServer and
 * SecureFieldToProduct are the two directions; both work on a wiped copy and share a cache guarded
 * by its mutex. The cache links a product cipher to the server value made for it, so an unchanged
 * cipher is answered with the same bytes again.
 */
#include "connector/secure_settings_converters.h"

namespace VELTA::CVN::Facade {
namespace {

namespace S = Settings;

constexpr char kUnableToProcess[] = "Unable to process secure data";
constexpr char kOrsaFailure[] =
    "MessageBrokerSettingsObjectConverter: unable to process orsa secure data";
constexpr char kJorvFailure[] =
    "MessageBrokerSettingsObjectConverter: unable to process jorv secure data";

std::vector<std::uint8_t>& SandBoxPassword(S::SandBoxServerSettings& s) {
  return s.CvnAuth.Local.CvnPassword;
}
std::vector<std::uint8_t>& ProxyPassword(S::ConnectionSettings& s) {
  return s.Options.Local.ProxySettings.Authentication.Password;
}
std::vector<std::uint8_t>& OrsaPassword(S::MessageBrokerSettings& s) {
  return s.OrsaServer.Local.ClientPKCS12Password;
}
std::vector<std::uint8_t>& JorvPassword(S::MessageBrokerSettings& s) {
  return s.JorvServer.Local.ClientPKCS12Password;
}

// The rows with a single password leave the second text null, while the message broker rows fill
// both, so code that uses that slot has to allow for null.
const SecureField<S::SandBoxServerSettings> kSandBoxFields[] = {
    {&SandBoxPassword, kUnableToProcess, nullptr}};
const SecureField<S::ConnectionSettings> kConnectionFields[] = {
    {&ProxyPassword, kUnableToProcess, nullptr}};
const SecureField<S::MessageBrokerSettings> kMessageBrokerFields[] = {
    {&OrsaPassword, kOrsaFailure, kOrsaFailure}, {&JorvPassword, kJorvFailure, kJorvFailure}};

}  // namespace

// With cipher A in the field, the first call stores A and its protected form P1 and returns P1. A
// second call with A protects the password again but still returns the stored P1; cipher B
// replaces both entries.
bool SecureFieldToServer(const SecureData& data, SecureValueCache& cache,
                         std::vector<std::uint8_t>& field) {
  // Works on a copy, so the field keeps its cipher if decryption or protection fails.
  std::vector<std::uint8_t> plain = field;
  const OpenPassword wipe_plain(plain);
  if (!data.DecryptByProductKey(plain)) return false;
  // Taken after the decryption, which needs no shared state. From here on, comparing, renewing and
  // reading the cache must stay under one lock, or another thread could swap the pair in between.
  std::lock_guard lock(cache.mutex);
  bool renewed = false;
  if (!cache.valid || cache.productCipher != field) {
    cache.productCipher = field;
    cache.valid = true;
    renewed = true;
  }
  if (!data.ProtectLocally(plain)) return false;
  if (renewed) cache.serverValue = plain;  // protected by now
  field = cache.serverValue;
  return true;
}

// The way back: the SDK's protection is removed, then the password is encrypted for the product.
// The field is replaced only after both steps succeed.
bool SecureFieldToProduct(const SecureData& data, SecureValueCache& cache,
                          std::vector<std::uint8_t>& field) {
  std::vector<std::uint8_t> value = field;
  // Between the two calls below value holds the open password; the guard covers the return taken
  // when encryption fails.
  const OpenPassword wipe_value(value);
  if (!data.UnprotectLocally(value)) return false;
  if (!data.EncryptByProductKey(value)) return false;
  std::lock_guard lock(cache.mutex);
  if (field != cache.serverValue && value != cache.productCipher) cache.serverValue = field;
  field = value;  // encrypted by now
  return true;
}

SandBoxServerSettingsObjectConverter::SandBoxServerSettingsObjectConverter(
    std::shared_ptr<logging::logger> logger, std::shared_ptr<SettingsManager> settings,
    std::shared_ptr<CryptoKeyProvider> keys)
    : SecureSettingsObjectConverter(std::move(logger), std::move(settings), std::move(keys),
                                    kSandBoxFields) {}

ConnectionSettingsObjectConverter::ConnectionSettingsObjectConverter(
    std::shared_ptr<logging::logger> logger, std::shared_ptr<SettingsManager> settings,
    std::shared_ptr<CryptoKeyProvider> keys)
    : SecureSettingsObjectConverter(std::move(logger), std::move(settings), std::move(keys),
                                    kConnectionFields) {}

MessageBrokerSettingsObjectConverter::MessageBrokerSettingsObjectConverter(
    std::shared_ptr<logging::logger> logger, std::shared_ptr<SettingsManager> settings,
    std::shared_ptr<CryptoKeyProvider> keys)
    : SecureSettingsObjectConverter(std::move(logger), std::move(settings), std::move(keys),
                                    kMessageBrokerFields) {}

}  // namespace VELTA::CVN::Facade
