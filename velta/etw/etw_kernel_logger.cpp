/*
 * Runs the agent's real-time ETW session on top of etw::tracer. Construction loads the provider
 * manifests and arms a statistics timer; Start then secures the session GUID, starts tracing and
 * the relogger, and sends the sensor driver a capture-state command. While the session runs,
 * subscriptions are switched by tag through their active flag, which update_provider applies. Stop
 * winds down the relogger, the timer and the session in that order. Start logs its failures
 * instead of throwing, so is_running tells whether the session is up.
 */
#include "velta/etw/etw_kernel_logger.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "platform/base/os_identity.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/security/sid.h"
#include "platform/security/thread_priority.h"
#include "tool/etw/provider_list.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"
#include "tool/system/util.h"
#include "velta/etw/relogger.h"
#include "velta/etw/session_log.h"
#include "velta/qvcomm/qvcomm.h"

namespace VELTA::BL {
using namespace session_log;

namespace {

constexpr DWORD kUnexpected = 1287;
constexpr ULONG kExecuteLongFunction = 16;

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// lstrcmpiA over ASCII tags.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::wstring ExecutableFolder() {
  std::wstring path = platform::GetModuleFileName();
  auto slash = path.find_last_of(L"\\/");
  // The separator is kept because the constructor appends bare file names: C:\A\b.exe gives its
  // first five characters, up to and including the second backslash. Without a separator the
  // folder is empty and the manifest paths become relative.
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

}  // namespace

std::vector<std::wstring> EtwKernelLogger::ManifestNames() {
  std::vector<std::wstring> names{L"tavsendataevents.xml", L"qvncap.man", L"edretw.man",
                                  L"veltaetw.man"};
  // Below major version 6 each name gets a suffix, so qvncap.man becomes qvncap.man.bin; the load
  // order stays the same.
  if (platform::GetOsIdentity().major_version < 6) {
    for (auto& name : names) name += L".bin";
  }
  return names;
}

EtwKernelLogger::EtwKernelLogger(const std::wstring& session_name)
    : EtwKernelLogger(session_name, ExecutableFolder()) {}

EtwKernelLogger::EtwKernelLogger(const std::wstring& session_name, const std::wstring& folder)
    : etw::tracer(session_name, kSessionGuid, etw::tracer_mode::both, 0),
      relogger_(std::make_unique<EtwRelogger>(session_name)),
      timer_queue_(tool::system::timer_queue::create()) {
  for (const auto& name : ManifestNames()) {
    const std::wstring path = folder + name;
    // Each manifest has its own try, so one that cannot be loaded is logged and the rest still
    // load.
    try {
      etw::provider_list::instance().load_from_manifest(path);
      Log(kInfo, "System monitor agent loaded manifest: '" + Narrow(path) + "'");
    } catch (const std::exception& e) {
      Log(kError, "System monitor agent failed load manifest: '" + Narrow(path) + "' " + e.what());
    }
  }
  // Armed last, since the callback uses this object. If Start has not run by the first due time,
  // 10 s, OnStatisticsTimer finds no running session and returns.
  statistics_timer_.start(
      timer_queue_, [this](void*) { OnStatisticsTimer(); }, nullptr, kStatisticsDueMs,
      kStatisticsPeriodMs, kExecuteLongFunction);
}

EtwKernelLogger::~EtwKernelLogger() {
  // Stop uses relogger_ and the timer, so it runs here while the members still exist.
  Stop();
}

void EtwKernelLogger::OnStatisticsTimer() {
  if (!is_running()) return;
  try {
    log_trace_info(query_session());
  } catch (const std::exception& e) {
    Log(kError, std::string("Unable to write ETW statistics: ") + e.what());
  }
}

void EtwKernelLogger::SetSessionSecurity() {
  try {
    // Only guards the step: without the product provider's manifest nothing is set.
    etw::provider_list::instance().find_provider_uuid(L"Lumetrica-Security-Velta");
    std::vector<platform::security::Sid> sids;
    // Local System, Local Service and the main service's own SID. The list is completed before the
    // old security is removed, so a SID that cannot be converted leaves the existing access as it
    // was.
    for (const std::wstring& text :
         {std::wstring(L"S-1-5-18"), std::wstring(L"S-1-5-19"), VELTA::util::GetMainServiceSid()}) {
      platform::security::Sid sid;
      DWORD rc = platform::security::ConvertStringSidToSid(text, &sid);
      if (rc != ERROR_SUCCESS) {
        throw error::win32exception(rc, "velta\\etwkernellogger", __LINE__,
                                    "Unable to create '" + Narrow(text) + "'");
      }
      sids.push_back(sid);
    }
    ULONG status = EventAccessRemove(&kSessionGuid);
    if (status != 0) {
      Log(kError, "Unable to delete security guid=" + platform::FormatGuidA(kSessionGuid) +
                      ": status=0x" + Hex(status));
    }
    for (std::size_t i = 0; i < sids.size(); ++i) {
      // The first SID replaces the DACL and the later ones add to it; the set operation for each
      // would leave just the last SID with access. The final argument makes these allow entries.
      status =
          EventAccessControl(&kSessionGuid, i == 0 ? EventSecuritySetDACL : EventSecurityAddDACL,
                             &sids[i], kSessionAccess, 1);
      if (status != 0) Log(kError, "Unable to set security: status=0x" + Hex(status));
    }
  } catch (const std::exception& e) {
    Log(kError, std::string("Unable to set security: ") + e.what());
  }
}

HRESULT EtwKernelLogger::SendCaptureState() {
  QvcommClient* client = nullptr;
  HRESULT hr = QvcommConnectCommandPort(&client);
  // The request is sent only after a successful connect, so hr keeps the first failure. The
  // connection serves this one command.
  if (hr >= 0) hr = QvcommCaptureState(client);
  if (client != nullptr) QvcommDisconnect(client);
  return hr;
}

DWORD EtwKernelLogger::request_capture_state(const GUID& provider) {
  const std::string name = platform::FormatGuidA(provider);
  if (!is_running()) {
    Log(kError, "unable to capture state for provider='" + name + "': wmi server is unavalable");
    return kNotRunning;
  }
  try {
    // The command carries no provider: the GUID is used for the log texts. The HRESULT comes back
    // bit for bit, so a connect that fails with 0x80004005 returns 0x80004005.
    return static_cast<DWORD>(SendCaptureState());
  } catch (const error::win32exception& e) {
    Log(kError, "unable to capture state for provider='" + name + "': " + e.what());
    return e.code();
  }
}

void EtwKernelLogger::Start() {
  SetSessionSecurity();
  set_maximum_file_size(1000);
  try {
    set_buffer_size(64);
    set_maximum_buffers(32);
    const auto thread = start();
    relogger_->start_relogging();
    // A failed request is just logged with its state; the session keeps running without it.
    HRESULT state = SendCaptureState();
    Log(kInfo,
        "request capture state to sensor: state=0x" + Hex(static_cast<std::uint32_t>(state)));
    log_trace_info(query_session());
    // Handlers work on the trace thread: a busy host must not starve it while
    // the session's buffers fill up.
    if (DWORD rc = platform::security::SetThreadPriority(
            thread, platform::security::THREAD_PRIORITY_HIGHEST);
        rc != ERROR_SUCCESS) {
      Log(kError, "unable to set priority to thread=" + Hex(static_cast<std::uint64_t>(thread)) +
                      ", result=0x" + Hex(rc));
    }
  } catch (const std::exception& e) {
    Log(kError, std::string("Unable to open private sensor session: ") + e.what());
  }
}

DWORD EtwKernelLogger::set_provider_enabled(const std::string& tag, bool enabled) {
  bool found = false;
  GUID provider{};
  try {
    // The first subscription whose tag matches is switched and later duplicates are left alone.
    // The walk just records the GUID; update_provider runs once after it, with the flag already
    // set.
    for_each_subscription([&](etw::subscription& s) {
      if (found || !EqualsIgnoreCase(s.tag, tag)) return;
      found = true;
      s.active = enabled;
      provider = s.provider;
    });
    if (found) update_provider(provider);
  } catch (const error::win32exception& e) {
    Log(kError, "Unable to enable provider with tag='" + tag + "': " + e.what());
    return e.code();
  } catch (const std::exception& e) {
    Log(kError, "Unable to enable provider with tag='" + tag + "': " + e.what());
    return kUnexpected;
  }
  if (!found) {
    Log(kError, "Unable to enable provider with tag='" + tag + "'");
    // Thrown outside the try above, so an unknown tag reaches the caller as an exception, while a
    // failed update comes back as an error code.
    throw std::runtime_error("provider with tag='" + tag + "' was not found");
  }
  Log(kInfo, "Provider with tag='" + tag + "' was " + (enabled ? "enabled" : "disabled"));
  return 0;
}

void EtwKernelLogger::disable_all_providers() {
  Log(kInfo, "Disable all ETW providers: starting");
  for_each_subscription([&](etw::subscription& s) {
    // Caught per subscription, so one failing provider does not end the walk. Subscriptions stay
    // in the list with active false and can be switched on again by tag.
    try {
      s.active = false;
      update_provider(s.provider);
      Log(kInfo, "Provider with tag='" + s.tag + "' was disabled");
    } catch (const std::exception& e) {
      Log(kError, "Unable to enable provider with tag='" + s.tag + "': " + e.what());
    }
  });
  Log(kInfo, "Disable all ETW providers: completed");
}

bool EtwKernelLogger::is_relogging_enabled() const {
  return relogger_->is_relogging_enabled();
}

void EtwKernelLogger::inject(const std::shared_ptr<telemetry::broker::Event>& event) {
  relogger_->inject(event);
}

void EtwKernelLogger::inject_event_log_record(std::uint32_t value, const std::wstring& first,
                                              const std::wstring& second) {
  relogger_->inject_event_log_record(value, first, second);
}

void EtwKernelLogger::Stop() {
  // The relogger and the timer are stopped whether or not the session runs, because the
  // constructor arms the timer even if Start is never called or fails.
  relogger_->stop_relogging();
  Log(kDebug, "EtwKernellLogger cancelling periodic operation");
  statistics_timer_.stop();
  try {
    if (is_running()) {
      DWORD status = 0;
      try {
        log_trace_info(query_session());
        disable_all_providers();
        turn_off();
      } catch (...) {
        status = kStatusFromException;
      }
      Log(kInfo, "Etw session name=" + Narrow(name()) + " stopped. status=0x" + Hex(status));
    }
  } catch (const std::exception& e) {
    Log(kError, std::string("Unable to close private sensor session: ") + e.what());
  }
}

}  // namespace VELTA::BL
