// The sandbox feature of the main service: hands sample packages to the
// sandbox of the central analysis server, follows their analysis and keeps
// the verdicts. It queues ready packages in a folder recorded in sandbox.db,
// posts them as multitasks, polls their results on its periodic timer,
// signals detections and answers verdict queries from its caches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "settings/settings_ser/sandbox_settings.h"
#include "tool/http/proxied_client.h"
#include "tool/system/timer.h"
#include "tool/system/work_queue.h"
#include "velta/detail/settings_signals.h"
#include "velta/eventnotifier/payload_json.h"
#include "velta/sandbox/sandbox_agent.h"
#include "velta/sandbox/sandbox_database.h"

namespace web::json {
class value;
}

namespace VELTA::BL {

struct SandboxVerdictRecord;

// A request for a sandbox verdict arrived (queued).
struct SandboxRequestArrivedSignal {
  std::int32_t sessionId = 0;
  std::wstring user;
  std::vector<std::uint8_t> hash;
  std::wstring queueFolder;
  std::vector<std::uint8_t> objectHash;
  std::string ToString() const;
};

// A multitask was accepted by the server.
struct SandboxSubmitTaskSignal {
  std::int64_t id = 0;
  std::int32_t sessionId = 0;
  std::uint64_t time = 0;
  std::wstring user;
  std::vector<std::uint8_t> hash;
  std::string taskId;
  std::wstring queueFolder;
  std::string ToString() const;
};

// The sandbox part of the product status.
struct SandboxStatusInfo {
  bool connected = false;
  bool enabled = false;
  std::wstring serverUri;
  bool lastRequestFailed = false;
  bool tiburnRunning = false;
  bool tiburnInstalled = false;
};

// The result of one multitask as the reply gave it.
struct MultitaskResult {
  static constexpr std::uint32_t kError = 1, kTimeout = 2, kCompleted = 4;
  std::uint32_t flags = 0;
  std::vector<std::wstring> errors;
  std::shared_ptr<SandboxDetects> verdicts;  // set with kCompleted
};
using MultitaskResults = std::map<std::wstring, MultitaskResult>;

class multitask_result_malformed : public std::exception {
 public:
  multitask_result_malformed(std::wstring id, std::string message)
      : id_(std::move(id)), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::wstring& id() const { return id_; }

 private:
  std::wstring id_;
  std::string message_;
};

// One reply of the sandbox server: its status and body.
struct SandboxReply {
  std::uint16_t status = 0;
  std::string body;
};

// The HTTP client of one sandbox server.
class SandboxHttpClient {
 public:
  SandboxHttpClient(http::client_options options) : client_(std::move(options)) {}
  const std::wstring& base_uri() const { return client_.base_uri(); }
  // Replies read at most: the multitask results and post answers, and the
  // configuration, status and cache answers.
  static constexpr std::size_t kMaxReply = 16 * 1024 * 1024;
  static constexpr std::size_t kMaxSmallReply = 1024 * 1024;
  // Throws http::transport_error when no answer comes, or one longer than
  // `max_reply`.
  SandboxReply Send(const http::client_request& request, std::size_t max_reply = kMaxReply);

 private:
  http::proxied_client client_;
};

// The longest multitask id the server gives, in bytes.
inline constexpr std::size_t kMaxMultitaskId = 255;

// A package hash as lower-case hexadecimal text.
std::wstring WideHex(const std::vector<std::uint8_t>& bytes);

// Names used in logs.
const char* SandboxVerdictTypeName(std::uint32_t type);
const char* SandboxDangerName(std::uint32_t danger);
const char* SandboxConfidenceName(std::uint32_t confidence);

// Fills `detects` from the server's JSON form (every key required); logs
// "Unable to convert verdict: " and rethrows on failure.
void ConvertSandboxVerdict(const web::json::value& json, SandboxDetects& detects);
// The control interface's form of the detects, and back.
SandboxVerdictRecord ToVerdictRecord(const SandboxDetects& detects);
// The most severe detection (SelectBestSandboxVerdict's order: danger,
// confidence, type, severity, first of equals). `detects` has one at least.
const SandboxDetection& SelectBestDetection(const SandboxDetects& detects);
// The stored form; reading accepts major version 1 only.
std::vector<std::uint8_t> StoreDetects(const SandboxDetects& detects);
SandboxDetects LoadDetects(const std::vector<std::uint8_t>& image);
// The certificate of the settings' pin (DER, or Base64 text with or without
// PEM header lines) as its DER encoding; empty when it holds no certificate.
std::vector<std::uint8_t> ReadPinnedCertificate(const std::vector<std::uint8_t>& setting);

class SandboxService {
 public:
  // Tunables the tests shorten; the defaults are the product's.
  struct Timing {
    std::uint32_t first_run_ms = 10000;
    std::uint32_t period_ms = 20000;
    std::chrono::seconds queue_information_interval{601};
  };

