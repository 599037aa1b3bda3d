// The few VARIANT forms the DOM's typed values need: strings and the integer
// kinds, with the system's text-to-number conversion and its range errors.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace platform::xml {

using VARTYPE = std::uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;

inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);

struct Variant {
  VARTYPE vt = VT_EMPTY;
  // Signed kinds keep their value in i, unsigned kinds in u, VT_BSTR in str.
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::wstring str;

  static Variant String(std::wstring text);
  static Variant Signed(VARTYPE vt, std::int64_t value);
  static Variant Unsigned(VARTYPE vt, std::uint64_t value);
};

// VariantChangeType without flags: a string becomes an integer kind when it is
// an optionally signed decimal number between optional blanks
// (DISP_E_TYPEMISMATCH otherwise) that fits the kind (DISP_E_OVERFLOW
// otherwise); integers become their decimal text or another integer kind.
HRESULT VariantChangeType(Variant& out, const Variant& in, VARTYPE vt);

}  // namespace platform::xml
