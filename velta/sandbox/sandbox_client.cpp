// The connection to the sandbox server: the client of the selected server,
// the request headers, the configuration request, the cluster status query
// and the rotation through the configured servers.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cpprest/json.h>

#include <algorithm>
#include <cctype>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "tool/system/velta_error.h"
#include "velta/detail/settings_log.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/sandbox/sandbox_package.h"
#include "velta/sandbox/sandbox_service.h"

namespace VELTA::BL {

namespace {

// OpenSSL encodes in two passes: the call with a null target only returns the length, and the
// second fills the buffer sized from it. i2d_X509 moves the pointer it is given past the written
// bytes, which is why `out` is separate from the vector. A failed size query gives an empty
// vector.
std::vector<std::uint8_t> DerOf(X509* certificate) {
  std::vector<std::uint8_t> der;
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return der;
  der.resize(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

// d2i_X509 leaves `in` just behind the certificate it read, so comparing it with the end of the
// vector refuses a certificate followed by extra bytes. ReadPinnedCertificate relies on this to
// return exactly one encoding. The caller owns the result and must free it.
X509* ParseDer(const std::vector<std::uint8_t>& der) {
  const unsigned char* in = der.data();
  X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  if (certificate != nullptr && in != der.data() + der.size()) {
    X509_free(certificate);
    return nullptr;
  }
  return certificate;
}

// Base64 text of any form (header lines, line breaks) to its bytes.
std::vector<std::uint8_t> DecodeBase64Text(const std::vector<std::uint8_t>& text) {
  std::string clean;
  std::string line;
  // Ends the current line. A line that starts with five dashes is a PEM header or footer and is
  // dropped; any other joins the Base64 text. An empty line, such as the one between CR and LF,
  // adds nothing.
  auto flush = [&] {
    if (line.rfind("-----", 0) != 0) clean += line;
    line.clear();
  };
  for (std::uint8_t c : text) {
    if (c == '\n' || c == '\r') {
      flush();
    } else if (!std::isspace(c)) {
      line += static_cast<char>(c);
    }
  }
  // The last line may have no line break behind it; without this call its characters would be
  // lost.
  flush();
  std::vector<std::uint8_t> out(clean.size() / 4 * 3 + 3);
  const int size = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                   static_cast<int>(clean.size()));
  if (size < 0) return {};
  std::size_t length = static_cast<std::size_t>(size);
  // EVP_DecodeBlock counts three bytes for every four characters, padding included, so each
  // trailing '=' is taken off again. "QUI=" is reported as 3 bytes and ends as 2. Without this,
  // zero bytes would follow the DER and ParseDer would refuse it.
  for (std::size_t i = clean.size(); i > 0 && clean[i - 1] == '='; --i) --length;
  out.resize(std::min(length, out.size()));
  return out;
}

// The SHA-1 of the certificate's encoded subject public-key info, in hex.
std::string KeyHash(X509* certificate) {
  // A null pointer tells OpenSSL to allocate the output itself, hence the OPENSSL_free below. Only
  // the key is hashed, so two certificates issued for the same key give the same text although
  // their DER differs.
  unsigned char* der = nullptr;
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (size <= 0) return {};
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<std::size_t>(size), digest);
  OPENSSL_free(der);
  return sandboxlib::to_hex(std::vector<std::uint8_t>(digest, digest + sizeof digest));
}

// The server certificate check of a pinned certificate.
struct PinnedCheck {
  std::vector<std::uint8_t> pinned;
  ProductEventWriter* events = nullptr;

