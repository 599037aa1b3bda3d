/*
 * Converts text between wide UTF-32, UTF-8, UTF-16 and code pages, and maps case. UTF-8 and UTF-16
 * are coded by hand in helpers that handle one character at a time; lenient callers turn a failure
 * into U+FFFD, strict ones into nullopt. Other code pages go by name through iconv, with a
 * shortcut for pure ASCII input. CP_ACP and CP_OEMCP are looked up in the OS identity on each
 * call, so a changed identity applies from the next conversion on.
 */
#include "platform/base/text.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/os_identity.h"

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// This range is reserved for the halves of UTF-16 pairs, so such a value is no character in UTF-8
// or in wide text.
bool IsSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

// Decodes one UTF-8 sequence at text[i]; returns false on an invalid one and
// advances i past the bytes consumed (at least one).
bool DecodeUtf8(std::string_view text, std::size_t& i, char32_t& out) {
  // Needs i < text.size(). The cast matters where char is signed: byte C3 would otherwise be
  // negative. out is written only on success.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  int extra;
  char32_t cp;
  char32_t min;
  // min is the smallest code point that needs this length; anything below it is an overlong form.
  // C0 AF yields 0x2F, which is below 0x80, and is refused.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte with no lead, or a byte from F8 up, cannot start a sequence and is
    // consumed alone.
    ++i;
    return false;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < extra; ++k, ++j) {
    if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) {
      // The byte that broke the sequence is left for the next call, so in C3 'z' the z is still
      // decoded.
      i = j;
      return false;
    }
    // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
  }
  // Set before the range check, so a complete but forbidden sequence such as ED A0 80 is passed
  // over whole and costs one replacement, not three.
  i = j;
  if (cp < min || cp > 0x10FFFF || IsSurrogate(cp)) return false;
  out = cp;
  return true;
}

void AppendUtf8(std::string& out, char32_t c) {
  // Replacing first means the branches below see only encodable values.
  if (c > 0x10FFFF || IsSurrogate(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+4E2D becomes E4 B8 AD: the top four bits, then twice six.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

template <typename Units>
void AppendUtf16(Units& out, char32_t c) {
  if (c > 0x10FFFF || IsSurrogate(c)) c = kReplacement;
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // What remains fits in 20 bits, ten for each half: U+10348 leaves 0x348 and gives D800 DF48.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// Walks UTF-16 units; calls emit(code point, valid).
template <typename Get, typename Emit>
void WalkUtf16(std::size_t count, Get get, Emit emit) {
  // Units are fetched by index through get, so the same walk serves a u16string and raw
  // little-endian bytes.
  for (std::size_t i = 0; i < count; ++i) {
    char16_t u = get(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < count) {
        char16_t v = get(i + 1);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // The reverse of the split in AppendUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          emit(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00), true);
          ++i;
          continue;
        }
      }
      // Only this unit is replaced. The next one is examined on its own, so D83D 'x' gives U+FFFD
      // and then x.
      emit(kReplacement, false);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      emit(kReplacement, false);
    } else {
      emit(u, true);
    }
  }
}

// Callers compare the result with "UTF-8" to bypass iconv, which works for CP_ACP too because the
// aliases are resolved first. A number without its own case becomes "CP" plus the number, and
// iconv_open decides whether it exists.
std::string CodePageName(UINT code_page) {
  if (code_page == CP_ACP) code_page = GetOsIdentity().ansi_code_page;
  if (code_page == CP_OEMCP) code_page = GetOsIdentity().oem_code_page;
  switch (code_page) {
    case CP_UTF8:
      return "UTF-8";
    case CP_UTF7:
      return "UTF-7";
    case 1200:
      // With the byte order in the name, iconv adds no byte order mark when encoding.
      return "UTF-16LE";
    case 20127:
      return "ASCII";
    case 28591:
      return "ISO-8859-1";
    case 20866:
      return "KOI8-R";
    case 932:
      return "CP932";
    case 936:
      return "GBK";
    case 949:
      return "CP949";
    case 950:
      return "BIG5";
    default:
      return "CP" + std::to_string(code_page);
  }
}

// Owns one conversion descriptor. iconv_open reports failure as -1, not null, so valid() tests for
// that and the destructor skips the close. Copying is deleted because two owners would close the
// descriptor twice. The target encoding comes first, as in iconv_open.
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (valid()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Created on first use and kept for the life of the process, so case mapping does not follow
// setlocale or the environment.
locale_t CaseLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

bool DecodeUtf8At(std::string_view text, std::size_t& i, char32_t& code_point) {
  return DecodeUtf8(text, i, code_point);
}

void AppendUtf8CodePoint(std::string& out, char32_t code_point) {
  AppendUtf8(out, code_point);
}

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  // An upper bound: every character takes at least one byte.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    // A failed decode still moves i forward, so the loop ends on any input.
    if (!DecodeUtf8(text, i, c)) c = kReplacement;
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::optional<std::wstring> TryUtf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    // The first bad sequence discards everything decoded so far; empty input gives an empty
    // string, not nullopt.
    if (!DecodeUtf8(text, i, c)) return std::nullopt;
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  // wchar_t may be signed; the cast turns a negative value into one above 0x10FFFF, which is then
  // replaced.
  for (wchar_t c : text) AppendUtf8(out, static_cast<char32_t>(c));
  return out;
}

std::u16string ToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t c : text) AppendUtf16(out, static_cast<char32_t>(c));
  return out;
}

