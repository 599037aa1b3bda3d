// The service's own real-time session: every notification that turns provider
// events into messages subscribes its handler here before Start; settings
// changes switch the subscriptions by tag while the session runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"
#include "tool/etw/tracer.h"
#include "tool/system/timer.h"

namespace telemetry::broker {
class Event;
}

namespace VELTA::BL {

class EtwRelogger;

class EtwKernelLogger : public etw::tracer {
 public:
  static constexpr GUID kSessionGuid{
      0x2995C7FD, 0xF499, 0x459A, {0xB2, 0xA1, 0x07, 0x0A, 0x5F, 0xFB, 0x32, 0x01}};
  static constexpr const wchar_t* kSessionName = L"VELTA-9BF02275-CEA8-43D0-917E-34C4FB8CB1E5";
  static constexpr DWORD kStatisticsDueMs = 10000;
  static constexpr DWORD kStatisticsPeriodMs = 60000;
  static constexpr DWORD kSessionAccess = 0x120FFF;
  // The answer of request_capture_state while the session is not running.
  static constexpr DWORD kNotRunning = 4208;

  // Manifests come from `folder` (with its trailing separator); the service
  // passes the folder of its own executable.
  EtwKernelLogger(const std::wstring& session_name, const std::wstring& folder);
  explicit EtwKernelLogger(const std::wstring& session_name);
  ~EtwKernelLogger();

  // The manifest files, in load order, for the running platform.
  static std::vector<std::wstring> ManifestNames();

  void subscribe(const etw::subscription& s) { turn_on(s); }
  DWORD set_provider_enabled(const std::string& tag, bool enabled);
  void disable_all_providers();
  DWORD request_capture_state(const GUID& provider);

  void Start();
  void Stop();

  // Whether the next statistics run is armed. A run in progress is waited
  // for: the period counts from the end of a run.
  bool statistics_armed() { return statistics_timer_.armed(); }

  // Recording into an ETL file (the Environment switches, read at
  // construction); `inject` takes every event the broker proxy processes.
  bool is_relogging_enabled() const;
  void inject(const std::shared_ptr<telemetry::broker::Event>& event);
  void inject_event_log_record(std::uint32_t value, const std::wstring& first,
                               const std::wstring& second);
  EtwRelogger& relogger() { return *relogger_; }

 private:
  void SetSessionSecurity();
  void OnStatisticsTimer();
  // Sends the driver's capture-state command; the HRESULT of connect or request.
  static HRESULT SendCaptureState();

  std::unique_ptr<EtwRelogger> relogger_;
  tool::system::timer_queue timer_queue_;
  tool::system::timer statistics_timer_;
};

}  // namespace VELTA::BL
