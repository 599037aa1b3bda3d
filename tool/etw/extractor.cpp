#include "tool/etw/extractor.h"

#include <cstring>
#include <stdexcept>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/etw/tdh.h"
#include "platform/security/sid.h"
#include "tool/etw/tdhxp.h"
#include "tool/system/error.h"

namespace etw {

namespace {

constexpr char kExtractorSource[] = "tool\\etw\\extractor";

wchar_t FoldCase(wchar_t c) {
  if (static_cast<std::uint32_t>(c) < 0x80)
    return static_cast<std::uint32_t>(c) - L'A' < 26 ? static_cast<wchar_t>(c + 32) : c;
  return platform::ToLower(c);
}

// lstrcmpiW over a layout name (UTF-16) and the caller's name, without copies.
bool ExtractorSameName(const char16_t* layout_name, const wchar_t* name) {
  for (;; ++layout_name, ++name) {
    const wchar_t a = static_cast<wchar_t>(*layout_name);
    const wchar_t b = *name;
    if (a == b) {
      if (a == 0) return true;
      continue;
    }
    if (a == 0 || b == 0) return false;
    if (FoldCase(a) != FoldCase(b)) return false;
  }
}

std::string ExtractorNarrow(const wchar_t* name) {
  return platform::WideToUtf8(name ? name : L"");
}

// The bytes up to and with the first zero UTF-16 unit (at an even offset),
// 0 when the first `left` bytes hold none.
std::size_t TerminatedUnicodeSize(const std::uint8_t* at, std::size_t left) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= left; i += 16) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(units, zero)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask)) + 2;
  }
#endif
  for (; i + 1 < left; i += 2) {
    if (at[i] == 0 && at[i + 1] == 0) return i + 2;
  }
  return 0;
}

// Widens `units` little-endian UTF-16 units into `out`; false (with `out`
// partly written) when one of them is a surrogate.
bool WidenWithoutSurrogates(const std::uint8_t* at, std::size_t units, wchar_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(wchar_t) == 4) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i high_bits = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
    for (; i + 8 <= units; i += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 2 * i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, high_bits), surrogate)) != 0)
        return false;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(v, zero));
    }
  }
#endif
  for (; i < units; ++i) {
    const auto c = static_cast<char16_t>(at[2 * i] | at[2 * i + 1] << 8);
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    out[i] = static_cast<wchar_t>(c);
  }
  return true;
}

const char16_t* LayoutName(const TRACE_EVENT_INFO* info, ULONG index) {
  return reinterpret_cast<const char16_t*>(reinterpret_cast<const std::uint8_t*>(info) +
                                           info->EventPropertyInfoArray[index].NameOffset);
}

// The index of the first property of the layout with the name (compared as
// the walk compares), or PropertyCount for none. Callers ask for the same
// names of the same few layouts on and on, so the answer is kept per thread
// by layout and name pointer, and used only after the name's text still
// matches: every text that matches one property's name has the same first
// match. Layouts live as long as the process. The slots are probed in a
// short run from the pair's hash, so that two pairs of one hash (which
// depends on where the linker put the names) do not evict each other on
// every event.
ULONG FirstNamed(const TRACE_EVENT_INFO* info, const wchar_t* name) {
  struct slot {
    const TRACE_EVENT_INFO* info = nullptr;
    const wchar_t* name = nullptr;
    ULONG index = 0;
  };
  constexpr std::size_t kSlots = 256;
  constexpr std::size_t kProbes = 8;
  thread_local slot recent[kSlots];
  const std::uint64_t a = reinterpret_cast<std::uintptr_t>(info);
  const std::uint64_t b = reinterpret_cast<std::uintptr_t>(name);
  const std::size_t home =
      static_cast<std::size_t>(((a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full)) >> 56);
  slot* free = nullptr;
  for (std::size_t probe = 0; probe < kProbes; ++probe) {
    slot& s = recent[(home + probe) % kSlots];
    if (s.info == info && s.name == name) {
      if (s.index < info->PropertyCount && ExtractorSameName(LayoutName(info, s.index), name))
        return s.index;
      free = &s;
      break;
    }
    if (s.info == nullptr) {
      free = &s;
      break;
    }
  }
  // A full run gives up its first slot.
  if (free == nullptr) free = &recent[home];
  for (ULONG i = 0; i < info->PropertyCount; ++i) {
    if (ExtractorSameName(LayoutName(info, i), name)) {
      *free = {info, name, i};
      return i;
    }
  }
  return info->PropertyCount;
}

unsigned InType(const EVENT_PROPERTY_INFO* info) {
  return info->nonStructType.InType;
}

}  // namespace

