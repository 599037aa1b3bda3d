// The agent's reactions to settings and bases changes, the sensor's
// protection of the service process and the stack back-trace cache.
#include <iomanip>
#include <sstream>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/process_info.h"
#include "platform/base/time.h"
#include "settings/maintenance/trace_settings.h"
#include "settings/settings_ser/autostart_settings.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "settings/settings_ser/product_settings.h"
#include "settings/store/holders.h"
#include "tool/system/error.h"
#include "velta/agent.h"
#include "velta/agent_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/sco_verifier.h"

namespace VELTA::BL {

namespace {

std::string HexText(std::uint32_t value) {
  std::ostringstream out;
  out << std::hex << std::uppercase << value;
  return out.str();
}

// Denied to everybody else on the service process: terminate, create thread,
// VM operation and write, duplicate handle, create process, set quota, set
// information, suspend/resume, set limited information; on its threads:
// terminate, suspend/resume.
constexpr std::uint32_t kDeniedProcessAccess = 0x2BEB;
constexpr std::uint32_t kDeniedThreadAccess = 0x3;
constexpr std::uint32_t kProcessProtection = 0x1;
constexpr std::uint32_t kThreadProtection = 0x2;
// Ending the protection of a process that has none.
constexpr std::int32_t kNotProtected = static_cast<std::int32_t>(0x80070490u);

// The whole record compared, every field with its enforced value and lock.
bool SameProxySettings(const Settings::QelProxySettings& a, const Settings::QelProxySettings& b) {
  auto image = [](const Settings::QelProxySettings& settings) {
    Settings::SettingsHolder<Settings::QelProxySettings> holder(settings);
    auto container = cctool::Serialization::StlDTree::CreateContainer();
    holder.WriteFull(*container);
    cctool::Serialization::ByteVector bytes;
    cctool::Serialization::GetBinary(*container, bytes, false);
    return bytes;
  };
  return image(a) == image(b);
}

}  // namespace

void SystemMonitorAgent::OnApplicationSettingsChanged(std::uint32_t section) {
  switch (section) {
    case 3:   // QelService
    case 14:  // Connection
      ReplaceQelService();
      break;
    case 12:  // Maintenance
      ReconfigureCrashDumpAndTraceSubsystems();
      break;
    case 15: {  // QelProxy
      Settings::QelProxySettings proxy;
      const bool read = ReadSettings(proxy);
      {
        // One lock for the comparison and the reset: a rotation between the
        // two would otherwise survive a change of the proxy list.
        std::lock_guard lock(rotation_mutex_);
        if (read && saved_proxy_settings_ && SameProxySettings(*saved_proxy_settings_, proxy)) {
          VELTA_BL_LOG(500) << "QELProxy: despite the signal, QELProxy settings have not "
                               "changed, ignoring the signal";
          return;
        }
        rotation_.index = -1;
        rotation_.switch_pending = false;
        rotation_.last_report = 0;
      }
      ReplaceQelService();
      break;
    }
    case 23:  // SelfDefence
      ApplySelfDefenceSettings("Unable to load SelfDefence settings",
                               "Failed to update SelfDefence status: ");
      break;
    case 27:  // AutoStartEntriesNotification: both publishers follow its Enable
      ConfigureAutoStartEntriesPublisher();
      ConfigureOfficeAntivirusPublisher();
      break;
    default:
      break;
  }
}

void SystemMonitorAgent::OnApplicationBasesChanged() {
  try {
    auto service = GetQelService();
    if (auto full = std::dynamic_pointer_cast<QelServiceFeature>(service)) full->ReloadRoutes();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "Skipped: application bases changed, reason = " << e.what();
  }
  try {
    if (auto feature = GetScoVerifier()) {
      if (auto* verifier = AsScoVerifier(feature.get())) {
        verifier->ResetLocator();
        VELTA_BL_LOG(500) << "Reloaded SCO";
      }
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "Skipped: reloading sco, reason = " << e.what();
  }
}

void SystemMonitorAgent::SetSelfDefenceDriver(std::unique_ptr<SelfDefenceDriver> driver) {
  std::lock_guard lock(self_defence_mutex_);
  self_defence_driver_ = std::move(driver);
}

void SystemMonitorAgent::UpdateSelfDefence(bool enable) {
  VELTA_BL_LOG(400) << "SelfDefence status=" << (enable ? "enabled" : "disabled");
  std::unique_ptr<SelfDefenceSession> session;
  {
    std::lock_guard lock(self_defence_mutex_);
    const std::int32_t hr = self_defence_driver_->Connect(&session);
    if (hr < 0 || !session)
      throw error::HresultException(hr, __FILE__, __LINE__, "Unable to connect to sensor");
  }
  // The session disconnects when it goes, on every path out of here.
  const std::uint32_t pid = platform::GetCurrentProcessId();
  SelfDefenceSession::Protection protection;
  if (std::int32_t hr = session->QueryProtection(pid, &protection); hr < 0) {
    VELTA_BL_LOG(300) << "SelfDefence query status: result="
                      << HexText(static_cast<std::uint32_t>(hr));
  } else {
    VELTA_BL_LOG(300) << "SelfDefence process status: flags=0x" << HexText(protection.flags)
                      << ", pDeniedAccess=0x" << HexText(protection.denied_process_access)
                      << ", tDeniedAccess=0x" << HexText(protection.denied_thread_access);
  }
  auto check = [](std::int32_t hr, const char* message) {
    if (hr < 0) throw error::HresultException(hr, __FILE__, __LINE__, message);
  };
  check(enable ? session->SetSelfDefenceFlags(kProcessProtection, 0)
               : session->SetSelfDefenceFlags(0, kProcessProtection),
        "Unable to enable process protection");
  check(enable ? session->SetSelfDefenceFlags(kThreadProtection, 0)
               : session->SetSelfDefenceFlags(0, kThreadProtection),
        "Unable to enable thread protection");
  if (enable) {
    check(session->Protect(pid, kDeniedProcessAccess, kDeniedThreadAccess),
          "Unable to protect process");
  } else {
    const std::int32_t hr = session->Unprotect(pid);
    if (hr != kNotProtected) check(hr, "Unable to unprotect process");
  }
}

void SystemMonitorAgent::ReconfigureCrashDumpAndTraceSubsystems() {
  BL::ReconfigureCrashDumpAndTraceSubsystems(
      [this](Settings::MaintenanceSettings& settings) { return ReadSettings(settings); });
}

void SystemMonitorAgent::ApplySelfDefenceSettings(const char* unreadable, const char* failed) {
  try {
    Settings::SelfDefenceSettings settings;
    if (ReadSettings(settings)) {
      UpdateSelfDefence(settings.ProtectProcess.Get());
    } else {
      VELTA_BL_LOG(200) << unreadable;
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << failed << e.what();
  }
}

template <class View, class Section>
void SystemMonitorAgent::ConfigurePublisher(FeatureSlot slot, const char* name,
                                            const char* section_name) {
  auto* publisher = FindView<View>(slot);
  if (publisher == nullptr) return;
  try {
    Section settings;
    if (ReadSettings(settings)) {
      publisher->Configure(settings);
      VELTA_BL_LOG(200) << name << ": was configured";
    } else {
      VELTA_BL_LOG(200) << name << ": unable to load " << section_name << " settings";
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << name << ": unable to configure, " << e.what();
  }
}

void SystemMonitorAgent::ConfigureAutoStartEntriesPublisher() {
  ConfigurePublisher<AutoStartEntriesPublisherView, Settings::AutoStartEntriesNotificationSettings>(
      FeatureSlot::kAutoStartEntriesPublisher, "AutoStartEntriesPublisher",
      "AutoStartEntriesNotificationSettings");
}

void SystemMonitorAgent::ConfigureOfficeAntivirusPublisher() {
  ConfigurePublisher<OfficeAntivirusPublisherView,
                     Settings::AutoStartEntriesNotificationSettings>(
      FeatureSlot::kOfficeAntivirusPublisher, "OfficeAntivirusPublisher",
      "AutoStartEntriesNotificationSettings");
}

// ---------------------------------------------------------------------------
// Stack back-trace cache

void SystemMonitorAgent::AddStackBackTrace(StackBackTraceRecord record) {
  stack_traces_->Add(std::move(record));
}

bool SystemMonitorAgent::TakeStackBackTrace(std::uint32_t caller_pid,
                                            std::uint64_t caller_creation_time,
                                            std::uint64_t created_creation_time,
                                            StackBackTraceRecord* out) {
  return stack_traces_->Take(caller_pid, caller_creation_time, created_creation_time, out);
}

void SystemMonitorAgent::CleanUpStackBackTraceCache() {
  if (IsShuttingDown()) {
    VELTA_BL_LOG(300) << "CleanUp stack back trace cache skipped: shutdown in progress";
    return;
  }
  try {
    stack_traces_->CleanUp(platform::CurrentClock()->NowFileTime());
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "CleanUp stack back trace cache failed: " << e.what();
  }
}

}  // namespace VELTA::BL
