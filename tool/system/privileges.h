// Process privileges, the background mode of the calling thread and the ETW
// access helpers of the main service's utilities. Nothing here throws.
#pragma once

#include "platform/base/guid.h"
#include "platform/base/win_types.h"
#include "platform/security/sid.h"

namespace VELTA::util {

// Enables SeDebugPrivilege in the process token; failures are logged at 100.
void EnableDebugPrivileges();

// Puts the calling thread into background mode (idle CPU and I/O priority)
// for the scope's lifetime. Created and destroyed on the same thread.
class SetThreadMode {
 public:
  SetThreadMode();
  ~SetThreadMode();
  SetThreadMode(const SetThreadMode&) = delete;
  SetThreadMode& operator=(const SetThreadMode&) = delete;

  // Leaves background mode now; the destructor then does nothing.
  void Restore() noexcept;

 private:
  int saved_priority_ = 0;
  bool active_ = false;
  bool io_priority_changed_ = false;
  DWORD saved_io_priority_ = 2;
};

// ETW helpers. EventAccessControl and EventAccessRemove act on the host's
// event tracing (the list in effect and its registry copy); the provider
// enumeration answers as a system without it does.
DWORD EnumerateTraceGuidsEx(int trace_query_info_class, const void* in_buffer, ULONG in_buffer_size,
                            void* out_buffer, ULONG out_buffer_size, ULONG* return_length);
DWORD EventAccessControl(const GUID* guid, ULONG operation, const platform::security::Sid* sid,
                         ULONG rights, bool allow);
DWORD EventAccessRemove(const GUID* guid);
DWORD EventActivityIdControl(ULONG control_code, GUID* activity_id, DWORD tls_index);

// The fallback activity id slot of the calling thread for a TLS index.
GUID* ActivityIdSlot(DWORD tls_index);

}  // namespace VELTA::util
