// The ESENT-backed queue of every topic.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "velta/telemetry/queues/queue.h"

namespace telemetry::queue {

// A forward declaration is enough here, as shared_ptr can be declared over an incomplete type.
class TopicQueue;

// One object stands behind the three interfaces, so statistics, clearing and compaction act on the
// same open topics as pushes and reads.
class PersistentQueueImpl : public PersistentQueue,
                            public PersistentQueueInfo,
                            public PersistentQueueManagement {
 public:
  // Topic folders are root + name + "\\"; a root that the ANSI code page
  // cannot hold fails every AddTopic with QueueCreationException.
  explicit PersistentQueueImpl(std::wstring root);
  ~PersistentQueueImpl() override;

  void AddTopic(const std::string& topic) override;
  void Push(const std::string& topic, const QueueMessage& message) override;
  std::optional<QueueMessage> Front(const std::string& topic) override;
  void Remove(const std::string& topic, std::int64_t id) override;
  void Revert(const std::string& topic, const QueueMessage& message) override;
  std::vector<std::int64_t> PushAll(const std::string& topic,
                                    const std::vector<QueueMessage>& messages) override;
  QueueStatistics GetStatistics(const std::string& topic) override;
  void Clear(const std::string& topic) override;
  void Compact(const std::string& topic, bool repair) override;

 private:
  // Throws InvalidTopicException for a name that was not added; it never creates a topic.
  std::shared_ptr<TopicQueue> Find(const std::string& topic);

  // Entries are added but not erased, so an added topic stays open until this object is destroyed.
  std::unordered_map<std::string, std::shared_ptr<TopicQueue>> topics_;
  // Guards topics_ alone and is not held during a topic's own operation.
  std::mutex lock_;
  std::wstring root_;
};

}  // namespace telemetry::queue