std::wstring FromUtf16(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  WalkUtf16(
      text.size(), [&](std::size_t i) { return text[i]; },
      [&](char32_t c, bool) { out.push_back(static_cast<wchar_t>(c)); });
  return out;
}

std::optional<std::wstring> TryFromUtf16(std::u16string_view text) {
  std::wstring out;
  bool ok = true;
  WalkUtf16(
      text.size(), [&](std::size_t i) { return text[i]; },
      [&](char32_t c, bool valid) {
        // The walk cannot be stopped early, so a bad unit is remembered and the collected text is
        // dropped at the end.
        ok = ok && valid;
        out.push_back(static_cast<wchar_t>(c));
      });
  if (!ok) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> Utf16LeEncode(std::wstring_view text, bool with_terminator) {
  // Most characters are one unit: written in place, the others through the
  // UTF-16 conversion.
  std::vector<std::uint8_t> out((text.size() + (with_terminator ? 1 : 0)) * 2);
  std::size_t at = 0;
  auto put = [&](char16_t u) {
    // Room was set aside for one unit per character, so the buffer grows only after a pair has
    // used an extra one.
    if (at + 2 > out.size()) out.resize(at + 2);
    out[at] = static_cast<std::uint8_t>(u & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(u >> 8);
    at += 2;
  };
  for (wchar_t c : text) {
    const auto code = static_cast<char32_t>(c);
    // One-unit characters skip the temporary string; pairs and values to be replaced go through
    // AppendUtf16.
    if (code < 0xD800 || (code >= 0xE000 && code < 0x10000)) {
      put(static_cast<char16_t>(code));
    } else {
      std::u16string units;
      AppendUtf16(units, code);
      for (char16_t u : units) put(u);
    }
  }
  if (with_terminator) put(u'\0');
  out.resize(at);
  return out;
}

std::wstring Utf16LeDecode(const std::uint8_t* data, std::size_t size, bool stop_at_nul) {
  std::size_t count = size / 2;
  // Joining the bytes by hand works on any host byte order and needs no alignment of data.
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(data[2 * i] | (static_cast<unsigned>(data[2 * i + 1]) << 8));
  };
  if (stop_at_nul) {
    for (std::size_t i = 0; i < count; ++i) {
      if (unit(i) == 0) {
        // Shortened before the walk, so the NUL is left out and a high surrogate just before it
        // counts as unpaired.
        count = i;
        break;
      }
    }
  }
  std::wstring out;
  out.reserve(count);
  WalkUtf16(count, unit, [&](char32_t c, bool) { out.push_back(static_cast<wchar_t>(c)); });
  return out;
}

std::optional<std::wstring> TryUtf16LeDecode(const std::uint8_t* data, std::size_t size) {
  if (size % 2 != 0) return std::nullopt;
  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (static_cast<unsigned>(data[2 * i + 1]) << 8));
  }
  return TryFromUtf16(units);
}

// Agrees with the length of ToUtf16: a surrogate or a value above U+10FFFF counts as one, since
// U+FFFD takes its place.
std::size_t Utf16Length(std::wstring_view text) {
  std::size_t n = 0;
  for (wchar_t c : text)
    n += (static_cast<char32_t>(c) >= 0x10000 && static_cast<char32_t>(c) <= 0x10FFFF) ? 2 : 1;
  return n;
}

// Tries to open a converter, so the answer depends on the iconv library in use and not on a list
// kept here.
bool IsValidCodePage(UINT code_page) {
  Iconv cd(CodePageName(code_page), "UTF-32LE");
  return cd.valid();
}

std::string WideToMultiByte(UINT code_page, std::wstring_view text, char default_char,
                            bool* used_default) {
  if (used_default) *used_default = false;
  const std::string name = CodePageName(code_page);
  // UTF-8 can carry every valid character, so default_char and the flag play no part; invalid
  // values become U+FFFD.
  if (name == "UTF-8") return WideToUtf8(text);
  Iconv cd(name, "UTF-32LE");
  if (!cd.valid()) return std::string(text.size(), default_char);
  std::string out;
  out.reserve(text.size());
  // One character at a time, so a character the code page lacks becomes the
  // default character instead of failing the whole text.
  for (wchar_t wc : text) {
    // The bytes are laid out low first to match the name UTF-32LE on any host.
    std::uint32_t c = static_cast<std::uint32_t>(wc);
    char in[4] = {static_cast<char>(c & 0xFF), static_cast<char>((c >> 8) & 0xFF),
                  static_cast<char>((c >> 16) & 0xFF), static_cast<char>((c >> 24) & 0xFF)};
    char buf[16];
    char* inp = in;
    std::size_t inleft = sizeof(in);
    char* outp = buf;
    std::size_t outleft = sizeof(buf);
    // Returns the descriptor to its initial state, so a character that failed cannot affect the
    // next one.
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    // Only -1 is a failure; a positive result counts characters converted irreversibly, and their
    // output is kept.
    if (iconv(cd.get(), &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1)) {
      out.push_back(default_char);
      if (used_default) *used_default = true;
      continue;
    }
    out.append(buf, static_cast<std::size_t>(outp - buf));
  }
  return out;
}

