// A prepared SQLite statement bound and stepped in place, for the stores
// kept under the host root (ETW state, event log). Include only from source
// files of libraries that link SQLite.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/guid.h"

namespace platform::etw {

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (db) sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Ready to be bound and stepped again, with every binding cleared.
  Stmt& Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return *this;
  }
  Stmt& Int(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Stmt& U64(int i, std::uint64_t v) { return Int(i, static_cast<std::int64_t>(v)); }
  Stmt& Text(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Guid(int i, const GUID& g) {
    auto bytes = GuidToBytes(g);
    return Blob(i, bytes.data(), bytes.size());
  }
  Stmt& Blob(int i, const std::vector<std::uint8_t>& v) { return Blob(i, v.data(), v.size()); }
  // An empty blob is stored as such, never as NULL.
  Stmt& Blob(int i, const void* data, std::size_t size) {
    if (size == 0) {
      sqlite3_bind_zeroblob(stmt_, i, 0);
    } else {
      sqlite3_bind_blob(stmt_, i, data, static_cast<int>(size), SQLITE_TRANSIENT);
    }
    return *this;
  }
  Stmt& Null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  bool Row() { return ok() && (last_ = sqlite3_step(stmt_)) == SQLITE_ROW; }
  bool Run() {
    if (!ok()) return false;
    last_ = sqlite3_step(stmt_);
    return last_ == SQLITE_DONE || last_ == SQLITE_ROW;
  }
  // The result of the last step (SQLITE_BUSY when the database stayed locked).
  int last() const { return last_; }
  std::int64_t ColInt(int i) { return sqlite3_column_int64(stmt_, i); }
  std::uint64_t ColU64(int i) { return static_cast<std::uint64_t>(ColInt(i)); }
  bool IsNull(int i) { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  std::string ColText(int i) {
    const auto* p = sqlite3_column_text(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  std::vector<std::uint8_t> ColBlob(int i) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    return p ? std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, i))
             : std::vector<std::uint8_t>();
  }
  GUID ColGuid(int i) {
    auto blob = ColBlob(i);
    return blob.size() == 16 ? GuidFromBytes(blob.data()) : GUID{};
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int last_ = SQLITE_OK;
};

}  // namespace platform::etw
