// The central-server client of the server agent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dorran/product_events.h"
#include "dorran/signal_commutator.h"
#include "dorran/task_actions.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "tool/certificates/default_client_certificate.h"
#include "tool/crypt/secure_buffer.h"
#include "tool/http/stream_compressor.h"
#include "tool/system/work_queue.h"

namespace web::json {
class value;
}  // namespace web::json

namespace platform::crypto {
struct CERT_CONTEXT;
}  // namespace platform::crypto

namespace tool::crypt {
class key_handle;
}  // namespace tool::crypt

namespace http {
class proxied_client;
struct proxy_answer;
struct proxy_credentials;
struct client_options;
struct client_reply;
}  // namespace http

namespace VELTA::Settings {
class TaskResultHolderBase;
}  // namespace VELTA::Settings

namespace VELTA::Agents {

// How the client compresses what it sends the server: synchronisation
// request bodies and report files alike.
inline constexpr http::gzip_options kBodyCompression{5, 8, 4096};

class HostDescription;
struct task_payload_t;  // dorran/task_payload.h
struct LocalTaskState;
struct LocalSettingsState;
// One task of the task synchronisation request: the persistent task id, its
// state and the settings version last applied.
using TaskSyncEntry = LocalTaskState;

// What the proxy reads of the host description for each client: the sensor
// id (its directory identity refreshed first), the User-Agent text and the
// "agent" object of every request body as compact JSON.
struct HostIdentity {
  std::function<std::wstring()> refresh_sensor_id;
  std::wstring user_agent;
  std::function<std::string()> agent_json;
};

class OrsaServerProxy {
 public:
  using HttpClient = http::proxied_client;
  using KnownSettingsVersions = std::unordered_map<std::wstring, std::uint64_t>;

  using Payloads = std::vector<task_payload_t>;

  // A state change of a task type that is not reported.
  class task_state_not_handled : public std::exception {
   public:
    const char* what() const noexcept override;
  };

  // Starts the action queue; throws when it cannot run, since every action
  // posted later would be lost without a word.
  OrsaServerProxy(HostIdentity host, KnownSettingsVersions known);
  // The same with the identity read from the host description, which also
  // carries the self-defence state the proxy is told.
  OrsaServerProxy(std::shared_ptr<HostDescription> description, KnownSettingsVersions known);
  // What a client reads of the description.
  static HostIdentity IdentityOf(const std::shared_ptr<HostDescription>& description);
  void SetSelfDefence(bool enabled);
  ~OrsaServerProxy();
  OrsaServerProxy(const OrsaServerProxy&) = delete;
  OrsaServerProxy& operator=(const OrsaServerProxy&) = delete;

  // Takes the effective values of the three sections and drops the client;
  // the next request builds and connects a new one.
  void ApplySettings(std::shared_ptr<const Settings::MessageBrokerSettings> broker,
                     std::shared_ptr<const Settings::ConnectionSettings> connection,
                     std::shared_ptr<const Settings::ProxyProviderSettings> proxy_provider);
  // The connected client, made and connected when there is none. Throws
  // ProductError 5/30 when the server is off or not configured or the sensor
  // id is unknown; a failed connect's error passes through.
  std::shared_ptr<HttpClient> GetHttpClient();
  // A new client of the first server (null when there is none).
  std::shared_ptr<HttpClient> CreateHttpClient(
      const Settings::OrsaServerSettings& server,
      const std::shared_ptr<const Settings::ConnectionSettings>& connection,
      const std::shared_ptr<const Settings::ProxyProviderSettings>& proxy_provider);
  // Introduces the sensor on the client and takes the server's API choice.
  void Connect(HttpClient& client);
  // The server's API choice in a 200 answer to the connect request: "v1"
  // and the sensor's default path unless its "server" object names others;
  // an "apiPath" that IsAcceptableApiPath refuses keeps the default, and the
  // query of an earlier connect stays when the answer names none. `level`
  // is 300 when the answer's "server" part was refused or partly ignored,
  // else 400. A body that is no JSON throws the parser's error.
  struct ConnectAnswer {
    std::wstring api_version;
    std::wstring api_path;
    std::optional<std::wstring> api_query;
    int level = 400;
    std::string text;  // the answer as the log shows it
  };
  static ConnectAnswer ReadConnectAnswer(const std::string& body, const std::wstring& sensor);
  // Runs the job on the action queue, after the jobs posted before it.
  bool PostAction(std::function<void()> job);

