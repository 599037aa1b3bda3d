#include "velta/updates/updater_services.h"

#include <cwctype>
#include <vector>

#include "component/ozu/exception.h"
#include "component/ozu_utils/factory.h"
#include "component/ozu_utils/services.h"
#include "platform/base/global_memory.h"
#include "platform/base/text.h"
#include "platform/net/winhttp.h"
#include "qel/interfaces/environment.h"
#include "qel/interfaces/ids.h"
#include "qel/qel_env/environment_objects.h"
#include "qel/qel_env/service_locator.h"
#include "tool/system/winapi.h"
#include "updater_helper/key_value_storage.h"
#include "updater_helper/vxs_dependencies.h"
#include "velta/detail/settings_log.h"
#include "velta/proxy/framework_objects.h"
#include "velta/proxy/proxy_provider.h"
#include "velta/updates/bases_folders.h"
#include "velta/updates/updater_storage.h"

namespace VELTA::BL {

namespace {

constexpr const char* kDependenciesSource = "velta\\detail\\updater\\updaterdependencies";

class ServiceGlobalStrings {
 public:
  explicit ServiceGlobalStrings(std::initializer_list<wchar_t*> strings) : strings_(strings) {}
  ~ServiceGlobalStrings() {
    for (wchar_t* s : strings_)
      if (s != nullptr) platform::GlobalFree(s);
  }
  ServiceGlobalStrings(const ServiceGlobalStrings&) = delete;
  ServiceGlobalStrings& operator=(const ServiceGlobalStrings&) = delete;

