// The results of the submitted multitasks: polled in batches of 100, applied
// to their records, turned into threat signals, product events and the local
// verdict cache, and the completed records removed.
#include <cpprest/json.h>

#include <functional>
#include <set>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "settings/sandbox/sandbox_verdict.h"
#include "tool/system/velta_error.h"
#include "velta/detail/settings_log.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/sandbox/sandbox_package.h"
#include "velta/sandbox/sandbox_service.h"

namespace VELTA::BL {

namespace {

using Sandbox::Db::CachedVerdict;
using Sandbox::Db::SubmittedTask;

constexpr std::size_t kBatch = 100;
// What one multitask's result may hold; beyond it the result is malformed.
constexpr std::size_t kMaxTasks = 64;
constexpr std::size_t kMaxErrors = 64;
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxVerdicts = 1000;

void Bound(bool within, const char* what) {
  if (!within) throw web::json::json_exception(what);
}

std::wstring Lower(const std::string& text) {
  return platform::ToLower(platform::Utf8ToWide(text));
}

void AddTaskResult(MultitaskResults& results, const std::wstring& id, std::uint32_t flags,
                   std::vector<std::wstring> errors) {
  MultitaskResult& result = results[id];
  result.flags |= flags;
  for (auto& error : errors) result.errors.push_back(std::move(error));
}

}  // namespace

std::vector<std::wstring> SandboxService::ListPendingMultitasks() {
  std::vector<std::wstring> ids;
  database_->ReadOnly<SubmittedTask>([&](JetBlue::Table<SubmittedTask>& table) {
    for (auto r = table.Select("state_idx", JetBlue::Equal, sandbox_db::StateKey(1));
         r.status() == 0 && ids.size() < kBatch; r.Move(JET_MoveNext)) {
      ids.push_back(platform::Utf8ToWide(r.Get().taskId));
    }
  });
  return ids;
}

void SandboxService::RetrievePendingMultitasks() {
  const auto client = GetHttpClient();
  if (!client) return;
  std::vector<std::wstring> ids;
  try {
    ids = ListPendingMultitasks();
    if (ids.empty()) return;
    const http::client_request request = BuildMultitasksRequest(ids);
    const SandboxReply reply = client->Send(request);
    web::json::value json = web::json::value::null();
    if (reply.status == 200) {
      json = web::json::value::parse(reply.body);
    } else {
      VELTA_BL_LOG(200) << "\r\nGET " << platform::WideToUtf8(client->base_uri() + request.path)
                        << " HTTP/1.1, code=" << reply.status << "\r\n"
                        << reply.body;
      ProcessMultitasksError(reply.status, reply.body, ids);
    }
    if (json.is_null())
      throw ProductError(
          1409, __FILE__, __LINE__,
          "invalid multitask result was received: http response return invalid json");
    status_.connected = true;
    status_.lastRequestFailed = false;
    VELTA_BL_LOG(500) << "Multitask result:\r\n" << json.serialize();
    const MultitaskResults results = ParseMultitaskResults(json, ids);
    if (!results.empty()) UpdateMultiTaskResult(results);
  } catch (const multitask_result_malformed& e) {
    MultitaskResults results;
    AddTaskResult(results, e.id(), 0, {L"Task result is Malformed"});
    UpdateMultiTaskResult(results);
    VELTA_BL_LOG(200) << "Unable to retrive sandbox pending multitasks results: taskId=" << e.id()
                      << ", e: " << e.what();
  } catch (const web::json::json_exception& e) {
    MultitaskResults results;
    for (const auto& id : ListPendingMultitasks())
      AddTaskResult(results, id, 0, {L"Task result is Malformed"});
    UpdateMultiTaskResult(results);
    VELTA_BL_LOG(200) << "Unable to parse json from sandbox server, e: " << e.what();
  } catch (const std::exception& e) {
    status_.lastRequestFailed = true;
    VELTA_BL_LOG(200) << "Unable to retrive sandbox pending multitasks results: " << e.what();
    agent_.ClearProxyCache();
    ReconnectServer();
    throw;
  }
}

MultitaskResults SandboxService::ParseMultitaskResults(const web::json::value& reply,
                                                       const std::vector<std::wstring>& ids) {
  MultitaskResults results;
  std::set<std::wstring> seen;
  const std::set<std::wstring> requested(ids.begin(), ids.end());
  for (const auto& element : reply.at("data").as_array()) {
    const std::wstring state = Lower(element.at("state").as_string());
    const std::wstring id = platform::Utf8ToWide(element.at("multitaskID").as_string());
    // A result of a multitask this poll did not ask for has no record to
    // apply to: it is dropped before the batch.
    if (requested.count(id) == 0) {
      VELTA_BL_LOG(300) << "Sandbox multitask result dropped: taskId=" << id
                        << " was not requested";
      continue;
    }
    seen.insert(id);
    try {
      if (state == L"done") {
        const auto& tasks = element.at("tasks").as_array();
        Bound(tasks.size() <= kMaxTasks, "too many tasks");
        for (const auto& task : tasks) {
          const std::wstring task_state = Lower(task.at("state").as_string());
          if (task_state == L"error") {
            std::vector<std::wstring> errors;
            const auto& listed = task.at("errors").as_array();
            Bound(listed.size() <= kMaxErrors, "too many errors");
            for (const auto& error : listed) {
              Bound(error.as_string().size() <= kMaxText, "error text too long");
              errors.push_back(platform::Utf8ToWide(error.as_string()));
            }
            AddTaskResult(results, id, MultitaskResult::kError, std::move(errors));
          } else if (task_state == L"timeout") {
            AddTaskResult(results, id, MultitaskResult::kTimeout, {L"Timeout occured"});
          } else if (task_state == L"unknown") {
            AddTaskResult(results, id, 0, {L"Task is Lost"});
          } else {
            MultitaskResult& result = results[id];
            if (!result.verdicts) {
              result.flags |= MultitaskResult::kCompleted;
              result.verdicts = std::make_shared<SandboxDetects>();
            }
            if (task.has_field("detect") && !task.at("detect").is_null()) {
              SandboxDetects detects;
              ConvertSandboxVerdict(task.at("detect"), detects);
              if (result.verdicts->ScannerVersion.empty()) {
                result.verdicts->ScannerVersion = detects.ScannerVersion;
                result.verdicts->SandboxBaseVersion = detects.SandboxBaseVersion;
                result.verdicts->SandboxRecordCount = detects.SandboxRecordCount;
                result.verdicts->VDBBaseVersion = detects.VDBBaseVersion;
                result.verdicts->VDBRecordCount = detects.VDBRecordCount;
              }
              Bound(result.verdicts->Decision.size() + detects.Decision.size() <= kMaxVerdicts,
                    "too many verdicts");
              for (const auto& d : detects.Decision)
                Bound(d.Name.size() <= kMaxText, "name too long");
              for (auto& d : detects.Decision) result.verdicts->Decision.push_back(std::move(d));
            }
          }
        }
      } else if (state == L"unknown") {
        AddTaskResult(results, id, 0, {L"Task is Disappear"});
      }
    } catch (const web::json::json_exception& e) {
      VELTA_BL_LOG(200) << "Process sandbox multitask result failed: taskId=" << id
                        << ", e: " << e.what();
      throw multitask_result_malformed(id, e.what());
    }
  }
  for (const auto& id : ids) {
    if (seen.count(id) != 0 || results.count(id) != 0) continue;
    AddTaskResult(results, id, 0, {L"Task is lost"});
    VELTA_BL_LOG(200) << "Process sandbox multitask result failed: taskId=" << id;
  }
  return results;
}

void SandboxService::ProcessMultitasksError(std::uint16_t status, const std::string& body,
                                            const std::vector<std::wstring>& ids) {
  const auto [type, message] = ParseErrorInfo(body);
  try {
    MultitaskResults results;
    if (status == 400) {
      for (const auto& id : ids)
        AddTaskResult(results, id, MultitaskResult::kError, {L"Bad Request"});
    } else if (status == 500) {
      for (const auto& id : ids) AddTaskResult(results, id, MultitaskResult::kError, {message});
    } else {
      return;
    }
    UpdateMultiTaskResult(results);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to process sandbox error of multitasks results: " << e.what();
  }
}

bool SandboxService::IsThreat(const SandboxDetection& best) {
  const auto settings = GetSettings();
  const bool detect_not_a_virus = settings && settings->Additional.Get().DetectNotAVirus;
  if (!detect_not_a_virus && best.Name.rfind(L"not-a-virus", 0) == 0) return false;
  if (best.Confidence == 3 || best.Confidence == 6) return false;
  return true;
}

void SandboxService::LogBestVerdict(const std::string& head, const SandboxDetection& best) {
  VELTA_BL_LOG(400) << head << "\r\nobject    : " << best.Object << "\r\nname      : " << best.Name
                    << "\r\ntype      : " << SandboxVerdictTypeName(best.Type)
                    << "\r\ndanger    : " << SandboxDangerName(best.Danger)
                    << "\r\nconfidence: " << SandboxConfidenceName(best.Confidence)
                    << "\r\nbehavior  : " << best.Behavior << "\r\nseverity  : " << best.Severity
                    << "\r\nmd5       : " << best.Md5 << "\r\nsha256    : " << best.Sha256;
}

void SandboxService::UpdateMultiTaskResult(const MultitaskResults& results) {
  // Events, signals and statistics of the batch go out once it is committed:
  // a batch that rolls back has told nobody anything.
  std::vector<std::function<void()>> after_commit;
  try {
    std::lock_guard<std::recursive_mutex> guard(database_->lock());
    JetBlue::Transaction transaction = database_->Begin();
    auto submitted = database_->Open<SubmittedTask>();
    auto cache = database_->Open<CachedVerdict>();
    for (const auto& [id, result] : results) {
      SubmittedTask record;
      const std::string task_id = platform::WideToUtf8(id);
      if (!sandbox_db::Find(submitted, "taskId_idx", task_id, record)) {
        VELTA_BL_LOG(200) << "Unable to retrive sandbox multitask record: taskId=" << id;
        throw ProductError(1410, __FILE__, __LINE__, "Submit task table inconsistent occured");
      }
      auto collection = result.verdicts ? std::make_shared<SandboxDetects>(*result.verdicts)
                                        : std::make_shared<SandboxDetects>();
      for (auto& verdict : collection->Decision) {
        verdict.Object = platform::Utf8ToWide(record.objectName);
        verdict.Md5 = WideHex(record.md5);
        verdict.Sha256 = WideHex(record.sha256);
      }
      record.state = 2;
      record.result = StoreDetects(*collection);
      if ((result.flags & (MultitaskResult::kError | MultitaskResult::kTimeout)) != 0) {
        std::wstring joined;
        for (std::size_t i = 0; i < result.errors.size(); ++i)
          joined += (i == 0 ? L"" : L";") + result.errors[i];
        record.error = platform::WideToUtf8(joined);
      }
      const std::size_t updated = sandbox_db::ReplaceAll(submitted, "taskId_idx", task_id, record);
      const bool completed = (result.flags & MultitaskResult::kCompleted) != 0;
      VELTA_BL_LOG(400) << "Sandbox multitask record: taskId=" << id << " was completed, status="
                        << (collection->Decision.empty() ? "good" : "suspicious")
                        << ", result=" << (completed ? "Ok" : "Error") << ", updated=" << updated;
      const std::wstring hex = WideHex(record.hash);
      const std::wstring objects = platform::Utf8ToWide(record.objectName);
      if (!completed) {
        VELTA_BL_LOG(200) << "Sandbox multitask cache: taskId=" << id
                          << " was not updated, errors=" << record.error;
        after_commit.push_back([this, id = id, hex, objects, record] {
          agent_.GetEventNotifier().WriteSandboxResultError(
              {id, hex, objects, platform::Utf8ToWide(record.error)});
          SendHealthStatistics(record);
        });
        continue;
      }
      bool threat = !collection->Decision.empty();
      std::string openioc = record.openioc;
      if (!collection->Decision.empty()) {
        const SandboxDetection& best = SelectBestDetection(*collection);
        threat = IsThreat(best);
        LogBestVerdict("Sandbox multitask best verdict: taskId=" + platform::WideToUtf8(id) +
                           ", ignored=" + (threat ? "0" : "1"),
                       best);
        openioc = sandboxlib::set_threat_name(record.openioc, platform::WideToUtf8(best.Name));
        auto result_record = std::make_shared<SandboxThreatResult>();
        for (const auto& d : collection->Decision) {
          auto detect = std::make_shared<SandboxThreatDetect>();
          detect->verdictName = d.Name;
          detect->recordId = d.RecordID;
          detect->confidenceType = static_cast<std::int32_t>(d.Confidence);
          detect->md5 = d.Md5;
          detect->sha256 = d.Sha256;
          result_record->detects.push_back(detect);
        }
        SandboxServerThreatDetectedSignal server;
        server.path = objects;
        server.result = result_record;
        after_commit.push_back([this, server,
                                text = "SandboxServerThreatDetectedSignal[taskId=" + task_id +
                                       ", hash=" + sandboxlib::to_hex(record.hash) + ", object=" +
                                       record.objectName + "]"] { FireSignal(server, text); });
        if (threat) {
          SandboxThreatRecord event{
              id,         hex,
              objects,    std::vector<std::uint8_t>(openioc.begin(), openioc.end()),
              collection, platform::Utf8ToWide(record.userId)};
          after_commit.push_back(
              [this, event] { agent_.GetEventNotifier().WriteSandboxResultThreatDetected(event); });
          SandboxThreatDetectedSignal signal;
          signal.path = objects;
          signal.result = result_record;
          signal.detect.taskId = id;
          signal.detect.hash = hex;
          signal.detect.objectName = objects;
          signal.detect.iocDocument = openioc;
          auto analysis = std::make_shared<SandboxResult>();
          for (const auto& d : collection->Decision) {
            auto verdict = std::make_shared<SandboxVerdict>();
            verdict->Danger = d.Danger;
            verdict->Confidence = d.Confidence;
            verdict->VerdictType = d.Type;
            verdict->Severity = d.Severity;
            verdict->Object = d.Object;
            verdict->Name = d.Name;
            verdict->Behaviour = std::to_wstring(d.Behavior);
            verdict->Md5 = d.Md5;
            verdict->Sha256 = d.Sha256;
            analysis->Verdicts.push_back(verdict);
          }
          signal.detect.detects = analysis;
          signal.sessionId = record.sessionId;
          signal.userSid = platform::Utf8ToWide(record.userId);
          after_commit.push_back([this, signal,
                                  text = "SandboxThreatDetectedSignal[taskId=" + task_id +
                                         ", hash=" + sandboxlib::to_hex(record.hash) + ", object=" +
                                         record.objectName + "]"] { FireSignal(signal, text); });
        }
      }
      if (!threat) {
        after_commit.push_back([this, id = id, hex, objects] {
          agent_.GetEventNotifier().WriteSandboxResultClean({id, hex, objects, L""});
        });
      }
      CachedVerdict cached{record.hash, platform::GetSystemTimeAsFileTime(), threat ? 2u : 1u,
                           record.taskId, record.result};
      CachedVerdict existing;
      const bool found = sandbox_db::Find(cache, "hash_idx", record.hash, existing);
      if (found) {
        sandbox_db::ReplaceAll(cache, "hash_idx", record.hash, cached);
      } else {
        cache.Insert(cached);
      }
      VELTA_BL_LOG(400) << "Sandbox multitask cache: taskId=" << id << " was "
                        << (found ? "updated" : "inserted");
      after_commit.push_back([this, hex, objects, state = cached.state] {
        agent_.GetEventNotifier().WriteSandboxLocalCacheUpdated({hex, objects, state});
      });
    }
    transaction.Commit(false);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SandboxService::UpdateMultiTaskResult failed: " << e.what();
    agent_.GetEventNotifier().WriteSandboxInternalError(
        {platform::Utf8ToWide(e.what()), 1413, L""});
    return;
  }
  for (const auto& action : after_commit) action();
}

void SandboxService::ProcessCompletedTasks() {
  try {
    std::lock_guard<std::recursive_mutex> guard(database_->lock());
    database_->WithTable<SubmittedTask>([&](JetBlue::Table<SubmittedTask>& table) {
      for (auto r = table.Select("state_idx", JetBlue::Equal, sandbox_db::StateKey(2));
           r.status() == 0; r.Move(JET_MoveNext)) {
        const SubmittedTask record = r.Get();
        table.table()->Delete();
        VELTA_BL_LOG(500) << "Remove completed multitask : taskId=" << record.taskId;
      }
    });
  } catch (const std::exception& e) {
    agent_.GetEventNotifier().WriteSandboxInternalError(
        {platform::Utf8ToWide(e.what()), 1412, L""});
    VELTA_BL_LOG(200) << "SandboxService::ProcessCompletedTasks failed: " << e.what();
  }
}

}  // namespace VELTA::BL
