#include "tool/esent/column_info.h"

#include <stdexcept>

namespace JetBlue {

namespace detail {

void ThrowSmallBuffer(const char* type_name) {
  throw std::runtime_error(std::string("Accessor<T>::Set() failed: buffer is small for type: ") +
                           type_name);
}

}  // namespace detail

namespace ColumnInfo {

JET_COLUMNDEF GetColumnInfo(JET_SESID session, JET_DBID database, const std::string& table,
                            const char* column) {
  JET_COLUMNDEF definition{};
  definition.cbStruct = sizeof definition;
  Check(JetGetColumnInfoA(session, database, table.c_str(), column, &definition, sizeof definition,
                          JET_ColInfo),
        kColumnInfoSource, 17, "JetGetColumnInfo failed");
  return definition;
}

void SetColumnBytes(JET_SESID session, JET_TABLEID table, const JET_COLUMNDEF& column,
                    const void* data, std::size_t size) {
  if (column.grbit & JET_bitColumnAutoincrement) return;
  Check(JetSetColumn(session, table, column.columnid, size ? data : nullptr,
                     static_cast<std::uint32_t>(size), 0, nullptr),
        kColumnInfoSource, 48, "JetSetColumn failed");
}

bool RetrieveColumnBytes(JET_SESID session, JET_TABLEID table, JET_COLUMNID column,
                         std::vector<std::uint8_t>* bytes) {
  std::uint32_t size = 0;
  JET_ERR err = JetRetrieveColumn(session, table, column, nullptr, 0, &size, 0, nullptr);
  if (err == JET_wrnColumnNull) {
    bytes->clear();
    return false;
  }
  if (err != JET_wrnBufferTruncated) Check(err, kColumnInfoSource, 70, "JetRetrieveColumn failed");
  bytes->resize(size);
  if (size == 0) return true;
  std::uint32_t actual = 0;
  err = JetRetrieveColumn(session, table, column, bytes->data(), size, &actual, 0, nullptr);
  // The buffer holds the size first reported: a value that grew since is
  // refused instead of read in part.
  if (err == JET_wrnBufferTruncated || err < 0) {
    throw Error::Exception(err, kColumnInfoSource, 73, "JetRetrieveColumn failed");
  }
  if (err == JET_wrnColumnNull) {
    bytes->clear();
    return false;
  }
  if (actual < size) bytes->resize(actual);
  return true;
}

}  // namespace ColumnInfo

}  // namespace JetBlue
