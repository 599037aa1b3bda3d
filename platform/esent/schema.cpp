// Tables, columns and indexes, kept in the database's own catalog tables
// (_jet_tables, _jet_columns, _jet_indexes). SQL names are made from our own
// numbers ("c<id>", "k<seq>") and from checked table names only.
#include <algorithm>
#include <cstring>

#include "platform/base/text.h"
#include "platform/esent/engine.h"
#include "platform/esent/key.h"

namespace platform::esent {

namespace {

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names are mostly asked for as they were created: equal bytes first.
  if (a == b) return true;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return std::equal(a.begin(), a.end(), b.begin(),
                    [&](char x, char y) { return upper(x) == upper(y); });
}

std::string TableRef(const std::string& alias, const std::string& table) {
  return "\"" + alias + "\".\"t:" + table + "\"";
}

// "+a\0-b\0\0": one column name per segment, '+' ascending (the default) or
// '-' descending, ended by an empty name or the end of the buffer.
JET_ERR ParseKeyDefinition(std::string_view key, const std::vector<ColumnDef>& columns,
                           std::vector<IndexSegment>* segments) {
  segments->clear();
  std::size_t start = 0;
  while (start < key.size()) {
    std::size_t end = key.find('\0', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view name = key.substr(start, end - start);
    start = end + 1;
    if (name.empty()) break;
    IndexSegment segment;
    if (name.front() == '+' || name.front() == '-') {
      segment.descending = name.front() == '-';
      name.remove_prefix(1);
    }
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const ColumnDef& c) { return EqualsNoCaseAscii(c.name, name); });
    if (it == columns.end()) return JET_errColumnNotFound;
    segment.column = static_cast<std::size_t>(it - columns.begin());
    segments->push_back(segment);
  }
  if (segments->empty() || segments->size() > 16) return JET_errIndexInvalidDef;
  return JET_errSuccess;
}

JET_ERR Run(Session& session, const std::string& sql,
            const std::vector<std::pair<int, std::string>>& texts = {},
            const std::vector<std::pair<int, std::int64_t>>& numbers = {},
            const std::vector<std::pair<int, std::string>>& blobs = {}) {
  int rc = SQLITE_OK;
  Statement stmt = session.Prepare(sql, &rc);
  if (!stmt.get()) return JetFromSqlite(rc);
  for (const auto& [index, text] : texts) stmt.BindText(index, text);
  for (const auto& [index, bytes] : blobs) stmt.BindBlob(index, bytes);
  for (const auto& [index, number] : numbers) stmt.Bind(index, number);
  rc = stmt.Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? JET_errSuccess : JetFromSqlite(rc);
}

