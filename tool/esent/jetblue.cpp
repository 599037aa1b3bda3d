#include "tool/esent/jetblue.h"

#include <chrono>
#include <thread>

namespace JetBlue {

namespace {
constexpr const char* kCursorSource = "tool/esent/jetblue";
}  // namespace

Cursor::Cursor(const InstancePtr& instance, const std::string& database, const std::string& table,
               const std::vector<const char*>& columns)
    : session_(instance), database_(session_.OpenDatabase(database)) {
  table_ = detail::OpenTable(database_, table, JET_bitTableUpdatable);
  for (const char* name : columns) {
    columns_.push_back(ColumnInfo::GetColumnInfo(session_.id(), database_->id(), table, name));
    ids_.push_back(columns_.back().columnid);
  }
}

bool Cursor::SeekEqual(const char* index, const std::vector<std::uint8_t>& key) {
  Check(JetSetCurrentIndexA(session(), this->table(), index), kCursorSource, 30,
        "JetSetCurrentIndex failed");
  Check(JetMakeKey(session(), this->table(), key.data(), static_cast<std::uint32_t>(key.size()),
                   JET_bitNewKey | (key.empty() ? JET_bitKeyDataZeroLength : 0)),
        kCursorSource, 34, "JetMakeKey failed");
  const JET_ERR found = JetSeek(session(), this->table(), JET_bitSeekEQ | JET_bitSetIndexRange);
  if (found == JET_errRecordNotFound) return false;
  Check(found, kCursorSource, 38, "JetSeek failed");
  return true;
}

void Cursor::RunTransaction(const std::function<void(Transaction&)>& work, bool read_only,
                            const char* conflict_text) {
  for (int attempt = 1;; ++attempt) {
    try {
      Transaction transaction(session_.handle(), read_only);
      work(transaction);
      transaction.Commit(false);
      return;
    } catch (const Error::Exception& e) {
      if (e.code() != JET_errWriteConflict) throw;
      if (attempt >= kTransactionTries)
        throw Error::Exception(JET_errWriteConflict, kCursorSource, 55, conflict_text);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

std::uint64_t Cursor::EstimateRecords() {
  // The primary index without a range, so that every row counts.
  Check(JetSetCurrentIndexA(session(), this->table(), nullptr), kCursorSource, 64,
        "JetSetCurrentIndex failed");
  return table_->GotoPosition();
}

CursorCache::CursorCache(Factory factory, std::size_t capacity)
    : factory_(std::move(factory)), slots_(capacity) {}

std::unique_ptr<Cursor> CursorCache::Take() {
  const std::size_t start = static_cast<std::size_t>(usage_.fetch_add(1)) % slots_.size();
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    auto& slot = slots_[(start + i) % slots_.size()];
    if (slot) return std::move(slot);
  }
  try {
    return factory_();
  } catch (...) {
    --usage_;
    throw;
  }
}

void CursorCache::GiveBack(std::unique_ptr<Cursor> cursor) {
  const std::int64_t now = --usage_;
  if (!cursor) return;
  const std::size_t start = static_cast<std::size_t>(now < 0 ? 0 : now) % slots_.size();
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    auto& slot = slots_[(start + i) % slots_.size()];
    if (!slot) {
      slot = std::move(cursor);
      return;
    }
  }
  // Every slot is taken: the cursor closes.
}

std::size_t CursorCache::idle() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& slot : slots_) n += slot != nullptr;
  return n;
}

}  // namespace JetBlue
