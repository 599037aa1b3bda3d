/*
 * Wraps the quarantine store: each add, remove, restore and clear is passed to the store, its
 * outcome is written as a product event, and a failure is thrown on to the caller. Exceptions are
 * first turned into store codes and then into the reason numbers the events carry. Uuids have
 * braces towards the store and none towards callers. Start reads the settings, applies paths and
 * limits, and then listens for changes that repeat this. The limits object reads the store's
 * statistics through its owner and reports a full or nearly full quarantine at spaced intervals.
 */
#include "velta/quarantine/qb_storage.h"

#include <exception>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "qb/qb_error.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/eventnotifier/product_event_writer.h"

namespace VELTA::BL {

namespace {

constexpr const char* kSource = "velta/qbstorage";
constexpr std::uint32_t kQuarantineSection = 16;
constexpr std::uint32_t kResetCode = 325;
// All 64 bits set: stands in failure events for an object that never got an id.
constexpr std::uint64_t kUnknownId = static_cast<std::uint64_t>(-1);

std::string Utf8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}
std::wstring Wide(const char* text) {
  return platform::Utf8ToWide(text);
}

// Unix time in whole seconds, the unit of the event intervals in QBStorageLimits.
std::int64_t NowSeconds() {
  return platform::FileTimeToUnixSeconds(platform::CurrentClock()->NowFileTime());
}

// Applied to objects and rows on their way out, so callers see uuids without braces.
qb::object Stripped(qb::object object) {
  object.uuid = StripUuidBraces(std::move(object.uuid));
  return object;
}

// The store code a failure event carries for the exception in flight.
template <class FromWin32>
std::int32_t FailureCode(FromWin32&& from_win32) {
  try {
    throw;
  } catch (const QB::Error& e) {
    return e.qb_code();
  } catch (const error::win32exception& e) {
    return from_win32(e.code());
  } catch (const winapi::last_error& e) {
    return from_win32(e.code());
  } catch (...) {
    return -1;
  }
}

// A file in use gets its own code here: 321, which leads to reason 12, where the general mapping
// would give 318 and reason 9.
std::int32_t RemoveCode(std::uint32_t win32) {
  return win32 == ERROR_SHARING_VIOLATION ? 321 : QBErrorFromWin32(win32);
}

// Restoring tells target problems apart from store problems. A missing path gives 324 instead of
// the general 325, a file in use 322 instead of 318, and an existing file 320 instead of 300. A
// missing file still falls through to the general mapping and gives 325.
std::int32_t RestoreCode(std::uint32_t win32) {
  switch (win32) {
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return 324;
    case ERROR_SHARING_VIOLATION:
      return 322;
    case ERROR_FILE_EXISTS:
      return 320;
    default:
      return QBErrorFromWin32(win32);
  }
}

// Keeps both forms of the error: the reason derived from the code and the code itself. A code of
// -1 is stored as 4294967295 with reason 0.
QuarantineFailureRecord Failure(const std::wstring& file, std::uint64_t id, std::int32_t code) {
  return QuarantineFailureRecord{file, id, QBErrorReason(code), static_cast<std::uint32_t>(code)};
}

}  // namespace

// The general mapping, also the fallback of RemoveCode and RestoreCode. Errors not listed become
// 300, for which QBErrorReason returns 0.
std::int32_t QBErrorFromWin32(std::uint32_t win32) {
  switch (win32) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return 325;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return 318;
    case ERROR_CANNOT_MAKE:
    case ERROR_DISK_FULL:
      return 319;
    default:
      return 300;
  }
}

std::uint32_t QBErrorReason(std::int32_t code) {
  // Only the low 16 bits count: 65854 is 65536 + 318 and is treated as 318, giving reason 9.
  const auto value = static_cast<std::int16_t>(code);
  if ((value >= 301 && value <= 305) || (value >= 311 && value <= 315)) return 1;
  switch (value) {
    case 306:
      return 2;
    case 307:
      return 3;
    case 308:
      return 4;
    case 309:
      return 5;
    case 310:
      return 6;
    case 316:
      return 7;
    case 317:
      return 8;
    case 318:
      return 9;
    case 319:
      return 10;
    case 320:
      return 11;
    case 321:
      return 12;
    // The reasons do not follow the order of the codes here: 324 gives 13 and 322 gives 14. Codes
    // 323 and 325 have no entry and give 0.
    case 324:
      return 13;
    case 322:
      return 14;
    default:
      return 0;
  }
}

