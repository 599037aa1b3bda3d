/*
 * Turns the cloud's task list into recorded, answered tasks, and reports isolation and prevention
 * changes as events. ProcessResponse fetches and parses the list, and HandleElement takes each
 * element through header checks, the task store and acceptance before RunTask dispatches it by
 * type. Exceptions from a running task decide its end: a final answer, or a retry when a later
 * list carries it again. The store is what ties the passes together, since it tells new, retrying,
 * expired and processed tasks apart. The signal handlers work beside this path and share only
 * Publish with it.
 */
#include "velta/mdr/mdr_agent.h"

#include <cpprest/json.h>

#include "extlib/cctool/include/cctool/serialization/json_container.h"
#include "platform/base/text.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/prevention_settings.h"
#include "velta/detail/settings_manager.h"
#include "velta/mdr/mdr_log.h"

namespace VELTA::BL {

namespace task = Messages::MDR::task;

const logging::logger& MdrLogger() {
  static const logging::logger logger = logging::log_manager::default_manager().get_logger("mdr");
  return logger;
}

namespace {

// Serves any settings type that Settings::Serialize accepts. A container that cannot give its
// bytes raises, so no caller publishes an empty or partial text.
template <class S>
std::string SettingsText(const S& settings) {
  auto container = cctool::Serialization::Json::NewContainer();
  Settings::Serialize(settings, *container);
  cctool::Serialization::ByteVector bytes;
  if (!container->GetBinary(bytes, false))
    throw std::runtime_error("cannot serialize settings to JSON");
  return std::string(bytes.begin(), bytes.end());
}

// Task lists nest a few levels; deeper ones are refused before the parser
// recurses into them.
constexpr int kMaxTaskListNesting = 32;

// Counts open brackets in one pass without recursion, so the check itself cannot exhaust the
// stack. With limit 32, the 33rd bracket open at once returns false. Whether brackets match is
// left to the parser.
bool NestsWithin(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // Brackets inside strings do not count, so the string's end must be found exactly. A
      // backslash covers just the next character: in "a\"[" the escaped quote does not close the
      // string and the bracket is ignored.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

// Accepts an integer from 0 to max, or a fractional number that lands in that range once cut to a
// whole one. Negative integers match neither branch and reach the throw. A value that is no number
// raises json_exception from as_number, so callers need one catch for both.
std::uint64_t MdrUnsigned(const web::json::value& value, std::uint64_t max) {
  const web::json::number& number = value.as_number();
  if (number.is_uint64()) {
    if (number.to_uint64() <= max) return number.to_uint64();
  } else if (!number.is_integral()) {
    const double whole = number.to_double();
    // Comparing with max + 1 before the cast keeps the conversion defined and admits fractions
    // just above max: with max 4294967295, 4294967295.5 gives 4294967295, while 4294967296.0 is
    // refused.
    if (whole >= 0 && whole < static_cast<double>(max) + 1)
      return static_cast<std::uint64_t>(whole);
  }
  throw web::json::json_exception("a number parameter is out of range");
}

// The id also names the task's record file, so path separators, wildcards, control characters and
// the two dot folders are refused. The limit of 200 counts bytes, not characters.
bool IsValidTaskId(const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.size() > 200) return false;
  // Taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fail the
  // control-character test.
  for (unsigned char c : id) {
    if (c < 0x20 ||
        std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  // Windows drops a trailing dot or space from a file name, so "a." and "a" would otherwise share
  // one record.
  return id.back() != '.' && id.back() != ' ';
}

web::json::value ReadMdrTaskList(const std::string& text) {
  if (!NestsWithin(text, kMaxTaskListNesting))
    throw web::json::json_exception("nested too deeply");
  web::json::value document = web::json::value::parse(text);
  // Valid JSON of another shape raises the same type as a parse error, so callers handle both
  // alike.
  if (!document.is_array()) throw web::json::json_exception("not an array");
  return document;
}

std::string MdrSettingsText(const Settings::NetworkIsolationSettings& settings) {
  return SettingsText(settings);
}

std::string MdrSettingsText(const Settings::PreventionSettings& settings) {
  return SettingsText(settings);
}

MdrAgent::MdrAgent(telemetry::broker::EventProcessor& broker, std::string tasks_folder,
                   MdrAgentHost& host)
    : broker_(broker), host_(host), store_(std::move(tasks_folder)) {
  auto& commutator = host_.GetSignalCommutator();
  MDR_LOG(500) << "Network Isolation: registering 'Network Isolation Disabled' handler...";
  // The handlers capture this, so each connection is kept for the destructor to cut.
  connections_.push_back(commutator.Subscribe(
      [this](const signals::NetworkIsolationDisabled& s) { OnNetworkIsolationDisabled(s); }));
  MDR_LOG(500) << "Network Isolation: registering 'Network Isolation Enabled' handler...";
  connections_.push_back(commutator.Subscribe(
      [this](const signals::NetworkIsolationEnabled& s) { OnNetworkIsolationEnabled(s); }));
  MDR_LOG(500) << "Network Isolation: registering 'Prevention Service Enabled' handler...";
  connections_.push_back(commutator.Subscribe(
      [this](const signals::PreventionServiceEnabled& s) { OnPreventionServiceEnabled(s); }));
  MDR_LOG(500) << "Network Isolation: registering 'Prevention Service Disabled' handler...";
  connections_.push_back(commutator.Subscribe(
      [this](const signals::PreventionServiceDisabled& s) { OnPreventionServiceDisabled(s); }));
  MDR_LOG(500) << "MDR agent is running...";
}

MdrAgent::~MdrAgent() {
  MDR_LOG(500) << "Network Isolation: disconnecting event/signal handlers...";
  // Done in the body, while the members are still alive, because a handler uses broker_ and host_.
  for (auto& connection : connections_) connection.Disconnect();
  MDR_LOG(500) << "MDR agent stopped.";
}

std::size_t MdrAgent::DiscardExpiredTasks() {
  return store_.DiscardExpired();
}

void MdrAgent::Publish(std::shared_ptr<telemetry::events::BaseEvent> event) {
  broker_.Process(std::static_pointer_cast<telemetry::broker::Event>(std::move(event)));
}

// An untrusted or ill-formed response is raised again after logging, and none of its tasks run.
// Only the untrusted case also publishes an event.
void MdrAgent::ProcessResponse(ozu::IServiceLocator* client, IQelService& service,
                               const MdrRequestKey& machine_id) {
  std::string text;
  try {
    text = service.FetchTrustedMdrTasks(machine_id);
  } catch (const lumetrica::MDR::untrusted& e) {
    MDR_LOG(300) << "Untrusted response.";
    Publish(std::make_shared<task::untrusted>(e.md5(), std::string(e.what())));
    throw;
  }
  MDR_LOG(500) << "Qel response: " << text;
  web::json::value document;
  try {
    document = ReadMdrTaskList(text);
  } catch (const web::json::json_exception&) {
    MDR_LOG(300) << "Ill formed JSON.";
    throw;
  }
  // The elements are references into document, which outlives the loop.
  for (const auto& element : document.as_array()) HandleElement(client, element);
}

void MdrAgent::HandleElement(ozu::IServiceLocator* client, const web::json::value& element) {
  if (!element.has_field("task_type")) {
    MDR_LOG(300) << "Task type is missing.";
    return;
  }
  if (!element.has_field("task_id")) {
    MDR_LOG(300) << "Task ID is missing.";
    return;
  }
  // A mistyped type or id is passed over as a missing one: the other tasks
  // of the list still run.
  const web::json::value& type = element.at("task_type");
  // An integer beyond 32 bits, such as 3000000000, is passed over here, before as_integer reads
  // it.
  if (!type.is_integer() || !type.as_number().is_int32()) {
    MDR_LOG(300) << "Task type is not an integer.";
    return;
  }
  const web::json::value& id = element.at("task_id");
  if (!id.is_string()) {
    MDR_LOG(300) << "Task ID is not a string.";
    return;
  }
  Task t;
  t.type = type.as_integer();
  t.id = id.as_string();
  // Borrowed from the parsed list: a Task must not be kept beyond this call.
  t.element = &element;
  if (!IsValidTaskId(t.id)) {
    MDR_LOG(300) << "Task ID is invalid: id = " << t.id;
    return;
  }

  // Asked before expiry, so a finished task that is listed again gets no second answer, not even a
  // time-out.
  if (store_.IsProcessed(t.id)) {
    MDR_LOG(500) << "Task already processed: id = " << t.id;
    return;
  }
  // Only a task recorded by an earlier pass can expire. It is marked processed before the event
  // goes out, so a throw from Publish does not leave it open.
  if (store_.Contains(t.id) && store_.IsExpired(t.id)) {
    store_.MarkProcessed(t.id);
    MDR_LOG(400) << "Task expired: id = " << t.id;
    Publish(task::MakeTimeout(t.type, t.id));
    return;
  }
  try {
    t.ttl = kDefaultTtl;
    if (element.has_field("task_timeout")) {
      const auto timeout =
          static_cast<std::uint32_t>(MdrUnsigned(element.at("task_timeout"), UINT32_MAX));
      // The test is on the cut value: 600.9 gives 600, while 0, 0.5 or a missing field keeps
      // kDefaultTtl.
      if (timeout != 0) t.ttl = timeout;
    }
  } catch (const web::json::json_exception& e) {
    // A task never seen before is recorded first, so that its answer comes
    // once and after its acceptance.
    if (!store_.Contains(t.id)) {
      // The task's own time-out could not be read, so the record takes the default.
      store_.Accept(t.id, kDefaultTtl);
      MDR_LOG(400) << "Task accepted: id = " << t.id << ", type = " << t.type;
      Publish(task::MakeAccepted(t.type, t.id));
    }
    store_.MarkProcessed(t.id);
    MDR_LOG(200) << "Task failed: id = " << t.id << ", invalid parameters: " << e.what();
    Publish(task::MakeInvalidParameters(t.type, t.id, e.what()));
    return;
  }
  // A task kept for retry is already in the store: it is not announced again, and a changed
  // task_timeout does not replace the recorded one.
  if (!store_.Contains(t.id)) {
    store_.Accept(t.id, t.ttl);
    MDR_LOG(400) << "Task accepted: id = " << t.id << ", type = " << t.type;
    Publish(task::MakeAccepted(t.type, t.id));
  }
  RunTask(client, t);
}

// Leaves the task unprocessed and publishes nothing, so the next list that carries it runs it
// again until it expires. The first failure is logged at 400 and repeats at 500, which keeps a
// long wait out of the ordinary log.
void MdrAgent::Retry(const Task& t, const std::exception& error) {
  if (!store_.IsRetrying(t.id)) {
    store_.MarkRetrying(t.id);
    MDR_LOG(400) << "Task failed: id = " << t.id << ", error = " << error.what();
  } else {
    MDR_LOG(500) << "Task failed: id = " << t.id << ", error = " << error.what();
  }
}

// For errors that have an answer of their own: the task is closed with the given result event
// instead of the general failed one.
void MdrAgent::Completed(const Task& t, const std::exception& error,
                         std::shared_ptr<telemetry::events::BaseEvent> result) {
  store_.MarkProcessed(t.id);
  MDR_LOG(400) << "Task completed: id = " << t.id << ", error = " << error.what();
  Publish(std::move(result));
}

// Maps each exception to an outcome. The std::exception clause must stay last, since it would
// catch the specific ones too. On a normal return nothing is marked or published here; that is
// left to the function that ran.
void MdrAgent::RunTask(ozu::IServiceLocator* client, const Task& t) {
  try {
    switch (t.type) {
      case task::kGetFile:
        RunGetFile(client, t);
        return;
      case task::kIsolateHost:
        RunIsolateHost(t);
        return;
      case task::kRevealHost:
        RunRevealHost(t);
        return;
      case task::kRemoveRegistry:
        RunRemoveRegistry(t);
        return;
      case task::kDumpMemory:
        RunDumpMemory(client, t);
        return;
      default:
        // An unsupported type is accepted but not marked processed, so each later list logs it
        // again until it expires and gets a time-out answer.
        MDR_LOG(300) << "Task type " << t.type << " unsupported: id = " << t.id;
        return;
    }
  } catch (const web::json::json_exception& e) {
    store_.MarkProcessed(t.id);
    MDR_LOG(200) << "Task failed: id = " << t.id << ", invalid parameters: " << e.what();
    Publish(task::MakeInvalidParameters(t.type, t.id, e.what()));
  } catch (const MDR::not_found& e) {
    switch (t.type) {
      case task::kGetFile:
        Completed(t, e, std::make_shared<task::get_file::file_not_found>(t.id));
        return;
      case task::kDumpMemory:
        Completed(t, e, std::make_shared<task::dump_memory::process_not_found>(t.id));
        return;
      case task::kRemoveRegistry:
        Completed(t, e, std::make_shared<task::remove_registry::path_not_found>(t.id));
        return;
      default:
        break;
    }
    // Reached by types with no not-found answer. The call is explicit because an exception thrown
    // again from here would not enter the clauses below.
    Failed(t, e);
  } catch (const MDR::file_too_large& e) {
    switch (t.type) {
      case task::kGetFile:
        Completed(t, e,
                  std::make_shared<task::get_file::file_too_large>(t.id, std::nullopt, e.size(),
                                                                   std::nullopt));
        return;
      case task::kDumpMemory:
        Completed(t, e, std::make_shared<task::dump_memory::file_too_large>(t.id, e.size()));
        return;
      default:
        break;
    }
    Failed(t, e);
  } catch (const MDR::sharing_violation& e) {
    // Another process may release the file later, so these two types wait for a further list; for
    // the rest it is a final failure.
    if (t.type == task::kGetFile || t.type == task::kDumpMemory) {
      Retry(t, e);
      return;
    }
    Failed(t, e);
  } catch (const MDR::timeout& e) {
    // Only a file fetch is retried after a time-out; a memory dump that times out fails for good.
    if (t.type == task::kGetFile) {
      Retry(t, e);
      return;
    }
    Failed(t, e);
  } catch (const std::exception& e) {
    Failed(t, e);
  }
}

// Closes the task before it publishes, then picks the failed event of the task's type. A type
// without one is closed with no event.
void MdrAgent::Failed(const Task& t, const std::exception& error) {
  store_.MarkProcessed(t.id);
  MDR_LOG(400) << "Task failed: id = " << t.id << ", error = " << error.what();
  const std::string text = error.what();
  switch (t.type) {
    case task::kGetFile:
      Publish(std::make_shared<task::get_file::failed>(t.id, text));
      return;
    case task::kIsolateHost:
      Publish(std::make_shared<task::isolate_host::failed>(t.id, text));
      return;
    case task::kRevealHost:
      Publish(std::make_shared<task::reveal_host::failed>(t.id, text));
      return;
    case task::kRemoveRegistry:
      Publish(std::make_shared<task::remove_registry::failed>(t.id, text));
      return;
    case task::kDumpMemory:
      Publish(std::make_shared<task::dump_memory::failed>(t.id, text));
      return;
    default:
      return;
  }
}

// ---- state reports -------------------------------------------------------------------------

void MdrAgent::OnNetworkIsolationEnabled(const signals::NetworkIsolationEnabled& signal) {
  // A signal without settings is reported with default-constructed ones, so the event still
  // carries a full settings text.
  const Settings::NetworkIsolationSettings settings =
      signal.settings ? *signal.settings : Settings::NetworkIsolationSettings{};
  Publish(std::make_shared<task::isolate_host_edr::applied>(MdrSettingsText(settings)));
}

void MdrAgent::OnNetworkIsolationDisabled(const signals::NetworkIsolationDisabled& signal) {
  Settings::NetworkIsolationSettings settings;
  // The settings come from the manager, not from the signal. If they cannot be read, neither the
  // profile events nor the final one is published.
  if (!host_.GetSettingsManager().GetSettings(settings)) return;
  MDR_LOG(500) << "Network Isolation: looking for a MDR profile...";
  const std::wstring prefix = platform::Utf8ToWide(kProfilePrefix);
  for (const auto& profile : settings.Exclusions.Get()) {
    // rfind from position 0 is a starts-with test. What follows the prefix is the task id: a name
    // made of the prefix and "42" gives "42", and the bare prefix gives an empty id.
    if (!profile || profile->Name.rfind(prefix, 0) != 0) continue;
    MDR_LOG(500) << "Network Isolation: MDR profile = " << platform::WideToUtf8(profile->Name)
                 << ", revision = " << platform::WideToUtf8(profile->Description);
    const std::string id = profile->Name.size() > prefix.size()
                               ? platform::WideToUtf8(profile->Name.substr(prefix.size()))
                               : std::string();
    // A time-out publishes two events for each matching profile, 7 and then 8; any other cause
    // publishes 9 alone.
    if (signal.byTimeout) {
      Publish(std::make_shared<task::isolate_host::revealed>(id, 7));
      MDR_LOG(400) << "Task discarded: id " << id;
      Publish(std::make_shared<task::isolate_host::revealed>(id, 8));
    } else {
      MDR_LOG(400) << "Task discarded: id " << id;
      Publish(std::make_shared<task::isolate_host::revealed>(id, 9));
    }
  }
  // Sent once per signal, also when no profile matched.
  Publish(std::make_shared<task::isolate_host_edr::turned_off>(MdrSettingsText(settings),
                                                               signal.byTimeout));
}

void MdrAgent::OnPreventionServiceEnabled(const signals::PreventionServiceEnabled& signal) {
  const Settings::PreventionSettings settings =
      signal.settings ? *signal.settings : Settings::PreventionSettings{};
  Publish(std::make_shared<task::prevent_edr::applied>(MdrSettingsText(settings)));
}

void MdrAgent::OnPreventionServiceDisabled(const signals::PreventionServiceDisabled& signal) {
  const Settings::PreventionSettings settings =
      signal.settings ? *signal.settings : Settings::PreventionSettings{};
  Publish(std::make_shared<task::prevent_edr::turned_off>(MdrSettingsText(settings), false));
}

}  // namespace VELTA::BL
