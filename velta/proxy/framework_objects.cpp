#include "velta/proxy/framework_objects.h"

#include <algorithm>
#include <exception>
#include <iomanip>
#include <sstream>
#include <string>

#include "component/ozu/factory.h"
#include "platform/base/text.h"
#include "platform/security/thread_token.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/crypt/secure_buffer.h"
#include "velta/proxy/proxy_log.h"
#include "velta/proxy/proxy_provider.h"

namespace VELTA::BL {

namespace {

using ozu::result_t;
using ozu::types::wstring_t;

std::string Narrow(const wstring_t& text) {
  return platform::WideToUtf8(platform::FromUtf16(text.view()));
}

std::string Hex(result_t code) {
  std::ostringstream text;
  text << "0x" << std::hex << std::setw(8) << std::setfill('0') << code;
  return text.str();
}

// Runs one forwarded operation; an exception becomes 0x80000040.
template <class Operation>
result_t Guarded(const char* name, Operation&& operation) {
  try {
    return operation();
  } catch (const std::exception& e) {
    PROXY_LOG(200) << "[ProductProxySettingsProvider] " << name << " failed: " << e.what();
  } catch (...) {
    PROXY_LOG(200) << "[ProductProxySettingsProvider] " << name << " failed: unknown exception";
  }
  return ozu::result::kUnexpected;
}

void LogCall(const char* prefix, const char* name, const wstring_t& host) {
  PROXY_LOG(500) << prefix << name << " for host: " << Narrow(host);
}

// Writes UTF-16LE bytes into a framework string whose buffer comes from the
// locator's allocator. The room is made first, so the units are written
// once, into their final place.
void WriteFrameworkString(wstring_t& out, const tool::secure_buffer& bytes,
                          const ozu::abi_v1_allocator& allocator) {
  out = wstring_t(allocator);
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
}

}  // namespace

ProductProxySettingsProvider::ProductProxySettingsProvider(ozu::IServiceLocator* locator,
                                                           ProxyProvider& provider)
    : locator_(locator), provider_(provider) {
  PROXY_LOG(500) << "[ProductProxySettingsProvider] created";
}

ProductProxySettingsProvider::~ProductProxySettingsProvider() {
  PROXY_LOG(500) << "[ProductProxySettingsProvider] destroyed";
}

ozu::objptr<network_services::IProxySettingsProvider> ProductProxySettingsProvider::Framework()
    const {
  return ozu::GetInterfaceOrThrow<network_services::IProxySettingsProvider>(locator_.get());
}

result_t ProductProxySettingsProvider::ResolveProxy(const wstring_t& host,
                                                    network_services::ProxyList* proxies) {
  return Guarded("ResolveProxy", [&] {
    LogCall("[ProductProxySettingsProvider] ", "ResolveProxy", host);
    const result_t result = Framework()->ResolveProxy(host, proxies);
    if (proxies != nullptr) {
      for (const auto& proxy : *proxies) {
        PROXY_LOG(500) << "[ProductProxySettingsProvider] ResolveProxy proxy:\n"
                       << "proxy.proxyEndpoint.host = " << Narrow(proxy.proxyEndpoint.host) << "\n"
                       << "proxy.proxyEndpoint.port = " << proxy.proxyEndpoint.port << "\n"
                       << "proxy.proxyAuth.method   = " << proxy.proxyAuth.method << "\n"
                       << "proxy.proxyAuth.username = " << Narrow(proxy.proxyAuth.username)
                       << "\n";
      }
    }
    return result;
  });
}

result_t ProductProxySettingsProvider::ResolveProxyAsync(
    const wstring_t& host, network_services::IProxyResolveCallback* callback) {
  return Guarded("ResolveProxyAsync", [&] {
    LogCall("[ProductProxySettingsProvider] ", "ResolveProxyAsync", host);
    return Framework()->ResolveProxyAsync(host, callback);
  });
}

result_t ProductProxySettingsProvider::GetProxyAuthenticationAsync(
    const wstring_t& host, const network_services::Proxy& proxy,
    network_services::IProxyCredentialsCallback* callback) {
  return Guarded("GetProxyAuthenticationAsync", [&] {
    LogCall("[ProductProxySettingsProvider] ", "GetProxyAuthenticationAsync", host);
    return Framework()->GetProxyAuthenticationAsync(host, proxy, callback);
  });
}

result_t ProductProxySettingsProvider::UpdateProxy2(const wstring_t& host,
                                                    const network_services::Proxy& proxy,
                                                    result_t result) {
  return Guarded("UpdateProxy2", [&] {
    PROXY_LOG(500) << "[ProductProxySettingsProvider] UpdateProxy2 for host: " << Narrow(host)
                   << " result: " << Hex(result);
    // The proxy refused the exchange: detect and ask again next time.
    if (result == network_services::kProxyAuthenticationFailed ||
        result == network_services::kProxyConnectionFailed) {
      provider_.ClearCache();
    }
    return Framework()->UpdateProxy2(host, proxy, result);
  });
}

result_t ProductProxySettingsProvider::UpdateProxy(const wstring_t& host,
                                                   const network_services::Proxy& proxy) {
  return Guarded("UpdateProxy", [&] {
    LogCall("[UpdateProxy] ", "UpdateProxy", host);
    return Framework()->UpdateProxy(host, proxy);
  });
}

ProxyAuthenticationCallback::ProxyAuthenticationCallback(ozu::IServiceLocator* locator,
                                                         ProxyProvider& provider,
                                                         CryptoProvider& crypto)
    : locator_(locator), provider_(provider), crypto_(crypto) {}

result_t ProxyAuthenticationCallback::OnAuthenticationRequest(
    network_services::ProxyAuthenticationRequest* request) {
  try {
    if (request == nullptr) return ozu::result::kInvalidArgument;
    PROXY_LOG(500) << "[ProxyAuthenticationCallback] Prompt authentication for '"
                   << Narrow(request->proxy);
    auto credentials = provider_.GetProxyAuth(platform::FromUtf16(request->proxy.view()));
    if (!credentials) {
      PROXY_LOG(500) << "[ProxyAuthenticationCallback] Credentials were not found.";
      return ozu::result::kNotFound;
    }
    // Both texts as UTF-16LE bytes in buffers wiped when they go.
    const tool::secure_buffer password = crypto_.Decrypt(credentials->Password);
    std::vector<std::uint8_t> user_units = platform::Utf16LeEncode(credentials->Username);
    const tool::secure_buffer user(user_units.data(), user_units.size());
    std::fill(user_units.begin(), user_units.end(), std::uint8_t{0});
    PROXY_LOG(300) << "[ProxyAuthenticationCallback] Credential resolved succesfully. User: "
                   << credentials->Username;
    const ozu::abi_v1_allocator allocator(
        ozu::GetInterfaceOrThrow<ozu::IAllocator>(locator_.get()).get());
    WriteFrameworkString(request->username, user, allocator);
    WriteFrameworkString(request->password, password, allocator);
    return ozu::result::kOk;
  } catch (const std::exception& e) {
    PROXY_LOG(200) << "[ProxyAuthenticationCallback] failed auth: " << e.what();
    return ozu::result::kUnexpected;
  }
}

result_t UserImpersonator::Impersonate() {
  try {
    if (!token_.valid()) token_ = GetActiveUserToken("proxyauthenticationcallback");
    const DWORD error = platform::security::ImpersonateLoggedOnUser(token_);
    if (error != ERROR_SUCCESS) {
      throw error::win32exception(error, "proxyauthenticationcallback", __LINE__,
                                  "Unable to impersonate");
    }
    return ozu::result::kOk;
  } catch (const std::exception&) {
    PROXY_LOG(200) << "[UserImpersonator] cannot impersonate by active user";
    return ozu::result::kUnexpected;
  }
}

result_t UserImpersonator::Revert() {
  platform::security::RevertToSelf();
  return ozu::result::kOk;
}

}  // namespace VELTA::BL
