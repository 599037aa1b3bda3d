// The cursor layer of images.db over the wrapper: a cursor (its own session,
// database and table, column ids by name), a cache of idle cursors and write
// transactions retried on write conflicts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tool/esent/session.h"
#include "tool/esent/table.h"

namespace JetBlue {

// One open table in a session of its own.
class Cursor {
 public:
  Cursor(const InstancePtr& instance, const std::string& database, const std::string& table,
         const std::vector<const char*>& columns);
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  JET_SESID session() const { return session_.id(); }
  JET_DBID database() const { return database_->id(); }
  JET_TABLEID table() const { return table_->id(); }
  JET_COLUMNID column(std::size_t index) const { return columns_.at(index).columnid; }
  const std::shared_ptr<JetDatabase>& database_object() const { return database_; }

  // Seeks the first row whose index key equals `key` with an index range, so
  // that moving on stays among equal keys; false when there is none.
  bool SeekEqual(const char* index, const std::vector<std::uint8_t>& key);

  // Runs `work` in a transaction that is committed after it; a failed attempt
  // is rolled back. A write conflict (-1102) sleeps 50 ms and starts again; the
  // third one throws Error::Exception(-1102, `conflict_text`).
  void RunTransaction(const std::function<void(Transaction&)>& work, bool read_only,
                      const char* conflict_text);

  // The estimated number of rows of the table.
  std::uint64_t EstimateRecords();

  // The descriptor row D at the current record, and D written as a new or
  // the current record (JET_prepInsert, JET_prepReplace).
  template <class D>
  D Read() {
    D row{};
    detail::ReadRow(session(), table(), ids_, row);
    return row;
  }
  template <class D>
  JET_ERR Write(const D& row, std::uint32_t prep) {
    return detail::WriteRow(*table_, columns_, row, prep);
  }

  // Only the columns at `positions` (in the order the cursor was opened
  // with) of the current record, into the fields; a NULL column leaves its
  // field as it was.
  template <class... F>
  void ReadColumns(const std::array<std::size_t, sizeof...(F)>& positions, F&... fields) {
    thread_local std::vector<std::uint8_t> buffer;
    std::size_t i = 0;
    (ColumnInfo::RetrieveColumn(session(), table(), ids_.at(positions[i++]), fields, buffer), ...);
  }
  // Rewrites the current record with only the columns at `positions` set to
  // the fields, every other column as it is (JET_prepReplace); a failure
  // cancels the prepared update and propagates.
  template <class... F>
  JET_ERR ReplaceColumns(const std::array<std::size_t, sizeof...(F)>& positions,
                         const F&... fields) {
    table_->PrepareUpdate(JET_prepReplace);
    try {
      std::size_t i = 0;
      (ColumnInfo::SetColumn(session(), table(), columns_.at(positions[i++]), fields), ...);
      return detail::Update(session(), table());
    } catch (...) {
      detail::CancelUpdate(session(), table());
      throw;
    }
  }

 private:
  Session session_;
  std::shared_ptr<JetDatabase> database_;
  std::shared_ptr<JetTable> table_;
  std::vector<JET_COLUMNDEF> columns_;
  std::vector<JET_COLUMNID> ids_;  // of columns_, in order
};

inline constexpr const char* kConflictText = "Unable to complete transaction: conflict occured!";
inline constexpr const char* kExternalConflictText =
    "Unable to complete external transaction: conflict occured!";
inline constexpr int kTransactionTries = 3;

// Idle cursors in 16 slots, taken round-robin from a start slot that spreads
// concurrent takers; a take with every slot empty opens a new cursor.
class CursorCache {
 public:
  using Factory = std::function<std::unique_ptr<Cursor>()>;
  CursorCache(Factory factory, std::size_t capacity = 16);

  std::unique_ptr<Cursor> Take();
  void GiveBack(std::unique_ptr<Cursor> cursor);

  std::size_t capacity() const { return slots_.size(); }
  std::int64_t usage() const { return usage_.load(); }
  std::size_t idle() const;

 private:
  Factory factory_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Cursor>> slots_;
  std::atomic<std::int64_t> usage_{0};
};

// A cursor taken from a cache for one scope, given back on every way out.
class CursorLease {
 public:
  explicit CursorLease(CursorCache& cache) : cache_(cache), cursor_(cache.Take()) {}
  ~CursorLease() { cache_.GiveBack(std::move(cursor_)); }
  CursorLease(const CursorLease&) = delete;
  CursorLease& operator=(const CursorLease&) = delete;
  Cursor* operator->() const { return cursor_.get(); }
  Cursor& operator*() const { return *cursor_; }

 private:
  CursorCache& cache_;
  std::unique_ptr<Cursor> cursor_;
};

}  // namespace JetBlue
