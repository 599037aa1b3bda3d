#include "platform/mgmtsdk/host/plugin_host.h"

#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/base/text.h"
#include "platform/mgmtsdk/host/params_document.h"
#include "platform/mgmtsdk/qvconn.h"
#include "platform/mgmtsdk/qvconn_app_synchronizer.h"
#include "platform/module/module.h"

namespace nodrel::host {
namespace {

// A request the host does not take: answered "refused", never a fault.
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json Time(const QVSTD::precise_time_t& time) {
  Json json = Json::Object();
  json.Add("seconds", Json::Integer(time.seconds));
  json.Add("milliseconds", Json::Integer(time.milliseconds));
  return json;
}

Json WideList(wchar_t** items, std::size_t count) {
  Json list = Json::Array();
  for (std::size_t i = 0; i < count && items != nullptr; ++i) {
    list.Push(Json::String(Utf8Text(items[i])));
  }
  QVSTD_FreeArrayWSTR(items, count);
  return list;
}

Json ErrorDocument(const QVERR::Error& error) {
  Json json = Json::Object();
  json.Add("module", Json::String(error.module()));
  json.Add("code", Json::Integer(error.code()));
  json.Add("message", Json::String(platform::WideToUtf8(error.message())));
  json.Add("argument", Json::String(error.argument()));
  json.Add("file", Json::String(error.file()));
  json.Add("line", Json::Integer(error.line()));
  return json;
}

const Json& Arg(const Json& args, const char* name) {
  const Json* value = args.Find(name);
  if (value == nullptr) throw RequestError(std::string("missing argument \"") + name + "\"");
  return *value;
}

std::wstring Text(const Json& args, const char* name, std::size_t max_bytes = 4096) {
  try {
    return WideText(Arg(args, name), name, max_bytes);
  } catch (const DocumentError& error) {
    throw RequestError(error.what());
  }
}

std::int64_t Number(const Json& args, const char* name, std::int64_t low, std::int64_t high) {
  const Json& value = Arg(args, name);
  if (value.kind() != Json::Kind::kInteger || value.integer() < low || value.integer() > high) {
    throw RequestError(std::string("argument \"") + name + "\": an integer in range expected");
  }
  return value.integer();
}

std::int64_t NumberOr(const Json& args, const char* name, std::int64_t low, std::int64_t high,
                      std::int64_t fallback) {
  return args.Find(name) == nullptr ? fallback : Number(args, name, low, high);
}

QVSTD::AutoPtr<QVPAR::Params> Container(const Json& args, const char* name) {
  const Json* value = args.Find(name);
  if (value == nullptr) return {};
  try {
    return DecodeParams(*value);
  } catch (const DocumentError& error) {
    throw RequestError(std::string("argument \"") + name + "\": " + error.what());
  }
}

// The agent's integration callback: every call recorded.
class AgentCallback : public QVCONN::IntegrationCallback {
 public:
  explicit AgentCallback(CallRecords& records) : records_(records) {}

  bool QueryInterface(const char* name, void** object) override {
    if (object == nullptr) return false;
    *object = nullptr;
    const std::string_view wanted(name == nullptr ? "" : name);
    if (wanted != "QVSTD::QVBaseQI" && wanted != "QVCONN::IntegrationCallback") return false;
    AddRef();
    *object = static_cast<QVCONN::IntegrationCallback*>(this);
    return true;
  }

