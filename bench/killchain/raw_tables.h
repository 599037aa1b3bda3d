// What the kill-chain benchmarks share: a host root of their own, and the
// event tables as plain SQLite tables (the same columns and indexes) with
// rows bound to statements in column order.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/base/host_root.h"
#include "tool/esent/instance.h"
#include "tool/esent/parameters.h"
#include "tool/esent/session.h"
#include "tool/esent/table.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/event_tables.h"

namespace killchain_bench {

using VELTA::kill_chain::bytes;

inline std::filesystem::path MakeRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "killchain-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  std::filesystem::create_directories(std::filesystem::path(templ) / "c");
  platform::SetHostRoot(std::filesystem::path(templ));
  return templ;
}

// The descriptor's table in plain SQLite: one column per member, its indexes.
template <class T>
inline std::string CreateText(const std::string& table, std::string* names, std::string* values) {
  std::string create = "CREATE TABLE " + table + "(";
  int i = 0;
  for (const auto& column : T::kColumns) {
    if (i) create += ", ", *names += ", ", *values += ", ";
    create += std::string("\"") + column.name + "\"";
    *names += std::string("\"") + column.name + "\"";
    *values += "?" + std::to_string(++i);
  }
  create += ");";
  for (const auto& index : T::kIndexes) {
    std::string key(index.key.substr(1));
    create +=
        std::string(index.grbit & JET_bitIndexPrimary ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
        table + "_" + index.name + " ON " + table + "(\"" + key + "\");";
  }
  return create;
}

// Binds every field of the row to the statement, in column order.
template <class T>
inline void Bind(sqlite3_stmt* statement, const T& row) {
  int i = 0;
  std::apply(
      [&](const auto&... field) {
        (
            [&](const auto& value) {
              using F = std::decay_t<decltype(value)>;
              ++i;
              if constexpr (std::is_same_v<F, std::string>) {
                if (value.empty())
                  sqlite3_bind_null(statement, i);
                else
                  sqlite3_bind_text(statement, i, value.data(), static_cast<int>(value.size()),
                                    SQLITE_STATIC);
              } else if constexpr (std::is_same_v<F, bytes>) {
                if (value.empty())
                  sqlite3_bind_null(statement, i);
                else
                  sqlite3_bind_blob(statement, i, value.data(), static_cast<int>(value.size()),
                                    SQLITE_STATIC);
              } else {
                sqlite3_bind_int64(statement, i, static_cast<sqlite3_int64>(value));
              }
            }(field),
            ...);
      },
      const_cast<T&>(row).Fields());
}

// Creates events.db under `folder` (C:\kc\ unless told) and lets `fill`
// write rows through the wrapper (one transaction per table with InsertAll)
// before any storage opens it.
template <class Fill>
void WriteEventsDb(Fill fill, const std::string& folder = "C:\\kc\\") {
  VELTA::kill_chain::EventStorage(folder, 168);
  JetBlue::InstancePtr instance = JetBlue::Instance::Create();
  JetBlue::Parameters parameters(instance);
  parameters.SetSystemPath(folder + "system\\");
  parameters.SetLogFilePath(folder + "log\\");
  parameters.SetTempPath(folder + "temp\\");
  parameters.SetRecovery(true);
  parameters.SetCircularLog(true);
  JetBlue::Instance::Init(instance);
  JetBlue::Session session(instance);
  auto database = session.OpenDatabase(folder + "events.db", 0);
  fill(*database);
}

template <class T>
void InsertAll(JetBlue::JetDatabase& database, const std::vector<T>& rows) {
  auto table = database.OpenTable<T>(JET_bitTableUpdatable);
  table.RunInTransaction([&](JetBlue::Table<T>& t) {
    for (const T& row : rows) t.Insert(row);
  });
}

// The descriptor's table in raw SQLite with `rows` in it, in one transaction.
template <class T>
void CreateRawTable(sqlite3* db, const std::string& table, const std::vector<T>& rows) {
  std::string names, values;
  sqlite3_exec(db, CreateText<T>(table, &names, &values).c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     ("INSERT INTO " + table + "(" + names + ") VALUES(" + values + ")").c_str(),
                     -1, &insert, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const T& row : rows) {
    Bind(insert, row);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
}

// Steps through the rows of a keyed SELECT, reading every column as the
// wrapper does; calls `each` with column `column` of every row.
inline std::size_t ReadRaw(sqlite3_stmt* statement, std::uint64_t key,
                           const std::function<void(std::uint64_t)>& each = {}, int column = 0) {
  sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(key));
  std::size_t rows = 0, size = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ++rows;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      benchmark::DoNotOptimize(sqlite3_column_blob(statement, i));
      size += static_cast<std::size_t>(sqlite3_column_bytes(statement, i));
    }
    if (each) each(static_cast<std::uint64_t>(sqlite3_column_int64(statement, column)));
  }
  sqlite3_reset(statement);
  benchmark::DoNotOptimize(size);
  return rows;
}

}  // namespace killchain_bench