  struct SandboxStatus {
    std::atomic<bool> connected{false};
    std::atomic<bool> enabled{false};
    std::atomic<bool> lastRequestFailed{false};
    std::atomic<std::uint64_t> dropCount{0};
    std::atomic<bool> dropReported{false};
    std::recursive_mutex mutex;
    std::wstring serverUri;
    std::chrono::steady_clock::time_point periodStart = std::chrono::steady_clock::now();
    std::uint32_t dropLimit = 24;

    // Counts a refused multitask; true when the saturation is to be
    // reported now (once per 24-hour period, past dropLimit).
    bool RegisterDroppedMultitask(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  };

  explicit SandboxService(SandboxAgent& agent);
  SandboxService(SandboxAgent& agent, Timing timing);
  ~SandboxService();
  SandboxService(const SandboxService&) = delete;
  SandboxService& operator=(const SandboxService&) = delete;

  // Lifecycle.
  void Initialize();
  void CompleteInitialization();
  void Shutdown();

  // Settings and the periodic operation.
  void OnSettingsChanged();
  void PeriodicOperation();
  std::shared_ptr<Settings::SandBoxServerSettings> GetSettings();
  bool IsEnabled();
  std::wstring GetCachedBaseVersion();
  void SetCachedBaseVersion(const std::wstring& version);
  SandboxStatusInfo GetStatus();
  SandboxStatus& status() { return status_; }
  void LogQueueInformation();
  void SendHealthStatistics(const Sandbox::Db::SubmittedTask& record);
  void SendSaturationStatistics(const std::wstring& error);
  std::wstring ResolveQueuePath();
  std::wstring GetSandboxFolder() const;
  std::wstring GetDefaultQueueFolder() const;
  const std::wstring& user_agent() const { return user_agent_; }
  std::uint16_t server_index() const { return server_index_.load(); }
  SandboxDatabase& database() { return *database_; }

  // The server connection.
  std::shared_ptr<SandboxHttpClient> CreateHttpClient(
      std::uint16_t index, const std::shared_ptr<Settings::SandBoxServerSettings>& settings);
  void ReconnectServer();
  void QueryClusterState();
  std::shared_ptr<SandboxHttpClient> GetHttpClient();
  std::string GetSandboxConfig();
  std::wstring GetServerConfig(std::size_t index);
  void SetServerConfig(std::size_t index, const std::wstring& config);
  http::client_request BuildRequest(
      const std::string& method, const std::vector<std::wstring>& segments,
      const std::vector<std::pair<std::wstring, std::wstring>>& query);
  http::client_request BuildMultitasksRequest(const std::vector<std::wstring>& ids);
  static std::pair<std::wstring, std::wstring> ParseErrorInfo(const std::string& body);

  // Request queue and submission.
  // Copies the package from `package` (an open the caller made) into the
  // queue and records it; deletes `path` afterwards when `delete_package` and
  // the open still names it.
  void SubmitMultitask(std::int32_t session_id, const std::wstring& user,
                       const std::vector<std::uint8_t>& hash, HANDLE package,
                       const std::wstring& path, bool delete_package);
  void OnSandboxRequestArrived(const SandboxRequestArrivedSignal& signal);
  void PostMultitask(const std::shared_ptr<SandboxHttpClient>& client,
                     SandboxSubmitTaskSignal& descriptor);
  void OnSandboxSubmitTask(const SandboxSubmitTaskSignal& signal);
  void RemoveQueuedRequest(const std::vector<std::uint8_t>& hash);
  std::string ExtractObjectNames(const std::wstring& path);
  void DeleteQueuedFile(const std::wstring& path);
  void ResendQueuedRequests();
  // At start: requests left being submitted are queued again, queue files
  // without a request get one, requests without a file and staged copies go.
  void RecoverRequestQueue();
  std::unique_ptr<SandboxDatabase> OpenDatabase(const std::wstring& folder);

