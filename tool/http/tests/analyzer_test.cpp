#include "tool/http/analyzer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "tool/http/body_store.h"
#include "tool/http/message.h"
#include "tool/http/tests/test_support.h"
#include "tool/web/io_data.h"
#include "tool/web/passthrough.h"

namespace http {
namespace {

using testing::Body;
using testing::FifoPairing;
using testing::Str;

class Recorder : public web::passthrough {
 public:
  void send_unprocessed(std::uint32_t direction, const char* first, const char* end) override {
    blocks.emplace_back(direction, std::string(first, end));
  }
  std::vector<std::pair<std::uint32_t, std::string>> blocks;
};

class AnalyzerTest : public platform::testing::HostRootTest {
 protected:
  void Feed(const std::string& bytes) { framer.append(bytes.data(), bytes.data() + bytes.size()); }
  std::uint32_t Length(message& m) {
    auto* chunked = dynamic_cast<chunked_message*>(&m);
    return chunked ? chunked->inner()->content_length()
                   : dynamic_cast<generic_message&>(m).content_length();
  }
  std::uint32_t Kind(message& m) { return dynamic_cast<web::io_property&>(m.body()).kind(); }

  FifoPairing pairing;
  Recorder recorder;
  analyzer framer{&pairing, 1, &recorder};
};

TEST_F(AnalyzerTest, FramesOneMessageAndKeepsTheNextOnesBytes) {
  Feed("GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nContent-Le");
  auto first = framer.next_message(false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->complete());
  EXPECT_EQ(Str(first->header_text()), "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(framer.buffered(), std::string("POST /b HTTP/1.1\r\nContent-Le").size());
  EXPECT_FALSE(framer.next_message(false));
  Feed("ngth: 6\r\n\r\nabc");
  auto second = framer.next_message(false);
  ASSERT_TRUE(second);
  EXPECT_EQ(Body(*second), "abc");
  EXPECT_FALSE(second->complete());
  EXPECT_EQ(framer.buffered(), 0u);
  Feed("defGET");
  framer.continue_message(*second);
  EXPECT_TRUE(second->complete());
  EXPECT_EQ(Body(*second), "abcdef");
  EXPECT_EQ(framer.buffered(), 3u);
  EXPECT_EQ(pairing.methods, (std::deque<std::uint32_t>{2, 4}));
}

TEST_F(AnalyzerTest, BodyLengthRules) {
  struct Case {
    const char* name;
    std::uint32_t request_method;  // pushed before the response (0: none)
    std::string response;
    std::uint32_t length;
    bool chunked;
  } cases[] = {
      {"HEAD answer with a length", 3, "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", 0, false},
      {"no length", 2, "HTTP/1.1 200 OK\r\nServer: s\r\n\r\n", kUnknownLength, false},
      {"connection established", 8, "HTTP/1.0 200 Connection ESTABLISHED\r\n\r\n", 0, false},
      {"204", 2, "HTTP/1.1 204 No Content\r\n\r\n", 0, false},
      {"304", 2, "HTTP/1.1 304 Not Modified\r\n\r\n", 0, false},
      {"101", 2, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 0, false},
      {"404 without length", 2, "HTTP/1.1 404 Not Found\r\n\r\n", kUnknownLength, false},
      {"length and chunked", 2,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n",
       kUnknownLength, true},
      {"chunked after another coding", 2,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", kUnknownLength, false},
      {"saturating length", 2, "HTTP/1.1 200 OK\r\nContent-Length:  99999999999\r\n\r\n",
       kUnknownLength, false},
      {"length with junk", 2, "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pairing.methods.clear();
    if (c.request_method) pairing.methods.push_back(c.request_method);
    Feed(c.response);
    auto m = framer.next_message(false);
    ASSERT_TRUE(m);
    EXPECT_EQ(Length(*m), c.length);
    EXPECT_EQ(dynamic_cast<chunked_message*>(m.get()) != nullptr, c.chunked);
    if (c.length == kUnknownLength) {
      EXPECT_EQ(Kind(*m), web::io_property::kFile);
      if (!c.chunked) {
        EXPECT_FALSE(m->complete());
      }
    } else if (c.length == 0) {
      EXPECT_TRUE(m->complete());
    }
    const auto* response = dynamic_cast<response_message*>(
        c.chunked ? dynamic_cast<chunked_message&>(*m).inner().get() : m.get());
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->request_method, c.request_method);
    // What the message did not take stays for the next one.
    framer.next_message(false);
  }
}

TEST_F(AnalyzerTest, EmptyLinesBeforeAnUnfinishedRequestAreDropped) {
  Feed("\r\n\nGET /x HT");
  EXPECT_FALSE(framer.next_message(false));
  EXPECT_EQ(framer.buffered(), 9u);
  Feed("TP/1.1\r\n\r\n");
  auto m = framer.next_message(false);
  ASSERT_TRUE(m);
  EXPECT_EQ(Str(m->header_text()), "GET /x HTTP/1.1\r\n\r\n");
}

TEST_F(AnalyzerTest, UnparsableBytesGoToThePassthroughBeforeTheNextRequest) {
  Feed("\x16\x03\x01 binary junk\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto m = framer.next_message(false);
  ASSERT_TRUE(m);
  EXPECT_EQ(Str(m->header_text()), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(recorder.blocks.size(), 1u);
  EXPECT_EQ(recorder.blocks[0].first, 1u);
  EXPECT_EQ(recorder.blocks[0].second, "\x16\x03\x01 binary junk\r\n");
  EXPECT_EQ(framer.buffered(), 0u);
}

TEST_F(AnalyzerTest, EndOfStreamCompletesAResponseHeaderWithOneLine) {
  Feed("HTTP/1.1 200 OK\r\nServer: s\r\n");
  EXPECT_FALSE(framer.next_message(false));
  auto m = framer.next_message(true);
  ASSERT_TRUE(m);
  EXPECT_EQ(Str(m->header_text()), "HTTP/1.1 200 OK\r\nServer: s\r\n");
  EXPECT_EQ(Str(*m->headers().get("server")), "s");
}

TEST_F(AnalyzerTest, GenericRequestsAndChunkedBodiesAcrossCalls) {
  Feed("FOO /x HTTP/1.1\r\n\r\n");
  auto foo = framer.next_message(false);
  ASSERT_TRUE(foo);
  // The message parses its text with the standard grammar, which does not
  // reach an unknown method's fields.
  EXPECT_EQ(std::string(dynamic_cast<request_message&>(*foo).method().data()), "");
  EXPECT_EQ(Str(foo->header_text()), "FOO /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(pairing.methods.back(), 0u);

  Feed("POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab");
  auto post = framer.next_message(false);
  ASSERT_TRUE(post);
  EXPECT_FALSE(post->complete());
  Feed("cd\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  framer.continue_message(*post);
  EXPECT_TRUE(post->complete());
  EXPECT_EQ(Body(*post), "abcd");
  auto get = framer.next_message(false);
  ASSERT_TRUE(get);
  EXPECT_EQ(Str(get->header_text()), "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(AnalyzerTest, BufferIsBounded) {
  const std::string block(analyzer::kBufferSize, 'G');
  framer.append(block.data(), block.data() + block.size() - 1);
  try {
    framer.append(block.data(), block.data() + 2);
    FAIL() << "appended";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "inmemory_cache::append() failed: max size exceeded");
  }
  EXPECT_EQ(framer.buffered(), analyzer::kBufferSize - 1);
}

// Offered bytes are framed where they lie; only what the framing left is
// copied into the buffer, so a read may hold more than the buffer would,
// and the framer never looks at a read again once it kept its rest.
TEST_F(AnalyzerTest, OfferedBytesAreFramedInPlaceAndOnlyTheirRestIsKept) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  std::string read;
  while (read.size() <= analyzer::kBufferSize) read += response;
  const std::size_t count = read.size() / response.size();
  read += "HTTP/1.1 200 OK\r\nContent-Le";
  framer.offer(read.data(), read.data() + read.size());
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    auto m = framer.next_message(false);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->complete());
    EXPECT_EQ(Body(*m), "abc");
  }
  EXPECT_FALSE(framer.next_message(false));
  EXPECT_EQ(framer.buffered(), std::string("HTTP/1.1 200 OK\r\nContent-Le").size());
  framer.keep_offered();
  read.assign(read.size(), 'x');
  // The rest waits in the buffer; the next read joins it there.
  const std::string next = "ngth: 5\r\n\r\nhello";
  framer.offer(next.data(), next.data() + next.size());
  auto last = framer.next_message(false);
  ASSERT_TRUE(last);
  EXPECT_EQ(Body(*last), "hello");
  EXPECT_EQ(framer.buffered(), 0u);
  framer.keep_offered();

  // A body that spans reads takes each of them straight from the read.
  const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 8\r\n\r\nabcd";
  framer.offer(head.data(), head.data() + head.size());
  auto post = framer.next_message(false);
  ASSERT_TRUE(post);
  EXPECT_FALSE(post->complete());
  framer.keep_offered();
  const std::string rest = "efghGET / HTTP/1.1\r\n\r\n";
  framer.offer(rest.data(), rest.data() + rest.size());
  framer.continue_message(*post);
  EXPECT_TRUE(post->complete());
  EXPECT_EQ(Body(*post), "abcdefgh");
  auto get = framer.next_message(false);
  ASSERT_TRUE(get);
  EXPECT_EQ(Str(get->header_text()), "GET / HTTP/1.1\r\n\r\n");
  framer.keep_offered();
  EXPECT_EQ(framer.buffered(), 0u);
}

TEST_F(AnalyzerTest, AnOfferedRestLargerThanTheBufferIsRefused) {
  // A request line that has not ended yet: nothing of it can be framed.
  const std::string read = "GET /" + std::string(analyzer::kBufferSize - 4, 'a');
  framer.offer(read.data(), read.data() + read.size());
  EXPECT_FALSE(framer.next_message(false));
  EXPECT_EQ(framer.buffered(), read.size());
  try {
    framer.keep_offered();
    FAIL() << "kept";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "inmemory_cache::append() failed: max size exceeded");
  }
  EXPECT_EQ(framer.buffered(), 0u);
  // An append keeps what an offer left first.
  const std::string part = "GET /a HT";
  framer.offer(part.data(), part.data() + part.size());
  Feed("TP/1.1\r\n\r\n");
  auto get = framer.next_message(false);
  ASSERT_TRUE(get);
  EXPECT_EQ(Str(get->header_text()), "GET /a HTTP/1.1\r\n\r\n");
}

// Framed bytes leave the buffer whole: a full buffer of pipelined messages
// gives back all their room, and each message's fields lie in its own header
// text, not in the buffer that is reused after it.
TEST_F(AnalyzerTest, FramedMessagesGiveBackTheirRoomAndKeepTheirOwnFields) {
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nServer: s\r\n\r\nabc";
  const std::string framed = request + response;
  const std::string tail = "GET /" + std::string(analyzer::kBufferSize - framed.size() - 5, 'p');
  Feed(framed + tail);
  auto get = framer.next_message(false);
  ASSERT_TRUE(get);
  EXPECT_EQ(framer.buffered(), response.size() + tail.size());
  auto ok = framer.next_message(false);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->complete());
  EXPECT_FALSE(framer.next_message(false));
  EXPECT_EQ(framer.buffered(), tail.size());
  Feed(std::string(framed.size(), 'q'));
  EXPECT_THROW(Feed("q"), std::out_of_range);
  EXPECT_EQ(framer.buffered(), analyzer::kBufferSize);

  const auto inside = [](const message& m, const range& r) {
    const std::vector<char>& text = m.header_text();
    return r.begin >= text.data() && r.begin + r.length <= text.data() + text.size();
  };
  const auto& asked = dynamic_cast<request_message&>(*get);
  EXPECT_EQ(asked.data().method.view(), "GET");
  EXPECT_EQ(asked.data().uri.view(), "/a");
  EXPECT_EQ(asked.data().version.view(), "1.1");
  EXPECT_EQ(std::string(asked.host().data()), "x");
  for (const range* r :
       {&asked.data().protocol, &asked.data().method, &asked.data().uri, &asked.data().version})
    EXPECT_TRUE(inside(asked, *r));
  const auto& answer = dynamic_cast<response_message&>(*ok);
  EXPECT_EQ(answer.status_code(), 200);
  EXPECT_EQ(answer.data().reason.view(), "OK");
  EXPECT_EQ(Str(*ok->headers().get("server")), "s");
  EXPECT_EQ(Body(*ok), "abc");
  std::vector<std::string> fields;
  for (const auto* data : {&asked.data().headers, &answer.data().headers}) {
    for (const auto& [name, value] : *data) {
      EXPECT_TRUE(inside(data == &answer.data().headers ? *ok : *get, name));
      EXPECT_TRUE(inside(data == &answer.data().headers ? *ok : *get, value));
      fields.push_back(name.str() + "=" + value.str());
    }
  }
  EXPECT_EQ(fields,
            (std::vector<std::string>{"Accept=*/*", "Host=x", "Content-Length=3", "Server=s"}));
}

TEST_F(AnalyzerTest, ChunkedJunkEndsTheMessageAndTheFramerResynchronises) {
  Feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto m = framer.next_message(false);
  ASSERT_TRUE(m);
  const std::string junk(4000, 'q');
  for (int i = 0; i < 5 && !m->complete(); ++i) {
    Feed(junk);
    framer.continue_message(*m);
  }
  EXPECT_TRUE(m->complete());
  EXPECT_EQ(framer.buffered(), junk.size());
  Feed("HTTP/1.1 204 No Content\r\n\r\n");
  auto next = framer.next_message(false);
  ASSERT_TRUE(next);
  EXPECT_EQ(Str(next->header_text()), "HTTP/1.1 204 No Content\r\n\r\n");
  ASSERT_FALSE(recorder.blocks.empty());
  EXPECT_EQ(recorder.blocks.back().second, junk);
}

TEST(AnalyzerDetect, VerdictsOnRequestStarts) {
  struct Case {
    std::string bytes;
    int verdict;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", header_complete},
      {"\r\n\r\nGET / HTTP/1.1\r\nA: b\r\n\r\n", header_complete},
      {"GET / HTTP/1.1\r\nA: b\r\n", undecided},
      {"ge", undecided},
      {"", undecided},
      {"GETX / HTTP/1.1\r\n", not_http},
      {"GET \r\n", not_http},
      {"GET / FOO\r\n", not_http},
      {"GET / HTTPX", not_http},
      {"HTTP/1.1 200 OK\r\n\r\n", not_http},
      {"\x16\x03\x01\x02", not_http},
      {"FOO / HTTP/1.1\r\n\r\n", not_http},
  };
  analyzer framer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(framer.detect(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.verdict);
  }
}

TEST(AnalyzerResync, DistanceToTheNextPlausibleStart) {
  struct Case {
    std::string bytes;
    std::size_t distance;
  } cases[] = {
      {"xxxxGET / HTTP/1.1\r\n", 4},
      {"xxxxHTTP/1.1 200 OK\r\n", 4},
      {"xxxxG", 5},  // a plausible start in the last byte is skipped too
      {"zzzz", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(resync_distance(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.distance);
  }
}

TEST(AnalyzerClone, KeepsThePairingButNotThePassthrough) {
  FifoPairing pairing, other;
  Recorder recorder;
  analyzer framer(&pairing, 0, &recorder);
  auto copy = framer.clone();
  EXPECT_EQ(copy->set_pairing(&other), &pairing);
  EXPECT_EQ(framer.set_pairing(nullptr), &pairing);
  const std::string junk = "junk\r\nGET / HTTP/1.1\r\n\r\n";
  copy->append(junk.data(), junk.data() + junk.size());
  EXPECT_TRUE(copy->next_message(false));
  EXPECT_TRUE(recorder.blocks.empty());
  EXPECT_EQ(other.methods.size(), 1u);
}

}  // namespace
}  // namespace http
