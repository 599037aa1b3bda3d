#include "tool/http/proxied_client.h"

#include <cpprest/filestream.h>
#include <cpprest/http_client.h>
#include <cpprest/rawptrstream.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/base/global_memory.h"
#include "platform/base/text.h"
#include "platform/net/autoproxy.h"
#include "platform/wfp/classify.h"

// The HTTP library hands out the plain text of credentials in a string that
// its deleter is to wipe and free; off Windows that deleter does neither, so
// every request through a proxy with credentials left the password behind in
// the heap. This definition takes the library's place in the programs that
// link this client.
namespace web::details {
void zero_memory_deleter::operator()(::utility::string_t* data) const {
  if (data == nullptr) return;
  std::fill(data->begin(), data->end(), '\0');
  delete data;
}
}  // namespace web::details

namespace http {

namespace client = web::http::client;

namespace {

// How the library reports a CONNECT that the proxy did not answer with 200.
constexpr char kTunnelRefused[] = "Expected a 200 response from proxy, received: 407";

void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

// The library connects with sockets of its own, which the Winsock substitute
// does not see: the connect of a request is classified here, at the filter
// engine's connect layer as that substitute classifies its own, before each
// request (the engine takes a changed filter set to existing connections
// too). The host the request connects to is the proxy's when it goes through
// one. Blocked when every address the host resolves to is blocked; a host
// that does not resolve is left to the library, which fails it as it does.
void ThrowWhenTheConnectIsBlocked(const std::wstring& target) {
  web::uri uri;
  try {
    uri = web::uri(platform::WideToUtf8(target));
  } catch (const std::exception&) {
    return;  // the library refuses it
  }
  int port = uri.port();
  if (port <= 0) port = uri.scheme() == "https" ? 443 : 80;
  if (platform::wfp::OutboundConnectPermitted(uri.host(), static_cast<unsigned>(port))) return;
  // As the library reports a connect the system refused.
  throw transport_error(EACCES, "Failed to connect to any resolved endpoint: " +
                                    std::system_category().message(EACCES));
}

}  // namespace

proxy_credentials::~proxy_credentials() {
  std::fill(password.begin(), password.end(), L'\0');
}

struct proxied_client::impl {
  client_options options;
  std::mutex mutex;
  // One library client per proxy URI ("" for direct), and the credentials an
  // answered 407 gave for that proxy.
  std::map<std::wstring, std::shared_ptr<client::http_client>> routes;
  std::map<std::wstring, proxy_credentials> answered;

  std::shared_ptr<client::http_client> make(const std::wstring& proxy,
                                            const proxy_credentials* credentials) {
    client::http_client_config config;
    config.set_timeout(options.timeout);
    config.set_validate_certificates(options.validate_certificates);
    config.set_request_compressed_response(options.compressed_response);
    if (options.tls_context) {
      auto callback = options.tls_context;
      config.set_ssl_context_callback(
          [callback](boost::asio::ssl::context& context) { callback(context.native_handle()); });
    }
    if (!proxy.empty()) {
      web::web_proxy library_proxy{web::uri(platform::WideToUtf8(proxy))};
      if (credentials != nullptr && !credentials->empty()) {
        std::string user = platform::WideToUtf8(credentials->user);
        std::string password = platform::WideToUtf8(credentials->password);
        library_proxy.set_credentials(web::credentials(user, password));
        Wipe(password);
      }
      config.set_proxy(library_proxy);
    } else {
      config.set_proxy(web::web_proxy(web::web_proxy::disabled));
    }
    return std::make_shared<client::http_client>(platform::WideToUtf8(options.base_uri), config);
  }

  // The credentials in force for a proxy: the fixed ones, else those an
  // earlier 407 gave.
  const proxy_credentials* credentials_for(const std::wstring& proxy) {
    if (options.proxy.credentials) return &*options.proxy.credentials;
    auto found = answered.find(proxy);
    return found == answered.end() ? nullptr : &found->second;
  }

  std::shared_ptr<client::http_client> route(const std::wstring& proxy) {
    std::lock_guard lock(mutex);
    auto& slot = routes[proxy];
    if (!slot) slot = make(proxy, credentials_for(proxy));
    return slot;
  }

  // The proxy of one request: "" goes direct.
  std::wstring proxy_of(const std::wstring& url) {
    switch (options.proxy.mode) {
      case proxy_choice::kind::direct:
        return {};
      case proxy_choice::kind::given:
        return options.proxy.uri;
      case proxy_choice::kind::per_request:
        break;
    }
    if (!options.proxy.resolve) return {};
    proxy_answer answer;
    try {
      if (!options.proxy.resolve(url, answer)) return {};
    } catch (...) {
      return {};
    }
    if (!answer.proxy_uri.empty() || (!answer.auto_detect && answer.auto_config_url.empty()))
      return answer.proxy_uri;
    return scripted_proxy(url, answer);
  }

