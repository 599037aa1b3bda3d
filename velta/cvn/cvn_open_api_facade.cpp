/*
 * Talks to a management server over HTTPS with JSON posts, to log in, find a host's group, and
 * list, add or delete its ioc-scan tasks. The facade's requests go through Client::Send, which
 * adds the stored cookies, keeps the ones the server sets and gives back a status and a parsed
 * body. Login state lives in those cookies, so Login comes before the other requests on the same
 * object. The cookie map has no lock, so requests on one facade must not overlap. Failed requests
 * end in exceptions, except in the address lookup and the connection check, which log and return
 * an empty or false answer. The free functions at the end turn server answers into plain records.
 */
#include "velta/cvn/cvn_open_api_facade.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <cpprest/http_client.h>
#include <cpprest/json.h>

#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "component/process/constants.h"
#include "extlib/cctool/include/cctool/serialization/json_container.h"
#include "platform/base/os_identity.h"
#include "platform/base/system_info.h"
#include "platform/base/text.h"
#include "platform/crypto/wintrust.h"
#include "platform/net/winsock.h"
#include "settings/tasks/scan_task_settings.h"
#include "settings/tasks/task_info.h"
#include "tool/system/bl_log.h"
#include "tool/system/network_address.h"
#include "tool/system/winreg.h"

namespace VELTA::BL {

namespace {

namespace http = web::http;
namespace json = web::json;

// Answers larger than this are refused before they are parsed.
constexpr std::size_t kMaxAnswerSize = 16u << 20;

// The %...% marks here and in the next filter must match the text passed to ReplaceAll letter for
// letter; a mark that isn't found goes to the server unreplaced, without an error.
constexpr const char* kFindHostsFilter =
    "(&(QVHST_WKS_FROM_UNASSIGNED = 0)(QVHST_WKS_WINHOSTNAME = \"%HOST_NAME%\"))";
constexpr const char* kTaskViewFilter =
    "(&(TASKID_PRODUCT_NAME = \"%PRODUCT_NAME%\")(TASKID_PRODUCT_VERSION = "
    "\"%PRODUCT_VERSION%\")(TASK_NAME = \"ioc-scan\"))";
constexpr const char* kProductName = "VELTA";
// GetIocScanGroupTasks filters by this version and AddIocScanTask stamps it on new tasks. Changing
// it alters both, so tasks added under the old value would no longer match the filter.
constexpr const char* kTaskProductVersion = "4.0.0.0";

// The event notifications every added task carries.
constexpr const char* kNotifications = R"({"type":"params","value":{
"ERR":[{"type":"params","value":{"QVEVP_ND_DAYS_TO_STORE_EVENT":7,
 "QVEVP_ND_EVETN_TYPE":"QVPRCI_TaskState","QVEVP_ND_STORE_AT_CLIENT_LOG":false,
 "QVEVP_ND_STORE_AT_CLIENT_PRES":false,"QVEVP_ND_STORE_AT_SERVER_LOG":false}}],
"INF":[{"type":"params","value":{"QVEVP_ND_BODY_FILTER":{"type":"params","value":{"QVPRCI_newState":2}},
 "QVEVP_ND_DAYS_TO_STORE_EVENT":-1,"QVEVP_ND_EVETN_TYPE":"QVPRCI_TaskState",
 "QVEVP_ND_STORE_AT_CLIENT_LOG":false,"QVEVP_ND_STORE_AT_CLIENT_PRES":false,
 "QVEVP_ND_STORE_AT_SERVER_LOG":false}},
 {"type":"params","value":{"QVEVP_ND_DAYS_TO_STORE_EVENT":-1,
 "QVEVP_ND_EVETN_TYPE":"QVEVP_GroupTaskSyncState","QVEVP_ND_STORE_AT_CLIENT_LOG":false,
 "QVEVP_ND_STORE_AT_CLIENT_PRES":false,"QVEVP_ND_STORE_AT_SERVER_LOG":false}},
 {"type":"params","value":{"QVEVP_ND_BODY_FILTER":{"type":"params","value":{"QVPRCI_newState":4}},
 "QVEVP_ND_DAYS_TO_STORE_EVENT":7,"QVEVP_ND_EVETN_TYPE":"QVPRCI_TaskState",
 "QVEVP_ND_STORE_AT_CLIENT_LOG":false,"QVEVP_ND_STORE_AT_CLIENT_PRES":false,
 "QVEVP_ND_STORE_AT_SERVER_LOG":false}},
 {"type":"params","value":{"QVEVP_ND_BODY_FILTER":{"type":"params","value":{"QVPRCI_newState":1}},
 "QVEVP_ND_DAYS_TO_STORE_EVENT":-1,"QVEVP_ND_EVETN_TYPE":"QVPRCI_TaskState",
 "QVEVP_ND_STORE_AT_CLIENT_LOG":false,"QVEVP_ND_STORE_AT_CLIENT_PRES":false,
 "QVEVP_ND_STORE_AT_SERVER_LOG":false}}],
"WRN":[{"type":"params","value":{"QVEVP_ND_DAYS_TO_STORE_EVENT":7,
 "QVEVP_ND_EVETN_TYPE":"QVPRCI_TaskState","QVEVP_ND_STORE_AT_CLIENT_LOG":false,
 "QVEVP_ND_STORE_AT_CLIENT_PRES":false,"QVEVP_ND_STORE_AT_SERVER_LOG":false}}],
"CRT":[{"type":"params","value":{"QVEVP_ND_DAYS_TO_STORE_EVENT":7,
 "QVEVP_ND_EVETN_TYPE":"QVPRCI_TaskState","QVEVP_ND_STORE_AT_CLIENT_LOG":false,
 "QVEVP_ND_STORE_AT_CLIENT_PRES":false,"QVEVP_ND_STORE_AT_SERVER_LOG":false}}]}})";

