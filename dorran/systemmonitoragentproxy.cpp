#include "dorran/systemmonitoragentproxy.h"

#include <algorithm>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "ipcclient/systemmonitoragentcontroller.h"
#include "platform/base/error.h"
#include "platform/crypto/wincrypt.h"
#include "settings/store/section_table.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/crypt/encryption.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"

namespace VELTA::Agents {

namespace {

namespace StlDTree = cctool::Serialization::StlDTree;
namespace pc = platform::crypto;
using Bytes = SystemMonitorAgentProxy::Bytes;
using Settings::LockableValue;

constexpr const char* kSource = "dorran\\systemmonitoragentproxy";
constexpr std::uint32_t kProductArea = 5;
constexpr std::int32_t kProxyCategory = 4;
constexpr std::uint16_t kInvalidArgument = 6;
constexpr std::uint16_t kUnavailable = 30;
constexpr const wchar_t* kStrongProvider = L"Microsoft Strong Cryptographic Provider";

[[noreturn]] void Fail(std::int16_t result, const char* message, int line) {
  throw ProductError(kProductArea, static_cast<std::uint16_t>(result), message, kSource, line);
}
void Check(std::int16_t result, const char* message, int line) {
  if (result != 0) Fail(result, message, line);
}

std::shared_ptr<const cctool::Serialization::IContainer> Read(const Bytes& bytes) {
  return StlDTree::CreateContainer(bytes);
}

template <class Write>
Bytes Written(Write&& write) {
  auto container = StlDTree::CreateContainer();
  write(*container);
  Bytes bytes;
  cctool::Serialization::GetBinary(*container, bytes, false);
  return bytes;
}

// Two fields are the same when their full forms (value, enforced value,
// locked flag) are the same bytes.
template <class T>
bool SameField(const LockableValue<T>& a, const LockableValue<T>& b) {
  constexpr cctool::Serialization::Tag tag{1, L"v"};
  return Written([&](auto& c) { Settings::SerializeLockableField(c, tag, a); }) ==
         Written([&](auto& c) { Settings::SerializeLockableField(c, tag, b); });
}

template <class T>
bool SameBase(const T& a, const T& b) {
  return SameField(a.Base.Revision, b.Base.Revision) && SameField(a.Enable, b.Enable);
}

bool IsDefault(const Settings::PreventionSettings& s) {
  const Settings::PreventionSettings d;
  return SameBase(s, d) && SameField(s.Mode, d.Mode) && SameField(s.Rules, d.Rules) &&
         SameField(s.NotifyOnPrevent, d.NotifyOnPrevent);
}

bool IsDefault(const Settings::NetworkIsolationSettings& s) {
  const Settings::NetworkIsolationSettings d;
  return SameBase(s, d) && SameField(s.Exclusions, d.Exclusions) &&
         SameField(s.UseIsolationTimeout, d.UseIsolationTimeout) &&
         SameField(s.IsolationTimeout, d.IsolationTimeout) &&
         SameField(s.NotifyUser, d.NotifyUser) && s.Exclusions.Get().empty();
}

// The event-notification sections; 2 and 6 also compare UseQel.
template <class T>
bool IsDefault(const T& s) {
  const T d;
  bool same = SameBase(s, d) && SameField(s.TransferMode, d.TransferMode) &&
              SameField(s.UseExcludeFilter, d.UseExcludeFilter) &&
              SameField(s.ExcludeFilterRules, d.ExcludeFilterRules) &&
              SameField(s.IncludeFilterRules, d.IncludeFilterRules);
  if constexpr (requires { s.UseQel; }) same = same && SameField(s.UseQel, d.UseQel);
  return same;
}

// Reads section T; none when it is at its defaults, failed when the service
// does not return it or its bytes do not read. RpcError passes on.
template <class T>
std::optional<LocalSettingsState> SectionState(SystemMonitorAgentController& channel,
                                               std::uint32_t type) {
  const LocalSettingsState failed{type, LocalSettingsState::kFailed, 0};
  Bytes bytes;
  if (channel.GetSettings(static_cast<std::int32_t>(Settings::SectionTraits<T>::kId), bytes) != 0)
    return failed;
  Settings::SettingsHolder<T> holder;
  try {
    holder.ReadFull(*Read(bytes));
  } catch (const RpcError&) {
    throw;
  } catch (const std::exception&) {
    return failed;
  }
  const T& s = holder.Get();
  if (IsDefault(s)) return std::nullopt;
  return LocalSettingsState{
      type, s.Enable.Get() ? LocalSettingsState::kEnabled : LocalSettingsState::kDisabled,
      s.Base.Revision.Get()};
}

std::optional<LocalSettingsState> NotificationSettingsState(SystemMonitorAgentController& channel) {
  using namespace Settings;
  constexpr std::uint32_t kGroup = LocalSettingsState::kEventNotifications;
  std::vector<LocalSettingsState> candidates;
  auto add = [&](std::optional<LocalSettingsState> state) {
    if (state) candidates.push_back(*state);
  };
  add(SectionState<CreateProcessNotificationSettings>(channel, kGroup));
  add(SectionState<LoadImageNotificationSettings>(channel, kGroup));
  add(SectionState<NetworkConnectionNotificationSettings>(channel, kGroup));
  add(SectionState<WindowsRegistryOperationNotificationSettings>(channel, kGroup));
  add(SectionState<FileChangeNotificationSettings>(channel, kGroup));
  add(SectionState<WindowsEventLogNotificationSettings>(channel, kGroup));
  add(SectionState<InteractiveInputNotificationSettings>(channel, kGroup));
  add(SectionState<ThreatDetectNotificationSettings>(channel, kGroup));
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.revision > b.revision; });
  // A section never written (revision 0) among written ones is what the
  // group reports.
  if (candidates.front().revision > 0 && candidates.back().revision == 0) return candidates.back();
  return candidates.front();
}

