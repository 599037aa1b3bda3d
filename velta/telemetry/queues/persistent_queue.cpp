/*
 * Routes each queue operation by topic name to the TopicQueue that owns that topic's database.
 * AddTopic must come first for a name: it normalises the root folder, opens the topic and enters
 * it in a map shared by all calls, and an operation on a name not in the map throws
 * InvalidTopicException. The map's mutex covers the lookup but not the operation that follows. The
 * log channel, the exception text and the statistics text are also built here.
 */
#include "velta/telemetry/queues/persistent_queue.h"

#include <sstream>

#include "tool/system/codepage.h"
#include "velta/telemetry/queues/log.h"
#include "velta/telemetry/queues/topic_queue.h"

namespace telemetry::queue {

namespace {

std::string What(const char* name, const char* file, int line, const std::string& detail) {
  std::ostringstream text;
  text << "Error " << name << " occured at source " << file << "(" << line << ")";
  if (!detail.empty()) text << ", " << detail;
  return text.str();
}

}  // namespace

// The channel is fetched on the first call and kept in a function-local static, whose
// initialisation the language makes thread-safe; later calls return the same object.
logging::logger& logger() {
  static logging::logger channel = logging::log_manager::default_manager().get_logger("queue");
  return channel;
}

PersistentQueueException::PersistentQueueException(const char* name, const char* file, int line,
                                                   const std::string& detail)
    : std::runtime_error(What(name, file, line, detail)), file_(file), line_(line) {}

std::string FormatStatistics(const QueueStatistics& stats) {
  std::ostringstream text;
  text << "records       : " << stats.records << "\r\n"
       << "pageSize      : " << stats.pageSize << "\r\n"
       << "fileSize      : " << stats.fileSize << "\r\n"
       << "spaceAvailable: " << stats.spaceAvailable << "\r\n"
       << "spaceOwned    : " << stats.spaceOwned << "\r\n"
       << "cacheSize     : " << stats.cacheSize;
  return text.str();
}

// The same object also implements the info and management interfaces, though the caller receives
// it as a PersistentQueue.
std::unique_ptr<PersistentQueue> EseQueueFactory::Create() {
  return std::make_unique<PersistentQueueImpl>(root_);
}

PersistentQueueImpl::PersistentQueueImpl(std::wstring root) : root_(std::move(root)) {
  topics_.max_load_factor(1.0f);
  topics_.rehash(8);
}

PersistentQueueImpl::~PersistentQueueImpl() = default;

void PersistentQueueImpl::AddTopic(const std::string& topic) {
  std::wstring root = root_;
  // Works on a copy, so L"C:\\Data" and L"C:\\Data\\" lead to the same topic folder while the
  // error below still quotes the root as it was given.
  if (root.empty() || root.back() != L'\\') root += L'\\';
  // ESENT takes narrow paths: a folder the code page cannot hold would name
  // another folder, so the topic is refused instead.
  const std::string narrow = conv_to_char(root);
  if (conv_to_wchar(narrow) != root) {
    throw QueueCreationException(
        __FILE__, __LINE__,
        "the queue folder cannot be written in the ANSI code page: " + conv_to_char(root_));
  }
  // Held while the topic is opened, so two calls with one name cannot both open its folder;
  // lookups of other topics wait meanwhile.
  std::lock_guard lock(lock_);
  // Has to precede emplace: make_shared runs before the map looks for the key, so a duplicate
  // would otherwise open a second TopicQueue on files already in use. If the constructor throws,
  // nothing is entered and the name stays free.
  if (topics_.count(topic) != 0) throw DuplicateTopicNameException(__FILE__, __LINE__, topic);
  topics_.emplace(topic, std::make_shared<TopicQueue>(topic, narrow));
}

// Returns a shared_ptr copied under the lock, which is released on return. A long operation on one
// topic therefore does not hold up calls to another, and the queue stays alive for as long as its
// caller uses it.
std::shared_ptr<TopicQueue> PersistentQueueImpl::Find(const std::string& topic) {
  std::lock_guard lock(lock_);
  auto found = topics_.find(topic);
  if (found == topics_.end()) throw InvalidTopicException(__FILE__, __LINE__, topic);
  return found->second;
}

void PersistentQueueImpl::Push(const std::string& topic, const QueueMessage& message) {
  Find(topic)->Push(message);
}

std::vector<std::int64_t> PersistentQueueImpl::PushAll(const std::string& topic,
                                                       const std::vector<QueueMessage>& messages) {
  return Find(topic)->PushAll(messages);
}

std::optional<QueueMessage> PersistentQueueImpl::Front(const std::string& topic) {
  return Find(topic)->Front();
}

void PersistentQueueImpl::Remove(const std::string& topic, std::int64_t id) {
  Find(topic)->Remove(id);
}

void PersistentQueueImpl::Revert(const std::string& topic, const QueueMessage& message) {
  Find(topic)->Revert(message);
}

QueueStatistics PersistentQueueImpl::GetStatistics(const std::string& topic) {
  return Find(topic)->GetStatistics();
}

void PersistentQueueImpl::Clear(const std::string& topic) {
  Find(topic)->Clear();
}

void PersistentQueueImpl::Compact(const std::string& topic, bool /*repair*/) {
  Find(topic)->Compact();
}

}  // namespace telemetry::queue
