// Persistent per-topic queues of wire messages a producer could not send:
// one ESENT instance, session and database per topic, so that one topic's
// recovery or compaction never touches another's files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace telemetry::queue {

struct QueueMessage {
  std::int64_t id = 0;     // 0 in a new message; the database's value once read back
  std::int64_t time = 0;   // 100-ns ticks since 1970-01-01 UTC
  std::int32_t state = 1;  // 1 stored, 2 taken by Front
  std::string body;
  std::wstring server_uuid;
};

struct QueueStatistics {
  std::uint64_t records = 0;
  std::uint64_t pageSize = 0;
  std::uint64_t fileSize = 0;
  std::uint64_t spaceAvailable = 0;
  std::uint64_t spaceOwned = 0;
  std::uint64_t cacheSize = 0;
};

// The labelled lines of the statistics ("records       : " ... "cacheSize     : "),
// each after "\r\n" but the first.
std::string FormatStatistics(const QueueStatistics& stats);

class PersistentQueue {
 public:
  virtual void AddTopic(const std::string& topic) = 0;
  virtual void Push(const std::string& topic, const QueueMessage& message) = 0;
  virtual std::optional<QueueMessage> Front(const std::string& topic) = 0;
  virtual void Remove(const std::string& topic, std::int64_t id) = 0;
  virtual void Revert(const std::string& topic, const QueueMessage& message) = 0;
  // Every message in one transaction, in order: all of them are stored or
  // none. Their ids, in the same order.
  virtual std::vector<std::int64_t> PushAll(const std::string& topic,
                                            const std::vector<QueueMessage>& messages) = 0;
  virtual ~PersistentQueue() = default;
};

class PersistentQueueInfo {
 public:
  virtual QueueStatistics GetStatistics(const std::string& topic) = 0;
  virtual ~PersistentQueueInfo() = default;
};

class PersistentQueueManagement {
 public:
  virtual void Clear(const std::string& topic) = 0;
  virtual void Compact(const std::string& topic, bool repair) = 0;
  virtual ~PersistentQueueManagement() = default;
};

class PersistentQueueFactory {
 public:
  virtual std::unique_ptr<PersistentQueue> Create() = 0;
  virtual ~PersistentQueueFactory() = default;
};

// Topics under root + topic + "\\".
class EseQueueFactory : public PersistentQueueFactory {
 public:
  explicit EseQueueFactory(std::wstring root) : root_(std::move(root)) {}
  std::unique_ptr<PersistentQueue> Create() override;
  const std::wstring& root() const { return root_; }

 private:
  std::wstring root_;
};

// "Error <class> occured at source <file>(<line>)" and ", <detail>" when there is one.
class PersistentQueueException : public std::runtime_error {
 public:
  PersistentQueueException(const char* name, const char* file, int line, const std::string& detail);
  const std::string& file() const { return file_; }
  int line() const { return line_; }

 private:
  std::string file_;
  int line_;
};

#define VELTA_QUEUE_EXCEPTION(Name)                                  \
  class Name : public PersistentQueueException {                     \
   public:                                                           \
    Name(const char* file, int line, const std::string& detail = {}) \
        : PersistentQueueException(#Name, file, line, detail) {}     \
  }
VELTA_QUEUE_EXCEPTION(DuplicateTopicNameException);
VELTA_QUEUE_EXCEPTION(InvalidTopicException);
VELTA_QUEUE_EXCEPTION(QueueCompactException);
VELTA_QUEUE_EXCEPTION(QueueCreationException);
VELTA_QUEUE_EXCEPTION(UpdateTopicException);
#undef VELTA_QUEUE_EXCEPTION

}  // namespace telemetry::queue
