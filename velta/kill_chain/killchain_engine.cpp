/*
 * Takes events off the broker's thread: Process queues them and the queue's worker runs Handle,
 * which writes each one to the storage. The storage asks for a kill chain by throwing a build
 * request, which Handle catches and gives to the builder. Events are refused before Init and after
 * Shutdown.
 */
#include "velta/kill_chain/killchain_engine.h"

#include <exception>

#include "platform/base/time.h"
#include "velta/feature_views.h"
#include "velta/kill_chain/build_requests.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/log.h"
#include "velta/messages/event.h"

namespace VELTA::BL {

KillchainEngine::KillchainEngine(std::shared_ptr<kill_chain::EventStorage> storage,
                                 KillChainBuilderView* builder, std::size_t max_queued)
    : storage_(std::move(storage)), builder_(builder), max_queued_(max_queued) {}

KillchainEngine::~KillchainEngine() {
  Shutdown();
}

// The worker starts before active_ is set, so no event is accepted without one.
void KillchainEngine::Init() {
  queue_.start([this](const std::shared_ptr<telemetry::broker::Event>& event) { Handle(event); });
  active_ = true;
}

// The exchange lets one caller through, so the destructor may follow an explicit Shutdown.
void KillchainEngine::Shutdown() {
  if (!active_.exchange(false)) return;
  VELTA_KILL_CHAIN_LOG(400) << "Kill Chain Event Processor: shutting down...";
  queue_.stop(true);
}

bool KillchainEngine::Process(const std::shared_ptr<telemetry::broker::Event>& event) {
  if (!event || !active_.load()) return false;
  if (queue_.size() >= max_queued_) {
    CountDrop();
    return false;
  }
  return queue_.push(event) != 0;
}

// The first drop is logged at once; later ones are counted until kDropReportMs has passed, and the
// next drop then reports them all.
void KillchainEngine::CountDrop() {
  ++dropped_;
  std::lock_guard lock(drop_mutex_);
  ++dropped_since_report_;
  const std::uint64_t now = platform::GetTickCount64();
  if (reported_ && now - last_report_ms_ < kDropReportMs) return;
  VELTA_KILL_CHAIN_LOG(300) << "Kill Chain Event Processor: queue full (" << max_queued_
                            << " events), " << dropped_since_report_ << " event(s) dropped";
  reported_ = true;
  last_report_ms_ = now;
  dropped_since_report_ = 0;
}

void KillchainEngine::Handle(const std::shared_ptr<telemetry::broker::Event>& event) {
  auto base = std::dynamic_pointer_cast<telemetry::events::BaseEvent>(event);
  if (!base) return;
  try {
    storage_->Write(base);
  } catch (const kill_chain::build_request& request) {
    if (!builder_) {
      VELTA_KILL_CHAIN_LOG(400) << "Kill Chain Event Processor: no kill chain builder, request "
                                << request.what() << " dropped";
      return;
    }
    // The outer handlers do not cover exceptions thrown inside a handler, so the builder needs its
    // own try block.
    try {
      builder_->Build(request);
    } catch (const std::exception& e) {
      VELTA_KILL_CHAIN_LOG(200) << "MessageBroker::ProcessKillChain failed: " << e.what();
    }
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(200) << "MessageBroker::ProcessKillChain failed: " << e.what();
  }
}

}  // namespace VELTA::BL
