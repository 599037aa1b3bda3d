#include "extlib/cctool/include/cctool/opl/query.h"

#include "extlib/cctool/include/cctool/text/strconv.h"

namespace cctool::opl {
namespace detail {

// ---- snapshot_reader -------------------------------------------------------------------------

snapshot_reader::snapshot_reader(dblite::recordset rs, int size)
    : rs_(std::move(rs)), size_(size) {}

void snapshot_reader::next() {
  if (rs_ && !rs_->eof()) rs_->move_next();
}

const dblite::recordset& snapshot_reader::row() const {
  if (eof()) throw opl_error<opl_out_of_range_error_type>("eof cursor<R>", "opl/cursor", __LINE__);
  return *rs_;
}

std::int64_t snapshot_reader::row_id() const {
  return row().get_field("rowid").get_int64();
}

// ---- query_base ------------------------------------------------------------------------------

std::string paging_suffix(std::int64_t offset, std::int64_t limit) {
  // Negative numbers cannot come from the text form; SQLite reads a negative
  // limit as none and a negative offset as 0.
  auto text = [](std::int64_t v) {
    return v < 0 ? "-" + strconv::ntos(0 - static_cast<std::uint64_t>(v))
                 : strconv::ntos(static_cast<std::uint64_t>(v));
  };
  return " LIMIT " + text(limit) + " OFFSET " + text(offset) + " ";
}

std::string query_base::select_sql(const std::string& columns) const {
  std::string sql = "SELECT " + columns + " FROM " + mapping_->table_name() + " ";
  if (condition_) sql += "where " + condition_->render();
  sql += " ";
  sql += order_;
  return sql;
}

void query_base::join_condition(const expr& condition) {
  condition_ = condition_ ? expr_ptr(std::make_shared<and_expr>(*condition_, condition))
                          : expr_ptr(condition.clone());
}

void query_base::set_order(const field_base& field, bool descending) {
  const char* direction = descending ? " desc " : " asc ";
  order_ = "order by " + field.name() + " collate nocase" + direction + ", rowid " + direction;
}

void query_base::bind_condition(dblite::command<char>& command) const {
  if (!condition_) return;
  value_extractor link(command);
  condition_->bind(link);
}

dblite::connection query_base::open_reader() const {
  // A connection of the read's own: its default bounded busy wait applies.
  dblite::connection reader(path_, dblite::open_readwrite | dblite::open_create, dblite::sync_off);
  // A read scans each page of the file once and the connection ends with it,
  // so a large page cache only costs allocations (and fresh memory pages) on
  // every read; a small one keeps recycling its buffers.
  reader.execute("pragma cache_size=-256;");
  reader.execute("attach ':memory:' as inmem;");
  return reader;
}

int query_base::count() const {
  const dblite::connection reader = open_reader();
  dblite::command<char> cmd(reader, select_sql("count(*)"));
  bind_condition(cmd);
  const dblite::recordset rs(cmd);
  return rs.eof() ? 0 : static_cast<int>(rs.get_field(0).get_int64());
}

dblite::recordset query_base::select_first(const dblite::connection& reader) const {
  dblite::command<char> cmd(reader, select_sql("*,rowid as rowid") + paging_suffix(0, 1));
  bind_condition(cmd);
  return dblite::recordset(cmd);
}

snapshot_reader query_base::make_snapshot(const dblite::connection& reader,
                                          const std::string& select) const {
  dblite::command<char> create(reader, "create table inmem.snapshot as " + select);
  bind_condition(create);
  create.execute();
  const dblite::recordset made = reader.query(
      "select count(*) from inmem.sqlite_master where type='table' and tbl_name='snapshot'");
  if (made.eof() || made.get_field(0).get_int64() == 0) return snapshot_reader();
  const int size = static_cast<int>(
      reader.query("select count(*) from inmem.snapshot;").get_field(0).get_int64());
  return snapshot_reader(reader.query("select * from inmem.snapshot;"), size);
}

snapshot_reader query_base::snapshot_rows(const std::string& paging) const {
  std::string select = select_sql("*,rowid as rowid");
  if (!paging.empty()) select += " " + paging;
  return make_snapshot(open_reader(), select);
}

snapshot_reader query_base::snapshot_row_ids() const {
  return make_snapshot(open_reader(), select_sql("rowid"));
}

}  // namespace detail
}  // namespace cctool::opl
