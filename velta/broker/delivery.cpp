// One batch through every topic: filter, serialize, send what earlier batches
// left first, then the new messages; store what does not go out.
#include <chrono>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "tool/system/error.h"
#include "velta/broker/log.h"
#include "velta/broker/message_broker.h"

namespace VELTA::BL {

namespace {

constexpr std::uint32_t kErrorInvalidIndex = 1413;
constexpr std::uint64_t kCompactBelowRecords = 64;
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;

// File time runs in 100 ns steps, so a row's time does too: 116444736010000000 becomes 10000000,
// one second. A clock set before 1970 gives 0 instead of wrapping round in the unsigned
// subtraction.
std::int64_t NowSince1970() {
  const std::uint64_t now = platform::GetSystemTimeAsFileTime();
  return static_cast<std::int64_t>(now > kFileTimeOf1970 ? now - kFileTimeOf1970 : 0);
}

}  // namespace

// Works in two passes: Shape puts one share per topic into pending_ under a single lock, then
// Deliver sends them one by one. The copied set keeps the producers alive while UpdateProducers
// swaps its own, so the raw pointers in `shares` stay valid.
void MessageBroker::ProcessBatch(void* context, EventList& batch, const std::atomic<bool>* cancel) {
  auto& broker = *static_cast<MessageBroker*>(context);
  ProducerSet producers = broker.CopyProducers();
  std::vector<std::pair<IMessageProducer*, PendingList::iterator>> shares;
  shares.reserve(producers.size());
  {
    // Made in one go: the spill, which stores these shares before the
    // events after them, sees all of them or none.
    std::lock_guard lock(broker.pending_lock_);
    for (const auto& [topic, producer] : producers) {
      VELTA_BROKER_LOG(400) << "Begin processing queue for topic=" << topic
                            << ": size=" << batch.size();
      shares.emplace_back(producer.get(), broker.Shape(topic, *producer, batch));
    }
  }
  // Only now may TakeOverdue give out newer events: the shares stand in pending_, where Spill
  // stores them first. Said earlier, newer events could reach the queue ahead of this batch.
  broker.batch_.Handed();
  for (auto& [producer, entry] : shares) {
    if (entry == broker.pending_.end()) continue;
    // A copy, since Deliver erases the entry and the log lines below still name the topic.
    const std::string topic = entry->topic;
    // Deliver handles a failed send itself, but storing the batch in its handler can throw too;
    // caught here, that leaves the other topics to run.
    try {
      broker.Deliver(entry, *producer, *cancel);
    } catch (const std::exception& e) {
      VELTA_BROKER_LOG(200) << "Process Queue failed topic=" << topic << ": " << e.what();
    }
    VELTA_BROKER_LOG(400) << "End processing queue for topic=" << topic;
  }
}

void MessageBroker::ProcessQueue(const std::string& topic, IMessageProducer& producer,
                                 const EventList& batch, const std::atomic<bool>& cancel) {
  PendingList::iterator entry;
  {
    std::lock_guard lock(pending_lock_);
    entry = Shape(topic, producer, batch);
  }
  if (entry != pending_.end()) Deliver(entry, producer, cancel);
}

namespace {
bool InvalidIndex(const std::exception& e) {
  const auto* win32 = dynamic_cast<const error::win32exception*>(&e);
  return win32 != nullptr && win32->code() == kErrorInvalidIndex;
}
}  // namespace

// The caller holds pending_lock_, since Spill walks the same list. An error gives pending_.end().
// A batch the filter empties still gets an entry: of 5 events with 0 kept, Deliver has nothing new
// to send but still tries the stored rows.
MessageBroker::PendingList::iterator MessageBroker::Shape(const std::string& topic,
                                                          IMessageProducer& producer,
                                                          const EventList& batch) {
  Pending entry;
  entry.topic = topic;
  try {
    const EventList filtered = producer.FilterMessages(batch);
    VELTA_BROKER_LOG(400) << "Filter out topic=" << topic << ": size=" << filtered.size();
    entry.events = filtered.size();
    entry.uuid = producer.ServerUuid();
    if (!filtered.empty()) entry.wire = producer.Serialize(filtered);
  } catch (const std::exception& e) {
    if (InvalidIndex(e)) {
      VELTA_BROKER_LOG(300) << "Dropped 0 messages from topic=" << topic;
      return pending_.end();
    }
    // Nothing was made of the batch for this topic: nothing to store.
    VELTA_BROKER_LOG(200) << "MessageBroker::ProcessQueue failed: " << e.what();
    StoreUnlessStored(entry, false, "persisten");
    return pending_.end();
  }
  entry.since = std::chrono::steady_clock::now();
  pending_.push_back(std::move(entry));
  return std::prev(pending_.end());
}

void MessageBroker::Deliver(PendingList::iterator entry, IMessageProducer& producer,
                            const std::atomic<bool>& cancel) {
  struct Forget {
    MessageBroker& broker;
    PendingList::iterator entry;
    // Takes the entry out on every way out, exceptions included. The lock guards below sit in
    // inner scopes and are released before this runs, so the lock is not taken twice.
    ~Forget() {
      std::lock_guard lock(broker.pending_lock_);
      broker.pending_.erase(entry);
    }
  } forget{*this, entry};
  const std::string& topic = entry->topic;
  try {
    if (cancel.load()) {
      // The stop came: the batch goes whole to the queue, sent first after
      // the next start.
      VELTA_BROKER_LOG(300) << "MessageBroker::ProcessQueue: canceled, messages lost = "
                            << entry->events;
      std::lock_guard lock(pending_lock_);
      // Spill may have stored the batch already, and its rows must not be written twice. The
      // storage limit is not checked here: a stop stores the batch even for a full topic.
      if (!entry->stored) StoreWire(*entry);
      return;
    }
    if (entry->wire.empty()) {
      ResendPersistent(topic, producer, cancel);
      return;
    }
    // Old rows must leave before new messages. When some may remain, the throw leads to the
    // handler below, which stores this batch behind them if the topic has room.
    if (!ResendPersistent(topic, producer, cancel))
      throw std::runtime_error(
          "Unable to establish connection with CN. Persistent queue is not empty");
    bool stored = false;
    {
      std::lock_guard lock(pending_lock_);
      stored = entry->stored;
    }
    if (stored) {
      // The spill put the batch behind the rows just resent: it leaves
      // from the queue like them.
      ResendPersistent(topic, producer, cancel);
      return;
    }
    // Sent without the lock, so that a slow send does not block Spill. The lock is then held to
    // the end of the block, or Spill could store the batch between the test of `stored` and the
    // storing below.
    const bool sent = producer.SendAll(entry->wire);
    std::lock_guard lock(pending_lock_);
    if (entry->stored) {
      // Stored by the spill while it was sent: its rows go, since nothing
      // else sends them meanwhile.
      if (sent)
        for (std::int64_t id : entry->ids) queue_->Remove(topic, id);
      return;
    }
    if (sent) return;
    StoreUnlessStored(*entry, false, "persistent");
  } catch (const std::exception& e) {
    if (InvalidIndex(e)) {
      // The producer refuses the batch: it is neither sent nor stored for
      // this topic, but the loss is said.
      VELTA_BROKER_LOG(300) << "Dropped " << entry->wire.size() << " messages from topic=" << topic;
      return;
    }
    VELTA_BROKER_LOG(200) << "MessageBroker::ProcessQueue failed: " << e.what();
    // Unwinding has released the lock taken inside the try, so it can be taken again here.
    std::lock_guard lock(pending_lock_);
    StoreUnlessStored(*entry, false, "persisten");
  }
}

void MessageBroker::StoreUnlessStored(Pending& entry, bool unchecked, const char* added) {
  if (entry.stored) return;
  if (!unchecked && CheckStorageLimit(entry.topic)) {
    VELTA_BROKER_LOG(200) << "Dropped " << entry.wire.size()
                          << " messages from topic=" << entry.topic << " storage limit exceeded";
    return;
  }
  StoreWire(entry);
  VELTA_BROKER_LOG(300) << "Added " << entry.wire.size() << " messages to " << added
                        << " queue topic=" << entry.topic;
}

void MessageBroker::StoreWire(Pending& entry) {
  std::vector<telemetry::queue::QueueMessage> rows;
  rows.reserve(entry.wire.size());
  const std::int64_t now = NowSince1970();
  for (const std::string& body : entry.wire) {
    telemetry::queue::QueueMessage message;
    message.time = now;
    message.body = body;
    message.server_uuid = entry.uuid;
    rows.push_back(std::move(message));
  }
  // The ids let Deliver remove the rows when its send succeeds after all. `stored` is set last: if
  // PushAll throws, the entry still counts as not stored and a later attempt can write it.
  entry.ids = queue_->PushAll(entry.topic, rows);
  entry.stored = true;
}

void MessageBroker::StoreMessages(const std::string& topic, const WireMessages& wire,
                                  const std::wstring& uuid) {
  Pending entry;
  entry.topic = topic;
  entry.wire = wire;
  entry.uuid = uuid;
  StoreWire(entry);
}

// Shutdown and Spill call this with pending_lock_ held, and CopyProducers takes producer_lock_
// inside: code taking the two the other way round could deadlock. Errors are caught per topic, so
// one failing producer does not keep the events from the others.
void MessageBroker::StoreEvents(const EventList& events, const char* why) {
  for (const auto& [topic, producer] : CopyProducers()) {
    Pending entry;
    entry.topic = topic;
    try {
      const EventList filtered = producer->FilterMessages(events);
      if (filtered.empty()) continue;
      entry.events = filtered.size();
      entry.uuid = producer->ServerUuid();
      entry.wire = producer->Serialize(filtered);
      if (CheckStorageLimit(topic)) {
        VELTA_BROKER_LOG(200) << "Dropped " << entry.wire.size() << " messages from topic=" << topic
                              << " storage limit exceeded";
        continue;
      }
      StoreWire(entry);
      VELTA_BROKER_LOG(400) << why << ": " << entry.events << " event(s) as " << entry.wire.size()
                            << " message(s) to persistent queue topic=" << topic;
    } catch (const std::exception& e) {
      VELTA_BROKER_LOG(200) << why << " failed topic=" << topic << ": " << e.what()
                            << ", messages lost = " << entry.events;
    }
  }
}

void MessageBroker::Spill() {
  const std::uint32_t period = spill_period_.load();
  if (period == Settings::kSpillNever) return;
  // Matches the timer's tick. With a period of 1000 ms, an event 490 ms old at one tick is left,
  // and taken at the next when it is 990 ms old, still within the period.
  const auto half = std::chrono::milliseconds(period / 2);
  std::lock_guard lock(pending_lock_);
  const auto now = std::chrono::steady_clock::now();
  // Taken only when every topic has room: at a full topic events stay in
  // memory and take the ordinary road (sent, or dropped with its line).
  telemetry::EventBatch waiting;
  // Without producers StoreEvents would write nothing, and the events taken from the list would be
  // lost.
  if (has_producers_.load() && batch_.OldestAge() > std::chrono::milliseconds(0)) {
    bool room = true;
    for (const auto& [topic, producer] : CopyProducers()) room = room && !CheckStorageLimit(topic);
    if (room) waiting = batch_.TakeOverdue(half);
  }
  // A batch in delivery goes first: its events are older than the waiting
  // ones, and its rows must come before theirs.
  for (Pending& entry : pending_) {
    if (entry.stored || entry.wire.empty()) continue;
    // With no events waiting, a batch is stored only after half the period; ahead of waiting
    // events it is stored at any age. With half at 500 ms, one shaped 100 ms ago is left in the
    // first case and stored in the second.
    if (waiting.empty() && now - entry.since < half) continue;
    try {
      if (CheckStorageLimit(entry.topic)) continue;
      StoreWire(entry);
      VELTA_BROKER_LOG(400) << "Spill: " << entry.wire.size()
                            << " message(s) of a batch in delivery to persistent queue topic="
                            << entry.topic;
    } catch (const std::exception& e) {
      VELTA_BROKER_LOG(200) << "Spill failed topic=" << entry.topic << ": " << e.what();
    }
  }
  if (!waiting.empty()) StoreEvents(waiting, "Spill");
}

// True only when the queue was found empty; a failed send, a cancel or an exception gives false,
// and Deliver then keeps newer messages back. Each row is removed only after its send.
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
      // A row meant for another server is removed unsent, while one without a uuid goes to the
      // current server. With server B, a row of A is discarded; rows of B or with no uuid are
      // sent.
      const bool other_server = !m->server_uuid.empty() && m->server_uuid != uuid;
      if (!other_server && !producer.Send(m->body)) {
        // Handing the row back and leaving keeps the order: going on would send later rows ahead
        // of it.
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
      // Tested once a row is finished, never between its send and its removal. A cancel after the
      // last row also gives false, so Deliver stores its batch instead of sending it.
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

// True means the topic is full. The size is read before rows are added, so a batch accepted just
// below the limit may carry the file past it. An error counts as room, so failing statistics alone
// do not drop messages.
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
