/*
 * Opens the sandbox database, turns the sandbox settings into a queue folder and an HTTP client,
 * runs the periodic work and delivers the sandbox signals. The constructor prepares storage and
 * identity data, CompleteInitialization connects the signals, applies the settings and then starts
 * the timer, and Shutdown undoes that. Settings, client and cached server data are shared under
 * the recursive mutex_, while the status has its own mutex and atomics. Own signals run on
 * signal_queue_ and threat signals on the agent's queue, so the code that fires them does not wait
 * for their slots.
 */
#include "velta/sandbox/sandbox_service.h"

#include <cpprest/json.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "platform/base/environment.h"
#include "platform/base/os_identity.h"
#include "platform/base/system_info.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/find.h"
#include "platform/fs/operations.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/threading/thread_pool.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "tool/system/winreg.h"
#include "velta/detail/settings_log.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/sandbox/sandbox_package.h"

namespace VELTA::BL {

namespace {

constexpr wchar_t kEnvironmentKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";
// Used when the registry has no NumberOfDrops value or cannot be read.
constexpr std::uint32_t kDefaultDrops = 24;
constexpr std::uint32_t kSandBoxSection = 13;
constexpr std::uint32_t kConnectionSection = 14;
constexpr const char* kProductVersion = "3.12.1.399";

// Bitwise CRC-32. The constructor seeds the random generator with it, so the same installation id
// gives the same sequence of server draws.
std::uint32_t Crc32(const std::string& text) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : text) {
    crc ^= byte;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// Builds text such as "EDR/4.0 (10.0.19045 N/A Build 19045; Win32; x64) VELTA/" followed by the
// product version.
std::wstring UserAgentText() {
  const auto os = platform::GetOsIdentity();
  platform::SYSTEM_INFO system{};
  platform::GetNativeSystemInfo(&system);
  std::wostringstream text;
  const std::wstring pack = os.csd_version.empty() ? L"N/A" : os.csd_version;
  text << L"EDR/" << L"4.0" << L" (" << os.major_version << L"." << os.minor_version << L"."
       << os.build_number << L" " << pack << L" Build " << os.build_number << L";" << L" Win32;"
       << (system.wProcessorArchitecture == 9 ? L" x64" : L" x86") << L")" << L" " << L"VELTA"
       << L"/" << kProductVersion;
  return text.str();
}

std::wstring HostNameText() {
  wchar_t buffer[256];
  // On input the buffer's capacity in characters, on success the length of the name without its
  // terminator, which is why the string is built from it.
  DWORD size = 256;
  if (!platform::GetComputerNameEx(platform::ComputerNameDnsFullyQualified, buffer, &size))
    return {};
  return std::wstring(buffer, size);
}

std::wstring AppendSeparator(std::wstring path) {
  // An empty path stays empty, because a lone backslash would name the root of the current drive.
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  return path;
}

// ISO 8601 date-time in whole seconds as a FILETIME; 0 when it does not parse.
std::uint64_t IsoToFiletime(const std::wstring& text) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // All six fields are required. Scanning stops after the seconds, so a fraction or zone suffix is
  // ignored and the time is taken as UTC.
  if (std::swscanf(text.c_str(), L"%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute,
                   &second) < 6)
    return 0;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t seconds = timegm(&tm);
  // Covers times before 1970 as well as timegm's failure value of -1.
  if (seconds < 0) return 0;
  // 11644473600 seconds lie between 1601 and 1970, and a FILETIME tick is 100 ns. So
  // 1970-01-01T00:00:01 gives 11644473601 * 10000000 = 116444736010000000.
  return (static_cast<std::uint64_t>(seconds) + 11644473600ull) * 10000000ull;
}

}  // namespace

std::string SandboxRequestArrivedSignal::ToString() const {
  return "SandboxRequestArrivedSignal[user=" + platform::WideToUtf8(user) +
         ", hash=" + sandboxlib::to_hex(hash) + ", objectHash=" + sandboxlib::to_hex(objectHash) +
         "]";
}