  // Installed with SSL_CTX_set_cert_verify_callback, this runs in place of OpenSSL's own chain
  // verification, so the answer rests on Check alone. `argument` is the PinnedCheck registered
  // with it. The error is set along with the return value so that the connection's verify result
  // agrees with the decision.
  static int Verify(X509_STORE_CTX* context, void* argument) {
    auto* self = static_cast<PinnedCheck*>(argument);
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    const bool accepted = leaf != nullptr && self->Check(leaf);
    X509_STORE_CTX_set_error(context, accepted ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
    return accepted ? 1 : 0;
  }

  bool Check(X509* server) {
    // The whole encoding is compared, so a reissued certificate is refused even when it keeps its
    // key. The hashes below serve only the log and the event and take no part in the decision.
    if (DerOf(server) == pinned) return true;
    X509* mine = ParseDer(pinned);
    const std::string pinned_hash = mine != nullptr ? KeyHash(mine) : std::string();
    X509_free(mine);
    const std::string server_hash = KeyHash(server);
    VELTA_BL_LOG(200) << "Sandbox certificate mismatched with pinned certificate:\r\n"
                      << "pinned hash: " << pinned_hash << "\r\n"
                      << "server hash: " << server_hash;
    if (events != nullptr)
      events->WriteSandboxWrongCertificate(
          {platform::Utf8ToWide(server_hash), platform::Utf8ToWide(pinned_hash)});
    return false;
  }
};

// The pinned certificate on the OpenSSL transport of Windows releases before
// 6.0: OpenSSL verifies the chain itself, and a chain it refuses passes only
// when the certificate it is looking at is the pinned one.
struct OpenSslPinnedCheck {
  // The TLS options of the connection's context: OpenSSL's usual
  // compatibility workarounds with SSL 3.0, TLS 1.0 and TLS 1.1 switched off.
  static constexpr std::uint64_t kOptions = 0x96000854;

  // Null when FromPem could not read the text; VerifyCallback then refuses every server.
  std::shared_ptr<X509> pinned;

  static int ContextIndex() {
    // The index is requested once per process. Apply stores the object under it and VerifyCallback
    // reads it back, so both must get the same number.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  // The standard PEM text of DER bytes, without a final line feed.
  static std::string PemText(const std::vector<std::uint8_t>& der) {
    // Base64 needs four characters for each started group of three bytes, plus one for the
    // terminating zero that EVP_EncodeBlock writes; the resize drops that zero. For 100 bytes this
    // is 34 groups, 136 characters and a buffer of 137, written below as lines of 64, 64 and 8.
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                                     static_cast<int>(der.size()));
    base64.resize(static_cast<std::size_t>(size < 0 ? 0 : size));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
    return pem + "-----END CERTIFICATE-----";
  }

  static std::shared_ptr<X509> FromPem(const std::string& pem) {
    // The memory BIO reads straight from `pem` without copying it, so the string must stay alive
    // until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return nullptr;
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr) return nullptr;
    return std::shared_ptr<X509>(certificate, X509_free);
  }

  // Replaces the context's options by kOptions (no client certificate is
  // loaded) and takes over the check of the server's chain.
  void Apply(SSL_CTX* context) {
    // SSL_CTX_set_options only adds bits, so the present ones are cleared first; otherwise options
    // set earlier would stay on beside kOptions.
    SSL_CTX_clear_options(context, SSL_CTX_get_options(context));
    SSL_CTX_set_options(context, kOptions);
    // The context keeps plain pointers to this object, which must therefore live as long as the
    // context is in use.
    SSL_CTX_set_ex_data(context, ContextIndex(), this);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, &OpenSslPinnedCheck::VerifyChain, this);
  }

  // The connection's hook: peer verification on the connection again (the
  // transport may have changed it), keeping its callback, then OpenSSL's own
  // verification with the pinned check as its callback.
  static int VerifyChain(X509_STORE_CTX* store, void* /*argument*/) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) SSL_set_verify(ssl, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl));
    // The callback must be in place before X509_verify_cert, which calls it while it walks the
    // chain. A verify callback gets no argument of its own, which is why VerifyCallback finds its
    // object through the connection's context.
    X509_STORE_CTX_set_verify_cb(store, &OpenSslPinnedCheck::VerifyCallback);
    // X509_verify_cert can also return a negative value on an internal error; that counts as a
    // refusal here.
    return X509_verify_cert(store) > 0 ? 1 : 0;
  }

  static int VerifyCallback(int preverified, X509_STORE_CTX* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl == nullptr ? nullptr
                                : static_cast<OpenSslPinnedCheck*>(
                                      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
    X509* current = X509_STORE_CTX_get_current_cert(store);
    if (current == nullptr) {
      VELTA_BL_LOG(200) << "OrsaServer verify_callback: no server certificate";
      return 0;
    }
    // With a pin, only the pinned certificate itself as the server's leaf
    // passes, byte for byte: a chain the store trusts, or a pinned
    // certificate anywhere else in it, is not the pinned server.
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // This runs for certificates OpenSSL accepted as well as for errors it found, so a chain that
    // verifies normally is still refused when its leaf is not the pinned one.
    const bool matches = self != nullptr && self->pinned && leaf != nullptr &&
                         DerOf(leaf) == DerOf(self->pinned.get());
    if (!matches) {
      VELTA_BL_LOG(300) << "OrsaServer verify_callback: server certificate doesn't match";
      return 0;
    }
    if (preverified == 0) {
      VELTA_BL_LOG(400) << "OrsaServer verify_callback: server certificate matches";
      // The error is reset because returning 1 only lets verification go on; the earlier error
      // code would otherwise remain as the stored result.
      X509_STORE_CTX_set_error(store, X509_V_OK);
    }
    return 1;
  }
};

