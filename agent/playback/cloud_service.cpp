#include "agent/playback/cloud_service.h"

#include <optional>
#include "agent/playback/playback_log.h"

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/crypt/secure_buffer.h"
#include "velta/detail/storage_api.h"
#include "velta/proxy/proxy_provider.h"
#include "velta/qelservice.h"
#include "velta/registry_const_provider.h"

namespace VELTA::Shell::Playback {
namespace {

// The key pair of this run only: the utility stores no secrets, it only lets
// the service decrypt the proxy password it was given.
class RunKeyPairStore : public BL::ICryptKeyPairStore {
 public:
  ReadResult GetCryptKeyPair(Settings::CryptKeyPairSettings& pair, std::string*) override {
    if (!pair_) return ReadResult::kAbsent;
    pair = *pair_;
    return ReadResult::kLoaded;
  }
  bool SetCryptKeyPair(const Settings::CryptKeyPairSettings& pair) override {
    pair_ = pair;
    return true;
  }
  bool SetAsideDamaged() override { return true; }

 private:
  std::optional<Settings::CryptKeyPairSettings> pair_;
};

// The service with what it needs of the utility, destroyed in reverse order.
struct CloudService {
  RunKeyPairStore store;
  BL::CryptoProvider crypto{store};
  BL::ProxyProvider proxy_provider{Settings::ProxyProviderSettings{},
                                   [this]() -> BL::CryptoProvider& { return crypto; }};
  std::shared_ptr<BL::QelService> service;
};

}  // namespace

BL::QelServiceConfiguration MakeQelServiceConfiguration(
    const std::wstring& proxy, const std::wstring& user, const std::wstring& password,
    const std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)>& encrypt) {
  BL::QelServiceConfiguration configuration;
  auto& service = configuration.service;
  service.Enable = true;
  service.ConfirmTermsAndConditions = true;
  service.SendStatistics = true;
  service.UseTkvForFiles = true;

  Settings::ConnectionSettings connection;
  if (!proxy.empty()) {
    auto& options =
        connection.Options.Locked ? connection.Options.Enforced : connection.Options.Local;
    options.ProxySettings.Server = proxy;
    options.ProxySettings.ProxyAuthType = 1;
    if (!user.empty()) {
      options.ProxySettings.Authentication.User = user;
      options.ProxySettings.Authentication.Type = 3;
    }
    if (!password.empty()) {
      std::vector<std::uint8_t> bytes = platform::Utf16LeEncode(password);
      options.ProxySettings.Authentication.Password = encrypt ? encrypt(std::move(bytes)) : bytes;
    }
  }
  configuration.connection = connection.Options.Get();
  configuration.proxy = Settings::QelProxySettings{};

  const std::wstring data_folder = BL::GetProductDataFolder();
  configuration.qel_folder = data_folder;
  configuration.qel_folder_again = data_folder;
  configuration.product_name = L"velta";
  configuration.product_version = VELTA::GetProductVersion();
  GUID install_id{};
  try {
    install_id = VELTA::RegistryConstProvider::GetInstallId();
  } catch (const std::exception& e) {
    PlaybackLog(200, std::string("unable to get product installation id: ") + e.what());
  }
  configuration.install_id = platform::FormatGuid(install_id, platform::GuidFormat::kBracesUpper);
  configuration.machine_guid = VELTA::GetMachineGuid();
  if (configuration.machine_guid.empty())
    configuration.machine_guid = platform::FormatGuid(GUID{}, platform::GuidFormat::kBracesUpper);
  return configuration;
}

std::shared_ptr<BL::IQelService> CreateQELService(const std::wstring& proxy,
                                                  const std::wstring& user,
                                                  const std::wstring& password) {
  PlaybackLog(400, "CreateQELService: start");
  auto holder = std::make_shared<CloudService>();
  const auto configuration =
      MakeQelServiceConfiguration(proxy, user, password, [&](std::vector<std::uint8_t> bytes) {
        return holder->crypto.Encrypt(tool::secure_buffer(bytes.data(), bytes.size()));
      });
  BL::QelServiceHost host;
  host.proxy_provider = &holder->proxy_provider;
  host.crypto = &holder->crypto;
  holder->service = std::make_shared<BL::QelService>(configuration, std::move(host));
  holder->service->SetTransportNotification(nullptr);
  PlaybackLog(400, "CreateQELService: end");
  // The service shares the holder's life, so its providers outlive it.
  return std::shared_ptr<BL::IQelService>(holder, holder->service.get());
}

}  // namespace VELTA::Shell::Playback
