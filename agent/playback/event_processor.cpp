#include "agent/playback/event_processor.h"

#include <cstdio>

#include "agent/playback/playback_log.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "settings/settings_ser/account_logon_settings.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "tool/system_audit/image_info_cache.h"
#include "tool/system_audit/wel/wel_event_filter.h"
#include "velta/filters/account_logon_filter.h"
#include "velta/filters/console_input_filter.h"
#include "velta/filters/file_change_filter.h"
#include "velta/filters/filter_services.h"
#include "velta/filters/image_load_filter.h"
#include "velta/filters/process_creation_filter.h"
#include "velta/filters/windows_registry_filter.h"
#include "velta/messages/detect_messages.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/messages/threat_messages.h"
#include "velta/messages/ummon_messages.h"
#include "velta/messages/wel_messages.h"
#include "velta/orsa/serializer.h"

namespace VELTA::Shell::Playback {
namespace {

namespace M = VELTA::Messages;
using telemetry::events::EventVisitor;

// Decides, for one message, whether the replay drops it.
class MessageFilter : public virtual telemetry::events::EventVisitorBase,
                      public EventVisitor<M::ProcessCreation>,
                      public EventVisitor<M::ProcessExit>,
                      public EventVisitor<M::ProcessTokenChanged>,
                      public EventVisitor<M::WindowsRegistryOperation>,
                      public EventVisitor<M::LoadedImage>,
                      public EventVisitor<M::NetworkConnection>,
                      public EventVisitor<M::ListenPort>,
                      public EventVisitor<M::WelEvent>,
                      public EventVisitor<M::AccountLogon>,
                      public EventVisitor<M::FileChanged>,
                      public EventVisitor<M::HttpRequest>,
                      public EventVisitor<M::ThreatDetect>,
                      public EventVisitor<M::ThreatDetectResult>,
                      public EventVisitor<M::SilentDetect>,
                      public EventVisitor<M::CreateProcessBlocked>,
                      public EventVisitor<M::ConsoleKeyboardInput>,
                      public EventVisitor<M::AmsiScan> {
 public:
  explicit MessageFilter(const EventProcessor& processor) : processor_(processor) {}

  bool drop = true;

  void Visit(const M::ProcessCreation& event) override {
    if (const auto* filter = processor_.ProcessCreationFilter()) {
      drop = filter->IsFiltered(event);
      if (drop && event.process()) event.process()->set_dynamic_flag_bits(0x10);
    }
  }
  void Visit(const M::ProcessExit& event) override {
    if (const auto* filter = processor_.ProcessCreationFilter())
      drop = event.process() ? filter->IsFiltered(*event.process()) : true;
  }
  void Visit(const M::ProcessTokenChanged& event) override {
    if (const auto* filter = processor_.ProcessCreationFilter()) drop = filter->IsFiltered(event);
  }
  void Visit(const M::WindowsRegistryOperation& event) override {
    if (!CheckProcess(event.process())) return;
    if (const auto* filter = processor_.WindowsRegistryFilter()) drop = filter->IsFiltered(event);
  }
  void Visit(const M::LoadedImage& event) override {
    if (!CheckProcess(event.process())) return;
    if (const auto* filter = processor_.ImageLoadFilter()) drop = filter->IsFiltered(event);
  }
  void Visit(const M::FileChanged& event) override {
    if (!CheckProcess(event.process())) return;
    if (const auto* filter = processor_.FileChangedFilter()) drop = filter->IsFiltered(event);
  }
  void Visit(const M::ListenPort& event) override { CheckProcess(event.process()); }
  void Visit(const M::HttpRequest& event) override { CheckProcess(event.process()); }
  void Visit(const M::NetworkConnection&) override { drop = true; }
  void Visit(const M::AccountLogon& event) override {
    const auto* filter = processor_.LogonSessionFilter();
    drop = filter ? filter->IsFiltered(event) : true;
  }
  void Visit(const M::ConsoleKeyboardInput& event) override {
    drop = false;
    if (const auto* filter = processor_.InteractiveInputFilter()) drop = filter->IsFiltered(event);
  }
  void Visit(const M::WelEvent&) override { drop = false; }
  void Visit(const M::ThreatDetect&) override { drop = false; }
  void Visit(const M::ThreatDetectResult&) override { drop = false; }
  void Visit(const M::SilentDetect&) override { drop = false; }
  void Visit(const M::CreateProcessBlocked&) override { drop = false; }
  void Visit(const M::AmsiScan&) override { drop = false; }

 private:
  // The process-creation filter's decision on the acting process; true when
  // the event is kept so far.
  bool CheckProcess(const std::shared_ptr<system_audit::runtime_process_info>& process) {
    const auto* filter = processor_.ProcessCreationFilter();
    if (!filter || !process) return false;
    drop = filter->IsFiltered(*process);
    return !drop;
  }

  const EventProcessor& processor_;
};

}  // namespace

EventProcessor::EventProcessor(const std::wstring& filters_folder,
                               std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
                               std::shared_ptr<BL::IQelService> cloud,
                               const std::wstring& output_folder)
    : output_folder_(output_folder) {
  if (!output_folder_.empty() && output_folder_.back() != L'\\' && output_folder_.back() != L'/')
    output_folder_ += L'\\';

  Messages::OrsaServer::HostFacts host;
  host.hostName = platform::GetComputerName();
  if (host.hostName.empty()) throw std::runtime_error("unable to get the computer name");
  host.selfDefenseState = true;
  serializer_ = std::make_unique<Messages::OrsaServer::Serializer>(
      std::make_shared<Messages::OrsaServer::ImageReports>(
          Messages::OrsaServer::MakeImageStore(image_cache)),
      host);

  const auto finder = std::make_shared<BL::ImageCacheFinder>(image_cache);
  process_ = std::make_unique<BL::Filters::ProcessCreationFilter>(
      Settings::CreateProcessNotificationSettings(), L"process.include.filters.xml",
      L"process.exclude.filters.xml", cloud, finder, nullptr, filters_folder);
  PlaybackLog(400, "EventProcessor: ProcessCreationFilter was loaded");
  image_load_ = std::make_unique<BL::Filters::ImageLoadFilter>(
      Settings::LoadImageNotificationSettings(), L"dll.include.filters.xml",
      L"dll.exclude.filters.xml", cloud, nullptr, filters_folder);
  PlaybackLog(400, "EventProcessor: ImageLoadFilter was loaded");
  logon_ = std::make_unique<BL::Filters::LogonSessionFilter>(
      Settings::AccountLogonSettings(), L"logonsession.include.filters.xml",
      L"logonsession.exclude.filters.xml", filters_folder);
  PlaybackLog(400, "EventProcessor: LogonSessionFilter was loaded");
  interactive_ = std::make_unique<BL::Filters::InteractiveInputFilter>(
      Settings::InteractiveInputNotificationSettings(), L"consoleinput.include.filters.xml",
      L"consoleinput.exclude.filters.xml", finder, nullptr, filters_folder);
  PlaybackLog(400, "EventProcessor: InteractiveInputNotification was loaded");
  registry_ = std::make_unique<BL::Filters::WindowsRegistryFilter>(
      Settings::WindowsRegistryOperationNotificationSettings(), L"registry.include.filters.xml",
      L"registry.exclude.filters.xml", filters_folder);
  PlaybackLog(400, "EventProcessor: WindowsRegistryFilter was loaded");
  wel_ = std::make_shared<system_audit::wel::event_filter>(filters_folder + L"wel.filters.xml",
                                                           filters_folder + L"wel.xsd");
  PlaybackLog(400, "EventProcessor: WindowsEventLogFilter was loaded");
  file_ = std::make_unique<BL::Filters::FileChangedFilter>(
      Settings::FileChangeNotificationSettings(), L"file.include.filters.xml",
      L"file.exclude.filters.xml", filters_folder);
  PlaybackLog(400, "EventProcessor: FileChangedFilter was loaded");
}

EventProcessor::~EventProcessor() = default;

bool EventProcessor::IsSubscribed(std::uint32_t consumer) const {
  return consumer >= 2 && consumer <= 5;
}

std::string EventProcessor::FileName(std::uint64_t sequence, const std::string& type_name) {
  char number[32];
  std::snprintf(number, sizeof number, "%020llu", static_cast<unsigned long long>(sequence));
  const auto colon = type_name.rfind(':');
  return std::string(number) + "." +
         (colon == std::string::npos ? type_name : type_name.substr(colon + 1)) + ".json";
}

bool EventProcessor::Process(const std::shared_ptr<telemetry::broker::Event>& event) {
  std::lock_guard guard(lock_);
  try {
    const auto typed = std::dynamic_pointer_cast<telemetry::events::BaseEvent>(event);
    if (!typed) return false;
    MessageFilter filter(*this);
    typed->Accept(filter);
    if (filter.drop) return false;
    const std::string document = serializer_->SerializeBatch({typed});
    // The images described here count as reported once the file is written.
    auto reported = serializer_->TakeReportedImages();
    ++sequence_;
    const std::wstring path =
        output_folder_ + platform::Utf8ToWide(FileName(sequence_, typed->TypeName()));
    if (const DWORD error = platform::fs::WriteFileBytes(path, document.data(), document.size());
        error != 0) {
      ++lost_;
      PlaybackLog(200, "Unable to write '" + platform::WideToUtf8(path) +
                           "': error=" + std::to_string(error));
      return false;
    }
    reported.Commit();
    return true;
  } catch (const std::exception& e) {
    ++lost_;
    PlaybackLog(200, std::string("exception: ") + e.what());
    return false;
  }
}

}  // namespace VELTA::Shell::Playback
