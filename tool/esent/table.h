// Typed tables: a table opened through its descriptor, rows written from and
// read into the descriptor's row type, recordsets positioned by an index key
// and a WHERE condition or by an inclusive key range.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tool/esent/column_info.h"
#include "tool/esent/database.h"
#include "tool/esent/recordset.h"
#include "tool/esent/schema.h"
#include "tool/esent/transaction.h"

namespace JetBlue {

namespace detail {
std::shared_ptr<JetTable> OpenTable(const std::shared_ptr<JetDatabase>& database,
                                    const std::string& name, JET_GRBIT grbit);
// JetUpdate ("JetUpdate failed", Table 27).
JET_ERR Update(JET_SESID session, JET_TABLEID table);
void CancelUpdate(JET_SESID session, JET_TABLEID table);

// Prepares the update, sets every column of the row in order and updates; a
// failure cancels the prepared update.
template <class D>
JET_ERR WriteRow(JetTable& table, const std::vector<JET_COLUMNDEF>& columns, const D& row,
                 std::uint32_t prep) {
  table.PrepareUpdate(prep);
  const JET_SESID session = table.session_id();
  const JET_TABLEID id = table.id();
  try {
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          (ColumnInfo::SetColumn(session, id, columns.at(i++), field), ...);
        },
        const_cast<D&>(row).Fields());
    return Update(session, id);
  } catch (...) {
    CancelUpdate(session, id);
    throw;
  }
}
// Index, key and seek of Table::Select; the seek's result.
JET_ERR SeekKey(JET_SESID session, JET_TABLEID table, const char* index, std::uint32_t condition,
                const void* key, std::uint32_t size);
// Index, both keys and the inclusive upper limit of Table::SelectRange.
JET_ERR SeekRange(JET_SESID session, JET_TABLEID table, const char* index, std::uint64_t from,
                  std::uint64_t to);
// The primary index (or insertion order) and its first record.
JET_ERR SeekFirst(JET_SESID session, JET_TABLEID table);
}  // namespace detail

template <class D>
class Table {
 public:
  Table(std::shared_ptr<JetTable> table, std::vector<JET_COLUMNDEF> columns)
      : table_(std::move(table)), columns_(std::move(columns)) {}

  static const std::string& GetName() { return TableName<D>(); }

  // Writes a new record: JetPrepareUpdate(insert), every column in order
  // (autoincrement ones left to the engine), JetUpdate. A failure cancels the
  // prepared update, so the cursor is ready for the next row.
  JET_ERR Insert(const D& row) { return Write(row, JET_prepInsert); }
  // Rewrites the current record the same way.
  JET_ERR Replace(const D& row) { return Write(row, JET_prepReplace); }

  // Runs `work` in a transaction of the table's session committed without
  // lazy flush; an exception of `work` rolls back and propagates.
  void RunInTransaction(const std::function<void(Table&)>& work) {
    Transaction transaction(SessionOf());
    work(*this);
    transaction.Commit(false);
  }

  // Seeks `index` with the condition and the key (JET_bitSetIndexRange added);
  // the seek's result is the recordset's status and raises nothing. The
  // engine cuts keys at 255 bytes: a longer text key matches every row that
  // shares those first bytes, so look-ups by name re-check the whole value.
  Recordset<D> Select(const char* index, std::uint32_t condition, const void* key,
                      std::uint32_t size) {
    return MakeRecordset(
        detail::SeekKey(table_->session_id(), table_->id(), index, condition, key, size));
  }
  Recordset<D> Select(const char* index, std::uint32_t condition, std::uint64_t key) {
    return Select(index, condition, &key, sizeof key);
  }
  Recordset<D> Select(const char* index, std::uint32_t condition, const std::string& key) {
    return Select(index, condition, key.data(), static_cast<std::uint32_t>(key.size()));
  }
  Recordset<D> Select(const char* index, std::uint32_t condition,
                      const std::vector<std::uint8_t>& key) {
    return Select(index, condition, key.data(), static_cast<std::uint32_t>(key.size()));
  }
  // The records whose 8-byte key lies in [from, to]; from > to gives none.
  Recordset<D> SelectRange(std::uint64_t from, std::uint64_t to,
                           const char* index = "timestamp_idx") {
    return MakeRecordset(detail::SeekRange(table_->session_id(), table_->id(), index, from, to));
  }
  // Every record in primary-index order.
  Recordset<D> SelectAll() {
    return MakeRecordset(detail::SeekFirst(table_->session_id(), table_->id()));
  }

  std::uint32_t GotoPosition() { return table_->GotoPosition(); }
  const std::shared_ptr<JetTable>& table() const { return table_; }
  const std::vector<JET_COLUMNDEF>& columns() const { return columns_; }

 private:
  SessionPtr SessionOf() const {
    const auto database = table_->database();
    SessionPtr session = database ? database->session() : nullptr;
    if (!session) throw Error::Exception(JET_errInvalidSesid, kTableSource, 60);
    return session;
  }
  JET_ERR Write(const D& row, std::uint32_t prep) {
    return detail::WriteRow(*table_, columns_, row, prep);
  }
  Recordset<D> MakeRecordset(JET_ERR status) const {
    std::vector<JET_COLUMNID> ids;
    ids.reserve(columns_.size());
    for (const auto& column : columns_) ids.push_back(column.columnid);
    return Recordset<D>(table_, std::move(ids), status);
  }

  std::shared_ptr<JetTable> table_;
  std::vector<JET_COLUMNDEF> columns_;
};

template <class D>
Table<D> JetDatabase::OpenTable(JET_GRBIT grbit) {
  static_assert(std::tuple_size_v<decltype(std::declval<D&>().Fields())> == std::size(D::kColumns),
                "a descriptor has one field per column");
  auto table = detail::OpenTable(shared_from_this(), TableName<D>(), grbit);
  std::vector<JET_COLUMNDEF> columns;
  columns.reserve(std::size(D::kColumns));
  for (const ColumnDef& column : D::kColumns) {
    columns.push_back(ColumnInfo::GetColumnInfo(session_id(), id_, TableName<D>(), column.name));
  }
  return Table<D>(std::move(table), std::move(columns));
}

}  // namespace JetBlue
