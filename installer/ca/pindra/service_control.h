// The service control manager as the custom actions use it: a handle pair
// that remembers a missing service, the running-state query and logged
// stop and start.
#pragma once

#include <string>
#include <vector>

#include "installer/ca/common/ca_log.h"
#include "platform/scm/service_database.h"

namespace service_maintenance {

class ServiceHandle {
 public:
  // Throws setup::Exception "OpenSCManager failed" / "OpenService failed" for
  // every failure but a missing service.
  ServiceHandle(const std::wstring& name, DWORD service_rights, DWORD manager_rights);
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  bool missing() const { return missing_; }
  // Throws setup::Exception 0x80070424 for a missing service.
  const platform::scm::ScService& Get() const;

 private:
  platform::scm::ScManager manager_;
  platform::scm::ScService service_;
  bool missing_ = false;
};

// The installation folder of the product: the folder of the main service's
// registered program, with its separator; empty when the service is not
// registered or its program is not a drive path.
std::wstring ProductFolder();

// Logged stop (bounded wait) and start (no wait); a missing service counts
// as done.
bool StopService(const std::wstring& name, logging::ILog& log);
bool StartService(const std::wstring& name, logging::ILog& log);

}  // namespace service_maintenance

// Waits out a pending state (at most wait hint / 1000 + 30 polls a second
// apart, and never more than 120); false for a missing service.
bool is_service_running(const std::wstring& name);
bool service_exists(const std::wstring& name);

// Launch protection of a service: false for a missing service or a system
// without the level; protecting a missing service does nothing.
bool is_service_launch_protected(const std::wstring& name);
void protect_service_launch(const std::wstring& name);
// The owner, group and DACL of the service as a self-relative descriptor.
std::vector<BYTE> query_service_security(const std::wstring& name);
// Whether the running service takes the stop control; false when missing.
bool service_accepts_stop(const std::wstring& name);