const char* in_type_name(unsigned in_type) {
  switch (in_type) {
    case 0:
      return "NULL";
    case 1:
      return "UNICODESTRING";
    case 2:
      return "ANSISTRING";
    case 3:
      return "INT8";
    case 4:
      return "UINT8";
    case 5:
      return "INT16";
    case 6:
      return "UINT16";
    case 7:
      return "INT32";
    case 8:
      return "UINT32";
    case 9:
      return "INT64";
    case 10:
      return "UINT64";
    case 11:
      return "FLOAT";
    case 12:
      return "DOUBLE";
    case 13:
      return "BOOLEAN";
    case 14:
      return "BINARY";
    case 15:
      return "GUID";
    case 16:
      return "POINTER";
    case 17:
      return "FILETIME";
    case 18:
      return "SYSTEMTIME";
    case 19:
      return "SID";
    case 20:
      return "HEXINT32";
    case 21:
      return "HEXINT64";
    case 300:
      return "COUNTEDSTRING";
    case 301:
      return "COUNTEDANSISTRING";
    case 302:
      return "REVERSEDCOUNTEDSTRING";
    case 303:
      return "REVERSEDCOUNTEDANSISTRING";
    case 304:
      return "NONNULLTERMINATEDSTRING";
    case 305:
      return "NONNULLTERMINATEDANSISTRING";
    case 306:
      return "UNICODECHAR";
    case 307:
      return "ANSICHAR";
    case 308:
      return "SIZET";
    case 309:
      return "HEXDUMP";
    case 310:
      return "WBEMSID";
    default:
      return "<UNKNOWN VALUE>";
  }
}

extractor::extractor(event& e) : event_(e) {
  const auto& record = e.record();
  begin_ = static_cast<const std::uint8_t*>(record.UserData);
  end_ = begin_ ? begin_ + record.UserDataLength : begin_;
  cursor_ = begin_;
  legacy_ = TdhXP::loader::instance().legacy();
}

extractor::property extractor::find(const wchar_t* name) {
  // The walk stops at the first property of the name; what it walked before
  // answers again from the list.
  const TRACE_EVENT_INFO* info = event_.info();
  const ULONG wanted = FirstNamed(info, name);
  if (wanted < parsed_size_) return parsed(wanted);
  if (cursor_ < begin_ || cursor_ > end_) throw std::runtime_error("wrong user data");
  if (cursor_ == end_) {
    if (parsed_count_ != info->PropertyCount) throw std::runtime_error("out of buffer");
    return {};
  }
  if (pending_) {
    // The property found last is walked already: step past it.
    pending_ = false;
    cursor_ += parsed(parsed_size_ - 1).size;
    ++parsed_count_;
  }
  const auto* base = reinterpret_cast<const std::uint8_t*>(info);
  while (parsed_count_ < info->PropertyCount) {
    const EVENT_PROPERTY_INFO* pi = &info->EventPropertyInfoArray[parsed_count_];
    const auto* property_name = reinterpret_cast<const char16_t*>(base + pi->NameOffset);
    const ULONG size = property_size(pi, property_name);
    if (size > static_cast<std::size_t>(end_ - cursor_))
      throw std::out_of_range("Property length past end of property buffer");
    const property walked{property_name, cursor_, pi, size};
    add_parsed(walked);
    if (parsed_count_ == wanted) {
      pending_ = true;
      return walked;
    }
    cursor_ += size;
    ++parsed_count_;
  }
  return {};
}

std::size_t extractor::scalar_size(unsigned in_type) const {
  const bool narrow = event_.record().EventHeader.Flags & EVENT_HEADER_FLAG_32_BIT_HEADER;
  return platform::etw::FixedInTypeSize(in_type, narrow ? 4 : 8);
}

ULONG extractor::property_size(const EVENT_PROPERTY_INFO* pi, const char16_t* property_name) {
  // Plain scalars and terminated strings follow TDH's own size rules; they are
  // sized here when the payload holds them whole, which spares a TDH call per
  // property on the trace thread. Everything else, and every short payload
  // (whose error TDH reports), goes to TDH.
  if (!legacy_ && pi->Flags == 0 && pi->count <= 1) {
    const std::size_t left = static_cast<std::size_t>(end_ - cursor_);
    std::size_t size = scalar_size(pi->nonStructType.InType);
    switch (pi->nonStructType.InType) {
      case TDH_INTYPE_UNICODESTRING:
        if (pi->length == 0) {
          if (const std::size_t terminated = TerminatedUnicodeSize(cursor_, left))
            size = terminated;
        }
        break;
      case TDH_INTYPE_ANSISTRING:
        if (pi->length == 0) {
          const void* zero = std::memchr(cursor_, 0, left);
          if (zero)
            size = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - cursor_) + 1;
        }
        break;
      default:
        break;
    }
    if (size != 0 && size <= left) return static_cast<ULONG>(size);
  }
  if (!legacy_ && pi->count <= 1 && (pi->Flags & PropertyParamCount) == 0) {
    if (auto size = walked_size(pi); size && *size <= static_cast<std::size_t>(end_ - cursor_))
      return static_cast<ULONG>(*size);
  }
  return property_info::size(property_name, event_.record());
}