std::shared_ptr<Settings::TaskSettingsHolderBase> ReadTaskSettings(std::uint32_t type,
                                                                   const Bytes& bytes) {
  auto holder = BL::detail::CreateDefaultTaskSettingsHolder(type);
  holder->Deserialize(*Read(bytes));
  return holder;
}

template <class T>
constexpr const char* kGetSettingsMessage = "unable to get connection settings";
template <>
constexpr const char* kGetSettingsMessage<Settings::MessageBrokerSettings> =
    "unable to get message broker settings";
template <>
constexpr const char* kGetSettingsMessage<Settings::MaintenanceSettings> =
    "unable to get maintenance settings";
template <>
constexpr const char* kGetSettingsMessage<Settings::SelfDefenceSettings> =
    "unable to get selfdefence settings";

}  // namespace

SystemMonitorAgentProxy::SystemMonitorAgentProxy()
    : channel_(std::make_shared<SystemMonitorAgentController>()) {
  Check(channel_->RegisterTrustedClient(), "unable to register client", __LINE__);
}

SystemMonitorAgentProxy::~SystemMonitorAgentProxy() = default;

std::shared_ptr<SystemMonitorAgentController> SystemMonitorAgentProxy::GetChannel() const {
  std::shared_ptr<SystemMonitorAgentController> channel;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
  }
  if (!channel) Fail(kUnavailable, "RPC server is unavailable", __LINE__);
  return channel;
}

std::vector<std::shared_ptr<Settings::TaskInfo>> SystemMonitorAgentProxy::GetAllTasksInfo() const {
  Bytes bytes;
  Check(GetChannel()->GetAllTasksInfo(0, kProxyCategory, bytes), "unable to get all tasks info",
        __LINE__);
  Settings::TaskInfoList list;
  Settings::Deserialize(list, *Read(bytes));
  std::vector<std::shared_ptr<Settings::TaskInfo>> tasks;
  tasks.reserve(list.Items.size());
  for (const auto& item : list.Items) tasks.push_back(std::make_shared<Settings::TaskInfo>(*item));
  return tasks;
}

std::vector<LocalTaskState> SystemMonitorAgentProxy::GetLocalTasks() const {
  const auto channel = GetChannel();
  std::vector<LocalTaskState> states;
  for (const auto& task : GetAllTasksInfo()) {
    const std::wstring& rtid = task->RuntimeInfo.RuntimeTaskId;
    const bool running = !rtid.empty();
    Bytes bytes;
    std::int16_t result =
        running ? channel->GetTaskSettingsByRuntimeTaskId(rtid, bytes)
                : channel->GetPersistentTaskSettings(task->PersistentInfo.PersistentTaskId, bytes);
    // A run that ended between the listing and this read has no runtime
    // settings any more: the task's own settings still hold its revision.
    if (result != 0 && running) {
      bytes.clear();
      result = channel->GetPersistentTaskSettings(task->PersistentInfo.PersistentTaskId, bytes);
    }
    Check(result, "cannot get task settings", __LINE__);
    const auto holder =
        ReadTaskSettings(static_cast<std::uint32_t>(task->PersistentInfo.Type), bytes);
    states.push_back(
        {task->PersistentInfo.PersistentTaskId,
         running ? task->RuntimeInfo.CurrentState : task->HistoricalInfo.LastFinalState,
         static_cast<std::uint64_t>(holder->GetRevision())});
  }
  return states;
}

