/*
 * Runs the lifecycle of an idle event processor: construction starts the job queue and Shutdown
 * stops both queues, while Process answers with the active flag and leaves the event unread.
 */
#include "velta/stream_hunt_engine.h"

#include "velta/detail/settings_log.h"

namespace VELTA::BL {

StreamHuntEngine::StreamHuntEngine(SystemMonitorAgent& agent) : agent_(agent) {
  jobs_.start();
}

StreamHuntEngine::~StreamHuntEngine() = default;

void StreamHuntEngine::Init() {
  VELTA_BL_LOG(500) << "Stream Hunt Engine: initializing...";
}

void StreamHuntEngine::InitComplete() {
  VELTA_BL_LOG(500) << "Stream Hunt Engine: completing initialization...";
}

void StreamHuntEngine::Shutdown() {
  VELTA_BL_LOG(500) << "Stream Hunt Engine: shutting down...";
  stopping_ = true;
  // The job queue stops first, in drain mode, so the event queue is still open while the jobs
  // finish.
  jobs_.stop(WorkQueue::StopMode::kDrain);
  queue_.stop(true);
}

bool StreamHuntEngine::Process(const std::shared_ptr<telemetry::broker::Event>&) {
  return active_.load();
}

std::size_t StreamHuntEngine::QueuedEvents() const {
  return queue_.size();
}

std::unique_ptr<Feature> MakeStreamHuntEngine(SystemMonitorAgent& agent) {
  return std::make_unique<StreamHuntEngine>(agent);
}

}  // namespace VELTA::BL
