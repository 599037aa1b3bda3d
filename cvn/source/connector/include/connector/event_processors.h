// The processors of the product's events, one per task value of the product
// provider: each turns the events of its task into management-server events
// published through the connector's event notifier. All run on the trace
// thread of the events consumer, one event at a time; the state some of them
// keep is touched by that thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connector/events_consumer.h"
#include "connector/facade.h"
#include "connector/tracer_provider.h"
#include "tool/etw/event.h"

namespace VELTA::CVN::events {

// The base of every processor: the channel and the notifier it publishes
// through (not owned: the connector core outlives every processor).
class NotifyingProcessor : public Processor, public TracerProvider {
 public:
  NotifyingProcessor(const TracerProvider& tracer, Facade::ApplicationEventNotifier& notifier)
      : TracerProvider(tracer), notifier_(&notifier) {}

 protected:
  Facade::ApplicationEventNotifier& notifier() const { return *notifier_; }

 private:
  Facade::ApplicationEventNotifier* notifier_;
};

// Task value 1: the "Quarantine" network list and quarantine events.
class QuarantineEventProcessor : public NotifyingProcessor {
 public:
  QuarantineEventProcessor(const TracerProvider& tracer,
                           Facade::ApplicationEventNotifier& notifier);
  void Process(etw::event& event) override;

 private:
  void ProcessFailure(etw::event& event, int event_id);
};

// Task value 4: task state changes with their results.
class TaskStateEventProcessor : public NotifyingProcessor {
 public:
  TaskStateEventProcessor(const TracerProvider& tracer, Facade::ApplicationEventNotifier& notifier,
                          std::shared_ptr<Facade::TasksManager> tasks);
  void Process(etw::event& event) override;

  // The failure text of a reason, computed once per reason.
  std::wstring FailureText(std::uint32_t reason);

 private:
  std::shared_ptr<Facade::TasksManager> tasks_;
  std::map<std::uint32_t, std::wstring> failure_texts_;
};

// The task states that are reported (3, 5, 8, 9) and their management states.
bool IsReportedTaskState(std::uint32_t state);
long ManagementTaskState(std::uint32_t state);
// "Unknown" ... "Completed" for 0 to 9, "Invalid Task State" otherwise.
std::wstring TaskStateName(std::uint32_t state);
// The result XML of a task type's result bytes (a binary serialization
// container); throws std::runtime_error for a type without a result XML.
std::wstring SerializeTaskResultXml(std::uint32_t task_type,
                                    const std::vector<std::uint8_t>& result);
// A zip archive of the XML text and the extra files, as lowercase
// hexadecimal text; empty when the archive cannot be made or read whole.
std::wstring PackResult(const TracerProvider& tracer, const std::wstring& xml,
                        const std::vector<std::wstring>& files);

// Task value 3: sandbox detections and failures.
class SandboxEventProcessor : public NotifyingProcessor {
 public:
  SandboxEventProcessor(const TracerProvider& tracer, Facade::ApplicationEventNotifier& notifier);
  void Process(etw::event& event) override;

 private:
  void ProcessThreat(etw::event& event);
};

// The management detect type code of a sandbox verdict type.
long DetectTypeCode(std::uint32_t verdict_type);

// Task value 2: indicators of compromise found by scan tasks.
class AnomalyEventProcessor : public NotifyingProcessor {
 public:
  AnomalyEventProcessor(const TracerProvider& tracer, Facade::ApplicationEventNotifier& notifier);
  void Process(etw::event& event) override;
};

// Task value 5: settings changes and failed policy changes.
class SettingsEventProcessor : public NotifyingProcessor {
 public:
  SettingsEventProcessor(const TracerProvider& tracer, Facade::ApplicationEventNotifier& notifier);
  void Process(etw::event& event) override;
};

// The management server's name of a settings section; empty for none.
std::wstring SectionName(std::uint32_t section);
// Applies the registry's trace configuration again; never throws.
void ReconfigureTrace();

// Task value 8: blocked and audited launches and document openings.
class PreventionEventProcessor : public NotifyingProcessor {
 public:
  PreventionEventProcessor(const TracerProvider& tracer,
                           Facade::ApplicationEventNotifier& notifier);
  void Process(etw::event& event) override;
};

// The 16 hexadecimal digits that name an application by its image path.
std::wstring MakeApplicationId(const std::wstring& image_path);

// Task value 9: failed and skipped response actions.
class TasksAuditEventProcessor : public NotifyingProcessor {
 public:
  TasksAuditEventProcessor(const TracerProvider& tracer,
                           Facade::ApplicationEventNotifier& notifier);
  void Process(etw::event& event) override;
};

// Task value 11: new kill chains as items of the "KillChain" network list,
// at most 20 a day and only archives of at most 102400 bytes.
class KillChainEventProcessor : public NotifyingProcessor {
 public:
  // The kill-chain archive folder: the size of a chain's archive (throws
  // when it has none) and the publication of an announced chain.
  struct ArchiveStore {
    std::function<std::uint64_t(const std::string& id)> size;
    std::function<void(const std::string& id)> mark_announced;
  };
  // The clock gives seconds since 1970; null is the management SDK's.
  KillChainEventProcessor(const TracerProvider& tracer, Facade::ApplicationEventNotifier& notifier,
                          ArchiveStore store, std::function<std::int64_t()> clock = nullptr);
  void Process(etw::event& event) override;

  static constexpr std::int64_t kResetPeriod = 86400;
  static constexpr std::uint32_t kDailyLimit = 20;
  static constexpr std::uint64_t kSizeLimit = 102400;

 private:
  ArchiveStore store_;
  std::function<std::int64_t()> clock_;
  std::int64_t last_reset_;
  std::uint32_t daily_count_ = 0;
};

// Task value 6: product start and stop.
class ProductAuditEventProcessor : public NotifyingProcessor {
 public:
  ProductAuditEventProcessor(const TracerProvider& tracer,
                             Facade::ApplicationEventNotifier& notifier);
  void Process(etw::event& event) override;
};

// Task value 12: patches and update errors.
class UpdateEventProcessor : public NotifyingProcessor {
 public:
  UpdateEventProcessor(const TracerProvider& tracer, Facade::ApplicationEventNotifier& notifier);
  void Process(etw::event& event) override;
};

// Task value 13: the connection to the central analysis server.
class TelemetryEventProcessor : public NotifyingProcessor {
 public:
  TelemetryEventProcessor(const TracerProvider& tracer, Facade::ApplicationEventNotifier& notifier);
  void Process(etw::event& event) override;
};

// Task value 7: automatic remediation.
class RemediationEventProcessor : public NotifyingProcessor {
 public:
  RemediationEventProcessor(const TracerProvider& tracer,
                            Facade::ApplicationEventNotifier& notifier);
  void Process(etw::event& event) override;
};

// Builds a parameter container from entries in order, strings and integers.
class ParamsBuilder {
 public:
  ParamsBuilder& Text(const wchar_t* name, std::wstring value);
  ParamsBuilder& Number(const wchar_t* name, long value);
  QVSTD::AutoPtr<QVPAR::Params> Build() const;

 private:
  struct Entry {
    const wchar_t* name;
    bool text;
    std::wstring value;
    long number;
  };
  std::vector<Entry> entries_;
};

}  // namespace VELTA::CVN::events
