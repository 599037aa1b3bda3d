/*
 * Fetches resources below one base address over HTTP and reduces each outcome to true or false.
 * The constructor fixes the address, a 30 second timeout and, when asked to, the proxy behaviour
 * that ProxyChoice assembles from the service locator. That behaviour is a pair of callbacks which
 * keep their service objects and run later, when the client needs a proxy or credentials. Get then
 * sends through the same client, so proxy settings are not rebuilt between downloads.
 */
#include "velta/updates/http_source.h"

#include "platform/base/text.h"
#include "tool/http/proxied_client.h"
#include "velta/detail/settings_log.h"
#include "velta/proxy/framework_objects.h"
#include "velta/updates/updater_services.h"

namespace updater {

namespace {

// The result of GetService is not looked at: callers test the returned pointer, which stays empty
// for a null locator.
template <class I>
ozu::objptr<I> DownloadService(ozu::IServiceLocator* services, std::uint32_t class_id = 0) {
  ozu::objptr<I> service;
  if (services != nullptr)
    services->GetService(I::kIid, class_id, reinterpret_cast<void**>(service.Receive()));
  return service;
}

// The proxy of the run for each request, and the credentials to give it.
http::proxy_choice ProxyChoice(const std::wstring& base, ozu::IServiceLocator* services) {
  http::proxy_choice choice;
  auto provider = DownloadService<network_services::IUpdateProxySettingsProvider>(
      services, network_services::kProxySettingsProviderClass);
  if (!provider) {
    VELTA_BL_LOG(300) << "UpdateEngine: no proxy settings provider, " << platform::WideToUtf8(base)
                      << " goes direct";
    return choice;
  }
  choice.mode = http::proxy_choice::kind::per_request;
  // The lambda copies the provider pointer, so the service stays referenced for as long as the
  // client keeps the callback. A failed lookup and an empty proxy address both give false.
  choice.resolve = [provider](const std::wstring& url, http::proxy_answer& answer) {
    network_services::UpdateProxy proxy;
    if (ozu::Failed(provider->ResolveProxy(url, &proxy)) || proxy.uri.empty()) return false;
    answer.proxy_uri = proxy.uri;
    return true;
  };
  // Credentials are taken once, from the proxy named for the base address, while the proxy itself
  // is resolved per URL. An empty user name leaves them unset.
  network_services::UpdateProxy first;
  if (ozu::Succeeded(provider->ResolveProxy(base, &first)) && !first.user.empty())
    choice.credentials = http::proxy_credentials(first.user, first.password);
  if (auto callback = DownloadService<network_services::IProxyAuthenticationCallback>(services)) {
    choice.ask = [callback](const std::wstring&, const std::wstring& proxy) {
      network_services::ProxyAuthenticationRequest request;
      const std::u16string text = platform::ToUtf16(proxy);
      request.proxy = ozu::types::wstring_t(text.data(), text.size());
      if (ozu::Failed(callback->OnAuthenticationRequest(&request)))
        return http::proxy_credentials();
      http::proxy_credentials answer(platform::FromUtf16(request.username.view()),
                                     platform::FromUtf16(request.password.view()));
      // Overwrites the password characters in the request once answer has been built from them.
      for (std::size_t i = 0; i < request.password.size(); ++i) request.password[i] = u'\0';
      return answer;
    };
  }
  return choice;
}

}  // namespace

HttpDownloads::HttpDownloads(const std::wstring& base, ozu::IServiceLocator* services,
                             bool use_proxy)
    : base_(base) {
  http::client_options options;
  options.base_uri = base;
  options.timeout = std::chrono::seconds(30);
  if (use_proxy) options.proxy = ProxyChoice(base, services);
  client_ = std::make_unique<http::proxied_client>(std::move(options));
}

HttpDownloads::~HttpDownloads() = default;

bool HttpDownloads::Get(const std::wstring& relative, std::vector<std::uint8_t>& body,
                        std::size_t limit) {
  try {
    http::client_request request;
    request.method = "GET";
    request.path = relative;
    // One byte above the limit is allowed here so that an oversized body can be recognised: with a
    // limit of 10, a body of 10 bytes passes the size check below and one of 11 is refused.
    const http::client_reply reply = client_->send(request, limit + 1);
    if (reply.status != 200) {
      VELTA_BL_LOG(300) << "UpdateEngine: " << platform::WideToUtf8(base_ + relative)
                        << " answered " << reply.status;
      return false;
    }
    if (reply.body.size() > limit) return false;
    body.assign(reply.body.begin(), reply.body.end());
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "UpdateEngine: " << platform::WideToUtf8(base_ + relative)
                      << " failed: " << e.what();
    return false;
  }
}

}  // namespace updater
