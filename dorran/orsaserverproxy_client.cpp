// The central-server proxy's HTTP client: construction, settings, the client
// built from them and the connect exchange that chooses the API.
#include <cpprest/json.h>
#include <cpprest/uri_builder.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "dorran/dorran_log.h"
#include "dorran/orsaserveragent.h"
#include "dorran/orsaserverjsonserializer.h"
#include "dorran/orsaserverproxy.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/crypto/wincrypt.h"
#include "platform/registry/registry.h"
#include "tool/certificates/certificates.h"
#include "tool/crypt/secure_buffer.h"
#include "tool/http/proxied_client.h"
#include "tool/system/hex_string.h"
#include "tool/system/velta_error.h"

namespace VELTA::Agents {

namespace {

std::string LowerHex(const std::vector<std::uint8_t>& bytes) {
  return tool::to_hex_string(bytes, true);
}

constexpr char kSource[] = "dorran\\orsaserverproxy_client";
// WT_EXECUTELONGFUNCTION with the thread-pool limit of 1024 threads.
constexpr ULONG kActionWaitFlags = 0x04000010;
constexpr std::size_t kMaxReply = 1024 * 1024;
constexpr std::uint16_t kProductErrorCode = 5;
constexpr std::uint16_t kNotConfigured = 30;

void Log(int level, const std::string& text) {
  if (dorran::LogEnabled(level)) dorran::Log(level, text);
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

const char* Bool(bool value) {
  return value ? "true" : "false";
}

std::wstring Uri(const std::wstring& scheme, const std::wstring& host, std::uint32_t port) {
  web::uri_builder builder;
  builder.set_scheme(Narrow(scheme));
  builder.set_host(Narrow(host));
  if (port != 0) builder.set_port(static_cast<int>(port));
  return platform::Utf8ToWide(builder.to_string());
}

// The proxy of the Connection section; `specified` tells whether a proxy
// server was named.
http::proxy_choice ChooseProxy(
    const Settings::OrsaServerSettings& server, const Settings::ConnectionSettings& connection,
    const std::shared_ptr<const Settings::ProxyProviderSettings>& provider, bool& specified) {
  http::proxy_choice choice;
  if (OrsaServerProxy::ReadProxyDisabled() || !server.UseProxy) return choice;
  const Settings::ConnectionOptions& options = connection.Options.Get();
  if (options.ProxyUsage == Settings::ProxyUsageType::AutoDetect) {
    Log(400, "OrsaServer using auto detect proxy");
    choice.mode = http::proxy_choice::kind::per_request;
    choice.resolve = [provider](const std::wstring&, http::proxy_answer& answer) {
      return OrsaServerProxy::ResolveAutoProxy(provider, answer);
    };
    choice.ask = [provider](const std::wstring&, const std::wstring& proxy) {
      return OrsaServerProxy::ResolveAutoProxyCredentials(provider, proxy);
    };
    return choice;
  }
  if (options.ProxyUsage != Settings::ProxyUsageType::Manual) return choice;
  const Settings::AccountCredentials& account = options.ProxySettings.Authentication;
  choice.mode = http::proxy_choice::kind::given;
  choice.uri = Uri(L"http", options.ProxySettings.Server, options.ProxySettings.Port);
  choice.credentials.emplace(account.User, DecryptPasswordText(account.Password));
  specified = true;
  Log(400,
      "OrsaServer using proxy: uri=" + Narrow(choice.uri) + ", username=" + Narrow(account.User));
  return choice;
}

[[noreturn]] void ThrowNotConfigured(const char* text, int line) {
  throw ProductError(kProductErrorCode, kNotConfigured, text, kSource, line);
}

}  // namespace

OrsaServerProxy::OrsaServerProxy(HostIdentity host, KnownSettingsVersions known)
    : host_(std::move(host)),
      known_versions_(std::move(known)),
      download_cache_folder_(Narrow(GetTasksFolder())) {
  if (!actions_.start(nullptr, nullptr, kActionWaitFlags))
    throw std::runtime_error("the action queue of the central-server proxy cannot run");
  CreateDefaultClientCertificate();
}

OrsaServerProxy::OrsaServerProxy(std::shared_ptr<HostDescription> description,
                                 KnownSettingsVersions known)
    : OrsaServerProxy(IdentityOf(description), std::move(known)) {
  description_ = std::move(description);
}

void OrsaServerProxy::SetSelfDefence(bool enabled) {
  if (description_) description_->SetSelfDefence(enabled);
}

OrsaServerProxy::~OrsaServerProxy() {
  actions_.stop(WorkQueue::StopMode::kDiscard);
}

bool OrsaServerProxy::PostAction(std::function<void()> job) {
  return actions_.Post(std::move(job));
}

void OrsaServerProxy::ApplySettings(
    std::shared_ptr<const Settings::MessageBrokerSettings> broker,
    std::shared_ptr<const Settings::ConnectionSettings> connection,
    std::shared_ptr<const Settings::ProxyProviderSettings> proxy_provider) {
  std::lock_guard lock(client_lock_);
  enabled_ = broker && broker->EnableOrsa.Get();
  server_ = broker ? broker->OrsaServer.Get() : Settings::OrsaServerSettings{};
  connection_ = std::move(connection);
  proxy_provider_ = std::move(proxy_provider);
  client_.reset();
}

std::shared_ptr<OrsaServerProxy::HttpClient> OrsaServerProxy::GetHttpClient() {
  std::lock_guard lock(client_lock_);
  if (!client_) CreateConnectedClient();
  if (!client_) ThrowNotConfigured("ORSA is disabled or not configured", __LINE__);
  CheckSensorId();
  return client_;
}

void OrsaServerProxy::CheckSensorId() {
  sensor_id_ = host_.refresh_sensor_id ? host_.refresh_sensor_id() : std::wstring();
  if (sensor_id_.empty()) ThrowNotConfigured("cannot determine sensor id", __LINE__);
}

void OrsaServerProxy::CreateConnectedClient() {
  client_.reset();
  if (!enabled_) return;
  if (server_.Servers.empty()) {
    Log(200, "ORSA servers address list is empty.");
    return;
  }
  std::shared_ptr<HttpClient> client = CreateHttpClient(server_, connection_, proxy_provider_);
  if (!client) return;
  Connect(*client);
  client_ = std::move(client);
}

std::wstring DecryptPasswordText(const std::vector<std::uint8_t>& encrypted) {
  const tool::secure_buffer clear = DecryptByProductKey(encrypted);
  return platform::Utf16LeDecode(clear.data(), clear.size(), true);
}

std::shared_ptr<OrsaServerProxy::HttpClient> OrsaServerProxy::CreateHttpClient(
    const Settings::OrsaServerSettings& server,
    const std::shared_ptr<const Settings::ConnectionSettings>& connection,
    const std::shared_ptr<const Settings::ProxyProviderSettings>& proxy_provider) {
  if (server.Servers.empty() || !server.Servers[0]) {
    Log(200, "List of OrsaServer's addresses are empty");
    return nullptr;
  }
  http::client_options options;
  // The client asks for compressed replies under the flag that also has the
  // synchronisation bodies gzipped.
  options.compressed_response = server.UseCompression;
  bool specified = false;
  if (connection) options.proxy = ChooseProxy(server, *connection, proxy_provider, specified);
  Log(400, std::string("OrsaServer used proxy: specified=") + Bool(specified));

  if (platform::GetOsIdentity().major_version < 6)
    ConfigureOpenSslTls(options, server);
  else
    ImportClientCertificate(options, server, default_certificate_);

  const Settings::ServerAddress& first = *server.Servers[0];
  options.base_uri = Uri(server.UseTls ? L"https" : L"http", first.Address, first.Port);
  Log(400, "OrsaServer create http client: " + Narrow(options.base_uri) +
               "\r\nuse client certificate : " + Bool(server.UseClientPinnedCertificate) +
               "\r\nuse pinned certificate : " + Bool(server.UsePinnedCertificate) +
               "\r\npinned certificate     :" + LowerHex(server.PinnedCertificate));
  return std::make_shared<HttpClient>(std::move(options));
}

bool OrsaServerProxy::ReadProxyDisabled() {
  namespace reg = platform::registry;
  bool disabled = false;
  try {
    HKEY key = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment", 0,
                          reg::KEY_READ, &key) == ERROR_SUCCESS) {
      BYTE data[4] = {};
      DWORD size = sizeof data;
      DWORD type = 0;
      const LONG status = reg::RegQueryValueEx(key, L"DisableProxyORSA", &type, data, &size);
      reg::RegCloseKey(key);
      if (status == ERROR_MORE_DATA)
        throw std::system_error(87, std::system_category(), "DisableProxyORSA");
      if (status == ERROR_SUCCESS)
        disabled = std::any_of(data, data + size, [](BYTE b) { return b != 0; });
    }
  } catch (const std::exception& e) {
    Log(500, std::string("Unable to read proxy usage disable for ORSA CN: ") + e.what());
    disabled = false;
  }
  Log(400, std::string("OrsaServer usage proxy disabled=") + Bool(disabled));
  return disabled;
}