  // The first proxy the configuration script (or WPAD's) names for the URL;
  // "" goes direct, as it does when no script answers.
  static std::wstring scripted_proxy(const std::wstring& url, const proxy_answer& answer) {
    platform::net::WINHTTP_AUTOPROXY_OPTIONS options;
    if (answer.auto_detect) {
      options.dwFlags |= platform::net::WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags =
          platform::net::WINHTTP_AUTO_DETECT_TYPE_DHCP | platform::net::WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    if (!answer.auto_config_url.empty()) {
      options.dwFlags |= platform::net::WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = answer.auto_config_url.c_str();
    }
    platform::net::WINHTTP_PROXY_INFO info{};
    if (!platform::net::WinHttpGetProxyForUrl(nullptr, url.c_str(), &options, &info)) return {};
    std::wstring list = info.lpszProxy != nullptr ? info.lpszProxy : L"";
    platform::GlobalFree(info.lpszProxy);
    platform::GlobalFree(info.lpszProxyBypass);
    if (list.empty()) return {};
    return L"http://" + list.substr(0, list.find(L';'));
  }

  // Asks for credentials after a 407; true when the proxy's client was made
  // anew with them.
  bool answer_407(const std::wstring& url, const std::wstring& proxy) {
    if (proxy.empty() || options.proxy.credentials || !options.proxy.ask) return false;
    proxy_credentials given;
    try {
      given = options.proxy.ask(url, proxy);
    } catch (...) {
      return false;
    }
    if (given.empty()) return false;
    std::lock_guard lock(mutex);
    answered[proxy] = given;
    routes[proxy] = make(proxy, &given);
    return true;
  }

  web::http::http_request build(const client_request& r) {
    web::http::http_request library_request(web::http::method(r.method));
    library_request.set_request_uri(platform::WideToUtf8(r.path));
    for (const auto& [name, value] : r.headers) library_request.headers().add(name, value);
    if (!r.body_file.empty()) {
      library_request.set_body(
          concurrency::streams::file_stream<std::uint8_t>::open_istream(r.body_file).get(),
          r.body_size, r.content_type);
    } else if (!r.body.empty() || r.method != "GET") {
      // A GET without a body goes without body headers.
      library_request.set_body(std::vector<unsigned char>(r.body.begin(), r.body.end()));
    }
    if (!r.content_type.empty()) library_request.headers().set_content_type(r.content_type);
    return library_request;
  }

  static client_reply read(web::http::http_response& response, std::size_t max_body) {
    client_reply answer;
    answer.status = response.status_code();
    answer.content_type = response.headers().content_type();
    // The body grows with what arrives: a large limit costs nothing for a
    // small answer.
    constexpr std::size_t kPiece = 64 * 1024;
    std::vector<std::uint8_t> piece(std::min(kPiece, max_body));
    auto stream = response.body();
    while (answer.body.size() < max_body) {
      concurrency::streams::rawptr_buffer<std::uint8_t> buffer(piece.data(), piece.size(),
                                                               std::ios::out);
      const std::size_t want = std::min(piece.size(), max_body - answer.body.size());
      const std::size_t got = stream.read(buffer, want).get();
      if (got == 0) break;
      answer.body.append(reinterpret_cast<const char*>(piece.data()), got);
    }
    return answer;
  }
};

proxied_client::proxied_client(client_options options) : impl_(std::make_unique<impl>()) {
  impl_->options = std::move(options);
}

proxied_client::~proxied_client() = default;

const std::wstring& proxied_client::base_uri() const {
  return impl_->options.base_uri;
}

std::size_t proxied_client::route_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->routes.size();
}

client_reply proxied_client::send(const client_request& r, std::size_t max_body) {
  std::wstring url = impl_->options.base_uri;
  if (!url.empty() && url.back() != L'/' && (r.path.empty() || r.path.front() != L'/')) url += L'/';
  url += r.path;
  const std::wstring proxy = impl_->proxy_of(url);
  for (bool asked = false;; asked = true) {
    try {
      // A proxy URI the library cannot parse fails here, as no answer.
      auto library_client = impl_->route(proxy);
      ThrowWhenTheConnectIsBlocked(proxy.empty() ? url : proxy);
      web::http::http_response response = library_client->request(impl_->build(r)).get();
      if (response.status_code() == web::http::status_codes::ProxyAuthRequired && !asked &&
          impl_->answer_407(url, proxy))
        continue;
      return impl::read(response, max_body);
    } catch (const web::http::http_exception& e) {
      const std::string what = e.what();
      if (!asked && what.find(kTunnelRefused) != std::string::npos && impl_->answer_407(url, proxy))
        continue;
      throw transport_error(e.error_code().value(), what);
    } catch (const transport_error&) {
      throw;
    } catch (const std::exception& e) {
      throw transport_error(0, e.what());
    }
  }
}

}  // namespace http
