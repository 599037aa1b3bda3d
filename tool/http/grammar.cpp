/*
 * Parses HTTP request, response and chunk headers by recursive descent and fills records of ranges
 * that point into the caller's bytes. A parse function runs one scanner over the span: its rules
 * advance a shared position and note when they wanted a byte past the end, and both facts go back
 * in parse_result. Header lines go into a header_map as they come and are ordered once when the
 * lines end, which its binary search relies on. The parsed bytes must outlive the records, unless
 * move_ranges shifts the ranges onto a copy first.
 */
#include "tool/http/grammar.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace http {

namespace {

using byte = unsigned char;

// ASCII only and independent of the locale. The result is unsigned, so bytes from 0x80 up order
// after ASCII ones.
byte lower_byte(char c) {
  const auto b = static_cast<byte>(c);
  return b >= 'A' && b <= 'Z' ? static_cast<byte>(b + 32) : b;
}

bool is_blank(byte c) {
  return c == 0x20 || c == 0x09;
}

constexpr bool is_separator(byte c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
    case 0x20:
    case 0x09:
      return true;
    default:
      return false;
  }
}

// True for 0x21-0x7F without the separators, so 0x7F counts as a token byte while control bytes
// and 0x80-0xFF do not.
bool is_token_char(byte c) {
  // A table: every byte of every header name is asked.
  static constexpr auto kTokenChars = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0x20; c <= 0x7F; ++c) table[c] = !is_separator(static_cast<byte>(c));
    return table;
  }();
  return kTokenChars[c];
}
// Bytes 0x20-0xFF that are not white space.
bool is_visible(byte c) {
  return c >= 0x21;
}

// The methods of the standard request grammar, in the order they are tried.
constexpr std::string_view kRequestMethods[] = {
    "GET",        "OPTIONS",     "HEAD",          "POST",
    "PUT",        "DELETE",      "TRACE",         "CONNECT",
    "PATCH",      "BCOPY",       "BDELETE",       "BMOVE",
    "BPROPFIND",  "BPROPPATCH",  "COPY",          "LOCK",
    "MKCOL",      "MOVE",        "NOTIFY",        "POLL",
    "PROPFIND",   "PROPPATCH",   "SEARCH",        "SUBSCRIBE",
    "UNLOCK",     "UNSUBSCRIBE", "X-MS-ENUMATTS", "VERSION-CONTROL",
    "CHECKOUT",   "REPORT",      "CHECKIN",       "UNCHECKOUT",
    "UPDATE",     "LABEL",       "MERGE",         "BASELINE-CONTROL",
    "MKACTIVITY", "MKWORKSPACE"};
// No name in the list is a prefix of another, so at most one can match and the order does not
// change the result.
static_assert(std::size(kRequestMethods) == 38);

struct method_entry {
  std::string_view name;
  std::uint32_t code;
};
// Codes are looked up by name and are not positions: PATCH has 52. Code 0 must stay free, since
// method_code answers it for names not in the table. A method added to kRequestMethods needs a row
// here too, or its code is 0.
constexpr method_entry kMethodCodes[] = {{"OPTIONS", 1},
                                         {"GET", 2},
                                         {"HEAD", 3},
                                         {"POST", 4},
                                         {"PUT", 5},
                                         {"DELETE", 6},
                                         {"TRACE", 7},
                                         {"CONNECT", 8},
                                         {"BCOPY", 9},
                                         {"BDELETE", 10},
                                         {"BMOVE", 11},
                                         {"BPROPFIND", 12},
                                         {"BPROPPATCH", 13},
                                         {"COPY", 14},
                                         {"LOCK", 15},
                                         {"MKCOL", 16},
                                         {"MOVE", 17},
                                         {"NOTIFY", 18},
                                         {"POLL", 19},
                                         {"PROPFIND", 20},
                                         {"PROPPATCH", 21},
                                         {"SEARCH", 22},
                                         {"SUBSCRIBE", 23},
                                         {"UNLOCK", 24},
                                         {"UNSUBSCRIBE", 25},
                                         {"X-MS-ENUMATTS", 26},
                                         {"VERSION-CONTROL", 27},
                                         {"CHECKOUT", 28},
                                         {"REPORT", 29},
                                         {"CHECKIN", 30},
                                         {"UNCHECKOUT", 31},
                                         {"UPDATE", 32},
                                         {"LABEL", 33},
                                         {"MERGE", 34},
                                         {"BASELINE-CONTROL", 35},
                                         {"MKACTIVITY", 36},
                                         {"MKWORKSPACE", 37},
                                         {"PATCH", 52}};

