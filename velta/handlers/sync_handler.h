// Marks a handler that does all its work on the trace thread that delivered
// the event, with no queue of its own.
#pragma once

namespace VELTA::BL {

template <class T>
class SyncHandler {
 public:
  virtual ~SyncHandler() = default;
};

}  // namespace VELTA::BL
