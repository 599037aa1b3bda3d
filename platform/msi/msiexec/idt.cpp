/*
 * Turns tab-separated table files into a SQLite database that serves as an installer package, and
 * reads or applies patches that are databases of the same form. Building goes through a temporary
 * file that takes the package's name only after everything is committed, while patching changes
 * the given package in place inside one transaction. Failures are reported as exceptions. Table
 * and column names are checked before they become part of SQL text, because SQLite cannot bind
 * identifiers; cell values are bound as parameters.
 */
#include "platform/msi/msiexec/idt.h"

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/base/text.h"
#include "platform/msi/query.h"

namespace platform::msi::idt {
namespace {

// Yields one field more than the line has tabs, so empty cells keep their position: "a", tab, tab,
// "b" gives "a", "" and "b". An empty line gives one empty field, not none.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

// Must run after Split: a cell carries its own tabs and line ends as control characters, and
// restoring them earlier would break the row into wrong fields.
std::string Unescape(std::string text) {
  for (char& c : text) {
    if (c == '\x11') c = '\r';
    if (c == '\x19') c = '\n';
    if (c == '\x15') c = '\t';
  }
  return text;
}

std::string Quoted(const std::string& name) {
  return detail::QuoteName(name);
}

// Accepts 1 to 64 letters, digits, underscores and dots, not starting with a digit. Since a dot is
// allowed, names must still be quoted in SQL, where a bare dot would separate schema from table.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  // The cast matters because isalnum is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  return !std::isdigit(static_cast<unsigned char>(name[0]));
}

// The header of a table file. columns and types run in parallel, index by index, and each entry of
// keys is also found in columns once BuildPackage has checked it.
struct Table {
  std::vector<std::string> columns;
  std::vector<std::string> types;
  std::vector<std::string> keys;
};

// Owns one connection, hence no copying: two owners would close it twice. Closing with a
// transaction still open rolls it back, which is how an exception between BEGIN and COMMIT undoes
// the work.
class Db {
 public:
  explicit Db(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error("cannot create package " + file.string());
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before being freed and the copy is thrown.
      const std::string text = message ? message : "failed";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

// Several files may feed the same table if their headers agree. Rows are keyed by the header's key
// columns, so a later row with the same key replaces the earlier one, across files as well as
// within one.
void BuildPackage(const std::filesystem::path& package,
                  const std::vector<std::filesystem::path>& tables) {
  const std::filesystem::path building = package.string() + ".building";
  // A leftover from an interrupted build would otherwise be opened with its tables in place, and
  // CREATE TABLE would fail on them.
  std::filesystem::remove(building);
  {
    // The inner block ends the connection before the rename below, so the file is complete and
    // closed when it gets its final name.
    Db db(building);
    db.Exec("BEGIN");
    std::map<std::string, Table> known;
    for (const auto& file : tables) {
      std::ifstream in(file, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read " + file.string());
      std::string line;
      std::vector<std::string> head[3];
      int number = 0;
      // number counts only the lines really read, so a file with fewer than three header lines is
      // caught by the check below.
      for (int i = 0; i < 3 && std::getline(in, line); ++i) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        head[i] = Split(line);
      }
      auto fail = [&](const std::string& what) {
        throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": " + what);
      };
      if (number < 3 || head[0].size() != head[1].size() || head[2].size() < 2)
        fail("not a table: three header lines of columns, types, and name with keys");
      const std::string name = head[2][0];
      if (!ValidName(name)) fail("bad table name");
      // The third header line holds the table name followed by its keys: "File", tab, "File" means
      // table File with the key column File.
      Table table{head[0], head[1], {head[2].begin() + 1, head[2].end()}};
      for (const auto& column : table.columns)
        if (!ValidName(column)) fail("bad column name '" + column + "'");
      for (const auto& key : table.keys)
        if (std::find(table.columns.begin(), table.columns.end(), key) == table.columns.end())
          fail("key '" + key + "' is not a column");
      auto it = known.find(name);
      if (it == known.end()) {
        std::string sql = "CREATE TABLE " + Quoted(name) + " (";
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
          const std::string& type = table.types[i];
          if (type.empty() || std::string("sSlLiIvV").find(type[0]) == std::string::npos)
            fail("bad column type '" + type + "'");
          sql += (i ? ", " : "") + Quoted(table.columns[i]) +
                 (type[0] == 'i' || type[0] == 'I' ? " INTEGER" : " TEXT");
          if (std::islower(static_cast<unsigned char>(type[0]))) sql += " NOT NULL";
        }
        sql += ", PRIMARY KEY (";
        for (std::size_t i = 0; i < table.keys.size(); ++i)
          sql += (i ? ", " : "") + Quoted(table.keys[i]);
        sql += "))";
        db.Exec(sql);
        it = known.emplace(name, table).first;
      } else if (it->second.columns != table.columns || it->second.types != table.types ||
                 it->second.keys != table.keys) {
        fail("the columns differ from an earlier file of table " + name);
      }
      std::string insert = "INSERT OR REPLACE INTO " + Quoted(name) + " VALUES (";
      for (std::size_t i = 0; i < table.columns.size(); ++i) insert += i ? ", ?" : "?";
      insert += ")";
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db.get(), insert.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        fail(sqlite3_errmsg(db.get()));
      while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const auto fields = Split(line);
        if (fields.size() != table.columns.size()) {
          sqlite3_finalize(statement);
          fail("a row of " + std::to_string(fields.size()) + " fields, the table has " +
               std::to_string(table.columns.size()));
        }
        // A statement that has been stepped must be reset before it accepts new bindings. Old
        // bindings survive the reset, but each column is bound again for every row.
        sqlite3_reset(statement);
        for (std::size_t i = 0; i < fields.size(); ++i) {
          const int index = static_cast<int>(i + 1);
          const char type = table.types[i][0];
          // An empty cell is stored as NULL, not as an empty string. In a NOT NULL column the
          // insert then fails, since these columns have no default for OR REPLACE to fall back on.
          if (fields[i].empty()) {
            sqlite3_bind_null(statement, index);
          } else if (type == 'i' || type == 'I') {
            std::size_t used = 0;
            long value = 0;
            try {
              value = std::stol(fields[i], &used);
            } catch (const std::exception&) {
              used = 0;
            }
            // The whole cell has to be consumed: "12x" stops after 2 of 3 characters and is
            // refused. Text without a number, or a value out of range, throws in stol and arrives
            // here with used at 0, which never equals the size of a non-empty cell.
            if (used != fields[i].size()) {
              sqlite3_finalize(statement);
              fail("'" + fields[i] + "' is not an integer");
            }
            sqlite3_bind_int64(statement, index, value);
          } else {
            // The string dies at the end of this branch, before the statement is stepped, so
            // SQLite is told to take its own copy.
            const std::string text = Unescape(fields[i]);
            sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
          }
        }
        if (sqlite3_step(statement) != SQLITE_DONE) {
          const std::string message = sqlite3_errmsg(db.get());
          sqlite3_finalize(statement);
          fail(message);
        }
      }
      sqlite3_finalize(statement);
    }
    db.Exec("COMMIT");
  }
  std::filesystem::rename(building, package);
}

