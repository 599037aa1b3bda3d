#include "velta/etw/relogger.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <thread>

#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/etw/relogger.h"
#include "platform/fs/file.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"
#include "tool/system/winreg.h"
#include "tool/system_audit/convertor.h"
#include "velta/etw/session_log.h"
#include "velta/messages/event.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/ummon_messages.h"

namespace VELTA::BL {

using namespace session_log;
namespace etw_api = platform::etw;

namespace {

constexpr wchar_t kReloggerEnvironmentKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";

class PayloadWriter {
 public:
  void U32(std::uint32_t value) { Raw(&value, sizeof(value)); }
  void U64(std::uint64_t value) { Raw(&value, sizeof(value)); }
  // NUL-terminated UTF-16LE.
  void Text(const std::wstring& text) {
    const std::vector<std::uint8_t> units = platform::Utf16LeEncode(text, true);
    bytes_.insert(bytes_.end(), units.begin(), units.end());
  }
  void Time(std::uint64_t time_since_1970) {
    Text(system_audit::convertor::time_to_iso_wstring(time_since_1970));
  }
  void Hex(const std::vector<std::uint8_t>& data) {
    Text(system_audit::convertor::to_hex_wstring(data));
  }
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  void Raw(const void* data, std::size_t size) {
    // Little-endian on every platform the service runs on.
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  std::vector<std::uint8_t> bytes_;
};

std::uint64_t UniqueIdOr(const std::shared_ptr<system_audit::runtime_process_info>& process) {
  return process ? process->unique_pid() : ~std::uint64_t{0};
}

std::wstring VersionText(const std::wstring& text, std::uint64_t number) {
  if (!text.empty()) return text;
  return platform::Utf8ToWide(system_audit::convertor::version_to_string(number));
}

std::wstring HexOrZeros(const std::vector<std::uint8_t>& data, std::size_t digits) {
  if (data.empty()) return std::wstring(digits, L'0');
  return system_audit::convertor::to_hex_wstring(data);
}

std::string HrText(HRESULT hr) {
  return Hex(static_cast<std::uint32_t>(hr));
}

// The ETW callback of the relogger: every event of the session is written
// unchanged.
class EtwTraceEventCallback : public etw_api::ITraceEventCallback {
 public:
  HRESULT OnBeginProcessTrace(etw_api::ITraceEvent*, etw_api::ITraceRelogger*) override {
    Log(kInfo, "Relogger : begin process trace");
    return S_OK;
  }
  HRESULT OnFinalizeProcessTrace(etw_api::ITraceRelogger*) override {
    Log(kInfo, "Relogger : finalize process trace");
    return S_OK;
  }
  HRESULT OnEvent(etw_api::ITraceEvent* event, etw_api::ITraceRelogger* relogger) override {
    relogger->Inject(event);
    return S_OK;
  }
};

struct ReloggerSwitches {
  bool enabled = false;
  std::wstring folder;
};

ReloggerSwitches ReadReloggerSwitches() {
  ReloggerSwitches switches;
  HKEY key = nullptr;
  if (platform::registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kReloggerEnvironmentKey, 0,
                                       platform::registry::KEY_READ, &key) == ERROR_SUCCESS) {
    const winapi::scoped_reg_key scoped(key);
    try {
      switches.enabled = winapi::reg_query_number(key, L"EnableRelogging").value_or(0) != 0;
    } catch (const std::exception& e) {
      Log(kDebug, std::string("Unable to read EnableRelogging parameter: ") + e.what());
    }
    try {
      bool found = false;
      switches.folder = winapi::reg_query_value(key, L"ReloggingPath", found);
    } catch (const std::exception& e) {
      Log(kDebug, std::string("Unable to read ReloggingPath parameter: ") + e.what());
    }
  }
  Log(kInfo, std::string("EnableRelogging=") + (switches.enabled ? "1" : "0"));
  Log(kInfo, "ReloggingPath=" + (switches.folder.empty() ? std::string("<empty>")
                                                         : platform::WideToUtf8(switches.folder)));
  return switches;
}

[[noreturn]] void RaiseHr(HRESULT hr, const char* text) {
  Log(kError, std::string(text) + HrText(hr));
  throw error::HresultException(hr, __FILE__, __LINE__, text);
}

}  // namespace

std::vector<std::uint8_t> ReloggerPayload(const Messages::ConsoleKeyboardInput& message) {
  PayloadWriter out;
  out.Time(message.TimeStamp());
  out.U64(UniqueIdOr(message.process()));
  out.U64(UniqueIdOr(message.parentProcess()));
  out.U64(UniqueIdOr(message.grandParentProcess()));
  out.U32(static_cast<std::uint32_t>(message.inputType()));
  out.Text(message.info().text);
  return out.Take();
}

std::vector<std::uint8_t> ReloggerPayload(const Messages::AccountLogon& message) {
  const Messages::AccountLogon::Data& data = message.data();
  PayloadWriter out;
  out.Time(message.TimeStamp());
  out.U64(data.TargetLogonId);
  out.U32(data.SessionId);
  out.Text(data.TargetDomainName + L"\\" + data.TargetUserName);
  out.U32(data.Administrator ? 1 : 2);
  out.U32(data.LogonType);
  return out.Take();
}

std::vector<std::uint8_t> ReloggerPayload(const Messages::FileChanged& message) {
  const system_audit::image_info& image = message.file();
  PayloadWriter out;
  out.Time(message.TimeStamp());
  out.U64(UniqueIdOr(message.process()));
  out.Hex(image.image_hash());
  out.U32(static_cast<std::uint32_t>(message.operation()));
  out.Hex(message.previous_id());
  out.U32(message.operation() == 5 ? 1 : 0);
  out.U32(image.pe_type());
  out.Text(image.file_path());
  out.U64(image.file_size());
  out.U32(image.file_attributes());
  out.U64(image.creation_time());
  out.U64(image.last_write_time());
  out.Text(image.product_name());
  out.Text(VersionText(image.file_version_string(), image.file_version()));
  out.Text(image.vendor_name());
  out.Text(image.file_description());
  out.Text(VersionText(image.product_version_string(), image.product_version()));
  out.Text(HexOrZeros(image.image_hash_md5(), 32));
  out.Text(HexOrZeros(image.image_hash_sha256(), 64));
  out.U32(image.sigflags());
  out.U64(image.signature_time());
  out.Text(image.certificate_chains());
  out.U32(static_cast<std::uint32_t>(image.zone_id()));
  out.Text(image.original_file_name());
  out.Text(message.previous_path());
  out.Text(image.file_description());
  return out.Take();
}

std::vector<std::uint8_t> ReloggerEventLogPayload(std::uint64_t time, std::uint32_t value,
                                                  const std::wstring& first,
                                                  const std::wstring& second) {
  PayloadWriter out;
  out.Time(time);
  out.U32(value);
  out.Text(first);
  out.Text(second);
  return out.Take();
}

// The end of the processing thread, shared with it so that a thread still
// running after the wait may outlive the relogger object.
struct ReloggerThreadEnd {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

struct EtwRelogger::Session {
  TRACEHANDLE stream = 0;
  std::shared_ptr<etw_api::ITraceRelogger> relogger;
  std::shared_ptr<etw_api::ITraceEventCallback> callback;
  std::thread thread;
  std::shared_ptr<ReloggerThreadEnd> end = std::make_shared<ReloggerThreadEnd>();

