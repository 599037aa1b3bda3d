/*
 * Converts between strings and integer kinds by way of one wide intermediate. VariantChangeType
 * first brings the input to an __int128, from ParseNumber or from the signed or unsigned field,
 * then checks it against Range and stores it in the field that fits the target kind. The out
 * argument is written only on success.
 */
#include "platform/xml/variant.h"

#include <cwctype>
#include <limits>

namespace platform::xml {

Variant Variant::String(std::wstring text) {
  Variant v;
  v.vt = VT_BSTR;
  v.str = std::move(text);
  return v;
}

Variant Variant::Signed(VARTYPE vt, std::int64_t value) {
  Variant v;
  v.vt = vt;
  v.i = value;
  return v;
}

Variant Variant::Unsigned(VARTYPE vt, std::uint64_t value) {
  Variant v;
  v.vt = vt;
  v.u = value;
  return v;
}

namespace {

bool IsSigned(VARTYPE vt) {
  return vt == VT_I1 || vt == VT_I2 || vt == VT_I4 || vt == VT_I8;
}
bool IsUnsigned(VARTYPE vt) {
  return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UI8;
}

// Uses __int128 so that the signed and unsigned 64-bit limits fit one type. The default branch
// serves VT_UI8, so callers must have ruled out non-integer kinds before.
void Range(VARTYPE vt, __int128& min, __int128& max) {
  switch (vt) {
    case VT_I1:
      min = INT8_MIN, max = INT8_MAX;
      break;
    case VT_I2:
      min = INT16_MIN, max = INT16_MAX;
      break;
    case VT_I4:
      min = INT32_MIN, max = INT32_MAX;
      break;
    case VT_I8:
      min = INT64_MIN, max = INT64_MAX;
      break;
    case VT_UI1:
      min = 0, max = UINT8_MAX;
      break;
    case VT_UI2:
      min = 0, max = UINT16_MAX;
      break;
    case VT_UI4:
      min = 0, max = UINT32_MAX;
      break;
    default:
      min = 0, max = UINT64_MAX;
      break;
  }
}

// The number of a whole text, or false for anything else.
bool ParseNumber(const std::wstring& text, __int128& value, bool& overflow) {
  std::size_t i = 0, n = text.size();
  while (i < n && (text[i] == L' ' || text[i] == L'\t')) ++i;
  while (n > i && (text[n - 1] == L' ' || text[n - 1] == L'\t')) --n;
  bool negative = false;
  // Takes one sign at most: " -12 " becomes -12, while "--1" fails at the second sign and "-"
  // alone fails as empty.
  if (i < n && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  if (i == n) return false;
  __int128 magnitude = 0;
  overflow = false;
  for (; i < n; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    // Stops growing far above any 64-bit limit, so the __int128 itself cannot overflow. The loop
    // still runs on, so a later non-digit makes the text a type mismatch and not an overflow.
    if (magnitude < (static_cast<__int128>(1) << 100))
      magnitude = magnitude * 10 + (text[i] - L'0');
    else
      overflow = true;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

HRESULT VariantChangeType(Variant& out, const Variant& in, VARTYPE vt) {
  if (vt == VT_BSTR) {
    if (in.vt == VT_BSTR)
      out = in;
    else if (IsSigned(in.vt))
      out = Variant::String(std::to_wstring(in.i));
    else if (IsUnsigned(in.vt))
      out = Variant::String(std::to_wstring(in.u));
    else
      return DISP_E_TYPEMISMATCH;
    return S_OK;
  }
  if (!IsSigned(vt) && !IsUnsigned(vt)) return DISP_E_TYPEMISMATCH;
  __int128 value = 0;
  bool overflow = false;
  if (in.vt == VT_BSTR) {
    if (!ParseNumber(in.str, value, overflow)) return DISP_E_TYPEMISMATCH;
  } else if (IsSigned(in.vt)) {
    value = in.i;
  } else if (IsUnsigned(in.vt)) {
    value = in.u;
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  __int128 min, max;
  Range(vt, min, max);
  // Compares before narrowing: 300 to VT_UI1 or -1 to VT_UI4 is refused, not wrapped.
  if (overflow || value < min || value > max) return DISP_E_OVERFLOW;
  out = IsSigned(vt) ? Variant::Signed(vt, static_cast<std::int64_t>(value))
                     : Variant::Unsigned(vt, static_cast<std::uint64_t>(value));
  return S_OK;
}

}  // namespace platform::xml
