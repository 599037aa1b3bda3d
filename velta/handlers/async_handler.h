// The base of the handlers that queue sensor events for a thread-pool worker.
// T derives from etw::consumer first and from AsyncHandler<T> second, calls
// Enqueue from its OnEvent and supplies:
//   bool NeedToSkip(const EVENT_RECORD&)       - true drops the event;
//   std::shared_ptr<runtime_process_info> QueryProcess(const EVENT_RECORD&);
//   void HandleEvent(AsyncQueueItem&)          - on the worker, one at a time.
// T's destructor must call Stop before its own members go.
#pragma once

#include <typeinfo>

#include "velta/handlers/async_handler_queue.h"

namespace VELTA::BL {

template <class T>
class AsyncHandler {
 public:
  explicit AsyncHandler(std::uint32_t bound)
      : core_(bound, AsyncHandlerCore::ShortClassName(AsyncHandlerCore::TypeName(typeid(T).name())),
              MakeHooks(this)) {}
  virtual ~AsyncHandler() = default;
  AsyncHandler(const AsyncHandler&) = delete;
  AsyncHandler& operator=(const AsyncHandler&) = delete;

  void Enqueue(const EVENT_RECORD& record) { core_.Enqueue(record); }
  void Stop() { core_.Stop(); }

  const AsyncHandlerCore& Statistics() const { return core_; }

 private:
  static AsyncHandlerCore::Hooks MakeHooks(AsyncHandler* self) {
    AsyncHandlerCore::Hooks hooks;
    hooks.self = self;
    hooks.need_to_skip = [](void* s, const EVENT_RECORD& record) {
      return static_cast<T*>(static_cast<AsyncHandler*>(s))->NeedToSkip(record);
    };
    hooks.query_process = [](void* s, const EVENT_RECORD& record) {
      return static_cast<T*>(static_cast<AsyncHandler*>(s))->QueryProcess(record);
    };
    hooks.handle_event = [](void* s, AsyncQueueItem& item) {
      static_cast<T*>(static_cast<AsyncHandler*>(s))->HandleEvent(item);
    };
    return hooks;
  }

  AsyncHandlerCore core_;
};

}  // namespace VELTA::BL
