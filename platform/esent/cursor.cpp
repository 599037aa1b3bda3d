// Cursors: keys, seeks, index ranges, moves, positions, updates and
// retrieval. A move runs one ordered SELECT on the current index, from the
// cursor's position (its key and tie-breaker) or from the gap a failed seek
// left it in. A walk does not pay a statement per move: inside a transaction
// the statement of the last move keeps running and the next move steps it;
// outside one, a walk reads the records ahead of it in batches, each batch
// one read of the database (one snapshot), so a move costs no statement and
// no read transaction of its own. A cursor whose callers ask for only some
// columns comes to read only those (LearnSelection).
#include <algorithm>
#include <cstring>

#include "platform/esent/engine.h"
#include "platform/esent/key.h"

namespace platform::esent {

namespace {

enum class From { kStart, kAfterRecord, kGap };

// Slot bits a running scan or read-ahead must share with the next probe:
// direction and which range limits apply.
constexpr std::size_t kScanShape = 1 | 8 | 16;
constexpr std::size_t kForwardBit = 1;
constexpr std::size_t kLimitBits = 8 | 16;
constexpr std::size_t kLowerBit = 8;
constexpr std::size_t kUpperBit = 16;

// Records a walk outside a transaction reads ahead: a few after a first
// move, as many as a batch holds after an equality seek that set its range
// (the range's end ends the read, so a key's records come in one read, one
// read transaction, unless they are more than a batch), doubling while the
// walk goes on.
constexpr std::size_t kFirstReadAhead = 8;
constexpr std::size_t kMaxReadAhead = 128;
constexpr std::size_t kRangeReadAhead = kMaxReadAhead;
// The first batch of a walk that deletes as it goes (an expiry).
constexpr std::size_t kDeletingReadAhead = 32;

// Records a cursor lands on, reading every column, before its statements
// read only the columns its callers asked for.
constexpr std::uint32_t kLearnRecords = 64;

struct Probe {
  bool forward = true;
  From from = From::kStart;
  bool use_range = true;
  std::int64_t offset = 0;
  // Outside a transaction, the records after the one found come along (a
  // seek into an index range, which a walk usually follows).
  bool read_ahead = false;
};

// The columns of a row the cursor's statements read: _rowid, the key and
// the tie-breaker, then every column. A key or tie-breaker that is the rowid
// itself is left out (SetRowLayout): it is read from the first column instead
// of being fetched again for every row. Only the selected columns come
// along unless `every_column`. `row` qualifies the names (the record's table
// in IndexWalkFrom).
std::string SelectList(const Cursor& cursor, const std::string& row = {},
                       bool every_column = false) {
  const TableSchema& schema = *cursor.schema;
  std::string list = row + "_rowid";
  for (const std::string& sort : {KeyColumn(schema, cursor.index), TieColumn(schema, cursor.index)}) {
    if (sort != "_rowid") list += ", " + row + sort;
  }
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    if (every_column || cursor.selected.empty() || cursor.selected[i]) {
      list += ", " + row + "c" + std::to_string(schema.columns[i].id);
    }
  }
  return list;
}

// A walk over an index reads the index's entries (key, tie-breaker and
// rowid, all in the SQLite index) as one table, "e", and each entry's record
// through its rowid as another, "r", whose columns the walk reads: SQLite
// then takes the rowid, the key and the tie-breaker from the record it found
// (whose header it decodes anyway) instead of decoding the entry again for
// each, which costs every row of a walk. The entries lead (CROSS JOIN), so
// the index's order is the walk's.
std::string IndexWalkFrom(const TableSchema& schema) {
  return schema.sql_ref + " AS e CROSS JOIN " + schema.sql_ref + " AS r ON r._rowid = e._rowid";
}

void BindSort(Statement& stmt, int index, const SortValue& value) {
  if (value.is_int) {
    stmt.Bind(index, value.number);
  } else {
    stmt.BindBlob(index, value.bytes);
  }
}

// Column readers that reuse the storage of the value they replace, so a walk
// does not allocate per record. One sqlite3_column_value per column: the
// value calls that follow skip the connection lock, which a session's
// connection (one thread at a time, opened without a mutex) does not need.
// `column` -1 stands for the rowid (SetRowLayout).
void ReadSort(sqlite3_stmt* stmt, int column, std::int64_t rowid, SortValue* value) {
  if (column < 0) {
    value->is_int = true;
    value->number = rowid;
    value->bytes.clear();
    return;
  }
  sqlite3_value* cell = sqlite3_column_value(stmt, column);
  // Keys and primary-key tie-breakers are never NULL.
  const int type = sqlite3_value_type(cell);
  if (type == SQLITE_NULL || type == SQLITE_INTEGER) {
    value->is_int = true;
    value->number = type == SQLITE_NULL ? rowid : sqlite3_value_int64(cell);
    value->bytes.clear();
    return;
  }
  value->is_int = false;
  const void* data = sqlite3_value_blob(cell);
  int size = sqlite3_value_bytes(cell);
  value->bytes.assign(static_cast<const char*>(data),
                      size > 0 ? static_cast<std::size_t>(size) : 0);
}

void ReadValue(sqlite3_stmt* stmt, int column, std::optional<std::string>* value) {
  sqlite3_value* cell = sqlite3_column_value(stmt, column);
  if (sqlite3_value_type(cell) == SQLITE_NULL) {
    value->reset();
    return;
  }
  const void* data = sqlite3_value_blob(cell);
  int size = sqlite3_value_bytes(cell);
  if (!*value) value->emplace();
  (*value)->assign(static_cast<const char*>(data), size > 0 ? static_cast<std::size_t>(size) : 0);
}

// The columns of a row of SelectList() into `columns` (by position; one the
// statement does not read is left out as nullopt). Returns whether some was.
bool ReadColumnsOf(const Cursor& cursor, sqlite3_stmt* stmt, bool every_column,
                   std::vector<std::optional<std::string>>* columns) {
  columns->resize(cursor.schema->columns.size());
  if (every_column || !cursor.layout_partial) {
    for (std::size_t i = 0; i < columns->size(); ++i) {
      ReadValue(stmt, static_cast<int>(i) + cursor.first_column, &(*columns)[i]);
    }
    return false;
  }
  for (std::size_t i = 0; i < columns->size(); ++i) {
    if (cursor.column_at[i] < 0) {
      (*columns)[i].reset();
    } else {
      ReadValue(stmt, cursor.column_at[i], &(*columns)[i]);
    }
  }
  return true;
}

// A row of SelectList(): _rowid, key, tie-breaker, then the columns.
void ReadRow(const Cursor& cursor, sqlite3_stmt* stmt, BufferedRecord* row) {
  row->rowid = sqlite3_column_int64(stmt, 0);
  ReadSort(stmt, cursor.key_column, row->rowid, &row->key);
  ReadSort(stmt, cursor.tie_column, row->rowid, &row->tie);
  ReadColumnsOf(cursor, stmt, false, &row->columns);
}

void ReadColumns(Cursor& cursor, sqlite3_stmt* stmt, bool every_column = false) {
  cursor.record_partial = ReadColumnsOf(cursor, stmt, every_column, &cursor.record);
}

// Lands on the statement's row. With `in_scan` the statement becomes the
// cursor's running scan and the columns stay in it until they are asked for.
// `every_column`: the statement reads every column, whatever is selected.
void Land(Cursor& cursor, sqlite3_stmt* stmt, bool in_scan = false, bool every_column = false) {
  cursor.position = PositionKind::kRecord;
  cursor.rowid = sqlite3_column_int64(stmt, 0);
  cursor.sort_in_scan = in_scan;
  if (!in_scan) {
    ReadSort(stmt, cursor.key_column, cursor.rowid, &cursor.key);
    ReadSort(stmt, cursor.tie_column, cursor.rowid, &cursor.tie);
  }
  cursor.record_in_scan = in_scan;
  if (!in_scan) ReadColumns(cursor, stmt, every_column);
  cursor.record_generation = cursor.session->generation;
  ++cursor.landed;
}

// Lands on the next record read ahead; the storage it leaves is reused.
void LandAhead(Cursor& cursor) {
  BufferedRecord& row = cursor.ahead[cursor.ahead_next++];
  cursor.position = PositionKind::kRecord;
  cursor.rowid = row.rowid;
  std::swap(cursor.key, row.key);
  std::swap(cursor.tie, row.tie);
  std::swap(cursor.record, row.columns);
  cursor.record_partial = cursor.ahead_partial;
  cursor.record_in_scan = false;
  cursor.sort_in_scan = false;
  cursor.record_generation = cursor.session->generation;
  cursor.ahead_rowid = cursor.rowid;
  ++cursor.landed;
}

// Whether the statements read the column at `position`.
bool ReadsColumn(const Cursor& cursor, std::size_t position) {
  return cursor.selected.empty() || cursor.selected[position];
}

// Once the cursor has landed on kLearnRecords records reading every column,
// its statements read only the columns asked for, if some were not. Called
// before a probe's statement is chosen, with no scan running.
void LearnSelection(Cursor& cursor) {
  if (cursor.selection_settled || cursor.landed < kLearnRecords) return;
  cursor.selection_settled = true;
  const auto& asked = cursor.asked;
  if (asked.size() != cursor.schema->columns.size() ||
      std::all_of(asked.begin(), asked.end(), [](char a) { return a != 0; })) {
    return;
  }
  cursor.ReleaseSlots();  // statements that read every column, for the next cursor
  cursor.selected = asked;
  ++cursor.selection_epoch;
}

// A column the statements do not read was asked for: they read every column
// again, for good, and the current record is read again whole when asked for.
void ReadEveryColumn(Cursor& cursor) {
  cursor.ReleaseSlots();  // ends the running scan, the record it was on kept
  cursor.selected.clear();
  ++cursor.selection_epoch;
  // What the record lacks is read with it when it is next asked for.
  if (cursor.record_partial) cursor.record_generation = 0;
}

// Whether the key of the statement's row lies within the cursor's range
// limits named by `limits` (kLowerBit, kUpperBit).
bool WithinLimits(const Cursor& cursor, sqlite3_stmt* stmt, std::size_t limits) {
  if (limits == 0) return true;
  // Limits come with an index, whose key is never the rowid.
  sqlite3_value* cell = sqlite3_column_value(stmt, cursor.key_column);
  const auto* data = static_cast<const char*>(sqlite3_value_blob(cell));
  const std::string_view key(data ? data : "",
                             static_cast<std::size_t>(sqlite3_value_bytes(cell)));
  if ((limits & kLowerBit) && key < *cursor.range_lower) return false;
  if ((limits & kUpperBit) && key >= *cursor.range_upper) return false;
  return true;
}

JET_ERR CurrentRecord(Cursor& cursor, bool whole = false);

// The range limits a move of the cursor applies (kLowerBit, kUpperBit).
std::size_t RangeLimits(const Cursor& cursor) {
  if (cursor.index < 0) return 0;
  return (cursor.range_lower ? kLowerBit : 0) | (cursor.range_upper ? kUpperBit : 0);
}

// The end of a running scan's step that brought no record in range (or
// failed): the scan stops.
[[gnu::noinline]] bool EndScanStep(Cursor& cursor, int rc, bool* found, JET_ERR* err) {
  sqlite3_stmt* scan = cursor.scan;
  cursor.scan = nullptr;
  // The row the cursor was on went with the step: read again if still asked for.
  cursor.record_in_scan = false;
  cursor.sort_in_scan = false;
  cursor.record_generation = 0;
  *found = false;
  // A failed step leaves the cursor on its record: its key comes back with it.
  if (rc != SQLITE_DONE) {
    CurrentRecord(cursor);
    *err = JetFromSqlite(rc);
  }
  sqlite3_reset(scan);
  sqlite3_clear_bindings(scan);
  return true;
}

// The next record of a walk from the cursor's record, when its running scan
// serves the move (returns false otherwise): one in the scan's direction
// that applies no limit the scan lacks (`limits`: the move's). The limits the
// scan does not apply itself (a range set on the record a seek found) are
// checked on each row it brings. *found tells whether there was a record,
// *err a failed step.
[[gnu::always_inline]] inline bool StepScan(Cursor& cursor, bool forward, std::size_t limits,
                                            bool* found, JET_ERR* err) {
  Session& session = *cursor.session;
  sqlite3_stmt* scan = cursor.scan;
  if (!scan || cursor.position != PositionKind::kRecord ||
      (cursor.scan_slot & kForwardBit) != (forward ? kForwardBit : 0) ||
      (cursor.scan_slot & kLimitBits & ~limits) != 0 ||
      cursor.scan_generation != session.generation ||
      cursor.slots_epoch != session.statements_epoch || session.depth == 0 ||
      cursor.scan_rowid != cursor.rowid) {
    return false;
  }
  *err = JET_errSuccess;
  int rc = sqlite3_step(scan);
  if (rc == SQLITE_ROW && !WithinLimits(cursor, scan, limits & ~cursor.scan_slot)) {
    rc = SQLITE_DONE;
  }
  if (rc == SQLITE_ROW) {
    // Land(cursor, scan, true), the columns left in the scan.
    cursor.rowid = cursor.scan_rowid = sqlite3_column_int64(scan, 0);
    cursor.sort_in_scan = true;
    cursor.record_in_scan = true;
    cursor.record_generation = session.generation;
    ++cursor.landed;
    *found = true;
    return true;
  }
  return EndScanStep(cursor, rc, found, err);
}

// Runs one probe; lands on the record found. *found tells whether there was one.
JET_ERR RunProbe(Cursor& cursor, const Probe& probe, bool* found) {
  Session& session = *cursor.session;
  const std::size_t limits = probe.use_range ? RangeLimits(cursor) : 0;
  const bool lower = (limits & kLowerBit) != 0;
  const bool upper = (limits & kUpperBit) != 0;
  const std::size_t slot = (probe.forward ? 1 : 0) | (static_cast<std::size_t>(probe.from) << 1) |
                           limits | (probe.offset > 0 ? 32 : 0);
  // The next record of a walk in the same direction, over the same index and range.
  const bool step = probe.from == From::kAfterRecord && probe.offset == 0 &&
                    cursor.position == PositionKind::kRecord;
  // The next record of a walk inside a transaction that deletes each record
  // it lands on (an expiry): the records after the deleted one are read in
  // one go, and the deletes of the records landed on leave them as they are.
  const bool deleting = probe.from == From::kAfterRecord && probe.offset == 0 &&
                        cursor.position == PositionKind::kDeleted && session.depth > 0;
  std::size_t read_ahead =
      probe.read_ahead ? kRangeReadAhead : (deleting ? kDeletingReadAhead : kFirstReadAhead);
  if (JET_ERR err = JET_errSuccess;
      step && cursor.scan && StepScan(cursor, probe.forward, limits, found, &err)) {
    return err;
  }
  if ((step || deleting) && cursor.ahead_valid &&
      (cursor.ahead_slot & kScanShape) == (slot & kScanShape) &&
      cursor.ahead_generation == session.generation &&
      cursor.ahead_epoch == session.statements_epoch && cursor.ahead_index == cursor.index &&
      cursor.ahead_columns == cursor.schema->columns.size() &&
      (session.depth == 0 || cursor.ahead_in_transaction) && cursor.ahead_rowid == cursor.rowid) {
    if (cursor.ahead_next < cursor.ahead_count) {
      LandAhead(cursor);
      *found = true;
      return JET_errSuccess;
    }
    if (cursor.ahead_complete) {
      // The batch's read reached the end: so does the walk, in that snapshot.
      cursor.StopScan();
      *found = false;
      return JET_errSuccess;
    }
    read_ahead = std::min(cursor.ahead_limit * 2, kMaxReadAhead);
  }
  cursor.StopScan();
  LearnSelection(cursor);
  int rc = SQLITE_OK;
  Statement stmt = CursorStatement(
      cursor, slot,
      [&] {
        const TableSchema& schema = *cursor.schema;
        // A probe that skips entries (an offset) reads them without their
        // records: SQLite leaves a skipped entry's record unread in the plain
        // form only.
        const bool joined = cursor.index >= 0 && probe.offset == 0;
        const std::string entry = joined ? "e." : "";
        const std::string key = entry + KeyColumn(schema, cursor.index);
        const std::string tie = entry + TieColumn(schema, cursor.index);
        std::string where;
        auto add = [&where](const std::string& condition) {
          where += where.empty() ? " WHERE " : " AND ";
          where += condition;
        };
        if (probe.from == From::kAfterRecord) {
          add("(" + key + ", " + tie + ")" + (probe.forward ? " > " : " < ") + "(?1, ?2)");
        } else if (probe.from == From::kGap) {
          add(key + (probe.forward ? " >= ?1" : " < ?1"));
        }
        if (lower) add(key + " >= ?3");
        if (upper) add(key + " < ?4");
        const char* direction = probe.forward ? "" : " DESC";
        return "SELECT " + SelectList(cursor, joined ? "r." : "") +
               " FROM " + (joined ? IndexWalkFrom(schema) : schema.sql_ref) + where + " ORDER BY " +
               key + direction + ", " + tie + direction +
               (probe.offset > 0 ? " LIMIT 1 OFFSET ?5" : "");
      },
      &rc);
  if (!stmt.get()) return JetFromSqlite(rc);
  // Inside a transaction the statement may go on as the cursor's running
  // scan. Otherwise it ends with this call (the Statement resets it and
  // clears its bindings), before the gap and the range limits can change:
  // SQLite reads them in place then. The key and tie-breaker change as the
  // cursor lands, so SQLite keeps its own copy of those.
  const bool keep = session.depth > 0 && probe.offset == 0 && !deleting;
  auto bind = [&stmt, keep](int index, const std::string& bytes) {
    if (keep) {
      stmt.BindBlob(index, bytes);
    } else {
      stmt.BindBlobInPlace(index, bytes);
    }
  };
  if (probe.from == From::kAfterRecord) {
    BindSort(stmt, 1, cursor.key);
    BindSort(stmt, 2, cursor.tie);
  } else if (probe.from == From::kGap) {
    bind(1, cursor.gap);
  }
  if (lower) bind(3, *cursor.range_lower);
  if (upper) bind(4, *cursor.range_upper);
  if (probe.offset > 0) stmt.Bind(5, probe.offset);
  rc = stmt.Step();
  if (rc != SQLITE_ROW) {
    *found = false;
    return rc == SQLITE_DONE ? JET_errSuccess : JetFromSqlite(rc);
  }
  Land(cursor, stmt.get(), keep);
  *found = true;
  if (keep) {
    cursor.scan = stmt.Release();
    cursor.scan_slot = slot;
    cursor.scan_generation = session.generation;
    cursor.scan_rowid = cursor.rowid;
  } else if ((session.depth == 0 && (step || probe.read_ahead)) || deleting) {
    // Outside a transaction the statement ends with this call (and with it
    // the read), so the records after this one come along; inside one, a
    // deleting walk's snapshot holds them still.
    const std::size_t columns = cursor.schema->columns.size();
    if (cursor.ahead.size() < read_ahead) cursor.ahead.resize(read_ahead);
    std::size_t count = 0;
    bool complete = false;
    while (count < read_ahead) {
      rc = stmt.Step();
      if (rc != SQLITE_ROW) {
        // A failed read leaves the rest to the next move, which reports it.
        complete = rc == SQLITE_DONE;
        break;
      }
      ReadRow(cursor, stmt.get(), &cursor.ahead[count++]);
    }
    cursor.ahead_valid = true;
    cursor.ahead_in_transaction = session.depth > 0;
    cursor.ahead_partial = cursor.layout_partial;
    cursor.ahead_next = 0;
    cursor.ahead_count = count;
    cursor.ahead_complete = complete;
    cursor.ahead_limit = read_ahead;
    cursor.ahead_slot = slot;
    cursor.ahead_generation = session.generation;
    cursor.ahead_epoch = session.statements_epoch;
    cursor.ahead_index = cursor.index;
    cursor.ahead_columns = columns;
    cursor.ahead_rowid = cursor.rowid;
  }
  return JET_errSuccess;
}

bool KeyStartsWith(const SortValue& key, const std::string& prefix) {
  return !key.is_int && key.bytes.compare(0, prefix.size(), prefix) == 0;
}

// Lands a cursor whose first record is still to be found on it (none in an
// empty index or range leaves it before the first).
void ResolveFirst(Cursor& cursor) {
  if (!cursor.first_pending) return;
  cursor.first_pending = false;
  cursor.position = PositionKind::kBeforeFirst;
  bool found = false;
  RunProbe(cursor, Probe{true, From::kStart, false, 0}, &found);
}

// Re-reads the current record when the session changed data since it was
// read, or when `whole` asks for every column and it holds only some; a
// record deleted meanwhile gives JET_errRecordDeleted.
JET_ERR CurrentRecord(Cursor& cursor, bool whole) {
  ResolveFirst(cursor);
  if (cursor.position == PositionKind::kDeleted) return JET_errRecordDeleted;
  if (cursor.position != PositionKind::kRecord) return JET_errNoCurrentRecord;
  if (cursor.record_generation == cursor.session->generation) {
    if (cursor.record_in_scan) {
      ReadColumns(cursor, cursor.scan);
      cursor.record_in_scan = false;
    }
    if (cursor.record.size() == cursor.schema->columns.size() &&
        !(whole && cursor.record_partial)) {
      return JET_errSuccess;
    }
  }
  int rc = SQLITE_OK;
  Statement stmt = CursorStatement(
      cursor, 64,
      [&] {
        return "SELECT " + SelectList(cursor, {}, true) + " FROM " + cursor.schema->sql_ref +
               " WHERE _rowid=?1";
      },
      &rc);
  if (!stmt.get()) return JetFromSqlite(rc);
  stmt.Bind(1, cursor.rowid);
  rc = stmt.Step();
  if (rc == SQLITE_DONE) {
    cursor.position = PositionKind::kDeleted;
    return JET_errRecordDeleted;
  }
  if (rc != SQLITE_ROW) return JetFromSqlite(rc);
  Land(cursor, stmt.get(), false, true);
  return JET_errSuccess;
}

JET_ERR KeysOf(const TableSchema& schema, const std::vector<std::optional<std::string>>& values,
               std::vector<std::string>* keys) {
  keys->clear();
  for (const auto& index : schema.indexes) {
    std::string key;
    for (const auto& segment : index.segments) {
      const auto& value = values[segment.column];
      JET_ERR err =
          AppendKeySegment(key, schema.columns[segment.column].type, segment.descending,
                           value ? std::optional<std::string_view>(*value) : std::nullopt);
      if (err != JET_errSuccess) return err;
    }
    CutKey(key);
    keys->push_back(std::move(key));
  }
  return JET_errSuccess;
}

struct AutoincrementCounters {
  std::mutex mutex;
  std::map<std::string, std::int64_t> next;
};

AutoincrementCounters& Counters() {
  static auto* counters = new AutoincrementCounters();
  return *counters;
}

std::string CounterName(const TableSchema& schema, const ColumnDef& column) {
  return "ai:" + schema.name + ":" + std::to_string(column.id);
}

std::string LittleEndian(std::int64_t value, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
  }
  return bytes;
}

}  // namespace

