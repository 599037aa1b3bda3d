// The handler of the endpoint-protection product's provider: detections
// (events 2 to 7) and behaviour events (100 to 109). The trace thread only
// filters by id and queues; the worker builds the messages of each event and
// hands them to the broker proxy in order.
#pragma once

#include <cstdint>
#include <memory>

#include "tool/etw/tracer.h"
#include "velta/handlers/async_handler.h"

namespace VELTA::BL {

class QueuedEventContext;
struct ThreatsHandlerMaps;

class ThreatsHandler : public etw::consumer, public AsyncHandler<ThreatsHandler> {
 public:
  static constexpr std::uint32_t kBound = 20000;

  // The correlation store defaults to the process-wide one.
  explicit ThreatsHandler(QueuedEventContext& context);
  ThreatsHandler(QueuedEventContext& context, ThreatsHandlerMaps& maps);
  ~ThreatsHandler() override;

  void OnEvent(const EVENT_RECORD& record) override;
  bool NeedToSkip(const EVENT_RECORD&) { return false; }
  // No process for the statistics line.
  std::shared_ptr<system_audit::runtime_process_info> QueryProcess(const EVENT_RECORD&) {
    return nullptr;
  }
  void HandleEvent(AsyncQueueItem& item);
  void Process(const EVENT_RECORD& record);

  static bool IsAcceptedId(std::uint16_t id);

 private:
  QueuedEventContext& context_;
  ThreatsHandlerMaps& maps_;
};

}  // namespace VELTA::BL