// The length is kept in 32 bits, so the span has to be shorter than 4 GiB.
range make_range(const char* begin, const char* end) {
  return range{begin, static_cast<std::uint32_t>(end - begin)};
}

// One parse over [.., last): `p` moves as bytes are consumed.
class scanner {
 public:
  scanner(const char* first, const char* last) : p(first), last_(last) {}

  const char* p;
  // Set once and never cleared, even when the rule that met the end is given back: a failed option
  // may still have matched with more bytes.
  bool hit_end = false;

  bool at_end() {
    if (p != last_) return false;
    hit_end = true;
    return true;
  }
  byte peek() const { return static_cast<byte>(*p); }

  // A literal consumes its bytes one by one up to the first mismatch.
  bool literal(std::string_view text) {
    for (char c : text) {
      // A mismatch leaves p behind the bytes that did match, so a caller that wants to try
      // something else has to save p first.
      if (at_end() || *p != c) return false;
      ++p;
    }
    return true;
  }
  bool one(byte c) {
    if (at_end() || peek() != c) return false;
    ++p;
    return true;
  }
  template <class Pred>
  bool one_if(Pred pred) {
    // at_end comes first because peek must not read at last_, and because asking is what records
    // hit_end.
    if (at_end() || !pred(peek())) return false;
    ++p;
    return true;
  }
  // Any number; gives back nothing (single bytes cannot half match).
  template <class Pred>
  void star_if(Pred pred) {
    while (!at_end() && pred(peek())) ++p;
  }
  template <class Pred>
  bool plus_if(Pred pred) {
    if (!one_if(pred)) return false;
    star_if(pred);
    return true;
  }
  // Any number of rounds of a rule; a failed round gives its bytes back.
  template <class Rule>
  void star(Rule rule) {
    for (;;) {
      const char* save = p;
      if (!rule()) {
        p = save;
        return;
      }
      // A round that matched without consuming anything would match again for ever.
      if (p == save) return;
    }
  }
  template <class Rule>
  void optional(Rule rule) {
    const char* save = p;
    // Only the position is restored. Whatever the rule wrote through its captures stays.
    if (!rule()) p = save;
  }

