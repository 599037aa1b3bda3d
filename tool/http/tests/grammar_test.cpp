#include "tool/http/grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace http {
namespace {

std::string Text(const range& r) {
  return r.str();
}

struct Parsed {
  parse_result result;
  request_data data;
  std::size_t stop = 0;
};

Parsed Request(const std::string& text) {
  Parsed p;
  p.result = parse_request(text.data(), text.data() + text.size(), p.data);
  p.stop = static_cast<std::size_t>(p.result.stop - text.data());
  return p;
}

std::vector<std::pair<std::string, std::string>> Headers(const header_map& map) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : map) out.emplace_back(name.str(), value.str());
  return out;
}

TEST(RequestGrammar, MatchesAWholeHeaderWithRangesIntoTheText) {
  const std::string text = "GET /a/b?c=1 HTTP/1.1\r\nHost: example\r\nAccept:  */*\r\n\r\nBODY";
  const Parsed p = Request(text);
  ASSERT_TRUE(p.result.matched);
  EXPECT_EQ(p.stop, text.size() - 4);
  EXPECT_EQ(Text(p.data.method), "GET");
  EXPECT_EQ(Text(p.data.uri), "/a/b?c=1");
  EXPECT_EQ(Text(p.data.protocol), "HTTP");
  EXPECT_EQ(Text(p.data.version), "1.1");
  EXPECT_EQ(p.data.method.begin, text.data());
  EXPECT_EQ(Headers(p.data.headers), (std::vector<std::pair<std::string, std::string>>{
                                         {"Accept", "*/*"}, {"Host", "example"}}));
}

TEST(RequestGrammar, EdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    bool matched;
    const char* uri;
  } cases[] = {
      {"uri with inner blank", "GET /a b/c HTTP/1.0\r\n\r\n", true, "/a b/c"},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", false, ""},
      {"bare LF line ends", "POST /x HTTP/1.1\nA: b\n\n", true, "/x"},
      {"CR CR LF and blanks before it", "HEAD / HTTP/1.1  \r\r\nA: b \r\n\r\n", true, "/"},
      {"lone CR is no line end", "GET / HTTP/1.1\r\r", false, "/"},
      {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", false, "/"},
      {"PATCH", "PATCH /p HTTP/1.1\r\n\r\n", true, "/p"},
      {"last method of the list", "MKWORKSPACE /w HTTP/1.1\r\n\r\n", true, "/w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = Request(c.text);
    EXPECT_EQ(p.result.matched, c.matched);
    EXPECT_EQ(Text(p.data.uri), c.uri);
  }
  request_data generic;
  const std::string lower = "get / HTTP/1.1\r\n\r\n";
  EXPECT_FALSE(parse_generic_request(lower.data(), lower.data() + lower.size(), generic).matched);
}

TEST(RequestGrammar, BlankBeforeColonStaysInTheNameAndFoldedValuesKeepTheirLineEnd) {
  const std::string text =
      "GET / HTTP/1.1\r\nName :   value\r\nFolded: one\r\n two\r\nname: second\r\n\r\n";
  const Parsed p = Request(text);
  ASSERT_TRUE(p.result.matched);
  EXPECT_EQ(Headers(p.data.headers),
            (std::vector<std::pair<std::string, std::string>>{
                {"Folded", "one\r\n two"}, {"name", "second"}, {"Name ", "value"}}));
}

TEST(RequestGrammar, KeepsTheFirstLineOfANameAndOrdersShorterPrefixesFirst) {
  const std::string text =
      "GET / HTTP/1.1\r\nContent-Type: a\r\ncontent-type: b\r\nContent: c\r\nACCEPT: d\r\n"
      "Content-TYPE: e\r\nContent-Typo: f\r\n\r\n";
  const Parsed p = Request(text);
  ASSERT_TRUE(p.result.matched);
  EXPECT_EQ(Headers(p.data.headers),
            (std::vector<std::pair<std::string, std::string>>{
                {"ACCEPT", "d"}, {"Content", "c"}, {"Content-Type", "a"}, {"Content-Typo", "f"}}));
  for (const char* name : {"CONTENT-type", "Content-tYPE"}) {
    ASSERT_NE(find_header(p.data.headers, name), nullptr) << name;
    EXPECT_EQ(find_header(p.data.headers, name)->str(), "a") << name;
  }
  EXPECT_EQ(find_header(p.data.headers, "Missing"), nullptr);
}

// A value ends at the first CR or LF wherever it falls among the bytes
// before it, high bytes and blanks included.
TEST(RequestGrammar, ValuesOfEveryLengthEndAtTheirLineEnd) {
  for (const char* eol : {"\r\n", "\n", "  \r\r\n"}) {
    for (std::size_t length = 0; length <= 20; ++length) {
      SCOPED_TRACE(std::to_string(length) + " " + std::to_string(std::string(eol).size()));
      std::string value;
      for (std::size_t i = 0; i < length; ++i) value += "a\x80 \xFF\t\x0C~"[i % 7];
      // A value that starts with blanks loses them; keep its first byte visible.
      if (!value.empty()) value[0] = 'v';
      const std::string text =
          "GET / HTTP/1.1" + std::string(eol) + "X: " + value + eol + "Y: z" + eol + "\r\n";
      const Parsed p = Request(text);
      ASSERT_TRUE(p.result.matched) << p.stop;
      ASSERT_NE(find_header(p.data.headers, "X"), nullptr);
      // Everything from the first byte other than a space up to the line's
      // first CR or LF, blanks before it included.
      std::size_t start = text.find("X:") + 2;
      while (text[start] == ' ') ++start;
      EXPECT_EQ(find_header(p.data.headers, "X")->str(),
                text.substr(start, text.find_first_of("\r\n", start) - start));
      EXPECT_EQ(find_header(p.data.headers, "Y")->str().substr(0, 1), "z");
    }
  }
}

// Headers of many lines: the map holds a few in itself and more in a block,
// orders them all and keeps the first line of each name, and a copy or a
// move of it reads the same.
TEST(RequestGrammar, HeadersOfManyLinesAreOrderedOnceWithTheFirstOfEachName) {
  for (const int lines : {0, 1, 8, 9, 32, 33, 300}) {
    SCOPED_TRACE(lines);
    std::string text = "GET / HTTP/1.1\r\n";
    std::vector<std::pair<std::string, std::string>> expected;
    // Names in falling order, each with a later line of the same name in
    // another case.
    for (int i = lines - 1; i >= 0; --i) {
      const std::string name = "X-" + std::to_string(1000 + i);
      text += name + ": first" + std::to_string(i) + "\r\n";
      expected.insert(expected.begin(), {name, "first" + std::to_string(i)});
    }
    for (int i = 0; i < lines; i += 3) text += "x-" + std::to_string(1000 + i) + ": again\r\n";
    text += "\r\n";
    const Parsed p = Request(text);
    ASSERT_TRUE(p.result.matched);
    EXPECT_EQ(Headers(p.data.headers), expected);
    for (int i = 0; i < lines; ++i) {
      const range* value = find_header(p.data.headers, "x-" + std::to_string(1000 + i));
      ASSERT_NE(value, nullptr) << i;
      EXPECT_EQ(value->str(), "first" + std::to_string(i));
    }
    EXPECT_EQ(find_header(p.data.headers, "X-999"), nullptr);
    const header_map copy = p.data.headers;
    EXPECT_EQ(Headers(copy), expected);
    header_map moved = header_map(copy);
    header_map target;
    target = std::move(moved);
    EXPECT_EQ(Headers(target), expected);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move): a move leaves it empty
  }
}

