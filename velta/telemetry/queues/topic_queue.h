// One topic's queue: its ESENT instance, session and "messages.db" in the
// topic folder, used one operation at a time under the topic's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tool/esent/session.h"
#include "tool/esent/types.h"
#include "velta/telemetry/queues/queue.h"

namespace telemetry::queue {

class TopicQueue {
 public:
  // Opens (creating when needed) the topic under root (narrow, ending in a
  // backslash); every failure becomes QueueCreationException.
  TopicQueue(std::string topic, const std::string& root);
  ~TopicQueue();
  TopicQueue(const TopicQueue&) = delete;
  TopicQueue& operator=(const TopicQueue&) = delete;

  void Push(const QueueMessage& message);
  std::vector<std::int64_t> PushAll(const std::vector<QueueMessage>& messages);
  std::optional<QueueMessage> Front();
  void Remove(std::int64_t id);
  void Revert(const QueueMessage& message);
  QueueStatistics GetStatistics();
  void Clear();
  void Compact();

  const std::string& name() const { return topic_; }

 private:
  void Open();
  void StartInstance();
  void OpenDatabase();
  // Rows a stop or a kill left taken go back to stored.
  void RestoreTakenRows();
  // The statistics line of every thousandth push.
  void CountPushes(std::size_t pushes);

  std::recursive_mutex lock_;
  std::string topic_;
  std::string folder_;
  std::string path_;
  JetBlue::InstancePtr instance_;
  std::optional<JetBlue::Session> session_;
  std::shared_ptr<JetBlue::JetDatabase> database_;
  std::uint32_t records_ = 0;
  std::uint64_t pushes_ = 0;
};

}  // namespace telemetry::queue
