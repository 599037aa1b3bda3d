// The replay's counterpart of the message broker: every message the recorded
// event handlers build passes the same rule filters the service uses, and each
// kept message is written as one JSON document of the central server's format
// into the output folder, numbered in the order the messages were processed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velta/event_processor.h"

namespace system_audit::caches {
class image_info_cache;
}
namespace system_audit::wel {
class event_filter;
}
namespace VELTA::BL {
class IQelService;
}
namespace VELTA::BL::Filters {
class ProcessCreationFilter;
class ImageLoadFilter;
class LogonSessionFilter;
class InteractiveInputFilter;
class WindowsRegistryFilter;
class FileChangedFilter;
}  // namespace VELTA::BL::Filters
namespace VELTA::Messages::OrsaServer {
class Serializer;
}

namespace VELTA::Shell::Playback {

class EventProcessor : public telemetry::broker::EventProcessor {
 public:
  // Loads every filter from `filters_folder` (ending in a separator); throws
  // when a filter or the serializer cannot be built. `cloud` may be empty.
  EventProcessor(const std::wstring& filters_folder,
                 std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
                 std::shared_ptr<BL::IQelService> cloud, const std::wstring& output_folder);
  ~EventProcessor() override;
  EventProcessor(const EventProcessor&) = delete;
  EventProcessor& operator=(const EventProcessor&) = delete;

  // Filters the event and writes it when kept; never throws. Serialised: the
  // trace thread and the image-load timer may call at once.
  bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override;
  bool IsActive() const override { return true; }
  // Orsa, syslog, Ytm and Jorv.
  bool IsSubscribed(std::uint32_t consumer) const override;
  std::vector<std::uint32_t> GetConsumers() const override { return {2, 3, 4, 5}; }

  const BL::Filters::ProcessCreationFilter* ProcessCreationFilter() const { return process_.get(); }
  const BL::Filters::ImageLoadFilter* ImageLoadFilter() const { return image_load_.get(); }
  const BL::Filters::LogonSessionFilter* LogonSessionFilter() const { return logon_.get(); }
  const BL::Filters::InteractiveInputFilter* InteractiveInputFilter() const {
    return interactive_.get();
  }
  const BL::Filters::WindowsRegistryFilter* WindowsRegistryFilter() const {
    return registry_.get();
  }
  const BL::Filters::FileChangedFilter* FileChangedFilter() const { return file_.get(); }
  std::shared_ptr<system_audit::wel::event_filter> WindowsEventLogFilter() const { return wel_; }

  const std::wstring& OutputFolder() const { return output_folder_; }
  // Kept events whose document could not be built or written: the replay
  // fails when any was lost.
  std::uint64_t LostEvents() const { return lost_.load(); }
  // "<20-digit number>.<type name after its last ':'>.json".
  static std::string FileName(std::uint64_t sequence, const std::string& type_name);

 private:
  std::recursive_mutex lock_;
  std::wstring output_folder_;
  std::uint64_t sequence_ = 0;
  std::atomic<std::uint64_t> lost_{0};
  std::unique_ptr<Messages::OrsaServer::Serializer> serializer_;
  std::unique_ptr<BL::Filters::ProcessCreationFilter> process_;
  std::unique_ptr<BL::Filters::ImageLoadFilter> image_load_;
  std::unique_ptr<BL::Filters::LogonSessionFilter> logon_;
  std::unique_ptr<BL::Filters::InteractiveInputFilter> interactive_;
  std::unique_ptr<BL::Filters::WindowsRegistryFilter> registry_;
  std::unique_ptr<BL::Filters::FileChangedFilter> file_;
  std::shared_ptr<system_audit::wel::event_filter> wel_;
};

}  // namespace VELTA::Shell::Playback