// Adds only the brace that is missing, so "A}" becomes "{A}" and a uuid already in braces stays as
// it is.
std::wstring AddUuidBraces(std::wstring uuid) {
  if (uuid.find(L'{') == std::wstring::npos) uuid.insert(uuid.begin(), L'{');
  if (uuid.find(L'}') == std::wstring::npos) uuid.push_back(L'}');
  return uuid;
}

// Removes at most one brace of each kind, the first opening and the last closing one; text without
// braces comes back unchanged.
std::wstring StripUuidBraces(std::wstring uuid) {
  if (const auto open = uuid.find(L'{'); open != std::wstring::npos) uuid.erase(open, 1);
  if (const auto close = uuid.rfind(L'}'); close != std::wstring::npos) uuid.erase(close, 1);
  return uuid;
}

// Both times start at the present, so the first check may already report. The owner is still being
// constructed at this point, so its reference is stored but must not be used here.
QBStorageLimits::QBStorageLimits(QBStorageAgent& agent, QBStorage& owner)
    : agent_(agent),
      owner_(owner),
      next_size_event_time_(NowSeconds()),
      next_threshold_event_time_(next_size_event_time_) {}

void QBStorageLimits::Apply(const Settings::QuarantineSettings& settings) {
  std::lock_guard lock(mutex_);
  // Settings hold mebibytes while the store reports bytes; Check compares bytes only.
  size_limit_bytes_ = Settings::MebibytesToBytes(settings.SizeLimit.Get());
  free_space_threshold_bytes_ = Settings::MebibytesToBytes(settings.FreeSpaceThreshold.Get());
  check_size_limit_ = settings.CheckSizeLimit.Get();
  check_free_space_ = settings.CheckFreeSpaceThreshold.Get();
  // Drops any waiting interval, so that a breach of the new limits is reported by the next check.
  next_size_event_time_ = next_threshold_event_time_ = NowSeconds();
}

void QBStorageLimits::Check() {
  {
    std::lock_guard lock(mutex_);
    // This switch governs both events: without the size limit, the free-space check does not run
    // either.
    if (!check_size_limit_) return;
  }
  try {
    // Held to the end of the check, so the limits and the event times stay consistent while the
    // statistics are read and events written.
    std::lock_guard lock(mutex_);
    QB::Statistics statistics;
    owner_.GetStatistics(statistics);
    // The whole 64-bit sum: a 32-bit read would wrap above 4 GiB and hide an
    // exceeded limit.
    const std::uint64_t used = statistics.used_space;
    const std::int64_t now = NowSeconds();
    const bool quarantine = owner_.GetKind() == QBStorage::kQuarantine;
    if (used > size_limit_bytes_) {
      // While the limit stays exceeded, the event is repeated at most once in 1800 seconds.
      if (now >= next_size_event_time_) {
        if (quarantine) agent_.GetQuarantineEvents().WriteMaximumQuarantineSizeExceeded();
        next_size_event_time_ = now + 1800;
      }
    } else if (check_free_space_) {
      // Cannot wrap below zero, because this branch has used <= limit. With a limit of 100 MiB, a
      // threshold of 10 and 95 used, 5 remain and the event is due; the next one follows after
      // 3600 seconds at the earliest.
      const std::uint64_t remaining = size_limit_bytes_ - used;
      if (free_space_threshold_bytes_ > remaining && now >= next_threshold_event_time_) {
        if (quarantine) agent_.GetQuarantineEvents().WriteQuarantineFreeSpaceThreshold();
        next_threshold_event_time_ = now + 3600;
      }
    }
  } catch (const std::exception& e) {
    // A failed check is only logged, so it does not disturb the caller of CheckLimits.
    VELTA_BL_LOG(200) << "Check Q&B Limits: " << e.what();
  }
}

QBStorage::QBStorage(std::int32_t kind, QBStorageAgent& agent)
    : kind_(kind),
      agent_(agent),
      store_(std::make_shared<QB::Storage>(kind, std::wstring(), std::wstring())),
      limits_(std::make_unique<QBStorageLimits>(agent, *this)) {}

QBStorage::~QBStorage() = default;

// Settings are applied before the subscription is made; if that throws, no handler is left
// connected. The handler holds a bare pointer to this object, and Stop disconnects it.
void QBStorage::Start() {
  DoInitialize();
  connection_ =
      agent_.GetSettingsSignals().Subscribe([this](const ApplicationSettingsChangedSignal& signal) {
        OnSettingsChanged(signal.section);
      });
}