std::string SandboxSubmitTaskSignal::ToString() const {
  return "SandboxSubmitTaskSignal[user=" + platform::WideToUtf8(user) +
         ", time=" + std::to_string(time) + ", hash=" + sandboxlib::to_hex(hash) + "]";
}

// The two own signals: slots by id, removed when their connection goes.
struct SandboxService::Signals {
  // Guards both maps and the id counter. It is not recursive, so no slot may run while it is held.
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void(const SandboxRequestArrivedSignal&)>> arrived;
  std::map<std::uint64_t, std::function<void(const SandboxSubmitTaskSignal&)>> submitted;

  template <class Map, class Slot>
  SignalConnection Add(Map& map, Slot slot) {
    std::lock_guard<std::mutex> guard(mutex);
    const std::uint64_t id = ++next;
    map.emplace(id, std::move(slot));
    // The int is a mere token: its deleter runs when the last reference goes and takes the slot
    // out of the map. The deleter uses this object and the map, so a connection has to be released
    // before the Signals object is destroyed.
    return SignalConnection(std::shared_ptr<void>(new int(0), [this, &map, id](void* p) {
      delete static_cast<int*>(p);
      std::lock_guard<std::mutex> lock(mutex);
      map.erase(id);
    }));
  }
  template <class Map, class Signal>
  void Run(Map& map, const Signal& signal) {
    // Slots are copied under the lock and called after its release, so a slot may subscribe or
    // disconnect without a deadlock. A slot removed after the copy was made can still be called
    // for this signal.
    std::vector<typename Map::mapped_type> slots;
    {
      std::lock_guard<std::mutex> guard(mutex);
      for (const auto& [id, slot] : map) slots.push_back(slot);
    }
    for (const auto& slot : slots) slot(signal);
  }
};

// With dropLimit 24, drops 1 to 24 of a period return false, the 25th returns true and sets
// dropReported, and the 26th returns false because the flag stays set until a new period begins.
bool SandboxService::SandboxStatus::RegisterDroppedMultitask(
    std::chrono::steady_clock::time_point now) {
  const std::uint64_t count = ++dropCount;
  bool exceeded = false;
  std::int64_t minutes = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // Whole minutes, truncated: 90 seconds give 1. A negative value means that now lies a minute
    // or more before periodStart.
    minutes = std::chrono::duration_cast<std::chrono::nanoseconds>(now - periodStart).count() /
              60000000000ll;
    const bool in_period = minutes >= 0 && minutes < 1440;
    exceeded = in_period && count > dropLimit;
    // A new period starts with a drop, not on a timer, and that drop counts as its first, hence 1
    // and not 0.
    if (minutes < 0 || minutes > 1440) {
      periodStart = now;
      dropCount = 1;
      dropReported = false;
    }
  }
  bool report = false;
  if (!dropReported.load() && exceeded) {
    dropReported = true;
    report = true;
  }
  VELTA_BL_LOG(500) << "Dropped multitasks num=" << dropCount.load() << ", exceeded=" << report
                    << ", inperiod=" << dropReported.load() << ", ttl=" << minutes << " minutes";
  return report;
}

SandboxService::SandboxService(SandboxAgent& agent) : SandboxService(agent, Timing{}) {}

// A sandbox.db the engine cannot open is set aside with its logs, under the
// time it was found, and a new one is made: the sandbox keeps working.
std::unique_ptr<SandboxDatabase> SandboxService::OpenDatabase(const std::wstring& folder) {
  try {
    return std::make_unique<SandboxDatabase>(folder);
  } catch (const std::exception& e) {
    const std::wstring suffix = L".damaged-" + std::to_wstring(platform::GetSystemTimeAsFileTime());
    VELTA_BL_LOG(200) << "Sandbox database is damaged, set aside as sandbox.db"
                      << platform::WideToUtf8(suffix) << ": " << e.what();
    // The logs move with the database file, under the same suffix, so that the new database does
    // not start beside logs of the old one.
    for (const wchar_t* name : {L"sandbox.db", L"logs"}) {
      // MoveFileEx returns an error code here, 0 for success. A missing entry is normal, and
      // another failure is logged without stopping the retry.
      if (const DWORD code = platform::fs::MoveFileEx(folder + name, folder + name + suffix, 0);
          code != 0 && code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
        VELTA_BL_LOG(200) << "Unable to set aside " << platform::WideToUtf8(folder + name)
                          << ": error " << code;
      }
    }
    // This attempt has no handler: if it fails too, the exception leaves the service's
    // constructor.
    return std::make_unique<SandboxDatabase>(folder);
  }
}

