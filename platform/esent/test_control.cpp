/*
 * Lets tests provoke conditions that are hard to reach through the JET calls alone, and look at
 * what ended up in storage. The failure and hook functions, like the timeout setter, pass their
 * arguments on to the engine, which acts on them in later calls. The lock holder and the JSON dump
 * go round the engine: each maps the Windows path to a host path and opens the SQLite file on a
 * connection of its own. The signature swap edits the instance's checkpoint file instead of the
 * database.
 */
#include "platform/esent/test_control.h"

#include <sqlite3.h>

#include <map>

#include "platform/esent/chk_file.h"
#include "platform/esent/engine.h"
#include "platform/esent/key.h"

namespace platform::esent::test {

void FailNextCall(std::string_view function, JET_ERR code) {
  InjectFailure(function, code);
}

void FailNthCall(std::string_view function, int nth, JET_ERR code) {
  InjectFailure(function, code, nth);
}

void BeforeNthCall(std::string_view function, int nth, std::function<void()> hook) {
  InjectHook(function, nth, std::move(hook));
}

void ClearInjectedFailures() {
  InjectFailure({}, JET_errSuccess);
}

void SetWriteLockTimeout(std::chrono::milliseconds timeout) {
  SetWriteLockTimeoutMs(static_cast<int>(timeout.count()));
}

// Kept behind a pointer so that the header needs no SQLite types. `db` can be set while `holding`
// is false, when the open worked but the lock was refused.
struct WriteLockHolder::State {
  sqlite3* db = nullptr;
  bool holding = false;
};

WriteLockHolder::WriteLockHolder(const std::string& windows_path)
    : state_(std::make_unique<State>()) {
  auto host = HostPathOf(windows_path.c_str());
  // The && chain stops at the first failure, so a bad path, a failed open and a refused lock all
  // end as holding() == false, without an exception. BEGIN IMMEDIATE takes the write lock at once;
  // a plain BEGIN would wait for the first write and block nobody.
  state_->holding =
      host &&
      sqlite3_open_v2(host->string().c_str(), &state_->db, SQLITE_OPEN_READWRITE, nullptr) ==
          SQLITE_OK &&
      sqlite3_exec(state_->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

WriteLockHolder::~WriteLockHolder() {
  // COMMIT is sent only if BEGIN succeeded. Closing a null handle does nothing in SQLite, so the
  // path that never opened a file needs no check.
  if (state_->holding) sqlite3_exec(state_->db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(state_->db);
}

bool WriteLockHolder::holding() const {
  return state_->holding;
}

bool SwapSignature(JET_INSTANCE instance, const std::string& database) {
  auto host = HostPathOf(database.c_str());
  std::filesystem::path chk = ChkFileOf(instance);
  if (!host || chk.empty()) return false;
  bool found = false;
  JET_ERR err = EditChkFile(chk, [&](std::vector<ChkEntry>& entries) {
    for (auto& entry : entries) {
      if (entry.path == *host) {
        // Inverting the bits changes each byte whatever it was, so the result cannot equal the old
        // signature. A second swap would restore it.
        for (char& c : entry.signature) c = static_cast<char>(~static_cast<unsigned char>(c));
        found = true;
      }
    }
    return found;
  });
  return found && err == JET_errSuccess;
}

namespace {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonValue(const ColumnDef& column, const unsigned char* data, int size) {
  std::size_t fixed = FixedSize(column.type).value_or(0);
  if (fixed != 0 && static_cast<std::size_t>(size) == fixed) {
    std::uint64_t value = 0;
    // Stored integers are little-endian, so the loop starts at the last byte: 14 00 00 00 gives
    // 20.
    for (std::size_t i = fixed; i-- > 0;) value = (value << 8) | data[i];
    bool is_signed = column.type == JET_coltypShort || column.type == JET_coltypLong ||
                     column.type == JET_coltypCurrency;
    // Copies the sign bit into the unused upper bytes. A two-byte FE FF is read as 0xFFFE, becomes
    // 0xFFFFFFFFFFFFFFFE and prints as -2. Eight-byte values need no extension, and a shift by 64
    // would be undefined.
    if (is_signed && fixed < 8 && (value >> (fixed * 8 - 1)) & 1) {
      value |= ~std::uint64_t{0} << (fixed * 8);
    }
    return is_signed ? std::to_string(static_cast<std::int64_t>(value)) : std::to_string(value);
  }
  std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  if (column.type == JET_coltypText || column.type == JET_coltypLongText) return JsonString(bytes);
  return "\"" + HexBytes(bytes) + "\"";
}

}  // namespace

std::string DumpDatabaseJson(const std::string& windows_path) {
  auto host = HostPathOf(windows_path.c_str());
  if (!host) return "null";
  sqlite3* db = nullptr;
  std::string out = "{";
  if (sqlite3_open_v2(host->c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* tables = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM _jet_tables ORDER BY name", -1, &tables, nullptr);
    bool first_table = true;
    while (tables && sqlite3_step(tables) == SQLITE_ROW) {
      std::string table = reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
      // The table name becomes part of the SELECT text below, since SQL cannot bind a name as a
      // parameter; names that fail the check are left out of the dump.
      if (!IsValidName(table)) continue;
      std::vector<ColumnDef> columns;
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db,
                         "SELECT name, columnid, coltyp FROM _jet_columns WHERE table_name=?1 "
                         "ORDER BY columnid",
                         -1, &stmt, nullptr);
      sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        ColumnDef column;
        column.name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        column.id = static_cast<JET_COLUMNID>(sqlite3_column_int64(stmt, 1));
        column.type = static_cast<JET_COLTYP>(sqlite3_column_int64(stmt, 2));
        columns.push_back(column);
      }
      sqlite3_finalize(stmt);
      std::string select = "SELECT _rowid";
      for (const auto& column : columns) select += ", c" + std::to_string(column.id);
      select += " FROM \"t:" + table + "\" ORDER BY _rowid";
      out += (first_table ? "" : ",") + JsonString(table) + ":[";
      first_table = false;
      stmt = nullptr;
      sqlite3_prepare_v2(db, select.c_str(), -1, &stmt, nullptr);
      bool first_row = true;
      while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        out += first_row ? "{" : ",{";
        first_row = false;
        for (std::size_t i = 0; i < columns.size(); ++i) {
          // Column 0 of the SELECT is _rowid, there for the order, so column i of the list is
          // result i + 1.
          int index = static_cast<int>(i) + 1;
          out += (i ? "," : "") + JsonString(columns[i].name) + ":";
          if (sqlite3_column_type(stmt, index) == SQLITE_NULL) {
            out += "null";
          } else {
            auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, index));
            out += JsonValue(columns[i], data, sqlite3_column_bytes(stmt, index));
          }
        }
        out += "}";
      }
      sqlite3_finalize(stmt);
      out += "]";
    }
    sqlite3_finalize(tables);
  }
  sqlite3_close_v2(db);
  return out + "}";
}

}  // namespace platform::esent::test