  // The actions of the server's replies. A raise posts the record to the
  // action queue; its job hands it to the subscribers connected when it
  // runs, one action at a time in posting order. A raise is false once the
  // queue takes no more jobs.
  [[nodiscard]] Signals::Connection Connect(
      std::function<void(const TaskActions::CreateTask&)> slot);
  [[nodiscard]] Signals::Connection Connect(
      std::function<void(const TaskActions::UpdateTask&)> slot);
  [[nodiscard]] Signals::Connection Connect(
      std::function<void(const TaskActions::DeleteTask&)> slot);
  [[nodiscard]] Signals::Connection Connect(
      std::function<void(const TaskActions::StartTask&)> slot);
  [[nodiscard]] Signals::Connection Connect(std::function<void(const TaskActions::StopTask&)> slot);
  [[nodiscard]] Signals::Connection Connect(
      std::function<void(const SettingActions::UpdateSettings&)> slot);
  bool Raise(TaskActions::CreateTask action);
  bool Raise(TaskActions::UpdateTask action);
  bool Raise(TaskActions::DeleteTask action);
  bool Raise(TaskActions::StartTask action);
  bool Raise(TaskActions::StopTask action);
  bool Raise(SettingActions::UpdateSettings action);

  // A request path below the negotiated API path, with the API query.
  std::wstring RequestPath(const std::wstring& below) const;
  std::wstring api_version() const;
  std::wstring api_path() const;
  std::wstring api_query() const;
  const KnownSettingsVersions& known_settings_versions() const { return known_versions_; }
  // The agent's Tasks folder as UTF-8, where downloads are cached.
  const std::string& download_cache_folder() const { return download_cache_folder_; }

  // The "agent" object of an agent text our writer made, its members in the
  // order the server reads them (parsing alone would sort them by name).
  static web::json::value AgentFromText(const std::string& text);
  // {"agent": the host object, key: value}: every request body's envelope.
  static web::json::value WriteHostDescription(const HostDescription& description,
                                               const std::string& key,
                                               const web::json::value& value);
  // The task synchronisation body ("tasks") and one of its elements.
  static web::json::value WriteTasksArray(const HostDescription& description,
                                          const std::vector<LocalTaskState>& tasks);
  static web::json::value WriteTaskStateEntry(const LocalTaskState& task);
  // The settings synchronisation body ("settings") and one of its elements.
  static web::json::value WriteSettingsArray(const HostDescription& description,
                                             const std::vector<LocalSettingsState>& settings);
  static web::json::value WriteSettingsStateEntry(const LocalSettingsState& state);

  // The compact UTF-8 text of a server reply for the log, every string value
  // of a "password" member (at any depth) replaced by "*".
  static std::string MaskPasswords(const web::json::value& reply);

  // Wire names of the task states and of the settings states.
  static const wchar_t* TaskStateName(std::int32_t state);
  static const wchar_t* SettingsStateName(std::uint32_t state);

  // The task type code of a server task type (1-12); any other value throws
  // std::runtime_error "unknown task type". Server type 11 is service
  // control, as the task converters read it (12 stays service control too).
  static std::uint32_t ToTaskType(std::uint32_t server_type);
  // The members every task state JSON has: "state", "settingsVersion" and
  // "resultDatetime" (the local time in seconds since 1970 as
  // YYYY-MM-DDTHH:MM:SSZ).
  // "tasks/<ptid>/result", the report's path below the API path: the ptid is
  // one percent-encoded segment (UTF-8, everything but letters, digits and
  // "-._~" encoded); an empty ptid, "." or ".." throws std::invalid_argument.
  static std::wstring TaskResultPathBelow(const std::wstring& ptid);
  // A server id as one path segment of a request: UTF-8 with everything but
  // letters, digits and "-._~" percent-encoded; an empty id, "." or ".."
  // throws std::invalid_argument.
  static std::wstring PathSegment(const std::wstring& id);
  static web::json::value MakeTaskStateJson(std::int32_t state, std::uint64_t settings_version,
                                            std::int64_t local_time);

