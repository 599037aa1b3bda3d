#include "velta/kill_chain/event_database.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <stdexcept>

#include "platform/base/time.h"
#include "platform/esent/jet.h"
#include "platform/threading/thread_pool.h"
#include "tool/esent/instance.h"
#include "tool/esent/jetblue.h"
#include "tool/esent/parameters.h"
#include "tool/esent/table.h"
#include "tool/system/files.h"
#include "velta/kill_chain/event_tables.h"
#include "velta/kill_chain/log.h"

namespace VELTA::kill_chain {

namespace {

// Hours of 3600000 ms; above 1193 hours that no longer fits 32 bits.
constexpr std::uint64_t kHourMs = 3600000;
// The longest period a timer takes (0xFFFFFFFF is INFINITE).
constexpr std::uint64_t kLongestPeriodMs = 0xFFFFFFFE;

std::string SpaceLine(const JetBlue::DatabaseInfo& info) {
  std::ostringstream out;
  out << "page size = " << info.page_size << " bytes, file size = " << info.file_size
      << " bytes, available space = " << info.available << " bytes, owned space = " << info.owned
      << " bytes.";
  return out.str();
}

}  // namespace

std::uint32_t HoursOfDays(std::uint32_t days) {
  const std::uint64_t hours = static_cast<std::uint64_t>(days) * 24;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(hours, 0xFFFFFFFFu));
}

std::uint32_t CleanupPeriodMs(std::uint32_t hours) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(hours) * kHourMs, kLongestPeriodMs));
}

EventDatabase::EventDatabase(std::string folder, std::uint32_t timeout_hours)
    : expiration_timeout_(timeout_hours),
      timer_queue_(tool::system::timer_queue::create()),
      folder_(std::move(folder)),
      path_(folder_ + "events.db") {
  try {
    Init();
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(200) << "ESE: is not ready, reason = " << e.what();
    database_.reset();
    session_.reset();
    instance_.reset();
    throw;
  }
  cleanup_timer_.start(
      timer_queue_, [](void* context) { OnCleanupTimer(context); }, this, kFirstCleanupMs,
      CleanupPeriodMs(expiration_timeout_), platform::threading::WT_EXECUTELONGFUNCTION);
  VELTA_KILL_CHAIN_LOG(400) << "ESE: events expiration timeout " << expiration_timeout_
                            << " hour(s).";
}

EventDatabase::~EventDatabase() {
  Shutdown();
}

JetBlue::InstancePtr EventDatabase::StartInstance() {
  JetBlue::InstancePtr instance = JetBlue::Instance::Create();
  JetBlue::Parameters(instance).SetFolderLayout(folder_);
  return instance;
}

void EventDatabase::Init() {
  // A mismatch that survives the deletion of the files (one that cannot be
  // deleted) would repeat for ever: after kRecoveryRounds rounds the start
  // fails with it.
  for (int round = 0;; ++round) {
    VELTA_KILL_CHAIN_LOG(400) << "ESE: initializing...";
    JetBlue::InstancePtr instance = StartInstance();
    try {
      JetBlue::Instance::Init(instance);
      instance_ = std::move(instance);
      break;
    } catch (const JetBlue::Error::Exception& e) {
      if (e.code() != JET_errAttachedDatabaseMismatch || round == kRecoveryRounds) throw;
    }
    instance.reset();
    VELTA_KILL_CHAIN_LOG(300) << "ESE: database mismatch, starting recovery... path=" << folder_;
    JetBlue::DropFolderLayoutFiles(folder_, "events.*", [this](const std::string& cleaned) {
      VELTA_KILL_CHAIN_LOG(300) << "ESE: cleanup path=" << folder_ << cleaned;
    });
    VELTA_KILL_CHAIN_LOG(400) << "ESE: database dropped, re-initializing...";
  }
  VELTA_KILL_CHAIN_LOG(400) << "ESE: begining session...";
  session_.emplace(JetBlue::Session::Begin(instance_));
  if (session_->CreateDatabase<EventSchema>(path_)) {
    VELTA_KILL_CHAIN_LOG(400) << "ESE: created, path = " << path_;
  } else {
    VELTA_KILL_CHAIN_LOG(400) << "ESE: already exists, path = " << path_;
  }
  VELTA_KILL_CHAIN_LOG(400) << "ESE: opening database...";
  OpenDatabase();
}