  // Spaces, then CRs, then one LF.
  bool eol() {
    // A bare LF is a line end too, as is "  \r\r\n". On failure the spaces and CRs stay consumed,
    // so callers that go on afterwards restore p.
    star_if([](byte c) { return c == 0x20; });
    star_if([](byte c) { return c == 0x0D; });
    return one(0x0A);
  }
  bool blanks() { return plus_if(is_blank); }
  // At least one blank, optionally after a line end. With "\r\nHost" the line end matches and the
  // blank does not, which leaves p at "Host": field_value then puts it back before the CR, so the
  // next header line is not taken for a fold.
  bool lws() {
    optional([&] { return eol(); });
    return blanks();
  }
  bool token() { return plus_if(is_token_char); }
  // Everything up to and including the first ':'.
  bool colon_tolerant() {
    // Most often the name ends at its colon.
    if (p != last_ && *p == ':') {
      ++p;
      return true;
    }
    // Bytes between the token and the colon are skipped but stay in the name: "Host : a" is
    // entered as "Host " with its space, and a look-up of "Host" does not find it.
    const void* colon = std::memchr(p, ':', static_cast<std::size_t>(last_ - p));
    if (!colon) {
      // Without a colon everything is consumed and the end counts as reached, since a later byte
      // could be the colon.
      p = last_;
      hit_end = true;
      return false;
    }
    p = static_cast<const char*>(colon) + 1;
    return true;
  }
  // Rounds of one byte other than CR and LF, or of LWS (a folded line).
  // The one-byte rounds run as one loop: they cannot fail half way.
  void field_value() {
    // For "a\r\n b\r\nNext" the first round takes "a", lws takes the fold, the second round takes
    // "b", and then lws fails because "Next" starts without a blank. The value is "a\r\n b", with
    // the fold's bytes left in it.
    for (;;) {
      skip_to_line_end();
      const char* save = p;
      // skip_to_line_end does not record that it ran out of bytes; the at_end checks in here do.
      if (!lws()) {
        p = save;
        return;
      }
    }
  }
  // Up to the first CR or LF (or the end): eight bytes at a time while no
  // byte of the eight is one, then byte by byte.
  void skip_to_line_end() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    // Non-zero exactly when some byte of v is zero. The XOR below turns a searched byte into zero:
    // 0x0D ^ 0x0D = 0, and 0 - 1 borrows and sets the high bit. A borrow can also flag the byte
    // above a real zero, which does no harm as only "any or none" is asked.
    const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (last_ - p >= 8) {
      // Copied rather than read through a cast pointer, because p may have any alignment.
      std::uint64_t word = 0;
      std::memcpy(&word, p, 8);
      if (has_zero_byte(word ^ (kOnes * 0x0D)) | has_zero_byte(word ^ (kOnes * 0x0A))) break;
      p += 8;
    }
    while (p != last_ && *p != 0x0D && *p != 0x0A) ++p;
  }
  // token, colon, optional value; the action enters the line into the map.
  bool header_line(header_map& headers) {
    const char* start = p;
    // The token needs at least one byte, so the empty line after the headers fails here and ends
    // the repetition in header_lines.
    if (!token() || !colon_tolerant()) return false;
    // The token holds no ':', so this is the line's first one.
    const char* colon = p - 1;
    field_value();
    enter_header(start, colon, p, headers);
    return true;
  }
  void header_lines(header_map& headers) {
    // If the line end is missing after a line, star moves p back to the start of that line, but
    // its entry stays in the map.
    star([&] { return header_line(headers) && eol(); });
    // Needed after a broken line as well: find searches by halves and callers may look at the
    // headers of a failed parse.
    headers.order();
  }
  // Any run of visible bytes passes, not only digits and a dot. `out` is written only on a match.
  bool version(range& out) {
    const char* start = p;
    if (!plus_if(is_visible)) return false;
    out = make_range(start, p);
    return true;
  }
  bool quoted_string() {
    if (!one('"')) return false;
    star([&] {
      // The backslash is tried before the plain bytes, which include it; otherwise the quote in \"
      // would end the string.
      if (one('\\')) return one_if([](byte c) { return c <= 0x7F; });
      if (one_if([](byte c) { return c >= 0x20 && c != '"'; })) return true;
      return lws();
    });
    return one('"');
  }
  // Cannot fail: with no ';' the range is set but empty. The name and value are parsed apart
  // because a quoted value may hold folded lines and bytes from 0x80, which the closing run does
  // not take.
  void chunk_extension(range& out) {
    const char* start = p;
    star([&] {
      if (!one(';')) return false;
      optional([&] {
        if (!token()) return false;
        optional([&] {
          if (!one('=')) return false;
          const char* save = p;
          if (token()) return true;
          p = save;
          return quoted_string();
        });
        return true;
      });
      // This run takes further ';' too, so ";a=1;b=2" is one round.
      star_if([](byte c) { return c >= 0x20 && c <= 0x7F; });
      return true;
    });
    out = make_range(start, p);
  }

 private:
  static void enter_header(const char* begin, const char* colon, const char* end,
                           header_map& headers) {
    // Only leading spaces are dropped; a leading tab and trailing blanks stay in the value. "Host:
    // a" gives the one byte "a", and "Host:" gives a set range of length 0.
    const char* value = colon + 1;
    while (value < end && *value == 0x20) ++value;
    headers.add(make_range(begin, colon), make_range(value, end));
  }

  const char* last_;
};

}  // namespace

// "Content-Type" against "content-length": the first eight bytes differ in case, so the byte loop
// runs from 0 and decides at 't' against 'l', which puts the length header first.
bool header_name_less::operator()(const range& a, const range& b) const {
  const std::uint32_t n = std::min(a.length, b.length);
  std::uint32_t i = 0;
  // Equal bytes are equal ignoring case too: they are passed eight at a time
  // (many names share a prefix, "Content-" above all).
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.begin + i, 8);
    std::memcpy(&y, b.begin + i, 8);
    // Differing words do not tell which name is lower, so the byte loop starts again at the same
    // i.
    if (x != y) break;
  }
  for (; i < n; ++i) {
    if (a.begin[i] == b.begin[i]) continue;
    const byte x = lower_byte(a.begin[i]);
    const byte y = lower_byte(b.begin[i]);
    if (x != y) return x < y;
  }
  return a.length < b.length;
}