void QBStorage::Stop() {
  connection_.Disconnect();
}

std::wstring QBStorage::GetDefaultQuarantineFolder() {
  return GetProductDataFolder() + L"Quarantine\\";
}

void QBStorage::DoInitialize() {
  // Only the quarantine kind has settings to read here, so Start throws for every other kind.
  if (kind_ != kQuarantine)
    throw ProductError(ProductError::kProductErrorArea, 4,
                       "QBStorage::DoInitialize not implemented", kSource, 244);
  Settings::QuarantineSettings settings;
  agent_.ReadQuarantineSettings(settings);
  ApplySettings(settings, GetDefaultQuarantineFolder());
}

void QBStorage::ApplySettings(const Settings::QuarantineSettings& settings,
                              const std::wstring& default_folder) {
  // A refused store path falls back to the default folder and is reported as a reset. If the
  // default is refused as well, that exception leaves the method.
  try {
    store_->SetStoragePath(settings.StorePath.Get());
  } catch (const std::exception& e) {
    store_->SetStoragePath(default_folder);
    OnResetSettings(kResetCode, Wide(e.what()));
  }
  // Handled apart from the store path, so a bad restore path does not undo the folder chosen
  // above. The limits come second: when the restore path is refused, the previous limits stay in
  // force.
  try {
    store_->SetRestorePath(settings.RestorePath.Get());
    limits_->Apply(settings);
  } catch (const std::exception& e) {
    OnResetSettings(kResetCode, Wide(e.what()));
  }
}

// Quarantine records the reset as an event, whereas backup throws, which from ApplySettings would
// end the applying of settings.
void QBStorage::OnResetSettings(std::uint32_t code, const std::wstring& text) {
  if (!text.empty()) {
    VELTA_BL_LOG(200) << Utf8(text);
  }
  if (kind_ == kQuarantine) {
    agent_.GetQuarantineEvents().WriteQuarantineError(code, text);
  } else if (kind_ == kBackup) {
    throw ProductError(ProductError::kProductErrorArea, 4,
                       "QBStorage::OnResetSettings not implemented", kSource, 275);
  }
}

void QBStorage::OnSettingsChanged(std::uint32_t section) {
  if (section != kQuarantineSection || kind_ != kQuarantine) return;
  // Unlike in Start, a failure is logged and not thrown, so it does not travel back into the code
  // that raised the signal.
  try {
    DoInitialize();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << e.what();
  }
}

void QBStorage::CheckLimits() {
  limits_->Check();
}

template <class Op>
qb::object QBStorage::Added(const std::wstring& path, Op&& op) {
  qb::object object;
  try {
    object = Stripped(op());
  } catch (...) {
    const std::int32_t code = FailureCode(QBErrorFromWin32);
    agent_.GetQuarantineEvents().WriteObjectNotAddedToQuarantine(Failure(path, kUnknownId, code));
    throw;
  }
  agent_.GetQuarantineEvents().WriteObjectAddedToQuarantine(
      QuarantineObjectRecord{path, static_cast<std::uint64_t>(object.id), object.uuid});
  return object;
}

qb::object QBStorage::Add(const std::wstring& user, const std::wstring& path) {
  return Added(path, [&] { return store_->Add(path, user); });
}

qb::object QBStorage::AddEx(const std::wstring& user, const std::wstring& source,
                            const std::wstring& original_path,
                            const std::vector<std::uint8_t>& security, std::uint32_t attributes,
                            std::uint64_t creation_time, std::uint64_t access_time,
                            std::uint64_t write_time) {
  // The event names the original path, not the source the content is taken from.
  return Added(original_path, [&] {
    return store_->AddEx(user, source, original_path, security, attributes, creation_time,
                         access_time, write_time);
  });
}

qb::object QBStorage::AddNetworkObject(const std::wstring& user, const std::wstring& network_path,
                                       const std::wstring& local_copy, std::uint32_t attributes,
                                       std::uint64_t creation_time, std::uint64_t access_time,
                                       std::uint64_t write_time) {
  // The event names the network path, not the local copy.
  return Added(network_path, [&] {
    return store_->AddNetworkObject(user, network_path, local_copy, attributes, creation_time,
                                    access_time, write_time);
  });
}

qb::object QBStorage::AddWithObjectInfo(const QB::ObjectInfo& info) {
  return Added(info.path, [&] { return store_->AddWithObjectInfo(info); });
}

