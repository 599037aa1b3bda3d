// Kernel object handles of the process: one table maps HANDLE values to the
// objects behind them (events, transactions, timer queues, ...), so that one
// CloseHandle serves every kind, as on Windows.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/win_types.h"

using HANDLE = void*;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

namespace platform {

// Base of every object a HANDLE can stand for.
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called when the last handle to the object is closed (before the object goes).
  virtual void OnLastHandleClosed() {}
};

// Stores the object and returns a new handle (never null, never INVALID_HANDLE_VALUE).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> ReferenceHandle(HANDLE handle);
template <class T>
std::shared_ptr<T> ReferenceHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(ReferenceHandle(handle));
}
// A second handle to the same object.
HANDLE DuplicateHandle(HANDLE handle);
// False with ERROR_INVALID_HANDLE for an unknown handle.
bool CloseHandle(HANDLE handle);

// An object backed by a host descriptor (the object's own; closed with it).
// Only these can be duplicated into another process: the descriptor is what
// crosses.
class DescriptorObject : public KernelObject {
 public:
  enum class Kind : std::uint32_t { kProcess = 1 };
  DescriptorObject(Kind kind, int fd, DWORD access) : kind_(kind), fd_(fd), access_(access) {}
  ~DescriptorObject() override;
  DescriptorObject(const DescriptorObject&) = delete;
  DescriptorObject& operator=(const DescriptorObject&) = delete;

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }
  DWORD access() const { return access_; }

 private:
  Kind kind_;
  int fd_;
  DWORD access_;
};

inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
// The access right a process handle needs to be a duplication's target.
inline constexpr DWORD PROCESS_DUP_HANDLE_ACCESS = 0x0040;

// The pseudo handle of the calling process (the value -1, as on Windows).
inline HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
// A process handle of the table for the process a pidfd names, with the given
// access; the descriptor is copied, the caller keeps its own. Null with the
// last error set when the descriptor is not a live process's pidfd.
HANDLE InsertProcessHandle(int pidfd, DWORD access);
// GetProcessId: the id of the process behind a process handle (the pseudo
// handle included); 0 with ERROR_INVALID_HANDLE for anything else.
DWORD GetProcessId(HANDLE process);

// DuplicateHandle. The source process must be this one (GetCurrentProcess()
// or a handle naming it); other sources give ERROR_NOT_SUPPORTED. Into this
// process every object can be duplicated; into another process only
// descriptor objects, and only when that process serves duplication
// (StartHandleInbox), ERROR_NOT_SUPPORTED otherwise. The target process
// handle needs PROCESS_DUP_HANDLE (ERROR_ACCESS_DENIED). Nothing is inherited
// here: `inherit` true gives ERROR_NOT_SUPPORTED. Without DUPLICATE_SAME_ACCESS
// `access` must lie within the source's access. `*target` is a handle value
// of the target process's table. Returns 0 or the Windows error (also set as
// the last error).
DWORD DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                      DWORD access, bool inherit, DWORD options);

// Lets other processes duplicate handles into this one: a socket
// <run>/handles/<pid>, owner-only, served by a thread of its own, that admits
// senders of this process's account or the system account. Idempotent.
DWORD StartHandleInbox();
// Ends the inbox; handles received stay valid.
void StopHandleInbox();

}  // namespace platform
