// What the store benchmarks' raw SQLite peers share: wide text bound and read
// as UTF-16, and the store filter of the benchmarks written by hand.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/base/text.h"

namespace velta_bench {

inline void BindText(sqlite3_stmt* s, int index, const std::wstring& text) {
  const std::u16string utf16 = platform::ToUtf16(text);
  sqlite3_bind_text16(s, index, utf16.data(), static_cast<int>(utf16.size() * 2), SQLITE_TRANSIENT);
}

inline std::wstring ColumnText(sqlite3_stmt* s, int column) {
  const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(s, column));
  const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes16(s, column));
  return platform::FromUtf16(std::u16string_view(text ? text : u"", bytes / 2));
}

// A store row's columns in table order, then rowid, into a record with the
// store's member names (qb::object, the object layer's test record).
template <class Object>
void ReadStoreRow(sqlite3_stmt* s, Object& o, std::int64_t& id) {
  o.uuid = ColumnText(s, 0);
  o.path = ColumnText(s, 1);
  o.name = ColumnText(s, 2);
  o.virname = ColumnText(s, 3);
  o.virtype = sqlite3_column_int(s, 4);
  o.level = sqlite3_column_int(s, 5);
  o.time = sqlite3_column_int64(s, 6);
  o.size = static_cast<std::uint32_t>(sqlite3_column_int(s, 7));
  o.status = sqlite3_column_int(s, 8);
  o.sent = sqlite3_column_int(s, 9);
  o.user = ColumnText(s, 10);
  id = sqlite3_column_int64(s, 11);
}

// (status == i'105' or name like s'%a%' and level >= i'2') {time, desc} by
// hand over the objects table: its count and its first page of 100 rows
// (the store's columns, then rowid), prepared once.
class RawFilterStatements {
 public:
  explicit RawFilterStatements(sqlite3* db) {
    const std::string where = " FROM objects WHERE status=?1 OR (name LIKE ?2 AND level>=?3)";
    count_ = Prepare(db, "SELECT count(*)" + where);
    page_ = Prepare(
        db, "SELECT uuid,path,name,virname,virtype,level,time,size,status,sent,user,rowid" + where +
                " ORDER BY time COLLATE NOCASE DESC, rowid DESC LIMIT 100 OFFSET 0");
  }
  ~RawFilterStatements() {
    sqlite3_finalize(count_);
    sqlite3_finalize(page_);
  }
  RawFilterStatements(const RawFilterStatements&) = delete;
  RawFilterStatements& operator=(const RawFilterStatements&) = delete;

  // Resets both and binds the filter's values.
  void Bind() {
    for (sqlite3_stmt* s : {count_, page_}) {
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, 105);
      BindText(s, 2, L"%a%");
      sqlite3_bind_int64(s, 3, 2);
    }
  }
  sqlite3_stmt* count() const { return count_; }
  sqlite3_stmt* page() const { return page_; }

 private:
  static sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    return s;
  }
  sqlite3_stmt* count_ = nullptr;
  sqlite3_stmt* page_ = nullptr;
};

}  // namespace velta_bench