SandboxService::SandboxService(SandboxAgent& agent, Timing timing)
    : signals_(std::make_unique<Signals>()), agent_(agent), timing_(timing) {
  signal_queue_.start();
  host_name_ = HostNameText();
  database_ = OpenDatabase(GetSandboxFolder());
  timer_queue_ = tool::system::timer_queue::create();
  random_.seed(Crc32(platform::WideToUtf8(agent_.InstallationIdText())));
  status_.dropLimit = ReadNumberOfDrops();
  // ResolveQueuePath falls back to this folder without creating it, so it is made before any
  // settings are applied.
  default_queue_folder_ = GetSandboxFolder() + L"Queue\\";
  platform::fs::CreateDirectories(default_queue_folder_);
  user_agent_ = UserAgentText();
  // Counts as the last report, so the first queue scan comes no sooner than one interval after
  // construction.
  last_queue_information_ = std::chrono::steady_clock::now();
}

SandboxService::~SandboxService() {
  // Timer and queue run methods of this object, so both are stopped before the database is closed
  // and the members go. Shutdown makes the same two stop calls, so they may be repeated here.
  timer_.stop();
  signal_queue_.stop(WorkQueue::StopMode::kDiscard);
  database_.reset();
}

std::wstring SandboxService::GetSandboxFolder() const {
  return agent_.ProductDataFolder() + L"Sandbox\\";
}

std::wstring SandboxService::GetDefaultQueueFolder() const {
  return GetSandboxFolder() + L"Queue\\";
}

std::uint32_t SandboxService::ReadNumberOfDrops() {
  std::uint32_t drops = kDefaultDrops;
  try {
    if (winapi::reg_key_exists(HKEY_LOCAL_MACHINE, kEnvironmentKey)) {
      winapi::scoped_reg_key key(winapi::reg_open_key_checked(HKEY_LOCAL_MACHINE, kEnvironmentKey,
                                                              platform::registry::KEY_READ));
      DWORD value = 0;
      // A stored zero is taken as not set, so the limit is nonzero on every path.
      if (winapi::reg_query_dword(key, L"NumberOfDrops", value) && value != 0) drops = value;
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "Unable to read Number Of sandbox Drops: " << e.what();
    drops = kDefaultDrops;
  }
  VELTA_BL_LOG(400) << "Number Of Sandbox Drops: " << drops;
  return drops;
}

void SandboxService::Initialize() {
  VELTA_BL_LOG(500) << "Sandbox Service: initializing...";
}

void SandboxService::CompleteInitialization() {
  VELTA_BL_LOG(500) << "Sandbox Service: completing initialization...";
  // Subscribed before the first read below, so a change that arrives in between is still picked
  // up.
  settings_connection_ =
      agent_.GetSignalCommutator().Subscribe([this](const ApplicationSettingsChangedSignal& s) {
        // The connection section matters as well because ApplySettings rebuilds the HTTP client.
        if (s.section == kSandBoxSection || s.section == kConnectionSection) OnSettingsChanged();
      });
  request_connection_ = SubscribeRequestArrived(
      [this](const SandboxRequestArrivedSignal& s) { OnSandboxRequestArrived(s); });
  submit_connection_ =
      SubscribeSubmitTask([this](const SandboxSubmitTaskSignal& s) { OnSandboxSubmitTask(s); });
  // Settings come before recovery and the timer, so that both find the queue path already
  // resolved.
  OnSettingsChanged();
  RecoverRequestQueue();
  // Started last. The flag tells the thread pool that a run may take long. With the default timing
  // the first run comes after 10 seconds and the next ones at 20-second intervals.
  timer_.start(
      timer_queue_, [this](void*) { PeriodicOperation(); }, nullptr, timing_.first_run_ms,
      timing_.period_ms, platform::threading::WT_EXECUTELONGFUNCTION);
}

void SandboxService::Shutdown() {
  VELTA_BL_LOG(500) << "Sandbox Service: shutting down...";
  // The slots are removed before the timer and the queue stop, so a signal processed later no
  // longer reaches them.
  settings_connection_.Disconnect();
  request_connection_.Disconnect();
  submit_connection_.Disconnect();
  timer_.stop();
  signal_queue_.stop(WorkQueue::StopMode::kDiscard);
  VELTA_BL_LOG(400) << "Sandbox Service: signal commutator closed.";
  // The database stays open until the object goes: a control-interface call
  // that is still running may use it.
}

std::shared_ptr<Settings::SandBoxServerSettings> SandboxService::GetSettings() {
  // The caller shares ownership, so the object lives on if a settings change replaces it
  // meanwhile. The result is null until OnSettingsChanged has stored one.
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return settings_;
}

bool SandboxService::IsEnabled() {
  const auto settings = GetSettings();
  return settings && settings->Enable.Get();
}

std::wstring SandboxService::GetCachedBaseVersion() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return cached_base_version_;
}

