/*
 * Builds one filter per notification section from that section's settings and puts it in a set of
 * slots that events are tested against. The section number picks the settings type, the filter
 * type and the rule files. NotificationFilters loads its sections when constructed and again on
 * signals: a settings change reloads one section, a change of the application bases reloads the
 * whole list. A guard shared with the signal handlers keeps them off the object once its
 * destructor has marked it dead.
 */
#include "velta/orsa/filter_loading.h"

#include <string>

#include "settings/settings_ser/account_logon_settings.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "tool/system_audit/image_info_cache.h"
#include "velta/agent.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/filters/account_logon_filter.h"
#include "velta/filters/console_input_filter.h"
#include "velta/filters/file_change_filter.h"
#include "velta/filters/filter_services.h"
#include "velta/filters/image_load_filter.h"
#include "velta/filters/network_filter.h"
#include "velta/filters/process_creation_filter.h"
#include "velta/filters/qel_lazy_init.h"
#include "velta/filters/threat_detect_filter.h"
#include "velta/filters/windows_registry_filter.h"

namespace VELTA::BL {

namespace {

// The new filter is complete before the slot is touched. If make throws, Set is not reached and
// the earlier filter stays in force; if the settings cannot be read, the pointer stays null and
// replaces it.
template <class SectionSettings, class Make>
void Reload(SystemMonitorAgent& agent, OrsaFilterSlots& slots, const char* owner,
            const char* loaded, Make make) {
  SectionSettings settings;
  using Filter = typename decltype(make(settings))::element_type;
  // The pointer's type tells Set which slot is meant, which matters most when the pointer is null.
  std::shared_ptr<const Filter> filter;
  if (agent.ReadSettings(settings)) {
    filter = make(settings);
    VELTA_BL_LOG(400) << owner << loaded;
  }
  slots.Set(std::move(filter));
}

}  // namespace

bool LoadNotificationFilter(SystemMonitorAgent& agent, std::uint32_t section,
                            OrsaFilterSlots& slots,
                            const std::shared_ptr<system_audit::caches::image_info_cache>& image_cache,
                            const char* owner) {
  const std::wstring data = GetDataFolder();
  // The service is not fetched here but through a callback given to QelServiceLazyInit. The
  // callback refers to the agent, so the agent must outlive any filter that may still call it.
  auto reputation = [&agent]() -> std::shared_ptr<IQelService> {
    return std::make_shared<QelServiceLazyInit>([&agent] { return agent.GetQelService(); });
  };
  // Without an image cache the filters get a null finder, not a finder over a null cache.
  auto images = [&image_cache]() -> std::shared_ptr<ImageInfoFinder> {
    return image_cache ? std::make_shared<ImageCacheFinder>(image_cache) : nullptr;
  };
  // Each factory runs inside Reload, before this function returns, so capturing locals by
  // reference is fine. Example: section 7 reads NetworkConnectionNotificationSettings and fills
  // its slot with a NetworkConnectionFilter.
  switch (section) {
    case 2:
      Reload<Settings::CreateProcessNotificationSettings>(
          agent, slots, owner, "ProcessCreationFilter was loaded", [&](const auto& s) {
            return std::make_shared<Filters::ProcessCreationFilter>(
                s, L"process.include.filters.xml", L"process.exclude.filters.xml", reputation(),
                images(), &agent, data);
          });
      return true;
    case 6:
      Reload<Settings::LoadImageNotificationSettings>(
          agent, slots, owner, "ImageLoadFilter was loaded", [&](const auto& s) {
            return std::make_shared<Filters::ImageLoadFilter>(s, L"dll.include.filters.xml",
                                                              L"dll.exclude.filters.xml",
                                                              reputation(), &agent, data);
          });
      return true;
    case 5:
      Reload<Settings::WindowsRegistryOperationNotificationSettings>(
          agent, slots, owner, "WindowsRegistryFilter was loaded", [&](const auto& s) {
            return std::make_shared<Filters::WindowsRegistryFilter>(
                s, L"registry.include.filters.xml", L"registry.exclude.filters.xml", data);
          });
      return true;
    case 19:
      Reload<Settings::FileChangeNotificationSettings>(
          agent, slots, owner, "FileChangedFilter was loaded", [&](const auto& s) {
            return std::make_shared<Filters::FileChangedFilter>(
                s, L"file.include.filters.xml", L"file.exclude.filters.xml", data);
          });
      return true;
    case 7:
      Reload<Settings::NetworkConnectionNotificationSettings>(
          agent, slots, owner, "NetworkConnectionFilter was loaded", [&](const auto& s) {
            return std::make_shared<Filters::NetworkConnectionFilter>(
                s, L"network.include.filters.xml", L"network.exclude.filters.xml", data);
          });
      return true;
    case 17:
      Reload<Settings::AccountLogonSettings>(
          agent, slots, owner, "LogonSessionFilter was loaded", [&](const auto& s) {
            return std::make_shared<Filters::LogonSessionFilter>(
                s, L"logonsession.include.filters.xml", L"logonsession.exclude.filters.xml", data);
          });
      return true;
    case 29:
      Reload<Settings::InteractiveInputNotificationSettings>(
          agent, slots, owner, "InteractiveInputNotification was loaded", [&](const auto& s) {
            return std::make_shared<Filters::InteractiveInputFilter>(
                s, L"consoleinput.include.filters.xml", L"consoleinput.exclude.filters.xml",
                images(), &agent, data);
          });
      return true;
    case 30:
      Reload<Settings::ThreatDetectNotificationSettings>(
          agent, slots, owner, "ThreatDetectFilter was loaded", [&](const auto& s) {
            // Unlike the others, this filter takes full paths. The names are appended directly, so
            // the data folder text has to end with a separator.
            return std::make_shared<Filters::ThreatDetectFilter>(
                s, data + L"detects.include.filters.xml", data + L"detects.exclude.filters.xml",
                data + L"filters.xsd");
          });
      return true;
    default:
      return false;
  }
}

NotificationFilters::NotificationFilters(
    SystemMonitorAgent& agent, std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
    std::string owner)
    : agent_(agent), image_cache_(std::move(image_cache)), owner_(std::move(owner)) {
  // Subscribed before the first load below, so a change signalled during that load still reaches
  // Reload. The handler holds its own pointer to the guard, because it must be able to check the
  // flag even when the object behind this is already gone.
  settings_connection_ = agent_.GetSignalCommutator().Subscribe(
      [this, guard = guard_](const ApplicationSettingsChangedSignal& signal) {
        // Held for the whole reload, so the destructor waits for it and reloads from the two
        // signals do not overlap.
        std::lock_guard lock(guard->lock);
        if (guard->alive) Reload(signal.section);
      });
  bases_connection_ = agent_.GetSignalCommutator().Subscribe(
      [this, guard = guard_](const ApplicationBasesChangedSignal&) {
        std::lock_guard lock(guard->lock);
        if (!guard->alive) return;
        for (std::uint32_t section : kFilterSections) Reload(section);
      });
  for (std::uint32_t section : kFilterSections) Reload(section);
}

// The order matters. After disconnecting, taking the lock waits out a running handler, and the
// flag turns away one that was dispatched but had not yet got the lock. From then on no handler
// can refill the slots that are cleared last.
NotificationFilters::~NotificationFilters() {
  settings_connection_.Disconnect();
  bases_connection_.Disconnect();
  {
    std::lock_guard lock(guard_->lock);
    guard_->alive = false;
  }
  slots_.Clear();
}

// A standard exception from one section is logged and ends here, so the loops over the sections go
// on with the next one.
void NotificationFilters::Reload(std::uint32_t section) {
  try {
    LoadNotificationFilter(agent_, section, slots_, image_cache_, (owner_ + ": ").c_str());
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << owner_ << ": Unable to load filters: " << e.what();
  }
}

EventList NotificationFilters::Filter(const EventList& events) {
  EventList output;
  for (const auto& event : events) {
    if (!IsFiltered(*event)) {
      output.push_back(event);
    } else {
      VELTA_BL_LOG(400) << owner_ << ": message filtered, type = " << event->TypeName();
    }
  }
  return output;
}

bool NotificationFilters::IsFiltered(const telemetry::events::BaseEvent& event) {
  try {
    MessageFilter filter(slots_, true);
    return filter.IsFiltered(event);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << owner_ << "::IsFiltered failed: " << e.what();
    return false;
  }
}

}  // namespace VELTA::BL