bool OrsaServerProxy::ResolveAutoProxy(
    const std::shared_ptr<const Settings::ProxyProviderSettings>& provider,
    http::proxy_answer& answer) {
  const Settings::HostProxyInfo info =
      provider ? provider->ActiveProxy.Get().Info : Settings::HostProxyInfo{};
  answer.auto_detect = info.UseAutoDetect;
  answer.auto_config_url = info.AutoConfigUrl;
  answer.proxy_uri =
      info.ProxyHost.empty() ? std::wstring() : Uri(L"http", info.ProxyHost, info.ProxyPort);
  Log(400, std::string("OrsaServer using auto detect proxy. \nUseAutoDetect: ") +
               Bool(answer.auto_detect) + "\nAutoConfigUrl: " + Narrow(answer.auto_config_url) +
               "\nProxyUrl: " + Narrow(answer.proxy_uri));
  const bool found =
      answer.auto_detect || !answer.auto_config_url.empty() || !answer.proxy_uri.empty();
  // Discovery and configuration scripts are not run here: without a named
  // host the request goes direct.
  if (found && answer.proxy_uri.empty())
    Log(300, "OrsaServer using auto detect proxy. No proxy host is named, the request goes direct");
  return found;
}

http::proxy_credentials OrsaServerProxy::ResolveAutoProxyCredentials(
    const std::shared_ptr<const Settings::ProxyProviderSettings>& provider,
    const std::wstring& url) {
  Log(400, "OrsaServer using auto detect proxy. Resolved user credential for " + Narrow(url));
  if (provider) {
    const Settings::UserCredentials& auth = provider->ActiveProxy.Get().Auth;
    if (!auth.Username.empty() && !auth.Password.empty()) {
      http::proxy_credentials credentials(auth.Username, DecryptPasswordText(auth.Password));
      Log(400, "OrsaServer using auto detect proxy. User credential resolved succesfully");
      return credentials;
    }
  }
  Log(300, "OrsaServer using auto detect proxy. Can not resolved user credential");
  return {};
}