void SandboxService::SetCachedBaseVersion(const std::wstring& version) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  cached_base_version_ = version;
  // Emptied, not erased: the vector keeps one entry for each server, so indexes into it stay
  // valid.
  for (auto& config : server_configs_) config.clear();
}

// The caller must hold mutex_ and settings_ must not be null, since the settings object is read
// and changed here without locking. ApplySettings meets both conditions.
std::wstring SandboxService::ResolveQueuePath() {
  auto& path = settings_->RequestQueuePath;
  const std::wstring configured = path.Get();
  try {
    const std::wstring with_separator = AppendSeparator(configured);
    // The stored path keeps its variables and gains the separator, while the result is expanded:
    // for "%ProgramData%\Q" the settings hold "%ProgramData%\Q\" and the caller gets, for example,
    // "C:\ProgramData\Q\".
    path.Local = with_separator;
    if (path.Locked) path.Enforced = with_separator;
    const std::wstring expanded = platform::ExpandEnvironmentStrings(with_separator);
    const DWORD code = platform::fs::CreateDirectories(expanded);
    if (code != 0) throw error::win32exception(code, __FILE__, __LINE__, "unable to create folder");
    return expanded;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to create request queue path '" << configured
                      << "' will be used default path: " << e.what();
    // The failure does not reach the caller. The settings are switched to the default folder too,
    // so that later readers such as LogQueueInformation look in the folder that is in use.
    path.Local = default_queue_folder_;
    if (path.Locked) path.Enforced = default_queue_folder_;
    return default_queue_folder_;
  }
}

void SandboxService::OnSettingsChanged() {
  if (agent_.IsShuttingDown()) {
    VELTA_BL_LOG(400) << "Sandbox apply settings canceled: shutdown in progress";
    return;
  }
  auto settings = std::make_shared<Settings::SandBoxServerSettings>();
  // Filled as a new object without mutex_, so readers are not held up and do not see half-read
  // settings.
  if (!agent_.ReadSandboxSettings(*settings)) {
    VELTA_BL_LOG(200) << "Unable to load SandboxService settings: using empty settings";
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    settings_ = std::make_shared<Settings::SandBoxServerSettings>();
    return;
  }
  // Declared outside the locked block: if this is the last reference to the old settings, they are
  // destroyed after mutex_ is released.
  std::shared_ptr<Settings::SandBoxServerSettings> previous;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    previous = settings_;
    ApplySettings(settings);
  }
}