// The sizes TDH gives, for the forms a manifest event mostly has beyond plain
// scalars: strings and binaries whose length an earlier property holds, SIDs,
// and structures of fixed-size members. Anything else is left to TDH.
std::optional<std::size_t> extractor::walked_size(const EVENT_PROPERTY_INFO* pi) {
  const std::size_t left = static_cast<std::size_t>(end_ - cursor_);
  const TRACE_EVENT_INFO* info = event_.info();
  auto fixed = [&](const EVENT_PROPERTY_INFO* p) -> std::optional<std::size_t> {
    if (p->Flags != 0 || p->count > 1) return std::nullopt;
    if (p->nonStructType.InType == TDH_INTYPE_BINARY) return p->length;
    const std::size_t size = scalar_size(p->nonStructType.InType);
    if (size == 0) return std::nullopt;
    return size;
  };
  if (pi->Flags == PropertyStruct) {
    const std::size_t first = pi->structType.StructStartIndex;
    const std::size_t members = pi->structType.NumOfStructMembers;
    if (first + members > info->PropertyCount) return std::nullopt;
    std::size_t total = 0;
    for (std::size_t m = first; m < first + members; ++m) {
      auto size = fixed(&info->EventPropertyInfoArray[m]);
      if (!size) return std::nullopt;
      total += *size;
    }
    return total;
  }
  if (pi->Flags == 0 && pi->nonStructType.InType == TDH_INTYPE_SID) {
    if (left < 8) return std::nullopt;
    return 8 + 4 * std::size_t{cursor_[1]};
  }
  if (pi->Flags != PropertyParamLength) return std::nullopt;
  const unsigned in_type = pi->nonStructType.InType;
  if (in_type != TDH_INTYPE_UNICODESTRING && in_type != TDH_INTYPE_ANSISTRING &&
      in_type != TDH_INTYPE_BINARY)
    return std::nullopt;
  if (pi->lengthPropertyIndex >= info->PropertyCount) return std::nullopt;
  // The length property was walked before this one (the same layout entry).
  const EVENT_PROPERTY_INFO* length_info = &info->EventPropertyInfoArray[pi->lengthPropertyIndex];
  if (length_info->Flags != 0) return std::nullopt;
  // The walk keeps the properties in layout order, so the length property is
  // found at its own index; the search is left for any other order.
  std::size_t i = 0;
  if (pi->lengthPropertyIndex < parsed_size_ && parsed(pi->lengthPropertyIndex).info == length_info)
    i = pi->lengthPropertyIndex;
  for (; i < parsed_size_; ++i) {
    const property& p = parsed(i);
    if (p.info != length_info) continue;
    std::uint64_t value = 0;
    switch (length_info->nonStructType.InType) {
      case TDH_INTYPE_UINT8:
      case TDH_INTYPE_UINT16:
      case TDH_INTYPE_UINT32:
      case TDH_INTYPE_UINT64:
        if (p.size == 0 || p.size > 8) return std::nullopt;
        std::memcpy(&value, p.data, p.size);
        break;
      default:
        return std::nullopt;
    }
    // Longer than what is left: TDH reports the short payload.
    if (value > left) return std::nullopt;
    return static_cast<std::size_t>(in_type == TDH_INTYPE_UNICODESTRING ? value * 2 : value);
  }
  return std::nullopt;
}

extractor::property extractor::require(const wchar_t* name) {
  if (name == nullptr) throw std::invalid_argument("etw::extractor::extract: name is nullptr");
  property p = find(name);
  if (p.data == nullptr)
    throw std::runtime_error("Property with the given name '" + ExtractorNarrow(name) +
                             "' does not exist");
  return p;
}

