// Table descriptors and the schema they create.
//
// A descriptor is the row type of one table: one data member per column in
// column order, the column and index lists, and Fields() tying the members to
// the columns in that order. Table, column and index names come only from
// descriptor types, never from input. The table name is the type's printed
// name after its first blank (a name without one is used whole). The topic
// queue and sandbox.db declare theirs like this:
//
//   struct topic_message {                     // table "topic_message"
//     std::int32_t id = 0;                     // autoincrement, filled by the engine
//     std::int64_t created = 0;
//     std::vector<std::uint8_t> payload;
//     static constexpr JetBlue::ColumnDef kColumns[] = {
//         {"id", JET_coltypLong, JET_bitColumnAutoincrement},
//         {"created", JET_coltypCurrency, 0},
//         {"payload", JET_coltypLongBinary, JET_bitColumnTagged},
//     };
//     static constexpr JetBlue::IndexDef kIndexes[] = {
//         {"id_idx", JET_bitIndexPrimary, JetBlue::Key("+id")},
//     };
//     auto Fields() { return std::tie(id, created, payload); }
//   };
//   struct sandbox_request { ... {"md5_idx", JET_bitIndexUnique, JetBlue::Key("+md5\0+kind")} ...
//   };
//
//   session.CreateDatabase<JetBlue::Tables<topic_message>>(path);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

#include "tool/esent/types.h"

namespace JetBlue {

struct ColumnDef {
  const char* name;
  JET_COLTYP type;
  JET_GRBIT grbit;
};

struct IndexDef {
  const char* name;
  JET_GRBIT grbit;
  std::string_view key;  // "+a\0-b": segments separated by one zero byte
};

// A key text from a literal that may hold zero bytes between segments.
template <std::size_t N>
constexpr std::string_view Key(const char (&text)[N]) {
  return std::string_view(text, N - 1);
}

namespace detail {
// The printed name of a type after its first blank.
std::string PrintedTypeName(const std::type_info& type);
}  // namespace detail

template <class D>
const std::string& TableName() {
  static const std::string name = detail::PrintedTypeName(typeid(D));
  return name;
}

namespace Schema {

// JetCreateTableA (initial pages 1, density 100; "JetCreateTable failed",
// Schema 68). The table id is returned open.
JET_TABLEID CreateTable(JET_SESID session, JET_DBID database, const std::string& name);
// JetAddColumnA with a 28-byte JET_COLUMNDEF of the type and flags
// ("JetAddColumn failed", Schema 36).
void AddColumn(JET_SESID session, JET_TABLEID table, const ColumnDef& column);
// JetCreateIndexA with the key text and two zero bytes, length + 2, density
// 100 ("JetCreateIndex failed", Schema 54).
void CreateIndex(JET_SESID session, JET_TABLEID table, const IndexDef& index);

// The descriptor's table with every column in order, then every index.
template <class D>
void CreateTable(JET_SESID session, JET_DBID database) {
  const JET_TABLEID table = CreateTable(session, database, TableName<D>());
  struct Closer {
    JET_SESID session;
    JET_TABLEID table;
    ~Closer() { JetCloseTable(session, table); }
  } closer{session, table};
  for (const ColumnDef& column : D::kColumns) AddColumn(session, table, column);
  for (const IndexDef& index : D::kIndexes) CreateIndex(session, table, index);
}

}  // namespace Schema

// The schema of a database: the tables of these descriptors, in order.
template <class... D>
struct Tables {
  static void Create(JET_SESID session, JET_DBID database) {
    (Schema::CreateTable<D>(session, database), ...);
  }
};

}  // namespace JetBlue
