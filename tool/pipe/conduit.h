// The I/O object a completion port serves: its handle, a way to cancel what
// is pending on it, and the completion of one of its operations.
#pragma once

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace asyncio {
struct operation;
}

namespace tpl {

class conduit {
 public:
  virtual ~conduit() = default;
  // The handle the port is associated with.
  virtual HANDLE handle() const = 0;
  // Cancels the pending operations on the handle.
  virtual void cancel() = 0;
  // One finished operation, called on a worker thread of the port after the
  // port stored its status and added its bytes. False when handling it failed.
  virtual bool on_complete(asyncio::operation* op) = 0;
};

}  // namespace tpl
