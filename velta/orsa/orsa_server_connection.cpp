// The producer on the wire: the HTTPS client of the central-server settings,
// the connect with its API negotiation, the posting of event documents and
// the registry cache of the server's identity.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/crypto/pfx.h"
#include "platform/crypto/string_encoding.h"
#include "platform/registry/registry.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "tool/certificates/certificates.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/crypt/secure_buffer.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/agent.h"
#include "velta/detail/settings_log.h"
#include "velta/messages/file_messages.h"
#include "velta/orsa/image_reports.h"
#include "velta/orsa/json_reader.h"
#include "velta/orsa/openssl_setup.h"
#include "velta/orsa/orsa_http_client.h"
#include "velta/orsa/orsa_proxy.h"
#include "velta/orsa/orsa_server_message_producer.h"
#include "velta/orsa/serializer.h"
#include "velta/proxy/proxy_provider.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {

namespace crypto = platform::crypto;
namespace reg = platform::registry;
using Messages::OrsaServer::JsonNode;

namespace {

constexpr std::size_t kLoggedAnswerBytes = 256;
constexpr int kMaxAnswerDepth = 32;

const char* BoolText(bool value) {
  return value ? "true" : "false";
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// The head of an answer for the log: control characters escaped.
std::string AnswerHead(const std::string& body) {
  std::string text;
  for (std::size_t i = 0; i < std::min(body.size(), kLoggedAnswerBytes); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
  if (body.size() > kLoggedAnswerBytes) text += "...";
  return text;
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// A JSON answer; null for another media type or text that is no JSON.
JsonNode ParseAnswer(const OrsaHttpReply& reply) {
  JsonNode node;
  if (!IsJsonMediaType(reply.content_type)) return node;
  if (Messages::OrsaServer::ReadJson(platform::Utf8ToWide(reply.body), node, kMaxAnswerDepth) !=
      Messages::OrsaServer::JsonReadResult::kRead)
    return JsonNode{};
  return node;
}

// A string member of "server"; throws when it is missing or of another kind.
std::string RequiredText(const JsonNode& server, const char* name) {
  const JsonNode* member = Messages::OrsaServer::MemberOf(server, name);
  if (member == nullptr || member->kind != JsonNode::kString)
    throw std::runtime_error(std::string("server answer: \"") + name + "\" is not a string");
  return member->text;
}

struct ServerIdentity {
  std::wstring installation_id;
  std::wstring version;
};

ServerIdentity ReadServer(const JsonNode& answer) {
  const JsonNode* server = Messages::OrsaServer::MemberOf(answer, "server");
  if (server == nullptr || server->kind != JsonNode::kObject)
    throw std::runtime_error("server answer: no \"server\" object");
  return {platform::Utf8ToWide(RequiredText(*server, "installationId")),
          platform::Utf8ToWide(RequiredText(*server, "version"))};
}

std::vector<std::uint8_t> PublicKeyHash(const std::vector<std::uint8_t>& der) {
  crypto::PCCERT_CONTEXT context = certificates::load_certificate(der);
  if (context == nullptr) return {};
  std::vector<std::uint8_t> hash;
  try {
    hash = certificates::public_key_hash(context);
  } catch (...) {
    crypto::CertFreeCertificateContext(context);
    throw;
  }
  crypto::CertFreeCertificateContext(context);
  return hash;
}

// Wipes a password when it goes, also on an exception.
template <class Text>
struct Wiped {
  Text text;
  ~Wiped() { std::fill(text.begin(), text.end(), typename Text::value_type{}); }
};
using WipedText = Wiped<std::wstring>;

std::wstring DecryptPkcs12Password(const Settings::OrsaServerSettings& settings,
                                   SystemMonitorAgent& agent) {
  if (settings.ClientPKCS12Password.empty()) return {};
  const tool::secure_buffer plain =
      agent.GetCryptoProvider().Decrypt(settings.ClientPKCS12Password);
  return platform::Utf16LeDecode(plain.data(), plain.size(), true);
}

// The first certificate of a PKCS #12 blob, its store open while it lives
// (the key of a non-persisted import lives with the store).
CertificatePtr ImportClientCertificate(const Settings::OrsaServerSettings& settings,
                                       SystemMonitorAgent& agent) {
  const std::string text(settings.ClientPinnedCertificate.begin(),
                         settings.ClientPinnedCertificate.end());
  std::vector<BYTE> blob = crypto::detail::DecodeBase64(text).value_or(std::vector<BYTE>{});
  crypto::CRYPT_DATA_BLOB data{static_cast<DWORD>(blob.size()), blob.data()};
  if (blob.empty() || !crypto::PFXIsPFXBlob(&data))
    throw std::runtime_error("PKCS#12 is corrupted");
  WipedText password{DecryptPkcs12Password(settings, agent)};
  if (!crypto::PFXVerifyPassword(&data, password.text.c_str(), 0))
    throw std::runtime_error("Password for client certificate is requeried");
  crypto::HCERTSTORE store = crypto::PFXImportCertStore(&data, password.text.c_str(), 0x8030);
  if (store == nullptr) {
    VELTA_BL_LOG(200) << "client certificate import try another flags";
    store = crypto::PFXImportCertStore(&data, password.text.c_str(), 0x30);
  }
  if (store == nullptr) throw std::runtime_error("Cannot import client certificate");
  crypto::PCCERT_CONTEXT found = crypto::CertFindCertificateInStore(
      store, crypto::X509_ASN_ENCODING | crypto::PKCS_7_ASN_ENCODING, 0, crypto::CERT_FIND_ANY,
      nullptr, nullptr);
  if (found == nullptr) {
    crypto::CertCloseStore(store, 0);
    throw std::runtime_error("Cannot import client certificate");
  }
  CertificatePtr certificate(found, [store](const crypto::CERT_CONTEXT* context) {
    crypto::CertFreeCertificateContext(context);
    if (!crypto::CertCloseStore(store, 0)) {
      char code[16];
      std::snprintf(code, sizeof code, "%x", static_cast<unsigned>(platform::GetLastError()));
      VELTA_BL_LOG(200) << "Unable to close certificate store: status=0x" << code;
    }
  });
  const std::vector<std::uint8_t> der(found->pbCertEncoded,
                                      found->pbCertEncoded + found->cbCertEncoded);
  VELTA_BL_LOG(400) << "OrsaServer client certificate: pkh=" << Hex(PublicKeyHash(der));
  return certificate;
}

// Windows 6.0 and later: CryptoAPI imports the client certificate and the
// pinned one decides byte for byte.
void SetUpCryptoApi(const Settings::OrsaServerSettings& settings, SystemMonitorAgent& agent,
                    const CertificatePtr& default_certificate, OrsaHttpOptions& options) {
  if (settings.UsePinnedCertificate && !settings.PinnedCertificate.empty()) {
    std::vector<std::uint8_t> pinned;
    if (crypto::PCCERT_CONTEXT context =
            certificates::load_certificate(settings.PinnedCertificate)) {
      pinned.assign(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
      crypto::CertFreeCertificateContext(context);
    }
    options.check_server = [pinned](const std::vector<std::uint8_t>& der) {
      return CheckPinnedCertificate(pinned, der);
    };
  }
  if (settings.UseClientPinnedCertificate && !settings.ClientPinnedCertificate.empty()) {
    options.client_certificate = ImportClientCertificate(settings, agent);
    options.client_certificate_source = ClientCertificateSource::kConfigured;
  } else if (default_certificate) {
    options.client_certificate = default_certificate;
    options.client_certificate_source = ClientCertificateSource::kDefault;
  }
}

// Before Windows 6.0: the TLS library parses the PKCS #12 blob (any failure
// refuses the agent's certificate, code 401) and compares the server's
// certificate with the pinned one. The default certificate is not used.
void SetUpOpenSsl(const Settings::OrsaServerSettings& settings, SystemMonitorAgent& agent,
                  OrsaHttpOptions& options) {
  if (settings.UseClientPinnedCertificate && !settings.ClientPinnedCertificate.empty()) {
    try {
      Wiped<std::string> password;
      {
        WipedText wide{DecryptPkcs12Password(settings, agent)};
        password.text = platform::WideToUtf8(wide.text);
      }
      const std::string text(settings.ClientPinnedCertificate.begin(),
                             settings.ClientPinnedCertificate.end());
      options.client_key_pair = ParsePkcs12(DecodeBase64Leniently(text), password.text);
      options.client_certificate_source = ClientCertificateSource::kConfigured;
    } catch (const agent::utils::TextSystemError&) {
      throw;
    } catch (const std::exception& e) {
      throw agent::utils::TextSystemError(kClientCertificateRefused, e.what());
    }
  }
  if (settings.UsePinnedCertificate && !settings.PinnedCertificate.empty()) {
    agent::utils::X509Ptr pinned = PinnedX509(settings.PinnedCertificate);
    options.check_server = [pinned](const std::vector<std::uint8_t>& der) {
      return VerifyPinnedX509(pinned, der);
    };
  }
}

}  // namespace

bool CheckPinnedCertificate(const std::vector<std::uint8_t>& pinned,
                            const std::vector<std::uint8_t>& server) {
  if (!pinned.empty() && pinned == server) return true;
  VELTA_BL_LOG(200) << "OrsaServer certificate mismatched with pinned certificate:\r\n"
                    << "pinned hash: " << Hex(PublicKeyHash(pinned)) << "\r\n"
                    << "server hash: " << Hex(PublicKeyHash(server));
  return false;
}

void OrsaServerMessageProducer::ClearProxyCache() {
  try {
    agent_.GetProxyProvider().ClearCache();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "OrsaServer cannot clear the proxy cache: " << e.what();
  }
}

std::shared_ptr<OrsaHttpClient> OrsaServerMessageProducer::CreateHttpClient() {
  const Settings::OrsaServerSettings& settings = *settings_;
  if (settings.Servers.empty())
    throw std::runtime_error("List of OrsaServer's addresses are empty");
  OrsaHttpOptions options;
  bool specified = false;
  options.proxy = MakeProxy(agent_, settings, specified);
  VELTA_BL_LOG(400) << "OrsaServer used proxy: specified=" << BoolText(specified);
  options.compression = settings.UseCompression;
  options.user_agent = user_agent_;
  if (platform::GetOsIdentity().major_version >= 6)
    SetUpCryptoApi(settings, agent_, certificate_, options);
  else
    SetUpOpenSsl(settings, agent_, options);
  const auto& server = *settings.Servers[0];
  options.base_uri = std::wstring(settings.UseTls ? L"https" : L"http") + L"://" + server.Address +
                     L":" + std::to_wstring(server.Port);
  VELTA_BL_LOG(400) << "OrsaServer create http client: " << options.base_uri << "\n"
                    << "use client certificate : " << BoolText(settings.UseClientPinnedCertificate)
                    << "\n"
                    << "use pinned certificate : " << BoolText(settings.UsePinnedCertificate)
                    << "\n"
                    << "pinned certificate     :" << Hex(settings.PinnedCertificate);
  return std::make_shared<OrsaHttpClient>(std::move(options));
}

std::shared_ptr<OrsaHttpClient> OrsaServerMessageProducer::GetClient() {
  std::lock_guard lock(state_lock_);
  if (!http_client_) {
    VELTA_BL_LOG(300) << "OrsaServer http client not initialized";
    return Connect();
  }
  return std::static_pointer_cast<OrsaHttpClient>(http_client_);
}

std::shared_ptr<OrsaHttpClient> OrsaServerMessageProducer::Connect() {
  std::lock_guard lock(state_lock_);
  bool erase_proxy_cache = true;
  bool state_set = false;
  try {
    UpdateHostDn();
    if (sensor_id_.empty()) throw std::runtime_error("unable to get sensor installation id");
    std::shared_ptr<OrsaHttpClient> client = CreateHttpClient();
    const std::string body =
        "{\"agent\":" + BuildHostInfo() + ",\"apiVersions\":[\"v1\",\"v1.1\",\"v1.2\"]}";
    VELTA_BL_LOG(500) << "Connecting to server...";
    VELTA_BL_LOG(500) << body;
    const std::wstring uri = L"orsa/agent/v1/sensors/" + sensor_id_ + L"/connect";
    OrsaHttpReply reply;
    try {
      reply = client->Post(uri, body, false);
    } catch (const OrsaHttpError& e) {
      if (e.code() == kHttpInvalidCertificate) {
        erase_proxy_cache = false;
        state_set = true;
        monitor_->SetState(OrsaServerConnectionMonitor::kServerCertificateRefused);
      }
      throw;
    }
    std::uint16_t status = reply.status;
    JsonNode answer;
    if (status == 200) {
      answer = ParseAnswer(reply);
    } else {
      VELTA_BL_LOG(200) << "POST " << Narrow(uri) << " HTTP/1.1, status code = " << status << "\r\n"
                        << AnswerHead(reply.body);
      if (reply.body.find("SSL certificate error") != std::string::npos) {
        status = 401;
        VELTA_BL_LOG(400) << "override: status code = " << 401;
      }
      state_set = true;
      if (status == 401) {
        erase_proxy_cache = false;
        monitor_->SetState(OrsaServerConnectionMonitor::kClientCertificateRefused);
      } else {
        if (status == 400 || status == 406 || status == 413) {
          VELTA_BL_LOG(300) << "Connection refused.";
        } else if (status == 505) {
          VELTA_BL_LOG(300) << "Connection refused: incompatible API version.";
        }
        monitor_->SetState(OrsaServerConnectionMonitor::kFailed);
      }
      throw std::system_error(status, std::generic_category(),
                              "unable to get server installation id");
    }
    VELTA_BL_LOG(400) << "POST " << Narrow(uri) << " HTTP/1.1, status code = " << status << "\r\n"
                      << reply.body.size() << " bytes";
    const ServerIdentity identity = ReadServer(answer);
    std::wstring api_version = L"v1";
    std::wstring api_path = L"orsa/agent/v1/sensors/" + sensor_id_;
    std::wstring api_query = api_query_;
    const JsonNode& server = *Messages::OrsaServer::MemberOf(answer, "server");
    bool json_error = false;
    for (auto [name, target] : {std::pair<const char*, std::wstring*>{"apiVersion", &api_version},
                                {"apiPath", &api_path},
                                {"apiQuery", &api_query}}) {
      const JsonNode* member = Messages::OrsaServer::MemberOf(server, name);
      if (member == nullptr) continue;
      if (member->kind != JsonNode::kString) {
        json_error = true;
        break;
      }
      *target = platform::Utf8ToWide(member->text);
    }
    VELTA_BL_LOG(json_error ? 300 : 400) << "OrsaServer API: " << api_version
                                         << ", path = " << api_path << ", query = " << api_query;
    api_version_ = api_version;
    api_path_ = api_path;
    api_query_ = api_query;
    http_client_ = client;
    server_uuid_ = identity.installation_id;
    server_version_ = identity.version;
    monitor_->SetState(OrsaServerConnectionMonitor::kConnected);
    StoreServerUuid(identity.installation_id);
    StoreServerVersion(identity.version);
    return client;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to create OrsaServer http client: " << e.what();
    const auto* coded = dynamic_cast<const agent::utils::TextSystemError*>(&e);
    if (!state_set && coded != nullptr && coded->code().value() == kClientCertificateRefused) {
      // The agent's certificate could not be presented.
      erase_proxy_cache = false;
      state_set = true;
      monitor_->SetState(OrsaServerConnectionMonitor::kClientCertificateRefused);
    }
    if (!state_set) monitor_->SetState(OrsaServerConnectionMonitor::kFailed);
    if (erase_proxy_cache) ClearProxyCache();
    http_client_.reset();
    return nullptr;
  }
}

void OrsaServerMessageProducer::StoreServerUuid(const std::wstring& installation_id) {
  try {
    HKEY key = nullptr;
    const LONG opened =
        reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, RegistryConstProvider::EnvironmentKeyPath(), 0,
                          reg::KEY_READ | reg::KEY_SET_VALUE | reg::KEY_CREATE_SUB_KEY, &key);
    if (opened != ERROR_SUCCESS) {
      // Nothing to compare with: a server that cannot be remembered counts
      // as a new one.
      server_changed_.store(true);
      return;
    }
    std::wstring current;
    if (reg::QueryStringValue(key, role_.uuid_value, &current) != ERROR_SUCCESS)
      current = installation_id;
    const LONG written = reg::SetStringValue(key, role_.uuid_value, installation_id);
    reg::RegCloseKey(key);
    // Only set here: the periodic operation clears it once the echo went.
    if (current != installation_id) server_changed_.store(true);
    if (written != ERROR_SUCCESS)
      throw std::runtime_error("RegSetValueEx failed: " + std::to_string(written));
    VELTA_BL_LOG(400) << "OrsaServer installation id=" << installation_id;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to update OrsaServer installation Id: " << e.what();
  }
}

void OrsaServerMessageProducer::StoreServerVersion(const std::wstring& version) {
  try {
    HKEY key = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, RegistryConstProvider::EnvironmentKeyPath(), 0,
                          reg::KEY_SET_VALUE, &key) != ERROR_SUCCESS)
      return;
    const LONG written = reg::SetStringValue(key, role_.version_value, version);
    reg::RegCloseKey(key);
    if (written != ERROR_SUCCESS)
      throw std::runtime_error("RegSetValueEx failed: " + std::to_string(written));
    VELTA_BL_LOG(400) << "OrsaServer version=" << version;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to update OrsaServer version: " << e.what();
  }
}

bool OrsaServerMessageProducer::PostEvents(const std::string& message, bool force) {
  if (message.empty()) {
    VELTA_BL_LOG(300) << "Send stream to OrsaServer was skipped: stream is empty";
    return true;
  }
  VELTA_BL_LOG(500) << "Sending event(s)... " << message.size() << " bytes";
  std::shared_ptr<OrsaHttpClient> client = GetClient();
  if (!client) return false;
  if (!force && server_changed_.load()) {
    VELTA_BL_LOG(500) << "OrsaServer Message dont send until change uuid processed";
    return false;
  }
  std::wstring uri;
  {
    std::lock_guard lock(state_lock_);
    uri = api_path_ + L"/event";
  }
  try {
    const OrsaHttpReply reply = client->Post(uri, message, client->compression());
    if (reply.status == 400 || reply.status == 413) {
      VELTA_BL_LOG(200) << "\r\nPOST " << Narrow(uri) << " HTTP/1.1, code=" << reply.status
                        << "\r\n"
                        << AnswerHead(reply.body) << "\r\nmessage of " << message.size()
                        << " bytes dropped";
      return true;
    }
    if (reply.status < 200 || reply.status > 299) {
      VELTA_BL_LOG(200) << "\r\nPOST " << Narrow(uri) << " HTTP/1.1, code=" << reply.status
                        << "\r\n"
                        << AnswerHead(reply.body);
      throw std::runtime_error(
          "Need reconnect to OrsaServer. Server InstallationId may be has been changed.");
    }
    VELTA_BL_LOG(400) << "POST " << Narrow(uri) << " HTTP/1.1, code=" << reply.status;
    const JsonNode answer = reply.status == 200 ? ParseAnswer(reply) : JsonNode{};
    if (answer.kind != JsonNode::kNull && Messages::OrsaServer::MemberOf(answer, "server")) {
      const ServerIdentity identity = ReadServer(answer);
      if (identity.installation_id != ServerUuid()) {
        VELTA_BL_LOG(300) << "OrsaServer changed own InstallationId: " << AnswerHead(reply.body);
        throw std::runtime_error(
            "Need reconnect to OrsaServer. Server InstallationId has been changed.");
      }
    }
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable send event to OrsaServer: " << e.what();
    monitor_->SetState(OrsaServerConnectionMonitor::kFailed);
    ClearProxyCache();
    std::lock_guard lock(state_lock_);
    http_client_.reset();
    return false;
  }
}

bool OrsaServerMessageProducer::EchoInstallationId(const std::wstring& installation_id) {
  try {
    auto process = system_audit::runtime_process_cache::instance().find_by_pid(4);
    if (!process) {
      VELTA_BL_LOG(200) << "SpawnEchoORSAInstallationId: Unable to find system pid=4";
      return true;
    }
    const std::wstring name = L"ORSA-UUID:" + installation_id;
    std::vector<std::uint8_t> unique_id = tool::crypt::get_hash_provider()->salted_sha256(name, {});
    VELTA_BL_LOG(500) << "SpawnEchoORSAInstallationId:\r\n"
                      << "PID         : " << process->pid() << "\r\n"
                      << "UPID        : " << process->unique_pid() << "\r\n"
                      << "FileName    : " << name << "\r\n"
                      << "FileUnqId   : " << Hex(unique_id) << "\r\n";
    system_audit::image_info image(name, std::move(unique_id), 0);
    constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;
    std::shared_ptr<system_audit::runtime_process_info> owner = process;
    auto event = Messages::MakeFileChanged(platform::GetSystemTimeAsFileTime() - kUnixEpochFileTime,
                                           1, 0, 0, owner, std::move(image));
    UpdateHostDn();
    Messages::OrsaServer::Serializer serializer(reports_, HostFacts());
    const std::string document = serializer.SerializeBatch({event});
    Messages::OrsaServer::ReportedImages reported = serializer.TakeReportedImages();
    const bool posted = PostEvents(document, true);
    reported.Commit();
    return posted;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SpawnEchoORSAInstallationId: Unable to send ORSA server UUID: "
                      << e.what();
    return false;
  }
}

}  // namespace VELTA::BL