void QBStorage::Clear(const std::wstring& filter) {
  try {
    store_->Clear(filter);
  } catch (...) {
    // Event 39 carries no code.
    agent_.GetQuarantineEvents().WriteQuarantineStorageNotCleared();
    throw;
  }
  agent_.GetQuarantineEvents().WriteQuarantineStorageCleared();
}

std::vector<std::int64_t> QBStorage::GetIds(const std::wstring& filter) {
  std::vector<std::int64_t> ids;
  const auto e = store_->GetIdsByFilter(filter);
  // IsEnd guards the first read, so an empty result never reaches Current; after that, Next tells
  // whether another element follows.
  for (bool more = !e->IsEnd(); more; more = e->Next()) {
    std::int64_t id = 0;
    e->Current(id);
    ids.push_back(id);
  }
  return ids;
}

// Takes the uuid with or without braces: they are added for the lookup and removed from the
// result.
qb::attributes QBStorage::GetAttributes(const std::wstring& uuid) {
  auto attributes = store_->GetAttributes(AddUuidBraces(uuid));
  attributes.uuid = StripUuidBraces(std::move(attributes.uuid));
  return attributes;
}

qb::object QBStorage::GetRowById(std::int64_t id) {
  return Stripped(store_->GetRowById(id));
}

qb::object QBStorage::GetRowByUuid(const std::wstring& uuid) {
  return Stripped(store_->GetRowByUuid(AddUuidBraces(uuid)));
}

std::vector<qb::object> QBStorage::GetRows(std::int32_t position, std::int32_t limit,
                                           const std::wstring& filter) {
  std::vector<qb::object> rows;
  const auto e = store_->GetRows(position, limit, filter);
  for (bool more = !e->IsEnd(); more; more = e->Next()) {
    qb::object row;
    e->Current(row);
    rows.push_back(Stripped(std::move(row)));
  }
  return rows;
}

std::wstring QBStorage::ResolveRestorePath(std::int64_t id, const std::wstring& path,
                                           std::int32_t action, std::int32_t location) {
  // The row is passed back to the store as it was read, without Stripped, since it does not go to
  // the caller.
  return store_->ResolveRestorePath(store_->GetRowById(id), path, action, location);
}

std::wstring QBStorage::GetStorePath() const {
  return store_->GetStoragePath();
}

void QBStorage::Remove(std::int64_t id) {
  std::wstring source;
  try {
    // Read before the removal, because the success event needs the file's path and name. An
    // unknown id that makes this lookup throw is reported as a failed removal too.
    const qb::object row = store_->GetRowById(id);
    source = row.path + row.name;
    store_->Remove(id);
  } catch (...) {
    const std::int32_t code = FailureCode(RemoveCode);
    agent_.GetQuarantineEvents().WriteQuarantineObjectNotRemoved(
        Failure(std::wstring(), static_cast<std::uint64_t>(id), code));
    throw;
  }
  agent_.GetQuarantineEvents().WriteQuarantineObjectRemoved(
      QuarantineObjectRecord{source, static_cast<std::uint64_t>(id), std::wstring()});
}

std::wstring QBStorage::Restore(std::int64_t id, const std::wstring& path, std::int32_t action,
                                std::int32_t location, bool flag) {
  // Declared outside the try block so that both events can use them. If the row lookup itself
  // fails, the failure event carries an empty file name and the id.
  std::wstring source;
  std::wstring uuid;
  std::wstring written;
  try {
    const qb::object row = store_->GetRowById(id);
    source = row.path + row.name;
    uuid = StripUuidBraces(row.uuid);
    written = store_->Restore(id, path, action, location, flag);
  } catch (...) {
    const std::int32_t code = FailureCode(RestoreCode);
    agent_.GetQuarantineEvents().WriteQuarantineObjectNotRestored(
        Failure(source, static_cast<std::uint64_t>(id), code));
    throw;
  }
  agent_.GetQuarantineEvents().WriteQuarantineObjectRestored(
      QuarantineObjectRecord{source, static_cast<std::uint64_t>(id), uuid});
  // The path the store returned for the restored file, which is not necessarily the requested one.
  return written;
}

std::int32_t QBStorage::Count(const std::wstring& filter) {
  return store_->GetCount(filter);
}

// Also called by QBStorageLimits::Check while that object's mutex is held, so it must not call
// back into the limits.
bool QBStorage::GetStatistics(QB::Statistics& statistics) {
  return store_->GetStatistics(statistics);
}

}  // namespace VELTA::BL
