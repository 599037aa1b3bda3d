// The quarantine storage feature object: the one way the service uses the
// quarantine store. It points the store at the folders of the quarantine
// settings (section 16), follows their changes, wraps every store operation
// that adds, removes, restores or clears with its product events, keeps object
// uuids without braces on its side and with braces on the store's, and watches
// the store's size limits when the agent's periodic check asks it to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qb/qb.h"
#include "velta/detail/settings_signals.h"
#include "velta/eventnotifier/product_event_writer.h"

namespace VELTA::Settings {
struct QuarantineSettings;
}

namespace VELTA::BL {

// What the storage uses of the agent.
class QBStorageAgent {
 public:
  virtual ~QBStorageAgent() = default;
  // Section 16 into `settings`; false (the settings untouched) when the
  // settings manager has none.
  virtual bool ReadQuarantineSettings(Settings::QuarantineSettings& settings) = 0;
  // The hub whose ApplicationSettingsChangedSignal tells of changed sections.
  virtual SettingsSignalCommutator& GetSettingsSignals() = 0;
  // VELTA::ProductError 17 when the event notifier is absent.
  virtual QuarantineEventWriter& GetQuarantineEvents() = 0;
};

// Store codes as the failure events carry them; -1 for an exception that is
// neither a store error nor a Win32 error.
std::int32_t QBErrorFromWin32(std::uint32_t win32);
// The reason of a failure event for a store code (taken as signed 16 bits).
std::uint32_t QBErrorReason(std::int32_t code);

// "{" and "}" added where missing / the first "{" and the last "}" taken out.
std::wstring AddUuidBraces(std::wstring uuid);
std::wstring StripUuidBraces(std::wstring uuid);

class QBStorage;

// The size-limit checker. Its fields and the statistics read are guarded by
// its own mutex.
class QBStorageLimits {
 public:
  QBStorageLimits(QBStorageAgent& agent, QBStorage& owner);
  void Apply(const Settings::QuarantineSettings& settings);
  // Events 36 (at most every 1800 s) and 38 (at most every 3600 s); nothing
  // while the size check is off. Never throws.
  void Check();

 private:
  std::recursive_mutex mutex_;
  QBStorageAgent& agent_;
  QBStorage& owner_;
  bool check_size_limit_ = false;
  bool check_free_space_ = false;
  std::uint64_t size_limit_bytes_ = 0;
  std::uint64_t free_space_threshold_bytes_ = 0;
  std::int64_t next_size_event_time_;
  std::int64_t next_threshold_event_time_;
};

class QBStorage {
 public:
  static constexpr std::int32_t kQuarantine = 1;
  static constexpr std::int32_t kBackup = 2;

  QBStorage(std::int32_t kind, QBStorageAgent& agent);
  ~QBStorage();
  QBStorage(const QBStorage&) = delete;
  QBStorage& operator=(const QBStorage&) = delete;

  std::int32_t GetKind() const { return kind_; }

  // DoInitialize, then the settings-changed subscription.
  void Start();
  // Ends the subscription; the store stays usable.
  void Stop();
  void DoInitialize();
  void ApplySettings(const Settings::QuarantineSettings& settings,
                     const std::wstring& default_folder);
  void OnResetSettings(std::uint32_t code, const std::wstring& text);
  void OnSettingsChanged(std::uint32_t section);
  void CheckLimits();

  // The product data folder + "Quarantine\".
  static std::wstring GetDefaultQuarantineFolder();

  // Store operations; records come back with their uuids without braces.
  qb::object Add(const std::wstring& user, const std::wstring& path);
  qb::object AddEx(const std::wstring& user, const std::wstring& source,
                   const std::wstring& original_path, const std::vector<std::uint8_t>& security,
                   std::uint32_t attributes, std::uint64_t creation_time, std::uint64_t access_time,
                   std::uint64_t write_time);
  qb::object AddNetworkObject(const std::wstring& user, const std::wstring& network_path,
                              const std::wstring& local_copy, std::uint32_t attributes,
                              std::uint64_t creation_time, std::uint64_t access_time,
                              std::uint64_t write_time);
  qb::object AddWithObjectInfo(const QB::ObjectInfo& info);
  void Clear(const std::wstring& filter);
  std::vector<std::int64_t> GetIds(const std::wstring& filter);
  qb::attributes GetAttributes(const std::wstring& uuid);
  qb::object GetRowById(std::int64_t id);
  qb::object GetRowByUuid(const std::wstring& uuid);
  std::vector<qb::object> GetRows(std::int32_t position, std::int32_t limit,
                                  const std::wstring& filter);
  std::wstring ResolveRestorePath(std::int64_t id, const std::wstring& path, std::int32_t action,
                                  std::int32_t location);
  std::wstring GetStorePath() const;
  void Remove(std::int64_t id);
  std::wstring Restore(std::int64_t id, const std::wstring& path, std::int32_t action,
                       std::int32_t location, bool flag);
  std::int32_t Count(const std::wstring& filter);
  bool GetStatistics(QB::Statistics& statistics);

 private:
  template <class Op>
  qb::object Added(const std::wstring& path, Op&& op);

  const std::int32_t kind_;
  QBStorageAgent& agent_;
  std::shared_ptr<QB::Storage> store_;
  std::unique_ptr<QBStorageLimits> limits_;
  SignalConnection connection_;
};

}  // namespace VELTA::BL