// UTF-8 with every byte percent-encoded except letters, digits and `kept`.
std::string PercentEncode(const std::wstring& value, std::string_view kept) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Encoding works on the UTF-8 bytes, not on the wide characters: a space becomes %20 and U+00E9
  // becomes %C3%A9. The byte is unsigned, as std::isalnum requires for values above 127.
  for (unsigned char c : platform::WideToUtf8(value)) {
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

// Query values: unreserved characters and the sub-delimiters that do not
// split a query stay.
std::string EncodeQuery(const std::wstring& value) {
  // '&', '=', '+' and '#' are not in the list, so a value holding them cannot start another
  // parameter or a fragment. The comma is kept, which leaves the joined id list of
  // BuildMultitasksRequest readable.
  return PercentEncode(value, "-._~,!$'()*:@/?");
}

std::string EncodeSegment(const std::wstring& value) {
  // '/' and '?' are encoded here, so a segment stays one path level whatever it contains.
  return PercentEncode(value, "-._~");
}

}  // namespace

std::vector<std::uint8_t> ReadPinnedCertificate(const std::vector<std::uint8_t>& setting) {
  std::vector<std::uint8_t> der = setting;
  // Raw DER is tried first, and only a setting that does not parse is taken as Base64 text. The
  // certificate object merely proves that the bytes are valid; the caller gets the DER, or an
  // empty vector when neither form reads.
  X509* certificate = ParseDer(der);
  if (certificate == nullptr) {
    der = DecodeBase64Text(der);
    certificate = ParseDer(der);
  }
  if (certificate == nullptr) return {};
  X509_free(certificate);
  return der;
}

SandboxReply SandboxHttpClient::Send(const http::client_request& request, std::size_t max_reply) {
  http::client_reply reply = client_.send(request, max_reply);
  return {reply.status, std::move(reply.body)};
}

std::shared_ptr<SandboxHttpClient> SandboxService::CreateHttpClient(
    std::uint16_t index, const std::shared_ptr<Settings::SandBoxServerSettings>& settings) {
  if (!settings || !settings->Enable.Get()) {
    VELTA_BL_LOG(500) << "SandboxService::CreateHttpClient: sandbox disabled";
    return nullptr;
  }
  const auto& servers = settings->Servers.Get();
  if (servers.empty()) return nullptr;
  // An index past the end wraps round instead of failing: 5 with three servers selects server 2.
  // The empty list was turned away above, so the division is defined.
  if (index >= servers.size()) index = static_cast<std::uint16_t>(index % servers.size());
  const auto& server = servers[index];
  const std::wstring scheme = settings->UseTls.Get() ? L"https" : L"http";
  const std::wstring address = server ? server->Address : L"";
  const std::uint32_t port = server ? server->Port : 0;
  const std::wstring url = scheme + L"://" + address + L":" + std::to_wstring(port);
  try {
    http::client_options options;
    options.proxy = agent_.MakeProxy(settings->UseProxy.Get());
    const std::uint32_t timeout = settings->Timeout.Get();
    // The library counts whole seconds: a time-out is rounded up to one.
    options.timeout = std::chrono::seconds(std::max<std::uint32_t>(1, (timeout + 999) / 1000));
    const auto& pinned_setting = settings->PinnedCertificate.Get();
    if (settings->UsePinnedCertificate.Get() && !pinned_setting.empty()) {
      std::vector<std::uint8_t> der =
          ReadPinnedCertificate({pinned_setting.begin(), pinned_setting.end()});
      if (!der.empty() && platform::GetOsIdentity().major_version < 6) {
        auto check = std::make_shared<OpenSslPinnedCheck>();
        check->pinned = OpenSslPinnedCheck::FromPem(OpenSslPinnedCheck::PemText(der));
        options.validate_certificates = true;
        // The lambda holds the shared pointer because Apply leaves only plain pointers in the
        // context; the check lives at least as long as this function object.
        options.tls_context = [check](ssl_ctx_st* context) { check->Apply(context); };
      } else if (!der.empty()) {
        auto check = std::make_shared<PinnedCheck>();
        check->pinned = std::move(der);
        check->events = &agent_.GetEventNotifier();
        options.validate_certificates = true;
        options.tls_context = [check](ssl_ctx_st* context) {
          // The context receives a plain pointer here too, so the captured `check` is what keeps
          // the object alive for the handshakes.
          SSL_CTX_set_cert_verify_callback(context, &PinnedCheck::Verify, check.get());
        };
      } else {
        VELTA_BL_LOG(200) << "SandboxService::CreateHttpClient: the pinned certificate cannot be "
                             "read, it is not in force";
      }
    }
    options.base_uri = url + L"/";
    VELTA_BL_LOG(500) << "SandboxService::CreateHttpClient: "
                      << "address=" << address << ", port=" << port << ", timeout=" << timeout;
    return std::make_shared<SandboxHttpClient>(std::move(options));
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SandboxService::CreateHttpClient failed: " << e.what();
    // A failure to build the client is reported as an unavailable node and ends in a null client,
    // so callers test the pointer instead of catching.
    agent_.GetEventNotifier().WriteSandboxNodeUnavailable({url, platform::Utf8ToWide(e.what())});
    return nullptr;
  }
}

