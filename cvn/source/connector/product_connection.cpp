#include "connector/product_connection.h"

#include <exception>

#include "ipcclient/systemmonitoragentcontroller.h"
#include "tool/system/velta_error.h"

namespace VELTA::CVN::Facade {
namespace {

// The product code of a checked call's error; 0 when it carries none.
template <class Call>
std::int16_t ProductCode(Call&& call) {
  try {
    call();
    return 0;
  } catch (const VELTA::ProductError& error) {
    return static_cast<std::int16_t>(error.code());
  }
}

template <class Call>
std::int16_t MinusOneOnRpcError(Call&& call) {
  try {
    return call();
  } catch (const VELTA::RpcError&) {
    return -1;
  }
}

}  // namespace

ProductConnection::ProductConnection(const TracerProvider& tracer) : TracerProvider(tracer) {}

ProductConnection::~ProductConnection() {
  std::lock_guard lock(mutex_);
  if (channel_) {
    try {
      channel_->UnregisterClient();
    } catch (const std::exception&) {
      // The service may be gone; its rundown drops the context.
    }
    channel_.reset();
  }
}

std::shared_ptr<SystemMonitorAgentController> ProductConnection::GetChannel() {
  std::lock_guard lock(mutex_);
  if (channel_) return channel_;
  auto channel = std::make_shared<SystemMonitorAgentController>();
  // Kept only once the service took the registration: after a refusal (or
  // a transport failure, which leaves by its exception) the next operation
  // registers again. The refused channel serves this one call, which fails.
  const std::int16_t status = channel->RegisterTrustedClient();
  if (status != 0) {
    Log(LogLevel::kError) << "ProductConnection: registration refused: " << AsSigned16(status);
    return channel;
  }
  channel_ = std::move(channel);
  Log(LogLevel::kInfo) << "ProductConnection: channel created";
  return channel_;
}

void ProductConnection::ReleaseChannel() {
  {
    std::lock_guard lock(mutex_);
    if (channel_ && channel_->registered()) {
      try {
        channel_->UnregisterClient();
      } catch (const std::exception&) {
      }
    }
    channel_.reset();
  }
  Log(LogLevel::kInfo) << "ProductConnection: channel released";
}

void ProductConnection::RecreateChannel() {
  {
    std::lock_guard lock(mutex_);
    if (channel_) {
      Log(LogLevel::kWarning) << "ProductConnection: service velta has been terminated or "
                                 "unexpectedly closed and wil be recreated";
      channel_.reset();
    }
  }
  GetChannel();
}

std::int16_t ProductConnection::GetPolicy(std::int32_t section, Blob& policy) {
  return GetChannel()->GetPolicy(section, policy);
}
std::int16_t ProductConnection::SetPolicy(std::int32_t section, const Blob& policy) {
  return GetChannel()->SetPolicy(section, policy);
}
std::int16_t ProductConnection::RemovePolicy(std::int32_t section) {
  return GetChannel()->RemovePolicy(section);
}

std::int16_t ProductConnection::GetSettings(std::int32_t section, Blob& settings) {
  return GetChannel()->GetSettings(section, settings);
}
std::int16_t ProductConnection::SetSettings(std::int32_t section, const Blob& settings) {
  return GetChannel()->SetSettings(section, settings);
}

std::int16_t ProductConnection::GetAllTasksInfo(std::int32_t type, std::int32_t category,
                                                Blob& infos) {
  return GetChannel()->GetAllTasksInfo(type, category, infos);
}
std::int16_t ProductConnection::GetAllTasksRuntimeInfo(Blob& infos) {
  return GetChannel()->GetAllTasksRuntimeInfo(infos);
}
std::int16_t ProductConnection::RemovePersistentTask(const std::wstring& ptid) {
  return GetChannel()->RemovePersistentTask(ptid);
}
std::int16_t ProductConnection::CreatePersistentTaskEx(const std::wstring& ptid, std::int32_t type,
                                                       std::int32_t category,
                                                       const std::wstring& name,
                                                       const std::wstring&) {
  auto channel = GetChannel();
  return ProductCode([&] { channel->CreatePersistentTaskExChecked(ptid, type, category, name); });
}
// Procedure 18 names the task only; the service knows its type.
std::int16_t ProductConnection::GetPersistentTaskSettings(const std::wstring& ptid, std::int32_t,
                                                          Blob& settings) {
  return GetChannel()->GetPersistentTaskSettings(ptid, settings);
}
std::int16_t ProductConnection::SetPersistentTaskSettings(const std::wstring& ptid,
                                                          std::int32_t type, const Blob& settings) {
  return GetChannel()->SetPersistentTaskSettings(ptid, type, settings);
}
std::int16_t ProductConnection::GetPersistentTaskSchedule(const std::wstring& ptid,
                                                          Blob& schedule) {
  return GetChannel()->GetPersistentTaskSchedule(ptid, schedule);
}
std::int16_t ProductConnection::SetPersistentTaskSchedule(const std::wstring& ptid,
                                                          const Blob& schedule) {
  return GetChannel()->SetPersistentTaskSchedule(ptid, schedule);
}
std::int16_t ProductConnection::GetPersistentTaskRunAsInfo(const std::wstring& ptid, Blob& run_as) {
  return GetChannel()->GetPersistentTaskRunAsInfo(ptid, run_as);
}
std::int16_t ProductConnection::SetPersistentTaskRunAsInfo(const std::wstring& ptid,
                                                           const Blob& run_as) {
  return GetChannel()->SetPersistentTaskRunAsInfo(ptid, run_as);
}
std::int16_t ProductConnection::SetPersistentTaskInfo(const std::wstring& ptid,
                                                      const std::wstring& name,
                                                      const std::wstring&) {
  auto channel = GetChannel();
  return ProductCode([&] { channel->SetPersistentTaskInfoChecked(ptid, name); });
}
std::int16_t ProductConnection::PreparePersistentTaskStart(const std::wstring& ptid,
                                                           std::wstring& rtid) {
  auto channel = GetChannel();
  return ProductCode([&] { rtid = channel->PreparePersistentTaskStartChecked(ptid); });
}
std::int16_t ProductConnection::StartTask(const std::wstring& rtid) {
  auto channel = GetChannel();
  return ProductCode([&] { channel->StartTaskChecked(rtid); });
}
std::int16_t ProductConnection::StopTask(const std::wstring& rtid) {
  auto channel = GetChannel();
  return ProductCode([&] { channel->StopTaskChecked(rtid); });
}
std::int16_t ProductConnection::GetTaskResultByPersistentId(const std::wstring& ptid, Blob& result,
                                                            Blob& statistics) {
  return MinusOneOnRpcError(
      [&] { return GetChannel()->GetTaskResultByPersistentId(ptid, result, statistics); });
}
std::int16_t ProductConnection::GetTaskInfoByPersistentId(const std::wstring& ptid, Blob& info) {
  return MinusOneOnRpcError([&] { return GetChannel()->GetTaskInfoByPersistentId(ptid, info); });
}

std::int16_t ProductConnection::GetPublicCryptoKeyForSettings(Blob& key) {
  return GetChannel()->GetPublicCryptoKeyForSettingsChecked(key);
}
std::int16_t ProductConnection::GetPrivateCryptoKeyForSettingsProtected(Blob& key) {
  return GetChannel()->GetPrivateCryptoKeyForSettingsProtectedChecked(key);
}

Lookup ProductConnection::FindObject(std::int64_t id, qb::object& row) {
  try {
    std::vector<qb::object> rows;
    const std::int16_t status = GetChannel()->GetQBRowsByIdsChecked(&id, 1, rows);
    Log(LogLevel::kDebug) << "ProductConnection: Getting quarantine object by id=" << id
                          << " result=" << status;
    // Only the service's successful answer without the row says it is gone.
    if (status != 0) return Lookup::kUnavailable;
    if (rows.empty()) return Lookup::kAbsent;
    row = rows.front();
    Log(LogLevel::kDebug) << "ProductConnection: Object has got from quarantine = " << row.path;
    return Lookup::kFound;
  } catch (const VELTA::RpcError&) {
    Log(LogLevel::kError)
        << "ProductConnection: Getting quarantine object failed because no connection to service";
    return Lookup::kUnavailable;
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "ProductConnection: Getting quarantine object failed: "
                          << error.what();
    return Lookup::kUnavailable;
  }
}

bool ProductConnection::GetObjectIds(std::vector<std::int64_t>& ids) {
  try {
    return GetChannel()->GetQBIdsByFilter2Checked(L"", ids) == 0;
  } catch (const VELTA::RpcError&) {
    return false;
  }
}

bool ProductConnection::GetObjectIdsPage(std::int32_t position, std::int32_t count,
                                         std::vector<std::int64_t>& ids) {
  ids.clear();
  try {
    std::vector<qb::object> rows;
    if (GetChannel()->GetQBRowsChecked(position, count, L"", rows) != 0) return false;
    for (const auto& row : rows) ids.push_back(row.id);
    return true;
  } catch (const VELTA::RpcError&) {
    return false;
  }
}

bool ProductConnection::RestoreObjects(const std::vector<std::int64_t>& ids) {
  for (const std::int64_t id : ids) {
    std::wstring restored;
    if (!RestoreObject(id, L"", 0, 0, restored)) return false;
  }
  return true;
}

bool ProductConnection::RemoveObjects(const std::vector<std::int64_t>& ids) {
  try {
    QbRemoveReport report{};
    return GetChannel()->RemoveQBObjectsChecked(ids.data(), static_cast<std::uint32_t>(ids.size()),
                                                report) == 0;
  } catch (const VELTA::RpcError&) {
    return false;
  }
}

bool ProductConnection::RestoreObject(std::int64_t id, const std::wstring& destination,
                                      std::int32_t first, std::int32_t second,
                                      std::wstring& restored_path) {
  try {
    const std::int16_t status =
        GetChannel()->RestoreQBObject(id, destination, first, second, restored_path);
    Log(LogLevel::kDebug) << "ProductConnection: Restoring from quarantine error=" << status
                          << " restored path = " << restored_path;
    return status == 0 && !restored_path.empty();
  } catch (const VELTA::RpcError&) {
    Log(LogLevel::kError)
        << "ProductConnection: Getting quarantine object failed because no connection to service";
    return false;
  }
}

bool ProductConnection::GetPackedObject(std::int64_t id, std::wstring& path) {
  try {
    const std::int16_t status = GetChannel()->GetQBPackedFile(id, path);
    if (status == 0) return true;
    Log(LogLevel::kError) << "ProductConnection: Restoring packed file from quarantine error="
                          << status << " restored path = " << path;
    return false;
  } catch (const VELTA::RpcError&) {
    Log(LogLevel::kError) << "ProductConnection: Getting packed quarantine object failed because "
                             "no connection to service";
    return false;
  }
}

std::int16_t ProductConnection::GetProductAggregatedStatus(Blob& status) {
  try {
    return GetChannel()->GetProductAggregatedStatus(status);
  } catch (const VELTA::RpcError& error) {
    Log(LogLevel::kError) << "ProductConnection: Unable to get product aggregated status: "
                          << error.what();
    return -1;
  }
}

std::int16_t ProductConnection::Shutdown() {
  return MinusOneOnRpcError([&] { return GetChannel()->Shutdown(); });
}

}  // namespace VELTA::CVN::Facade