bool header_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_byte(a[i]) != lower_byte(b[i])) return false;
  }
  return true;
}

// Copies the ranges, not the bytes they point to: both maps refer to the same parsed bytes. Only
// the first size_ slots are read, as the others were never constructed.
header_map& header_map::operator=(const header_map& other) {
  if (this == &other) return *this;
  spill_ = other.spill_;
  spilled_ = other.spilled_;
  size_ = other.size_;
  if (!spilled_) std::uninitialized_copy_n(other.inline_.items, size_, inline_.items);
  return *this;
}

header_map& header_map::operator=(header_map&& other) noexcept {
  if (this == &other) return *this;
  spill_ = std::move(other.spill_);
  spilled_ = other.spilled_;
  size_ = other.size_;
  if (!spilled_) std::uninitialized_copy_n(other.inline_.items, size_, inline_.items);
  // The entries held inside the map were copied, and the vector is moved out; clearing makes size
  // and flag of the source agree again with its emptied storage.
  other.clear();
  return *this;
}

// The next lines go to the inline slots again. Those need no destruction, as an entry is only
// pointers and lengths.
void header_map::clear() {
  spill_.clear();
  spilled_ = false;
  size_ = 0;
}

// Valid only after `order`. lower_bound gives the first entry not below the name, and the second
// comparison rejects an entry that is above it.
header_map::const_iterator header_map::find(const range& name) const {
  const header_name_less less;
  const auto it = std::lower_bound(begin(), end(), name, [&](const value_type& e, const range& n) {
    return less(e.first, n);
  });
  return it != end() && !less(name, it->first) ? it : end();
}

void header_map::add(const range& name, const range& value) {
  // The ninth line moves the first eight into a block with room for 32. Iterators are plain
  // pointers, so those taken earlier no longer point at the live entries.
  if (!spilled_ && size_ == kInline) {
    spill_.reserve(4 * kInline);
    spill_.assign(inline_.items, inline_.items + size_);
    spilled_ = true;
  }
  if (spilled_) {
    spill_.emplace_back(name, value);
  } else {
    ::new (static_cast<void*>(inline_.items + size_)) value_type(name, value);
  }
  ++size_;
}

void header_map::order() {
  const header_name_less less;
  const auto by_name = [&](const value_type& a, const value_type& b) {
    return less(a.first, b.first);
  };
  value_type* first = data();
  value_type* last = first + size_;
  if (size_ <= 32) {
    // Insertion, which is stable and needs no second block.
    for (value_type* i = first + (size_ > 0 ? 1 : 0); i < last; ++i) {
      // Taken out first, because the shifting below overwrites its slot. The strict comparison
      // stops at an equal name, which keeps equal names in the order they came.
      const value_type entry = *i;
      value_type* j = i;
      for (; j > first && by_name(entry, *(j - 1)); --j) *j = *(j - 1);
      *j = entry;
    }
  } else {
    std::stable_sort(first, last, by_name);
  }
  // Of equal names the first line stays, as a map that refuses a second
  // entry of a name keeps it.
  const auto same = [&](const value_type& a, const value_type& b) {
    return !less(a.first, b.first) && !less(b.first, a.first);
  };
  // unique compares neighbours only, so it has to follow the sort. Of "Host: a" and "host: b" the
  // first stays.
  size_ = static_cast<std::size_t>(std::unique(first, last, same) - first);
  // The map stays spilled even when eight or fewer entries are left, so later lines are still
  // added to the vector.
  if (spilled_) spill_.resize(size_);
}

// The pointer leads into the map and holds until the map is changed or destroyed.
const range* find_header(const header_map& headers, std::string_view name) {
  const auto it = headers.find(range{name.data(), static_cast<std::uint32_t>(name.size())});
  return it == headers.end() ? nullptr : &it->second;
}