// The facade's interface uses wide strings while JSON, headers and logs here use UTF-8; these two
// helpers are the crossing points.
std::string Utf8(const std::wstring& text) { return platform::WideToUtf8(text); }
std::wstring Wide(const std::string& text) { return platform::Utf8ToWide(text); }

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // expanded again: replacing "a" by "aa" in "bab" gives "baab" and stops. The pattern must not be
  // empty, because an empty one is found at every position and the loop would not end.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Wraps a value in the server's typed form: Typed("params", x) gives {"type":"params","value":x}.
json::value Typed(const char* type, json::value inner) {
  json::value object = json::value::object();
  object["type"] = json::value::string(type);
  object["value"] = std::move(inner);
  return object;
}

json::value Strings(std::initializer_list<const char*> items) {
  // The array is created at full size because the loop assigns by index.
  json::value array = json::value::array(items.size());
  std::size_t i = 0;
  for (const char* item : items) array[i++] = json::value::string(item);
  return array;
}

// Encodes the string's bytes as they are, so the caller decides the text encoding.
std::string Base64(const std::string& text) {
  return utility::conversions::to_base64(std::vector<unsigned char>(text.begin(), text.end()));
}

// A record written by its parameter JSON writer, parsed back as a value.
template <class Record>
json::value AsParamsJson(const Record& record) {
  // The record passes through its own serializer, so field names and nesting follow the settings
  // code and need no second description here.
  auto container = cctool::Serialization::Params::Json::NewContainer();
  Settings::Serialize(record, *container);
  cctool::Serialization::ByteVector bytes;
  container->GetBinary(bytes, false);
  const std::wstring text = Wide(std::string(bytes.begin(), bytes.end()));
  return json::value::parse(Utf8(text));
}

// The server's certificate is judged against the machine's ROOT store alone.
void UseRootStore(boost::asio::ssl::context& context) {
  // The context's existing store is replaced rather than extended, so certificates from OpenSSL's
  // default locations play no part.
  X509_STORE* store = X509_STORE_new();
  for (const auto& der : platform::crypto::ReadStoreCertificates(L"ROOT")) {
    const unsigned char* p = der.data();
    // d2i_X509 advances the pointer it is given, hence the copy in p. An entry that doesn't parse
    // gives null and is skipped, so one bad certificate doesn't spoil the rest.
    if (X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, certificate);
      // X509_STORE_add_cert takes its own reference, so the one from d2i_X509 has to be released
      // here.
      X509_free(certificate);
    }
  }
  // The context takes ownership of the store and frees it later; freeing it here as well would
  // release it twice.
  SSL_CTX_set_cert_store(context.native_handle(), store);
}

