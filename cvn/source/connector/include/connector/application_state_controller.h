// Knows whether the main service runs, from the product's own ETW events
// ProductStarted and ProductStopped, tells the connector core when that
// changes, and starts or stops the service on the management server's request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "connector/facade.h"
#include "connector/tracer_provider.h"
#include "tool/etw/tracer.h"

namespace VELTA::CVN::Facade {

inline constexpr wchar_t kProductProviderName[] = L"Lumetrica-Security-Velta";
inline constexpr wchar_t kProductSessionName[] = L"VELTA-7586D046-929F-47AD-8404-704F7BAF8D0E";
inline constexpr GUID kProductProviderGuid = {
    0x9A86DA82, 0x584E, 0x4E16, {0x92, 0xCB, 0xF2, 0xBF, 0x6A, 0xF6, 0x29, 0x8F}};

class ApplicationStateControllerImpl;

// Moves the controller's state on the product's state events.
class ProductEventConsumer : public etw::consumer {
 public:
  explicit ProductEventConsumer(ApplicationStateControllerImpl& controller)
      : controller_(controller) {}
  void OnEvent(const EVENT_RECORD& record) override;

 private:
  ApplicationStateControllerImpl& controller_;
};

class ApplicationStateControllerImpl : public ApplicationStateController, public TracerProvider {
 public:
  // The service status values SetApplicationStatus takes.
  static constexpr int kServiceStopped = 1;
  static constexpr int kServiceRunning = 4;

  ApplicationStateControllerImpl(const TracerProvider& tracer, std::wstring service_name,
                                 ApplicationStateNotifier& notifier,
                                 ProductStateController& product);
  ~ApplicationStateControllerImpl() override;
  ApplicationStateControllerImpl(const ApplicationStateControllerImpl&) = delete;
  ApplicationStateControllerImpl& operator=(const ApplicationStateControllerImpl&) = delete;

  int GetApplicationState() override;
  int GetRtpState() override;
  void StartApplication() override;
  void StopApplication() override;

  // Must not be called on the monitoring or the tracer's thread.
  void StartMonitoring();
  void StopMonitoring();

  void SetApplicationStatus(int status);
  // Logs the exception in flight after `operation` (for the event callback).
  void LogFailure(const char* operation) const { LogUnexpected(operation); }

 private:
  void MonitoringThread();
  void Subscribe();
  // Waits for the stop event up to the time; true when it was set.
  bool WaitForStop(std::chrono::milliseconds timeout);

  std::atomic<int> state_{0};
  std::wstring service_name_;
  ApplicationStateNotifier& notifier_;
  ProductStateController& product_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
  std::atomic<bool> monitoring_ended_{false};  // set by the thread as it ends
};

}  // namespace VELTA::CVN::Facade
