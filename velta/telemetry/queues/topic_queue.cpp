#include "velta/telemetry/queues/topic_queue.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "platform/base/text.h"
#include "platform/esent/jet.h"
#include "tool/esent/instance.h"
#include "tool/esent/jetblue.h"
#include "tool/esent/parameters.h"
#include "tool/esent/table.h"
#include "tool/system/files.h"
#include "velta/telemetry/queues/log.h"
#include "velta/telemetry/queues/message_table.h"

namespace telemetry::queue {

namespace {

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr int kClearCommitEvery = 128;
// A mismatch that deleting the files does not cure (a file that cannot be
// deleted) would repeat for ever; after these rounds the open fails with it.
constexpr int kRecoveryRounds = 3;

using MessageTable = JetBlue::Table<db::PersistentMessageDto>;

std::string ToColumnText(const std::wstring& text) {
  const std::u16string units = platform::ToUtf16(text);
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2);
}

std::wstring FromColumnText(const std::string& bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return platform::FromUtf16(units);
}

db::PersistentMessageDto ToRow(const QueueMessage& message, std::int32_t state) {
  db::PersistentMessageDto row;
  row.id = message.id;
  row.time = message.time / kTicksPerSecond;
  row.state = state;
  row.data = message.body;
  row.serverUuid = ToColumnText(message.server_uuid);
  return row;
}

QueueMessage FromRow(const db::PersistentMessageDto& row) {
  QueueMessage message;
  message.id = row.id;
  // A damaged row's time is held to what ticks can hold rather than overflowing.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / kTicksPerSecond;
  message.time = std::clamp(row.time, -kMaxSeconds, kMaxSeconds) * kTicksPerSecond;
  message.state = row.state;
  message.body = row.data;
  message.server_uuid = FromColumnText(row.serverUuid);
  return message;
}

}  // namespace

TopicQueue::TopicQueue(std::string topic, const std::string& root)
    : topic_(std::move(topic)), folder_(root + topic_ + "\\"), path_(folder_ + "messages.db") {
  try {
    Open();
  } catch (const std::exception& e) {
    database_.reset();
    session_.reset();
    instance_.reset();
    throw QueueCreationException(__FILE__, __LINE__, e.what());
  }
}

TopicQueue::~TopicQueue() {
  database_.reset();
  session_.reset();
  instance_.reset();
}

void TopicQueue::StartInstance() {
  JetBlue::InstancePtr instance = JetBlue::Instance::Create();
  JetBlue::Parameters(instance).SetFolderLayout(folder_);
  JetBlue::Instance::Init(instance);
  instance_ = std::move(instance);
}

void TopicQueue::Open() {
  for (int round = 0;; ++round) {
    VELTA_QUEUE_LOG(500) << "ESE: topic=" << topic_ << " initializing...";
    try {
      StartInstance();
      break;
    } catch (const JetBlue::Error::Exception& e) {
      // Only a real attachment mismatch drops the topic; a busy or unreadable
      // database keeps its own error.
      if (e.code() != JET_errAttachedDatabaseMismatch || round == kRecoveryRounds) throw;
    }
    VELTA_QUEUE_LOG(300) << "ESE: database mismatch, starting recovery... path=" << folder_;
    JetBlue::DropFolderLayoutFiles(folder_, "messages.*", [this](const std::string& cleaned) {
      VELTA_QUEUE_LOG(300) << "ESE: cleanup path=" << folder_ << cleaned;
    });
    VELTA_QUEUE_LOG(400) << "ESE: database dropped, re-initializing...";
  }
  VELTA_QUEUE_LOG(500) << "ESE: begining session...";
  session_.emplace(JetBlue::Session::Begin(instance_));
  session_->CreateDatabase<db::MessageSchema>(path_);
  VELTA_QUEUE_LOG(500) << "ESE: opening database...";
  OpenDatabase();
  VELTA_QUEUE_LOG(500) << "ESE: topic=" << topic_ << " ready.";
  RestoreTakenRows();
}

void TopicQueue::OpenDatabase() {
  database_ = session_->OpenDatabase(path_, 0);
  auto table = database_->OpenTable<db::PersistentMessageDto>(JET_bitTableReadOnly);
  records_ = table.GotoPosition();
}

void TopicQueue::RestoreTakenRows() {
  std::uint32_t restored = 0;
  auto table = database_->OpenTable<db::PersistentMessageDto>(JET_bitTableUpdatable);
  table.RunInTransaction([&](MessageTable& t) {
    auto rows = t.SelectAll();
    for (bool more = rows.status() == 0; more; more = rows.Move(JET_MoveNext)) {
      db::PersistentMessageDto row = rows.Get();
      if (row.state != 2) continue;
      row.state = 1;
      t.Replace(row);
      ++restored;
    }
  });
  if (restored != 0) {
    VELTA_QUEUE_LOG(300) << "ESE: topic=" << topic_ << ", " << restored
                         << " message(s) left taken are offered again";
  }
}