// The answer body as text, refused past kMaxAnswerSize.
std::string ReadBody(const http::http_response& response) {
  // Refuses early on the announced length. An answer without that header counts as 0 and passes,
  // so the loop below checks again on the bytes that really arrive.
  if (response.headers().content_length() > kMaxAnswerSize) {
    throw std::runtime_error("management server answer too large");
  }
  auto body = response.body().streambuf();
  std::string text;
  std::vector<unsigned char> piece(64 * 1024);
  for (;;) {
    const std::size_t read = body.getn(piece.data(), piece.size()).get();
    // A read of zero bytes marks the end of the body.
    if (read == 0) break;
    text.append(reinterpret_cast<const char*>(piece.data()), read);
    // The test follows the append, so the text can exceed the limit by at most one 64 KiB piece
    // before the throw. An answer of exactly 16 MiB (16777216 bytes) is still accepted.
    if (text.size() > kMaxAnswerSize) throw std::runtime_error("management server answer too large");
  }
  return text;
}

}  // namespace

// Builds the User-Agent text. For 10, 0, 19045, no service pack, x64 and product version "4.1" it
// gives "EDR/4.0 (10.0.19045 N/A Build 19045; Win32; x64) VELTA/4.1"; the build number appears
// twice.
std::wstring CvnUserAgent(std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                          const std::wstring& service_pack, bool x64,
                          const std::wstring& product_version) {
  const std::wstring version =
      std::to_wstring(major) + L"." + std::to_wstring(minor) + L"." + std::to_wstring(build);
  return L"EDR/4.0 (" + version + L" " + (service_pack.empty() ? L"N/A" : service_pack) +
         L" Build " + std::to_wstring(build) + L"; Win32;" + (x64 ? L" x64" : L" x86") +
         L") VELTA/" + product_version;
}

// The HTTP client with the login state the server sets (its cookies).
class CvnOpenApiFacade::Client {
 public:
  // Says what Send does with a 200 answer: kStatus ignores the body's content, kJson parses it.
  enum class Answer { kStatus, kJson };

  // http_ is built from base_uri_, which works because base_uri_ is declared first and members are
  // initialised in that order.
  Client(const std::wstring& address, std::uint16_t port)
      : base_uri_("https://" + Utf8(address) + ":" + std::to_string(port)),
        http_(base_uri_, Config()) {}

  const std::string& base_uri() const { return base_uri_; }

  // One request of the common cycle. A status answer gives the status code
  // (200 on success), a JSON answer the parsed body or null.
  struct Result {
    http::status_code status = 0;
    // Stays null for a status answer and for any status other than 200. Callers that want JSON
    // therefore test for null instead of the status.
    json::value value;
  };
  // Sends one POST and blocks until the answer is read. A null user_agent or authorization leaves
  // that header out. break_first affects the log text alone, putting a line break before the
  // entry.
  Result Send(const std::string& path, const std::wstring* user_agent, const json::value& body,
              Answer answer, bool break_first, const std::string* authorization = nullptr) {
    http::http_request request(http::methods::POST);
    request.set_request_uri(web::uri_builder(path).to_uri());
    if (user_agent) request.headers().add("User-Agent", Utf8(*user_agent));
    request.headers().add("Content-Type", "application/json");
    if (authorization) request.headers().add("Authorization", *authorization);
    // The stored pairs are joined into a single header: sid=1 and lang=en go out as "lang=en;
    // sid=1", in the map's name order.
    if (!cookies_.empty()) {
      std::string cookie;
      for (const auto& [name, value] : cookies_) {
        if (!cookie.empty()) cookie += "; ";
        cookie += name + "=" + value;
      }
      request.headers().add("Cookie", cookie);
    }
    request.set_body(body.serialize(), "application/json");
    return http_.request(request)
        .then([this, path, answer, break_first](http::http_response response) {
          // Runs before the status is looked at, so cookies of an error answer are kept too.
          KeepCookies(response);
          Result result;
          result.status = response.status_code();
          // The body is read for every status, since the error branch writes it to the log.
          const std::string text = ReadBody(response);
          if (result.status == http::status_codes::OK) {
            // A body that isn't valid JSON throws here, and the exception reaches the caller
            // through get().
            if (answer == Answer::kJson) result.value = json::value::parse(text);
            return result;
          }
          // An error status is logged with the server's text and returned, not thrown; each caller
          // decides whether it is fatal.
          Log(200, std::string(break_first ? "\r\n" : "") + "POST " + path +
                       " HTTP/1.1, code=" + std::to_string(result.status) + "\r\n" + text);
          result.value = json::value::null();
          return result;
        })
        .get();
  }

