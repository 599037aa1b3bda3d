// The reading rules of the central server's task settings, for the parsers'
// source files only (it brings in cpprestsdk's JSON): required members through
// the library's throwing access, optional ones only when present.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <cpprest/json.h>

#include "platform/base/text.h"
#include "settings/tasks/task_settings.h"

namespace tasksettings::json {

using web::json::value;

inline std::wstring Text(const value& object, const char* key) {
  return platform::Utf8ToWide(object.at(key).as_string());
}

inline bool Flag(const value& object, const char* key) {
  return object.at(key).as_bool();
}

inline bool OptionalFlag(const value& object, const char* key, bool absent) {
  return object.has_field(key) ? Flag(object, key) : absent;
}

// An integer is taken as is (its low bits for a narrower field); a
// floating-point value is truncated toward zero, and one beyond the field's
// range (or not a number) becomes 0 or the field's largest value.
template <class T>
T Unsigned(const value& object, const char* key) {
  static_assert(std::is_unsigned_v<T>);
  const web::json::number& number = object.at(key).as_number();
  if (number.is_integral()) return static_cast<T>(number.to_uint64());
  const double d = std::trunc(object.at(key).as_double());
  if (!(d > 0)) return 0;
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

template <class T>
T OptionalUnsigned(const value& object, const char* key, T absent) {
  return object.has_field(key) ? Unsigned<T>(object, key) : absent;
}

// Absent: an empty list; every element must be a string.
inline std::vector<std::wstring> OptionalTexts(const value& object, const char* key) {
  std::vector<std::wstring> texts;
  if (!object.has_field(key)) return texts;
  for (const value& element : object.at(key).as_array())
    texts.push_back(platform::Utf8ToWide(element.as_string()));
  return texts;
}

// The "md5"/"sha256" pair of the file and process tasks.
struct HashPair {
  VELTA::Settings::TaskHashAlgorithm algorithm = VELTA::Settings::TaskHashAlgorithm::None;
  std::wstring hash;
};
HashPair ReadHashPair(const value& object);

}  // namespace tasksettings::json