// Unfinished headers: where each parse stopped and what it had filled.
TEST(RequestGrammar, UnfinishedHeadersReportStopAndFilledRanges) {
  struct Case {
    std::string text;
    std::size_t stop;
    const char* method;
    const char* uri;
    const char* protocol;
    const char* version;
    std::size_t headers;
  } cases[] = {
      {"GE", 0, "", "", "", "", 0},
      {"GET", 3, "GET", "", "", "", 0},
      {"GETX / HTTP/1.1", 3, "GET", "", "", "", 0},
      {"GET /pa", 7, "GET", "/pa", "", "", 0},
      {"GET / HTT", 9, "GET", "/ HTT", "", "", 0},
      {"GET / HTTPX", 10, "GET", "/", "HTTP", "", 0},
      {"GET / HTTP/1.1\r", 15, "GET", "/", "HTTP", "1.1", 0},
      {"GET / HTTP/1.1\r\nHost: ex", 16, "GET", "/", "HTTP", "1.1", 1},
      {"GET / HTTP/1.1\r\nHost: ex\r\n", 26, "GET", "/", "HTTP", "1.1", 1},
      {"GET / FOO\r\n", 9, "GET", "/ FOO", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = Request(c.text);
    EXPECT_FALSE(p.result.matched);
    EXPECT_EQ(p.stop, c.stop);
    EXPECT_EQ(Text(p.data.method), c.method);
    EXPECT_EQ(Text(p.data.uri), c.uri);
    EXPECT_EQ(Text(p.data.protocol), c.protocol);
    EXPECT_EQ(Text(p.data.version), c.version);
    EXPECT_EQ(p.data.headers.size(), c.headers);
  }
}

TEST(ResponseGrammar, StatusLinesAndUnfinishedOnes) {
  struct Case {
    std::string text;
    bool matched;
    std::size_t stop;
    std::int32_t status;
    const char* reason;
    const char* version;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", true, 25, 200, "OK", "1.1"},
      {"HTTP/1.0 404\r\n\r\n", true, 16, 404, "", "1.0"},
      {"HTTP/1.1 200 Connection established\n\n", true, 37, 200, "Connection established", "1.1"},
      {"HTTP/1.1 20", false, 11, 0, "", "1.1"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", false, 10, 0, "", "1.1"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", false, 23, 200, "OK", "1.1"},
      {"HTTX/1.1 200 OK", false, 3, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    response_data data;
    const parse_result r = parse_response(c.text.data(), c.text.data() + c.text.size(), data);
    EXPECT_EQ(r.matched, c.matched);
    EXPECT_EQ(static_cast<std::size_t>(r.stop - c.text.data()), c.stop);
    EXPECT_EQ(data.status_code, c.status);
    EXPECT_EQ(Text(data.reason), c.reason);
    EXPECT_EQ(Text(data.version), c.version);
  }
}

TEST(GenericRequestGrammar, TakesAnyUpperCaseMethodWithoutProtocolRange) {
  const std::string text = "FOO-BAR /x HTTP/2\r\nA: b\r\n\r\n";
  request_data data;
  ASSERT_TRUE(parse_generic_request(text.data(), text.data() + text.size(), data).matched);
  EXPECT_EQ(Text(data.method), "FOO-BAR");
  EXPECT_EQ(Text(data.uri), "/x");
  EXPECT_EQ(Text(data.version), "2");
  EXPECT_FALSE(data.protocol.set());
  EXPECT_EQ(method_code("FOO-BAR"), 0u);
  EXPECT_EQ(method_code("patch"), 52u);
  EXPECT_EQ(method_code("MkWorkspace"), 37u);
}

TEST(ChunkGrammar, SizeLinesLastChunksAndTrailers) {
  const std::string line = "1A;name=\"quoted value\"\r\n";
  chunk_data chunk;
  parse_result r = parse_chunk_size(line.data(), line.data() + line.size(), chunk);
  ASSERT_TRUE(r.matched);
  EXPECT_EQ(chunk.size, 26u);
  EXPECT_EQ(Text(chunk.extension), ";name=\"quoted value\"");
  EXPECT_EQ(r.stop, line.data() + line.size());

  struct Case {
    std::string text;
    bool matched;
    std::uint32_t size;
  } sizes[] = {{"ffffffff\r\n", true, 0xFFFFFFFFu},
               {"100000000\r\n", false, 0},
               {"a \n", true, 10},
               {"zz\r\n", false, 0},
               {"1A", false, 0}};
  for (const Case& c : sizes) {
    SCOPED_TRACE(c.text);
    chunk_data d;
    EXPECT_EQ(parse_chunk_size(c.text.data(), c.text.data() + c.text.size(), d).matched, c.matched);
    if (c.matched) {
      EXPECT_EQ(d.size, c.size);
    }
  }

  const std::string last = "000;x\r\nB-Trailer: 2\r\nA-Trailer: 1\r\n\r\nGET / HTTP/1.1";
  chunk_data end;
  r = parse_last_chunk(last.data(), last.data() + last.size(), end);
  ASSERT_TRUE(r.matched);
  EXPECT_EQ(static_cast<std::size_t>(r.stop - last.data()), last.find("GET"));
  EXPECT_EQ(Headers(end.trailers), (std::vector<std::pair<std::string, std::string>>{
                                       {"A-Trailer", "1"}, {"B-Trailer", "2"}}));
  // The message after a last chunk is never read as its trailer.
  const std::string pipelined = "0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n";
  chunk_data next;
  r = parse_last_chunk(pipelined.data(), pipelined.data() + pipelined.size(), next);
  ASSERT_TRUE(r.matched);
  EXPECT_EQ(static_cast<std::size_t>(r.stop - pipelined.data()), 5u);
  EXPECT_TRUE(next.trailers.empty());
  // Unfinished inside a trailer line: the parse stops at the line's start,
  // but it looked for more bytes.
  const std::string part = "0\r\nX: y";
  chunk_data partial;
  r = parse_last_chunk(part.data(), part.data() + part.size(), partial);
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.stop, part.data() + 3);
  EXPECT_TRUE(r.reached_end);
  const std::string wrong = "0\r\n\r";
  r = parse_last_chunk(wrong.data(), wrong.data() + wrong.size() - 1, partial);
  EXPECT_TRUE(r.reached_end);
  const std::string bad = "0x\r\n";
  r = parse_last_chunk(bad.data(), bad.data() + bad.size(), partial);
  EXPECT_FALSE(r.reached_end);
}

TEST(GrammarPieces, EmptyLinesBlanksAndProtocol) {
  const std::string text = "\r\n \n\r\r\nGET";
  EXPECT_EQ(match_empty_lines(text.data(), text.data() + text.size()), text.data() + 7);
  EXPECT_EQ(match_empty_lines(text.data() + 7, text.data() + text.size()), nullptr);
  const std::string blanks = " \t x";
  EXPECT_EQ(match_blanks(blanks.data(), blanks.data() + 4), blanks.data() + 3);
  const char* stop = nullptr;
  const std::string proto = "HTTP/1.1 ";
  EXPECT_EQ(match_protocol_version(proto.data(), proto.data() + proto.size(), "HTTP", &stop),
            proto.data() + 8);
  const std::string uri = "/x\r";
  EXPECT_EQ(match_uri_and_blanks(uri.data(), uri.data() + uri.size(), &stop), nullptr);
  EXPECT_EQ(stop, uri.data() + 2);
}

}  // namespace
}  // namespace http
