// Replay of the sensor's recorded process events (creation, exit, suspicious
// handles, remote threads, token changes). It takes the same steps as the
// service's own process-event handler, over the replay's image cache and
// process-wide runtime process cache, and hands the messages to the replay's
// event processor; so later events of the recording find their processes.
#pragma once

#include <memory>

#include "tool/etw/tracer.h"

namespace telemetry::broker {
class EventProcessor;
}
namespace system_audit::caches {
class image_info_cache;
}
namespace VELTA::BL {
class CreateProcessHandler;
}

namespace VELTA::Shell::Playback {

class CreateProcessHandler : public etw::consumer {
 public:
  CreateProcessHandler(std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
                       telemetry::broker::EventProcessor& processor);
  ~CreateProcessHandler() override;
  CreateProcessHandler(const CreateProcessHandler&) = delete;
  CreateProcessHandler& operator=(const CreateProcessHandler&) = delete;

  // Events 1000, 1001, 1004, 1005, 1007 and 1008; the others are ignored.
  void OnEvent(const EVENT_RECORD& record) override;

 private:
  class Context;
  std::unique_ptr<Context> context_;
  std::unique_ptr<BL::CreateProcessHandler> handler_;
};

}  // namespace VELTA::Shell::Playback