  // Results of the submitted multitasks.
  void RetrievePendingMultitasks();
  std::vector<std::wstring> ListPendingMultitasks();
  static MultitaskResults ParseMultitaskResults(const web::json::value& reply,
                                                const std::vector<std::wstring>& ids);
  void ProcessMultitasksError(std::uint16_t status, const std::string& body,
                              const std::vector<std::wstring>& ids);
  void UpdateMultiTaskResult(const MultitaskResults& results);
  void ProcessCompletedTasks();

  // Verdict queries and the local cache.
  std::shared_ptr<SandboxDetects> QueryDetectsByTaskId(const std::wstring& task_id);
  std::shared_ptr<SandboxDetects> QueryDetectsByLocalCache(const std::vector<std::uint8_t>& hash);
  std::shared_ptr<SandboxDetects> QueryDetectsBySandboxCache(const std::vector<std::uint8_t>& hash);
  void PurgeLocalCache();
  void UpdateCachedVerdicts(const std::vector<std::uint8_t>& hash, const SandboxDetects& detects,
                            bool malicious);
  void UpdateCachedBaseVersion(const web::json::value& status);

  // Signal delivery.
  void FireSignal(const SandboxRequestArrivedSignal& signal);
  void FireSignal(const SandboxSubmitTaskSignal& signal);
  void FireSignal(const SandboxServerThreatDetectedSignal& signal, const std::string& text);
  void FireSignal(const SandboxThreatDetectedSignal& signal, const std::string& text);
  // Test hooks on the two own signals.
  [[nodiscard]] SignalConnection SubscribeRequestArrived(
      std::function<void(const SandboxRequestArrivedSignal&)> slot);
  [[nodiscard]] SignalConnection SubscribeSubmitTask(
      std::function<void(const SandboxSubmitTaskSignal&)> slot);

 private:
  struct Signals;
  void RefreshStatus();
  void ApplySettings(const std::shared_ptr<Settings::SandBoxServerSettings>& settings);
  std::uint32_t ReadNumberOfDrops();
  bool FindQueuedRequest(const std::vector<std::uint8_t>& hash, Sandbox::Db::QueuedRequest& row);
  bool IsThreat(const SandboxDetection& best);
  void LogBestVerdict(const std::string& head, const SandboxDetection& best);
  std::uint64_t lastBaseUpdateDate();
  void SendResultJson(const std::shared_ptr<SandboxHttpClient>& client,
                      const http::client_request& request, web::json::value& json,
                      std::uint16_t* status, std::string* body);

  std::unique_ptr<Signals> signals_;
  WorkQueue signal_queue_;
  std::recursive_mutex mutex_;
  SandboxAgent& agent_;
  Timing timing_;
  SignalConnection settings_connection_;
  SignalConnection request_connection_;
  SignalConnection submit_connection_;
  std::shared_ptr<Settings::SandBoxServerSettings> settings_;
  std::wstring user_agent_;
  std::wstring host_name_;
  std::unique_ptr<SandboxDatabase> database_;
  tool::system::timer_queue timer_queue_;
  tool::system::timer timer_;
  std::shared_ptr<SandboxHttpClient> client_;
  std::atomic<std::uint16_t> cluster_query_counter_{0};
  std::atomic<std::uint16_t> server_index_{0};
  std::vector<std::wstring> server_configs_;
  std::mt19937 random_;
  std::uniform_int_distribution<std::uint32_t> distribution_{0, 65535};
  std::wstring cached_base_version_;
  SandboxStatus status_;
  std::wstring default_queue_folder_;
  std::mutex queue_time_mutex_;
  std::chrono::steady_clock::time_point last_queue_information_;
};

}  // namespace VELTA::BL
