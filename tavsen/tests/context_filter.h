// The registration of the driver's filter with its contexts and instance
// callbacks, as the tests that need stream and instance contexts start it.
#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "tavsen/filter/contexts.h"

namespace tavsen::testing {

inline NTSTATUS StartContextFilter(platform::kernel::PDRIVER_OBJECT driverObject,
                                   platform::kernel::PFLT_FILTER* filter) {
  platform::kernel::FLT_REGISTRATION r{};
  r.Size = sizeof r;
  r.Version = platform::kernel::FLT_REGISTRATION_VERSION;
  r.ContextRegistration = TavsenContextRegistration();
  r.InstanceSetupCallback = TavsenInstanceSetup;
  r.InstanceQueryTeardownCallback = TavsenInstanceQueryTeardown;
  r.InstanceTeardownStartCallback = TavsenInstanceTeardown;
  r.InstanceTeardownCompleteCallback = TavsenInstanceTeardown;
  const NTSTATUS status = platform::kernel::FltRegisterFilter(driverObject, &r, filter);
  return NT_SUCCESS(status) ? platform::kernel::FltStartFiltering(*filter) : status;
}

}  // namespace tavsen::testing
