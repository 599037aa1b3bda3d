// A query is a value describing a read of one mapped table: an optional
// condition and an optional order. Each read opens a connection of its own to
// the query's database file, with an in-memory database attached for the
// snapshot, so readers never share the caller's connection or transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "extlib/cctool/include/cctool/opl/cursor.h"
#include "extlib/cctool/include/cctool/opl/dsfields.h"
#include "extlib/cctool/include/cctool/opl/dstypes.h"
#include "extlib/cctool/include/cctool/opl/schema.h"

namespace cctool::opl {

namespace detail {
// The record-independent half of a query.
class query_base {
 public:
  query_base(std::wstring path, const table_base& mapping)
      : path_(std::move(path)), mapping_(&mapping) {}

  const table_base& mapping() const { return *mapping_; }
  const expr_ptr& condition() const { return condition_; }
  const std::string& order() const { return order_; }

  // "SELECT " columns " FROM " table " " [where ...] " " [order clause].
  std::string select_sql(const std::string& columns) const;
  int count() const;

 protected:
  void join_condition(const expr& condition);
  void set_order(const field_base& field, bool descending);

  // A connection of the read's own with ":memory:" attached as inmem.
  dblite::connection open_reader() const;
  // The record select (limit 1) positioned on its first row.
  dblite::recordset select_first(const dblite::connection& reader) const;
  // Copies the rows of `select` into inmem.snapshot and opens it.
  snapshot_reader make_snapshot(const dblite::connection& reader, const std::string& select) const;
  snapshot_reader snapshot_rows(const std::string& paging) const;
  snapshot_reader snapshot_row_ids() const;

 private:
  void bind_condition(dblite::command<char>& command) const;

  std::wstring path_;
  const table_base* mapping_;
  expr_ptr condition_;
  std::string order_;
};

// " LIMIT " limit " OFFSET " offset " ".
std::string paging_suffix(std::int64_t offset, std::int64_t limit);
}  // namespace detail

template <class R, class DBTypes = SQLiteDBTypes>
class query : public detail::query_base {
 public:
  query(std::wstring path, const table_base& mapping)
      : detail::query_base(std::move(path), mapping) {}

  // The condition so far and `condition`, joined by "and".
  query where(const expr& condition) const {
    query refined = *this;
    refined.join_condition(condition);
    return refined;
  }
  // Replaces the order: case-insensitive on the field, row ids breaking ties.
  query order_by(const field_base& field, bool descending) const {
    query refined = *this;
    refined.set_order(field, descending);
    return refined;
  }

  bool first(R& record, std::int64_t* rowid = nullptr) const {
    const dblite::connection reader = open_reader();
    const dblite::recordset rs = select_first(reader);
    if (rs.eof()) return false;
    detail::makeup_object<R, DBTypes> link(record, rs);
    for (const auto& f : mapping().fields()) f->transfer(link);
    if (rowid) *rowid = rs.get_field("rowid").get_int64();
    return true;
  }
  void top(R& record, std::int64_t* rowid = nullptr) const {
    if (!first(record, rowid))
      throw opl_error<opl_out_of_range_error_type>("eof query<R,DBTypes>::top", "opl/query",
                                                   __LINE__);
  }

  cursor<R> snapshot() const { return cursor<R>(mapping().fields(), snapshot_rows("")); }
  cursor<R> snapshot_ids() const { return cursor<R>(mapping().fields(), snapshot_row_ids()); }
  cursor<R> range(std::int64_t offset, std::int64_t limit) const {
    return cursor<R>(mapping().fields(), snapshot_rows(detail::paging_suffix(offset, limit)));
  }
};

}  // namespace cctool::opl
