// One batch through every topic: filter, serialize, send what earlier batches
// left first, then the new messages; store what does not go out.
#include <exception>
#include <stdexcept>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "tool/system/error.h"
#include "velta/broker/log.h"
#include "velta/broker/message_broker.h"

namespace VELTA::BL {

namespace {

constexpr std::uint32_t kErrorInvalidIndex = 1413;
constexpr std::uint64_t kCompactBelowRecords = 64;
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;

std::int64_t NowSince1970() {
  const std::uint64_t now = platform::GetSystemTimeAsFileTime();
  return static_cast<std::int64_t>(now > kFileTimeOf1970 ? now - kFileTimeOf1970 : 0);
}

}  // namespace

void MessageBroker::ProcessBatch(void* context, EventList& batch, const std::atomic<bool>* cancel) {
  auto& broker = *static_cast<MessageBroker*>(context);
  ProducerSet producers = broker.CopyProducers();
  for (const auto& [topic, producer] : producers) {
    VELTA_BROKER_LOG(400) << "Begin processing queue for topic=" << topic
                          << ": size=" << batch.size();
    try {
      broker.ProcessQueue(topic, *producer, batch, *cancel);
    } catch (const std::exception& e) {
      VELTA_BROKER_LOG(200) << "Process Queue failed topic=" << topic << ": " << e.what();
    }
    VELTA_BROKER_LOG(400) << "End processing queue for topic=" << topic;
  }
}

void MessageBroker::StoreMessages(const std::string& topic, const WireMessages& wire,
                                  const std::wstring& uuid) {
  for (const std::string& body : wire) {
    telemetry::queue::QueueMessage message;
    message.time = NowSince1970();
    message.body = body;
    message.server_uuid = uuid;
    queue_->Push(topic, message);
  }
}

void MessageBroker::ProcessQueue(const std::string& topic, IMessageProducer& producer,
                                 const EventList& batch, const std::atomic<bool>& cancel) {
  WireMessages wire;
  std::wstring uuid;
  try {
    const EventList filtered = producer.FilterMessages(batch);
    VELTA_BROKER_LOG(400) << "Filter out topic=" << topic << ": size=" << filtered.size();
    uuid = producer.ServerUuid();
    if (cancel.load()) {
      VELTA_BROKER_LOG(300) << "MessageBroker::ProcessQueue: canceled, messages lost = "
                            << filtered.size();
      wire = producer.Serialize(filtered);
      StoreMessages(topic, wire, uuid);
      return;
    }
    if (filtered.empty()) {
      ResendPersistent(topic, producer, cancel);
      return;
    }
    wire = producer.Serialize(filtered);
    if (!ResendPersistent(topic, producer, cancel))
      throw std::runtime_error(
          "Unable to establish connection with CN. Persistent queue is not empty");
    if (producer.SendAll(wire)) return;
    if (!CheckStorageLimit(topic)) {
      StoreMessages(topic, wire, uuid);
      VELTA_BROKER_LOG(300) << "Added " << wire.size()
                            << " messages to persistent queue topic=" << topic;
    } else {
      VELTA_BROKER_LOG(200) << "Dropped " << wire.size() << " messages from topic=" << topic
                            << " storage limit exceeded";
    }
  } catch (const std::exception& e) {
    const auto* win32 = dynamic_cast<const error::win32exception*>(&e);
    if (win32 != nullptr && win32->code() == kErrorInvalidIndex) {
      // The producer refuses the batch: it is neither sent nor stored for
      // this topic, but the loss is said.
      VELTA_BROKER_LOG(300) << "Dropped " << wire.size() << " messages from topic=" << topic;
      return;
    }
    VELTA_BROKER_LOG(200) << "MessageBroker::ProcessQueue failed: " << e.what();
    if (CheckStorageLimit(topic)) {
      VELTA_BROKER_LOG(200) << "Dropped " << wire.size() << " messages from topic=" << topic
                            << " storage limit exceeded";
    } else {
      StoreMessages(topic, wire, uuid);
      VELTA_BROKER_LOG(300) << "Added " << wire.size()
                            << " messages to persisten queue topic=" << topic;
    }
  }
}

bool MessageBroker::ResendPersistent(const std::string& topic, IMessageProducer& producer,
                                     const std::atomic<bool>& cancel) {
  try {
    const std::wstring uuid = producer.ServerUuid();
    const std::wstring version = producer.ServerVersion();
    VELTA_BROKER_LOG(500) << "Check persistent message queue: serverUuid="
                          << platform::WideToUtf8(uuid)
                          << ", serverVersion=" << platform::WideToUtf8(version);
    std::uint64_t processed = 0;
    for (;;) {
      std::optional<telemetry::queue::QueueMessage> m = queue_->Front(topic);
      if (!m) {
        VELTA_BROKER_LOG(500) << "Persistent message queue empty: topic=" << topic
                              << ", processed=" << processed;
        return true;
      }
      const bool other_server = !m->server_uuid.empty() && m->server_uuid != uuid;
      if (!other_server && !producer.Send(m->body)) {
        queue_->Revert(topic, *m);
        VELTA_BROKER_LOG(300) << "Persistent message id=" << m->id << ", topic=" << topic
                              << " was not resent: try next time (message was reverted to queue)";
        return false;
      }
      queue_->Remove(topic, m->id);
      VELTA_BROKER_LOG(500) << "Persistent message id=" << m->id
                            << ", serverUuid=" << platform::WideToUtf8(m->server_uuid)
                            << ", topic=" << topic
                            << (other_server
                                    ? " was successfully discarded from the queue"
                                    : " was successfully resent and discarded from the queue");
      ++processed;
      if (cancel.load()) {
        VELTA_BROKER_LOG(500) << "Persistent message queue processing was canceled: topic=" << topic
                              << ", processed=" << processed;
        return false;
      }
    }
  } catch (const std::exception& e) {
    VELTA_BROKER_LOG(200) << "Process persistent queue topic=" << topic << "failed: " << e.what();
    return false;
  }
}

bool MessageBroker::CheckStorageLimit(const std::string& topic) {
  try {
    telemetry::queue::QueueStatistics stats;
    if (auto* info = dynamic_cast<telemetry::queue::PersistentQueueInfo*>(queue_.get()))
      stats = info->GetStatistics(topic);
    const std::uint64_t limit = storage_limit_.load();
    if (stats.records < kCompactBelowRecords && stats.fileSize >= limit) {
      if (auto* management =
              dynamic_cast<telemetry::queue::PersistentQueueManagement*>(queue_.get()))
        management->Compact(topic, false);
    }
    if (stats.fileSize >= limit) {
      VELTA_BROKER_LOG(300) << "Queue limit exceeded Topic=" << topic << ":\r\n"
                            << "Limit         : " << limit << "\r\n"
                            << telemetry::queue::FormatStatistics(stats);
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    VELTA_BROKER_LOG(200) << "QueueStorageLimitExceeded failed: topic=" << topic << ": "
                          << e.what();
    return false;
  }
}

}  // namespace VELTA::BL
