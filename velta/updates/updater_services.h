// What the product hands the update engine in the update task's locator,
// besides the observers: the engine's storage, the key/value storage, the
// component download filter, the wellness answer, the signature component's
// services, the file-transfer bridge, and the proxy services of a run (the
// proxy settings of the connection options, proxy detection, credentials
// and the user's token). The engine is this service's own (see
// folder_update_engine.cpp); the registrations of the maker's engine modules
// (its facade, meta-information registry, self-update state, filtering and
// target value services, certificate and TLS adaptors) have nothing to stand
// for here and are not made.
#pragma once

#include <cstdint>
#include <string>

#include "component/ozu/service_locator.h"
#include "velta/updates/updater_settings.h"

namespace VELTA::BL {
class ProxyProvider;
class CryptoProvider;
}  // namespace VELTA::BL

namespace updater {

// The product's answer whether an update may be installed now.
struct IProductWellness : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0xEE8D2DFCu;
  // 0 when the product is well; anything else ends the run before it
  // downloads anything.
  virtual ozu::result_t CheckProductWellness() = 0;

 protected:
  ~IProductWellness() = default;
};

namespace download_filter {

struct IComponentDownloadFilter : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x2BD62D1Au;
  // 0 to download the component (its id, UTF-8), anything else to leave it.
  virtual ozu::result_t ShouldDownloadComponent(const char* component) = 0;

 protected:
  ~IComponentDownloadFilter() = default;
};

}  // namespace download_filter
}  // namespace updater

namespace network_services {

// The proxy of one request, as the update downloads use it.
struct UpdateProxy {
  // Empty: the request goes direct.
  std::wstring uri;  // "http://host:port"
  // The credentials to send from the first request on (empty user: none).
  std::wstring user;
  std::wstring password;
};

// The proxy settings provider of an update run: the converted connection
// options (given to it through its construct interface) decide the proxy
// of each request.
struct IUpdateProxySettingsProvider : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x7EEC5F72u;
  virtual ozu::result_t ResolveProxy(const std::wstring& url, UpdateProxy* proxy) = 0;

 protected:
  ~IUpdateProxySettingsProvider() = default;
};

struct IUpdateProxySettingsConstruct : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x7EEC5F73u;
  virtual ozu::result_t Construct(const UpdaterProxySettings* settings, std::uint32_t size) = 0;

 protected:
  ~IUpdateProxySettingsConstruct() = default;
};

// Automatic proxy detection: the machine's WinHTTP proxy, else the Internet
// settings of the user the locator's impersonator stands for.
struct IProxyDetector : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0xF6664E8Du;
  // The proxy "http://host:port" for the URL; empty when none is set.
  virtual ozu::result_t DetectProxy(const std::wstring& url, std::wstring* proxy) = 0;

 protected:
  ~IProxyDetector() = default;
};

inline constexpr std::uint32_t kProxySettingsProviderClass = 0x38255634u;
inline constexpr std::uint32_t kProxyDetectorClass = 0xB4CB1E28u;

}  // namespace network_services

namespace VELTA::BL {

inline constexpr std::uint32_t kProductWellnessClass = 0x3CF9D03Cu;
inline constexpr std::uint32_t kComponentDownloadFilterClass = 0xA386A5ACu;
inline constexpr std::uint32_t kFileTransferBridgeFactoryClass = 0x5260F5C4u;
inline constexpr std::uint32_t kTokenProviderClass = 0xDF88497Bu;
inline constexpr std::uint32_t kProxyAuthenticationCallbackClass = 0xC832AA87u;
inline constexpr std::uint32_t kUserImpersonatorClass = 0x7C01721Eu;
inline constexpr std::uint32_t kEngineEnvironmentClass = 0xDADAC663u;

class ProductWellness : public ozu::Object<ProductWellness, updater::IProductWellness> {
 public:
  ozu::result_t CheckProductWellness() override { return 0; }
};

class UpdateComponentDownloadFilter
    : public ozu::Object<UpdateComponentDownloadFilter,
                         updater::download_filter::IComponentDownloadFilter> {
 public:
  // Every component is downloaded.
  ozu::result_t ShouldDownloadComponent(const char* component) override;
};

// The engine's dependency services of every update task, in the locator of
// the task: the host's file access (for the storage modules), the storage
// provider over "%Data%/pstor.xml", the proxy detector, the signature
// component's services, the network services' HTTP client, session cache
// and revocation services, and the key/value storage "update_kvsrg" of the
// update folder. A failure throws ozu::SystemException with the step's text.
void RegisterUpdaterDependencies(ozu::IServiceLocator* locator);

// The proxy services of a run: the proxy settings provider with the
// converted settings, the proxy detector and the user token provider.
void RegisterProxyServices(ozu::IServiceLocator* locator,
                           const network_services::UpdaterProxySettings& settings);

// The proxy provider's objects the downloads ask for credentials and for the
// console user's identity (absent when the agent has no proxy provider).
void RegisterProxyProviderObjects(ozu::IServiceLocator* locator, class ProxyProvider* proxy,
                                  class CryptoProvider* crypto);

// The framework result-code exception of a failed registration step.
void CheckRegistration(ozu::result_t code, const char* source, int line, const wchar_t* text);

}  // namespace VELTA::BL
