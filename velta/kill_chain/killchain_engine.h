// The kill-chain engine: the broker's processor of the kill-chain consumer.
// Process queues an event and returns; one worker stores the events in order
// through the event storage and hands the build requests of detect results
// to the kill-chain builder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tool/system/async_queue.h"
#include "velta/event_processor.h"

namespace VELTA::kill_chain {
class EventStorage;
}  // namespace VELTA::kill_chain

namespace VELTA::BL {

class KillChainBuilderView;

class KillchainEngine : public telemetry::broker::EventProcessor {
 public:
  // The consumer code of the kill chain.
  static constexpr std::uint32_t kConsumer = 6;
  // Events waiting beyond this are dropped: the durable inserts are slower
  // than a burst of events can be.
  static constexpr std::size_t kMaxQueued = 100000;
  // One drop line per this many milliseconds at most.
  static constexpr std::uint64_t kDropReportMs = 60000;

  // The builder may be null: requests are then logged and dropped.
  KillchainEngine(std::shared_ptr<kill_chain::EventStorage> storage,
                  KillChainBuilderView* builder = nullptr, std::size_t max_queued = kMaxQueued);
  ~KillchainEngine() override;
  KillchainEngine(const KillchainEngine&) = delete;
  KillchainEngine& operator=(const KillchainEngine&) = delete;

  // Starts the worker.
  void Init();
  void InitComplete() {}
  // Drops what is queued and waits for the worker.
  void Shutdown();

  bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override;
  bool IsActive() const override { return active_.load(); }
  bool IsSubscribed(std::uint32_t consumer) const override { return consumer == kConsumer; }
  std::vector<std::uint32_t> GetConsumers() const override { return {kConsumer}; }

  std::uint64_t dropped() const { return dropped_.load(); }
  std::size_t queued() const { return queue_.size(); }

 private:
  void Handle(const std::shared_ptr<telemetry::broker::Event>& event);
  void CountDrop();

  std::shared_ptr<kill_chain::EventStorage> storage_;
  KillChainBuilderView* builder_;
  std::size_t max_queued_;
  winapi::async_queue<telemetry::broker::Event> queue_;
  std::atomic<bool> active_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex drop_mutex_;
  std::uint64_t dropped_since_report_ = 0;
  std::uint64_t last_report_ms_ = 0;
  bool reported_ = false;
};

}  // namespace VELTA::BL