std::shared_ptr<SandboxHttpClient> SandboxService::GetHttpClient() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // The caller gets its own share of the client. A request already running on it can finish even
  // if ReconnectServer replaces client_ meanwhile.
  return client_;
}

void SandboxService::ReconnectServer() {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const std::size_t servers = settings_ ? settings_->Servers.Get().size() : 0;
    // Moves to the next server and wraps at the end: with three servers, index 2 becomes 3 % 3 =
    // 0. Without settings or servers the divisor is 1, which avoids a division by zero and gives
    // index 0.
    const auto index =
        static_cast<std::uint16_t>((server_index_.load() + 1u) % (servers == 0 ? 1 : servers));
    server_index_ = index;
    VELTA_BL_LOG(500) << "SandboxService::ReconnectServer: index=" << index;
    client_ = CreateHttpClient(index, settings_);
  }
  // Called after the block above has released its lock, so the status refresh does not run under
  // it.
  RefreshStatus();
}

std::wstring SandboxService::GetServerConfig(std::size_t index) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // An empty cache reads as "nothing stored", while an index outside a filled one throws from
  // at(). GetSandboxConfig catches that and asks the server instead.
  if (server_configs_.empty()) return {};
  return server_configs_.at(index);
}

void SandboxService::SetServerConfig(std::size_t index, const std::wstring& config) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // at() never adds an entry, so the slot must exist already; otherwise this throws.
  server_configs_.at(index) = config;
}

http::client_request SandboxService::BuildRequest(
    const std::string& method, const std::vector<std::wstring>& segments,
    const std::vector<std::pair<std::wstring, std::wstring>>& query) {
  http::client_request request;
  request.method = method;
  // The path has no leading slash because the client's base address ends with one. Segment
  // "multitasks" with id "a,b" gives "ssb/v1/multitasks?id=a,b".
  std::string path = "ssb/v1";
  for (const auto& segment : segments) path += "/" + EncodeSegment(segment);
  for (std::size_t i = 0; i < query.size(); ++i)
    path += (i == 0 ? "?" : "&") + EncodeQuery(query[i].first) + "=" + EncodeQuery(query[i].second);
  request.path = platform::Utf8ToWide(path);
  request.headers.emplace_back("User-Agent", platform::WideToUtf8(user_agent_));
  request.headers.emplace_back("X-Vex-Hostname", platform::WideToUtf8(host_name_));
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Connection", "keep-alive");
  return request;
}

http::client_request SandboxService::BuildMultitasksRequest(const std::vector<std::wstring>& ids) {
  std::wstring joined;
  for (std::size_t i = 0; i < ids.size(); ++i) joined += (i == 0 ? L"" : L",") + ids[i];
  return BuildRequest("GET", {L"multitasks"}, {{L"id", joined}});
}

std::pair<std::wstring, std::wstring> SandboxService::ParseErrorInfo(const std::string& body) {
  // The fallback for any body that is not an error description. Text that is not JSON returns it
  // silently; JSON without string values for both keys is logged first.
  const std::pair<std::wstring, std::wstring> unexpected{L"Unexpected", L"Unexpected Error"};
  web::json::value json;
  try {
    json = web::json::value::parse(body);
  } catch (const std::exception&) {
    return unexpected;
  }
  try {
    return {platform::Utf8ToWide(json.at("type").as_string()),
            platform::Utf8ToWide(json.at("message").as_string())};
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to extract error info: body='" << body << "', " << e.what();
    return unexpected;
  }
}