void extractor::check_type(const property& p, const wchar_t* name,
                           std::initializer_list<unsigned> accepted) const {
  const unsigned actual = InType(p.info);
  for (unsigned t : accepted) {
    if (t == actual) return;
  }
  std::string text = "Attempt to read property '" + ExtractorNarrow(name) + "' type " +
                     in_type_name(actual) + " as ";
  if (accepted.size() == 1) {
    text += in_type_name(*accepted.begin());
  } else {
    text += "[";
    bool first = true;
    for (unsigned t : accepted) {
      if (!first) text += ", ";
      first = false;
      text += in_type_name(t);
    }
    text += "]";
  }
  throw std::runtime_error(text);
}

namespace {

template <class T>
T ReadFixed(const extractor::property& p) {
  if (p.size != sizeof(T)) throw std::runtime_error("Property size doesn't match requested size");
  T value;
  std::memcpy(&value, p.data, sizeof(T));
  return value;
}

}  // namespace

template <>
std::uint8_t extractor::extract<std::uint8_t>(const wchar_t* name) {
  auto p = require(name);
  check_type(p, name, {TDH_INTYPE_UINT8});
  return ReadFixed<std::uint8_t>(p);
}

template <>
std::uint16_t extractor::extract<std::uint16_t>(const wchar_t* name) {
  auto p = require(name);
  check_type(p, name, {TDH_INTYPE_UINT16});
  return ReadFixed<std::uint16_t>(p);
}

template <>
std::uint32_t extractor::extract<std::uint32_t>(const wchar_t* name) {
  auto p = require(name);
  check_type(p, name, {TDH_INTYPE_UINT32, TDH_INTYPE_HEXINT32});
  return ReadFixed<std::uint32_t>(p);
}

template <>
std::uint64_t extractor::extract<std::uint64_t>(const wchar_t* name) {
  auto p = require(name);
  check_type(p, name, {TDH_INTYPE_UINT64, TDH_INTYPE_HEXINT64});
  return ReadFixed<std::uint64_t>(p);
}

template <>
bool extractor::extract<bool>(const wchar_t* name) {
  auto p = require(name);
  check_type(p, name, {TDH_INTYPE_BOOLEAN});
  if (p.size == 0) error::throw_last_error(ERROR_INVALID_DATATYPE, kExtractorSource, __LINE__);
  return p.data[0] != 0;
}

template <>
GUID extractor::extract<GUID>(const wchar_t* name) {
  auto p = require(name);
  check_type(p, name, {TDH_INTYPE_GUID});
  if (p.size != 16) throw std::runtime_error("Property size doesn't match requested size");
  return platform::GuidFromBytes(p.data);
}

template <>
FILETIME extractor::extract<FILETIME>(const wchar_t* name) {
  auto p = require(name);
  check_type(p, name, {TDH_INTYPE_FILETIME});
  return ReadFixed<FILETIME>(p);
}

template <>
std::wstring extractor::extract<std::wstring>(const wchar_t* name) {
  auto p = require(name);
  check_type(p, name, {TDH_INTYPE_UNICODESTRING});
  auto unit = [&p](ULONG i) {
    return static_cast<char16_t>(p.data[2 * i] | p.data[2 * i + 1] << 8);
  };
  ULONG units = p.size / 2;
  while (units > 0 && unit(units - 1) == 0) --units;
  // Without surrogates every unit is one character; otherwise the UTF-16
  // conversion pairs them.
  std::wstring out(units, L'\0');
  if (WidenWithoutSurrogates(p.data, units, out.data())) return out;
  std::u16string text(units, u'\0');
  for (ULONG k = 0; k < units; ++k) text[k] = unit(k);
  return platform::FromUtf16(text);
}

template <>
std::string extractor::extract<std::string>(const wchar_t* name) {
  auto p = require(name);
  check_type(p, name, {TDH_INTYPE_ANSISTRING});
  std::string text(reinterpret_cast<const char*>(p.data), p.size);
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

template <>
std::wstring extractor::extract<sid_text>(const wchar_t* name) {
  auto p = require(name);
  // The SID's own header gives its length; it must lie within the property.
  if (p.size < 8 || 8 + 4 * std::size_t{p.data[1]} > p.size)
    throw std::runtime_error("Property size doesn't match requested size");
  platform::security::Sid sid;
  const DWORD rc = platform::security::SidFromBinary(p.data, 8 + 4 * std::size_t{p.data[1]}, &sid);
  if (rc != ERROR_SUCCESS) error::throw_last_error(rc, kExtractorSource, __LINE__);
  return platform::security::ConvertSidToStringSid(sid);
}

template <>
std::uint64_t extractor::extract<pointer_sized>(const wchar_t* name) {
  auto p = require(name);
  if (p.size == 4) return ReadFixed<std::uint32_t>(p);
  if (p.size == 8) return ReadFixed<std::uint64_t>(p);
  return 0;
}

}  // namespace etw