  void OnSettingsChanged(const wchar_t* const* sections, std::size_t count) override {
    Record("OnSettingsChanged", [&](Json& args) {
      Json list = Json::Array();
      for (std::size_t i = 0; i < count && sections != nullptr; ++i) {
        list.Push(Json::String(Utf8Text(sections[i])));
      }
      args.Add("sections", std::move(list));
    });
  }
  void OnTasksListChanged() override {
    Record("OnTasksListChanged", [](Json&) {});
  }
  void OnTaskStateChanged(const wchar_t* task_id, long state, QVPAR::Params* data,
                          const QVSTD::precise_time_t& time) override {
    Record("OnTaskStateChanged", [&](Json& args) {
      args.Add("task_id", Json::String(Utf8Text(task_id)));
      args.Add("state", Json::Integer(state));
      args.Add("data", EncodeParams(data));
      args.Add("time", Time(time));
    });
  }
  void OnTaskCompletionChanged(const wchar_t* task_id, long percent,
                               const QVSTD::precise_time_t& time) override {
    Record("OnTaskCompletionChanged", [&](Json& args) {
      args.Add("task_id", Json::String(Utf8Text(task_id)));
      args.Add("percent", Json::Integer(percent));
      args.Add("time", Time(time));
    });
  }
  void OnApplicationStateChanged(bool running, QVPAR::Params* reserved,
                                 const QVSTD::precise_time_t& time) override {
    Record("OnApplicationStateChanged", [&](Json& args) {
      args.Add("running", Json::Bool(running));
      args.Add("reserved", EncodeParams(reserved));
      args.Add("time", Time(time));
    });
  }
  void OnEvent(const wchar_t* event_type, QVPAR::Params* params,
               const QVSTD::precise_time_t& time) override {
    Record("OnEvent", [&](Json& args) {
      args.Add("event_type", Json::String(Utf8Text(event_type)));
      args.Add("params", EncodeParams(params));
      args.Add("time", Time(time));
    });
  }
  void OnApplicationPropertiesChanged(const QVSTD::precise_time_t& time) override {
    Record("OnApplicationPropertiesChanged", [&](Json& args) { args.Add("time", Time(time)); });
  }
  void OnRtpStateChanged(long state, long error_code) override {
    Record("OnRtpStateChanged", [&](Json& args) {
      args.Add("state", Json::Integer(state));
      args.Add("error_code", Json::Integer(error_code));
    });
  }

 private:
  // Nothing of the host's goes back into the plug-in.
  void Record(const char* call, const std::function<void(Json&)>& fill) {
    try {
      Json args = Json::Object();
      fill(args);
      records_.Add(call, std::move(args));
    } catch (...) {
      records_.Add("fault", Json::Object({{"where", Json::String(call)},
                                          {"what", Json::String("the call could not be read")}}));
    }
  }

  CallRecords& records_;
};

// The console's receiver of one call's result.
class ResultCallback : public QVCONN::AppGuiCallResult {
 public:
  ResultCallback(CallRecords& records, std::int64_t call) : records_(records), call_(call) {}

  bool QueryInterface(const char* name, void** object) override {
    if (object == nullptr) return false;
    *object = nullptr;
    const std::string_view wanted(name == nullptr ? "" : name);
    if (wanted != "QVSTD::QVBaseQI" && wanted != "QVCONN::AppGuiCallResult") return false;
    AddRef();
    *object = static_cast<QVCONN::AppGuiCallResult*>(this);
    return true;
  }

  void OnResult(long code, QVPAR::Params* result, QVERR::Error* error) override {
    try {
      Json args = Json::Object();
      args.Add("call", Json::Integer(call_));
      args.Add("code", Json::Integer(code));
      args.Add("result", EncodeParams(result));
      args.Add("error", error == nullptr ? Json() : ErrorDocument(*error));
      records_.Add("OnResult", std::move(args));
    } catch (...) {
      records_.Add("fault", Json::Object({{"where", Json::String("OnResult")},
                                          {"what", Json::String("the result could not be read")}}));
    }
  }

