// The product provider's registration and the real-time session through which
// the service's product events reach the other deliverables. The event
// notifier owns one ProductSession for its whole life.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"
#include "platform/etw/etw.h"
#include "tool/etw/tracer.h"

namespace VELTA::BL {

namespace detail {
// The notifier's own consumer: the session needs one for real-time delivery,
// the events themselves are for the other processes.
class RealTimeHandler : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD&) override {}
};
}  // namespace detail

// What the classic registration keeps: the provider GUID and its trace handle.
struct ProviderRegistrationContext {
  GUID provider{};
  TRACEHANDLE classic_handle = 0;
  TRACEHANDLE session_handle = 0;  // the session that enabled a classic provider
  bool enabled = false;
};

inline constexpr GUID kProductProviderGuid{
    0x9A86DA82, 0x584E, 0x4E16, {0x92, 0xCB, 0xF2, 0xBF, 0x6A, 0xF6, 0x29, 0x8F}};
inline constexpr GUID kProductSessionGuid{
    0x700991F3, 0xDA1A, 0x42D3, {0x87, 0x00, 0x03, 0xDA, 0x74, 0x54, 0xB0, 0x1C}};
inline constexpr const wchar_t* kProductSessionName = L"VELTA-7586D046-929F-47AD-8404-704F7BAF8D0E";

// The replacement of EventRegister the generated provider code calls: 87 for
// a null handle pointer, 0 when already registered; the event API from
// Windows 6 on, the classic registration below (a null context gives 87).
ULONG VeltaEventRegister(LPCGUID provider, PENABLECALLBACK callback, PVOID context,
                         REGHANDLE* handle);
// True when the process registers through the classic API.
bool UsesClassicRegistration();

class ProductSession {
 public:
  ProductSession();
  ~ProductSession();
  ProductSession(const ProductSession&) = delete;
  ProductSession& operator=(const ProductSession&) = delete;

  // The process-wide registration handle of the product provider (0: none).
  static REGHANDLE RegistrationHandle();
  bool IsRunning() const { return tracer_ && tracer_->is_running(); }

  // Stops a session of that name left by an earlier process; true when one was found.
  static bool RemoveStaleSession(const std::wstring& name);

 private:
  void Register();
  ULONG Unregister();

  std::unique_ptr<etw::tracer> tracer_;
};

}  // namespace VELTA::BL