  // The report of a state change: its task state JSON with the members and
  // payloads of its task type and state, posted to the server; the status of
  // the answer (500 when the exchange failed). The payloads are taken front
  // to back. task_state_not_handled, std::bad_cast for a result of another
  // type, and a missing payload stream leave before anything is sent.
  std::uint16_t ProcessTaskState(const Events::TaskStateChanged& event, Payloads payloads,
                                 std::shared_ptr<const Settings::TaskResultHolderBase> result);
  std::uint16_t ProcessTaskState(const Events::TaskStateChanged& event,
                                 std::shared_ptr<const Settings::TaskResultHolderBase> result);
  // The task state JSON of a report; the payloads it attaches move from
  // `given` to `attached`, named.
  static web::json::value MakeTaskReport(const Events::TaskStateChanged& event,
                                         const Settings::TaskResultHolderBase& result,
                                         Payloads& given, Payloads& attached);
  // The "meta" part: the request envelope with "task".
  web::json::value MakeReportMeta(const web::json::value& task) const;
  // One multipart report to "tasks/<ptid>/result": "meta", then each payload
  // gzipped into a temporary file of the Tasks folder (gone with the call).
  // Every failure is logged and answered 500.
  std::uint16_t PostTaskReport(const web::json::value& task, const std::wstring& ptid,
                               Payloads payloads);
  std::uint16_t PostTaskReport(const web::json::value& task, const std::wstring& ptid);
  std::uint16_t PostTaskReport(const web::json::value& task, const std::wstring& ptid,
                               task_payload_t payload);
  // A task the main service could not create or update, as a Failed report
  // of the task type of the server type.
  std::uint16_t ReportTaskActionFailure(const std::wstring& ptid, std::uint32_t server_type,
                                        std::uint32_t system_error_code, std::uint64_t local_time,
                                        std::uint64_t settings_version);
  // A task action of a server type the agent does not support.
  std::uint16_t ReportUnsupportedTask(const std::wstring& ptid, std::uint32_t system_error_code,
                                      std::uint64_t local_time, std::uint64_t settings_version);
  // A quarantined object's former path: the folder, a backslash unless it is
  // empty or ends in one (or in "/"), and the name.
  static std::wstring JoinObjectPath(const std::wstring& folder, const std::wstring& name);
  // Whether a command's output id may name its file in the Tasks folder: a
  // GUID of 36 characters, nothing that could leave the folder.
  static bool IsOutputFileName(const std::wstring& text);

  // The synchronisation exchanges.
  //
  // {"agent": the host object, key: payload}: the envelope of a request body.
  web::json::value MakeRequestEnvelope(const std::string& key,
                                       const web::json::value& payload) const;
  // Whether request bodies go gzipped: the compression flag of the settings
  // the client was made from.
  bool CompressesRequests() const;
  // POSTs the UTF-8 JSON text with the agent's User-Agent to the path below
  // the API path (with the API query): gzipped (level 5, deflate, default
  // strategy, memory level 8, chunks of 4096 bytes) with Content-Encoding
  // "gzip" and the compressed Content-Length when requests are compressed,
  // plain otherwise. Status 200 answers the reply parsed as JSON (text that
  // is no JSON throws web::json::json_exception); any other status is logged
  // at 200 with its body and answers null. Transport errors throw. The
  // task and the settings exchanges write the line's size label each their
  // own way.
  web::json::value PostSyncRequest(HttpClient& client, const std::wstring& below,
                                   const std::string& body, const char* size_label = ", size =");

  // Task synchronisation and the task actions.
  //
  // A converter of a server task's id and "settings" object into the action
  // record; its errors pass on.
  using CreateConverter =
      std::function<TaskActions::CreateTask(std::wstring, const web::json::value&)>;
  using UpdateConverter =
      std::function<TaskActions::UpdateTask(std::wstring, const web::json::value&)>;
  // Posts the task list and carries out the reply's actions: each one built
  // here and posted to the action queue, tasks that cannot be created
  // reported to the server as failed. Never throws; every failure is logged.
  void SyncTasks(const std::vector<TaskSyncEntry>& tasks);
  // The actions of a reply in the order create, delete, update, start, stop;
  // a reply that is no object of them throws.
  void ProcessTaskActions(const web::json::value& reply);
  // The converters by server task type, filled at construction.
  const std::map<std::uint32_t, CreateConverter>& create_converters() const {
    return create_converters_;
  }
  const std::map<std::uint32_t, UpdateConverter>& update_converters() const {
    return update_converters_;
  }
  // The Win32 code a failed creation is reported with, by the subcode of its
  // product error.
  static std::uint32_t CreationFailureCode(std::uint32_t subcode);

