/*
 * Registers the product's ETW provider once per process and runs a private session that consumes
 * its events. The registration handle and its context are shared by the whole process, and a mutex
 * serialises changes to them. Construction clears a leftover session of the same name, registers
 * the provider and starts the tracer; destruction turns a running tracer off before unregistering.
 * Systems below major version 6 use the classic WMI registration instead of EventRegister.
 */
#include "velta/etw/product_session.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>

#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "tool/system/bl_log.h"
#include "velta/etw/session_log.h"

namespace VELTA::BL {
using namespace session_log;

namespace {

constexpr ULONG kInvalidParameter = 87;

// Zero means not registered. Writers hold g_register_mutex; being atomic lets RegistrationHandle
// read it without the lock.
std::atomic<REGHANDLE> g_registration{0};
ProviderRegistrationContext g_context;
std::mutex g_register_mutex;

void DefaultEnableCallback(LPCGUID, ULONG, UCHAR, ULONGLONG, ULONGLONG, EVENT_FILTER_DESCRIPTOR*,
                           PVOID) {}

// Keeps the enabling session of the classic provider, as TraceEvent needs it.
ULONG ClassicControlCallback(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
  auto* registration = static_cast<ProviderRegistrationContext*>(context);
  if (code == WMI_ENABLE_EVENTS) {
    // The control buffer identifies the enabling session, so its handle has to be taken during
    // this call.
    registration->session_handle = GetTraceLoggerHandle(buffer);
    registration->enabled = true;
  } else if (code == WMI_DISABLE_EVENTS) {
    registration->session_handle = 0;
    registration->enabled = false;
  }
  return 0;
}

ULONG RegisterClassic(const GUID& provider, ProviderRegistrationContext* context,
                      REGHANDLE* handle) {
  *handle = reinterpret_cast<REGHANDLE>(context);
  // On the classic path the handle is just the address of the context, and the callback writes
  // into that context, so it must outlive the registration.
  context->provider = provider;
  TRACE_GUID_REGISTRATION registration{&context->provider, nullptr};
  return RegisterTraceGuidsW(&ClassicControlCallback, context, &context->provider, 1, &registration,
                             nullptr, nullptr, &context->classic_handle);
}

}  // namespace

bool UsesClassicRegistration() {
  return platform::GetOsIdentity().major_version < 6;
}

ULONG VeltaEventRegister(LPCGUID provider, PENABLECALLBACK callback, PVOID context,
                         REGHANDLE* handle) {
  if (handle == nullptr) return kInvalidParameter;
  // A nonzero handle counts as already registered and succeeds at once, so callers must zero it
  // before the first call.
  if (*handle != 0) return 0;
  if (!UsesClassicRegistration()) {
    return EventRegister(provider, callback != nullptr ? callback : &DefaultEnableCallback, context,
                         handle);
  }
  // The classic path dereferences both; context must point to a ProviderRegistrationContext. The
  // EventRegister path takes any context.
  if (context == nullptr || provider == nullptr) return kInvalidParameter;
  return RegisterClassic(*provider, static_cast<ProviderRegistrationContext*>(context), handle);
}

REGHANDLE ProductSession::RegistrationHandle() {
  return g_registration.load();
}

bool ProductSession::RemoveStaleSession(const std::wstring& name) {
  etw::trace_properties block{};
  // The size covers the whole block because ETW writes the session and log file names behind the
  // properties, at the two offsets.
  block.props.Wnode.BufferSize = sizeof(block);
  block.props.LoggerNameOffset = offsetof(etw::trace_properties, logger_name);
  block.props.LogFileNameOffset = offsetof(etw::trace_properties, log_file_name);
  // An ETW session can outlive the process that started it, hence the lookup by name. Any query
  // failure counts as no session.
  if (ControlTraceW(0, name.c_str(), &block.props, EVENT_TRACE_CONTROL_QUERY) != 0) return false;
  const std::string text = platform::WideToUtf8(name);
  Log(kWarning, "Security logger id was found: name=" + text);
  ULONG status = ControlTraceW(0, name.c_str(), &block.props, EVENT_TRACE_CONTROL_STOP);
  if (status == 0) {
    Log(kInfo, "Security logger id was closed: name=" + text);
  } else {
    Log(kError, "Unable ot stop security logger id: name=" + text + ", sttaus=0x" + Hex(status));
  }
  // True means a session was found, even if stopping it failed.
  return true;
}

void ProductSession::Register() {
  std::lock_guard lock(g_register_mutex);
  if (g_registration.load() != 0) return;
  REGHANDLE handle = 0;
  ULONG status = 0;
  if (UsesClassicRegistration()) {
    status = RegisterClassic(kProductProviderGuid, &g_context, &handle);
  } else {
    status = EventRegister(&kProductProviderGuid, &DefaultEnableCallback, &g_context, &handle);
  }
  // Stored on success only: RegisterClassic fills handle before its result is known.
  if (status == 0) g_registration.store(handle);
  Log(kInfo, "Security provider was registered: status=0x" + Hex(status));
}

ULONG ProductSession::Unregister() {
  std::lock_guard lock(g_register_mutex);
  // Taking the handle and zeroing it in one step makes a second call return 0 without
  // unregistering twice.
  REGHANDLE handle = g_registration.exchange(0);
  if (handle == 0) return 0;
  if (UsesClassicRegistration()) {
    // Classic providers are released by the handle RegisterTraceGuidsW filled in, not by the
    // context address kept in g_registration.
    ULONG status = UnregisterTraceGuids(g_context.classic_handle);
    g_context = ProviderRegistrationContext{};
    return status;
  }
  return EventUnregister(handle);
}

ProductSession::ProductSession()
    : tracer_(std::make_unique<etw::tracer>(kProductSessionName, kProductSessionGuid,
                                            etw::tracer_mode::both, 0)) {
  // Must come before start(), as ETW refuses a second session under a name still in use.
  RemoveStaleSession(kProductSessionName);
  Register();
  try {
    etw::subscription s(kProductProviderGuid);
    s.level = 5;
    s.active = true;
    s.consumers.push_back(std::make_shared<detail::RealTimeHandler>());
    tracer_->turn_on(s);
    tracer_->set_maximum_file_size(10);
    tracer_->start();
    tracer_->log_trace_info(tracer_->query_session());
  } catch (const std::exception& e) {
    // The object is still constructed when the session fails to start, and the provider stays
    // registered.
    Log(kError, std::string("Unable to open private logger session: ") + e.what());
  }
}

ProductSession::~ProductSession() {
  try {
    if (tracer_ && tracer_->is_running()) {
      ULONG status = 0;
      try {
        tracer_->turn_off();
        status = Unregister();
      } catch (...) {
        status = kStatusFromException;
      }
      Log(kInfo, "Security provider was unregistered: status=0x" + Hex(status));
    }
    tracer_.reset();
  } catch (const std::exception& e) {
    Log(kError, std::string("Unable to close private logger session: ") + e.what());
  }
}

}  // namespace VELTA::BL
