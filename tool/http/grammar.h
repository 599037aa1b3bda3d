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
#include <map>
#include <string>
#include <string_view>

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

// One entry per name: a later line with a name already present is not entered.
using header_map = std::map<range, range, header_name_less>;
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