 private:
  std::vector<wchar_t*> strings_;
};

// "http://host:port" of a proxy text ("proxy:3128", "http://proxy:3128/",
// the first entry of a list); empty when it does not parse.
std::wstring ProxyUri(const std::wstring& text) {
  const std::wstring first = text.substr(0, text.find_first_of(L" ,;"));
  if (first.empty()) return {};
  try {
    const Settings::HostProxyInfo info = ProxyProvider::ProxyInfoFromUrl(first);
    if (info.ProxyHost.empty()) return {};
    return L"http://" + info.ProxyHost + L":" +
           std::to_wstring(info.ProxyPort ? info.ProxyPort : 80);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "Update proxy: unusable proxy '" << platform::WideToUtf8(first)
                      << "': " << e.what();
    return {};
  }
}

// Loopback and plain host names (no dot) are local addresses.
bool IsLocalAddress(const std::wstring& url) {
  std::wstring host = url;
  if (const auto scheme = host.find(L"://"); scheme != std::wstring::npos)
    host.erase(0, scheme + 3);
  host = host.substr(0, host.find_first_of(L"/?#"));
  if (const auto at = host.rfind(L'@'); at != std::wstring::npos) host.erase(0, at + 1);
  if (!host.empty() && host[0] == L'[') {
    host = host.substr(1, host.find(L']') - 1);
    return host == L"::1";
  }
  host = host.substr(0, host.find(L':'));
  for (auto& c : host) c = static_cast<wchar_t>(std::towlower(c));
  return host == L"localhost" || host.rfind(L"127.", 0) == 0 ||
         host.find(L'.') == std::wstring::npos;
}

class UpdaterProxySettingsProvider
    : public ozu::Object<UpdaterProxySettingsProvider,
                         network_services::IUpdateProxySettingsProvider,
                         network_services::IUpdateProxySettingsConstruct>,
      public ozu_utils::LocatorObjectBase {
 public:
  explicit UpdaterProxySettingsProvider(ozu::IServiceLocator* locator)
      : LocatorObjectBase(locator) {}

  ozu::result_t Construct(const network_services::UpdaterProxySettings* settings,
                          std::uint32_t size) override {
    if (settings == nullptr || size != sizeof(*settings)) return ozu::result::kInvalidArgument;
    settings_ = *settings;
    return 0;
  }

  ozu::result_t ResolveProxy(const std::wstring& url,
                             network_services::UpdateProxy* proxy) override {
    if (proxy == nullptr) return ozu::result::kInvalidArgument;
    *proxy = {};
    if (settings_.usage == 0) return 0;
    if (!settings_.use_proxy_for_local && IsLocalAddress(url)) return 0;
    if (settings_.usage == 1) {
      proxy->uri = ProxyUri(settings_.server + L":" + std::to_wstring(settings_.port));
    } else {
      ozu::objptr<network_services::IProxyDetector> detector;
      if (ozu::Succeeded(locator()->GetService(network_services::IProxyDetector::kIid,
                                               network_services::kProxyDetectorClass,
                                               reinterpret_cast<void**>(detector.Receive()))))
        detector->DetectProxy(url, &proxy->uri);
    }
    if (!proxy->uri.empty() && settings_.authentication != 0 && !settings_.user.empty()) {
      proxy->user = settings_.user;
      proxy->password = settings_.password;
    }
    return 0;
  }

 private:
  network_services::UpdaterProxySettings settings_;
};

class UpdaterProxyDetector
    : public ozu::Object<UpdaterProxyDetector, network_services::IProxyDetector>,
      public ozu_utils::LocatorObjectBase {
 public:
  explicit UpdaterProxyDetector(ozu::IServiceLocator* locator) : LocatorObjectBase(locator) {}

  ozu::result_t DetectProxy(const std::wstring& url, std::wstring* proxy) override {
    if (proxy == nullptr) return ozu::result::kInvalidArgument;
    proxy->clear();
    platform::net::WINHTTP_PROXY_INFO machine{};
    if (platform::net::WinHttpGetDefaultProxyConfiguration(&machine)) {
      ServiceGlobalStrings strings{machine.lpszProxy, machine.lpszProxyBypass};
      if (machine.dwAccessType != platform::net::WINHTTP_ACCESS_TYPE_NO_PROXY &&
          machine.lpszProxy != nullptr)
        *proxy = ProxyUri(machine.lpszProxy);
    }
    if (proxy->empty()) {
      // The Internet settings of the user the update runs for.
      ozu::objptr<security_services::IUserImpersonator> impersonator;
      locator()->GetService(security_services::IUserImpersonator::kIid, 0,
                            reinterpret_cast<void**>(impersonator.Receive()));
      const bool impersonated = impersonator && ozu::Succeeded(impersonator->Impersonate());
      platform::net::WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
      const BOOL read = platform::net::WinHttpGetIEProxyConfigForCurrentUser(&config);
      if (impersonated) impersonator->Revert();
      ServiceGlobalStrings strings{config.lpszAutoConfigUrl, config.lpszProxy,
                                   config.lpszProxyBypass};
      if (read && config.lpszProxy != nullptr) *proxy = ProxyUri(config.lpszProxy);
    }
    VELTA_BL_LOG(500) << "Update proxy: detected '" << platform::WideToUtf8(*proxy) << "' for "
                      << platform::WideToUtf8(url);
    return 0;
  }
};

template <class T, std::uint32_t kClass>
ozu::result_t GetHostFactory(ozu::IServiceLocator*, std::uint32_t class_id,
                             ozu::IObjectFactory** out) {
  class Factory : public ozu::Object<Factory, ozu::IObjectFactory> {
   public:
    ozu::result_t CreateInstance(ozu::IServiceLocator* locator, ozu::iid_t iid,
                                 void** out) override {
      if (out == nullptr) return ozu::result::kInvalidArgument;
      T* made = nullptr;
      if (const auto code = ozu_utils::CreateHostObject(locator, &made, locator); ozu::Failed(code))
        return code;
      const auto code = made->QueryInterface(iid, out);
      made->Release();
      return code;
    }
  };
  if (out == nullptr) return ozu::result::kInvalidArgument;
  *out = nullptr;
  if (class_id != kClass) return ozu::result::kNotImplemented;
  *out = new Factory;
  return 0;
}

}  // namespace

void CheckRegistration(ozu::result_t code, const char* source, int line, const wchar_t* text) {
  if (ozu::Failed(code)) ozu::throw_system_exception(source, line, code, text);
}

ozu::result_t UpdateComponentDownloadFilter::ShouldDownloadComponent(const char* component) {
  VELTA_BL_LOG(500) << "ShouldDownloadComponent(" << (component ? component : "") << ")";
  return 0;
}

namespace {

// The engine's proxy detector, which both the update's dependencies and its
// proxy services register.
void RegisterProxyDetector(ozu::IServiceLocator* locator) {
  CheckRegistration(
      ozu_utils::AddServicesFromFunction(
          locator, network_services::kProxyDetectorClass, {network_services::IProxyDetector::kIid},
          nullptr, 0, false, "",
          GetHostFactory<UpdaterProxyDetector, network_services::kProxyDetectorClass>),
      kDependenciesSource, __LINE__, L"AddServices for IProxyDetector failed.");
}

}  // namespace

void RegisterUpdaterDependencies(ozu::IServiceLocator* locator) {
  // The storage modules read and write through the host's file access.
  CheckRegistration(ozu_utils::AddServicesFromFunction(locator, qel::ids::kFileFactoryClass,
                                                       {ozu::IFileFactory::kIid}, nullptr, 0, false,
                                                       "", qel_env::GetFileFactoryFactory),
                    kDependenciesSource, __LINE__, L"AddServices for IFileFactory failed.");
  CheckRegistration(ozu_utils::AddServicesFromFunction(
                        locator, updater_storage::kUpdaterStorageProviderClass,
                        {updater_storage::IUpdaterStorageProvider::kIid}, nullptr, 0, false, "",
                        updater_storage::GetUpdaterStorageProviderFactory),
                    kDependenciesSource, __LINE__, L"Can't add service UpdaterStorageProvider");
  RegisterProxyDetector(locator);
  updater_helper::RegisterVxsDependencies(locator, GetDataFolder(), GetUpdateFolder());
  // The storage keeps what the engine can find again (digests of installed
  // files): a file it cannot read is made anew, or no update could run again.
  const std::wstring path = GetUpdateFolder() + L"update_kvsrg";
  ozu::objptr<updater_helper::KeyValueStorage> storage;
  for (int attempt = 0; !storage; ++attempt) {
    try {
      storage = ozu::objptr<updater_helper::KeyValueStorage>::Attach(
          new updater_helper::KeyValueStorage(locator, path));
    } catch (const ozu::ResultCodeException& e) {
      if (attempt == 0 && winapi::delete_file_force(path)) {
        VELTA_BL_LOG(300) << "RegisterUpdaterDependencies: unreadable key value storage "
                          << platform::WideToUtf8(path) << " made anew: 0x" << std::hex
                          << e.GetResultCode();
        continue;
      }
      CheckRegistration(e.GetResultCode(), kDependenciesSource, __LINE__,
                        L"Cannot registry key value storage test roots");
    }
  }
  CheckRegistration(
      ozu_utils::AddServices(locator, updater_helper::kKeyValueStorageClass,
                             {kvs::IKeyValueStorage::kIid},
                             static_cast<kvs::IKeyValueStorage*>(storage.get()), 0, false, ""),
      kDependenciesSource, __LINE__, L"Cannot registry key value storage test roots");
}

void RegisterProxyServices(ozu::IServiceLocator* locator,
                           const network_services::UpdaterProxySettings& settings) {
  CheckRegistration(
      ozu_utils::AddServicesFromFunction(
          locator, network_services::kProxySettingsProviderClass,
          {network_services::IUpdateProxySettingsProvider::kIid}, nullptr, 0, false, "",
          GetHostFactory<UpdaterProxySettingsProvider,
                         network_services::kProxySettingsProviderClass>),
      kDependenciesSource, __LINE__, L"AddServices for IProxySettingsProvider failed.");
  CheckRegistration(ozu_utils::AddClassConstructor<network_services::IUpdateProxySettingsConstruct>(
                        locator, network_services::kProxySettingsProviderClass, settings),
                    kDependenciesSource, __LINE__,
                    L"AddClassConstructor for IProxySettingsProviderConstructor failed.");
  RegisterProxyDetector(locator);
  CheckRegistration(ozu_utils::AddServicesFromFunction(locator, kTokenProviderClass,
                                                       {token::ITokenProvider::kIid}, nullptr, 0,
                                                       false, "", qel_env::GetTokenProviderFactory),
                    kDependenciesSource, __LINE__, L"AddServices for ITokenProvider failed.");
}

void RegisterProxyProviderObjects(ozu::IServiceLocator* locator, ProxyProvider* proxy,
                                  CryptoProvider* crypto) {
  if (proxy != nullptr && crypto != nullptr) {
    auto callback = ozu::objptr<ProxyAuthenticationCallback>::Attach(
        new ProxyAuthenticationCallback(ozu_utils::WeakView(locator), *proxy, *crypto));
    CheckRegistration(
        ozu_utils::AddServices(
            locator, kProxyAuthenticationCallbackClass,
            {network_services::IProxyAuthenticationCallback::kIid},
            static_cast<network_services::IProxyAuthenticationCallback*>(callback.get()), 0, false,
            ""),
        kDependenciesSource, __LINE__, L"AddServices for IProxyAuthenticationCallback failed.");
  }
  auto impersonator = ozu::objptr<UserImpersonator>::Attach(new UserImpersonator);
  CheckRegistration(
      ozu_utils::AddServices(
          locator, kUserImpersonatorClass, {security_services::IUserImpersonator::kIid},
          static_cast<security_services::IUserImpersonator*>(impersonator.get()), 0, false, ""),
      kDependenciesSource, __LINE__, L"AddServices for IUserImpersonator failed.");
}

}  // namespace VELTA::BL
