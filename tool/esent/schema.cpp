#include "tool/esent/schema.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace JetBlue {

namespace detail {

std::string PrintedTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // A type of an anonymous namespace keeps its own name.
  static constexpr std::string_view kAnonymous = "(anonymous namespace)::";
  for (std::size_t at = name.find(kAnonymous); at != std::string::npos; at = name.find(kAnonymous))
    name.erase(at, kAnonymous.size());
  // A compiler that prints "struct x" names the table "x".
  const std::size_t blank = name.find(' ');
  return blank == std::string::npos ? name : name.substr(blank + 1);
}

}  // namespace detail

namespace Schema {

JET_TABLEID CreateTable(JET_SESID session, JET_DBID database, const std::string& name) {
  JET_TABLEID table = JET_tableidNil;
  Check(JetCreateTableA(session, database, name.c_str(), 1, 100, &table), kSchemaSource, 68,
        "JetCreateTable failed");
  return table;
}

void AddColumn(JET_SESID session, JET_TABLEID table, const ColumnDef& column) {
  JET_COLUMNDEF definition{};
  definition.cbStruct = sizeof definition;
  definition.coltyp = column.type;
  definition.grbit = column.grbit;
  JET_COLUMNID id = 0;
  Check(JetAddColumnA(session, table, column.name, &definition, nullptr, 0, &id), kSchemaSource, 36,
        "JetAddColumn failed");
}

void CreateIndex(JET_SESID session, JET_TABLEID table, const IndexDef& index) {
  std::string key(index.key);
  key.append(2, '\0');
  Check(JetCreateIndexA(session, table, index.name, index.grbit, key.data(),
                        static_cast<std::uint32_t>(key.size()), 100),
        kSchemaSource, 54, "JetCreateIndex failed");
}

}  // namespace Schema

}  // namespace JetBlue