bool OrsaServerProxy::IsAcceptableApiPath(const std::wstring& path) {
  if (path.empty()) return false;
  if (path.find_first_of(L"?#:\\") != std::wstring::npos) return false;
  std::size_t from = 0;
  while (true) {
    const std::size_t end = path.find(L'/', from);
    const std::wstring_view segment(path.data() + from,
                                    (end == std::wstring::npos ? path.size() : end) - from);
    if (segment.empty() || segment == L"." || segment == L"..") return false;
    if (end == std::wstring::npos) return true;
    from = end + 1;
  }
}

void OrsaServerProxy::Connect(HttpClient& client) {
  web::json::value body = web::json::value::object(true);
  body["agent"] = host_.agent_json ? AgentFromText(host_.agent_json()) : web::json::value::object();
  body["apiVersions"] =
      web::json::value::array({web::json::value::string("v1"), web::json::value::string("v1.1"),
                               web::json::value::string("v1.2")});
  const std::string text = body.serialize();
  Log(500, "Connecting to server...");
  Log(500, text);

  CheckSensorId();
  const std::wstring sensor = sensor_id_;
  http::client_request request;
  request.method = "POST";
  request.path = L"orsa/agent/v1/sensors/" + sensor + L"/connect";
  request.headers.emplace_back("User-Agent", Narrow(host_.user_agent));
  request.content_type = "application/json";
  request.body.assign(text.begin(), text.end());
  const http::client_reply reply = client.send(request, kMaxReply);
  std::string uri = Narrow(client.base_uri());
  if (uri.empty() || uri.back() != '/') uri += '/';
  uri += Narrow(request.path);

  if (reply.status != 200) {
    Log(200, "POST " + uri + " HTTP/1.1, status code = " + std::to_string(reply.status) +
                 ", size = " + std::to_string(reply.body.size()) + "\r\n" + reply.body);
    switch (reply.status) {
      case 400:
      case 406:
      case 413:
        ThrowNotConfigured("ORSA server refused connection", __LINE__);
      case 505:
        ThrowNotConfigured("ORSA server refused connection: incompatible API version", __LINE__);
      default:
        throw std::system_error(reply.status, std::system_category(),
                                "unable to get server's API version");
    }
  }
  const ConnectAnswer answer = ReadConnectAnswer(reply.body, sensor);
  Log(500, "POST " + uri + " HTTP/1.1, status code = 200\r\n" + answer.text);

  std::lock_guard lock(client_lock_);
  api_version_ = answer.api_version;
  api_path_ = answer.api_path;
  if (answer.api_query) api_query_ = *answer.api_query;
  Log(answer.level, "API: " + Narrow(api_version_) + ", path = " + Narrow(api_path_) +
                        ", query = " + Narrow(api_query_));
}

