// What the kill-chain benchmarks share: a host root of their own, and the
// event tables as plain SQLite tables (the same columns and indexes) with
// rows bound to statements in column order.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>

#include "platform/base/host_root.h"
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

}  // namespace killchain_bench