 private:
  static http::client::http_client_config Config() {
    http::client::http_client_config config;
    // Requests go straight to the server, even where the machine has a proxy configured.
    config.set_proxy(web::web_proxy(web::web_proxy::disabled));
    config.set_timeout(std::chrono::seconds(30));
    config.set_request_compressed_response(true);
    config.set_validate_certificates(true);
    // Validation is switched on above, and this callback supplies the certificates it trusts; the
    // two belong together.
    config.set_ssl_context_callback(UseRootStore);
    return config;
  }

  void KeepCookies(const http::http_response& response) {
    const auto& headers = response.headers();
    const auto found = headers.find("Set-Cookie");
    if (found == headers.end()) return;
    ReadSetCookie(found->second, cookies_);
  }

  std::string base_uri_;
  http::client::http_client http_;
  std::map<std::string, std::string> cookies_;
};

// Only prepares the client and the user agent text. The first request is sent by a later call, so
// an unreachable server isn't noticed here.
CvnOpenApiFacade::CvnOpenApiFacade(const std::wstring& address, std::uint16_t port)
    : client_(std::make_unique<Client>(address, port)) {
  const platform::OsIdentity os = platform::GetOsIdentity();
  platform::SYSTEM_INFO info{};
  // The native variant reports the machine's processor even when a 32-bit process runs on 64-bit
  // Windows. Any processor other than AMD64 is reported as x86.
  platform::GetNativeSystemInfo(&info);
  user_agent_ = CvnUserAgent(os.major_version, os.minor_version, os.build_number, os.csd_version,
                             info.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_AMD64,
                             constants::kProductVersion);
}

// Defined here because unique_ptr needs the complete Client type to delete it, and Client is known
// only in this source.
CvnOpenApiFacade::~CvnOpenApiFacade() = default;

// Reads the server address from the registry. A key that can't be opened is logged and gives an
// empty string, so callers must treat empty as "no server known".
std::wstring CvnOpenApiFacade::GetServerAddress() {
  try {
    winapi::scoped_reg_key key(winapi::reg_open_key_checked(
        HKEY_LOCAL_MACHINE,
        L"SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0\\Statistics\\AVState",
        platform::registry::KEY_READ));
    bool found = false;
    return winapi::reg_query_value(key, L"Protection_AdmServer", found);
  } catch (const std::exception& e) {
    Log(200, std::string("Unable to get from registry Cvn Server address: ") + e.what());
  }
  return {};
}

// Posts an empty object and counts status 200 alone as alive. A network, certificate or timeout
// error is logged and becomes false, so Login can call this without a handler of its own.
bool CvnOpenApiFacade::IsConnectionAlive() {
  try {
    return client_->Send("/api/v1.0/TestApi.TestError", &user_agent_, json::value::object(),
                         Client::Answer::kStatus, false)
               .status == http::status_codes::OK;
  } catch (const std::exception& e) {
    Log(300, std::string("CvnOpenApiFacade::IsConnectionAlive failed:") + e.what());
  }
  return false;
}