namespace {

// Collects the first result column as text, with NULL turned into an empty string. values are
// bound in order to the question marks of the statement.
std::vector<std::string> Column(sqlite3* db, const std::string& sql,
                                const std::vector<std::string>& values = {}) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  for (std::size_t i = 0; i < values.size(); ++i)
    sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::string> out;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(statement);
  return out;
}

// Leaves out SQLite's internal tables and throws on a name that could not be put into SQL text.
// schema is inserted as it stands, so callers pass fixed words such as "main" or "patch".
std::vector<std::string> TablesOf(sqlite3* db, const std::string& schema) {
  auto tables = Column(db, "SELECT name FROM " + schema +
                               ".sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  for (const auto& table : tables)
    if (!ValidName(table)) throw std::runtime_error("the patch holds a table named " + table);
  return tables;
}

// Ordered by column position, so comparing two results also detects columns that are the same but
// arranged differently.
std::vector<std::string> ColumnsOf(sqlite3* db, const std::string& schema,
                                   const std::string& table) {
  return Column(db, "SELECT name FROM pragma_table_info(?, ?) ORDER BY cid", {table, schema});
}

}  // namespace

// Opens the patch read-only and closes it on every path. Exactly one TargetProductCode row is
// required, while the list of patch codes may come back empty.
PatchInfo ReadPatch(const std::filesystem::path& patch) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(patch.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed too.
    sqlite3_close(db);
    throw std::runtime_error("cannot open the patch " + patch.string());
  }
  PatchInfo info;
  try {
    const auto tables = TablesOf(db, "main");
    auto has = [&](const char* name) {
      return std::find(tables.begin(), tables.end(), name) != tables.end();
    };
    if (!has("MsiPatchMetadata") || !has("PatchPackage"))
      throw std::runtime_error("the patch has no MsiPatchMetadata or PatchPackage table");
    const auto target = Column(
        db, "SELECT \"Value\" FROM \"MsiPatchMetadata\" WHERE \"Property\" = 'TargetProductCode'");
    if (target.size() != 1) throw std::runtime_error("the patch names no TargetProductCode");
    info.target = Utf8ToWide(target[0]);
    for (const auto& code : Column(db, "SELECT \"PatchId\" FROM \"PatchPackage\""))
      info.patch_codes.push_back(Utf8ToWide(code));
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  return info;
}

// Adds and replaces rows by primary key; rows that the patch does not mention stay. The patch's
// own metadata tables are copied like the others. An exception before COMMIT leaves the package's
// contents as they were.
void ApplyPatch(const std::filesystem::path& package, const std::filesystem::path& patch) {
  Db db(package);
  sqlite3_stmt* attach = nullptr;
  if (sqlite3_prepare_v2(db.get(), "ATTACH DATABASE ? AS patch", -1, &attach, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  sqlite3_bind_text(attach, 1, patch.c_str(), -1, SQLITE_TRANSIENT);
  const int attached = sqlite3_step(attach);
  sqlite3_finalize(attach);
  if (attached != SQLITE_DONE) throw std::runtime_error("cannot open the patch " + patch.string());
  db.Exec("BEGIN");
  const auto own = TablesOf(db.get(), "main");
  for (const auto& table : TablesOf(db.get(), "patch")) {
    if (std::find(own.begin(), own.end(), table) == own.end()) {
      const auto sql = Column(db.get(),
                              "SELECT sql FROM patch.sqlite_master WHERE type = 'table' AND name = ?",
                              {table});
      if (sql.size() != 1) throw std::runtime_error("cannot read the patch's table " + table);
      // The stored CREATE statement names no schema, so the new table lands in the package, with
      // the patch's column types and keys, ready for the copy below.
      db.Exec(sql[0]);
    } else if (ColumnsOf(db.get(), "main", table) != ColumnsOf(db.get(), "patch", table)) {
      throw std::runtime_error("the patch's table " + table + " has other columns");
    }
    // SELECT * copies by position, which is why a table present on both sides must have equal
    // column lists in equal order.
    db.Exec("INSERT OR REPLACE INTO main." + Quoted(table) + " SELECT * FROM patch." +
            Quoted(table));
  }
  db.Exec("COMMIT");
}

}  // namespace platform::msi::idt
