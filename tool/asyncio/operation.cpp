#include "tool/asyncio/operation.h"

#include "platform/base/handle.h"
#include "platform/threading/sync.h"

namespace asyncio {

operation::operation(kind_type kind_value, std::size_t size, bool with_event)
    : kind(kind_value), data(size) {
  if (with_event) hEvent = platform::threading::CreateEvent(true, false);
}

operation::~operation() {
  if (hEvent) platform::CloseHandle(hEvent);
}

void operation::reset() {
  Internal = 0;
  InternalHigh = 0;
  Offset = 0;
  OffsetHigh = 0;
  bytes = 0;
  status = 0;
  word = 0;
  if (hEvent) platform::threading::ResetEvent(hEvent);
}

}  // namespace asyncio
