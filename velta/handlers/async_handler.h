// The base of the handlers that queue sensor events for a thread-pool worker.
// T derives from etw::consumer first and from AsyncHandler<T> second, calls
// Enqueue from its OnEvent and supplies:
//   bool NeedToSkip(const EVENT_RECORD&)       - true drops the event;
//   std::shared_ptr<runtime_process_info> QueryProcess(const EVENT_RECORD&);
//   void HandleEvent(AsyncQueueItem&)          - on the worker, one at a time;
// and may supply SkipOnTrace and QueryOnTrace of the same forms, which
// Enqueue then asks instead of the first two.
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
    // A handler with SkipOnTrace and QueryOnTrace gets those: Enqueue asks
    // them for one record one after the other, so the second may use what
    // the first read.
    hooks.need_to_skip = [](void* s, const EVENT_RECORD& record) {
      T* handler = static_cast<T*>(static_cast<AsyncHandler*>(s));
      if constexpr (requires { handler->SkipOnTrace(record); })
        return handler->SkipOnTrace(record);
      else
        return handler->NeedToSkip(record);
    };
    hooks.query_process = [](void* s, const EVENT_RECORD& record) {
      T* handler = static_cast<T*>(static_cast<AsyncHandler*>(s));
      if constexpr (requires { handler->QueryOnTrace(record); })
        return handler->QueryOnTrace(record);
      else
        return handler->QueryProcess(record);
    };
    hooks.handle_event = [](void* s, AsyncQueueItem& item) {
      static_cast<T*>(static_cast<AsyncHandler*>(s))->HandleEvent(item);
    };
    return hooks;
  }

  AsyncHandlerCore core_;
};

}  // namespace VELTA::BL
