// Rows read through a positioned table cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "tool/esent/column_info.h"
#include "tool/esent/database.h"

namespace JetBlue {

// The comparison of a seek.
enum WhereCondition : std::uint32_t {
  Equal = 0,
  Less = 1,
  LessOrEqual = 2,
  GreaterOrEqual = 3,
  Greater = 4,
};

// JetSeek flags of a condition; any other value throws -900 "unknown WHERE
// condition specified" (Table 291).
JET_GRBIT ToSeekFlags(std::uint32_t condition);

namespace detail {
// Reads every column of the current record into the row's fields in order.
template <class T>
void ReadRow(JET_SESID session, JET_TABLEID table, const std::vector<JET_COLUMNID>& ids, T& row) {
  // Kept for the thread's next rows, so a walk does not grow a new one per row.
  thread_local std::vector<std::uint8_t> buffer;
  auto fields = row.Fields();
  std::size_t i = 0;
  std::apply(
      [&](auto&... field) {
        (ColumnInfo::RetrieveColumn(session, table, ids.at(i++), field, buffer), ...);
      },
      fields);
}
}  // namespace detail

// A table cursor with the status of its last positioning call (seek, index
// range or move): it has a current record exactly when the status is 0.
template <class T>
class Recordset {
 public:
  Recordset(std::shared_ptr<JetTable> table, std::vector<JET_COLUMNID> ids, JET_ERR status)
      : table_(std::move(table)), ids_(std::move(ids)), status_(status) {}

  // A short-lived reader of the current record.
  class Cursor {
   public:
    explicit Cursor(const Recordset& recordset) : recordset_(recordset) {}
    void Fetch(T& row) const {
      if (recordset_.status_ != 0) throw std::out_of_range("Recordset<T>::Cursor: out of range");
      detail::ReadRow(recordset_.table_->session_id(), recordset_.table_->id(), recordset_.ids_,
                      row);
    }

   private:
    const Recordset& recordset_;
  };

  JET_ERR status() const { return status_; }
  // A new row from the current record; without one it throws the status as
  // code, "cannot fetch data from the current record" (Recordset 33).
  T Get() const {
    if (status_ != 0) {
      throw Error::Exception(status_, kRecordsetSource, 33,
                             "cannot fetch data from the current record");
    }
    T row{};
    Cursor(*this).Fetch(row);
    return row;
  }
  // Reads the current record and every one after it (JET_MoveNext) onto the
  // end of `rows`, each row filled where it stays; a failure keeps the rows
  // read before it and propagates.
  void AppendAll(std::vector<T>& rows) {
    for (; status_ == 0; Move(JET_MoveNext)) {
      T& row = rows.emplace_back();
      try {
        Cursor(*this).Fetch(row);
      } catch (...) {
        rows.pop_back();
        throw;
      }
    }
  }
  // JetMove by the offset; true when it landed on a record.
  bool Move(std::int32_t offset) {
    status_ = JetMove(table_->session_id(), table_->id(), offset, 0);
    return status_ == 0;
  }
  const std::shared_ptr<JetTable>& table() const { return table_; }

 private:
  std::shared_ptr<JetTable> table_;
  std::vector<JET_COLUMNID> ids_;
  JET_ERR status_;
};

}  // namespace JetBlue