void ResetCursorToFirst(Cursor& cursor) {
  CancelUpdate(cursor);
  cursor.range_lower.reset();
  cursor.range_upper.reset();
  ForgetSearchKey(cursor);
  cursor.record_in_scan = false;  // the record it was on is left
  cursor.sort_in_scan = false;
  cursor.StopScan();
  cursor.position = PositionKind::kBeforeFirst;
  cursor.first_pending = true;
}

Cursor::~Cursor() {
  FinalizeSlots();
}

void Cursor::ReadSortFromScan() {
  if (!sort_in_scan) return;
  sort_in_scan = false;
  if (!scan) return;
  ReadSort(scan, key_column, rowid, &key);
  ReadSort(scan, tie_column, rowid, &tie);
}

void Cursor::StopScan() {
  if (scan) {
    // The current record outlives the statement it was read from.
    ReadSortFromScan();
    if (record_in_scan) ReadColumns(*this, scan);
    sqlite3_reset(scan);
  }
  scan = nullptr;
  record_in_scan = false;
  sort_in_scan = false;
  ahead_valid = false;
  ahead_next = ahead_count = 0;
}

void Cursor::FinalizeSlots() {
  StopScan();
  for (sqlite3_stmt*& stmt : slots) {
    if (stmt) sqlite3_finalize(stmt);
    stmt = nullptr;
  }
}

