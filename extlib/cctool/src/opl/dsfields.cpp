#include "extlib/cctool/include/cctool/opl/dsfields.h"

#include <strings.h>
#include <cstring>

#include "platform/base/text.h"

namespace cctool::opl {

field_base::~field_base() = default;

namespace detail {

namespace {
const std::string kRowid = "rowid";
const std::string kInt = "int";
}  // namespace

rawid_field::rawid_field() = default;

const std::string& rawid_field::sql_type() const {
  return kInt;
}

const std::string& rawid_field::name() const {
  return kRowid;
}

void rawid_field::transfer(link&) const {
  throw opl_error<opl_runtime_error_type>("not implemented", "opl/dsfields", __LINE__);
}

std::shared_ptr<field_base> rawid_field::clone() const {
  return std::make_shared<rawid_field>(*this);
}

// ---- value_extractor -------------------------------------------------------------------------

value_extractor::value_extractor(dblite::command<char>& command)
    : command_(command), parameters_(command.parameter_names()) {}

value_extractor::~value_extractor() = default;

void* value_extractor::answer(int kind) {
  return kind == array_kind ? static_cast<typed_array*>(this) : scalar_value_link::answer(kind);
}

int value_extractor::index_of(const std::string& name) const {
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    const std::string& parameter = parameters_[i];
    // The name as written, after its ":" (or "@", "$").
    if (parameter.size() == name.size() + 1 &&
        strncasecmp(parameter.c_str() + 1, name.c_str(), name.size()) == 0)
      return static_cast<int>(i + 1);
  }
  return 0;
}

void value_extractor::bind_failed(const dblite::dblite_error& e) const {
  throw dblite::dblite_error(e.code(), "bind_param_value failed.", "opl/dsfields", __LINE__);
}

// Each bind looks its parameter up by name, so a record binds into any
// statement whatever the order (or presence) of its columns there.
#define CCTOOL_OPL_BIND(VALUE)              \
  const int index = index_of(name);         \
  if (index == 0) return;                   \
  try {                                     \
    command_.bind(index, VALUE);            \
  } catch (const dblite::dblite_error& e) { \
    bind_failed(e);                         \
  }

void value_extractor::bind_int32(const std::string& name, std::int32_t v) {
  CCTOOL_OPL_BIND(v)
}

void value_extractor::bind_int64(const std::string& name, std::int64_t v) {
  CCTOOL_OPL_BIND(v)
}

void value_extractor::value(const std::string& name, std::string& v) {
  CCTOOL_OPL_BIND(std::string_view(v))
}

void value_extractor::value(const std::string& name, std::wstring& v) {
  CCTOOL_OPL_BIND(std::u16string_view(platform::ToUtf16(v)))
}

void value_extractor::value(const std::string& name, std::vector<char>& v) {
  CCTOOL_OPL_BIND(std::vector<std::uint8_t>(v.begin(), v.end()))
}

void value_extractor::value(const std::string& name, std::vector<unsigned char>& v) {
  CCTOOL_OPL_BIND(v)
}

#undef CCTOOL_OPL_BIND

// ---- persistent_accessor ---------------------------------------------------------------------

persistent_accessor::~persistent_accessor() = default;

void* persistent_accessor::answer(int kind) {
  return kind == array_kind ? static_cast<typed_array*>(this) : scalar_value_link::answer(kind);
}

bool persistent_accessor::read_int64(const std::string& name, std::int64_t& v) const {
  const auto column = rs_.find_field(name);
  if (!column) return false;
  v = column->get_int64();
  return true;
}

void persistent_accessor::value(const std::string& name, bool& v) {
  std::int64_t read;
  if (read_int64(name, read)) v = static_cast<std::int32_t>(read) != 0;
}

void persistent_accessor::value(const std::string& name, std::string& v) {
  if (const auto column = rs_.find_field(name)) v = column->get_string();
}

void persistent_accessor::value(const std::string& name, std::wstring& v) {
  if (const auto column = rs_.find_field(name)) v = platform::FromUtf16(column->get_u16string());
}

void persistent_accessor::value(const std::string& name, std::vector<char>& v) {
  if (const auto column = rs_.find_field(name)) {
    const auto bytes = column->get_blob();
    v.assign(bytes.begin(), bytes.end());
  }
}

void persistent_accessor::value(const std::string& name, std::vector<unsigned char>& v) {
  if (const auto column = rs_.find_field(name)) v = column->get_blob();
}

}  // namespace detail
}  // namespace cctool::opl
