// Column readers and writers of the typed tables: one field of a row to or
// from one column of the current record, and the accessors that turn the
// bytes of a fixed-size column into a value.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tool/esent/types.h"

namespace JetBlue {

namespace detail {
[[noreturn]] void ThrowSmallBuffer(const char* type_name);
}  // namespace detail

// The Windows spelling of a fixed-size type, as the accessor's message names it.
template <class T>
constexpr const char* TypeName();
template <>
constexpr const char* TypeName<unsigned char>() {
  return "unsigned char";
}
template <>
constexpr const char* TypeName<unsigned short>() {
  return "unsigned short";
}
template <>
constexpr const char* TypeName<short>() {
  return "short";
}
template <>
constexpr const char* TypeName<unsigned int>() {
  return "unsigned int";
}
template <>
constexpr const char* TypeName<int>() {
  return "int";
}
template <>
constexpr const char* TypeName<long long>() {
  return "__int64";
}
template <>
constexpr const char* TypeName<unsigned long long>() {
  return "unsigned __int64";
}
template <>
constexpr const char* TypeName<long>() {
  return "__int64";
}
template <>
constexpr const char* TypeName<unsigned long>() {
  return "unsigned __int64";
}
template <>
constexpr const char* TypeName<bool>() {
  return "bool";
}

// Copies the leading bytes of a retrieved column into a fixed-size value;
// fewer bytes than the type holds throw std::runtime_error
// "Accessor<T>::Set() failed: buffer is small for type: <type>".
template <class T>
struct Accessor {
  static void Set(const std::uint8_t* data, std::size_t size, T& value) {
    if (size < sizeof(T)) detail::ThrowSmallBuffer(TypeName<T>());
    if constexpr (std::is_same_v<T, bool>) {
      value = data[0] != 0;
    } else {
      std::memcpy(&value, data, sizeof(T));
    }
  }
  static void Set(const std::vector<std::uint8_t>& bytes, T& value) {
    Set(bytes.data(), bytes.size(), value);
  }
};

namespace ColumnInfo {

// JetGetColumnInfoA with JET_ColInfo ("JetGetColumnInfo failed", ColumnInfo 17).
JET_COLUMNDEF GetColumnInfo(JET_SESID session, JET_DBID database, const std::string& table,
                            const char* column);

// JetSetColumn of the bytes, skipping autoincrement columns (the engine fills
// them); "JetSetColumn failed", ColumnInfo 48. No bytes set the column NULL.
void SetColumnBytes(JET_SESID session, JET_TABLEID table, const JET_COLUMNDEF& column,
                    const void* data, std::size_t size);

// A value of up to this many bytes is read in one call.
inline constexpr std::uint32_t kFirstReadSize = 1024;

// The column's bytes into `buffer` (kept at least kFirstReadSize bytes long),
// their count in *size. A value that fits kFirstReadSize bytes comes with the
// first call; a longer one reports its size there (1006 accepted) and is read
// by a second call into a buffer of that size, so a value that grew in
// between never overruns it and fails. A failing call throws "JetRetrieveColumn
// failed" (ColumnInfo 70 for the first, 73 for the second). False for NULL.
bool RetrieveColumnBytes(JET_SESID session, JET_TABLEID table, JET_COLUMNID column,
                         std::vector<std::uint8_t>& buffer, std::size_t* size);

template <class F>
struct Field;

// Text and binary fields take the bytes; fixed-size ones go through Accessor.
template <>
struct Field<std::string> {
  static void Write(JET_SESID s, JET_TABLEID t, const JET_COLUMNDEF& c, const std::string& v) {
    SetColumnBytes(s, t, c, v.data(), v.size());
  }
  static void Read(const std::uint8_t* data, std::size_t size, std::string& v) {
    v.assign(reinterpret_cast<const char*>(data), size);
  }
};
template <>
struct Field<std::vector<std::uint8_t>> {
  static void Write(JET_SESID s, JET_TABLEID t, const JET_COLUMNDEF& c,
                    const std::vector<std::uint8_t>& v) {
    SetColumnBytes(s, t, c, v.data(), v.size());
  }
  static void Read(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& v) {
    v.assign(data, data + size);
  }
};
template <class F>
struct Field {
  static_assert(std::is_arithmetic_v<F>, "a column field is a number, text, bytes or optional");
  static void Write(JET_SESID s, JET_TABLEID t, const JET_COLUMNDEF& c, const F& v) {
    if constexpr (std::is_same_v<F, bool>) {
      const std::uint8_t byte = v ? 1 : 0;
      SetColumnBytes(s, t, c, &byte, 1);
    } else {
      SetColumnBytes(s, t, c, &v, sizeof v);
    }
  }
  static void Read(const std::uint8_t* data, std::size_t size, F& v) {
    Accessor<F>::Set(data, size, v);
  }
};
// An absent value is written as NULL and a NULL column reads as absent.
template <class F>
struct Field<std::optional<F>> {
  static void Write(JET_SESID s, JET_TABLEID t, const JET_COLUMNDEF& c, const std::optional<F>& v) {
    if (v) {
      Field<F>::Write(s, t, c, *v);
    } else {
      SetColumnBytes(s, t, c, nullptr, 0);
    }
  }
  static void Read(const std::uint8_t* data, std::size_t size, std::optional<F>& v) {
    Field<F>::Read(data, size, v.emplace());
  }
};

template <class F>
void SetColumn(JET_SESID session, JET_TABLEID table, const JET_COLUMNDEF& column, const F& field) {
  Field<F>::Write(session, table, column, field);
}

// A NULL column leaves the field as it was (default-constructed in a new row).
template <class F>
void RetrieveColumn(JET_SESID session, JET_TABLEID table, JET_COLUMNID column, F& field,
                    std::vector<std::uint8_t>& buffer) {
  std::size_t size = 0;
  if (RetrieveColumnBytes(session, table, column, buffer, &size)) {
    Field<F>::Read(buffer.data(), size, field);
  }
}

}  // namespace ColumnInfo

}  // namespace JetBlue
