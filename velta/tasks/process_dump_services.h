// What the YARA task's process scans use of the agent: the sensor's list of
// running processes and the user-mode API monitor's memory dumps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace system_audit {
class runtime_process_info;
}

namespace VELTA::BL {

class ProcessDumpServices {
 public:
  virtual ~ProcessDumpServices() = default;
  // The running processes as the sensor lists them; none without a sensor.
  virtual std::vector<std::shared_ptr<system_audit::runtime_process_info>> EnumerateProcesses() = 0;
  // A minidump of the process of the given type written to `path` by the
  // user-mode API monitor's service; raises on every failure, and
  // VELTA::ProductError 17 "User Mode Api Monitor not initialized" when the
  // agent has no monitor.
  virtual void DumpProcessMemory(DWORD pid, DWORD dump_type, const std::wstring& path) = 0;
};

}  // namespace VELTA::BL