OrsaServerProxy::ConnectAnswer OrsaServerProxy::ReadConnectAnswer(const std::string& body,
                                                                  const std::wstring& sensor) {
  // Not JSON at all: the parser's error goes to the caller.
  const web::json::value answer = web::json::value::parse(body);
  ConnectAnswer read;
  read.text = answer.serialize();
  read.api_version = L"v1";
  read.api_path = L"orsa/agent/v1/sensors/" + sensor;
  try {
    const web::json::value& server = answer.at("server");
    if (!server.is_object()) throw web::json::json_exception("\"server\" is no object");
    const web::json::object& members = server.as_object();
    if (members.find("apiVersion") != members.end())
      read.api_version = platform::Utf8ToWide(members.at("apiVersion").as_string());
    if (members.find("apiPath") != members.end()) {
      const std::wstring path = platform::Utf8ToWide(members.at("apiPath").as_string());
      // The path becomes the base of every later request: one that could
      // leave the sensor's resources keeps the default.
      if (IsAcceptableApiPath(path))
        read.api_path = path;
      else
        read.level = 300;
    }
    if (members.find("apiQuery") != members.end())
      read.api_query = platform::Utf8ToWide(members.at("apiQuery").as_string());
  } catch (const web::json::json_exception&) {
    read.level = 300;
  }
  return read;
}

std::wstring OrsaServerProxy::RequestPath(const std::wstring& below) const {
  std::lock_guard lock(client_lock_);
  web::uri_builder builder;
  builder.set_path(Narrow(api_path_));
  if (!below.empty()) builder.append_path(Narrow(below));
  // The server's query text is taken as a query component, encoded by the
  // builder so that it can end nothing else of the request line.
  if (!api_query_.empty()) builder.set_query(Narrow(api_query_), true);
  return platform::Utf8ToWide(builder.to_string());
}

std::wstring OrsaServerProxy::api_version() const {
  std::lock_guard lock(client_lock_);
  return api_version_;
}

std::wstring OrsaServerProxy::api_path() const {
  std::lock_guard lock(client_lock_);
  return api_path_;
}

std::wstring OrsaServerProxy::api_query() const {
  std::lock_guard lock(client_lock_);
  return api_query_;
}

}  // namespace VELTA::Agents