parse_result parse_request(const char* first, const char* last, request_data& out) {
  scanner s(first, last);
  // Reads the scanner when it is called, so each exit reports the position and the end flag of
  // that moment.
  const auto done = [&](bool matched) { return parse_result{matched, s.p, s.hit_end}; };
  bool method = false;
  // With no bytes left the literal is still tried, as its at_end check is what reports that the
  // end was reached.
  for (std::string_view name : kRequestMethods) {
    // A literal whose first byte differs consumes nothing and fails.
    if (s.p != last && *s.p != name.front()) continue;
    const char* save = s.p;
    if (s.literal(name)) {
      out.method = make_range(save, s.p);
      method = true;
      break;
    }
    // "PUT" needs this: "POST" is tried earlier and has consumed the P.
    s.p = save;
  }
  if (!method || !s.blanks()) return done(false);
  // The URI may hold blanks; it ends where blanks and "HTTP" begin.
  const char* uri = s.p;
  // In "GET /a b HTTP/1.1" the first space is followed by "b" and joins the URI, the second by
  // "HTTP" and ends it: the URI is "/a b". A tab is below 0x20 and ends the URI at once.
  const auto uri_byte = [&] {
    if (s.at_end()) return false;
    const byte c = s.peek();
    if (c < 0x20 && c != 0x05) return false;
    // A scanner of its own, so that looking ahead moves neither the position nor the end flag of
    // `s`.
    scanner ahead(s.p, last);
    if (ahead.blanks() && ahead.literal("HTTP")) return false;
    ++s.p;
    return true;
  };
  if (!uri_byte()) return done(false);
  while (uri_byte()) {
  }
  out.uri = make_range(uri, s.p);
  if (!s.blanks()) return done(false);
  const char* protocol = s.p;
  if (!s.literal("HTTP")) return done(false);
  out.protocol = make_range(protocol, s.p);
  if (!s.one('/') || !s.version(out.version) || !s.eol()) return done(false);
  s.header_lines(out.headers);
  // The argument is evaluated first, so the reported stop already covers the empty line.
  return done(s.eol());
}

parse_result parse_response(const char* first, const char* last, response_data& out) {
  scanner s(first, last);
  const auto done = [&](bool matched) { return parse_result{matched, s.p, s.hit_end}; };
  const char* protocol = s.p;
  if (!s.literal("HTTP")) return done(false);
  out.protocol = make_range(protocol, s.p);
  if (!s.one('/') || !s.version(out.version) || !s.blanks()) return done(false);
  const char* digits = s.p;
  // Exactly three digits are taken, so the code is 0 to 999. Each is checked before the sum below
  // reads it.
  for (int i = 0; i < 3; ++i) {
    if (!s.one_if([](byte c) { return c >= '0' && c <= '9'; })) return done(false);
  }
  out.status_code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  // Blanks and reason may both be missing: "HTTP/1.1 204\r\n" matches with an empty reason.
  s.star_if(is_blank);
  const char* reason = s.p;
  s.star_if([](byte c) { return c >= 0x20; });
  out.reason = make_range(reason, s.p);
  if (!s.eol()) return done(false);
  s.header_lines(out.headers);
  return done(s.eol());
}

parse_result parse_generic_request(const char* first, const char* last, request_data& out) {
  scanner s(first, last);
  const auto done = [&](bool matched) { return parse_result{matched, s.p, s.hit_end}; };
  const char* method = s.p;
  // Digits and marks such as '-' pass beside the capitals; lower-case letters do not.
  if (!s.plus_if([](byte c) {
        return c >= 0x21 && c <= 0x7C && !(c >= 'a' && c <= 'z') && !is_separator(c);
      }))
    return done(false);
  out.method = make_range(method, s.p);
  if (!s.blanks()) return done(false);
  const char* uri = s.p;
  // Here the URI ends at its first blank, so "/a b" does not match, unlike in parse_request.
  if (!s.plus_if(is_visible)) return done(false);
  out.uri = make_range(uri, s.p);
  if (!s.blanks() || !s.literal("HTTP/") || !s.version(out.version) || !s.eol()) return done(false);
  s.header_lines(out.headers);
  return done(s.eol());
}

