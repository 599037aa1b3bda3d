// The handler of the WMI activity provider's events: failed operations
// (5858), temporary (5860) and permanent (5861) event consumers and started
// operations (11). The trace thread only looks up the client process and
// queues; the worker builds the WMIActivity message, dropping the service's
// own activity and local operations outside the watched set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tool/etw/tracer.h"
#include "velta/handlers/async_handler.h"

namespace etw {
class extractor;
}

namespace VELTA::BL {

class QueuedEventContext;

class WMIActivityHandler : public etw::consumer, public AsyncHandler<WMIActivityHandler> {
 public:
  static constexpr std::uint32_t kBound = 10000;
  static constexpr std::uint16_t kOperationStarted = 11;
  static constexpr std::uint16_t kOperationFailed = 5858;
  static constexpr std::uint16_t kTemporaryConsumer = 5860;
  static constexpr std::uint16_t kPermanentConsumer = 5861;

  explicit WMIActivityHandler(QueuedEventContext& context);
  ~WMIActivityHandler() override;

  void OnEvent(const EVENT_RECORD& record) override;
  // No flood guard: nothing is skipped on the trace thread.
  bool NeedToSkip(const EVENT_RECORD&) { return false; }
  std::shared_ptr<system_audit::runtime_process_info> QueryProcess(const EVENT_RECORD& record);
  void HandleEvent(AsyncQueueItem& item);

  // True drops the event: a local operation that neither creates a script
  // or command-line event consumer nor calls one of the watched methods.
  static bool IsFilteredOperation(const std::wstring& operation, bool is_local);
  // The namespace of a failed operation's text: after " - " up to the next ':'.
  static std::wstring NamespaceOfOperation(const std::wstring& operation);

 private:
  static bool IsWatchedId(std::uint16_t id);

  QueuedEventContext& context_;
};

}  // namespace VELTA::BL