  // Cancels the processing and waits up to `wait_ms` for its thread.
  void Finish(std::uint32_t wait_ms) {
    const HRESULT hr = relogger->Cancel();
    if (FAILED(hr)) Log(kError, "Unable to stop processing of relogging: hr=0x" + HrText(hr));
    Log(kInfo, "Relogger canceled");
    if (!thread.joinable()) return;
    std::unique_lock lock(end->mutex);
    const bool ended =
        end->cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return end->done; });
    lock.unlock();
    if (ended) {
      thread.join();
    } else {
      thread.detach();  // it keeps its own references
    }
  }
};

EtwRelogger::EtwRelogger(std::wstring session_name) : session_name_(std::move(session_name)) {
  const ReloggerSwitches switches = ReadReloggerSwitches();
  enabled_ = switches.enabled && !switches.folder.empty();
}

EtwRelogger::~EtwRelogger() {
  stop_relogging();
}

bool EtwRelogger::is_relogging_enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::wstring EtwRelogger::OutputPath(const std::wstring& folder, const SYSTEMTIME& utc) {
  std::wstring path = folder;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
  wchar_t name[64];
  std::swprintf(name, std::size(name), L"events-%04u-%02u-%02uT%02u-%02u-%02u.%04uZ.etl",
                unsigned{utc.wYear}, unsigned{utc.wMonth}, unsigned{utc.wDay}, unsigned{utc.wHour},
                unsigned{utc.wMinute}, unsigned{utc.wSecond}, unsigned{utc.wMilliseconds});
  return path + name;
}

