// Columns of a mapped table and the two links that move a record's values:
// makeup_query binds them into a statement's parameters, makeup_object reads
// them from the current row of a result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "extlib/cctool/include/cctool/dblite/dblite.h"
#include "extlib/cctool/include/cctool/opl/dstypes.h"

namespace cctool::opl {

class field_base {
 public:
  virtual ~field_base();
  virtual const std::string& sql_type() const = 0;
  virtual const std::string& name() const = 0;
  virtual bool is_key() const = 0;
  // Moves the member's value between the link's record and the link.
  virtual void transfer(link& l) const = 0;
  virtual std::shared_ptr<field_base> clone() const = 0;
};

using field_list = std::vector<std::shared_ptr<field_base>>;

namespace SQLiteHelperDetail {
// The SQL type text of a member type.
struct SQLiteTypesFactory {
  template <class V>
  static const char* sql_type() {
    if constexpr (std::is_same_v<V, std::wstring> || std::is_same_v<V, std::string>) {
      return "text";
    } else if constexpr (is_array_kind<V>) {
      return "blob";
    } else {
      static_assert(std::is_integral_v<V> && is_scalar_kind<V>, "no SQL type for this member type");
      return "int";
    }
  }
};
}  // namespace SQLiteHelperDetail

// The column of member `V R::*`.
template <class R, class V, class TypesFactory = SQLiteHelperDetail::SQLiteTypesFactory>
class typed_field : public field_base {
 public:
  typed_field(V R::*member, std::string name, bool key)
      : member_(member),
        name_(std::move(name)),
        key_(key),
        sql_type_(TypesFactory::template sql_type<V>()) {}

  const std::string& sql_type() const override { return sql_type_; }
  const std::string& name() const override { return name_; }
  bool is_key() const override { return key_; }
  void transfer(link& l) const override {
    auto* record = static_cast<R*>(l.record(typeid(R)));
    if (!record || !transfer_value(l, name_, record->*member_))
      throw_unknown_field_type(name_, "opl/dsfields", __LINE__);
  }
  std::shared_ptr<field_base> clone() const override {
    return std::make_shared<typed_field>(*this);
  }

 private:
  V R::*member_;
  std::string name_;
  bool key_;
  std::string sql_type_;
};

namespace detail {

// SQLite's implicit row id: never bound or read through a record member.
class rawid_field : public field_base {
 public:
  rawid_field();
  const std::string& sql_type() const override;
  const std::string& name() const override;
  bool is_key() const override { return true; }
  void transfer(link& l) const override;
  std::shared_ptr<field_base> clone() const override;
};

// Binds each value to the statement parameter of the same name (compared
// without regard to case); values without a parameter are skipped.
using scalar_value_link =
    value_link<char, signed char, unsigned char, short, unsigned short, int, unsigned int, long,
               unsigned long, long long, unsigned long long, bool, std::string, std::wstring>;

class value_extractor : public scalar_value_link, public typed_array {
 public:
  explicit value_extractor(dblite::command<char>& command);
  ~value_extractor() override;

  void value(const std::string& name, char& v) override { bind_int32(name, v); }
  void value(const std::string& name, signed char& v) override { bind_int32(name, v); }
  void value(const std::string& name, unsigned char& v) override { bind_int32(name, v); }
  void value(const std::string& name, short& v) override { bind_int32(name, v); }
  void value(const std::string& name, unsigned short& v) override { bind_int32(name, v); }
  void value(const std::string& name, int& v) override { bind_int32(name, v); }
  void value(const std::string& name, unsigned int& v) override {
    bind_int32(name, static_cast<std::int32_t>(v));
  }
  void value(const std::string& name, long& v) override { bind_wide_int(name, v); }
  void value(const std::string& name, unsigned long& v) override { bind_wide_int(name, v); }
  void value(const std::string& name, long long& v) override { bind_wide_int(name, v); }
  void value(const std::string& name, unsigned long long& v) override { bind_wide_int(name, v); }
  void value(const std::string& name, bool& v) override { bind_int32(name, v ? 1 : 0); }
  void value(const std::string& name, std::string& v) override;
  void value(const std::string& name, std::wstring& v) override;
  void value(const std::string& name, std::vector<char>& v) override;
  void value(const std::string& name, std::vector<unsigned char>& v) override;

 protected:
  void* answer(int kind) override;

 private:
  // 64-bit where the type is (long is on this platform), else 32-bit.
  template <class T>
  void bind_wide_int(const std::string& name, T v) {
    if constexpr (sizeof(T) > 4) {
      bind_int64(name, static_cast<std::int64_t>(v));
    } else {
      bind_int32(name, static_cast<std::int32_t>(v));
    }
  }
  void bind_int32(const std::string& name, std::int32_t v);
  void bind_int64(const std::string& name, std::int64_t v);
  // 0 when the statement has no parameter of that name.
  int index_of(const std::string& name) const;
  [[noreturn]] void bind_failed(const dblite::dblite_error& e) const;

  dblite::command<char>& command_;
  std::vector<std::string> parameters_;
};

// Reads each value from the column of the same name of the current row;
// a member whose column the row lacks keeps its value.
class persistent_accessor : public scalar_value_link, public typed_array {
 public:
  explicit persistent_accessor(const dblite::recordset& rs) : rs_(rs) {}
  ~persistent_accessor() override;

  void value(const std::string& name, char& v) override { read_int(name, v); }
  void value(const std::string& name, signed char& v) override { read_int(name, v); }
  void value(const std::string& name, unsigned char& v) override { read_int(name, v); }
  void value(const std::string& name, short& v) override { read_int(name, v); }
  void value(const std::string& name, unsigned short& v) override { read_int(name, v); }
  void value(const std::string& name, int& v) override { read_int(name, v); }
  void value(const std::string& name, unsigned int& v) override { read_int(name, v); }
  void value(const std::string& name, long& v) override { read_int(name, v); }
  void value(const std::string& name, unsigned long& v) override { read_int(name, v); }
  void value(const std::string& name, long long& v) override { read_int(name, v); }
  void value(const std::string& name, unsigned long long& v) override { read_int(name, v); }
  void value(const std::string& name, bool& v) override;
  void value(const std::string& name, std::string& v) override;
  void value(const std::string& name, std::wstring& v) override;
  void value(const std::string& name, std::vector<char>& v) override;
  void value(const std::string& name, std::vector<unsigned char>& v) override;

 protected:
  void* answer(int kind) override;

 private:
  // 32-bit and smaller members read the column as a 32-bit integer.
  template <class T>
  void read_int(const std::string& name, T& v) {
    std::int64_t read;
    if (!read_int64(name, read)) return;
    if constexpr (sizeof(T) > 4) {
      v = static_cast<T>(read);
    } else {
      v = static_cast<T>(static_cast<std::int32_t>(read));
    }
  }
  bool read_int64(const std::string& name, std::int64_t& v) const;

  const dblite::recordset& rs_;
};

// Binds record R's values into a statement.
template <class R, class Command = dblite::command<char>>
class makeup_query : public typed_link<R>, public value_extractor {
 public:
  // The record is only read; typed_link holds it without const because the
  // same link interface also serves reading.
  makeup_query(const R& object, Command& command)
      : typed_link<R>(const_cast<R&>(object)), value_extractor(command) {}
};

// Reads the current row of a result into record R.
template <class R, class DBTypes>
class makeup_object : public typed_link<R>, public persistent_accessor {
 public:
  makeup_object(R& object, const dblite::recordset& rs)
      : typed_link<R>(object), persistent_accessor(rs) {}
};

}  // namespace detail

}  // namespace cctool::opl
