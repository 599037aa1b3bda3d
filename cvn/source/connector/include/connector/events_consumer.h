// The reading side of the product's ETW events: the session holder, the
// trace callback that dispatches each event by its task value, and the
// processor provider with its fallback processor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "connector/facade.h"
#include "connector/tracer_provider.h"
#include "tool/etw/event.h"
#include "tool/etw/tracer.h"

namespace VELTA::CVN::Facade {
class ProductConnection;
}

namespace VELTA::CVN::events {

// The handler of the product events of one task value; runs on the trace thread.
class Processor {
 public:
  virtual ~Processor() = default;
  virtual void Process(etw::event& event) = 0;
};

// Severities of the management server's events.
inline constexpr long kSeverityInformation = 1;
inline constexpr long kSeverityWarning = 2;
inline constexpr long kSeverityError = 3;
inline constexpr long kSeverityCritical = 4;

// Publishes a common event: severity, event-type and description display
// texts and the display name of the task value, under the event type name of
// the product event id.
void SendCommonEvent(Facade::ApplicationEventNotifier& notifier, int event_id, long severity,
                     const std::wstring& type_text, const std::wstring& description,
                     std::uint16_t task);

class DefaultEventProcessor : public Processor, public TracerProvider {
 public:
  explicit DefaultEventProcessor(const TracerProvider& tracer) : TracerProvider(tracer) {}
  void Process(etw::event& event) override;
};

class ProcessorProvider {
 public:
  virtual ~ProcessorProvider() = default;
  // Never null.
  virtual std::shared_ptr<Processor> GetProcessor(std::uint16_t task) = 0;
};

class ProcessorProviderImpl : public ProcessorProvider, public TracerProvider {
 public:
  ProcessorProviderImpl(const TracerProvider& tracer, Facade::ApplicationEventNotifier& notifier,
                        std::shared_ptr<Facade::ProductConnection> connection);

  std::shared_ptr<Processor> GetProcessor(std::uint16_t task) override;

  // Serves a task value with a processor (replacing the one it had).
  void SetProcessor(std::uint16_t task, std::shared_ptr<Processor> processor);

 private:
  std::unordered_map<std::uint16_t, std::shared_ptr<Processor>> processors_;
  std::shared_ptr<DefaultEventProcessor> default_;
};

}  // namespace VELTA::CVN::events

namespace VELTA::CVN::EventsConsummer {

// The provider keywords the connector reads: every keyword one of its
// processors serves - product state 0x1, quarantine 0x2, tasks 0x4, policy
// and settings 0x8, sandbox 0x10 and its detections 0x20, remediation 0x40,
// prevention 0x80, kill chains 0x200, update 0x400 and telemetry 0x800.
inline constexpr std::uint64_t kProductEventKeywords = 0xEFF;

class ProductEventsConsummer : public etw::consumer, public TracerProvider {
 public:
  ProductEventsConsummer(const TracerProvider& tracer,
                         std::unique_ptr<events::ProcessorProvider> provider);
  void OnEvent(const EVENT_RECORD& record) override;

  // Events whose keywords all lie outside the mask are passed over, as a
  // session enabled with it would not deliver them; 0 reads everything.
  void SetKeywords(std::uint64_t mask) { keywords_.store(mask); }

  // How many ProductStopped events (id 2 of the product-state task) were
  // handed to their processor so far.
  std::uint64_t product_stops() const;
  // True once more than `seen` were; false when `timeout` passed first.
  bool WaitForProductStops(std::uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<events::ProcessorProvider> provider_;
  std::atomic<std::uint64_t> keywords_{0};
  mutable std::mutex stops_mutex_;
  mutable std::condition_variable stops_changed_;
  std::uint64_t product_stops_ = 0;
};

class EventsConsummer : public TracerProvider {
 public:
  EventsConsummer(const TracerProvider& tracer,
                  std::unique_ptr<events::ProcessorProvider> provider);
  ~EventsConsummer() override;
  EventsConsummer(const EventsConsummer&) = delete;
  EventsConsummer& operator=(const EventsConsummer&) = delete;

  // Neither throws.
  void Start();
  void Stop();
  // The stop for a service seen stopping: the service's last event,
  // ProductStopped, is written to the session as the service goes and read
  // by this consumer and by the state monitoring alike, so the consumer
  // reads on until it has handed that event (and every one before it) to its
  // processor, or until `timeout` passes (a service that ended without
  // writing it), then stops. A consumer that does not run stops at once.
  void StopAfterProductStopped(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<ProductEventsConsummer> consumer_;
  std::unique_ptr<etw::tracer> tracer_;
  std::uint64_t stops_at_start_ = 0;  // the consumer's count when the tracing started
};

}  // namespace VELTA::CVN::EventsConsummer