  // The files of scan tasks, cached in the Tasks folder by file id.
  //
  // The file's bytes: from the cache, else downloaded and cached (a failed
  // cache write only logged). An id that cannot name a cache file is
  // downloaded every time and never stored.
  std::vector<std::uint8_t> GetTaskFile(const std::wstring& task_id, const std::wstring& file_id);
  // ProductError 5/10 "cache miss: file not found" when there is no entry.
  std::vector<std::uint8_t> GetCachedDownload(const std::wstring& task_id,
                                              const std::wstring& file_id);
  // GET of tasks/<task id>/files/<file id> below the API path, both ids one
  // encoded segment each. 200: the body (above 64 MiB: ProductError 5/4);
  // 400: 5/104 with the body as text; 404: 5/10 "file download retry
  // needed"; other statuses 5/4.
  std::vector<std::uint8_t> DownloadFile(const std::wstring& task_id, const std::wstring& file_id);
  // The file of the server's answer to that GET, or the product error above.
  static std::vector<std::uint8_t> ReadDownloadReply(const http::client_reply& reply);
  // Writes the entry beside its name and renames it into place, so that no
  // cut entry is ever read; ProductError 5/5 "cannot create an IoC cache
  // file" when it cannot be written.
  void AddToDownloadCache(const std::wstring& task_id, const std::wstring& file_id,
                          const std::vector<std::uint8_t>& bytes);
  // Whether a file id may name a cache entry: a file id the task builders
  // accept as a file name that names none of the agent's own files of the
  // Tasks folder (retry entries, payload and report files, command output).
  static bool IsCacheableFileId(const std::wstring& file_id);
  // The largest file a download takes.
  static constexpr std::size_t kMaxDownloadSize = 64 * 1024 * 1024;

  // Whether the server's "apiPath" may become the base of request paths: a
  // relative path of non-empty segments, none "." or "..", with no scheme,
  // authority, query or fragment.
  static bool IsAcceptableApiPath(const std::wstring& path);
  // The TLS set-up of a client: the configured PKCS #12 certificate (its
  // errors thrown), else the default one, presented on every connection, and
  // the pin, which alone decides on the server's certificate.
  static void ImportClientCertificate(http::client_options& options,
                                      const Settings::OrsaServerSettings& server,
                                      const certificates::certificate_ptr& fallback);
  // The TLS set-up of systems older than 6.0, where the TLS library takes
  // the PKCS #12 certificate (any failure: system error 401) and checks the
  // pin (an undecodable one fails with 87); the own certificate is not used.
  static void ConfigureOpenSslTls(http::client_options& options,
                                  const Settings::OrsaServerSettings& server);
  // Tests see each PKCS #12 password buffer right after it was overwritten.
  static void ObservePasswordWipes(std::function<void(std::wstring_view)> observer);
  const certificates::certificate_ptr& default_client_certificate() const {
    return default_certificate_;
  }
  // The registry switch DisableProxyORSA of the Environment key.
  static bool ReadProxyDisabled();
  // The callbacks of the automatic proxy mode: the proxy provider's host
  // proxy (true when it names any way to find one), and its stored
  // credentials for a proxy that asked for them (empty when there are none).
  static bool ResolveAutoProxy(
      const std::shared_ptr<const Settings::ProxyProviderSettings>& provider,
      http::proxy_answer& answer);
  static http::proxy_credentials ResolveAutoProxyCredentials(
      const std::shared_ptr<const Settings::ProxyProviderSettings>& provider,
      const std::wstring& url);