void Cursor::ReleaseSlots() {
  // A set per table and index a caller opens in turn: a walk over a
  // database's tables by several indexes (a dozen and more) must find its
  // statements again when it comes back to the first, so the bound is above
  // the indexes of a usual schema; beyond it the oldest set goes.
  constexpr std::size_t kMaxSpareSlots = 48;
  StopScan();
  if (slots_epoch != session->statements_epoch ||
      std::none_of(slots.begin(), slots.end(), [](sqlite3_stmt* stmt) { return stmt; })) {
    FinalizeSlots();
    return;
  }
  auto& spare = session->spare_slots;
  if (spare.size() >= kMaxSpareSlots) {
    for (sqlite3_stmt* stmt : spare.front().slots) sqlite3_finalize(stmt);
    spare.erase(spare.begin());
  }
  // StopScan dropped the records read ahead: their storage goes along.
  spare.push_back({schema, slots_index, selected, std::move(slots), std::move(ahead)});
  slots.clear();
  ahead.clear();
  slots_epoch = ~std::uint64_t{0};
}

bool Cursor::AdoptSlots() {
  auto& spare = session->spare_slots;
  for (auto it = spare.rbegin(); it != spare.rend(); ++it) {
    if (it->schema == schema && it->index == index && it->selected == selected) {
      slots = std::move(it->slots);
      if (ahead.empty()) ahead = std::move(it->ahead);
      spare.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

void SetRowLayout(Cursor& cursor) {
  const bool key_is_rowid = KeyColumn(*cursor.schema, cursor.index) == "_rowid";
  const bool tie_is_rowid = TieColumn(*cursor.schema, cursor.index) == "_rowid";
  cursor.key_column = key_is_rowid ? -1 : 1;
  cursor.tie_column = tie_is_rowid ? -1 : (key_is_rowid ? 1 : 2);
  cursor.first_column = 1 + (key_is_rowid ? 0 : 1) + (tie_is_rowid ? 0 : 1);
  const std::size_t columns = cursor.schema->columns.size();
  cursor.column_at.resize(columns);
  cursor.layout_partial = false;
  int next = cursor.first_column;
  for (std::size_t i = 0; i < columns; ++i) {
    const bool read = ReadsColumn(cursor, i);
    cursor.column_at[i] = read ? next++ : -1;
    if (!read) cursor.layout_partial = true;
  }
}

void ResetSelection(Cursor& cursor) {
  if (cursor.record_partial) cursor.record_generation = 0;  // read again, whole, when asked for
  cursor.selected.clear();
  cursor.asked.assign(cursor.schema->columns.size(), 0);
  cursor.landed = 0;
  cursor.selection_settled = false;
  ++cursor.selection_epoch;
  cursor.selection_schema = cursor.schema.get();
}

void DropUpdate(Cursor& cursor) {
  cursor.prepared = false;
  cursor.copy.clear();
  cursor.autoincrements.clear();
}

void ForgetSearchKey(Cursor& cursor) {
  cursor.key_made = false;
  cursor.made_key.clear();
  cursor.made_segments = 0;
}

namespace {

// The index whose first segment is the column, if any: the column's highest
// value is then one index probe away.
const IndexDef* LeadingIndex(const TableSchema& schema, std::size_t position) {
  for (const auto& index : schema.indexes) {
    if (!index.segments.empty() && index.segments.front().column == position) return &index;
  }
  return nullptr;
}

std::int64_t FromLittleEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  const unsigned bits = static_cast<unsigned>(bytes.size()) * 8;
  if (bits > 0 && bits < 64 && (value >> (bits - 1)) != 0) value |= ~std::uint64_t{0} << bits;
  return static_cast<std::int64_t>(value);
}

// The highest value the column holds, read through its leading index (keys
// keep the values' order; a descending segment puts the highest first).
JET_ERR HighestStored(Session& session, const TableSchema& schema, std::size_t position,
                      const IndexDef& index, std::optional<std::int64_t>* highest) {
  highest->reset();
  const std::string key = "k" + std::to_string(index.seq);
  int rc = SQLITE_OK;
  Statement stmt = session.Prepare(
      "SELECT c" + std::to_string(schema.columns[position].id) + " FROM " + schema.sql_ref +
          " WHERE " + key + " IS NOT NULL ORDER BY " + key +
          (index.segments.front().descending ? " ASC" : " DESC") + " LIMIT 1",
      &rc);
  if (!stmt.get()) return JetFromSqlite(rc);
  rc = stmt.Step();
  if (rc == SQLITE_DONE) return JET_errSuccess;
  if (rc != SQLITE_ROW) return JetFromSqlite(rc);
  if (auto bytes = stmt.Blob(0)) *highest = FromLittleEndian(*bytes);
  return JET_errSuccess;
}

JET_ERR StoredCounter(Session& session, const std::string& alias, const std::string& name,
                      std::optional<std::int64_t>* value) {
  value->reset();
  int rc = SQLITE_OK;
  Statement stmt =
      session.Prepare("SELECT value FROM \"" + alias + "\"._jet_meta WHERE name=?1", &rc);
  if (!stmt.get()) return JetFromSqlite(rc);
  stmt.BindText(1, name);
  rc = stmt.Step();
  if (rc == SQLITE_ROW) *value = stmt.Int(0);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? JET_errSuccess : JetFromSqlite(rc);
}

JET_ERR WriteCounter(Session& session, const std::string& alias, const std::string& name,
                     std::int64_t value) {
  int rc = SQLITE_OK;
  Statement stmt = session.Prepare(
      "INSERT INTO \"" + alias +
          "\"._jet_meta(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET"
          " value=max(value, excluded.value)",
      &rc);
  if (!stmt.get()) return JetFromSqlite(rc);
  stmt.BindText(1, name);
  stmt.Bind(2, value);
  rc = stmt.Step();
  return rc == SQLITE_DONE ? JET_errSuccess : JetFromSqlite(rc);
}

// The next value of a counter, read from the file on its first use: past the
// stored counter and, for a column that leads an index, past the highest
// value in the table (such a counter is stored only when that value goes).
// Called with the counters' lock held.
std::int64_t& CounterSlot(Session& session, const std::string& alias, const std::string& db_path,
                          const TableSchema& schema, std::size_t position) {
  auto& counters = Counters();
  const std::string name = CounterName(schema, schema.columns[position]);
  auto [it, inserted] = counters.next.try_emplace(db_path + "\n" + name, 1);
  if (inserted) {
    std::optional<std::int64_t> stored, highest;
    StoredCounter(session, alias, name, &stored);
    if (const IndexDef* index = LeadingIndex(schema, position)) {
      HighestStored(session, schema, position, *index, &highest);
    }
    it->second = std::max(stored.value_or(0), highest.value_or(0)) + 1;
  }
  return it->second;
}

// Counter values to store, by column position.
using CounterValues = std::vector<std::pair<std::size_t, std::int64_t>>;

// Before a write takes `value` out of the autoincrement column at `position`
// of the cursor's record (a delete, or a replace with another value): the
// counter value to store with the write, when nothing else keeps the counter
// past `value`.
JET_ERR CounterToStore(Cursor& cursor, std::size_t position, std::int64_t value,
                       std::optional<std::int64_t>* store) {
  store->reset();
  const TableSchema& schema = *cursor.schema;
  const IndexDef* index = LeadingIndex(schema, position);
  if (!index) return JET_errSuccess;  // stored with every insert
  Session& session = *cursor.session;
  std::optional<std::int64_t> highest;
  if (JET_ERR err = HighestStored(session, schema, position, *index, &highest)) return err;
  if (highest != value) return JET_errSuccess;  // a higher value stays in the table
  const std::string name = CounterName(schema, schema.columns[position]);
  std::optional<std::int64_t> stored;
  if (JET_ERR err = StoredCounter(session, cursor.alias, name, &stored)) return err;
  if (!stored || *stored < value) *store = value;
  return JET_errSuccess;
}

JET_ERR StoreCounters(Cursor& cursor, const CounterValues& counters) {
  for (const auto& [position, value] : counters) {
    const std::string name = CounterName(*cursor.schema, cursor.schema->columns[position]);
    if (JET_ERR err = WriteCounter(*cursor.session, cursor.alias, name, value)) return err;
  }
  return JET_errSuccess;
}

// Runs a row's write and the counters it stores as one unit: a savepoint
// around both (a write alone is one statement, a unit by itself). On a
// failure nothing of the unit stays.
template <typename Write>
JET_ERR WriteWithCounters(Cursor& cursor, const CounterValues& counters, Write write) {
  if (counters.empty()) return write();
  Session& session = *cursor.session;
  if (session.Exec("SAVEPOINT jet_update") != JET_errSuccess) return JET_errWriteConflict;
  JET_ERR err = write();
  if (err == JET_errSuccess) err = StoreCounters(cursor, counters);
  if (err != JET_errSuccess) session.Exec("ROLLBACK TO jet_update");
  session.Exec("RELEASE jet_update");
  return err;
}

}  // namespace

std::int64_t NextAutoincrement(Session& session, const std::string& alias,
                               const std::string& db_path, const TableSchema& schema,
                               std::size_t position) {
  std::lock_guard lock(Counters().mutex);
  return CounterSlot(session, alias, db_path, schema, position)++;
}



void ForgetAutoincrementCounters(const std::string& db_path) {
  auto& counters = Counters();
  std::lock_guard lock(counters.mutex);
  std::string prefix = db_path + "\n";
  for (auto it = counters.next.begin(); it != counters.next.end();) {
    it = it->first.compare(0, prefix.size(), prefix) == 0 ? counters.next.erase(it) : std::next(it);
  }
}

}  // namespace platform::esent

using namespace platform::esent;

JET_ERR JetMakeKey(JET_SESID sesid, JET_TABLEID tableid, const void* data, std::uint32_t size,
                   JET_GRBIT grbit) {
  if (JET_ERR err = TakeInjectedFailure("JetMakeKey")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  if (grbit & ~(JET_bitNewKey | JET_bitNormalizedKey | JET_bitKeyDataZeroLength)) {
    return JET_errInvalidGrbit;
  }
  if (size > 0 && !data) return JET_errInvalidParameter;
  if (cursor->index < 0) return JET_errInvalidParameter;
  const IndexDef& index = cursor->schema->indexes[static_cast<std::size_t>(cursor->index)];
  if (grbit & JET_bitNewKey) {
    cursor->made_key.clear();
    cursor->made_segments = 0;
    cursor->key_made = true;
  } else if (!cursor->key_made) {
    return JET_errKeyNotMade;
  }
  std::string_view bytes(static_cast<const char*>(data), size);
  if (grbit & JET_bitNormalizedKey) {
    if (size > kMaxKeySize) return JET_errInvalidBufferSize;
    cursor->made_key.assign(bytes);
    cursor->made_segments = static_cast<int>(index.segments.size());
    return JET_errSuccess;
  }
  if (cursor->made_segments >= static_cast<int>(index.segments.size())) {
    return JET_errInvalidParameter;
  }
  const IndexSegment& segment = index.segments[static_cast<std::size_t>(cursor->made_segments)];
  std::optional<std::string_view> value;
  if (size > 0 || (grbit & JET_bitKeyDataZeroLength)) value = bytes;
  JET_ERR err = AppendKeySegment(cursor->made_key, cursor->schema->columns[segment.column].type,
                                 segment.descending, value);
  if (err != JET_errSuccess) return err;
  CutKey(cursor->made_key);
  ++cursor->made_segments;
  return JET_errSuccess;
}

JET_ERR JetSeek(JET_SESID sesid, JET_TABLEID tableid, JET_GRBIT grbit) {
  if (JET_ERR err = TakeInjectedFailure("JetSeek")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  JET_GRBIT kind = grbit & ~JET_bitSetIndexRange;
  if (kind != JET_bitSeekEQ && kind != JET_bitSeekLT && kind != JET_bitSeekLE &&
      kind != JET_bitSeekGE && kind != JET_bitSeekGT) {
    return JET_errInvalidGrbit;
  }
  if (!cursor->key_made || cursor->index < 0) return JET_errKeyNotMade;
  cursor->first_pending = false;  // the seek places it
  CancelUpdate(*cursor);
  cursor->range_lower.reset();
  cursor->range_upper.reset();
  // The search key stays as made until the seek has landed.
  const std::string& key = cursor->made_key;
  bool forward = kind == JET_bitSeekEQ || kind == JET_bitSeekGE || kind == JET_bitSeekGT;
  // Where the probe starts: the key itself, or just past every entry it matches.
  bool past_matches = kind == JET_bitSeekGT || kind == JET_bitSeekLE;
  // The first key after every entry the key matches: a range's end or where
  // a probe past the matches starts.
  std::optional<std::string> successor;
  if (past_matches || (grbit & JET_bitSetIndexRange)) successor = PrefixSuccessor(key);
  Probe probe{forward, From::kGap, false, 0};
  // An equality seek that sets its range probes inside it: the entries it
  // matches are those of the range, and the statement serves the walk after.
  const bool in_range = kind == JET_bitSeekEQ && (grbit & JET_bitSetIndexRange) && successor;
  if (in_range) {
    cursor->range_upper = successor;
    probe.use_range = true;
    probe.read_ahead = true;
  }
  if (past_matches && !successor) {
    probe.from = From::kStart;  // nothing sorts after the key's matches
  } else {
    cursor->gap = past_matches ? *successor : key;
  }
  bool found = false;
  if (kind == JET_bitSeekGT && !successor) {
    found = false;
  } else if (JET_ERR err = RunProbe(*cursor, probe, &found); err != JET_errSuccess) {
    cursor->range_upper.reset();
    return err;
  }
  cursor->ReadSortFromScan();
  bool equal = found && KeyStartsWith(cursor->key, key);
  if (!found || (kind == JET_bitSeekEQ && !equal)) {
    cursor->range_upper.reset();  // a range comes only with a record
    // A failed seek leaves the cursor where the key would be.
    if (probe.from == From::kGap) {
      cursor->position = PositionKind::kGap;
    } else {
      cursor->position = forward ? PositionKind::kAfterLast : PositionKind::kBeforeFirst;
    }
    return JET_errRecordNotFound;
  }
  // A seek that lands uses the search key up: the next one needs a new key.
  ForgetSearchKey(*cursor);
  if (kind == JET_bitSeekEQ) {
    // The range flag counts only with an equality seek; with the others the
    // engine ignores it and callers rely on the plain seek.
    if ((grbit & JET_bitSetIndexRange) && !in_range) {
      cursor->StopScan();
      cursor->range_upper = successor;
    }
    return JET_errSuccess;
  }
  if (kind == JET_bitSeekGE || kind == JET_bitSeekLE) {
    return equal ? JET_errSuccess : JET_wrnSeekNotEqual;
  }
  return JET_errSuccess;
}

JET_ERR JetSetIndexRange(JET_SESID sesid, JET_TABLEID tableid, JET_GRBIT grbit) {
  if (JET_ERR err = TakeInjectedFailure("JetSetIndexRange")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  if (grbit & ~(JET_bitRangeInclusive | JET_bitRangeUpperLimit | JET_bitRangeRemove |
                JET_bitRangeInstantDuration)) {
    return JET_errInvalidGrbit;
  }
  if (grbit & JET_bitRangeRemove) {
    cursor->range_lower.reset();
    cursor->range_upper.reset();
    return JET_errSuccess;
  }
  if (!cursor->key_made || cursor->index < 0) return JET_errKeyNotMade;
  const std::string& key = cursor->made_key;
  bool inclusive = (grbit & JET_bitRangeInclusive) != 0;
  std::optional<std::string> lower, upper;
  if (grbit & JET_bitRangeUpperLimit) {
    upper = inclusive ? PrefixSuccessor(key) : std::optional<std::string>(key);
  } else {
    lower = inclusive ? std::optional<std::string>(key) : PrefixSuccessor(key);
    if (!lower) return JET_errNoCurrentRecord;  // nothing sorts after the key's matches
  }
  ResolveFirst(*cursor);
  if (cursor->position != PositionKind::kRecord) return JET_errNoCurrentRecord;
  cursor->ReadSortFromScan();
  const std::string& current = cursor->key.bytes;
  if ((upper && current >= *upper) || (lower && current < *lower)) return JET_errNoCurrentRecord;
  ForgetSearchKey(*cursor);
  // Inside a transaction the snapshot holds still: a running scan that
  // applies no limit of its own goes on under the new range, which its rows
  // are checked against. Outside one the records read ahead are dropped.
  if (cursor->session->depth == 0 || (cursor->scan_slot & kLimitBits) != 0) cursor->StopScan();
  if (grbit & JET_bitRangeInstantDuration) {
    // Only the check: the range ends with the call, with any range before it.
    cursor->range_lower.reset();
    cursor->range_upper.reset();
    return JET_errSuccess;
  }
  cursor->range_lower = lower;
  cursor->range_upper = upper;
  return JET_errSuccess;
}

JET_ERR JetMove(JET_SESID sesid, JET_TABLEID tableid, std::int32_t rows, JET_GRBIT grbit) {
  if (JET_ERR err = TakeInjectedFailure("JetMove")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  if (grbit != 0) return JET_errInvalidGrbit;
  CancelUpdate(*cursor);
  if (rows == 0) return CurrentRecord(*cursor);
  // A walk inside a transaction steps its running scan.
  if ((rows == JET_MoveNext || rows == JET_MovePrevious) && cursor->scan &&
      !cursor->first_pending) {
    bool found = false;
    JET_ERR err = JET_errSuccess;
    if (StepScan(*cursor, rows > 0, RangeLimits(*cursor), &found, &err)) {
      if (err != JET_errSuccess) return err;
      if (found) return JET_errSuccess;
      cursor->position = rows > 0 ? PositionKind::kAfterLast : PositionKind::kBeforeFirst;
      return JET_errNoCurrentRecord;
    }
  }
  Probe probe;
  if (rows == JET_MoveFirst || rows == JET_MoveLast) {
    cursor->first_pending = false;
    cursor->range_lower.reset();
    cursor->range_upper.reset();
    probe.forward = rows == JET_MoveFirst;
  } else {
    probe.forward = rows > 0;
    std::int64_t steps = rows > 0 ? rows : -static_cast<std::int64_t>(rows);
    probe.offset = steps - 1;
    ResolveFirst(*cursor);
    switch (cursor->position) {
      case PositionKind::kBeforeFirst:
        if (!probe.forward) return JET_errNoCurrentRecord;
        break;
      case PositionKind::kAfterLast:
        if (probe.forward) return JET_errNoCurrentRecord;
        break;
      case PositionKind::kRecord:
      case PositionKind::kDeleted:
        probe.from = From::kAfterRecord;
        break;
      case PositionKind::kGap:
        probe.from = From::kGap;
        break;
    }
  }
  bool found = false;
  if (JET_ERR err = RunProbe(*cursor, probe, &found); err != JET_errSuccess) return err;
  if (!found) {
    cursor->position = probe.forward ? PositionKind::kAfterLast : PositionKind::kBeforeFirst;
    return JET_errNoCurrentRecord;
  }
  return JET_errSuccess;
}

JET_ERR JetGetRecordPosition(JET_SESID sesid, JET_TABLEID tableid, JET_RECPOS* position,
                             std::uint32_t size) {
  if (JET_ERR err = TakeInjectedFailure("JetGetRecordPosition")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  if (!position || size < sizeof(JET_RECPOS)) return JET_errInvalidBufferSize;
  if (JET_ERR err = CurrentRecord(*cursor); err != JET_errSuccess) return err;
  const TableSchema& schema = *cursor->schema;
  const std::string key = KeyColumn(schema, cursor->index);
  const std::string tie = TieColumn(schema, cursor->index);
  int rc = SQLITE_OK;
  Statement stmt = cursor->session->Prepare(
      "SELECT (SELECT count(*) FROM " + schema.sql_ref + " WHERE (" + key + ", " + tie +
          ") < (?1, ?2)), (SELECT count(*) FROM " + schema.sql_ref + ")",
      &rc);
  if (!stmt.get()) return JetFromSqlite(rc);
  cursor->ReadSortFromScan();
  BindSort(stmt, 1, cursor->key);
  BindSort(stmt, 2, cursor->tie);
  rc = stmt.Step();
  if (rc != SQLITE_ROW) return JetFromSqlite(rc);
  position->cbStruct = sizeof(JET_RECPOS);
  position->centriesLT = static_cast<std::uint32_t>(stmt.Int(0));
  position->centriesInRange = 1;
  position->centriesTotal = static_cast<std::uint32_t>(stmt.Int(1));
  return JET_errSuccess;
}

JET_ERR JetGotoPosition(JET_SESID sesid, JET_TABLEID tableid, JET_RECPOS* position) {
  if (JET_ERR err = TakeInjectedFailure("JetGotoPosition")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  if (!position || position->cbStruct != sizeof(JET_RECPOS) || position->centriesTotal == 0 ||
      position->centriesLT > position->centriesTotal) {
    return JET_errInvalidParameter;
  }
  CancelUpdate(*cursor);
  std::int64_t total = 0;
  {
    int rc = SQLITE_OK;
    Statement stmt =
        cursor->session->Prepare("SELECT count(*) FROM " + cursor->schema->sql_ref, &rc);
    if (!stmt.get()) return JetFromSqlite(rc);
    rc = stmt.Step();
    if (rc != SQLITE_ROW) return JetFromSqlite(rc);
    total = stmt.Int(0);
  }
  if (total == 0) return JET_errRecordNotFound;
  std::int64_t target = static_cast<std::int64_t>(position->centriesLT) * total /
                        static_cast<std::int64_t>(position->centriesTotal);
  target = std::min(target, total - 1);
  cursor->first_pending = false;
  cursor->range_lower.reset();
  cursor->range_upper.reset();
  bool found = false;
  if (JET_ERR err = RunProbe(*cursor, Probe{true, From::kStart, false, target}, &found);
      err != JET_errSuccess) {
    return err;
  }
  return found ? JET_errSuccess : JET_errRecordNotFound;
}

JET_ERR JetPrepareUpdate(JET_SESID sesid, JET_TABLEID tableid, std::uint32_t prep) {
  if (JET_ERR err = TakeInjectedFailure("JetPrepareUpdate")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  const TableSchema& schema = *cursor->schema;
  // An update in progress stays as it is until it is cancelled or written.
  if ((prep == JET_prepInsert || prep == JET_prepReplace) && cursor->prepared) {
    return JET_errAlreadyPrepared;
  }
  switch (prep) {
    case JET_prepCancel:
      if (!cursor->prepared) return JET_errUpdateNotPrepared;
      CancelUpdate(*cursor);
      return JET_errSuccess;
    case JET_prepInsert: {
      cursor->copy.assign(schema.columns.size(), std::nullopt);
      // The value is taken now, so a cancelled insert uses one up.
      for (std::size_t i = 0; i < schema.columns.size(); ++i) {
        const ColumnDef& column = schema.columns[i];
        if (!(column.grbit & JET_bitColumnAutoincrement)) continue;
        std::int64_t value =
            NextAutoincrement(*cursor->session, cursor->alias, cursor->db_path, schema, i);
        cursor->copy[i] = LittleEndian(value, *FixedSize(column.type));
        cursor->autoincrements.emplace_back(i, value);
      }
      cursor->prepared = true;
      cursor->prepared_insert = true;
      return JET_errSuccess;
    }
    case JET_prepReplace: {
      if (JET_ERR err = CurrentRecord(*cursor, true); err != JET_errSuccess) return err;
      std::vector<std::string>& keys = cursor->prepared_keys;
      keys.clear();
      cursor->prepared_generation = cursor->session->generation;
      if (!schema.indexes.empty()) {
        if (JET_ERR err = KeysOf(schema, cursor->record, &keys); err != JET_errSuccess) return err;
      }
      if (const IndexDef* primary = schema.Primary()) {
        cursor->prepared_primary_key =
            keys[static_cast<std::size_t>(primary - schema.indexes.data())];
      }
      cursor->copy = cursor->record;
      cursor->autoincrements.clear();
      for (std::size_t i = 0; i < schema.columns.size(); ++i) {
        if (!(schema.columns[i].grbit & JET_bitColumnAutoincrement) || !cursor->record[i]) continue;
        cursor->autoincrements.emplace_back(i, FromLittleEndian(*cursor->record[i]));
      }
      cursor->prepared = true;
      cursor->prepared_insert = false;
      cursor->prepared_rowid = cursor->rowid;
      return JET_errSuccess;
    }
    default:
      return JET_errInvalidParameter;
  }
}

JET_ERR JetSetColumn(JET_SESID sesid, JET_TABLEID tableid, JET_COLUMNID columnid, const void* data,
                     std::uint32_t size, JET_GRBIT grbit, JET_SETINFO*) {
  if (JET_ERR err = TakeInjectedFailure("JetSetColumn")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  if (!cursor->prepared) return JET_errUpdateNotPrepared;
  std::size_t position = 0;
  const ColumnDef* column = cursor->schema->FindColumn(columnid, &position);
  if (!column) return JET_errColumnNotFound;
  if (size > 0 && !data) return JET_errInvalidParameter;
  std::size_t fixed = *FixedSize(column->type);
  if (size == 0) {
    bool keep_empty = (grbit & JET_bitSetZeroLength) != 0 && fixed == 0;
    cursor->copy[position] = keep_empty ? std::optional<std::string>(std::string()) : std::nullopt;
    return JET_errSuccess;
  }
  if (fixed != 0 && size != fixed) return JET_errInvalidBufferSize;
  cursor->copy[position] = std::string(static_cast<const char*>(data), size);
  return JET_errSuccess;
}

JET_ERR JetRetrieveColumn(JET_SESID sesid, JET_TABLEID tableid, JET_COLUMNID columnid, void* data,
                          std::uint32_t size, std::uint32_t* actual_size, JET_GRBIT grbit,
                          JET_RETINFO*) {
  if (JET_ERR err = TakeInjectedFailure("JetRetrieveColumn")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  if (grbit & ~JET_bitRetrieveCopy) return JET_errInvalidGrbit;
  // Callers read a record's columns in order, each one or twice (its size
  // first): the last column read and the one after it (the first one after
  // the last) are tried first.
  const auto& columns = cursor->schema->columns;
  std::size_t position = cursor->retrieve_hint;
  if (position >= columns.size() || columns[position].id != columnid) {
    if (++position >= columns.size()) position = 0;
    if (position >= columns.size() || columns[position].id != columnid) {
      if (!cursor->schema->FindColumn(columnid, &position)) return JET_errColumnNotFound;
    }
  }
  cursor->retrieve_hint = position;
  if (size > 0 && !data) return JET_errInvalidParameter;
  if (position < cursor->asked.size()) cursor->asked[position] = 1;
  const std::optional<std::string>* value = nullptr;
  if ((grbit & JET_bitRetrieveCopy) && cursor->prepared) {
    value = &cursor->copy[position];
  } else if (cursor->record_in_scan && cursor->position == PositionKind::kRecord &&
             cursor->record_generation == cursor->session->generation &&
             position < cursor->column_at.size() && cursor->column_at[position] >= 0) {
    // Straight from the running scan's row, without a copy in between. A
    // column holds a BLOB or NULL: only one without bytes can be NULL.
    sqlite3_value* cell = sqlite3_column_value(cursor->scan, cursor->column_at[position]);
    const void* bytes = sqlite3_value_blob(cell);
    const auto length = static_cast<std::size_t>(sqlite3_value_bytes(cell));
    if (length == 0 && sqlite3_value_type(cell) == SQLITE_NULL) {
      if (actual_size) *actual_size = 0;
      return JET_wrnColumnNull;
    }
    if (actual_size) *actual_size = static_cast<std::uint32_t>(length);
    std::size_t n = std::min<std::size_t>(length, size);
    if (n > 0) std::memcpy(data, bytes, n);
    return length > size ? JET_wrnBufferTruncated : JET_errSuccess;
  } else {
    if (JET_ERR err = CurrentRecord(*cursor); err != JET_errSuccess) return err;
    if (cursor->record_partial &&
        (position >= cursor->column_at.size() || cursor->column_at[position] < 0)) {
      // A column the statements leave out: the record again, whole, and
      // every column from then on.
      ReadEveryColumn(*cursor);
      if (JET_ERR err = CurrentRecord(*cursor, true); err != JET_errSuccess) return err;
    }
    value = &cursor->record[position];
  }
  if (!value->has_value()) {
    if (actual_size) *actual_size = 0;
    return JET_wrnColumnNull;
  }
  const std::string& bytes = **value;
  if (actual_size) *actual_size = static_cast<std::uint32_t>(bytes.size());
  std::size_t n = std::min<std::size_t>(bytes.size(), size);
  if (n > 0) std::memcpy(data, bytes.data(), n);
  return bytes.size() > size ? JET_wrnBufferTruncated : JET_errSuccess;
}

JET_ERR JetUpdate(JET_SESID sesid, JET_TABLEID tableid, void*, std::uint32_t,
                  std::uint32_t* actual_size) {
  if (JET_ERR err = TakeInjectedFailure("JetUpdate")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  if (actual_size) *actual_size = 0;
  if (!cursor->prepared) return JET_errUpdateNotPrepared;
  if (JET_ERR err = CheckWritable(*cursor); err != JET_errSuccess) return err;
  const TableSchema& schema = *cursor->schema;
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    if ((schema.columns[i].grbit & JET_bitColumnNotNULL) && !cursor->copy[i]) {
      return JET_errNullInvalid;
    }
  }
  std::vector<std::string> keys;
  if (JET_ERR err = KeysOf(schema, cursor->copy, &keys); err != JET_errSuccess) return err;
  // A replace keeps the record's place in the clustered order: a new primary
  // key writes nothing, and the update stays prepared.
  const IndexDef* primary = schema.Primary();
  if (!cursor->prepared_insert && primary &&
      keys[static_cast<std::size_t>(primary - schema.indexes.data())] !=
          cursor->prepared_primary_key) {
    return JET_errRecordPrimaryChanged;
  }
  if (!cursor->prepared_insert && schema.columns.empty() && schema.indexes.empty()) {
    CancelUpdate(*cursor);
    return JET_errSuccess;
  }
  // A replace that leaves every key as it was writes the columns alone, so
  // SQLite leaves the index entries (and their pages) as they are. Only
  // inside the transaction that read the record, with nothing written since:
  // no other writer can have changed the stored keys in between (a write on a
  // snapshot another writer moved past is a conflict).
  Session& session = *cursor->session;
  const bool keys_kept = !cursor->prepared_insert && session.depth > 0 &&
                         session.generation == cursor->prepared_generation &&
                         keys == cursor->prepared_keys;
  auto make_sql = [&schema, insert = cursor->prepared_insert, keys_kept] {
    std::string names, values, sets;
    int n = 0;
    auto add = [&](const std::string& name) {
      names += (n ? ", " : "") + name;
      values += (n ? ", ?" : "?") + std::to_string(n + 1);
      sets += (n ? ", " : "") + name + "=?" + std::to_string(n + 1);
      ++n;
    };
    for (const auto& column : schema.columns) add("c" + std::to_string(column.id));
    if (!keys_kept)
      for (const auto& index : schema.indexes) add("k" + std::to_string(index.seq));
    if (!insert)
      return "UPDATE " + schema.sql_ref + " SET " + sets + " WHERE _rowid=?" +
             std::to_string(n + 1);
    if (n == 0) return "INSERT INTO " + schema.sql_ref + " DEFAULT VALUES";
    return "INSERT INTO " + schema.sql_ref + "(" + names + ") VALUES(" + values + ")";
  };
  // The counters this write stores, in the same unit as the row, so a crash
  // never hands a value out twice: an insert's, unless the row keeps it (its
  // column leads an index and holds the value taken); a replace's when it
  // takes the column's highest value away.
  CounterValues written;
  for (const auto& [position, value] : cursor->autoincrements) {
    const bool kept =
        cursor->copy[position] == LittleEndian(value, *FixedSize(schema.columns[position].type));
    if (cursor->prepared_insert) {
      if (!kept || !LeadingIndex(schema, position)) written.emplace_back(position, value);
    } else if (!kept) {
      std::optional<std::int64_t> store;
      if (JET_ERR err = CounterToStore(*cursor, position, value, &store)) return err;
      if (store) written.emplace_back(position, *store);
    }
  }
  JET_ERR err = WriteWithCounters(*cursor, written, [&] {
    int rc = SQLITE_OK;
    Statement stmt = CursorStatement(
        *cursor, cursor->prepared_insert ? 65 : (keys_kept ? 68 : 66), make_sql, &rc);
    if (!stmt.get()) return JetFromSqlite(rc);
    int n = 1;
    for (const auto& value : cursor->copy) {
      if (value) {
        sqlite3_bind_blob(stmt.get(), n, value->empty() ? "" : value->data(),
                          static_cast<int>(value->size()), SQLITE_STATIC);
      }
      ++n;
    }
    if (!keys_kept) {
      for (const auto& key : keys) {
        sqlite3_bind_blob(stmt.get(), n++, key.empty() ? "" : key.data(),
                          static_cast<int>(key.size()), SQLITE_STATIC);
      }
    }
    if (!cursor->prepared_insert) stmt.Bind(n, cursor->prepared_rowid);
    // A duplicate key writes nothing and leaves the update prepared.
    rc = stmt.Step();
    if (rc != SQLITE_DONE) return JetFromSqlite(rc);
    if (!cursor->prepared_insert && sqlite3_changes(session.db) == 0) return JET_errRecordDeleted;
    return JET_errSuccess;
  });
  if (err != JET_errSuccess) return err;
  ++session.generation;
  if (!cursor->prepared_insert && cursor->position == PositionKind::kRecord &&
      cursor->rowid == cursor->prepared_rowid && cursor->index >= 0) {
    cursor->ReadSortFromScan();  // the tie-breaker below may stay as read
    cursor->key.is_int = false;
    cursor->key.bytes = keys[static_cast<std::size_t>(cursor->index)];
    std::string tie = TieColumn(schema, cursor->index);
    if (tie != "_rowid") {
      cursor->tie.is_int = false;
      cursor->tie.bytes = keys[static_cast<std::size_t>(primary - schema.indexes.data())];
    }
  }
  CancelUpdate(*cursor);
  return JET_errSuccess;
}

JET_ERR JetDelete(JET_SESID sesid, JET_TABLEID tableid) {
  if (JET_ERR err = TakeInjectedFailure("JetDelete")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  ResolveFirst(*cursor);
  if (cursor->position == PositionKind::kDeleted) return JET_errRecordDeleted;
  if (cursor->position != PositionKind::kRecord) return JET_errNoCurrentRecord;
  if (JET_ERR err = CheckWritable(*cursor); err != JET_errSuccess) return err;
  CancelUpdate(*cursor);
  // A counter the record's value keeps is stored before the value goes.
  const TableSchema& schema = *cursor->schema;
  CounterValues written;
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    if (!(schema.columns[i].grbit & JET_bitColumnAutoincrement)) continue;
    if (!LeadingIndex(schema, i) || CurrentRecord(*cursor, true) != JET_errSuccess) continue;
    if (!cursor->record[i]) continue;
    std::optional<std::int64_t> store;
    if (JET_ERR err = CounterToStore(*cursor, i, FromLittleEndian(*cursor->record[i]), &store)) {
      return err;
    }
    if (store) written.emplace_back(i, *store);
  }
  // The records a deleting walk read after this one stay good: inside the
  // transaction nothing but this delete changes them (no other write since
  // they were read, no counter stored with it).
  Session& session = *cursor->session;
  const bool keep_ahead = cursor->ahead_valid && cursor->ahead_in_transaction &&
                          session.depth > 0 && written.empty() &&
                          cursor->ahead_generation == session.generation &&
                          cursor->ahead_rowid == cursor->rowid;
  const std::size_t ahead_next = cursor->ahead_next;
  const std::size_t ahead_count = cursor->ahead_count;
  // The record's columns are not read from the running scan again: it ends
  // here, and a record kept after a failed delete is read afresh.
  cursor->record_in_scan = false;
  cursor->StopScan();
  cursor->record_generation = 0;
  if (keep_ahead) {
    cursor->ahead_valid = true;
    cursor->ahead_next = ahead_next;
    cursor->ahead_count = ahead_count;
  }
  bool deleted = false;
  JET_ERR err = WriteWithCounters(*cursor, written, [&] {
    int rc = SQLITE_OK;
    Statement stmt = CursorStatement(
        *cursor, 67, [&] { return "DELETE FROM " + cursor->schema->sql_ref + " WHERE _rowid=?1"; },
        &rc);
    if (!stmt.get()) return JetFromSqlite(rc);
    stmt.Bind(1, cursor->rowid);
    rc = stmt.Step();
    if (rc != SQLITE_DONE) return JetFromSqlite(rc);
    deleted = sqlite3_changes(cursor->session->db) > 0;
    return JET_errSuccess;
  });
  if (err != JET_errSuccess) {
    cursor->ahead_valid = false;
    return err;
  }
  ++session.generation;
  if (keep_ahead) cursor->ahead_generation = session.generation;
  // The cursor stays on the deleted record's place, so moves still work.
  cursor->position = PositionKind::kDeleted;
  return deleted ? JET_errSuccess : JET_errRecordDeleted;
}