std::vector<std::pair<std::wstring, std::wstring>> SystemMonitorAgentProxy::GetTaskRuntimeIds()
    const {
  std::vector<std::pair<std::wstring, std::wstring>> ids;
  for (const auto& task : GetAllTasksInfo())
    ids.emplace_back(task->PersistentInfo.PersistentTaskId, task->RuntimeInfo.RuntimeTaskId);
  return ids;
}

std::uint64_t SystemMonitorAgentProxy::GetPersistentTaskTimestamp(const std::wstring& ptid,
                                                                  std::uint32_t task_type) const {
  Bytes bytes;
  Check(GetChannel()->GetPersistentTaskSettings(ptid, bytes),
        "cannot get persistent task (settings) timestamp", __LINE__);
  return static_cast<std::uint64_t>(ReadTaskSettings(task_type, bytes)->GetRevision());
}

std::vector<LocalSettingsState> SystemMonitorAgentProxy::GetLocalSettings() const {
  const auto channel = GetChannel();
  std::vector<LocalSettingsState> states;
  if (auto s =
          SectionState<Settings::PreventionSettings>(*channel, LocalSettingsState::kPrevention))
    states.push_back(*s);
  if (auto s = SectionState<Settings::NetworkIsolationSettings>(
          *channel, LocalSettingsState::kNetworkIsolation))
    states.push_back(*s);
  if (auto s = NotificationSettingsState(*channel)) states.push_back(*s);
  return states;
}

template <class T>
std::shared_ptr<T> SystemMonitorAgentProxy::GetSettings() const {
  Bytes bytes;
  Check(
      GetChannel()->GetSettings(static_cast<std::int32_t>(Settings::SectionTraits<T>::kId), bytes),
      kGetSettingsMessage<T>, __LINE__);
  Settings::SettingsHolder<T> holder;
  holder.ReadFull(*Read(bytes));
  return std::make_shared<T>(holder.Get());
}

template std::shared_ptr<Settings::MessageBrokerSettings>
SystemMonitorAgentProxy::GetSettings<Settings::MessageBrokerSettings>() const;
template std::shared_ptr<Settings::MaintenanceSettings>
SystemMonitorAgentProxy::GetSettings<Settings::MaintenanceSettings>() const;
template std::shared_ptr<Settings::SelfDefenceSettings>
SystemMonitorAgentProxy::GetSettings<Settings::SelfDefenceSettings>() const;
template std::shared_ptr<Settings::ConnectionSettings>
SystemMonitorAgentProxy::GetSettings<Settings::ConnectionSettings>() const;
template std::shared_ptr<Settings::ProxyProviderSettings>
SystemMonitorAgentProxy::GetSettings<Settings::ProxyProviderSettings>() const;

std::shared_ptr<Settings::MessageBrokerSettings> SystemMonitorAgentProxy::GetMessageBrokerSettings()
    const {
  return GetSettings<Settings::MessageBrokerSettings>();
}
std::shared_ptr<Settings::SelfDefenceSettings> SystemMonitorAgentProxy::GetSelfDefenceSettings()
    const {
  return GetSettings<Settings::SelfDefenceSettings>();
}
std::shared_ptr<Settings::ConnectionSettings> SystemMonitorAgentProxy::GetConnectionSettings()
    const {
  return GetSettings<Settings::ConnectionSettings>();
}
std::shared_ptr<Settings::ProxyProviderSettings> SystemMonitorAgentProxy::GetProxySettings() const {
  return GetSettings<Settings::ProxyProviderSettings>();
}

void SystemMonitorAgentProxy::SetSettings(std::uint32_t section,
                                          const Settings::SettingsHolderBase& settings) const {
  const Bytes bytes = Written([&](auto& c) { settings.WriteFull(c); });
  Check(GetChannel()->SetSettings(static_cast<std::int32_t>(section), bytes), "cannot set settings",
        __LINE__);
}

void SystemMonitorAgentProxy::CreateTask(const std::wstring& ptid, const std::wstring& name,
                                         const TaskSettingsHolderPtr& settings,
                                         const SchedulePtr& schedule,
                                         const RunAsPtr& run_as) const {
  // Without settings the task has no type; the write below names the fault.
  if (!settings) WriteTaskSettings(ptid, settings, schedule, run_as);
  GetChannel()->CreatePersistentTaskExChecked(
      ptid, static_cast<std::int32_t>(settings->GetTaskType()), kProxyCategory, name);
  WriteTaskSettings(ptid, settings, schedule, run_as);
}