  // ---- settings synchronisation and the server's settings rules ----
  //
  // One settings exchange: the local states go to the server, its settings
  // actions become section updates raised on the action queue. Every failure
  // is one 200 line; nothing leaves.
  void SyncSettings(const std::vector<LocalSettingsState>& local);
  // The actions of a reply: deletes first, then updates.
  void ProcessSettingsActions(const web::json::value& reply);
  void ProcessSettingsUpdates(const web::json::value& updates);
  void ProcessSettingsDeletes(const web::json::value& deletes);
  // The readers of one "settings" object of an update, by settings type;
  // each raises the complete sections it builds. A wrong JSON type or a
  // missing required member throws web::json::json_exception, a value the
  // agent cannot use VELTA::ProductError 4/6; nothing is raised then.
  using SettingsConverter = void (OrsaServerProxy::*)(const web::json::value& settings,
                                                      std::uint64_t revision);
  static const std::map<std::uint32_t, SettingsConverter>& SettingsConverters();
  // Section 22 (type 1); nothing when "objects" is absent.
  void ParsePreventionRule(const web::json::value& settings, std::uint64_t revision);
  // Section 20 (type 2); a rule with an unknown direction is dropped alone.
  void ParseNetworkIsolationRule(const web::json::value& settings, std::uint64_t revision);
  // The eight notification sections (type 3), in the order 2, 19, 6, 7, 5,
  // 8, 29, 30. All eight are built before the first is raised, so a rule
  // the agent cannot read leaves every section as it was.
  void ParseNotificationRules(const web::json::value& settings, std::uint64_t revision);
  // One notification section from its event-kind member.
  static SettingActions::UpdateSettings ParseProcessCreateRules(const web::json::value& kind,
                                                                std::uint64_t revision);
  static SettingActions::UpdateSettings ParseFileChangeRules(const web::json::value& kind,
                                                             std::uint64_t revision);
  static SettingActions::UpdateSettings ParseModuleLoadRules(const web::json::value& kind,
                                                             std::uint64_t revision);
  static SettingActions::UpdateSettings ParseNetworkConnectionRules(const web::json::value& kind,
                                                                    std::uint64_t revision);
  static SettingActions::UpdateSettings ParseRegistryChangeRules(const web::json::value& kind,
                                                                 std::uint64_t revision);
  static SettingActions::UpdateSettings ParseEventLogRules(const web::json::value& kind,
                                                           std::uint64_t revision);
  static SettingActions::UpdateSettings ParseInteractiveInputRules(const web::json::value& kind,
                                                                   std::uint64_t revision);
  static SettingActions::UpdateSettings ParseAmsiScanRules(const web::json::value& kind,
                                                           std::uint64_t revision);
  // The default section of a notification section id with its revision set;
  // std::invalid_argument for any other id.
  static SettingActions::UpdateSettings MakeDefaultSectionUpdate(std::uint32_t section,
                                                                 std::uint64_t revision);

 private:
  void CreateDefaultClientCertificate();
  void ProcessCreates(const web::json::value& actions);
  void ProcessUpdates(const web::json::value& actions);
  void ProcessIdActions(const web::json::value& actions, const char* name);
  std::map<std::uint32_t, CreateConverter> MakeCreateConverters();
  std::map<std::uint32_t, UpdateConverter> MakeUpdateConverters();
  std::wstring CachePath(const std::wstring& file_id) const;
  void CreateConnectedClient();
  void CheckSensorId();

  // boost::signals2 stays in orsaserverproxy_actions.cpp.
  struct ActionSignals;
  static std::shared_ptr<ActionSignals> MakeActionSignals();
  template <class Action>
  Signals::Connection ConnectAction(std::function<void(const Action&)> slot);
  template <class Action>
  bool RaiseAction(Action action);

  // Before the queue, so that the queue stops first.
  std::shared_ptr<ActionSignals> signals_ = MakeActionSignals();
  WorkQueue actions_;
  mutable std::recursive_mutex client_lock_;
  std::shared_ptr<HttpClient> client_;
  bool enabled_ = false;
  Settings::OrsaServerSettings server_;
  std::shared_ptr<const Settings::ConnectionSettings> connection_;
  std::shared_ptr<const Settings::ProxyProviderSettings> proxy_provider_;
  std::shared_ptr<HostDescription> description_;
  HostIdentity host_;
  std::wstring sensor_id_;
  KnownSettingsVersions known_versions_;
  std::map<std::uint32_t, CreateConverter> create_converters_ = MakeCreateConverters();
  std::map<std::uint32_t, UpdateConverter> update_converters_ = MakeUpdateConverters();
  std::string download_cache_folder_;
  certificates::certificate_ptr default_certificate_;
  std::wstring api_version_;
  std::wstring api_path_;
  std::wstring api_query_;
};

// The secret helpers of the proxy.
//
// The product's private settings key, fetched for one use over the control
// interface (trusted registration, procedure 1), unprotected and imported into
// an ephemeral context; the unprotected blob is wiped on every path.
tool::crypt::key_handle LoadProductPrivateKey();
// A value the main service encrypted under its settings key; empty for an
// empty input (no call made) and when any step fails (one error line).
tool::secure_buffer DecryptByProductKey(const std::vector<std::uint8_t>& encrypted);
// The same decrypted into the UTF-16 text it holds.
std::wstring DecryptPasswordText(const std::vector<std::uint8_t>& encrypted);
// SHA-1 of the certificate's SubjectPublicKeyInfo; error::win32exception on failure.
std::vector<std::uint8_t> HashPublicKey(const platform::crypto::CERT_CONTEXT* certificate);
// The deleter of certificate store handles: a failed close is logged.
void CloseCertificateStore(void* store);

}  // namespace VELTA::Agents
