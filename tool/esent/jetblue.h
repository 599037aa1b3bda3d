// A small C++ layer over the JET API for the product's ESENT databases: the
// wrapper's error, an owned instance, a cursor (its own session, database
// and table, column ids by name), a cache of idle cursors and write
// transactions retried on write conflicts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/esent/jet.h"

namespace JetBlue {

// A failed JET call: its code and a text naming the call.
class Error : public std::runtime_error {
 public:
  Error(JET_ERR code, const std::string& text);
  JET_ERR code() const noexcept { return code_; }

 private:
  JET_ERR code_;
};

// Throws Error for a negative code; warnings pass.
JET_ERR Check(JET_ERR code, const char* call);

// An initialised instance, terminated when the last holder lets it go.
class Instance {
 public:
  Instance(JET_INSTANCE id) : id_(id) {}
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  JET_INSTANCE id() const { return id_; }

 private:
  JET_INSTANCE id_;
};

// One open table in a session of its own.
class Cursor {
 public:
  Cursor(std::shared_ptr<Instance> instance, const std::string& database, const std::string& table,
         const std::vector<const char*>& columns);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  JET_SESID session() const { return session_; }
  JET_DBID database() const { return database_; }
  JET_TABLEID table() const { return table_; }
  JET_COLUMNID column(std::size_t index) const { return columns_.at(index); }

  // Seeks the first row whose index key equals `key` with an index range, so
  // that moving on stays among equal keys; false when there is none.
  bool SeekEqual(const char* index, const std::vector<std::uint8_t>& key);

  // Runs `work` in a transaction that is committed after it; a failed attempt
  // is rolled back. A write conflict (-1102) sleeps 50 ms and starts again; the
  // third one throws Error(-1102, `conflict_text`).
  void RunTransaction(const std::function<void()>& work, bool read_only, const char* conflict_text);

  // The estimated number of rows of the table.
  std::uint64_t EstimateRecords();

 private:
  std::shared_ptr<Instance> instance_;
  JET_SESID session_ = JET_sesidNil;
  JET_DBID database_ = JET_dbidNil;
  JET_TABLEID table_ = JET_tableidNil;
  std::vector<JET_COLUMNID> columns_;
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
