// The proxy provider as the maker's cloud and update components see it: three
// framework objects over the interfaces those components call. The
// components themselves lie outside the service; the interfaces are written
// here as the service serves them.
#pragma once

#include <cstdint>

#include "component/ozu/memory.h"
#include "component/ozu/object.h"
#include "component/ozu/service_locator.h"
#include "platform/security/token.h"

namespace VELTA::BL {
class ProxyProvider;
}

namespace network_services {

struct ProxyEndpoint {
  ozu::types::wstring_t host;
  std::uint16_t port = 0;
};
struct ProxyAuthentication {
  std::int32_t method = 0;
  ozu::types::wstring_t username;
};
struct Proxy {
  ProxyEndpoint proxyEndpoint;
  ProxyAuthentication proxyAuth;
};
using ProxyList = ozu::types::vector_t<Proxy>;

// Where an asynchronous resolution or credential look-up reports.
struct IProxyResolveCallback : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x5A1E7C30u;
  virtual void OnProxyResolved(ozu::result_t result, const ProxyList& proxies) = 0;

 protected:
  ~IProxyResolveCallback() = default;
};
struct IProxyCredentialsCallback : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x5A1E7C31u;
  virtual void OnProxyCredentials(ozu::result_t result, const ozu::types::wstring_t& username,
                                  const ozu::types::wstring_t& password) = 0;

 protected:
  ~IProxyCredentialsCallback() = default;
};

// The cloud client's proxy settings provider; the framework registers its own
// under this id.
struct IProxySettingsProvider : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x38255634u;
  virtual ozu::result_t ResolveProxy(const ozu::types::wstring_t& host, ProxyList* proxies) = 0;
  virtual ozu::result_t ResolveProxyAsync(const ozu::types::wstring_t& host,
                                          IProxyResolveCallback* callback) = 0;
  virtual ozu::result_t GetProxyAuthenticationAsync(const ozu::types::wstring_t& host,
                                                    const Proxy& proxy,
                                                    IProxyCredentialsCallback* callback) = 0;
  // What the last exchange through the proxy gave.
  virtual ozu::result_t UpdateProxy2(const ozu::types::wstring_t& host, const Proxy& proxy,
                                     ozu::result_t result) = 0;
  virtual ozu::result_t UpdateProxy(const ozu::types::wstring_t& host, const Proxy& proxy) = 0;

 protected:
  ~IProxySettingsProvider() = default;
};

// Results of an exchange after which the proxy is looked for again.
inline constexpr ozu::result_t kProxyAuthenticationFailed = 0xA02A0001u;
inline constexpr ozu::result_t kProxyConnectionFailed = 0xA02A0002u;

// An update download's demand for proxy credentials: the proxy as text in,
// the user name and password out.
struct ProxyAuthenticationRequest {
  ozu::types::wstring_t proxy;
  ozu::types::wstring_t username;
  ozu::types::wstring_t password;
};

struct IProxyAuthenticationCallback : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x4081CB4Fu;
  virtual ozu::result_t OnAuthenticationRequest(ProxyAuthenticationRequest* request) = 0;

 protected:
  ~IProxyAuthenticationCallback() = default;
};

}  // namespace network_services

namespace security_services {

struct IUserImpersonator : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x7BD1C982u;
  virtual ozu::result_t Impersonate() = 0;
  virtual ozu::result_t Revert() = 0;

 protected:
  ~IUserImpersonator() = default;
};

}  // namespace security_services

namespace VELTA::BL {

class CryptoProvider;

// Forwards every call to the framework's own provider, found through the
// locator at each call; an exchange that failed on the proxy clears the proxy
// provider's cache first.
class ProductProxySettingsProvider
    : public ozu::Object<ProductProxySettingsProvider, network_services::IProxySettingsProvider> {
 public:
  ProductProxySettingsProvider(ozu::IServiceLocator* locator, ProxyProvider& provider);
  ~ProductProxySettingsProvider() override;

  ozu::result_t ResolveProxy(const ozu::types::wstring_t& host,
                             network_services::ProxyList* proxies) override;
  ozu::result_t ResolveProxyAsync(const ozu::types::wstring_t& host,
                                  network_services::IProxyResolveCallback* callback) override;
  ozu::result_t GetProxyAuthenticationAsync(
      const ozu::types::wstring_t& host, const network_services::Proxy& proxy,
      network_services::IProxyCredentialsCallback* callback) override;
  ozu::result_t UpdateProxy2(const ozu::types::wstring_t& host,
                             const network_services::Proxy& proxy, ozu::result_t result) override;
  ozu::result_t UpdateProxy(const ozu::types::wstring_t& host,
                            const network_services::Proxy& proxy) override;

 private:
  ozu::objptr<network_services::IProxySettingsProvider> Framework() const;

  ozu::objptr<ozu::IServiceLocator> locator_;
  ProxyProvider& provider_;
};

// Answers an update download's demand with the proxy provider's credentials.
class ProxyAuthenticationCallback
    : public ozu::Object<ProxyAuthenticationCallback,
                         network_services::IProxyAuthenticationCallback> {
 public:
  ProxyAuthenticationCallback(ozu::IServiceLocator* locator, ProxyProvider& provider,
                              CryptoProvider& crypto);
  ozu::result_t OnAuthenticationRequest(
      network_services::ProxyAuthenticationRequest* request) override;

 private:
  ozu::objptr<ozu::IServiceLocator> locator_;
  ProxyProvider& provider_;
  CryptoProvider& crypto_;
};

// Impersonates the console user for the update component; the user's token
// is taken on first use and kept until the object goes.
class UserImpersonator
    : public ozu::Object<UserImpersonator, security_services::IUserImpersonator> {
 public:
  ozu::result_t Impersonate() override;
  ozu::result_t Revert() override;

 private:
  platform::security::Token token_;
};

}  // namespace VELTA::BL
