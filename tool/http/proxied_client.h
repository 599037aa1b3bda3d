// An HTTP(S) client of one base address whose proxy may change from request
// to request. A callback names the proxy of each request (or none); one
// library client is kept per distinct answer, so the requests that go the
// same way stay ordered on one connection. Credentials for a proxy are given
// with the choice or asked for once, when the proxy answers 407; the answer
// then serves every later request through that proxy. HTTPS through a proxy
// goes through a CONNECT tunnel that carries the credentials. The HTTP
// library stays inside the source file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace http {

// A user name and password for a proxy; the password is wiped when it goes.
struct proxy_credentials {
  std::wstring user;
  std::wstring password;

  proxy_credentials() = default;
  proxy_credentials(std::wstring u, std::wstring p) : user(std::move(u)), password(std::move(p)) {}
  proxy_credentials(const proxy_credentials&) = default;
  proxy_credentials& operator=(const proxy_credentials&) = default;
  ~proxy_credentials();
  bool empty() const { return user.empty(); }
};

// What a per-request resolution found: WinHTTP's auto-proxy answer. A named
// proxy is used as it is; without one, the configuration script of
// `auto_config_url`, or with `auto_detect` WPAD's, chooses the request's proxy
// (WinHttpGetProxyForUrl); no script, a failed one or its DIRECT goes direct.
struct proxy_answer {
  bool auto_detect = false;
  std::wstring auto_config_url;
  // "http://host:port"; empty: no proxy host named.
  std::wstring proxy_uri;
};

struct proxy_choice {
  enum class kind { direct, given, per_request };
  kind mode = kind::direct;
  // kind::given: the proxy of every request.
  std::wstring uri;
  // Sent from the first request on (both kinds with a proxy).
  std::optional<proxy_credentials> credentials;
  // kind::per_request: fills the answer for the request URL; false goes
  // direct. A throwing callback counts as false.
  std::function<bool(const std::wstring& url, proxy_answer& answer)> resolve;
  // Asked once per request that a proxy answered 407, when no fixed
  // credentials are set: (request URL, proxy URI). Empty credentials leave
  // the 407 as it is. A throwing callback counts as empty.
  std::function<proxy_credentials(const std::wstring& target, const std::wstring& proxy)> ask;
};

struct client_options {
  std::wstring base_uri;
  std::chrono::seconds timeout{30};
  proxy_choice proxy;
  // Called for each TLS context the library makes.
  std::function<void(ssl_ctx_st*)> tls_context;
  // The library's chain and host-name check.
  bool validate_certificates = true;
  // Asks the server for compressed replies (Accept-Encoding) and inflates
  // the ones that come compressed.
  bool compressed_response = false;
};

struct client_request {
  std::wstring path;  // below the base address
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::vector<std::uint8_t> body;
  // In place of `body`: the file (a host path) of `body_size` bytes, read
  // while the request is sent and never held whole; every send (a request a
  // proxy answered 407 is sent again) reads it from its start.
  std::string body_file;
  std::uint64_t body_size = 0;
};

struct client_reply {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;  // at most the size the caller allowed
};

// No answer came: the library's system error code (0 when it gave none).
class transport_error : public std::runtime_error {
 public:
  transport_error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class proxied_client {
 public:
  explicit proxied_client(client_options options);
  ~proxied_client();
  proxied_client(const proxied_client&) = delete;
  proxied_client& operator=(const proxied_client&) = delete;

  // Sends the request and reads at most `max_body` bytes of the answer.
  // Throws transport_error when no answer comes.
  client_reply send(const client_request& request, std::size_t max_body);

  const std::wstring& base_uri() const;
  // How many library clients the distinct proxy answers made so far.
  std::size_t route_count() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace http
