/*
 * Serves settings sections and policies from their files, with one cache for sections as stored
 * and one for policies. A read clones the cached section, or loads the file, and merges the policy
 * into that clone, so the caches never hold merged values. A write goes to the file first, then
 * touches the cache, then reaches subscribers as a queued signal and the event notifier as a
 * product event. These calls work under the service's token, and the writers look up the caller's
 * account before taking that token on. InitComplete fills in missing section files through the
 * same write path.
 */
#include "velta/detail/settings_manager.h"

#include "platform/base/error.h"
#include "platform/fs/encryption.h"

#include <ctime>
#include <stdexcept>

#include "platform/security/account.h"
#include "settings/settings_ser/default_network_profiles.h"
#include "settings/store/default_holders.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "velta/detail/component_id.h"
#include "velta/detail/password_salt.h"
#include "velta/detail/section_files.h"
#include "velta/detail/settings_signals.h"
#include "velta/detail/storage_api.h"

namespace VELTA::BL {

using Settings::PolicyHolderBase;
using Settings::SettingsHolderBase;

namespace {

// GetSettings builds this section from its defaults on every call, past the cache and the files,
// and the first-start list leaves it out too.
constexpr std::uint32_t kQelProxySection = 15;
// The product error code that SetSettings takes as a quiet end inside its try block; other codes
// are logged and rethrown.
constexpr std::uint32_t kFeatureMissing = 17;

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// ---- first-start defaults ---------------------------------------------------------------

// Fields that differ at the first start from a structure's defaults.
template <class T>
void FirstStartDefaults(T&) {}

// Plain overloads such as this one win over the empty template for their exact type. The choice is
// made where FirstStartHolder is compiled, so a new overload must stand above it; placed below, it
// would silently lose to the template.
void FirstStartDefaults(Settings::AccountLogonSettings& s) {
  s.Enable.Local = true;
}

void FirstStartDefaults(Settings::WMIActivitySettings& s) {
  s.Enable.Local = true;
  s.UseFilter.Local = false;
}

void FirstStartDefaults(Settings::ProductPermissionSettings& s) {
  s.ServiceRights.Local = Settings::kDefaultServiceRights;
  s.ProductRights.Local = Settings::kDefaultProductRights;
}

void FirstStartDefaults(Settings::QelServiceSettings& s) {
  s.Enable.Local = false;
}

// Makes a new object on each call, so the two server lists below share no entry.
std::shared_ptr<Settings::ServerAddress> Server(const wchar_t* address, std::uint32_t port) {
  auto server = std::make_shared<Settings::ServerAddress>();
  server->Address = address;
  server->Port = port;
  return server;
}

void FirstStartDefaults(Settings::MessageBrokerSettings& s) {
  s.EnableOrsa.Local = false;
  auto& orsa = s.OrsaServer.Local;
  // Cleared first so that the list ends with exactly one server, whatever the structure's defaults
  // hold; the Kafka list is treated the same way.
  orsa.Servers.clear();
  orsa.Servers.push_back(Server(L"127.0.0.1", 443));
  orsa.UseTls = false;
  orsa.UsePinnedCertificate = false;
  orsa.UseCompression = true;
  auto& kafka = s.Kafka.Local;
  kafka.Servers.clear();
  kafka.Servers.push_back(Server(L"127.0.0.1", 9092));
  kafka.UseTls = false;
  kafka.Topic = L"unknown";
}

void FirstStartDefaults(Settings::NetworkIsolationProfilesSettings& s) {
  // The "DNS Server" and "DHCP" exclusions.
  for (std::uint32_t id : {0u, 2u}) {
    // An id that yields no profile is skipped, so no null entry reaches the list.
    if (auto profile = Settings::CreateDefaultNetworkProfile(id))
      s.Exclusions.Local.push_back(profile);
  }
}

void FirstStartDefaults(Settings::PreventionSettings& s) {
  s.Enable.Local = false;
}

void FirstStartDefaults(Settings::PasswordSettings& s) {
  // InitComplete gets here only when the section's file is missing, so a stored salt is not
  // replaced at later starts.
  s.PasswordSalt.Local = detail::GenerateDefaultPasswordSalt();
}

// Takes the library's default holder and adjusts it in place through Get(). The section table
// yields one case per row, and the static_cast relies on the row's id and structure belonging
// together. An id outside the table gives null, which InitComplete would dereference, hence its
// IsSettingsSection test beforehand.
std::shared_ptr<SettingsHolderBase> FirstStartHolder(std::uint32_t id) {
  switch (id) {
// The holders come from the settings library, which compiles them once; here
// only their values are adjusted.
#define VELTA_FIRST_START_HOLDER(sid, S, P, policy_id)                                      \
  case sid: {                                                                               \
    auto holder = detail::CreateDefaultSettingsHolder(sid);                                 \
    FirstStartDefaults(static_cast<Settings::SettingsHolder<Settings::S>&>(*holder).Get()); \
    return holder;                                                                          \
  }
    VELTA_SETTINGS_SECTION_TABLE(VELTA_FIRST_START_HOLDER)
#undef VELTA_FIRST_START_HOLDER
    default:
      return nullptr;
  }
}

// One row of the first-start list. A section left out of that list gets its file only when
// LoadSettingsFast first reads it, and then with the plain defaults, without the
// FirstStartDefaults adjustments.
struct FirstStartSection {
  std::uint32_t id;
  const char* text;  // the middle of the log line after the write
};

// The order in which a first start writes the sections.
constexpr FirstStartSection kFirstStartSections[] = {
    {1, "Application"},
    {12, "Maintenance"},
    {16, "Quarantine"},
    {13, "SandBox"},
    {14, "Connection"},
    {17, "AccountLogonSettings"},
    {2, "CreateProcessNotification"},
    {6, "LoadImageNotificationSettings"},
    {7, "NetworkConnectionNotificationSettings"},
    {18, "WMIActivitySettings"},
    {19, "FileChangeNotification"},
    {29, "InteractiveInputNotification"},
    {3, "QelService"},
    {4, "MessageBroker"},
    {5, "WindowsRegistry"},
    {8, "WindowsEventLog notification"},
    {10, "Product Permission"},
    {11, "Password"},
    {20, "Network Isolation"},
    {26, "Network Isolation Profiles"},
    {22, "Prevention"},
    {23, "SelfDefence"},
    {24, "CodeInjection"},
    {27, "AutoStartEntriesNotification"},
    {28, "MdrService"},
    {30, "ThreatDetectNotification"},
    {31, "ProxyProvider"},
};

}  // namespace

// The agent is dereferenced here to build the task store, so it must not be null.
SettingsManager::SettingsManager(SettingsManagerAgent* agent, bool svm_update_mode)
    : settings_cache_(0),
      policy_cache_(0),
      agent_(agent),
      svm_update_mode_(svm_update_mode),
      tasks_(std::make_unique<TaskStore>(*agent, svm_update_mode)) {
  VELTA_BL_LOG(500) << "SettingsManager::svmUpdateMode = " << (svm_update_mode ? "true" : "false");
}

SettingsManager::~SettingsManager() = default;

void SettingsManager::Init() {
  VELTA_BL_LOG(500) << "Settings Manager: initializing...";
}

void SettingsManager::Deinit() {
  VELTA_BL_LOG(500) << "Settings Manager: shutting down...";
}

// Each section is handled on its own: a failure is logged and the loop goes on, so one bad section
// keeps neither the others nor the update task from being set up.
void SettingsManager::InitComplete() {
  VELTA_BL_LOG(500) << "Settings Manager: completing initialization...";
  for (const auto& section : kFirstStartSections) {
    // A section whose structure is not part of this build has nothing to write.
    if (!Settings::IsSettingsSection(section.id)) continue;
    try {
      // Only a missing file is created; a file that cannot be looked at is
      // reported and left alone.
      if (detail::StoredFileExists(detail::SectionFilePath(section.id))) continue;
    } catch (const std::exception& e) {
      VELTA_BL_LOG(200) << "SettingsManager::InitComplete: unable to check section " << section.id
                        << ": " << e.what();
      continue;
    }
    std::shared_ptr<SettingsHolderBase> holder;
    try {
      holder = FirstStartHolder(section.id);
    } catch (const std::exception& e) {
      // The next start tries again.
      VELTA_BL_LOG(200) << "SettingsManager::InitComplete: unable to make default " << section.text
                        << " section: " << e.what();
      continue;
    }
    try {
      // This is the ordinary save path, so a first start can queue one signal and write one
      // product event for each listed section.
      SetSettings(*holder);
    } catch (const std::exception& e) {
      VELTA_BL_LOG(200) << "SettingsManager::SetSettings: "
                        << "failed: " << e.what();
    }
    VELTA_BL_LOG(500) << "SettingsManager::InitComplete: default " << section.text
                      << " section was created";
  }
  try {
    tasks_->InitAutoUpdateTask();
  } catch (const std::exception& e) {
    // The next start decides again.
    VELTA_BL_LOG(200) << "SettingsManager::InitComplete: built-in update task: " << e.what();
  }
  VELTA_BL_LOG(500) << "SettingsManager::InitComplete: end";
}

// The service token is held until the return, for the section file and the policy file alike. A
// failed load throws before anything is cached, so the next call tries the file again.
std::shared_ptr<SettingsHolderBase> SettingsManager::GetSettings(std::uint32_t id) {
  const auto impersonation = agent_->ImpersonateServiceToken();
  std::shared_ptr<SettingsHolderBase> result;
  if (id == kQelProxySection) {
    // Never stored: always the defaults with the current policy merged.
    result = detail::CreateDefaultSettingsHolder(id);
  } else {
    VELTA_BL_LOG(500) << "SettingsManager::GetSettings: start load settings, section=" << id;
    std::shared_ptr<SettingsHolderBase> cached;
    if (settings_cache_.Find(id, cached)) {
      // Cloned because ApplyPolicy below changes the result. Merging into the cached object would
      // leave policy values in the section after the policy is removed, and a caller's edits would
      // show up in later reads.
      result = cached->Clone();
    } else {
      result = detail::LoadSettingsFast(id);
      // Cached before the merge and as a separate copy, so the cache keeps the section as the file
      // has it.
      settings_cache_.Insert(id, result->Clone());
    }
    VELTA_BL_LOG(500) << "SettingsManager::GetSettings: stop load settings, section=" << id;
  }

  // Zero means that no policy governs the section. Otherwise the policy is merged afresh on each
  // read, which is why SetPolicy and RemovePolicy can leave settings_cache_ alone.
  if (const std::uint32_t policy_id = result->GetPolicySectionId(); policy_id != 0) {
    // Trouble with the policy does not fail the read: it is logged and the section is still
    // returned.
    try {
      // Most sections have no policy: that is no error and throws nothing.
      if (const auto policy = FindPolicy(policy_id)) {
        result->ApplyPolicy(*policy);
        VELTA_BL_LOG(500) << "SettingsManager::GetSettings: policy applied, section=" << policy_id;
      }
    } catch (const error::win32exception& e) {
      if (e.code() != ERROR_FILE_NOT_FOUND) {
        VELTA_BL_LOG(300) << "SettingsManager::GetSettings: policy have not applied, section="
                          << policy_id << ", error=" << e.what();
      }
    } catch (const std::exception& e) {
      VELTA_BL_LOG(300) << "SettingsManager::GetSettings: policy have not applied, section="
                        << policy_id << ", error=" << e.what();
    }
  }
  VELTA_BL_LOG(500) << "SettingsManager::GetSettings: settings loaded, section=" << id;
  return result;
}

void SettingsManager::SetSettings(const SettingsHolderBase& holder) {
  // Must come before the impersonation; after it the thread would carry the service's token, and
  // the event would name the service instead of the caller.
  const std::wstring user = CallerAccount();
  // Taken outside the try block, so error 17 for a missing token reaches the caller, while 17 from
  // the calls inside ends the method quietly.
  const auto impersonation = agent_->ImpersonateServiceToken();
  const std::uint32_t id = holder.GetSectionId();
  try {
    detail::SaveSettingsFast(holder);
    // Dropped only after the save succeeded; if the save throws, the cached copy stays. The next
    // GetSettings reads the new file back.
    settings_cache_.Erase(id);
    const SettingsChangeRecord record{Now(), user, id};
    // Queued before the event is written, so subscribers still hear of the change when the agent
    // has no event notifier and the next line throws 17.
    Announce(id, 0);
    agent_->GetEventNotifier().WriteSettingsChangedEvent(record);
  } catch (const ProductError& e) {
    if (e.code() == kFeatureMissing) return;
    VELTA_BL_LOG(200) << "SettingsManager::SetSettings: failed, section" << id
                      << ", error=" << e.what();
    throw;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SettingsManager::SetSettings: failed, section" << id
                      << ", error=" << e.what();
    throw;
  }
}

std::shared_ptr<PolicyHolderBase> SettingsManager::GetPolicy(std::uint32_t id) {
  auto holder = FindPolicy(id);
  if (!holder) detail::ThrowPolicyNotFound(id);
  return holder;
}

// Returns the cached object itself, not a clone, so callers must not change it. Absence is not
// cached: a section without a policy is looked up on disk at each call.
std::shared_ptr<PolicyHolderBase> SettingsManager::FindPolicy(std::uint32_t id) {
  const auto impersonation = agent_->ImpersonateServiceToken();
  std::shared_ptr<PolicyHolderBase> cached;
  if (policy_cache_.Find(id, cached)) return cached;
  // The qualifier matters: the bare name would call this method again without end.
  auto holder = detail::FindPolicy(id);
  if (holder) policy_cache_.Insert(id, holder);
  return holder;
}

void SettingsManager::SetPolicy(const PolicyHolderBase& holder) {
  const std::wstring user = CallerAccount();
  const auto impersonation = agent_->ImpersonateServiceToken();
  const std::uint32_t id = holder.GetSectionId();
  const char* name = Settings::SectionName(id);
  try {
    detail::SavePolicyFast(holder);
    // A clone, because the caller keeps its holder and may change it later. Unlike a saved
    // section, the policy is put straight into the cache and need not be read back.
    policy_cache_.Insert(id, holder.Clone());
    VELTA_BL_LOG(400) << "SettingsManager::SetPolicy: RZ policy applied for section with id="
                      << name;
    agent_->GetEventNotifier().WritePolicyActivatedEvent(SettingsChangeRecord{Now(), user, id});
    // Subscribers watch settings sections, so the signal names the section that the policy governs
    // and carries the policy's own id beside it.
    Announce(detail::MapPolicyToSettingsSection(id), id);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SettingsManager::SetPolicy: failed: id = " << name << ", e: " << e.what();
    try {
      agent_->GetEventNotifier().WritePolicyActivationFailedEvent(
          SettingsChangeRecord{Now(), user, id});
    } catch (const std::exception&) {
      // The original failure is what the caller needs to see.
    }
    throw;
  }
}

bool SettingsManager::RemovePolicy(std::uint32_t id) {
  const std::wstring user = CallerAccount();
  const auto impersonation = agent_->ImpersonateServiceToken();
  const char* name = Settings::SectionName(id);
  try {
    bool existed = false;
    const bool removed = detail::RemovePolicy(id, existed);
    // Erased even when the deletion failed, so the next lookup asks the disk what is really there.
    policy_cache_.Erase(id);
    // A failed deletion returns false. A policy that did not exist returns true, but with no event
    // and no signal, since nothing changed.
    if (!removed || !existed) return removed;
    VELTA_BL_LOG(500) << "SettingsManager::RemovePolicy: RZ policy section removed, id=" << name;
    agent_->GetEventNotifier().WritePolicyDeactivatedEvent(SettingsChangeRecord{Now(), user, id});
    Announce(detail::MapPolicyToSettingsSection(id), id);
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SettingsManager::RemovePolicy: id=" << name << ", e: " << e.what();
    try {
      agent_->GetEventNotifier().WritePolicyDeactivationFailedEvent(
          SettingsChangeRecord{Now(), user, id});
    } catch (const std::exception&) {
    }
    return false;
  }
}

bool SettingsManager::GetContext(Settings::WindowsEventLogContext& context) {
  try {
    // Inside the try block here, so an agent without a token gives false, not an exception as in
    // GetSettings by id. The other record methods below do the same.
    const auto impersonation = agent_->ImpersonateServiceToken();
    context = detail::LoadContext<Settings::WindowsEventLogContext>();
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SettingsManager::GetContext: failed: " << e.what();
    return false;
  }
}

bool SettingsManager::SetContext(const Settings::WindowsEventLogContext& context) {
  try {
    const auto impersonation = agent_->ImpersonateServiceToken();
    detail::SaveContext(context);
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SettingsManager::SetContext: failed: " << e.what();
    return false;
  }
}

bool SettingsManager::GetCryptKeyPair(Settings::CryptKeyPairSettings& pair) {
  try {
    const auto impersonation = agent_->ImpersonateServiceToken();
    pair = detail::LoadContext<Settings::CryptKeyPairSettings>();
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SettingsManager::GetCryptKeyPair: failed: " << e.what();
    return false;
  }
}

bool SettingsManager::SetCryptKeyPair(const Settings::CryptKeyPairSettings& pair) {
  try {
    const auto impersonation = agent_->ImpersonateServiceToken();
    // Both halves are protected with the data-protection call before they get
    // here; the file system's encryption is a second layer that may be missing.
    const std::wstring path = detail::SaveContext(pair);
    // Works on the path that SaveContext returned, so the file has to be written first. A failure
    // here does not change the result, because the pair is already stored.
    if (platform::fs::EncryptFile(path) != ERROR_SUCCESS) {
      // The key blobs stay protected; only the second layer is missing.
      VELTA_BL_LOG(300) << "SettingsManager::SetCryptKeyPair: encryption failed: 0x" << std::hex
                        << platform::GetLastError() << std::dec;
    }
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SettingsManager::SetCryptKeyPair: failed: " << e.what();
    return false;
  }
}

// Describes whichever token the thread carries at the moment of the call. A failed lookup gives an
// empty name and does not stop the change.
std::wstring SettingsManager::CallerAccount() {
  std::wstring user;
  if (platform::security::GetUserNameEx(platform::security::NameSamCompatible, &user) !=
      ERROR_SUCCESS)
    user.clear();
  return user;
}

// A policy of 0 marks a change of the section itself; otherwise the section changed through that
// policy.
void SettingsManager::Announce(std::uint32_t section, std::uint32_t policy) {
  // Subscribers run later on the agent's worker, never inside the change.
  auto& commutator = agent_->GetSignalCommutator();
  // The job holds a copy of the signal but only a reference to the commutator, so the commutator
  // must live until the queue has run or dropped the job.
  agent_->GetWorkQueue().Post(
      signals::MakeFireTask(commutator, ApplicationSettingsChangedSignal{section, policy, 0}));
}

}  // namespace VELTA::BL