void CvnOpenApiFacade::Login(const std::string& account, const std::string& password) {
  std::string domain;
  std::string user = account;
  // Splits at the first slash or backslash: "CORP\alice" gives domain CORP and user alice, while
  // "alice" leaves the domain empty.
  if (const auto split = account.find_first_of("/\\"); split != std::string::npos) {
    domain = account.substr(0, split);
    user = account.substr(split + 1);
  }
  // The log gets the account and its parts but not the password; keep it so when changing this
  // line.
  Log(500, "Login account=" + account + ", domain=" + domain + ", user=" + user);
  std::string authorization;
  // Credentials are built and sent only when the server doesn't already accept this client.
  // Otherwise the login request goes out without an Authorization header and relies on the stored
  // cookies.
  const bool alive = IsConnectionAlive();
  if (!alive) {
    // Each item is Base64 in quotes, so the user alice becomes user="YWxpY2U=". The encoding also
    // keeps quotes and commas in a name from breaking the header.
    authorization = "CvnBasic user=\"" + Base64(user) + "\",";
    // The domain goes under the user item's key.
    if (!domain.empty()) authorization += "user=\"" + Base64(domain) + "\",";
    authorization += "pass=\"" + Base64(password) + "\",internal=\"1\"";
  }
  const auto result = client_->Send("/api/v1.0/login", &user_agent_, json::value::object(),
                                    Client::Answer::kStatus, true,
                                    alive ? nullptr : &authorization);
  if (result.status != http::status_codes::OK) {
    throw std::runtime_error("unable to logon to cvn: http response return error");
  }
  Log(400, "Successfully logged to " + client_->base_uri());
}

// Takes two requests: the search returns an accessor and a count, and the accessor then yields the
// hosts. Returns -1 when no host matches; a failed request throws, so the two cases stay distinct.
std::int32_t CvnOpenApiFacade::FindHostGroupId(const std::wstring& hostName) {
  json::value search = json::value::object();
  search["wstrFilter"] = json::value::string(ReplaceAll(kFindHostsFilter, "%HOST_NAME%", Utf8(hostName)));
  // ReadFoundHost reads all five of these fields with at(), which throws on a missing one. Drop a
  // name here only together with its use there.
  search["vecFieldsToReturn"] =
      Strings({"QVHST_WKS_DN", "QVHST_WKS_WINHOSTNAME", "QVHST_WKS_GROUPID", "QVHST_WKS_IP_LONG",
               "QVHST_WKS_HOSTNAME"});
  search["vecFieldsToOrder"] = json::value::null();
  search["lMaxLifeTime"] = json::value::number(7200);
  const auto found = client_->Send("/api/v1.0/HostGroup.FindHosts", &user_agent_, search,
                                   Client::Answer::kJson, true);
  if (found.value.is_null()) {
    throw std::runtime_error("unable to find group: http response return error");
  }
  const std::string accessor = found.value.at("strAccessor").as_string();
  // The count becomes nCount below, so the whole result is asked for in one chunk.
  const int count = found.value.at("PxgRetVal").as_integer();

  json::value chunk_request = json::value::object();
  chunk_request["strAccessor"] = json::value::string(accessor);
  chunk_request["nStart"] = json::value::number(0);
  chunk_request["nCount"] = json::value::number(count);
  const auto chunk = client_->Send("/api/v1.0/ChunkAccessor.GetItemsChunk", &user_agent_,
                                   chunk_request, Client::Answer::kJson, false);
  if (chunk.value.is_null()) {
    throw std::runtime_error("unable to get hosts: http response return error");
  }
  const std::optional<CvnFoundHost> host = ReadFoundHost(chunk.value);
  // An empty chunk is a normal answer, not an error.
  if (!host) return -1;
  Log(500, "Found managed by Cvn host: \r\n"
           "Display Name      : " + host->display_name + "\r\n"
           "Group Id          : " + std::to_string(host->group_id) + "\r\n"
           "Unique Host Name  : " + host->unique_name + "\r\n"
           "Host Name         : " + host->host_name + "\r\n"
           "Host Address      : " + Utf8(host->address) + "\r\n");
  return host->group_id;
}

