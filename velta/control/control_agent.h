// What the control interface asks of the agent that serves it: the features
// its procedures call and the service shell's stop switch.
#pragma once

#include "platform/base/win_types.h"
#include "settings/status/product_status.h"

namespace VELTA::BL {

class AccessManagerImpl;
class CryptoProvider;
class ISystemCriticalObjectsVerifier;
class QBStorage;
class SandboxControlView;
class SettingsManager;
class TaskManagerImpl;

class ControlAgent {
 public:
  // Each accessor raises VELTA::ProductError 17 "<feature> not initialized"
  // when the feature is absent.
  virtual AccessManagerImpl& GetAccessManager() = 0;
  virtual SettingsManager& GetSettingsManager() = 0;
  virtual CryptoProvider& GetCryptoProvider() = 0;
  virtual TaskManagerImpl& GetTaskManager() = 0;
  virtual QBStorage& GetQuarantineStorage() = 0;
  // Product error 17 "Sandbox not initialized" while the agent has no sandbox service.
  virtual SandboxControlView& GetSandboxService() = 0;
  // Null when the agent has no verifier.
  virtual ISystemCriticalObjectsVerifier* FindScoVerifier() = 0;
  virtual void GetProductAggregatedStatus(Settings::ProductAggregatedStatus& status) = 0;
  // Product error 17 "Message Broker not initialized" without a broker.
  virtual Settings::MessageBrokerStatistics GetMessageBrokerStatistics() = 0;
  // Whether the service control manager may stop the service.
  virtual void EnableStopServiceSCM(bool stoppable) = 0;
  virtual bool IsStopServiceSCMEnabled() = 0;
  // The stop control delivered in-process, as the manager would: the
  // handler's answer, 0 when the stop is under way.
  virtual DWORD StopServiceInProcess() = 0;

 protected:
  ~ControlAgent() = default;
};

}  // namespace VELTA::BL
