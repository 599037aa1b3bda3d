// What the IOC scanner task uses of the agent: the sensor's process list and
// other processes' memory, the kill-chain event store, product event 31 and
// the application hub's work queue for the remediation signal.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace system_audit {
class runtime_process_info;
namespace ioc {
class process_memory;
}
}  // namespace system_audit

namespace VELTA::kill_chain {
class EventStorage;
}

namespace VELTA::BL {

struct IocDetectedRecord;
struct IndicatorsOfCompromiseDetectedSignal;

class IocScannerServices {
 public:
  virtual ~IocScannerServices() = default;
  // The running processes as the sensor lists them; none without a sensor.
  virtual std::vector<std::shared_ptr<system_audit::runtime_process_info>> GetProcesses() = 0;
  // Null without a driver connection.
  virtual std::shared_ptr<system_audit::ioc::process_memory> GetProcessMemory() = 0;
  // Null without a store.
  virtual std::shared_ptr<VELTA::kill_chain::EventStorage> GetKillChainStorage() = 0;
  // Product event 31; raises when the agent has no event notifier.
  virtual void WriteIndicatorsOfCompromiseDetected(const IocDetectedRecord& record) = 0;
  // Posts the signal as a job on the application hub's work queue.
  virtual void PostSignal(const IndicatorsOfCompromiseDetectedSignal& signal) = 0;
  // The folder the indicator schemas lie in, with a trailing backslash;
  // empty: the running program's own folder.
  virtual std::wstring GetProgramFolder() { return {}; }
};

}  // namespace VELTA::BL
