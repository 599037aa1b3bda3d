// What the response tasks use of the agent beyond the task model: the
// quarantine storage (also as the backup storage), the system-critical-objects
// verifier and the product events of their results.
#pragma once

#include <cstdint>
#include <string>

namespace VELTA::BL {

class QBStorage;
class QuarantineEventWriter;
class ISystemCriticalObjectsVerifier;
struct ObjectRecord;

// The event notifier's task-audit writers of the remove-file task.
class TaskAuditEventWriter {
 public:
  virtual ~TaskAuditEventWriter() = default;
  virtual void WriteObjectRemoved(const ObjectRecord& r) = 0;          // 46
  virtual void WriteObjectNotRemoved(const ObjectRecord& r) = 0;       // 47
  virtual void WriteObjectNeedReboot(const ObjectRecord& r) = 0;       // 48
  virtual void WriteObjectRemovingSkipped(const ObjectRecord& r) = 0;  // 90
};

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
};

}  // namespace VELTA::BL
