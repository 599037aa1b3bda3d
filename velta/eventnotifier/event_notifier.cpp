#include "velta/eventnotifier/event_notifier.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/module/module.h"
#include "platform/security/process.h"
#include "platform/security/sid.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tracer.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"
#include "velta/etw/product_session.h"
#include "velta/etw/session_log.h"

namespace VELTA::BL {
using namespace session_log;
using namespace product_events;

namespace {

constexpr DWORD kForeignProviderExitCode = 0xDEAD;
constexpr const wchar_t* kProviderName = L"Lumetrica-Security-Velta";
constexpr const wchar_t* kServiceName = L"velta";
constexpr ULONG kAdministratorsAccess = 0x405;
constexpr UCHAR kCaptureLevelClassic = 253;
constexpr UCHAR kSessionLevel = 5;

// What the enable callbacks write and the writers read.
struct Registration {
  std::atomic<REGHANDLE> handle{0};
  GUID provider = kProductProviderGuid;
  TRACEHANDLE classic_handle = 0;
  std::atomic<UCHAR> level{0};
  std::atomic<ULONGLONG> any{0};
  std::atomic<ULONGLONG> all{0};
  std::atomic<bool> enabled{false};
  std::atomic<TRACEHANDLE> logger{0};
  std::atomic<ULONG> flags{0};
  std::array<std::atomic<std::uint32_t>, kEnableWordCount> bits{};
  std::atomic<bool> product_started{false};
  // Classic timestamps of the process never repeat.
  std::atomic<std::uint64_t> classic_counter{0};
  std::mutex mutex;  // registration and unregistration
};

Registration& State() {
  static Registration state;
  return state;
}

// Classic mode is decided once per process.
std::once_flag g_classic_once;
bool g_classic = false;
std::mutex g_classic_reset;

// The thread's activity id where the event API has no slot of its own.
bool g_activity_slot = false;
thread_local GUID t_activity{};

std::string Utf8(const std::wstring& w) {
  return platform::WideToUtf8(w);
}

std::string Hex16(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
  return text;
}

bool DecideClassicMode() {
  if (platform::GetOsIdentity().major_version < 6) return true;
  using platform::GetModuleHandle;
  using platform::GetProcAddress;
  auto module = GetModuleHandle(L"advapi32.dll");
  const auto& os = platform::GetOsIdentity();
  const bool windows8 = os.major_version > 6 || (os.major_version == 6 && os.minor_version >= 2);
  if (module == nullptr && windows8)
    module = GetModuleHandle(L"api-ms-win-eventing-provider-l1-1-0.dll");
  if (module == nullptr) return true;
  for (const char* name : {"EventWrite", "EventRegister", "EventUnregister"}) {
    if (GetProcAddress(module, name) == nullptr) return true;
  }
  return false;
}

void ClearBits() {
  for (auto& w : State().bits) w.store(0, std::memory_order_relaxed);
}

// A pair's bit: the session level is 0 or not below the pair's level, and
// the keyword test passes.
template <class KeywordTest>
void RecomputeBits(UCHAR level, KeywordTest keyword_passes) {
  std::array<std::uint32_t, kEnableWordCount> words{};
  for (std::size_t bit = 0; bit < kEnablePairCount; ++bit) {
    const EnablePair& pair = PairAt(bit);
    if ((level == 0 || level >= pair.level) && keyword_passes(pair.keywords)) {
      words[bit / 32] |= 1u << (bit % 32);
    }
  }
  for (std::size_t i = 0; i < kEnableWordCount; ++i) {
    State().bits[i].store(words[i], std::memory_order_relaxed);
  }
}

bool BitOn(USHORT id) {
  const int bit = EnableBitOf(id);
  if (bit < 0) return false;
  return (State().bits[bit / 32].load(std::memory_order_relaxed) >> (bit % 32)) & 1u;
}

// The activity id of the calling thread: the event API's own, or in classic
// mode the slot kept here.
void SetActivityId(const GUID& id) {
  if (!g_classic) {
    GUID copy = id;
    EventActivityIdControl(EVENT_ACTIVITY_CTRL_SET_ID, &copy);
    return;
  }
  if (!g_activity_slot) {
    Log(kError, "EventActivityIdControl failed: tls index is out of bound");
    return;
  }
  t_activity = id;
}

// Classic (MOF) writing: a header whose class has every bit set, then the
// descriptor, the thread's activity id and the data items.
void WriteClassic(const EventRow& row, EncodedEvent& encoded) {
  const TRACEHANDLE logger = State().logger.load(std::memory_order_relaxed);
  struct Buffer {
    EVENT_TRACE_HEADER header;
    MOF_FIELD fields[2 + kMaxFields];
  } buffer{};
  const EVENT_DESCRIPTOR descriptor = DescriptorOf(row);
  const GUID activity = g_activity_slot ? t_activity : GUID{};
  buffer.fields[0].DataPtr = reinterpret_cast<ULONG64>(&descriptor);
  buffer.fields[0].Length = sizeof(descriptor);
  buffer.fields[1].DataPtr = reinterpret_cast<ULONG64>(&activity);
  buffer.fields[1].Length = sizeof(activity);
  for (ULONG i = 0; i < encoded.count(); ++i) {
    buffer.fields[2 + i].DataPtr = encoded.data()[i].Ptr;
    buffer.fields[2 + i].Length = encoded.data()[i].Size;
  }
  buffer.header.Size =
      static_cast<USHORT>(sizeof(EVENT_TRACE_HEADER) + (2 + encoded.count()) * sizeof(MOF_FIELD));
  buffer.header.ClassType = 0xFF;
  buffer.header.ClassLevel = 0xFF;
  buffer.header.ClassVersion = 0xFFFF;
  buffer.header.Guid = State().provider;
  buffer.header.Flags = 0x00020000 | WNODE_FLAG_USE_MOF_PTR | 0x00000200;
  const std::uint64_t counter = State().classic_counter.fetch_add(1) + 1;
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  buffer.header.TimeStamp = static_cast<LONGLONG>(ticks) + static_cast<LONGLONG>(counter);
  if (TraceEvent(logger, &buffer.header) == 0) {
    // Lets the classic session drain before the next event of the process.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The ETW part of a write: only when the event's enable bit is on.
void WriteToEtw(const EventRow& row, const Field* fields, std::size_t count) {
  const REGHANDLE handle = EventNotifier::EnabledHandle(row.id);
  if (handle == 0) return;
  EncodedEvent encoded(row, fields, count);
  EventNotifier::WriteEncoded(row, handle, encoded, nullptr);
}

// The capture answer: event 1 to ETW only.
void AnswerCapture(const char* line) {
  if (!State().product_started.load(std::memory_order_relaxed)) return;
  WriteToEtw(*FindEvent(1), nullptr, 0);
  Log(kDebug, line);
}

ULONG EventAccessCall(const GUID& guid, ULONG operation, const platform::security::Sid& sid,
                      ULONG rights) {
  const ULONG status = EventAccessControl(&guid, operation, &sid, rights, 1);
  if (status != 0) Log(kError, "Unable to set security: status=0x" + Hex(status));
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop

EventNotifier::EventNotifier()
    : tracer_(std::make_unique<etw::tracer>(kProductSessionName, kProductSessionGuid,
                                            etw::tracer_mode::both, 0)) {
  event_log_ = platform::GetOsIdentity().major_version < 6;
  if (event_log_) g_activity_slot = true;
  TerminateForeignProviders();
  ProductSession::RemoveStaleSession(kProductSessionName);
  SetProviderSecurity();
  Register();
  OpenSession();
}

EventNotifier::~EventNotifier() {
  const ULONG status = Unregister();
  Log(kInfo, "Security provider was unregistered: status=0x" + Hex(status));
  tracer_.reset();
}

void EventNotifier::TerminateForeignProviders() {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&start] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
  };
  GUID provider = kProductProviderGuid;
  std::vector<std::uint8_t> buffer(1024, 0);
  ULONG status = 0;
  for (;;) {
    ULONG needed = 0;
    status = EnumerateTraceGuidsEx(TraceGuidQueryInfo, &provider, sizeof(provider), buffer.data(),
                                   static_cast<ULONG>(buffer.size()), &needed);
    if (status != ERROR_INSUFFICIENT_BUFFER) break;
    buffer.assign(needed, 0);
  }
  if (status != 0) {
    Log(kError, "Unable to query security provider info: status=0x" + Hex(status) +
                    ", elapsed=" + elapsed() + " ms");
    return;
  }
  TRACE_GUID_INFO head;
  std::memcpy(&head, buffer.data(), sizeof(head));
  Log(kInfo, "Security provider was found: num=" + std::to_string(head.InstanceCount) +
                 ", elapsed=" + elapsed() + " ms");
  const DWORD self = platform::security::GetCurrentProcessId();
  std::size_t offset = sizeof(TRACE_GUID_INFO);
  for (ULONG i = 0; i < head.InstanceCount; ++i) {
    if (offset + sizeof(TRACE_PROVIDER_INSTANCE_INFO) > buffer.size()) break;
    TRACE_PROVIDER_INSTANCE_INFO instance;
    std::memcpy(&instance, buffer.data() + offset, sizeof(instance));
    const std::uint64_t registered_at =
        TraceProviderInstanceStartTime(buffer.data() + offset, buffer.size() - offset);
    const std::string pid = std::to_string(instance.Pid);
    if (instance.Flags & TRACE_PROVIDER_FLAG_PRE_ENABLE) {
      Log(kWarning,
          "The provider is not registered; however, one or more sessions have enabled the "
          "provider: pid=" +
              pid);
    } else if (instance.Pid != self && instance.Pid != 0 && instance.Pid != 4) {
      Log(100, "Found the PID that is registered as the security provider: pid=" + pid);
      try {
        platform::security::ProcessHandle process;
        DWORD rc = platform::security::OpenProcess(
            platform::security::PROCESS_TERMINATE |
                platform::security::PROCESS_QUERY_LIMITED_INFORMATION,
            instance.Pid, &process);
        if (rc != 0) error::throw_win32_error(rc, __FILE__, __LINE__, "OpenProcess failed");
        // A pid outlives its process: terminate only the registrant itself,
        // known by its start time, through the handle that was compared.
        FILETIME created{}, exited{}, kernel{}, user{};
        rc = platform::security::GetProcessTimes(process, &created, &exited, &kernel, &user);
        if (rc != 0) error::throw_win32_error(rc, __FILE__, __LINE__, "GetProcessTimes failed");
        if (registered_at == 0 || platform::ToUint64(created) != registered_at) {
          error::throw_win32_error(ERROR_INVALID_PARAMETER, __FILE__, __LINE__,
                                   "the process is not the registrant of the provider");
        }
        rc = platform::security::TerminateProcess(process, kForeignProviderExitCode);
        if (rc != 0) error::throw_win32_error(rc, __FILE__, __LINE__, "TerminateProcess failed");
      } catch (const std::exception& e) {
        Log(100, "Unable to terminate process: pid=" + pid + ", e: " + e.what());
      }
    }
    if (instance.NextOffset == 0) break;
    offset += instance.NextOffset;
  }
}

void EventNotifier::SetProviderSecurity() {
  try {
    const GUID provider = etw::provider_list::instance().find_provider_uuid(kProviderName);
    auto convert = [](const std::wstring& text) {
      platform::security::Sid sid;
      if (platform::security::ConvertStringSidToSid(text, &sid) != 0) {
        error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__,
                                 "Unable to create '" + Utf8(text) + "'");
      }
      return sid;
    };
    const auto system = convert(L"S-1-5-18");
    const auto local_service = convert(L"S-1-5-19");
    const auto administrators = convert(L"S-1-5-32-544");
    const auto service = convert(
        platform::security::ConvertSidToStringSid(platform::security::ServiceSid(kServiceName)));
    for (const GUID& guid : {provider, kProductSessionGuid}) {
      const ULONG removed = EventAccessRemove(&guid);
      if (removed != 0) {
        Log(kError, "Unable to delete security guid=" + platform::FormatGuidA(guid) +
                        ": status=0x" + Hex(removed));
      }
      EventAccessCall(guid, EventSecuritySetDACL, administrators, kAdministratorsAccess);
      EventAccessCall(guid, EventSecurityAddDACL, system, WMIGUID_ALL_ACCESS);
      EventAccessCall(guid, EventSecurityAddDACL, local_service, WMIGUID_ALL_ACCESS);
      EventAccessCall(guid, EventSecurityAddDACL, service, WMIGUID_ALL_ACCESS);
    }
  } catch (const std::exception& e) {
    Log(kError, std::string("Unable to set security: ") + e.what());
  }
}

void EventNotifier::Register() {
  Registration& s = State();
  std::lock_guard lock(s.mutex);
  ULONG status = 0;
  if (s.handle.load() == 0) {
    {
      std::lock_guard reset(g_classic_reset);
      std::call_once(g_classic_once, [] { g_classic = DecideClassicMode(); });
    }
    REGHANDLE handle = 0;
    if (g_classic) {
      TRACE_GUID_REGISTRATION traced{&s.provider, nullptr};
      status = RegisterTraceGuidsW(&EventNotifier::ControlCallbackClassic, &s, &s.provider, 1,
                                   &traced, nullptr, nullptr, &s.classic_handle);
      handle = status == 0 ? static_cast<REGHANDLE>(s.classic_handle) : 0;
    } else {
      status = EventRegister(&s.provider, &EventNotifier::ControlCallback, &s, &handle);
    }
    if (status == 0) s.handle.store(handle);
  }
  Log(kInfo, "Security provider was registered: status=0x" + Hex(status));
}

void EventNotifier::OpenSession() {
  try {
    etw::subscription subscription(kProductProviderGuid);
    subscription.level = kSessionLevel;
    subscription.MatchAnyKeyword = 0;
    subscription.MatchAllKeyword = 0;
    subscription.consumers.push_back(std::make_shared<VELTA::BL::detail::RealTimeHandler>());
    tracer_->turn_on(subscription);
    tracer_->set_maximum_file_size(10);
    tracer_->start();
    tracer_->log_trace_info(tracer_->query_session());
  } catch (const std::exception& e) {
    Log(kError, std::string("Unable to open private logger session: ") + e.what());
  }
}

void EventNotifier::StopSession() {
  if (!tracer_ || !tracer_->is_running()) return;
  tracer_->log_trace_info(tracer_->query_session());
  tracer_->turn_off();
}

ULONG EventNotifier::Unregister() {
  bool faulted = false;
  // The provider goes before the session: its unregistration sends what the
  // process still holds of its last events (ProductStopped among them, written
  // just before) to the session's consumers, which a session stopped first
  // would no longer have.
  try {
    Registration& s = State();
    std::lock_guard lock(s.mutex);
    const REGHANDLE handle = s.handle.exchange(0);
    if (handle != 0) {
      if (g_classic) {
        UnregisterTraceGuids(s.classic_handle);
        s.classic_handle = 0;
        s.logger.store(0);
        s.level.store(0);
        s.flags.store(0);
        ClearBits();
      } else {
        EventUnregister(handle);
      }
    }
  } catch (...) {
    faulted = true;
  }
  try {
    StopSession();
  } catch (...) {
    faulted = true;
  }
  return faulted ? kStatusFromException : 0;
}

bool EventNotifier::SessionRunning() const {
  return tracer_ && tracer_->is_running();
}

void EventNotifier::ResetClassicModeForTesting() {
  std::lock_guard reset(g_classic_reset);
  new (&g_classic_once) std::once_flag;
  g_classic = false;
}

// ---------------------------------------------------------------------------
// Registration state

REGHANDLE EventNotifier::RegistrationHandle() {
  return State().handle.load();
}

bool EventNotifier::ClassicMode() {
  return g_classic;
}

EventNotifier::EnableBits EventNotifier::CurrentEnableBits() {
  EnableBits bits{};
  for (std::size_t i = 0; i < kEnableWordCount; ++i) {
    bits[i] = State().bits[i].load(std::memory_order_relaxed);
  }
  return bits;
}

UCHAR EventNotifier::EnableLevel() {
  return State().level.load(std::memory_order_relaxed);
}

bool EventNotifier::IsEventEnabled(USHORT id) {
  return BitOn(id);
}

void EventNotifier::ProductStartedFlag(bool on) {
  State().product_started.store(on, std::memory_order_relaxed);
}

bool EventNotifier::ProductStarted() {
  return State().product_started.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Enable callbacks

void EventNotifier::ControlCallback(LPCGUID source, ULONG control_code, UCHAR level, ULONGLONG any,
                                    ULONGLONG all, EVENT_FILTER_DESCRIPTOR*, PVOID context) {
  if (context == nullptr) return;
  Registration& s = *static_cast<Registration*>(context);
  if (control_code == EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
    s.level.store(0, std::memory_order_relaxed);
    s.any.store(0, std::memory_order_relaxed);
    s.all.store(0, std::memory_order_relaxed);
    s.enabled.store(false, std::memory_order_relaxed);
    ClearBits();
  } else if (control_code == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
    s.level.store(level, std::memory_order_relaxed);
    s.any.store(any, std::memory_order_relaxed);
    s.all.store(all, std::memory_order_relaxed);
    s.enabled.store(true, std::memory_order_relaxed);
    RecomputeBits(level, [any, all](std::uint64_t keywords) {
      return keywords == 0 || ((keywords & any) != 0 && (keywords & all) == all);
    });
  }
  Log(kDebug,
      std::string("callback v2:") + " ctx: 0x" + Hex(reinterpret_cast<std::uintptr_t>(context)) +
          " code: 0x" + Hex(control_code) + ", level: 0x" + Hex(level) + ", any: 0x" + Hex16(any) +
          ", all: 0x" + Hex16(all) +
          ", provider: " + (source != nullptr ? platform::FormatGuidA(*source) : std::string()));
  if (control_code == EVENT_CONTROL_CODE_CAPTURE_STATE && (any & 0x1) != 0) {
    AnswerCapture("callback v2: capture request processed");
  }
}

ULONG EventNotifier::ControlCallbackClassic(WMIDPREQUESTCODE request, PVOID context, ULONG*,
                                            PVOID buffer) {
  if (request != WMI_ENABLE_EVENTS && request != WMI_DISABLE_EVENTS) {
    return ERROR_INVALID_PARAMETER;
  }
  if (context == nullptr) {
    Log(kError, "callback v1: context is nullptr");
    return 0;
  }
  Registration& s = *static_cast<Registration*>(context);
  if (request == WMI_ENABLE_EVENTS) {
    const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
    const UCHAR level = GetTraceEnableLevel(logger);
    ULONG flags = GetTraceEnableFlags(logger);
    if (flags == 0) flags = 0xFFFFFFFF;
    s.logger.store(logger, std::memory_order_relaxed);
    s.level.store(level, std::memory_order_relaxed);
    s.flags.store(flags, std::memory_order_relaxed);
    s.any.store(flags, std::memory_order_relaxed);
    s.enabled.store(true, std::memory_order_relaxed);
    RecomputeBits(level, [flags](std::uint64_t keywords) {
      const auto low = static_cast<std::uint32_t>(keywords);
      return low == 0 || (low & flags) != 0;
    });
  } else {
    ClearBits();
    s.logger.store(0, std::memory_order_relaxed);
    s.flags.store(0, std::memory_order_relaxed);
    s.any.store(0, std::memory_order_relaxed);
    s.level.store(0, std::memory_order_relaxed);
    s.enabled.store(false, std::memory_order_relaxed);
  }
  Log(kDebug, std::string("callback v1:") + " ctx: 0x" +
                  Hex(reinterpret_cast<std::uintptr_t>(context)) + " code: 0x" +
                  Hex(static_cast<ULONG>(request)) + ", level: 0x" +
                  Hex(s.level.load(std::memory_order_relaxed)) + ", any: 0x" +
                  Hex16(s.any.load(std::memory_order_relaxed)) + ", all: 0x" +
                  Hex16(s.all.load(std::memory_order_relaxed)) +
                  ", provider: " + platform::FormatGuidA(s.provider));
  if (request == WMI_ENABLE_EVENTS) {
    if (s.level.load(std::memory_order_relaxed) == kCaptureLevelClassic &&
        s.product_started.load(std::memory_order_relaxed)) {
      s.level.store(kSessionLevel, std::memory_order_relaxed);
      AnswerCapture("callback v1: capture request processed");
    }
    s.level.store(kSessionLevel, std::memory_order_relaxed);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Writing

REGHANDLE EventNotifier::EnabledHandle(USHORT id) {
  if (!BitOn(id)) return 0;
  return State().handle.load(std::memory_order_relaxed);
}

void EventNotifier::WriteEncoded(const EventRow& row, REGHANDLE handle, EncodedEvent& encoded,
                                 const GUID* activity) {
  if (g_classic) {
    WriteClassic(row, encoded);
    return;
  }
  // The run's id goes with the event itself: the same header as when the
  // thread's id is set around an EventWrite.
  const EVENT_DESCRIPTOR descriptor = DescriptorOf(row);
  EventWriteTransfer(handle, &descriptor, activity, nullptr, encoded.count(), encoded.data());
}

const GUID* EventNotifier::BeginActivity(const std::wstring& rtid) {
  // A run's events come in sequences from one thread: the last run's id
  // is kept parsed.
  thread_local std::wstring last_rtid;
  thread_local std::optional<GUID> last_guid;
  if (rtid != last_rtid || last_rtid.empty()) {
    last_guid = platform::ParseGuid(rtid);
    last_rtid = rtid;
  }
  if (!last_guid) return nullptr;
  // The classic path sends the thread's slot; the event API takes the id
  // with the event.
  if (g_classic) SetActivityId(*last_guid);
  return &*last_guid;
}

void EventNotifier::EndActivity() {
  SetActivityId(GUID{});
}

}  // namespace VELTA::BL
