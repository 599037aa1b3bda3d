#include "extlib/cctool/src/serialization/msxml_variant.h"

#include "extlib/cctool/include/cctool/error.h"
#include "extlib/cctool/include/cctool/text/codecs.h"
#include "extlib/cctool/include/cctool/text/strconv.h"
#include "extlib/cctool/src/serialization/xml_value_text.h"
#include "platform/base/text.h"
#include "platform/xml/dom.h"

namespace cctool::Serialization::Xml {

using platform::xml::Variant;
using namespace platform::xml;

namespace {

template <class T>
constexpr VARTYPE kVarType = VT_EMPTY;
template <>
constexpr VARTYPE kVarType<char> = VT_I1;
template <>
constexpr VARTYPE kVarType<unsigned char> = VT_UI1;
template <>
constexpr VARTYPE kVarType<std::int16_t> = VT_I2;
template <>
constexpr VARTYPE kVarType<std::uint16_t> = VT_UI2;
template <>
constexpr VARTYPE kVarType<std::int32_t> = VT_I4;
template <>
constexpr VARTYPE kVarType<std::uint32_t> = VT_UI4;

template <class T>
constexpr bool kSmallInteger = kVarType<T> != VT_EMPTY;

}  // namespace

Variant ToVariant(const ElementValue& value) {
  return std::visit(
      [](const auto& v) -> Variant {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return Variant::String(v ? L"yes" : L"no");
        } else if constexpr (kSmallInteger<T>) {
          if constexpr (std::is_signed_v<T>)
            return Variant::Signed(kVarType<T>, v);
          else
            return Variant::Unsigned(kVarType<T>, v);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return Variant::String(text::ntos(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Variant::String(conv_to_wchar(v));
        } else if constexpr (std::is_same_v<T, std::wstring>) {
          return Variant::String(v);
        } else {
          return Variant::String(conv_to_wchar(text::byte2hex(v)));
        }
      },
      value);
}

bool FromVariant(Variant variant, ElementValue& value) {
  return std::visit(
      [&](auto& out) -> bool {
        using T = std::decay_t<decltype(out)>;
        if constexpr (kSmallInteger<T>) {
          Variant converted;
          const HRESULT hr = VariantChangeType(converted, variant, kVarType<T>);
          if (FAILED(hr)) throw DomError(hr, L"");
          out = std::is_signed_v<T> ? static_cast<T>(converted.i) : static_cast<T>(converted.u);
          return true;
        } else {
          if (variant.vt != VT_BSTR) return false;
          std::wstring& text = variant.str;
          if constexpr (std::is_same_v<T, bool>) {
            auto parsed = detail::ParseBoolText(text);
            if (!parsed) return false;
            out = *parsed;
          } else if constexpr (std::is_same_v<T, std::int64_t> ||
                               std::is_same_v<T, std::uint64_t>) {
            auto parsed = detail::ParseIntegerText<T>(text);
            if (!parsed) return false;
            out = *parsed;
          } else if constexpr (std::is_same_v<T, std::string>) {
            out = conv_to_char(text);
          } else if constexpr (std::is_same_v<T, std::wstring>) {
            // The text up to a first NUL, as the string it stands for.
            const std::size_t end = text.find(L'\0');
            if (end != std::wstring::npos) text.resize(end);
            out = std::move(text);
          } else {
            try {
              out = text::hex2byte(conv_to_char(text));
            } catch (const Error&) {
              return false;
            }
          }
          return true;
        }
      },
      value);
}

}  // namespace cctool::Serialization::Xml