void SystemMonitorAgentProxy::UpdateTask(const std::wstring& ptid,
                                         const TaskSettingsHolderPtr& settings,
                                         const SchedulePtr& schedule,
                                         const RunAsPtr& run_as) const {
  WriteTaskSettings(ptid, settings, schedule, run_as);
}

void SystemMonitorAgentProxy::WriteTaskSettings(const std::wstring& ptid,
                                                const TaskSettingsHolderPtr& settings,
                                                const SchedulePtr& schedule,
                                                const RunAsPtr& run_as) const {
  if (!settings) Fail(kInvalidArgument, "cannot set 'empty' persistent task settings", __LINE__);
  const auto channel = GetChannel();
  const Bytes bytes = Written([&](auto& c) { settings->Serialize(c); });
  Check(channel->SetPersistentTaskSettings(ptid, static_cast<std::int32_t>(settings->GetTaskType()),
                                           bytes),
        "cannot set persistent task settings", __LINE__);

  if (run_as) {
    Bytes key;
    Check(channel->GetPublicCryptoKeyForSettingsChecked(key), "cannot retrieve service public key",
          __LINE__);
    Settings::TaskRunAsInfo sealed;
    sealed.Enable = run_as->Enable;
    sealed.ImpersonationLogin = run_as->ImpersonationLogin;
    sealed.ImpersonationPassword =
        EncryptForService(key, tool::secure_buffer(run_as->ImpersonationPassword.data(),
                                                   run_as->ImpersonationPassword.size()));
    const Bytes record = Written([&](auto& c) { Settings::Serialize(sealed, c); });
    Check(channel->SetPersistentTaskRunAsInfo(ptid, record),
          "cannot set persistent task 'run as' settings", __LINE__);
  }

  if (schedule) {
    const Bytes record = Written([&](auto& c) { Settings::Serialize(*schedule, c); });
    Check(channel->SetPersistentTaskSchedule(ptid, record), "cannot set persistent task schedule",
          __LINE__);
  }
}

void SystemMonitorAgentProxy::RemoveTask(const std::wstring& ptid) const {
  Check(GetChannel()->RemovePersistentTask(ptid), "cannot remove persistent task", __LINE__);
}

std::wstring SystemMonitorAgentProxy::StartTask(const std::wstring& ptid) const {
  const auto channel = GetChannel();
  std::wstring rtid = channel->PreparePersistentTaskStartChecked(ptid);
  channel->StartTaskChecked(rtid);
  return rtid;
}

void SystemMonitorAgentProxy::StopTask(const std::wstring& rtid) const {
  GetChannel()->StopTaskChecked(rtid);
}

std::shared_ptr<Settings::TaskResultHolderBase> SystemMonitorAgentProxy::GetTaskResult(
    const std::wstring& ptid, std::uint32_t task_type) const {
  Bytes bytes;
  Check(GetChannel()->GetTaskResultByPersistentIdChecked(ptid, bytes),
        "cannot get persistent task result", __LINE__);
  auto holder = BL::detail::CreateDefaultTaskResultHolder(task_type);
  holder->Deserialize(*Read(bytes));
  return holder;
}

Bytes SystemMonitorAgentProxy::EncryptForService(const Bytes& key, tool::secure_buffer plaintext) {
  pc::HCRYPTPROV provider = 0;
  if (!pc::CryptAcquireContextW(&provider, nullptr, kStrongProvider, pc::PROV_RSA_FULL,
                                pc::CRYPT_VERIFYCONTEXT | pc::CRYPT_SILENT)) {
    error::throw_win32_error(platform::GetLastError(), kSource, __LINE__,
                             "failed to acquire a cryptographic service provider context");
  }
  pc::HCRYPTKEY imported = 0;
  if (!pc::CryptImportKey(provider, key.data(), static_cast<DWORD>(key.size()), 0, 0, &imported)) {
    const DWORD code = platform::GetLastError();
    pc::CryptReleaseContext(provider, 0);
    error::throw_win32_error(code, kSource, __LINE__, "failed to import a public key");
  }
  // The key holder keeps the context as long as the key.
  const tool::crypt::key_handle public_key(imported, provider);
  return tool::crypt::encryption::Encrypt(public_key, std::move(plaintext), true);
}

}  // namespace VELTA::Agents