// The caller holds mutex_. settings_ has to be assigned first because ResolveQueuePath works on
// that member.
void SandboxService::ApplySettings(const std::shared_ptr<Settings::SandBoxServerSettings>& s) {
  settings_ = s;
  const std::wstring queue = ResolveQueuePath();
  std::wostringstream text;
  text << L"Enable=" << (s->Enable.Get() ? L"true" : L"false");
  for (const auto& server : s->Servers.Get())
    if (server) text << L"\r\nServer=" << server->Address << L":" << server->Port;
  const auto& remediation = s->Remediation.Get();
  text << L"\r\nRemediation=" << (remediation.UseActions ? L"enabled" : L"disabled");
  for (auto action : remediation.Actions)
    text << L"\r\nType=" << Settings::SandboxActionTypeToString(action);
  text << L"\r\nQueuePath=" << queue;
  text << L"\r\nCvnLogin='" << s->CvnAuth.Get().CvnLogin << L"'";
  VELTA_BL_LOG(500) << "SandboxService::OnSettingsChanged: changed:\r\n" << text.str();
  const std::size_t servers = s->Servers.Get().size();
  // An index may now mean another server, so the configurations kept so far are dropped.
  server_configs_.assign(servers, std::wstring());
  // A pinned certificate has a use only with TLS, so TLS is switched on in both the local and the
  // enforced value, before the client is built from these settings.
  if (s->UsePinnedCertificate.Get() && !s->PinnedCertificate.Get().empty()) {
    s->UseTls.Local = true;
    s->UseTls.Enforced = true;
  }
  const std::uint32_t draw = distribution_(random_);
  // The remainder picks the server: a draw of 40001 with 3 servers gives index 2. With no servers
  // the divisor is 1, which avoids a division by zero and gives index 0.
  server_index_ = static_cast<std::uint16_t>(draw % (servers == 0 ? 1 : servers));
  client_ = CreateHttpClient(server_index_.load(), s);
  RefreshStatus();
}

void SandboxService::RefreshStatus() {
  std::shared_ptr<SandboxHttpClient> client;
  std::shared_ptr<Settings::SandBoxServerSettings> settings;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    client = client_;
    settings = settings_;
  }
  status_.enabled = settings && settings->Enable.Get();
  // ApplySettings gets here with mutex_ still held, so code that holds status_.mutex must not ask
  // for mutex_, or the two could deadlock.
  std::lock_guard<std::recursive_mutex> guard(status_.mutex);
  if (client) {
    // Having a client does not prove a connection, so connected is left as it was; without a
    // client it is cleared.
    status_.serverUri = client->base_uri();
  } else {
    status_.connected = false;
    status_.serverUri.clear();
  }
}

void SandboxService::PeriodicOperation() {
  if (agent_.IsShuttingDown()) {
    VELTA_BL_LOG(400) << "Sandbox periodic operation canceled: shutdown in progress";
    return;
  }
  try {
    // Results are fetched before completed tasks are processed, so one run can do both. An
    // exception skips the remaining steps until the next run.
    LogQueueInformation();
    QueryClusterState();
    RetrievePendingMultitasks();
    ProcessCompletedTasks();
    ResendQueuedRequests();
  } catch (const std::exception& e) {
    // The report of the failure may fail too (no notifier, no descriptor
    // left): nothing leaves the timer's run.
    try {
      agent_.GetEventNotifier().WriteSandboxInternalError(
          {platform::Utf8ToWide(e.what()), 1406, L""});
    } catch (const std::exception& report) {
      VELTA_BL_LOG(200) << "SandboxService::PeriodicOperation: unable to report: " << report.what();
    }
    VELTA_BL_LOG(200) << "SandboxService::PeriodicOperation failed: " << e.what();
  }
}

