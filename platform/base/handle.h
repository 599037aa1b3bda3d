// Kernel object handles of the process: one table maps HANDLE values to the
// objects behind them (events, transactions, timer queues, ...), so that one
// CloseHandle serves every kind, as on Windows.
#pragma once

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

}  // namespace platform