void EventDatabase::OpenDatabase() {
  database_ = session_->OpenDatabase(path_, 0);
  VELTA_KILL_CHAIN_LOG(400) << "ESE: ready.";
}

JetBlue::JetDatabase& EventDatabase::Database() {
  if (!database_) throw std::runtime_error("ESE: database is not open");
  return *database_;
}

template <class T>
void EventDatabase::Insert(const T& row) {
  const std::string& name = JetBlue::TableName<T>();
  try {
    if (InSnapshot()) throw std::logic_error("ESE: insert during a read snapshot of this thread");
    std::lock_guard lock(mutex_);
    auto table = Database().OpenTable<T>(JET_bitTableUpdatable);
    table.RunInTransaction([&](JetBlue::Table<T>& t) { t.Insert(row); });
    VELTA_KILL_CHAIN_LOG(500) << "ESE: record inserted, table = " << name;
    ++inserted_;
    if (inserted_ % kInfoEveryInserts == 0 && log_enabled(400)) {
      // The row is committed: a failed read only loses the record, not the row.
      try {
        const JetBlue::DatabaseInfo info = Database().GetInfo();
        VELTA_KILL_CHAIN_LOG(400) << "Database info:\r\n"
                                  << "Page size      : " << info.page_size << "\r\n"
                                  << "File size      : " << info.file_size << "\r\n"
                                  << "Space available: " << info.available << "\r\n"
                                  << "Space owned    : " << info.owned << "\r\n"
                                  << "Cache size     : " << info.cache_size;
      } catch (const std::exception& e) {
        VELTA_KILL_CHAIN_LOG(300) << "ESE: failed to get database information: " << e.what();
      }
    }
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(300) << "ESE: failed to insert data: " << e.what() << ", table = " << name;
  }
}

template <class T>
std::uint32_t EventDatabase::Cleanup(std::uint32_t maximum) {
  const std::uint64_t now = platform::GetSystemTimeAsFileTime();
  const std::uint64_t timeout = static_cast<std::uint64_t>(expiration_timeout_) * kHourIn100ns;
  VELTA_KILL_CHAIN_LOG(500) << "ESE: cleanup: table = " << JetBlue::TableName<T>()
                            << ", now = " << now << ", timeout = " << timeout;
  std::lock_guard lock(mutex_);
  auto table = Database().OpenTable<T>(JET_bitTableUpdatable);
  // A timeout reaching back before the start of the time scale expires
  // nothing; now - timeout would wrap and expire everything.
  const std::uint64_t cutoff = timeout < now ? now - timeout : 0;
  auto recordset = table.Select("timestamp_idx", JetBlue::Less, cutoff);
  std::uint32_t remaining = maximum;
  table.RunInTransaction([&](JetBlue::Table<T>& t) {
    while (recordset.status() == 0 && remaining != 0) {
      t.table()->Delete();
      recordset.Move(JET_MovePrevious);
      --remaining;
    }
  });
  return maximum - remaining;
}

template <class T>
void EventDatabase::LogRecordCounts() {
  const std::string& name = JetBlue::TableName<T>();
  try {
    std::lock_guard lock(mutex_);
    auto table = Database().OpenTable<T>(JET_bitTableReadOnly);
    if (log_enabled(400)) {
      VELTA_KILL_CHAIN_LOG(400) << "ESE: table = " << name
                                << ", records = " << table.GotoPosition();
    }
  } catch (const JetBlue::Error::Exception& e) {
    VELTA_KILL_CHAIN_LOG(300) << "ESE: failed to get records count: " << e.what()
                              << ", table =" << name;
  }
}