void SandboxService::LogQueueInformation() {
  try {
    {
      std::lock_guard<std::mutex> guard(queue_time_mutex_);
      const auto now = std::chrono::steady_clock::now();
      // By default the timer fires at 20-second intervals but the folder is scanned about every 10
      // minutes. The time is stored before the scan, so a failed scan waits out the interval too.
      if (now - last_queue_information_ < timing_.queue_information_interval) return;
      last_queue_information_ = now;
    }
    const auto settings = GetSettings();
    if (!settings) return;
    const std::wstring path = platform::ExpandEnvironmentStrings(settings->RequestQueuePath.Get());
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    platform::fs::WIN32_FIND_DATAW data{};
    auto find = platform::fs::FindFirstFile(AppendSeparator(path) + L"*", &data);
    if (find.valid()) {
      // The continue below jumps to the loop's condition, so FindNextFile still moves past a
      // skipped entry.
      do {
        // The folder's own entries are no requests.
        if (data.cFileName == L"." || data.cFileName == L"..") continue;
        ++count;
        // Joins the two 32-bit halves of the size: high 1 and low 5 give 4294967301 bytes.
        size += (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      } while (platform::fs::FindNextFile(find, &data));
    }
    const std::uint64_t limit = settings->MaxRequestQueueSize.Get();
    // Reaching the limit exactly is enough to write the event.
    if (size >= limit)
      agent_.GetEventNotifier().WriteSandboxQueueSizeExceeded({size, limit, count, path});
    VELTA_BL_LOG(400) << "Sandbox queue information: size=" << size << ", limit=" << limit
                      << ", count=" << count << ", path=" << path;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to calculate sandbox queue size: " << e.what();
  }
}

SandboxStatusInfo SandboxService::GetStatus() {
  SandboxStatusInfo info;
  try {
    // A failed service query does not spoil the rest: the exception is logged, and the flags set
    // so far are returned with the fields below.
    platform::scm::ScManager manager;
    DWORD code =
        platform::scm::OpenSCManager(nullptr, nullptr, platform::scm::SC_MANAGER_CONNECT, &manager);
    if (code != 0) throw error::win32exception(code, __FILE__, __LINE__, "OpenSCManager failed");
    platform::scm::ScService service;
    code = platform::scm::OpenService(manager, L"tiburn", platform::scm::SERVICE_QUERY_STATUS,
                                      &service);
    if (code != ERROR_SERVICE_DOES_NOT_EXIST) {
      if (code != 0) throw error::win32exception(code, __FILE__, __LINE__, "OpenService failed");
      // Set before the state is queried, so a failed query still reports the service as installed.
      info.tiburnInstalled = true;
      platform::scm::ServiceStatus status{};
      code = platform::scm::QueryServiceStatus(service, &status);
      if (code != 0)
        throw error::win32exception(code, __FILE__, __LINE__, "QueryServiceStatus failed");
      // 4 is SERVICE_RUNNING; a service that is starting, stopping or paused counts as not
      // running.
      info.tiburnRunning = status.dwCurrentState == 4;
    } else {
      throw error::win32exception(code, __FILE__, __LINE__, "service 'tiburn' does not exist");
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to get 'tiburn' service status: " << e.what();
  }
  info.connected = status_.connected.load();
  info.enabled = status_.enabled.load();
  info.lastRequestFailed = status_.lastRequestFailed.load();
  // The string needs this lock, unlike the atomics above, which are read one by one.
  std::lock_guard<std::recursive_mutex> guard(status_.mutex);
  info.serverUri = status_.serverUri;
  return info;
}

std::uint64_t SandboxService::lastBaseUpdateDate() {
  const std::wstring version = GetCachedBaseVersion();
  return version.empty() ? 0 : IsoToFiletime(version);
}

void SandboxService::SendHealthStatistics(const Sandbox::Db::SubmittedTask& record) {
  try {
    SandboxHealthStat stat;
    stat.lastBaseUpdateDate = lastBaseUpdateDate();
    std::array<std::uint8_t, 16> md5{};
    // A hash of another length is not copied, and the array is then sent as sixteen zero bytes.
    if (record.md5.size() == md5.size())
      std::copy(record.md5.begin(), record.md5.end(), md5.begin());
    stat.fileInfos.push_back(md5);
    stat.vmId = L"Win7x64";
    const std::wstring errors = platform::Utf8ToWide(record.error);
    std::wstring::size_type start = 0;
    // Splits at semicolons: "a;b" gives "a" and "b", and text without one gives a single entry.
    // For the last part end is npos, and substr cuts the oversized count to what is left.
    for (;;) {
      const auto end = errors.find(L';', start);
      stat.errors.push_back(errors.substr(start, end - start));
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
    // The first machine id of the server's configuration replaces the default. Text that does not
    // parse, or a first entry without vm_id, throws, and then nothing is sent.
    const std::wstring config = GetServerConfig(server_index_.load());
    if (!config.empty()) {
      const auto json = web::json::value::parse(platform::WideToUtf8(config));
      if (json.has_array_field("vms") && json.at("vms").size() > 0)
        stat.vmId = platform::Utf8ToWide(json.at("vms").at(0).at("vm_id").as_string());
    }
    agent_.SendHealthStatistics(stat);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to send health statistics: " << e.what();
  }
}

void SandboxService::SendSaturationStatistics(const std::wstring& error) {
  try {
    SandboxHealthStat stat;
    stat.lastBaseUpdateDate = lastBaseUpdateDate();
    stat.errors.push_back(error);
    agent_.SendHealthStatistics(stat);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to send qel statistics for saturation: " << e.what();
  }
}

// Dropping the returned connection removes the slot, so the subscriber has to keep it.
SignalConnection SandboxService::SubscribeRequestArrived(
    std::function<void(const SandboxRequestArrivedSignal&)> slot) {
  return signals_->Add(signals_->arrived, std::move(slot));
}

SignalConnection SandboxService::SubscribeSubmitTask(
    std::function<void(const SandboxSubmitTaskSignal&)> slot) {
  return signals_->Add(signals_->submitted, std::move(slot));
}

void SandboxService::FireSignal(const SandboxRequestArrivedSignal& signal) {
  VELTA_BL_LOG(400) << "fire signal: " << signal.ToString();
  // The task owns a copy of the signal, as the caller's object may be gone when it runs. It also
  // captures this, which is why the queue has to stop before the service is destroyed.
  signal_queue_.Post([this, signal] {
    VELTA_BL_LOG(400) << "process signal: " << signal.ToString();
    signals_->Run(signals_->arrived, signal);
    VELTA_BL_LOG(400) << "signal: " << signal.ToString() << " was processed";
  });
}

void SandboxService::FireSignal(const SandboxSubmitTaskSignal& signal) {
  VELTA_BL_LOG(400) << "fire signal: " << signal.ToString();
  signal_queue_.Post([this, signal] {
    VELTA_BL_LOG(400) << "process signal: " << signal.ToString();
    signals_->Run(signals_->submitted, signal);
    VELTA_BL_LOG(400) << "signal: " << signal.ToString() << " was processed";
  });
}

void SandboxService::FireSignal(const SandboxServerThreatDetectedSignal& signal,
                                const std::string& text) {
  VELTA_BL_LOG(400) << "fire signal: " << text;
  // The task captures the agent instead of this, so it does not depend on the service still
  // existing when the agent's queue runs it. The text from the caller stands for the signal in the
  // log.
  SandboxAgent& agent = agent_;
  agent_.PostToAgentQueue([&agent, signal, text] {
    VELTA_BL_LOG(400) << "process signal: " << text;
    agent.GetSignalCommutator().Fire(signal);
    VELTA_BL_LOG(400) << "signal: " << text << " was processed";
  });
}

void SandboxService::FireSignal(const SandboxThreatDetectedSignal& signal,
                                const std::string& text) {
  VELTA_BL_LOG(400) << "fire signal: " << text;
  SandboxAgent& agent = agent_;
  agent_.PostToAgentQueue([&agent, signal, text] {
    VELTA_BL_LOG(400) << "process signal: " << text;
    agent.GetSignalCommutator().Fire(signal);
    VELTA_BL_LOG(400) << "signal: " << text << " was processed";
  });
}

}  // namespace VELTA::BL
