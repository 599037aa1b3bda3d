// Typed values between the DOM container and element text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/xml/variant.h"

namespace cctool::Serialization::Xml {

using ElementValue = std::variant<bool, char, unsigned char, std::int16_t, std::uint16_t,
                                  std::int32_t, std::uint32_t, std::int64_t, std::uint64_t,
                                  std::string, std::wstring, std::vector<std::uint8_t>>;

platform::xml::Variant ToVariant(const ElementValue& value);

// Converts the element's typed value into the alternative value holds; false
// when the text cannot be taken as that kind. Refused number conversions of
// the 8-, 16- and 32-bit kinds are the platform's failure, raised as
// platform::xml::DomError. A text is moved into a string kind, not copied.
bool FromVariant(platform::xml::Variant variant, ElementValue& value);

}  // namespace cctool::Serialization::Xml
