#include "velta/eventnotifier/payload.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/text.h"

namespace VELTA::BL::product_events {

namespace {

const std::wstring kNullText = L"NULL";
constexpr std::string_view kNullAnsi{"NULL", 5};  // with its NUL

const std::wstring& TextOf(const Field& f) {
  return f.text != nullptr ? *f.text : kNullText;
}

std::string_view AnsiOf(const Field& f) {
  return f.has_ansi ? f.ansi : kNullAnsi.substr(0, 4);
}

#if defined(__SSE2__)
// Narrows eight (or four) characters a step, the last step overlapping the
// one before rather than leaving a scalar tail, for a text of at least four
// characters. Below 0x8000 every character packs as it is, so the first pass
// (`kBelow8000`) only packs and reports whether that held; the second takes
// the low halves of any character and reports whether every one was of the
// basic plane outside the surrogate range.
template <bool kBelow8000>
bool NarrowSteps(const wchar_t* in, std::size_t size, char16_t* out) {
  static_assert(sizeof(wchar_t) == 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i surrogate_bits = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i surrogate_range = _mm_set1_epi16(static_cast<short>(0xD800));
  __m128i high = zero, surrogate = zero;
  const auto load = [&](std::size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
    high = _mm_or_si128(high, a);
    if constexpr (kBelow8000) return a;
    // The low half sign-extended packs without saturating.
    return _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
  };
  const auto check = [&](__m128i units) {
    if constexpr (!kBelow8000) {
      surrogate = _mm_or_si128(
          surrogate, _mm_cmpeq_epi16(_mm_and_si128(units, surrogate_bits), surrogate_range));
    }
  };
  const auto step8 = [&](std::size_t at) {
    const __m128i units = _mm_packs_epi32(load(at), load(at + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), units);
    check(units);
  };
  const auto step4 = [&](std::size_t at) {
    const __m128i a = load(at);
    const __m128i units = _mm_packs_epi32(a, a);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at), units);
    check(units);
  };
  if (size >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) step8(i);
    if (i < size) step8(size - 8);
  } else {
    step4(0);
    step4(size - 4);
  }
  if constexpr (kBelow8000) {
    return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(high, 15), zero)) == 0xFFFF;
  } else {
    const __m128i basic = _mm_cmpeq_epi32(_mm_srli_epi32(high, 16), zero);
    return _mm_movemask_epi8(basic) == 0xFFFF && _mm_movemask_epi8(surrogate) == 0;
  }
}
#endif

// Copies each character's low 16 bits to `out`: true when every character is
// of the basic plane outside the surrogate range, one unit as it is.
bool NarrowBasicPlane(const wchar_t* in, std::size_t size, char16_t* out) {
#if defined(__SSE2__)
  if (size >= 4) return NarrowSteps<true>(in, size, out) || NarrowSteps<false>(in, size, out);
#endif
  std::uint32_t other = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto code = static_cast<std::uint32_t>(in[i]);
    out[i] = static_cast<char16_t>(code);
    other |= (code >> 16) | static_cast<std::uint32_t>((code & 0xF800) == 0xD800);
  }
  return other == 0;
}

// Converts as platform::ToUtf16 does, into `out`, which has room for two
// units a character; returns the end. Nearly every text is of the basic plane
// outside the surrogate range: a narrowing copy. The writers run on every
// feature's threads and allocate nothing here.
char16_t* PutUtf16(const std::wstring& text, char16_t* out) {
  const wchar_t* in = text.data();
  const std::size_t size = text.size();
  if (NarrowBasicPlane(in, size, out)) return out + size;
  for (std::size_t i = 0; i < size; ++i) {
    auto code = static_cast<char32_t>(in[i]);
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code < 0x10000) {
      *out++ = static_cast<char16_t>(code);
    } else {
      *out++ = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    }
  }
  return out;
}

}  // namespace