// Three requests that depend on each other: create an iterator over the view, ask how many records
// it has, then fetch them. A failure in any of them throws, so an empty list means that the group
// has no matching task.
std::vector<GroupTaskRef> CvnOpenApiFacade::GetIocScanGroupTasks(std::int32_t groupId) {
  // The inner call fills in the product name and the outer one the version.
  const std::string filter = ReplaceAll(ReplaceAll(kTaskViewFilter, "%PRODUCT_NAME%", kProductName),
                                        "%PRODUCT_VERSION%", kTaskProductVersion);
  json::value query = json::value::object();
  query["wstrViewName"] = json::value::string("GroupTasksSrvView");
  query["wstrFilter"] = json::value::string(filter);
  query["vecFieldsToReturn"] =
      Strings({"strTask", "txtDisplayName", "nState", "nGroupTaskId", "strGroupTaskId"});
  query["vecFieldsToOrder"] = json::value::null();
  json::value params = json::value::object();
  params["nGroupId"] = json::value::number(groupId);
  query["pParams"] = params;
  // The iterator is requested with a lifetime of 30 seconds, so the count and range calls should
  // follow without long work in between.
  query["lifetimeSec"] = json::value::number(30);
  const auto reset = client_->Send("/api/v1.0/SrvView.ResetIterator", &user_agent_, query,
                                   Client::Answer::kJson, false);
  if (reset.value.is_null()) {
    throw std::runtime_error("unable to create GroupTasksSrvView: http response return error");
  }
  const std::string iterator = reset.value.at("wstrIteratorId").as_string();

  json::value count_request = json::value::object();
  count_request["wstrIteratorId"] = json::value::string(iterator);
  const auto count = client_->Send("/api/v1.0/SrvView.GetRecordCount", &user_agent_,
                                   count_request, Client::Answer::kJson, false);
  if (count.value.is_null()) {
    throw std::runtime_error(
        "unable to get GroupTasksSrvView.RecordCount: http response return error");
  }
  const std::uint32_t records = count.value.at("PxgRetVal").as_number().to_uint32();

  json::value range_request = json::value::object();
  range_request["wstrIteratorId"] = json::value::string(iterator);
  range_request["nStart"] = json::value::number(0);
  // The range runs from 0 to the count just read, which fetches the records in one request instead
  // of pages.
  range_request["nEnd"] = json::value::number(records);
  const auto range = client_->Send("/api/v1.0/SrvView.GetRecordRange", nullptr, range_request,
                                   Client::Answer::kJson, true);
  if (range.value.is_null()) {
    throw std::runtime_error(
        "unable to get GroupTasksSrvView.RecordRange: http response return error");
  }
  return ReadGroupTaskRecords(range.value);
}

std::wstring CvnOpenApiFacade::AddIocScanTask(std::int32_t groupId,
                                              const std::wstring& displayName,
                                              const Settings::IocScannerSettings& settings,
                                              const Settings::TaskSchedule& schedule) {
  // Schedule and settings are each wrapped as typed params, and the object that holds them is
  // wrapped once more when it is put into the task data.
  json::value additional = json::value::object();
  additional["Schedule"] = Typed("params", AsParamsJson(schedule));
  additional["Settings"] = Typed("params", AsParamsJson(settings));

  json::value info = json::value::object();
  info["DisplayName"] = json::value::string(Utf8(displayName));
  info["qvprts-TaskScheduleSubtype"] = json::value::number(256);
  // The text is parsed on each call, so a mistake in the constant shows up as an exception when a
  // task is added, not at build time.
  info["QVPRSS_EVPNotifications"] = json::value::parse(kNotifications);
  info["PRTS_TASK_GROUPID"] = json::value::number(groupId);

  json::value data = json::value::object();
  data["TASKID_COMPONENT_NAME"] = json::value::string("Connector");
  data["TASKID_PRODUCT_NAME"] = json::value::string(kProductName);
  data["TASKID_VERSION"] = json::value::string(kTaskProductVersion);
  // The same name appears in the task view filter; the two must agree for added tasks to be listed
  // again.
  data["TASK_NAME"] = json::value::string("ioc-scan");
  data["TASK_INFO_PARAMS"] = Typed("params", std::move(info));
  data["TASKSCH_TYPE"] = json::value::number(0);
  data["TASK_ADDITIONAL_PARAMS"] = Typed("params", std::move(additional));
  json::value body = json::value::object();
  body["pData"] = std::move(data);

  const auto added =
      client_->Send("/api/v1.0/Tasks.AddTask", nullptr, body, Client::Answer::kJson, true);
  if (added.value.is_null()) {
    throw std::runtime_error("unable to add new ioc-scan task: http response return error");
  }
  // The server's return value is read as a string here, whereas the search and count calls read a
  // number under the same key. It is handed back as the new task's id.
  return Wide(added.value.at("PxgRetVal").as_string());
}

