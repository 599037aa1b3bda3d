// The one owner of the main service's settings sections and policies: reads
// each section from its file, caches it as read, hands out copies with the
// section's policy merged, saves changes and announces each change as a
// signal and a product event.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "settings/settings_ser/crypt_key_pair.h"
#include "settings/settings_ser/event_log_settings.h"
#include "settings/store/holders.h"
#include "settings/store/section_table.h"
#include "velta/detail/holder_cache.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager_agent.h"
#include "velta/detail/task_store.h"

namespace VELTA::BL {

class SettingsManager {
 public:
  // The agent outlives the manager. svm_update_mode: skip the built-in update task.
  SettingsManager(SettingsManagerAgent* agent, bool svm_update_mode);
  ~SettingsManager();
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  void Init();
  // Writes the default file of every section whose file is missing, in the
  // first-start order, each announced like any other change.
  void InitComplete();
  void Deinit();

  // A copy of the section with its policy merged; never null. Throws on failure.
  std::shared_ptr<Settings::SettingsHolderBase> GetSettings(std::uint32_t id);
  // Saves the section, drops its cached copy and announces the change. Throws
  // on failure, except that a missing agent feature (product error 17) met
  // while saving and announcing ends it silently.
  void SetSettings(const Settings::SettingsHolderBase& holder);

  // Typed forms: false on any failure (logged), never throw.
  template <class T>
  bool GetSettings(T& out);
  template <class T>
  bool SetSettings(const T& value);

  // The stored policy of a section, shared with the cache (read only).
  // error::win32exception code 2 when the section has no policy.
  std::shared_ptr<Settings::PolicyHolderBase> GetPolicy(std::uint32_t id);
  // Stores the policy, caches a copy and announces the governed section.
  void SetPolicy(const Settings::PolicyHolderBase& holder);
  // Deletes the stored policy; false when that failed.
  bool RemovePolicy(std::uint32_t id);

  // The stored records of the data folder; a missing file is created with the
  // defaults. False on any failure (logged), the argument then unchanged.
  bool GetContext(Settings::WindowsEventLogContext& context);
  bool SetContext(const Settings::WindowsEventLogContext& context);
  bool GetCryptKeyPair(Settings::CryptKeyPairSettings& pair);
  bool SetCryptKeyPair(const Settings::CryptKeyPairSettings& pair);

  bool svmUpdateMode() const { return svm_update_mode_; }

  // The stored task records and the built-in update task.
  TaskStore& Tasks() { return *tasks_; }

 private:
  // The account of the calling thread, read before impersonating.
  static std::wstring CallerAccount();
  void Announce(std::uint32_t section, std::uint32_t policy);
  // GetPolicy's answer, null for a section without a policy.
  std::shared_ptr<Settings::PolicyHolderBase> FindPolicy(std::uint32_t id);

  detail::HolderCache<Settings::SettingsHolderBase> settings_cache_;
  detail::HolderCache<Settings::PolicyHolderBase> policy_cache_;
  SettingsManagerAgent* agent_;
  bool svm_update_mode_;
  std::unique_ptr<TaskStore> tasks_;
};

template <class T>
bool SettingsManager::GetSettings(T& out) {
  try {
    auto holder = GetSettings(Settings::SectionTraits<T>::kId);
    const auto* typed = dynamic_cast<const Settings::SettingsHolder<T>*>(holder.get());
    if (!typed) return false;
    out = typed->Get();
    VELTA_BL_LOG(500) << "SettingsManager::GetSettings: provided";
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SettingsManager::GetSettings: "
                      << "failed: " << e.what();
    return false;
  }
}

template <class T>
bool SettingsManager::SetSettings(const T& value) {
  static_assert(Settings::SectionTraits<T>::kId != 15, "the cloud proxy section is never stored");
  try {
    Settings::SettingsHolder<T> holder(value);
    SetSettings(static_cast<const Settings::SettingsHolderBase&>(holder));
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SettingsManager::SetSettings: "
                      << "failed: " << e.what();
    return false;
  }
}

}  // namespace VELTA::BL