EncodedEvent::EncodedEvent(const EventRow& row, const Field* fields, std::size_t count) {
  assert(count == row.fields.size() && count <= kMaxFields);
  Start(count);
  for (std::size_t i = 0; i < count; ++i) {
    switch (row.fields[i]) {
      case 'u':
        Put<'u'>(row.fields, fields, i);
        break;
      case 'q':
        Put<'q'>(row.fields, fields, i);
        break;
      case 'w':
        Put<'w'>(row.fields, fields, i);
        break;
      case 'a':
        Put<'a'>(row.fields, fields, i);
        break;
      case 'b':
        Put<'b'>(row.fields, fields, i);
        break;
      default:
        assert(false && "unknown in-type");
    }
  }
}

// Texts go to the inline buffers while they fit. The first that does not
// moves the rest to one allocation of their worst case (two units per
// character and the NUL), so nothing moves once a descriptor points at it.
void EncodedEvent::Spill(std::string_view types, const Field* fields, std::size_t from) {
  std::size_t units = 0, bytes = 0;
  for (std::size_t i = from; i < types.size(); ++i) {
    if (types[i] == 'w') units += 2 * TextOf(fields[i]).size() + 1;
    if (types[i] == 'a') bytes += AnsiOf(fields[i]).size() + 1;
  }
  if (heap_units_.empty() && units > static_cast<std::size_t>(unit_end_ - unit_)) {
    heap_units_.resize(units);
    unit_ = heap_units_.data();
    unit_end_ = unit_ + units;
  }
  if (heap_bytes_.empty() && bytes > static_cast<std::size_t>(byte_end_ - byte_)) {
    heap_bytes_.resize(bytes);
    byte_ = heap_bytes_.data();
    byte_end_ = byte_ + bytes;
  }
}

void EncodedEvent::PutText(std::string_view types, const Field* fields, std::size_t i) {
  // Up to the text's own length, embedded NULs included, then one NUL.
  const std::wstring& text = TextOf(fields[i]);
  if (2 * text.size() + 1 > static_cast<std::size_t>(unit_end_ - unit_)) Spill(types, fields, i);
  char16_t* begin = unit_;
  unit_ = PutUtf16(text, unit_);
  *unit_++ = u'\0';
  Describe(i, begin, static_cast<std::size_t>(unit_ - begin) * sizeof(char16_t));
}

void EncodedEvent::PutAnsi(std::string_view types, const Field* fields, std::size_t i) {
  const std::string_view text = AnsiOf(fields[i]);
  if (text.size() + 1 > static_cast<std::size_t>(byte_end_ - byte_)) Spill(types, fields, i);
  char* begin = byte_;
  byte_ = std::copy(text.begin(), text.end(), byte_);
  *byte_++ = '\0';
  Describe(i, begin, static_cast<std::size_t>(byte_ - begin));
}

std::vector<std::uint8_t> EncodedEvent::Joined() const {
  std::vector<std::uint8_t> out;
  for (ULONG i = 0; i < count_; ++i) {
    const EVENT_DATA_DESCRIPTOR& d = descriptors_.items[i];
    const auto* p = reinterpret_cast<const std::uint8_t*>(d.Ptr);
    if (d.Size != 0) out.insert(out.end(), p, p + d.Size);
  }
  return out;
}

std::vector<std::wstring> InsertionStrings(const EventRow& row, const Field* fields,
                                           std::size_t count) {
  std::vector<std::wstring> strings;
  strings.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    switch (f.log) {
      case LogForm::kEmpty:
        strings.emplace_back();
        continue;
      case LogForm::kZero:
        strings.emplace_back(L"0");
        continue;
      default:
        break;
    }
    switch (row.fields[i]) {
      case 'w':
        strings.push_back(f.text != nullptr ? *f.text : kNullText);
        break;
      case 'a':
        strings.push_back(f.has_ansi ? platform::Utf8ToWide(f.ansi) : kNullText);
        break;
      case 'b':
        strings.emplace_back();
        break;
      default:
        if (f.log == LogForm::kSigned32) {
          strings.push_back(std::to_wstring(static_cast<std::int32_t>(f.number)));
        } else if (f.log == LogForm::kSigned64) {
          strings.push_back(std::to_wstring(static_cast<std::int64_t>(f.number)));
        } else if (row.fields[i] == 'u') {
          strings.push_back(std::to_wstring(static_cast<std::uint32_t>(f.number)));
        } else {
          strings.push_back(std::to_wstring(f.number));
        }
    }
  }
  return strings;
}

}  // namespace VELTA::BL::product_events