parse_result parse_chunk_size(const char* first, const char* last, chunk_data& out) {
  scanner s(first, last);
  const auto done = [&](bool matched) { return parse_result{matched, s.p, s.hit_end}; };
  std::uint64_t size = 0;
  bool any = false;
  // isxdigit needs a value in the range of unsigned char, which peek gives.
  while (!s.at_end() && std::isxdigit(s.peek())) {
    const byte c = s.peek();
    const unsigned digit = c <= '9' ? c - '0' : (lower_byte(static_cast<char>(c)) - 'a' + 10);
    size = size * 16 + digit;
    // Checked at every digit, so the 64-bit sum cannot overflow however many digits come. "1A"
    // gives 1, then 1 * 16 + 10 = 26; "100000000" fails at its ninth digit, with the stop in front
    // of it.
    if (size > 0xFFFFFFFFu) return done(false);
    ++s.p;
    any = true;
  }
  if (!any) return done(false);
  // Written before the rest of the line is parsed, so the size is there even when the line end is
  // still missing. A size of 0 matches here as well.
  out.size = static_cast<std::uint32_t>(size);
  s.star_if(is_blank);
  s.chunk_extension(out.extension);
  return done(s.eol());
}

parse_result parse_last_chunk(const char* first, const char* last, chunk_data& out) {
  scanner s(first, last);
  const auto done = [&](bool matched) { return parse_result{matched, s.p, s.hit_end}; };
  // Any number of zeros. "0A" gets past this step and fails at the line end.
  if (!s.plus_if([](byte c) { return c == '0'; })) return done(false);
  out.size = 0;
  s.star_if(is_blank);
  s.chunk_extension(out.extension);
  if (!s.eol()) return done(false);
  // Trailer fields, then the empty line. An empty line right after the last
  // chunk ends it: what follows may be the next message on the connection,
  // which must not be read as trailer fields.
  s.header_lines(out.trailers);
  return done(s.eol());
}

namespace {

void move_range(range& r, const char* from, const char* to) {
  // Keeps the offset from the start of the bytes. An unset range stays null; a set but empty one
  // moves too.
  if (r.set()) r.begin = to + (r.begin - from);
}

}  // namespace

// The order compares the bytes, which the copy shares: it holds.
void header_map::rebase(const char* from, const char* to) {
  for (value_type* entry = data(); entry != data() + size_; ++entry) {
    move_range(entry->first, from, to);
    move_range(entry->second, from, to);
  }
}

// Also fits records of parse_generic_request, whose unset protocol range is passed over.
void move_ranges(request_data& data, const char* from, const char* to) {
  for (range* r : {&data.protocol, &data.method, &data.uri, &data.version})
    move_range(*r, from, to);
  data.headers.rebase(from, to);
}

void move_ranges(response_data& data, const char* from, const char* to) {
  for (range* r : {&data.protocol, &data.version, &data.reason}) move_range(*r, from, to);
  data.headers.rebase(from, to);
}

const char* match_empty_lines(const char* first, const char* last) {
  scanner s(first, last);
  if (!s.eol()) return nullptr;
  // A failed round gives its bytes back: for "\r\n  GET" the answer points at the two spaces, not
  // at "GET".
  s.star([&] { return s.eol(); });
  return s.p;
}

const char* match_blanks(const char* first, const char* last) {
  scanner s(first, last);
  return s.blanks() ? s.p : nullptr;
}

const char* match_uri_and_blanks(const char* first, const char* last, const char** stop) {
  scanner s(first, last);
  const bool ok = s.plus_if(is_visible) && s.blanks();
  *stop = s.p;
  return ok ? s.p : nullptr;
}

const char* match_protocol_version(const char* first, const char* last, std::string_view protocol,
                                   const char** stop) {
  scanner s(first, last);
  range version;
  // For "HTXP" against "HTTP" the stop is at offset 2. The version is matched but not handed out.
  const bool ok = s.literal(protocol) && s.one('/') && s.version(version);
  *stop = s.p;
  return ok ? s.p : nullptr;
}

// Ignores case, while parse_request accepts its method names only in capitals.
std::uint32_t method_code(std::string_view method) {
  for (const auto& entry : kMethodCodes) {
    if (header_name_equal(entry.name, method)) return entry.code;
  }
  return 0;
}

}  // namespace http
