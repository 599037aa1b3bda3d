#include "dorran/systemmonitoragenteventconsumer.h"

#include "dorran/dorran_log.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"

namespace VELTA::ETW::Consumers {

namespace {

constexpr std::uint32_t kServerTaskCategory = 4;

std::wstring ManifestPath() {
  std::wstring path = platform::GetModuleFileName();
  const auto slash = path.find_last_of(L"\\/");
  path = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
  path += TdhXP::loader::instance().legacy() ? L"veltaetw.man.bin" : L"veltaetw.man";
  return path;
}

// Events 3 and 5: the user, the time, then the section under its own name.
template <class Event>
Event ReadSectionEvent(etw::event& e, const wchar_t* section) {
  etw::extractor x(e);
  Event event;
  event.userName = x.extract<std::wstring>(L"userName");
  event.localTime = x.extract<std::uint64_t>(L"localTime");
  event.section = x.extract<std::uint32_t>(section);
  return event;
}

}  // namespace

SystemMonitorAgentEventConsumer::SystemMonitorAgentEventConsumer() {
  const std::wstring path = ManifestPath();
  dorran::Log(400, "load manifest: '" + platform::WideToUtf8(path) + "'");
  etw::provider_list::instance().load_from_manifest(path);
}

SystemMonitorAgentEventConsumer::~SystemMonitorAgentEventConsumer() = default;

void SystemMonitorAgentEventConsumer::OnEvent(const EVENT_RECORD& record) {
  const USHORT id = record.EventHeader.EventDescriptor.Id;
  if (dorran::LogEnabled(400)) dorran::Log(400, "ETW: event processing id = " + std::to_string(id));
  try {
    etw::event e(record);
    switch (id) {
      case 1:
        Raise(Events::ProductStarted{});
        break;
      case 2:
        Raise(Events::ProductStopped{});
        break;
      case 3:
        Raise(ReadSectionEvent<Events::SettingsChanged>(e, L"settingsSection"));
        break;
      case 5:
        Raise(ReadSectionEvent<Events::PolicyActivated>(e, L"policySection"));
        break;
      case 4: {
        etw::extractor x(e);
        if (x.extract<std::uint32_t>(L"taskCategory") != kServerTaskCategory) break;
        Events::TaskStateChanged event;
        event.userName = x.extract<std::wstring>(L"userName");
        event.localTime = x.extract<std::uint64_t>(L"localTime");
        event.settingsVersion = x.extract<std::uint64_t>(L"settingsVersion");
        event.taskState = x.extract<std::uint32_t>(L"taskState");
        event.prevTaskState = x.extract<std::uint32_t>(L"prevTaskState");
        event.taskType = x.extract<std::uint32_t>(L"taskType");
        event.reason = x.extract<std::uint32_t>(L"reason");
        event.taskName = x.extract<std::wstring>(L"taskName");
        event.ptid = x.extract<std::wstring>(L"ptid");
        event.rtid = x.extract<std::wstring>(L"rtid");
        event.taskCategory = kServerTaskCategory;
        Raise(event);
        break;
      }
      default:
        if (dorran::LogEnabled(500))
          dorran::Log(500, "ETW: event skipped, id = " + std::to_string(id));
        break;
    }
  } catch (const std::exception& error) {
    if (dorran::LogEnabled(200))
      dorran::Log(200, "ETW: event processing failed, id = " + std::to_string(id) +
                           ", reason = " + error.what());
  }
}

}  // namespace VELTA::ETW::Consumers