void EventDatabase::Compact() {
  std::lock_guard lock(mutex_);
  bool released = false;
  try {
    // A compaction that failed before left no database: open it again first.
    if (!database_) OpenDatabase();
    const std::string path = path_;
    const JetBlue::DatabaseInfo before = Database().GetInfo();
    VELTA_KILL_CHAIN_LOG(400) << "ESE: database detach. Page size = " << before.page_size
                              << " bytes, file size = " << before.file_size
                              << " bytes, available space = " << before.available
                              << " bytes, owned space = " << before.owned << " bytes.";
    database_.reset();
    released = true;
    VELTA_KILL_CHAIN_LOG(400) << "ESE: compact database.";
    session_->CompactDatabase(path);
    VELTA_KILL_CHAIN_LOG(400) << "ESE: opening database...";
    OpenDatabase();
    VELTA_KILL_CHAIN_LOG(400) << "ESE: " << SpaceLine(Database().GetInfo());
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(200) << "ESE: compact database failed: " << e.what();
    // Later inserts, look-ups and counts must find a database: reopen it
    // here; when that fails too they fail with "database is not open" and
    // the next compaction tries again first.
    if (released && !database_) {
      try {
        OpenDatabase();
      } catch (const std::exception& reopen) {
        VELTA_KILL_CHAIN_LOG(200) << "ESE: compact database failed: " << reopen.what();
      }
    }
    throw;
  }
}

void EventDatabase::Stop() noexcept {
  shutdown_.exchange(true);
  try {
    cleanup_timer_.stop();
  } catch (const std::exception&) {
    // The timer is gone either way; the queue's deletion waits for a run.
  }
}

void EventDatabase::Shutdown() noexcept {
  Stop();
  try {
    LogRecordCounts<process_start_table>();
    LogRecordCounts<process_image_table>();
    LogRecordCounts<file_change_table>();
    LogRecordCounts<file_rename_table>();
    LogRecordCounts<file_attributes_table>();
    LogRecordCounts<inject_table>();
    LogRecordCounts<registry_table>();
    LogRecordCounts<network_connection_table>();
    LogRecordCounts<http_request_table>();
    LogRecordCounts<http_response_table>();
    LogRecordCounts<threat_processing>();
    std::lock_guard lock(mutex_);
    VELTA_KILL_CHAIN_LOG(400) << "ESE: " << SpaceLine(Database().GetInfo());
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(300) << "ESE: failed to get database information: " << e.what();
  }
  try {
    VELTA_KILL_CHAIN_LOG(500) << "ESE: closing database...";
    database_.reset();
    VELTA_KILL_CHAIN_LOG(500) << "ESE: ending session...";
    session_.reset();
    VELTA_KILL_CHAIN_LOG(500) << "ESE: releasing...";
    instance_.reset();
    VELTA_KILL_CHAIN_LOG(500) << "ESE: shut down.";
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(300) << "ESE: dirty shut down: " << e.what();
    database_.reset();
    session_.reset();
    instance_.reset();
  }
}

void EventDatabase::OnCleanupTimer(void* context) noexcept {
  static_cast<EventDatabase*>(context)->OnCleanupTimer();
}

#define VELTA_KILL_CHAIN_INSTANTIATE(T)                            \
  template void EventDatabase::Insert<T>(const T&);                \
  template std::uint32_t EventDatabase::Cleanup<T>(std::uint32_t); \
  template void EventDatabase::LogRecordCounts<T>();
VELTA_KILL_CHAIN_FOR_EACH_TABLE(VELTA_KILL_CHAIN_INSTANTIATE)
#undef VELTA_KILL_CHAIN_INSTANTIATE

}  // namespace VELTA::kill_chain
