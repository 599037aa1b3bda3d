#include "tool/esent/column_info.h"

#include <algorithm>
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
                         std::vector<std::uint8_t>& buffer, std::size_t* size) {
  if (buffer.size() < kFirstReadSize) buffer.resize(kFirstReadSize);
  std::uint32_t actual = 0;
  JET_ERR err =
      JetRetrieveColumn(session, table, column, buffer.data(), kFirstReadSize, &actual, 0, nullptr);
  if (err == JET_wrnColumnNull) {
    *size = 0;
    return false;
  }
  if (err != JET_wrnBufferTruncated) {
    Check(err, kColumnInfoSource, 70, "JetRetrieveColumn failed");
    *size = actual;
    return true;
  }
  // Longer than the first read: read again into the size it reported.
  const std::uint32_t reported = actual;
  if (buffer.size() < reported) buffer.resize(reported);
  err = JetRetrieveColumn(session, table, column, buffer.data(), reported, &actual, 0, nullptr);
  // The buffer holds the size first reported: a value that grew since is
  // refused instead of read in part.
  if (err == JET_wrnBufferTruncated || err < 0) {
    throw Error::Exception(err, kColumnInfoSource, 73, "JetRetrieveColumn failed");
  }
  if (err == JET_wrnColumnNull) {
    *size = 0;
    return false;
  }
  *size = std::min(actual, reported);
  return true;
}

}  // namespace ColumnInfo

}  // namespace JetBlue