void TopicQueue::Push(const QueueMessage& message) {
  std::lock_guard lock(lock_);
  auto table = database_->OpenTable<db::PersistentMessageDto>(JET_bitTableUpdatable);
  table.RunInTransaction([&](MessageTable& t) { t.Insert(ToRow(message, 1)); });
  CountPushes(1);
}

std::vector<std::int64_t> TopicQueue::PushAll(const std::vector<QueueMessage>& messages) {
  std::vector<std::int64_t> ids;
  if (messages.empty()) return ids;
  std::lock_guard lock(lock_);
  auto table = database_->OpenTable<db::PersistentMessageDto>(JET_bitTableUpdatable);
  std::int64_t last = 0;
  table.RunInTransaction([&](MessageTable& t) {
    for (const QueueMessage& message : messages) t.Insert(ToRow(message, 1));
    // Under the topic's lock and in one transaction the autoincrement ids
    // of these rows follow one another, and the newest is the last row.
    auto rows = t.SelectAll();
    if (rows.status() != 0 || !rows.Move(JET_MoveLast))
      throw UpdateTopicException(__FILE__, __LINE__, "no row after the inserts");
    last = rows.Get().id;
  });
  ids.reserve(messages.size());
  const auto count = static_cast<std::int64_t>(messages.size());
  for (std::int64_t id = last - count + 1; id <= last; ++id) ids.push_back(id);
  CountPushes(messages.size());
  return ids;
}

void TopicQueue::CountPushes(std::size_t pushes) {
  records_ += static_cast<std::uint32_t>(pushes);
  const std::uint64_t before = pushes_;
  pushes_ += pushes;
  if (pushes_ / 1000 != before / 1000 && log_enabled(400)) {
    VELTA_QUEUE_LOG(400) << "Queue stat Topic=" << topic_ << ":\r\n"
                         << FormatStatistics(GetStatistics());
  }
}

std::optional<QueueMessage> TopicQueue::Front() {
  std::lock_guard lock(lock_);
  std::optional<QueueMessage> result;
  auto table = database_->OpenTable<db::PersistentMessageDto>(JET_bitTableUpdatable);
  table.RunInTransaction([&](MessageTable& t) {
    auto rows = t.Select("id_idx", JetBlue::Greater, std::uint64_t{0});
    for (bool more = rows.status() == 0; more; more = rows.Move(JET_MoveNext)) {
      db::PersistentMessageDto row = rows.Get();
      if (row.state != 1) continue;
      row.state = 2;
      if (t.Replace(row) != 0) throw UpdateTopicException(__FILE__, __LINE__);
      result = FromRow(row);
      return;
    }
  });
  return result;
}

void TopicQueue::Remove(std::int64_t id) {
  std::lock_guard lock(lock_);
  std::uint32_t deleted = 0;
  auto table = database_->OpenTable<db::PersistentMessageDto>(JET_bitTableUpdatable);
  table.RunInTransaction([&](MessageTable& t) {
    auto rows = t.Select("id_idx", JetBlue::Equal, static_cast<std::uint64_t>(id));
    for (bool more = rows.status() == 0; more; more = rows.Move(JET_MoveNext)) {
      t.table()->Delete();
      ++deleted;
    }
  });
  // Counted per deleted row: an id that is gone must not move the counter.
  records_ -= std::min(records_, deleted);
}

void TopicQueue::Revert(const QueueMessage& message) {
  std::lock_guard lock(lock_);
  auto table = database_->OpenTable<db::PersistentMessageDto>(JET_bitTableUpdatable);
  table.RunInTransaction([&](MessageTable& t) {
    auto rows = t.Select("id_idx", JetBlue::Equal, static_cast<std::uint64_t>(message.id));
    if (rows.status() != 0) throw UpdateTopicException(__FILE__, __LINE__);
    t.Replace(ToRow(message, 1));
  });
}

QueueStatistics TopicQueue::GetStatistics() {
  std::lock_guard lock(lock_);
  const JetBlue::DatabaseInfo info = database_->GetInfo();
  QueueStatistics stats;
  stats.records = records_;
  stats.pageSize = info.page_size;
  stats.fileSize = info.file_size;
  stats.spaceAvailable = info.available;
  stats.spaceOwned = info.owned;
  stats.cacheSize = info.cache_size;
  return stats;
}

void TopicQueue::Clear() {
  std::lock_guard lock(lock_);
  auto table = database_->OpenTable<db::PersistentMessageDto>(JET_bitTableUpdatable);
  JetBlue::Transaction transaction(session_->handle());
  int pending = 0;
  while (table.SelectAll().status() == 0) {
    table.table()->Delete();
    if (records_ != 0) --records_;
    if (++pending == kClearCommitEvery) {
      transaction.Commit(true);
      transaction.Begin();
      pending = 0;
    }
  }
  transaction.Commit(true);
  records_ = 0;
}

void TopicQueue::Compact() {
  std::lock_guard lock(lock_);
  try {
    database_.reset();
    session_->CompactDatabase(path_);
    OpenDatabase();
  } catch (const std::exception& e) {
    throw QueueCompactException(__FILE__, __LINE__, e.what());
  }
}

}  // namespace telemetry::queue
