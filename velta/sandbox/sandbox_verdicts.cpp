// The sandbox verdict record: its JSON form from the server, its stored form
// and its names; the verdict queries, the local verdict cache and the cached
// sandbox base version.
#include <cpprest/json.h>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "tool/system/velta_error.h"
#include "velta/detail/settings_log.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/records/verdict_records.h"
#include "velta/sandbox/sandbox_package.h"
#include "velta/sandbox/sandbox_service.h"

namespace VELTA::BL {

namespace {

using Sandbox::Db::CachedVerdict;
using Sandbox::Db::SubmittedTask;

std::wstring Text(const web::json::value& object, const char* key) {
  return platform::Utf8ToWide(object.at(key).as_string());
}

// A floating-point number beyond the range of the field it fills is refused
// like a value of another type (its conversion would be undefined).
void CheckRange(const web::json::value& value, double low, double high) {
  if (value.as_number().is_integral()) return;
  const double d = value.as_double();
  if (!(d > low && d < high)) throw web::json::json_exception("number out of range");
}

std::int32_t Integer(const web::json::value& value) {
  CheckRange(value, -2147483649.0, 2147483648.0);
  return value.as_integer();
}

std::uint32_t Number(const web::json::value& object, const char* key) {
  return static_cast<std::uint32_t>(Integer(object.at(key)));
}

std::uint64_t Unsigned64(const web::json::value& value) {
  CheckRange(value, -1.0, 18446744073709551616.0);
  return value.as_number().to_uint64();
}

}  // namespace

std::wstring WideHex(const std::vector<std::uint8_t>& bytes) {
  return platform::Utf8ToWide(sandboxlib::to_hex(bytes));
}

const char* SandboxVerdictTypeName(std::uint32_t type) {
  switch (type) {
    case 0:
      return "UndefinedHigh";
    case 1:
      return "VirusesAndWorms";
    case 2:
      return "TrojanPrograms";
    case 3:
      return "MaliciousTools";
    case 4:
      return "AdWare";
    case 5:
      return "PornWare";
    case 6:
      return "RiskWare";
    case 7:
      return "UndefinedMedium";
    case 20:
      return "Xfiles";
    case 21:
      return "SoftWare";
    case 30:
      return "Undetect";
    default:
      return "Invalid Verdict Type";
  }
}

const char* SandboxDangerName(std::uint32_t danger) {
  switch (danger) {
    case 0:
      return "High";
    case 1:
      return "Medium";
    case 2:
      return "Low";
    case 3:
      return "Informational";
    default:
      return "Invalid Danger Type";
  }
}

const char* SandboxConfidenceName(std::uint32_t confidence) {
  switch (confidence) {
    case 0:
      return "Detect";
    case 1:
      return "Warning";
    case 2:
      return "Heuristic";
    case 3:
      return "Suspicion";
    case 6:
      return "Silent";
    case 7:
      return "FalseAlarm";
    case 8:
      return "QelTrusted";
    case 9:
      return "Ignored";
    default:
      return "Invalid Confidence Type";
  }
}

void ConvertSandboxVerdict(const web::json::value& json, SandboxDetects& detects) {
  try {
    const auto zor_count = Number(json, "ZORRecordCount");
    const auto zor_version = Text(json, "ZORBaseVersion");
    const auto record_count = Number(json, "SandboxRecordCount");
    const auto base_version = Text(json, "SandboxBaseVersion");
    const auto scanner = Text(json, "ScannerVersion");
    std::vector<SandboxDetection> verdicts;
    for (const auto& item : json.at("Verdicts").as_array()) {
      SandboxDetection d;
      d.Behavior = Number(item, "Behavior");
      d.Confidence = Number(item, "Confidence");
      d.Curability = Number(item, "Curability");
      d.Danger = Number(item, "Danger");
      d.QelOnly = Number(item, "QelOnly");
      d.Name = Text(item, "Name");
      d.RecordID = Unsigned64(item.at("RecordID"));
      d.RecordType = Number(item, "RecordType");
      d.RecordVersion = Text(item, "RecordVersion");
      const auto& severity = item.at("Severity");
      d.Severity = severity.is_null() ? 100u : static_cast<std::uint32_t>(Integer(severity));
      d.Type = Number(item, "Type");
      verdicts.push_back(std::move(d));
    }
    detects.VDBRecordCount = zor_count;
    detects.VDBBaseVersion = zor_version;
    detects.SandboxRecordCount = record_count;
    detects.SandboxBaseVersion = base_version;
    detects.ScannerVersion = scanner;
    for (auto& d : verdicts) detects.Decision.push_back(std::move(d));
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to convert verdict: " << e.what();
    throw;
  }
}

SandboxVerdictRecord ToVerdictRecord(const SandboxDetects& v) {
  SandboxVerdictRecord record;
  record.text1 = v.ScannerVersion;
  record.text2 = v.SandboxBaseVersion;
  record.number1 = static_cast<std::uint32_t>(v.SandboxRecordCount);
  record.text3 = v.VDBBaseVersion;
  record.number2 = v.VDBRecordCount;
  for (const auto& d : v.Decision) {
    record.details.push_back({d.Object,
                              d.Name,
                              static_cast<std::int64_t>(d.RecordID),
                              d.RecordVersion,
                              {d.RecordType, d.Type, d.Danger, d.Confidence, d.Curability,
                               d.Behavior, d.Severity, d.QelOnly},
                              d.Md5,
                              d.Sha256});
  }
  return record;
}

const SandboxDetection& SelectBestDetection(const SandboxDetects& detects) {
  if (detects.Decision.empty()) throw std::invalid_argument("no verdicts to choose from");
  const SandboxDetection* best = &detects.Decision.front();
  auto key = [](const SandboxDetection& d) {
    return std::make_tuple(d.Danger, d.Confidence, d.Type, d.Severity);
  };
  for (const auto& d : detects.Decision)
    if (key(d) < key(*best)) best = &d;
  return *best;
}

std::vector<std::uint8_t> StoreDetects(const SandboxDetects& detects) {
  return SandboxDetectsToBinary(detects);
}

namespace {

// A package hash is the 16 bytes of an MD5: anything else is an invalid
// argument.
void CheckPackageHash(const std::vector<std::uint8_t>& hash) {
  if (hash.size() != 16) throw ProductError(6, __FILE__, __LINE__, "invalid package hash");
}

}  // namespace

SandboxDetects LoadDetects(const std::vector<std::uint8_t>& image) {
  // Only major version 1 is read; another one (or none) is refused.
  const auto container =
      cctool::Serialization::StlDTree::CreateContainer(image.data(), image.size());
  std::uint32_t major = 0;
  if (const auto version = container->GetArray(cctool::Serialization::VersionInfoTag))
    version->Get(0, major);
  if (major != 1) throw cctool::Serialization::IncompatibleVersionError(__FILE__, __LINE__);
  return SandboxDetectsFromBinary(image);
}

std::shared_ptr<SandboxDetects> SandboxService::QueryDetectsByTaskId(const std::wstring& task_id) {
  if (!IsEnabled()) throw ProductError(1400, __FILE__, __LINE__, "Sandbox feature is disabled");
  const std::string id = platform::WideToUtf8(task_id);
  // No multitask id is longer; the index compares only a key's first bytes,
  // so the record found must carry the whole id.
  if (id.size() > kMaxMultitaskId) return nullptr;
  try {
    CachedVerdict record;
    bool found = false;
    database_->ReadOnly<CachedVerdict>([&](JetBlue::Table<CachedVerdict>& table) {
      found = sandbox_db::Find(table, "taskId_idx", id, record) && record.taskId == id;
    });
    if (!found) return nullptr;
    auto detects = std::make_shared<SandboxDetects>(LoadDetects(record.verdict));
    VELTA_BL_LOG(400) << "Query detects by cache found: taskId=" << task_id
                      << ", verdict:" << (record.state == 2 ? "malicious" : "good");
    if (record.state == 0 || record.state == 1) {
      agent_.GetEventNotifier().WriteSandboxResultCleanByCache(WideHex(record.hash));
    } else if (record.state == 2) {
      agent_.GetEventNotifier().WriteSandboxResultThreatDetectedByCache(
          {WideHex(record.hash), detects});
    }
    return detects;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Query detects by cache failed: taskId=" << task_id << ", e:" << e.what();
    throw ProductError(1410, __FILE__, __LINE__, "Query detects by cache failed");
  }
}

std::shared_ptr<SandboxDetects> SandboxService::QueryDetectsByLocalCache(
    const std::vector<std::uint8_t>& hash) {
  if (!IsEnabled()) throw ProductError(1400, __FILE__, __LINE__, "Sandbox feature is disabled");
  CheckPackageHash(hash);
  if (agent_.IsShuttingDown()) {
    VELTA_BL_LOG(400) << "Sandbox query detect by cache canceled: shutdown in progress";
    throw ProductError(11, __FILE__, __LINE__,
                       "Query detects by local cache failed: shutdown in progress");
  }
  const std::string hex = sandboxlib::to_hex(hash);
  bool processing = false;
  try {
    std::lock_guard<std::recursive_mutex> guard(database_->lock());
    database_->WithTable<SubmittedTask>([&](JetBlue::Table<SubmittedTask>& table) {
      SubmittedTask task;
      if (sandbox_db::FindInFlightByHash(table, hash, task)) {
        VELTA_BL_LOG(300) << "Task already processing:"
                          << " task=" << task.taskId << ", hash=" << hex
                          << ", name=" << task.objectName
                          << ", md5=" << sandboxlib::to_hex(task.md5);
        processing = true;
      }
    });
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "Query detects by local cache: unable to find processing task by hash="
                      << hex << ", e:" << e.what();
  }
  if (processing)
    throw ProductError(1416, __FILE__, __LINE__,
                       "Query detects by local cache canceled: task already processing");
  try {
    CachedVerdict record;
    bool found = false;
    database_->ReadOnly<CachedVerdict>([&](JetBlue::Table<CachedVerdict>& table) {
      found = sandbox_db::Find(table, "hash_idx", hash, record);
    });
    if (found) {
      auto detects = std::make_shared<SandboxDetects>(LoadDetects(record.verdict));
      VELTA_BL_LOG(400) << "Query detects by local cache found: hash=" << hex
                        << ", verdict:" << (record.state == 2 ? "malicious" : "good");
      if (record.state == 0 || record.state == 1) {
        agent_.GetEventNotifier().WriteSandboxResultCleanByCache(WideHex(hash));
      } else {
        agent_.GetEventNotifier().WriteSandboxResultThreatDetectedByCache({WideHex(hash), detects});
      }
      return detects;
    }
  } catch (const std::exception& e) {
    agent_.GetEventNotifier().WriteSandboxInternalError(
        {platform::Utf8ToWide(e.what()), 1410, L""});
    VELTA_BL_LOG(200) << "Query detects by local cache failed: hash=" << hex << ", e:" << e.what();
    throw ProductError(1410, __FILE__, __LINE__, "Query detects by local cache failed");
  }
  return QueryDetectsBySandboxCache(hash);
}

std::shared_ptr<SandboxDetects> SandboxService::QueryDetectsBySandboxCache(
    const std::vector<std::uint8_t>& hash) {
  CheckPackageHash(hash);
  const auto client = GetHttpClient();
  if (!client) return nullptr;
  const std::string hex = sandboxlib::to_hex(hash);
  try {
    const http::client_request request =
        BuildRequest("GET", {L"cache", platform::Utf8ToWide(hex)}, {});
    const SandboxReply reply = client->Send(request, SandboxHttpClient::kMaxSmallReply);
    if (reply.status != 200) {
      VELTA_BL_LOG(200) << "\r\nGET " << platform::WideToUtf8(client->base_uri() + request.path)
                        << " HTTP/1.1, code=" << reply.status << "\r\n"
                        << reply.body;
      return nullptr;
    }
    const web::json::value json = web::json::value::parse(reply.body);
    if (json.is_null()) return nullptr;
    auto detects = std::make_shared<SandboxDetects>();
    ConvertSandboxVerdict(json, *detects);
    bool malicious = !detects->Decision.empty();
    if (malicious) {
      const SandboxDetection& best = SelectBestDetection(*detects);
      malicious = IsThreat(best);
      LogBestVerdict(
          "Sandbox cached best verdict: hash=" + hex + ", ignored=" + (malicious ? "0" : "1"),
          best);
    }
    UpdateCachedVerdicts(hash, *detects, malicious);
    return detects;
  } catch (const std::exception& e) {
    agent_.GetEventNotifier().WriteSandboxNodeUnavailable(
        {client->base_uri(), platform::Utf8ToWide(e.what())});
    VELTA_BL_LOG(200) << "Query detects by sandbox cache failed: hash=" << hex << ", node='"
                      << client->base_uri() << "', e:" << e.what();
    agent_.ClearProxyCache();
    throw ProductError(1401, __FILE__, __LINE__, "Query detects by sandbox cache failed");
  }
}

void SandboxService::UpdateCachedVerdicts(const std::vector<std::uint8_t>& hash,
                                          const SandboxDetects& detects, bool malicious) {
  const std::string hex = sandboxlib::to_hex(hash);
  try {
    std::lock_guard<std::recursive_mutex> guard(database_->lock());
    const std::uint64_t now = platform::GetSystemTimeAsFileTime();
    std::size_t replaced = 0;
    bool found = false;
    database_->WithTable<CachedVerdict>([&](JetBlue::Table<CachedVerdict>& table) {
      CachedVerdict record{hash, now, malicious ? 2u : 1u, hex, StoreDetects(detects)};
      CachedVerdict existing;
      found = sandbox_db::Find(table, "hash_idx", hash, existing);
      if (found) {
        replaced = sandbox_db::ReplaceAll(table, "hash_idx", hash, record);
      } else {
        table.Insert(record);
      }
      auto& events = agent_.GetEventNotifier();
      if (malicious) {
        events.WriteSandboxResultThreatDetectedByCache(
            {WideHex(hash), std::make_shared<const SandboxDetects>(detects)});
      } else {
        events.WriteSandboxResultCleanByCache(WideHex(hash));
      }
      events.WriteSandboxLocalCacheUpdated(
          {WideHex(hash), detects.Decision.empty() ? L"" : detects.Decision.front().Object,
           record.state});
    });
    VELTA_BL_LOG(400) << (found ? "Updated in" : "Add to")
                      << " local cache from server: hash=" << hex
                      << ", status=" << (malicious ? "malicious" : "good");
    (void)replaced;
  } catch (const std::exception& e) {
    agent_.GetEventNotifier().WriteSandboxInternalError(
        {platform::Utf8ToWide(e.what()), 1414, L""});
    VELTA_BL_LOG(200) << "SandboxService::UpdateCachedVerdicts hash=" << hex
                      << "failed: " << e.what();
  }
}

void SandboxService::PurgeLocalCache() {
  try {
    std::lock_guard<std::recursive_mutex> guard(database_->lock());
    database_->WithTable<CachedVerdict>([&](JetBlue::Table<CachedVerdict>& table) {
      for (auto r = table.SelectAll(); r.status() == 0; r.Move(JET_MoveNext)) {
        const CachedVerdict record = r.Get();
        table.table()->Delete();
        VELTA_BL_LOG(500) << "Purged local cache: hash=" << sandboxlib::to_hex(record.hash)
                          << ", deleted=" << true;
      }
    });
    agent_.GetEventNotifier().WriteSandboxLocalPurged();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SandboxService::UpdateMultiTaskResult failed: " << e.what();
    agent_.GetEventNotifier().WriteSandboxInternalError(
        {platform::Utf8ToWide(e.what()), 1413, L""});
  }
}

void SandboxService::UpdateCachedBaseVersion(const web::json::value& status) {
  try {
    std::vector<std::wstring> versions;
    for (const auto& node : status.at("nodes").as_array()) {
      if (node.at("active").as_bool()) versions.push_back(Text(node, "SandboxBaseVersion"));
    }
    std::wstring cached = GetCachedBaseVersion();
    if (!versions.empty() && cached.empty()) {
      SetCachedBaseVersion(versions.front());
      cached = GetCachedBaseVersion();
    }
    if (versions.empty()) return;
    for (const auto& version : versions)
      if (version != versions.front()) return;
    if (versions.front() != cached) {
      PurgeLocalCache();
      SetCachedBaseVersion(versions.front());
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to update cached sandbox base version: " << e.what();
  }
}

}  // namespace VELTA::BL
