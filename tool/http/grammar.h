// The grammars that recognise HTTP message headers and chunk lines. They fill
// records of ranges into the parsed bytes (nothing is copied) and report
// whether they matched and where they stopped, with the ranges their actions
// filled before a failure: the framer judges unfinished headers from those.
//
// The parsers are recursive descent without backtracking out of a partly
// matched sequence: a literal consumes its bytes one by one up to the first
// mismatch, a repetition gives back only its failed last round, an option or
// an alternative gives back what it tried. A header line's action runs as soon
// as the line matched, even when the line end after it is still missing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// (begin, length) into parsed bytes; unset: null and 0.
struct range {
  const char* begin = nullptr;
  std::uint32_t length = 0;

  bool empty() const { return length == 0; }
  bool set() const { return begin != nullptr; }
  std::string_view view() const {
    return begin ? std::string_view(begin, length) : std::string_view();
  }
  std::string str() const { return std::string(view()); }
};

// Header names order ignoring case byte by byte; a name that is a prefix of
// another orders first.
struct header_name_less {
  bool operator()(const range& a, const range& b) const;
};
bool header_name_equal(std::string_view a, std::string_view b);

// The header lines of one parse, ordered by name (header_name_less), one
// entry per name: a later line with a name already present is not entered.
// A flat array: a header has a few lines, which the map holds in itself
// (more go to one block of their own), and a look-up is a binary search
// over them. The grammar adds the lines as they come and orders them once
// when the header lines end.
class header_map {
 public:
  using value_type = std::pair<range, range>;
  using const_iterator = const value_type*;
  using iterator = const_iterator;

  header_map() = default;
  header_map(const header_map& other) { *this = other; }
  header_map& operator=(const header_map& other);
  header_map(header_map&& other) noexcept { *this = std::move(other); }
  header_map& operator=(header_map&& other) noexcept;

  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  void swap(header_map& other) noexcept { std::swap(*this, other); }
  // The entry of this name (compared ignoring case), or end().
  const_iterator find(const range& name) const;

  // A line as it comes; `order` puts the lines added since in their place.
  void add(const range& name, const range& value);
  // Orders by name, keeping the first line of each name. Stable, so that
  // of lines whose names differ only in case the first stays.
  void order();
  // Every range moved by (to - from), the order kept: the ranges of a parse
  // moved onto a copy of the parsed bytes.
  void rebase(const char* from, const char* to);

 private:
  static constexpr std::size_t kInline = 8;
  const value_type* data() const { return spilled_ ? spill_.data() : inline_.items; }
  value_type* data() { return spilled_ ? spill_.data() : inline_.items; }

  // Room for the first lines, made only as lines come: a parse that finds
  // none costs nothing here.
  union slots {
    slots() {}
    value_type items[kInline];
  } inline_;
  // The lines once there are more than kInline.
  std::vector<value_type> spill_;
  std::size_t size_ = 0;
  bool spilled_ = false;
};

// The value of a header, or null when the map has no such name.
const range* find_header(const header_map& headers, std::string_view name);

struct request_data {
  range protocol;
  range method;
  range uri;
  range version;
  header_map headers;
};

struct response_data {
  range protocol;
  range version;
  std::int32_t status_code = 0;
  range reason;
  header_map headers;
};

struct chunk_data {
  std::uint32_t size = 0;
  range extension;
  header_map trailers;
};

struct parse_result {
  bool matched = false;
  const char* stop = nullptr;  // where consumption ended
  // Some rule looked for a byte past the end: more bytes could change the
  // outcome even where the parse stopped earlier (inside a trailer line).
  bool reached_end = false;
};

// Whole headers, each from `first` up to `last`; a match covers the final
// empty line.
parse_result parse_request(const char* first, const char* last, request_data& out);
parse_result parse_response(const char* first, const char* last, response_data& out);
// Any upper-case method name; the protocol range stays unset.
parse_result parse_generic_request(const char* first, const char* last, request_data& out);
// A chunk-size line with its line end.
parse_result parse_chunk_size(const char* first, const char* last, chunk_data& out);
// The last chunk, its trailer fields and the final empty line.
parse_result parse_last_chunk(const char* first, const char* last, chunk_data& out);

// The ranges of a parse moved onto a copy of the parsed bytes: `from` is
// where the parsed bytes begin, `to` where their copy begins.
void move_ranges(request_data& data, const char* from, const char* to);
void move_ranges(response_data& data, const char* from, const char* to);

// Pieces the framer uses to judge an unfinished request line. Each answers
// the end of what it matched, or null with *stop set where it failed.
// One or more line ends (spaces, CRs, one LF each).
const char* match_empty_lines(const char* first, const char* last);
// One or more spaces or tabs.
const char* match_blanks(const char* first, const char* last);
// A URI of the generic kind (bytes 0x21-0xFF) followed by blanks.
const char* match_uri_and_blanks(const char* first, const char* last, const char** stop);
// `protocol`, "/" and a version.
const char* match_protocol_version(const char* first, const char* last, std::string_view protocol,
                                   const char** stop);

// The method code of a method text (compared ignoring case); 0 for others.
std::uint32_t method_code(std::string_view method);

}  // namespace http