 private:
  CallRecords& records_;
  std::int64_t call_;
};

template <class T>
QVSTD::AutoPtr<T> Interface(QVCONN::Connector* connector, const char* name) {
  void* found = nullptr;
  if (!connector->QueryInterface(name, &found) || found == nullptr) return {};
  return QVSTD::AutoPtr<T>(static_cast<T*>(found));
}

}  // namespace

struct PluginHost::Objects {
  platform::HMODULE module = nullptr;
  QVCONN_DeinitFn deinit = nullptr;
  QVSTD::RcClassImpl<AgentCallback>* callback = nullptr;
  std::atomic<bool> integrating{false};
  QVSTD::AutoPtr<QVCONN::Connector> connector;
  QVSTD::AutoPtr<QVCONN::SettingsSynchronizer> settings;
  QVSTD::AutoPtr<QVCONN::SettingsSynchronizer> policy;
  QVSTD::AutoPtr<QVCONN::TaskSettingsSynchronizer2> task_settings;
  QVSTD::AutoPtr<QVCONN::TasksSynchronizer> tasks;
  QVSTD::AutoPtr<QVCONN::AppSynchronizer> app;
  QVSTD::AutoPtr<QVCONN::SettingsModifier> modifier;
  QVSTD::AutoPtr<QVCONN::AppNotificationDefaults> defaults;
  QVSTD::AutoPtr<QVCONN::NetworkList3> network_list;
  QVSTD::AutoPtr<QVCONN::AppGuiCalls> gui;
  std::mutex files_mutex;
  std::map<std::int64_t, QVSTD::AutoPtr<QVCONN::NetworkListItemsFile>> files;
  std::atomic<std::int64_t> next_handle{0};
};

PluginHost::PluginHost() : records_(std::make_unique<CallRecords>()) {}

PluginHost::~PluginHost() {
  if (loaded()) Unload();
}

bool PluginHost::loaded() const {
  std::lock_guard lock(mutex_);
  return objects_ != nullptr;
}

void PluginHost::Fault(const std::string& where, const std::string& what) {
  {
    std::lock_guard lock(mutex_);
    ++faults_;
  }
  records_->Add("fault",
                Json::Object({{"where", Json::String(where)}, {"what", Json::String(what)}}));
}

void PluginHost::Load(const std::filesystem::path& plugin) {
  auto objects = std::make_unique<Objects>();
  objects->module = platform::LoadLibrary(plugin.wstring());
  if (objects->module == nullptr) {
    throw std::runtime_error("cannot load " + plugin.string());
  }
  const auto init = platform::GetProcAddressAs<QVCONN_InitFn>(objects->module, "QVCONN_Init");
  objects->deinit = platform::GetProcAddressAs<QVCONN_DeinitFn>(objects->module, "QVCONN_Deinit");
  const auto create = platform::GetProcAddressAs<QVCONN_CreateConnectorFn>(
      objects->module, "QVCONN_CreateConnector");
  if (init == nullptr || objects->deinit == nullptr || create == nullptr) {
    throw std::runtime_error(plugin.string() + " lacks a connector export");
  }
  QVERR::Error* error = nullptr;
  if (!init(&error)) {
    QVSTD::AutoPtr<QVERR::Error> held(error);
    throw std::runtime_error("QVCONN_Init failed" +
                             (held ? ": " + WriteDocument(ErrorDocument(*held)) : std::string()));
  }
  QVSTD::AutoPtr<QVERR::Error> held(error);
  create(nullptr, nullptr, objects->connector.out(), held.out());
  if (!objects->connector) {
    throw std::runtime_error("QVCONN_CreateConnector failed" +
                             (held ? ": " + WriteDocument(ErrorDocument(*held)) : std::string()));
  }
  QVCONN::Connector* connector = objects->connector.get();
  const auto synchronizer = [&](void (QVCONN::Connector::*get)(QVSTD::QVBaseQI**)) {
    QVSTD::QVBaseQI* found = nullptr;
    (connector->*get)(&found);
    return found;
  };
  objects->settings =
      QVSTD::AutoPtr<QVCONN::SettingsSynchronizer>(static_cast<QVCONN::SettingsSynchronizer*>(
          synchronizer(&QVCONN::Connector::GetSettingsSynchronizer)));
  objects->policy =
      QVSTD::AutoPtr<QVCONN::SettingsSynchronizer>(static_cast<QVCONN::SettingsSynchronizer*>(
          synchronizer(&QVCONN::Connector::GetPolicySynchronizer)));
  objects->task_settings =
      Interface<QVCONN::TaskSettingsSynchronizer2>(connector, "QVCONN::TaskSettingsSynchronizer2");
  objects->tasks =
      QVSTD::AutoPtr<QVCONN::TasksSynchronizer>(static_cast<QVCONN::TasksSynchronizer*>(
          synchronizer(&QVCONN::Connector::GetTasksSynchronizer)));
  objects->app = QVSTD::AutoPtr<QVCONN::AppSynchronizer>(
      static_cast<QVCONN::AppSynchronizer*>(synchronizer(&QVCONN::Connector::GetAppSynchronizer)));
  objects->modifier = Interface<QVCONN::SettingsModifier>(connector, "QVCONN::SettingsModifier");
  objects->defaults =
      Interface<QVCONN::AppNotificationDefaults>(connector, "QVCONN::AppNotificationDefaults");
  objects->network_list = Interface<QVCONN::NetworkList3>(connector, "QVCONN::NetworkList3");
  objects->gui = Interface<QVCONN::AppGuiCalls>(connector, "QVCONN::AppGuiCalls");
  objects->callback = new QVSTD::RcClassImpl<AgentCallback>(*records_);
  std::lock_guard lock(mutex_);
  objects_ = std::move(objects);
}

Json PluginHost::Unload() {
  std::unique_lock calls(calls_);
  std::unique_ptr<Objects> objects;
  {
    std::lock_guard lock(mutex_);
    objects = std::move(objects_);
  }
  Json report = Json::Object();
  if (!objects) {
    std::lock_guard lock(mutex_);
    return report_;
  }
  try {
    if (objects->integrating) objects->connector->StopIntegration();
  } catch (QVERR::Error* error) {
    QVSTD::AutoPtr<QVERR::Error> held(error);
    Fault("connector.StopIntegration", "SDK error " + std::to_string(held->code()));
  } catch (const std::exception& error) {
    Fault("connector.StopIntegration", error.what());
  } catch (...) {
    Fault("connector.StopIntegration", "unknown exception");
  }
  {
    std::lock_guard lock(objects->files_mutex);
    objects->files.clear();
  }
  objects->gui.reset();
  objects->network_list.reset();
  objects->defaults.reset();
  objects->modifier.reset();
  objects->app.reset();
  objects->tasks.reset();
  objects->task_settings.reset();
  objects->policy.reset();
  objects->settings.reset();
  const long connector_release = objects->connector.release()->Release();
  // The host's own reference is the only one the plug-in may leave.
  const long callback_references = objects->callback->reference_count();
  objects->callback->Release();
  objects->deinit();
  // The library stays mapped, as the agent keeps a plug-in for its whole
  // life: threads and exit handlers of the plug-in may still run its code.
  const long live = QVSTD::Runtime().live_objects.load();
  std::int64_t faults = 0;
  {
    std::lock_guard lock(mutex_);
    faults = faults_;
  }
  report.Add("connector_release", Json::Integer(connector_release));
  report.Add("callback_references", Json::Integer(callback_references));
  report.Add("live_objects", Json::Integer(live));
  report.Add("faults", Json::Integer(faults));
  report.Add("clean", Json::Bool(connector_release == 0 && callback_references == 1 && live == 0));
  records_->Add("unload", report);
  std::lock_guard lock(mutex_);
  report_ = report;
  return report;
}

Json PluginHost::Execute(const Json& request) {
  Json answer = Json::Object();
  const Json* id = request.kind() == Json::Kind::kObject ? request.Find("id") : nullptr;
  answer.Add("id", id != nullptr ? *id : Json());
  std::string where;
  try {
    if (request.kind() != Json::Kind::kObject) throw RequestError("a request is an object");
    const Json* object = request.Find("object");
    const Json* op = request.Find("op");
    const Json* args = request.Find("args");
    if (object == nullptr || object->kind() != Json::Kind::kString ||
        object->string().size() > 64 || op == nullptr || op->kind() != Json::Kind::kString ||
        op->string().size() > 64) {
      throw RequestError("\"object\" and \"op\" are names of at most 64 bytes");
    }
    if (args != nullptr && args->kind() != Json::Kind::kObject && !args->is_null()) {
      throw RequestError("\"args\" is an object");
    }
    where = object->string() + "." + op->string();
    const Json empty = Json::Object();
    Json result = Dispatch(object->string(), op->string(),
                           args != nullptr && !args->is_null() ? *args : empty);
    answer.Add("ok", Json::Bool(true));
    answer.Add("result", std::move(result));
  } catch (const RequestError& error) {
    answer.Add("ok", Json::Bool(false));
    answer.Add("refused", Json::String(error.what()));
  } catch (QVERR::Error* error) {
    QVSTD::AutoPtr<QVERR::Error> held(error);
    answer.Add("ok", Json::Bool(false));
    answer.Add("error", held ? ErrorDocument(*held) : Json());
  } catch (const std::exception& error) {
    Fault(where, error.what());
    answer.Add("ok", Json::Bool(false));
    answer.Add("fault", Json::String(error.what()));
  } catch (...) {
    Fault(where, "unknown exception");
    answer.Add("ok", Json::Bool(false));
    answer.Add("fault", Json::String("unknown exception"));
  }
  return answer;
}

Json PluginHost::Dispatch(const std::string& object, const std::string& op, const Json& args) {
  if (object == "host") {
    if (op == "records") {
      return records_->Since(
          NumberOr(args, "after", 0, std::numeric_limits<std::int64_t>::max(), 0),
          static_cast<std::size_t>(NumberOr(args, "limit", 1, 10'000, 1'000)));
    }
    if (op == "wait") {
      const std::string call =
          args.Find("call") ? platform::WideToUtf8(Text(args, "call", 64)) : "";
      const Json* match = args.Find("match");
      if (match != nullptr && match->kind() != Json::Kind::kObject) {
        throw RequestError("\"match\" is an object");
      }
      const Json found = records_->Wait(
          call, match != nullptr ? *match : Json::Object(),
          NumberOr(args, "after", 0, std::numeric_limits<std::int64_t>::max(), 0),
          std::chrono::milliseconds(NumberOr(args, "timeout_ms", 0, 600'000, 10'000)));
      return found;
    }
    if (op == "clock") {
      const std::int64_t advance = NumberOr(args, "advance_seconds", 0, 10LL * 365 * 86'400, 0);
      QVSTD::Runtime().clock_offset_ms.fetch_add(advance * 1000);
      return Time(QVSTD_GetPreciseTime());
    }
    if (op == "counts") {
      Json counts = Json::Object();
      counts.Add("live_objects", Json::Integer(QVSTD::Runtime().live_objects.load()));
      std::lock_guard lock(mutex_);
      counts.Add("faults", Json::Integer(faults_));
      counts.Add("last_record", Json::Integer(records_->last()));
      return counts;
    }
    if (op == "unload") return Unload();
    throw RequestError("unknown operation " + object + "." + op);
  }

  // Calls of the plug-in run side by side, as the agent's threads make
  // them; the unload waits for them.
  std::shared_lock calls(calls_);
  Objects* o = nullptr;
  {
    std::lock_guard lock(mutex_);
    o = objects_.get();
  }
  if (o == nullptr) throw RequestError("the plug-in is not loaded");

  if (object == "connector") {
    if (op == "StartIntegration") {
      o->connector->StartIntegration(o->callback);
      o->integrating = true;
      return Json();
    }
    if (op == "StopIntegration") {
      o->connector->StopIntegration();
      o->integrating = false;
      return Json();
    }
    if (op == "QueryInterface") {
      const std::string name = platform::WideToUtf8(Text(args, "name", 128));
      void* found = nullptr;
      const bool answered = o->connector->QueryInterface(name.c_str(), &found);
      if (found != nullptr) static_cast<QVSTD::QVBaseQI*>(found)->Release();
      return Json::Bool(answered);
    }
  }

  // The lock bookkeeping every section synchroniser offers.
  QVCONN::SettingsSynchronizerBase* base = nullptr;
  QVCONN::SettingsSynchronizer* sections = nullptr;
  if (object == "settings") sections = o->settings.get();
  if (object == "policy") sections = o->policy.get();
  base = sections;
  if (object == "task_settings") base = o->task_settings.get();
  if (base != nullptr) {
    if (op == "LockList") {
      base->LockList(static_cast<long>(NumberOr(args, "reserved", 0, 0xFFFFFFFF, 0)));
      return Json();
    }
    if (op == "UnlockList") {
      base->UnlockList();
      return Json();
    }
    if (op == "LockItem") {
      base->LockItem(Text(args, "name").c_str(),
                     static_cast<long>(NumberOr(args, "reserved", 0, 0xFFFFFFFF, 0)));
      return Json();
    }
    if (op == "UnlockItem") {
      base->UnlockItem(Text(args, "name").c_str());
      return Json();
    }
    if (op == "GetFlags") return Json::Integer(base->GetFlags());
  }
  if (sections != nullptr) {
    if (op == "GetSectionsList") {
      wchar_t** list = nullptr;
      std::size_t count = 0;
      sections->GetSectionsList(&list, &count);
      return WideList(list, count);
    }
    if (op == "GetSection") {
      QVSTD::AutoPtr<QVPAR::Params> data;
      sections->GetSection(Text(args, "section").c_str(),
                           static_cast<long>(NumberOr(args, "reserved", 0, 0xFFFFFFFF, 0)),
                           data.out());
      return EncodeParams(data.get());
    }
    if (op == "PutSection") {
      auto data = Container(args, "data");
      QVSTD::AutoPtr<QVPAR::Params> unsupported;
      sections->PutSection(Text(args, "section").c_str(), data.get(), unsupported.out());
      return Json::Object({{"unsupported", EncodeParams(unsupported.get())}});
    }
    if (op == "DeleteSection")
      return Json::Bool(sections->DeleteSection(Text(args, "section").c_str()));
  }
  if (object == "task_settings" && o->task_settings) {
    auto* t = o->task_settings.get();
    if (op == "GetTasksList") {
      wchar_t** list = nullptr;
      std::size_t count = 0;
      t->GetTasksList(&list, &count);
      return WideList(list, count);
    }
    if (op == "GetTask") {
      wchar_t* type = nullptr;
      QVSTD::AutoPtr<QVSCH::Task> schedule_task;
      QVSTD::AutoPtr<QVPAR::Params> params;
      QVSTD::AutoPtr<QVPAR::Params> info;
      t->GetTask(Text(args, "id").c_str(), &type, schedule_task.out(), params.out(), info.out());
      Json task = Json::Object();
      task.Add("type", type == nullptr ? Json() : Json::String(Utf8Text(type)));
      QVSTD_FreeWSTR(type);
      Json schedule;
      if (schedule_task) {
        QVSTD::AutoPtr<QVSCH::Schedule> held;
        schedule_task->GetSchedule(held.out());
        schedule = Json::Object();
        schedule.Add("type", held ? Json::Integer(held->GetType()) : Json());
      }
      task.Add("schedule", std::move(schedule));
      task.Add("params", EncodeParams(params.get()));
      task.Add("info", EncodeParams(info.get()));
      return task;
    }
    if (op == "PutTask") {
      QVSTD::AutoPtr<QVSCH::Task> schedule_task;
      const Json* schedule = args.Find("schedule");
      if (schedule != nullptr && !schedule->is_null()) {
        if (schedule->kind() != Json::Kind::kObject)
          throw RequestError("\"schedule\" is an object");
        QVSCH_CreateTask(schedule_task.out());
        QVSTD::AutoPtr<QVSCH::Schedule> held;
        QVSCH_CreateEmptySchedule(held.out());
        held->SetType(static_cast<QVSCH::ScheduleType>(NumberOr(*schedule, "type", 0, 1, 0)));
        schedule_task->SetSchedule(held.get());
      }
      auto params = Container(args, "params");
      auto info = Container(args, "info");
      QVSTD::AutoPtr<QVPAR::Params> unsupported_params;
      QVSTD::AutoPtr<QVPAR::Params> unsupported_info;
      t->PutTask(Text(args, "id").c_str(), Text(args, "type").c_str(), schedule_task.get(),
                 params.get(), info.get(), unsupported_params.out(), unsupported_info.out());
      return Json::Object({{"unsupported_params", EncodeParams(unsupported_params.get())},
                           {"unsupported_info", EncodeParams(unsupported_info.get())}});
    }
    if (op == "DeleteTask") return Json::Bool(t->DeleteTask(Text(args, "id").c_str()));
    if (op == "GenerateTaskId") {
      wchar_t* id = args.Find("reserved") ? t->GenerateTaskId(Text(args, "reserved").c_str())
                                          : t->GenerateTaskId();
      Json text = id == nullptr ? Json() : Json::String(Utf8Text(id));
      QVSTD_FreeWSTR(id);
      return text;
    }
  }
  if (object == "tasks" && o->tasks) {
    if (op == "GetTaskStatus") {
      long state = 0;
      QVSTD::AutoPtr<QVPAR::Params> data;
      QVSTD::precise_time_t time;
      o->tasks->GetTaskStatus(Text(args, "id").c_str(), &state, data.out(), &time);
      return Json::Object({{"state", Json::Integer(state)},
                           {"data", EncodeParams(data.get())},
                           {"time", Time(time)}});
    }
    if (op == "GetTaskCompletion") {
      long percent = 0;
      QVSTD::precise_time_t time;
      o->tasks->GetTaskCompletion(Text(args, "id").c_str(), &percent, &time);
      return Json::Object({{"percent", Json::Integer(percent)}, {"time", Time(time)}});
    }
    if (op == "SendTaskAction") {
      o->tasks->SendTaskAction(Text(args, "id").c_str(),
                               static_cast<long>(Number(args, "action", -1, 0xFFFF)));
      return Json();
    }
  }
  if (object == "app" && o->app) {
    if (op == "GetAppStatus") {
      long status = 0;
      QVSTD::AutoPtr<QVPAR::Params> reserved;
      QVSTD::precise_time_t time;
      o->app->GetAppStatus(&status, reserved.out(), &time);
      return Json::Object({{"status", Json::Integer(status)}, {"time", Time(time)}});
    }
    if (op == "GetAppStatistics") {
      auto reserved = Container(args, "reserved");
      QVSTD::AutoPtr<QVPAR::Params> statistics;
      o->app->GetAppStatistics(reserved.get(), statistics.out());
      return EncodeParams(statistics.get());
    }
    if (op == "AppAction") {
      auto reserved = Container(args, "reserved");
      o->app->AppAction(static_cast<long>(Number(args, "action", -1, 0xFFFF)), reserved.get());
      return Json();
    }
    if (op == "GetAppProperties") {
      QVSTD::AutoPtr<QVPAR::Params> properties;
      o->app->GetAppProperties(properties.out());
      return EncodeParams(properties.get());
    }
    if (op == "GetRtpState") {
      long state = 0;
      long reserved = 0;
      o->app->GetRtpState(&state, &reserved);
      return Json::Object({{"state", Json::Integer(state)}, {"reserved", Json::Integer(reserved)}});
    }
  }
  if (object == "modifier" && o->modifier && op == "ModifySettings") {
    o->modifier->ModifySettings(Text(args, "section").c_str());
    return Json();
  }
  if (object == "defaults" && o->defaults && op == "GetDefaults") {
    QVSTD::AutoPtr<QVPAR::Params> data;
    o->defaults->GetDefaults(data.out());
    return EncodeParams(data.get());
  }
  if (object == "network_list" && o->network_list) {
    auto* list = o->network_list.get();
    if (op == "GetItem") {
      QVSTD::AutoPtr<QVPAR::Params> params;
      list->GetItem(Text(args, "list").c_str(), Text(args, "item").c_str(), params.out());
      return EncodeParams(params.get());
    }
    if (op == "GetItemsList") {
      wchar_t** ids = nullptr;
      std::size_t count = 0;
      list->GetItemsList(Text(args, "list").c_str(),
                         static_cast<std::int32_t>(NumberOr(args, "position", 0, 0x7FFFFFFF, 0)),
                         static_cast<std::int32_t>(NumberOr(args, "count", 0, 0x7FFFFFFF, 0)), &ids,
                         &count);
      return WideList(ids, count);
    }
    if (op == "DoAction") {
      const Json& ids = Arg(args, "ids");
      if (ids.kind() != Json::Kind::kArray || ids.elements().size() > 10'000) {
        throw RequestError("\"ids\" is a list of at most 10000 texts");
      }
      std::vector<std::wstring> texts;
      for (const Json& item : ids.elements()) {
        try {
          texts.push_back(WideText(item, "ids", 4096));
        } catch (const DocumentError& error) {
          throw RequestError(error.what());
        }
      }
      std::vector<const wchar_t*> pointers;
      for (const auto& text : texts) pointers.push_back(text.c_str());
      list->DoAction(Text(args, "list").c_str(), Text(args, "action").c_str(), pointers.data(),
                     pointers.size());
      return Json();
    }
    if (op == "GetItemFile" || op == "GetItemPackedFile") {
      QVSTD::AutoPtr<QVCONN::NetworkListItemsFile> file;
      if (op == "GetItemFile") {
        list->GetItemFile(Text(args, "list").c_str(), Text(args, "item").c_str(), file.out());
      } else {
        list->GetItemPackedFile(Text(args, "list").c_str(), Text(args, "item").c_str(), file.out());
      }
      if (!file) return Json();
      const std::int64_t handle = ++o->next_handle;
      std::lock_guard lock(o->files_mutex);
      if (o->files.size() >= 64) throw RequestError("too many item files open");
      o->files.emplace(handle, std::move(file));
      return Json::Object({{"file", Json::Integer(handle)}});
    }
  }
  if (object == "file") {
    const std::int64_t handle = Number(args, "file", 1, std::numeric_limits<std::int64_t>::max());
    QVSTD::AutoPtr<QVCONN::NetworkListItemsFile> file;
    {
      std::lock_guard lock(o->files_mutex);
      const auto found = o->files.find(handle);
      if (found == o->files.end()) throw RequestError("no such item file");
      file = found->second;
      if (op == "Release") {
        o->files.erase(found);
        return Json();
      }
    }
    if (op == "GetFileInfo") {
      QVSTD::AutoPtr<QVPAR::Params> info;
      file->GetFileInfo(info.out());
      return EncodeParams(info.get());
    }
    if (op == "GetFileChunk") {
      const auto size = static_cast<std::int32_t>(Number(args, "size", 0, 1 << 20));
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
      std::int32_t written = 0;
      const long code =
          file->GetFileChunk(Number(args, "start", 0, std::numeric_limits<std::int64_t>::max()),
                             buffer.empty() ? nullptr : buffer.data(), size, &written);
      if (written < 0 || written > size) written = 0;
      return Json::Object(
          {{"code", Json::Integer(code)},
           {"written", Json::Integer(written)},
           {"data", Json::String(ToHex(buffer.data(), static_cast<std::size_t>(written)))}});
    }
  }
  if (object == "gui" && o->gui) {
    if (op == "Call") {
      const std::int64_t call = ++o->next_handle;
      auto params = Container(args, "params");
      QVSTD::AutoPtr<ResultCallback> result(
          new QVSTD::RcClassImpl<ResultCallback>(*records_, call));
      o->gui->Call(Text(args, "name", 256).c_str(), Text(args, "connection", 256).c_str(),
                   result.get(), params.get());
      return Json::Object({{"call", Json::Integer(call)}});
    }
    if (op == "CloseConnection") {
      o->gui->CloseConnection(Text(args, "connection", 256).c_str());
      return Json();
    }
  }
  throw RequestError("unknown operation " + object + "." + op);
}

}  // namespace nodrel::host