std::wstring EtwRelogger::output_path() const {
  std::lock_guard lock(mutex_);
  return output_path_;
}

std::size_t EtwRelogger::delayed_count() const {
  std::lock_guard lock(mutex_);
  return delayed_.size();
}

void EtwRelogger::start_relogging() {
  if (!is_relogging_enabled()) {
    Log(kInfo, "Relogger not enabled");
    return;
  }
  std::lock_guard inject_lock(inject_mutex_);
  try {
    const ReloggerSwitches switches = ReadReloggerSwitches();
    const std::wstring path = OutputPath(switches.folder, platform::GetSystemTime());
    const std::wstring folder = path.substr(0, path.find_last_of(L"\\/"));
    if (!folder.empty() && !platform::fs::PathExists(folder)) platform::fs::CreateDirectories(folder);
    {
      // A new relogger object replaces the previous one.
      std::shared_ptr<Session> previous;
      {
        std::lock_guard lock(mutex_);
        previous = std::move(session_);
      }
      if (previous) previous->Finish(kStopWaitMs);
    }
    auto session = std::make_shared<Session>();
    session->callback = std::make_shared<EtwTraceEventCallback>();
    session->relogger = etw_api::create_trace_relogger();
    if (!session->relogger) RaiseHr(E_POINTER, "Unable to create instance of relogger: hr=0x");
    HRESULT hr = session->relogger->RegisterCallback(session->callback);
    if (FAILED(hr)) RaiseHr(hr, "Unable to register callback of relogger: hr=0x");
    hr = session->relogger->AddRealtimeTraceStream(session_name_.c_str(), nullptr,
                                                   &session->stream);
    if (FAILED(hr)) RaiseHr(hr, "Unable to add realtime trace stream to relogger: hr=0x");
    hr = session->relogger->SetOutputFilename(path.c_str());
    if (FAILED(hr)) RaiseHr(hr, "Unable to set output file name for relogger: hr=0x");
    hr = session->relogger->SetCompressionMode(1);
    if (FAILED(hr)) Log(kWarning, "Unable to set compression mode for relogger: hr=0x" + HrText(hr));
    session->thread = std::thread([relogger = session->relogger, end = session->end] {
      const HRESULT result = relogger->ProcessTrace();
      if (FAILED(result)) Log(kError, "Unable to start process of relogging: hr=0x" + HrText(result));
      std::lock_guard done_lock(end->mutex);
      end->done = true;
      end->cv.notify_all();
    });
    std::deque<std::shared_ptr<telemetry::broker::Event>> queued;
    {
      std::lock_guard lock(mutex_);
      session_ = session;
      output_path_ = path;
      queued.swap(delayed_);
    }
    Log(kInfo, "Relogger has been started successfully");
    for (const auto& event : queued) inject(event);
  } catch (const error::HresultException& e) {
    Log(kError, "Unable to create etw relogger: hr=0x" + HrText(e.hresult()));
  } catch (const std::exception& e) {
    Log(kError, std::string("Unable to create etw relogger: ") + e.what());
  }
}

void EtwRelogger::stop_relogging() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    if (!session_) return;
    enabled_ = false;
    session = session_;
  }
  std::lock_guard inject_lock(inject_mutex_);
  session->Finish(kStopWaitMs);
  std::lock_guard lock(mutex_);
  session_.reset();
}

