#include "platform/scm/host_services.h"

#include <chrono>
#include <thread>

#include "platform/base/text.h"
#include "platform/scm/service_database.h"
#include "platform/scm/service_start.h"
#include "platform/scm/service_store.h"

namespace platform::scm {

namespace {

bool Contains(const std::vector<ServiceOutcome>& outcomes, const std::wstring& name) {
  for (const auto& outcome : outcomes) {
    if (EqualsNoCase(outcome.name, name)) return true;
  }
  return false;
}

// Polls the run state until the service has stopped; a status file is the only
// thing shared with the service's process.
bool WaitStopped(const std::wstring& name, DWORD timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (detail::EffectiveStatus(name).status.dwCurrentState == SERVICE_STOPPED) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The phases of a start, as a machine comes up: the boot loader's drivers,
// the drivers the kernel starts while it initialises, then the services
// the service manager starts, the delayed ones last. Boot and system start
// are for drivers only; a service registered so is not started.
enum class StartPhase { kBootDrivers, kSystemDrivers, kServices, kDelayedServices, kNone };

StartPhase PhaseOf(const detail::ServiceRecord& record) {
  const DWORD start = record.config.dwStartType;
  const bool driver = (record.config.dwServiceType & SERVICE_DRIVER) != 0;
  if (start == SERVICE_BOOT_START) return driver ? StartPhase::kBootDrivers : StartPhase::kNone;
  if (start == SERVICE_SYSTEM_START) return driver ? StartPhase::kSystemDrivers : StartPhase::kNone;
  if (start != SERVICE_AUTO_START) return StartPhase::kNone;
  return record.delayed_auto_start ? StartPhase::kDelayedServices : StartPhase::kServices;
}

}  // namespace

std::vector<ServiceOutcome> StartAutoStartServices() {
  std::vector<ServiceOutcome> outcomes;
  std::vector<std::wstring> phases[static_cast<int>(StartPhase::kNone)];
  for (const std::wstring& name : detail::ListServices()) {
    auto record = detail::ReadService(name);
    if (!record || record->marked_for_delete) continue;
    const StartPhase phase = PhaseOf(*record);
    if (phase != StartPhase::kNone) phases[static_cast<int>(phase)].push_back(record->name);
  }
  std::vector<std::wstring> now;
  for (const auto& phase : phases) now.insert(now.end(), phase.begin(), phase.end());
  for (const std::wstring& name : now) {
    if (Contains(outcomes, name)) continue;
    if (detail::EffectiveStatus(name).status.dwCurrentState != SERVICE_STOPPED) continue;
    std::vector<std::wstring> started;
    DWORD rc = detail::StartServiceByName(name, {}, &started);
    for (const std::wstring& dependency : started) {
      if (!EqualsNoCase(dependency, name)) outcomes.push_back({dependency, ERROR_SUCCESS});
    }
    outcomes.push_back({name, rc});
  }
  return outcomes;
}

std::vector<ServiceOutcome> ShutdownServices() {
  std::vector<ServiceOutcome> outcomes;
  for (const std::wstring& name : detail::ListServices()) {
    detail::StatusRecord run = detail::EffectiveStatus(name);
    if (run.status.dwCurrentState == SERVICE_STOPPED) continue;
    if (!(run.status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN)) continue;
    ServiceStatus status;
    DWORD rc = detail::SendControl(name, SERVICE_CONTROL_SHUTDOWN, &status);
    if (rc == ERROR_SUCCESS && !WaitStopped(name, detail::ServiceTimeoutMs()))
      rc = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (rc == ERROR_SERVICE_NOT_ACTIVE) rc = ERROR_SUCCESS;
    outcomes.push_back({name, rc});
  }
  return outcomes;
}

}  // namespace platform::scm