// Only the status matters here, so the answer isn't parsed. Any status other than 200 throws, and
// the success line is logged only after that check.
void CvnOpenApiFacade::DeleteIocScanTask(const std::wstring& taskId) {
  json::value body = json::value::object();
  body["strTask"] = json::value::string(Utf8(taskId));
  const auto result =
      client_->Send("/api/v1.0/Tasks.DeleteTask", nullptr, body, Client::Answer::kStatus, true);
  if (result.status != http::status_codes::OK) {
    throw std::runtime_error("unable to delete ioc-scan task: http response return error");
  }
  Log(500, "IocScan task taskId=" + Utf8(taskId) + " was deleted");
}

// Merges a Set-Cookie header into the map; a name already present gets the new value. From
// "sid=a=b; Path=/, t=1" it stores sid as "a=b" and t as "1", because only the first equals sign
// separates and attributes are dropped.
void ReadSetCookie(const std::string& header, std::map<std::string, std::string>& cookies) {
  // Several cookies arrive joined by ", "; each is "name=value[; attributes]".
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(", ", at);
    if (end == std::string::npos) end = header.size();
    const std::string one = header.substr(at, end - at);
    const std::string pair = one.substr(0, one.find(';'));
    const auto equals = pair.find('=');
    // Pieces without a name are skipped. This also handles the comma inside an Expires date:
    // "Expires=Wed, 21 Oct 2026 07:28:00 GMT" is cut after "Wed", and the rest has no equals sign
    // before its end or next semicolon.
    if (equals != std::string::npos && equals > 0) {
      cookies[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    // Steps over the two separator characters. After the last piece this passes the header's end
    // and stops the loop.
    at = end + 2;
  }
}

// Takes the first host of a chunk and ignores further ones. No hosts gives nullopt, while a
// missing field or wrong type throws.
std::optional<CvnFoundHost> ReadFoundHost(const web::json::value& chunk) {
  const auto& hosts = chunk.at("pChunk").at("QVCSP_ITERATOR_ARRAY").as_array();
  if (hosts.size() == 0) return std::nullopt;
  const auto& host = hosts.at(0).at("value");
  CvnFoundHost found;
  found.display_name = host.at("QVHST_WKS_DN").as_string();
  found.group_id = host.at("QVHST_WKS_GROUPID").as_number().to_int32();
  found.unique_name = host.at("QVHST_WKS_HOSTNAME").as_string();
  found.host_name = host.at("QVHST_WKS_WINHOSTNAME").as_string();
  const std::uint32_t ip = host.at("QVHST_WKS_IP_LONG").at("value").as_number().to_uint32();

  platform::net::SOCKADDR_IN address{};
  address.sin_family = 2;
  address.sin_port = 0;
  // The number holds the first octet in its top byte. Splitting it by shifts gives network order
  // on any machine: 0xC0A80102 becomes 192, 168, 1, 2 and prints as 192.168.1.2.
  const unsigned char octets[4] = {static_cast<unsigned char>(ip >> 24),
                                   static_cast<unsigned char>(ip >> 16),
                                   static_cast<unsigned char>(ip >> 8),
                                   static_cast<unsigned char>(ip)};
  std::memcpy(&address.sin_addr.S_addr, octets, 4);
  network::address_to_string(&address, sizeof(address), found.address);
  return found;
}

// Keeps the id and display name of each record, in the server's order. An empty array gives an
// empty list; a record that lacks either field throws, so no partial list is returned.
std::vector<GroupTaskRef> ReadGroupTaskRecords(const web::json::value& range) {
  std::vector<GroupTaskRef> tasks;
  for (const auto& record : range.at("pRecords").at("QVCSP_ITERATOR_ARRAY").as_array()) {
    const auto& value = record.at("value");
    tasks.push_back({Wide(value.at("strGroupTaskId").as_string()),
                     Wide(value.at("txtDisplayName").as_string())});
  }
  return tasks;
}

}  // namespace VELTA::BL
