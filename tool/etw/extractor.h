// Reads named properties of one record's payload with strict type and size
// checks. The payload is walked once, in declared order; what was walked is
// remembered, so asking again costs only a search of the walked list.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/time.h"
#include "tool/etw/event.h"

namespace etw {

// Tags of the extract instances whose value type another instance also has.
struct sid_text {};       // any type: the SID's "S-1-..." text
struct pointer_sized {};  // any type of 4 or 8 bytes, as unsigned 64-bit

template <class T>
struct extract_result {
  using type = T;
};
template <>
struct extract_result<sid_text> {
  using type = std::wstring;
};
template <>
struct extract_result<pointer_sized> {
  using type = std::uint64_t;
};

// The name of a TDH in-type as messages give it ("<UNKNOWN VALUE>" for others).
const char* in_type_name(unsigned in_type);

class extractor {
 public:
  explicit extractor(event& e);

  // Supported: std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t,
  // bool, GUID, FILETIME, std::wstring, std::string, sid_text, pointer_sized.
  template <class T>
  typename extract_result<T>::type extract(const wchar_t* name);

  struct property {
    const char16_t* name = nullptr;      // inside the layout
    const std::uint8_t* data = nullptr;  // null: not found
    const EVENT_PROPERTY_INFO* info = nullptr;
    ULONG size = 0;
  };
  // The walk itself: the named property, or an empty one when the event
  // declares none of that name.
  property find(const wchar_t* name);

 private:
  property require(const wchar_t* name);
  ULONG property_size(const EVENT_PROPERTY_INFO* info, const char16_t* name);
  std::optional<std::size_t> walked_size(const EVENT_PROPERTY_INFO* info);
  // The size of a fixed-size in-type, 0 for the others.
  std::size_t scalar_size(unsigned in_type) const;
  void check_type(const property& p, const wchar_t* name,
                  std::initializer_list<unsigned> accepted) const;

  event& event_;
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  const std::uint8_t* cursor_;
  ULONG parsed_count_ = 0;
  bool legacy_ = false;
  std::deque<property> parsed_;
};

template <>
std::uint8_t extractor::extract<std::uint8_t>(const wchar_t* name);
template <>
std::uint16_t extractor::extract<std::uint16_t>(const wchar_t* name);
template <>
std::uint32_t extractor::extract<std::uint32_t>(const wchar_t* name);
template <>
std::uint64_t extractor::extract<std::uint64_t>(const wchar_t* name);
template <>
bool extractor::extract<bool>(const wchar_t* name);
template <>
GUID extractor::extract<GUID>(const wchar_t* name);
template <>
FILETIME extractor::extract<FILETIME>(const wchar_t* name);
template <>
std::wstring extractor::extract<std::wstring>(const wchar_t* name);
template <>
std::string extractor::extract<std::string>(const wchar_t* name);
template <>
std::wstring extractor::extract<sid_text>(const wchar_t* name);
template <>
std::uint64_t extractor::extract<pointer_sized>(const wchar_t* name);

}  // namespace etw