// Drops and re-creates the SQLite indexes of a table from its schema, so each
// secondary index breaks ties by the primary key once there is one.
JET_ERR RebuildSqlIndexes(Session& session, const std::string& alias, const TableSchema& schema) {
  for (const auto& index : schema.indexes) {
    std::string name =
        "\"" + alias + "\".\"x:" + schema.name + ":" + std::to_string(index.seq) + "\"";
    if (JET_ERR err = session.Exec("DROP INDEX IF EXISTS " + name); err != JET_errSuccess) {
      return err;
    }
    std::string key = "k" + std::to_string(index.seq);
    std::string columns = key;
    std::string tie = TieColumn(schema, static_cast<int>(&index - schema.indexes.data()));
    if (!index.unique() && tie != "_rowid") columns += ", " + tie;
    std::string sql = std::string(index.unique() ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                      name + " ON \"t:" + schema.name + "\"(" + columns + ")";
    int rc = sqlite3_exec(session.db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return JetFromSqlite(rc);
  }
  return JET_errSuccess;
}

// Runs a schema change as one unit: its catalog rows and its change of
// SQLite's schema commit together or not at all, so a catalog never changes
// without SQLite's schema version (which tells readers to read it again), and
// a failure half-way leaves nothing behind. The session's schemas are read
// again afterwards, whatever the outcome.
template <typename Change>
JET_ERR AsOneChange(Session& session, Change change) {
  if (JET_ERR err = session.Exec("SAVEPOINT jet_schema"); err != JET_errSuccess) return err;
  JET_ERR err = change();
  if (err == JET_errSuccess) err = session.Exec("RELEASE jet_schema");
  if (err != JET_errSuccess) {
    session.StopScans();
    session.Exec("ROLLBACK TO jet_schema");
    session.Exec("RELEASE jet_schema");
  } else if (session.depth > 0) {
    session.schema_changed = true;  // counted when the transaction commits
  } else {
    CountSchemaChange();
  }
  session.ForgetSchemas();
  return err;
}

JET_ERR OpenCursor(Session& session, const std::string& db_path, const std::string& alias,
                   std::shared_ptr<const TableSchema> schema, bool read_only,
                   JET_TABLEID* tableid) {
  auto cursor = std::make_unique<Cursor>();
  cursor->session = &session;
  cursor->db_path = db_path;
  cursor->alias = alias;
  cursor->schema = std::move(schema);
  cursor->read_only = read_only;
  const IndexDef* primary = cursor->schema->Primary();
  cursor->index = primary ? static_cast<int>(primary - cursor->schema->indexes.data()) : -1;
  Cursor* raw = cursor.get();
  JET_TABLEID id = AddCursor(std::move(cursor));
  ResetCursorToFirst(*raw);
  *tableid = id;
  return JET_errSuccess;
}

}  // namespace

JET_ERR LoadSchema(Session& session, const std::string& alias, std::string_view table,
                   std::shared_ptr<TableSchema>* out) {
  auto schema = std::make_shared<TableSchema>();
  const std::string a = "\"" + alias + "\".";
  int rc = SQLITE_OK;
  {
    Statement stmt = session.Prepare("SELECT name FROM " + a + "_jet_tables WHERE name=?1", &rc);
    if (!stmt.get()) return JetFromSqlite(rc);
    stmt.BindText(1, table);
    rc = stmt.Step();
    if (rc == SQLITE_DONE) return JET_errObjectNotFound;
    if (rc != SQLITE_ROW) return JetFromSqlite(rc);
    schema->name = stmt.Text(0);
  }
  if (!IsValidName(schema->name)) return JET_errDatabaseCorrupted;
  schema->sql_ref = TableRef(alias, schema->name);
  {
    Statement stmt = session.Prepare("SELECT name, columnid, coltyp, cbmax, grbit FROM " + a +
                                         "_jet_columns WHERE table_name=?1 ORDER BY columnid",
                                     &rc);
    if (!stmt.get()) return JetFromSqlite(rc);
    stmt.BindText(1, schema->name);
    while ((rc = stmt.Step()) == SQLITE_ROW) {
      ColumnDef column{stmt.Text(0), static_cast<JET_COLUMNID>(stmt.Int(1)),
                       static_cast<JET_COLTYP>(stmt.Int(2)), static_cast<JET_GRBIT>(stmt.Int(4)),
                       static_cast<std::uint32_t>(stmt.Int(3))};
      if (!FixedSize(column.type)) return JET_errDatabaseCorrupted;
      schema->columns.push_back(column);
    }
    if (rc != SQLITE_DONE) return JetFromSqlite(rc);
  }
  {
    Statement stmt = session.Prepare(
        "SELECT name, grbit, key, seq FROM " + a + "_jet_indexes WHERE table_name=?1 ORDER BY seq",
        &rc);
    if (!stmt.get()) return JetFromSqlite(rc);
    stmt.BindText(1, schema->name);
    while ((rc = stmt.Step()) == SQLITE_ROW) {
      IndexDef index;
      index.name = stmt.Text(0);
      index.grbit = static_cast<JET_GRBIT>(stmt.Int(1));
      index.key_text = stmt.Blob(2).value_or("");
      index.seq = static_cast<int>(stmt.Int(3));
      if (ParseKeyDefinition(index.key_text, schema->columns, &index.segments) != JET_errSuccess) {
        return JET_errDatabaseCorrupted;
      }
      schema->indexes.push_back(std::move(index));
    }
    if (rc != SQLITE_DONE) return JetFromSqlite(rc);
  }
  *out = std::move(schema);
  return JET_errSuccess;
}

JET_ERR FindSchema(Session& session, SessionDatabase& database, std::string_view table,
                   std::shared_ptr<const TableSchema>* out) {
  SchemaCache& cache = database.schemas;
  // The count and the version are read before the catalog, so a change
  // committed between the reads is caught by the next call.
  const std::uint64_t changes = SchemaChangeCount();
  const bool check = session.depth == 0 ? cache.seen_changes != changes
                                        : cache.checked_generation != session.generation;
  if (check || cache.version < 0) {
    if (cache.version_sql.empty()) {
      cache.version_sql = "PRAGMA \"" + database.alias + "\".schema_version";
    }
    int rc = SQLITE_OK;
    Statement stmt = session.Prepare(cache.version_sql, &rc);
    if (!stmt.get()) return JetFromSqlite(rc);
    rc = stmt.Step();
    if (rc != SQLITE_ROW) return JetFromSqlite(rc);
    const std::int64_t version = stmt.Int(0);
    if (version != cache.version) {
      cache.Clear();
      cache.version = version;
      if (session.depth > 0) cache.seen_changes = SchemaCache::kUnknownChanges;
    }
    if (session.depth == 0) cache.seen_changes = changes;
    cache.checked_generation = session.generation;
  }
  if (cache.last && table == cache.last_name) {
    *out = cache.last;
    return JET_errSuccess;
  }
  // Names are at most 64 characters (IsValidName): the key is built on the
  // stack, so a look-up of a table read before allocates nothing.
  char upper[64];
  if (table.size() > sizeof upper) return JET_errObjectNotFound;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const char c = table[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view key(upper, table.size());
  auto it = cache.tables.find(key);
  if (it == cache.tables.end()) {
    std::shared_ptr<TableSchema> loaded;
    if (JET_ERR err = LoadSchema(session, database.alias, table, &loaded); err != JET_errSuccess) {
      return err;
    }
    it = cache.tables.emplace(std::string(key), std::move(loaded)).first;
  }
  cache.last_name.assign(table);
  cache.last = it->second;
  *out = it->second;
  return JET_errSuccess;
}

}  // namespace platform::esent

using namespace platform::esent;

JET_ERR JetCreateTableA(JET_SESID sesid, JET_DBID dbid, const char* name, std::uint32_t,
                        std::uint32_t, JET_TABLEID* tableid) {
  if (JET_ERR err = TakeInjectedFailure("JetCreateTableA")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  SessionDatabase* database = session->DatabaseById(dbid);
  if (!database) return JET_errInvalidDatabaseId;
  if (!tableid) return JET_errInvalidParameter;
  if (!name || !IsValidName(name)) return JET_errInvalidName;
  if (session->InReadOnlyTransaction()) return JET_errTransReadOnly;
  if (database->read_only || session->read_only_databases.count(dbid)) {
    return JET_errPermissionDenied;
  }
  const std::string alias = database->alias;
  const std::string path = database->path.string();
  std::shared_ptr<TableSchema> existing;
  JET_ERR err = LoadSchema(*session, alias, name, &existing);
  if (err == JET_errSuccess) return JET_errTableDuplicate;
  if (err != JET_errObjectNotFound) return err;
  err = AsOneChange(*session, [&] {
    JET_ERR step =
        Run(*session,
            "INSERT INTO \"" + alias + "\"._jet_tables(name, pages, density) VALUES(?1, 1, 100)",
            {{1, name}});
    if (step != JET_errSuccess) return step;
    return session->Exec("CREATE TABLE " + TableRef(alias, name) + "(_rowid INTEGER PRIMARY KEY)");
  });
  if (err != JET_errSuccess) return err;
  ++session->generation;
  auto schema = std::make_shared<TableSchema>();
  schema->name = name;
  schema->sql_ref = TableRef(alias, name);
  return OpenCursor(*session, path, alias, std::move(schema), false, tableid);
}

JET_ERR JetAddColumnA(JET_SESID sesid, JET_TABLEID tableid, const char* name,
                      const JET_COLUMNDEF* definition, const void*, std::uint32_t default_size,
                      JET_COLUMNID* columnid) {
  if (JET_ERR err = TakeInjectedFailure("JetAddColumnA")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  if (!name || !IsValidName(name)) return JET_errInvalidName;
  if (!definition || definition->cbStruct < sizeof(JET_COLUMNDEF)) return JET_errInvalidParameter;
  // Default values are not kept by this engine; no caller sets one.
  if (default_size != 0) return JET_errInvalidParameter;
  if (JET_ERR err = CheckWritable(*cursor); err != JET_errSuccess) return err;
  auto fixed = FixedSize(definition->coltyp);
  if (!fixed) return JET_errInvalidColumnType;
  bool autoincrement = (definition->grbit & JET_bitColumnAutoincrement) != 0;
  if (autoincrement && definition->coltyp != JET_coltypLong &&
      definition->coltyp != JET_coltypCurrency) {
    return JET_errInvalidColumnType;
  }
  // Other cursors keep the schema they opened with; this one gets a new one.
  auto changed = std::make_shared<TableSchema>(*cursor->schema);
  TableSchema& schema = *changed;
  for (const auto& column : schema.columns) {
    if (EqualsNoCaseAscii(column.name, name)) return JET_errColumnDuplicate;
  }
  bool tagged = (definition->grbit & JET_bitColumnTagged) != 0 ||
                definition->coltyp == JET_coltypLongBinary ||
                definition->coltyp == JET_coltypLongText;
  JET_COLUMNID first = tagged ? 256 : (*fixed != 0 ? 1 : 128);
  JET_COLUMNID limit = tagged ? 0xFFFF : (*fixed != 0 ? 128 : 256);
  JET_COLUMNID id = first;
  for (const auto& column : schema.columns) {
    if (column.id >= first && column.id < limit) id = std::max(id, column.id + 1);
  }
  if (id >= limit) return JET_errInvalidParameter;
  JET_GRBIT grbit = definition->grbit | (tagged ? JET_bitColumnTagged : 0);
  std::uint32_t cb_max = *fixed != 0 ? static_cast<std::uint32_t>(*fixed) : definition->cbMax;
  JET_ERR err = AsOneChange(*cursor->session, [&] {
    JET_ERR step = Run(*cursor->session,
                       "INSERT INTO \"" + cursor->alias +
                           "\"._jet_columns(table_name, name, columnid, coltyp, cbmax, grbit)"
                           " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                       {{1, schema.name}, {2, name}},
                       {{3, id}, {4, definition->coltyp}, {5, cb_max}, {6, grbit}});
    if (step != JET_errSuccess) return step;
    return cursor->session->Exec("ALTER TABLE " + schema.sql_ref + " ADD COLUMN c" +
                                 std::to_string(id) + " BLOB");
  });
  if (err != JET_errSuccess) return err;
  cursor->session->FinalizeStatements();
  ++cursor->session->generation;
  schema.columns.push_back({name, id, definition->coltyp, grbit, cb_max});
  std::sort(schema.columns.begin(), schema.columns.end(),
            [](const ColumnDef& a, const ColumnDef& b) { return a.id < b.id; });
  // Index segments refer to column positions, which the sort may have moved.
  for (auto& index : schema.indexes) {
    ParseKeyDefinition(index.key_text, schema.columns, &index.segments);
  }
  cursor->schema = std::move(changed);
  CancelUpdate(*cursor);
  cursor->record.clear();
  if (columnid) *columnid = id;
  return JET_errSuccess;
}

JET_ERR JetCreateIndexA(JET_SESID sesid, JET_TABLEID tableid, const char* name, JET_GRBIT grbit,
                        const char* key, std::uint32_t key_size, std::uint32_t) {
  if (JET_ERR err = TakeInjectedFailure("JetCreateIndexA")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  if (!name || !IsValidName(name)) return JET_errInvalidName;
  if (!key || key_size < 2) return JET_errIndexInvalidDef;
  if (grbit & ~JET_GRBIT{0xF}) return JET_errInvalidGrbit;
  if (JET_ERR err = CheckWritable(*cursor); err != JET_errSuccess) return err;
  auto changed = std::make_shared<TableSchema>(*cursor->schema);
  TableSchema& schema = *changed;
  IndexDef index;
  index.name = name;
  index.grbit = grbit;
  index.key_text.assign(key, key_size);
  if (JET_ERR err = ParseKeyDefinition(index.key_text, schema.columns, &index.segments);
      err != JET_errSuccess) {
    return err;
  }
  for (const auto& existing : schema.indexes) {
    if (EqualsNoCaseAscii(existing.name, name)) return JET_errIndexDuplicate;
    if (existing.primary() && index.primary()) return JET_errIndexHasPrimary;
  }
  index.seq = 1;
  for (const auto& existing : schema.indexes) index.seq = std::max(index.seq, existing.seq + 1);
  Session& session = *cursor->session;
  const std::string key_column = "k" + std::to_string(index.seq);
  JET_ERR err = AsOneChange(session, [&] {
    JET_ERR step =
        Run(session,
            "INSERT INTO \"" + cursor->alias +
                "\"._jet_indexes(table_name, name, grbit, key, seq) VALUES(?1, ?2, ?3, ?4, ?5)",
            {{1, schema.name}, {2, name}}, {{3, grbit}, {5, index.seq}}, {{4, index.key_text}});
    if (step == JET_errSuccess) {
      step = session.Exec("ALTER TABLE " + schema.sql_ref + " ADD COLUMN " + key_column + " BLOB");
    }
    if (step != JET_errSuccess) return step;
    session.FinalizeStatements();
    schema.indexes.push_back(index);
    // Rows already present get their keys.
    {
      std::string columns;
      for (const auto& column : schema.columns) columns += ", c" + std::to_string(column.id);
      std::vector<std::pair<std::int64_t, std::string>> keys;
      int rc = SQLITE_OK;
      Statement select =
          session.Prepare("SELECT _rowid" + columns + " FROM " + schema.sql_ref, &rc);
      if (!select.get()) step = JetFromSqlite(rc);
      while (step == JET_errSuccess && (rc = select.Step()) == SQLITE_ROW) {
        std::string made;
        for (const auto& segment : index.segments) {
          auto value = select.Blob(static_cast<int>(segment.column) + 1);
          const auto& column = schema.columns[segment.column];
          step = AppendKeySegment(made, column.type, segment.descending,
                                  value ? std::optional<std::string_view>(*value) : std::nullopt);
          if (step != JET_errSuccess) break;
        }
        CutKey(made);
        keys.emplace_back(select.Int(0), made);
      }
      if (step == JET_errSuccess && rc != SQLITE_DONE) step = JetFromSqlite(rc);
      for (const auto& [rowid, made] : keys) {
        if (step != JET_errSuccess) break;
        step =
            Run(session, "UPDATE " + schema.sql_ref + " SET " + key_column + "=?1 WHERE _rowid=?2",
                {}, {{2, rowid}}, {{1, made}});
      }
    }
    if (step == JET_errSuccess) step = RebuildSqlIndexes(session, cursor->alias, schema);
    session.FinalizeStatements();
    return step;
  });
  if (err != JET_errSuccess) return err;
  cursor->schema = std::move(changed);
  ++session.generation;
  if (index.primary()) {
    cursor->index = static_cast<int>(cursor->schema->indexes.size() - 1);
    ResetCursorToFirst(*cursor);
  }
  return JET_errSuccess;
}

JET_ERR JetOpenTableA(JET_SESID sesid, JET_DBID dbid, const char* name, const void*, std::uint32_t,
                      JET_GRBIT grbit, JET_TABLEID* tableid) {
  if (JET_ERR err = TakeInjectedFailure("JetOpenTableA")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  SessionDatabase* database = session->DatabaseById(dbid);
  if (!database) return JET_errInvalidDatabaseId;
  if (!tableid) return JET_errInvalidParameter;
  if (!name || !IsValidName(name)) return JET_errObjectNotFound;
  std::shared_ptr<const TableSchema> schema;
  if (JET_ERR err = FindSchema(*session, *database, name, &schema); err != JET_errSuccess) {
    return err;
  }
  bool read_only = (grbit & JET_bitTableReadOnly) != 0 || database->read_only ||
                   session->read_only_databases.count(dbid) != 0;
  return OpenCursor(*session, database->path.string(), database->alias, std::move(schema),
                    read_only, tableid);
}

JET_ERR JetCloseTable(JET_SESID sesid, JET_TABLEID tableid) {
  if (JET_ERR err = TakeInjectedFailure("JetCloseTable")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  cursor->record_in_scan = false;  // nothing reads the current record again
  cursor->ReleaseSlots();
  RemoveCursor(tableid);
  return JET_errSuccess;
}

JET_ERR JetGetColumnInfoA(JET_SESID sesid, JET_DBID dbid, const char* table, const char* column,
                          void* result, std::uint32_t size, std::uint32_t info_level) {
  if (JET_ERR err = TakeInjectedFailure("JetGetColumnInfoA")) return err;
  Session* session = FindSession(sesid);
  if (!session) return JET_errInvalidSesid;
  SessionDatabase* database = session->DatabaseById(dbid);
  if (!database) return JET_errInvalidDatabaseId;
  if (info_level != JET_ColInfo || !column) return JET_errInvalidParameter;
  if (!result || size < sizeof(JET_COLUMNDEF)) return JET_errInvalidBufferSize;
  if (!table || !IsValidName(table)) return JET_errObjectNotFound;
  std::shared_ptr<const TableSchema> schema;
  if (JET_ERR err = FindSchema(*session, *database, table, &schema); err != JET_errSuccess) {
    return err;
  }
  // A table's columns are usually asked for in their order: the search
  // starts after the column found last.
  const auto& columns = schema->columns;
  const std::size_t count = columns.size();
  const std::size_t start =
      session->column_info_hint + 1 < count ? session->column_info_hint + 1 : 0;
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t i = (start + n) % count;
    const ColumnDef& def = columns[i];
    if (!EqualsNoCaseAscii(def.name, column)) continue;
    session->column_info_hint = i;
    JET_COLUMNDEF out{};
    out.cbStruct = sizeof(JET_COLUMNDEF);
    out.columnid = def.id;
    out.coltyp = def.type;
    out.wCountry = 1;
    out.langid = 0x409;
    out.cp = (def.type == JET_coltypText || def.type == JET_coltypLongText) ? 1252 : 0;
    out.cbMax = def.cb_max;
    out.grbit = def.grbit;
    std::memcpy(result, &out, sizeof out);
    return JET_errSuccess;
  }
  return JET_errColumnNotFound;
}

JET_ERR JetSetCurrentIndexA(JET_SESID sesid, JET_TABLEID tableid, const char* index) {
  if (JET_ERR err = TakeInjectedFailure("JetSetCurrentIndexA")) return err;
  Cursor* cursor = FindCursor(sesid, tableid);
  if (!cursor) return JET_errInvalidParameter;
  const TableSchema& schema = *cursor->schema;
  int target = -1;
  if (!index || !*index) {
    const IndexDef* primary = schema.Primary();
    target = primary ? static_cast<int>(primary - schema.indexes.data()) : -1;
  } else {
    auto it = std::find_if(schema.indexes.begin(), schema.indexes.end(),
                           [&](const IndexDef& def) { return EqualsNoCaseAscii(def.name, index); });
    if (it == schema.indexes.end()) return JET_errIndexNotFound;
    target = static_cast<int>(it - schema.indexes.begin());
  }
  if (target == cursor->index) return JET_errSuccess;
  cursor->index = target;
  ResetCursorToFirst(*cursor);
  return JET_errSuccess;
}
