// What the response tasks use of the agent beyond the task model: the
// quarantine storage (also as the backup storage), the system-critical-objects
// verifier, the sensor interface and the product events of their results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "velta/eventnotifier/product_event_writer.h"

namespace VELTA::BL {

class QBStorage;
class ISystemCriticalObjectsVerifier;
class ProcessDumpServices;
class IocScannerServices;
class AutoStartScanServices;
class UpdateTaskServices;
namespace Kernel {
class ISensorProcess;
}

class ResponseTaskServices {
 public:
  virtual ~ResponseTaskServices() = default;
  // VELTA::ProductError 17 "Quarantine Storage not initialized" / "Backup
  // Storage not initialized" when absent.
  virtual QBStorage& GetQuarantineStorage() = 0;
  virtual QBStorage& GetBackupStorage() = 0;
  // Null when the agent has none.
  virtual ISystemCriticalObjectsVerifier* GetScoVerifier() = 0;
  // VELTA::ProductError 17 "Event Notifier not initialized" when absent.
  virtual TaskAuditEventWriter& GetTaskAuditEvents() = 0;
  virtual QuarantineEventWriter& GetQuarantineEvents() = 0;
  // The sensor interface (process lists and termination); null in an agent
  // without it.
  virtual std::shared_ptr<Kernel::ISensorProcess> GetSensorApi() { return nullptr; }
  // The process list and dumps of the YARA task; null in an agent without them.
  virtual ProcessDumpServices* GetProcessDumpServices() { return nullptr; }
  // What the IOC scanner uses; null in an agent without it.
  virtual IocScannerServices* GetIocScannerServices() { return nullptr; }
  // The broker proxy and image cache of the autostart scan; null without them.
  virtual AutoStartScanServices* GetAutoStartScanServices() { return nullptr; }
  // What the update task uses (velta/updates/update_bases_task.h); null without it.
  virtual UpdateTaskServices* GetUpdateTaskServices() { return nullptr; }
};

}  // namespace VELTA::BL