namespace {
// Code pages whose single bytes below 0x80 are ASCII and never start a
// multi-byte character: text of such bytes only converts one byte to one
// character (no converter needed).
bool AsciiExtendingCodePage(UINT code_page) {
  // Resolves the aliases as CodePageName does; the two must agree, or the shortcut could be taken
  // for a different page than the converter.
  if (code_page == CP_ACP || code_page == CP_OEMCP) {
    const OsIdentity identity = GetOsIdentity();
    code_page = code_page == CP_ACP ? identity.ansi_code_page : identity.oem_code_page;
  }
  // In double-byte pages such as 932 a trail byte may be below 0x80, but only after a lead byte
  // above it, so all-ASCII text contains none. UTF-16 and UTF-7 do not meet that condition and
  // must stay off this list.
  return (code_page >= 1250 && code_page <= 1258) || code_page == 874 || code_page == 932 ||
         code_page == 936 || code_page == 949 || code_page == 950 || code_page == 437 ||
         code_page == 850 || code_page == 866 || code_page == 20127 || code_page == 20866 ||
         (code_page >= 28591 && code_page <= 28605) || code_page == CP_UTF8;
}
}  // namespace

std::wstring MultiByteToWide(UINT code_page, std::string_view text) {
  // The bytes are tested first, so the page is looked up only for text that could take the
  // shortcut.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }) &&
      AsciiExtendingCodePage(code_page))
    return std::wstring(text.begin(), text.end());
  const std::string name = CodePageName(code_page);
  if (name == "UTF-8") return Utf8ToWide(text);
  Iconv cd("UTF-32LE", name);
  if (!cd.valid()) return std::wstring(text.size(), static_cast<wchar_t>(kReplacement));
  std::wstring out;
  out.reserve(text.size());
  char* inp = const_cast<char*>(text.data());
  std::size_t inleft = text.size();
  while (inleft > 0) {
    // Holds 16 UTF-32 characters; longer text takes several rounds.
    char buf[64];
    char* outp = buf;
    std::size_t outleft = sizeof(buf);
    std::size_t rc = iconv(cd.get(), &inp, &inleft, &outp, &outleft);
    // Drained before the error is looked at, because iconv may have converted characters ahead of
    // the byte it stopped on.
    for (char* p = buf; p + 4 <= outp; p += 4) {
      std::uint32_t c = static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8) |
                        (static_cast<unsigned char>(p[2]) << 16) |
                        (static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24);
      out.push_back(static_cast<wchar_t>(c));
    }
    if (rc == static_cast<std::size_t>(-1)) {
      // The buffer was merely full; inp already points past the consumed input.
      if (errno == E2BIG) continue;
      // A byte the code page leaves undefined maps to the control character of the
      // same value, which is what Windows does for the single-byte code pages.
      out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*inp)));
      // Skipping one byte guarantees progress. A lead byte cut off at the end of the text comes
      // here as well and is emitted as its own value.
      ++inp;
      --inleft;
      iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

// ASCII, by far the most common case in paths and names, maps without asking
// the locale (the C.UTF-8 tables map only a-z and A-Z there).
wchar_t ToUpper(wchar_t c) {
  // The unsigned subtraction wraps below 'a', so one comparison tests both ends: 'A' gives a huge
  // number and stays, 'b' gives 1 and becomes 'B'.
  if (const auto u = static_cast<std::uint32_t>(c); u < 0x80) return u - L'a' < 26 ? c - 32 : c;
  return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), CaseLocale()));
}
wchar_t ToLower(wchar_t c) {
  if (const auto u = static_cast<std::uint32_t>(c); u < 0x80) return u - L'A' < 26 ? c + 32 : c;
  return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), CaseLocale()));
}

std::wstring ToUpper(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = ToUpper(c);
  return out;
}

std::wstring ToLower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = ToLower(c);
  return out;
}

int CompareNoCase(std::wstring_view a, std::wstring_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Folding to lower case decides how the characters between Z and a sort: '_' (0x5F) comes
    // before 'A', which is compared as 0x61.
    const wchar_t x = ToLower(a[i]);
    const wchar_t y = ToLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal common part the shorter text sorts first, "abc" before "abcd".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  // Texts of different length can be ruled out at once because the mapping is one character to
  // one.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

}  // namespace platform
