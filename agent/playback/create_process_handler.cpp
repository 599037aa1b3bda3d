#include "agent/playback/create_process_handler.h"

#include "tool/system_audit/image_info_cache.h"
#include "velta/handlers/create_process_handler.h"
#include "velta/handlers/process_event_context.h"

namespace VELTA::Shell::Playback {

// What the service's handler reaches in the service, here: the replay's
// processor as the broker proxy and its image cache as the image track
// changes database; this computer's files answer the rest.
class CreateProcessHandler::Context : public BL::ProcessEventContext,
                                      public BL::ImageTrackChangesStore {
 public:
  Context(std::shared_ptr<system_audit::caches::image_info_cache> cache,
          telemetry::broker::EventProcessor& processor)
      : cache_(std::move(cache)), processor_(processor) {}

  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return processor_; }
  BL::ImageTrackChangesStore* ImageTrackChangesDatabase() override {
    return cache_ ? this : nullptr;
  }
  bool GetImageInfo(const std::vector<std::uint8_t>& key,
                    system_audit::image_info& record) override {
    return cache_->get_image_info(key, record);
  }
  void Update(const system_audit::image_info& record) override { cache_->update(record); }

 private:
  std::shared_ptr<system_audit::caches::image_info_cache> cache_;
  telemetry::broker::EventProcessor& processor_;
};

CreateProcessHandler::CreateProcessHandler(
    std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
    telemetry::broker::EventProcessor& processor)
    : context_(std::make_unique<Context>(std::move(image_cache), processor)),
      handler_(std::make_unique<BL::CreateProcessHandler>(*context_)) {}

CreateProcessHandler::~CreateProcessHandler() = default;

void CreateProcessHandler::OnEvent(const EVENT_RECORD& record) {
  handler_->OnEvent(record);
}

}  // namespace VELTA::Shell::Playback