// GET with a JSON answer: the JSON of a 200; null otherwise, the body logged.
static web::json::value GetJson(SandboxHttpClient& client, const http::client_request& request,
                                SandboxReply* reply_out = nullptr) {
  SandboxReply reply = client.Send(request, SandboxHttpClient::kMaxSmallReply);
  // Copied before the body is parsed, so the caller has the status and text even when parse throws
  // on a malformed 200 answer.
  if (reply_out != nullptr) *reply_out = reply;
  if (reply.status == 200) return web::json::value::parse(reply.body);
  VELTA_BL_LOG(200) << "\r\nGET " << platform::WideToUtf8(client.base_uri() + request.path)
                    << " HTTP/1.1, code=" << reply.status << "\r\n"
                    << reply.body;
  return web::json::value::null();
}

std::string SandboxService::GetSandboxConfig() {
  if (!IsEnabled()) throw ProductError(1400, __FILE__, __LINE__, "Sandbox feature is disabled");
  const auto client = GetHttpClient();
  if (!client)
    throw ProductError(1401, __FILE__, __LINE__,
                       "Request will not process immediately: http client is null");
  // Read once, so the cache lookup and the later store use the same slot even if the server index
  // changes during the request.
  const std::size_t index = server_index_.load();
  try {
    const std::wstring cached = GetServerConfig(index);
    if (!cached.empty()) return platform::WideToUtf8(cached);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to retrive sandbox config: " << e.what();
  }
  try {
    const web::json::value json = GetJson(*client, BuildRequest("GET", {L"config"}, {}));
    // Null stands for a status other than 200, and also for a 200 whose body is the JSON literal
    // null.
    if (json.is_null())
      throw ProductError(1409, __FILE__, __LINE__,
                         "invalid config was received: http response return invalid json");
    status_.connected = true;
    status_.lastRequestFailed = false;
    const std::string text = json.serialize();
    SetServerConfig(index, platform::Utf8ToWide(text));
    VELTA_BL_LOG(500) << "Sandbox config:\r\n" << text;
    return text;
  } catch (const std::exception& e) {
    // Exceptions from the transport, the parser or the cache store all arrive here and leave as
    // error 1415. Unlike QueryClusterState, this path stays on the current server.
    status_.lastRequestFailed = true;
    agent_.GetEventNotifier().WriteSandboxInternalError(
        {platform::Utf8ToWide(e.what()), 1415, L""});
    VELTA_BL_LOG(200) << "Unable to retrive sandbox config: " << e.what();
    agent_.ClearProxyCache();
    throw ProductError(1415, __FILE__, __LINE__, "unable to retrive sandbox config from server");
  }
}

void SandboxService::QueryClusterState() {
  const auto client = GetHttpClient();
  if (!client) return;
  const std::uint16_t counter = cluster_query_counter_.fetch_add(1);
  // The counter runs 0, 1, 2 and back to 0, and only a call that finds 0 sends a request.
  // Successive calls therefore query once in three. Calls without a client return earlier and do
  // not advance it.
  cluster_query_counter_ = static_cast<std::uint16_t>((counter + 1) % 3);
  if (counter != 0) return;
  try {
    const web::json::value json = GetJson(*client, BuildRequest("GET", {L"status"}, {}));
    if (json.is_null())
      throw ProductError(1409, __FILE__, __LINE__,
                         "unable to query cluster status: http response return error");
    VELTA_BL_LOG(500) << "Sandbox cluster status:\r\n" << json.serialize();
    // This comes before the connected flag is set, so a status document that makes it throw counts
    // as a failed query.
    UpdateCachedBaseVersion(json);
    status_.connected = true;
  } catch (const std::exception& e) {
    status_.connected = false;
    agent_.GetEventNotifier().WriteSandboxNodeUnavailable(
        {client->base_uri(), platform::Utf8ToWide(e.what())});
    VELTA_BL_LOG(200) << "SandboxService::QueryClusterState: "
                      << "node='" << client->base_uri() << "'"
                      << ", e: " << e.what();
    agent_.ClearProxyCache();
    // A failed query moves the service on to the next configured server. The event and the log
    // above are written first and use the local `client`, so they name the node that failed.
    ReconnectServer();
  }
}

}  // namespace VELTA::BL
