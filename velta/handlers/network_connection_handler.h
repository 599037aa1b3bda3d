// The network connection handler: the capture provider's connection events
// become NetworkConnection messages (start, data chunks while data is
// collected, traffic milestones, end) and ListenPort messages; the TCP streams
// go through the HTTP library, whose framed requests and successful responses
// become HttpRequest and HttpResponse messages with the body's digests and file
// type. Events are queued on the trace thread and handled one at a time on the
// queue's worker; the stream processors call back from their own workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tool/http/analyzer.h"
#include "tool/http/processor2.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "velta/event_processor.h"
#include "velta/handlers/async_handler.h"
#include "velta/handlers/network_connection_notification.h"

namespace tool::crypt {
class algorithm_provider;
}

namespace VELTA::Messages {
class NetworkConnection;
}

namespace VELTA::BL {

// What the handler needs of the agent.
class NetworkConnectionContext {
 public:
  virtual ~NetworkConnectionContext() = default;
  // Raises the agent's error when there is no proxy.
  virtual telemetry::broker::EventProcessor& MessageBrokerProxy() = 0;
  virtual system_audit::runtime_process_cache& ProcessCache() {
    return system_audit::runtime_process_cache::instance();
  }
  // The service's own process, whose connections are never reported.
  virtual std::uint32_t OwnProcessId();
};

class NetworkConnectionHandler : public NetworkConnectionConsumer,
                                 public http::application_process2,
                                 public AsyncHandler<NetworkConnectionHandler> {
 public:
  static constexpr std::uint32_t kQueueCapacity = 10000;
  // Times a close is queued again while its stream processor stays busy;
  // after that the processor is removed anyway.
  static constexpr int kMaxCloseRetries = 50;

  enum EventId : USHORT {
    kConnectionStart = 1000,
    kConnectionEnd = 1001,
    kOutboundData = 1010,
    kInboundData = 1011,
    kOutboundLength = 1012,
    kInboundLength = 1013,
    kListen = 1020,
    kRedirected = 1030,
  };

  // One open TCP connection and its HTTP analysis.
  struct ProtocolProcessor : public http::support_persistent {
    void push_request(std::uint32_t method_code) override;
    std::uint32_t pop_request(std::int32_t status_code) override;

    std::shared_ptr<system_audit::runtime_process_info> process;
    std::uint64_t connectionId = 0;
    bool ipv6 = false;
    std::uint32_t protocol = 0;
    std::wstring sourceAddress;
    std::uint16_t sourcePort = 0;
    std::wstring destinationAddress;
    std::uint16_t destinationPort = 0;
    // 0 not yet known, 1 HTTP, 3 not HTTP or no longer analysed.
    std::uint32_t state = 0;
    std::wstring lastRequestPath;
    std::wstring lastRequestUserAgent;
    std::int64_t lastRequestId = 0;
    // Released for good once the state is 3; only the handler's queue worker
    // and Stop release it, never the stream's own worker.
    std::shared_ptr<http::processor2> stream;
    std::deque<std::uint32_t> requests;
  };

  explicit NetworkConnectionHandler(NetworkConnectionContext& context);
  ~NetworkConnectionHandler() override;

  void OnEvent(const EVENT_RECORD& record) override { Enqueue(record); }
  void SetConnectionSummaries(bool on);
  // The notification's name of SetConnectionSummaries.
  void SetCollectActivity(bool on) override { SetConnectionSummaries(on); }
  void SetCollectingData(bool on) override;
  void Stop() override;

  bool ConnectionSummaries() const { return summaries_.load(); }
  bool CollectingData() const { return collecting_.load(); }
  // Open connections and TCP streams (tests).
  std::size_t Connections() const;
  std::size_t ProtocolProcessors() const;

  // http::application_process2: the library calls the last two.
  void handle(std::shared_ptr<http::async_request> request) override;
  void handle_processed(std::shared_ptr<http::async_request> request) override;
  void handle_async(std::shared_ptr<http::async_request> request) override;
  void handle_processed_async(std::shared_ptr<http::async_request> request) override;
  void handle_skipped(std::shared_ptr<http::async_request> request) override;

  // AsyncHandler's hooks.
  bool NeedToSkip(const EVENT_RECORD& record);
  std::shared_ptr<system_audit::runtime_process_info> QueryProcess(const EVENT_RECORD& record);
  void HandleEvent(AsyncQueueItem& item);

 private:
  using MessagePtr = std::shared_ptr<Messages::NetworkConnection>;
  using ProcessorPtr = std::shared_ptr<ProtocolProcessor>;

  bool IsExcludedProcess(std::uint64_t pid) const;
  std::shared_ptr<system_audit::runtime_process_info> ProcessOf(const AsyncQueueItem& item,
                                                                std::uint64_t unique_pid);
  void OnConnectionStart(const AsyncQueueItem& item);
  void AddConnection(const MessagePtr& message);
  void OnConnectionEnd(const AsyncQueueItem& item);
  // False when the close was queued again to wait for a busy stream.
  bool RemoveProtocolProcessorFromCache(std::uint64_t id, const AsyncQueueItem& item);
  void OnData(std::uint64_t id, std::int32_t direction, const std::uint8_t* data,
              std::uint32_t size);
  void OnTraffic(std::uint64_t id, std::int32_t direction, std::uint64_t bytes);
  void OnListen(const AsyncQueueItem& item);
  void Publish(const MessagePtr& message);
  void PublishEvent(const std::shared_ptr<telemetry::broker::Event>& event);
  void OnRequest(http::request_message& request, std::uint64_t id);
  void OnResponse(http::message& message, std::uint64_t id);
  ProcessorPtr FindProcessor(std::uint64_t id) const;

  NetworkConnectionContext& context_;
  mutable std::mutex table_lock_;
  std::unordered_map<std::uint64_t, MessagePtr> connections_;
  std::unordered_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> connection_processes_;
  std::unordered_map<std::uint64_t, ProcessorPtr> protocols_;
  // Closes queued again per connection (queue worker only).
  std::unordered_map<std::uint64_t, int> close_retries_;
  std::shared_ptr<tool::crypt::algorithm_provider> hashes_;
  std::atomic<bool> summaries_{false};
  std::atomic<bool> collecting_{false};
  std::atomic<bool> stopping_{false};
};

// The handler's dump of a connection, a label a line ("CONNID   : 12\r\n").
std::wstring DumpConnection(const Messages::NetworkConnection& message);

}  // namespace VELTA::BL
