// Forward-only reading of a snapshot: the matching rows were copied into a
// table of an in-memory database attached to the cursor's own connection, so
// the row count is known up front and the set never changes while walked.
#pragma once

#include <cstdint>
#include <optional>

#include "extlib/cctool/include/cctool/dblite/dblite.h"
#include "extlib/cctool/include/cctool/opl/dsfields.h"
#include "extlib/cctool/include/cctool/opl/schema.h"

namespace cctool::opl {

namespace detail {
// The non-template half of a cursor: the recordset (which keeps the
// connection, and with it the snapshot, alive), the end flag and the size.
class snapshot_reader {
 public:
  snapshot_reader() = default;
  snapshot_reader(dblite::recordset rs, int size);

  bool eof() const { return !rs_ || rs_->eof(); }
  int size() const { return size_; }
  void next();
  // The current row; raises "eof cursor<R>" at the end.
  const dblite::recordset& row() const;
  std::int64_t row_id() const;

 private:
  std::optional<dblite::recordset> rs_;
  int size_ = 0;
};
}  // namespace detail

template <class R>
class cursor {
 public:
  cursor() = default;
  cursor(const field_list& fields, detail::snapshot_reader reader)
      : fields_(&fields), reader_(std::move(reader)) {}

  bool eof() const { return reader_.eof(); }
  int size() const { return reader_.size(); }

  // Reads the current row into `record` and its row id into *rowid.
  void current(R& record, std::int64_t* rowid = nullptr) const {
    const dblite::recordset& rs = reader_.row();
    detail::makeup_object<R, SQLiteDBTypes> link(record, rs);
    for (const auto& f : *fields_) f->transfer(link);
    if (rowid) *rowid = reader_.row_id();
  }
  // The current row's id (for cursors of snapshot_ids, the only column).
  std::int64_t current_id() const {
    reader_.row();
    return reader_.row_id();
  }
  void next() { reader_.next(); }

 private:
  const field_list* fields_ = nullptr;
  detail::snapshot_reader reader_;
};

}  // namespace cctool::opl