void EtwRelogger::inject(const std::shared_ptr<telemetry::broker::Event>& event) {
  if (!event) return;
  const auto* base = dynamic_cast<const telemetry::events::BaseEvent*>(event.get());
  const std::string type = base ? base->TypeName() : std::string("unknown");
  {
    // Relogging off: the broker's threads do not wait for each other here.
    std::lock_guard lock(mutex_);
    if (!session_ && !enabled_) {
      Log(kInfo, "Relogger was not initialized: message not injected msg=" + type);
      return;
    }
  }
  std::lock_guard inject_lock(inject_mutex_);
  bool has_session = false;
  {
    std::lock_guard lock(mutex_);
    has_session = session_ != nullptr;
    if (!has_session && enabled_) {
      if (delayed_.size() >= kDelayedQueueLimit) {
        delayed_.pop_front();
        Log(kWarning, "Relogger delayed queue is full: the oldest message was dropped");
      }
      delayed_.push_back(event);
      Log(kInfo, "Relogger was not initialized: message was added to delayed queue: msg=" + type);
      return;
    }
  }
  if (!has_session) {
    Log(kInfo, "Relogger was not initialized: message not injected msg=" + type);
    return;
  }
  try {
    InjectMessage(event);
  } catch (const error::HresultException& e) {
    Log(kError, "Unable to inject etw event to relogger: hr=0x" + HrText(e.hresult()) +
                    ", msg=" + type);
  }
}

void EtwRelogger::InjectMessage(const std::shared_ptr<telemetry::broker::Event>& event) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    if (!session_ || !enabled_) return;
    session = session_;
  }
  const auto* base = dynamic_cast<const telemetry::events::BaseEvent*>(event.get());
  if (!base) return;
  if (const auto* input = dynamic_cast<const Messages::ConsoleKeyboardInput*>(base)) {
    InjectEvent(*session, kConsoleInputEvent, base->TimeStamp(), ReloggerPayload(*input));
  } else if (const auto* logon = dynamic_cast<const Messages::AccountLogon*>(base)) {
    InjectEvent(*session, kAccountLogonEvent, base->TimeStamp(), ReloggerPayload(*logon));
  } else if (const auto* change = dynamic_cast<const Messages::FileChanged*>(base)) {
    InjectEvent(*session, kFileChangeEvent, base->TimeStamp(), ReloggerPayload(*change));
  } else {
    return;
  }
  Log(kInfo, "Relogger successfully injected msg=" + base->TypeName());
}

void EtwRelogger::inject_event_log_record(std::uint32_t value, const std::wstring& first,
                                          const std::wstring& second) {
  std::lock_guard inject_lock(inject_mutex_);
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mutex_);
    if (!session_ || !enabled_) return;
    session = session_;
  }
  const std::uint64_t now = platform::GetSystemTimeAsFileTime() - platform::kFileTimeUnixEpoch;
  try {
    InjectEvent(*session, kEventLogEvent, now, ReloggerEventLogPayload(now, value, first, second));
  } catch (const error::HresultException& e) {
    Log(kError, "Unable to inject WEL message: hr=0x" + HrText(e.hresult()));
  }
}

void EtwRelogger::InjectEvent(Session& session, std::uint16_t id, std::uint64_t time_since_1970,
                              const std::vector<std::uint8_t>& payload) {
  if (!session.relogger) RaiseHr(E_POINTER, "Unable to create instance of event: hr=0x");
  std::unique_ptr<etw_api::ITraceEvent> event;
  HRESULT hr = session.relogger->CreateEventInstance(session.stream, 0x20, &event);
  if (FAILED(hr) || !event) {
    RaiseHr(FAILED(hr) ? hr : E_POINTER, "Unable to create instance of event: hr=0x");
  }
  event->SetTimeStamp(static_cast<LONGLONG>(time_since_1970 + platform::kFileTimeUnixEpoch));
  event->SetProviderId(&kReloggerProviderGuid);
  event->SetThreadId(platform::GetCurrentThreadId());
  event->SetProcessId(platform::GetCurrentProcessId());
  EVENT_DESCRIPTOR descriptor;
  descriptor.Id = id;
  descriptor.Version = 1;
  descriptor.Channel = 16;
  descriptor.Level = 4;
  descriptor.Opcode = 0;
  descriptor.Task = 0;
  descriptor.Keyword = 0;
  event->SetEventDescriptor(&descriptor);
  hr = event->SetPayload(payload.data(), static_cast<ULONG>(payload.size()));
  if (FAILED(hr)) RaiseHr(hr, "Unable to set payload to event: hr=0x");
  hr = session.relogger->Inject(event.get());
  if (FAILED(hr)) RaiseHr(hr, "Unable to inject event to relogger: hr=0x");
}

}  // namespace VELTA::BL
