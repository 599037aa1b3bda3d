// The stream hunt engine: an event processor that keeps the members and the
// start and stop of a queued processor but takes no events in this system (it
// is never active and subscribes to no consumer).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "tool/system/async_queue.h"
#include "tool/system/work_queue.h"
#include "velta/agent.h"
#include "velta/event_processor.h"

namespace VELTA::BL {

class StreamHuntEngine : public Feature, public telemetry::broker::EventProcessor {
 public:
  explicit StreamHuntEngine(SystemMonitorAgent& agent);
  ~StreamHuntEngine() override;

  void Init() override;
  void InitComplete() override;
  void Shutdown() override;

  bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override;
  bool IsActive() const override { return active_.load(); }
  bool IsSubscribed(std::uint32_t) const override { return false; }
  std::vector<std::uint32_t> GetConsumers() const override { return {}; }

  // Events waiting in the queue (always none while inactive).
  std::size_t QueuedEvents() const;

 private:
  SystemMonitorAgent& agent_;
  winapi::async_queue<telemetry::broker::Event> queue_;
  bool stopping_ = false;
  std::atomic<bool> active_{false};
  WorkQueue jobs_;
};

std::unique_ptr<Feature> MakeStreamHuntEngine(SystemMonitorAgent& agent);

}  // namespace VELTA::BL
