#include "tool/http/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/http/analyzer.h"
#include "tool/http/body_store.h"
#include "tool/http/http_log.h"
#include "tool/http/tests/test_support.h"
#include "tool/web/io_data.h"
#include "tool/web/io_memory.h"

namespace http {
namespace {

using testing::Body;
using testing::Str;

std::string ReadWhole(message& m) {
  std::vector<char> out;
  m.read_out(nullptr, out);
  return Str(out);
}

class MessageTest : public platform::testing::HostRootTest {
 protected:
  std::shared_ptr<message> Frame(const std::string& text) {
    framer_ = std::make_unique<analyzer>();
    framer_->append(text.data(), text.data() + text.size());
    return framer_->next_message(false);
  }
  std::unique_ptr<analyzer> framer_;
};

TEST_F(MessageTest, CompleteFollowsTheContentLength) {
  auto empty = Frame("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->complete());
  auto unknown = Frame("HTTP/1.1 200 OK\r\n\r\nabc");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->complete());
  EXPECT_EQ(Body(*unknown), "abc");
  EXPECT_EQ(dynamic_cast<generic_message&>(*unknown).content_length(), kUnknownLength);
  auto sized = Frame("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n12");
  EXPECT_FALSE(sized->complete());
  EXPECT_EQ(sized->append_body("345678", "345678" + 6), 3u);
  EXPECT_TRUE(sized->complete());
  EXPECT_EQ(sized->append_body("9", "9" + 1), 0u);
  EXPECT_EQ(Body(*sized), "12345");
  EXPECT_EQ(sized->total_size(), sized->header_text().size() + 5);
}

TEST_F(MessageTest, HeaderChangesRebuildTheTextInNameOrder) {
  auto m = Frame("GET /x HTTP/1.1\r\nzeta: 1\r\nHost: h\r\nhost: second\r\n\r\n");
  ASSERT_TRUE(m);
  message_headers& headers = m->headers();
  EXPECT_FALSE(headers.add("HOST", "other"));
  EXPECT_EQ(Str(m->header_text()), "GET /x HTTP/1.1\r\nzeta: 1\r\nHost: h\r\nhost: second\r\n\r\n");
  headers.set("Accept", "*/*");
  EXPECT_EQ(Str(m->header_text()), "GET /x HTTP/1.1\r\nAccept: */*\r\nHost: h\r\nzeta: 1\r\n\r\n");
  EXPECT_EQ(Str(*headers.get("accept")), "*/*");
  EXPECT_FALSE(headers.get("missing"));
  EXPECT_TRUE(headers.remove("ZETA"));
  EXPECT_FALSE(headers.remove("zeta"));
  headers.replace("Host", "X-Host", "moved");
  EXPECT_EQ(Str(m->header_text()), "GET /x HTTP/1.1\r\nAccept: */*\r\nX-Host: moved\r\n\r\n");
  auto& request = dynamic_cast<request_message&>(*m);
  EXPECT_EQ(std::string(request.uri().data()), "/x");
  EXPECT_EQ(std::string(request.method().data()), "GET");
  EXPECT_EQ(request.method_code(), 2u);
  EXPECT_EQ(std::string(request.host().data()), "");

  std::vector<std::pair<std::string, std::string>> seen;
  for (auto e = headers.enumerate(); !e->at_end(); e->next()) seen.push_back(e->current());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"Accept", "*/*"},
                                                                    {"X-Host", "moved"}}));
  auto end = headers.enumerate();
  while (end->next()) {
  }
  EXPECT_EQ(end->current(), (std::pair<std::string, std::string>{}));
}

TEST_F(MessageTest, ARebuildThatDoesNotParseLeavesTheMessageUnchanged) {
  auto m = Frame("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::string before = Str(m->header_text());
  try {
    m->headers().set("", "x");  // a header line needs a name
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "header_traits<http::response_data>::assemble: failed");
  }
  EXPECT_EQ(Str(m->header_text()), before);
  EXPECT_TRUE(m->headers().get("Content-Length"));
  auto r = Frame("GET / HTTP/1.1\r\n\r\n");
  EXPECT_THROW(r->headers().add("(", "x"), std::runtime_error);
  EXPECT_EQ(Str(r->header_text()), "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(MessageTest, ResponseClassesCodingsAndRanges) {
  struct Case {
    std::string headers;
    std::uint32_t type;
    std::uint32_t coding;
    content_range_value range;
    const char* subtype;
  } cases[] = {
      {"Content-Type: Text/html; charset=utf-8\r\n",
       content_text,
       coding_none,
       {},
       "html; charset=utf-8"},
      {"Content-Type: image/png\r\nContent-Encoding: gzip\r\n",
       content_image,
       coding_gzip,
       {},
       "png"},
      {"Content-Encoding: GZIP\r\n", content_none, coding_none, {}, ""},
      {"Content-Encoding: x-compress\r\nContent-Type: plain\r\n",
       content_none,
       coding_compress,
       {},
       ""},
      {"Content-Encoding: deflate\r\nContent-Type: font/woff\r\n",
       content_none,
       coding_deflate,
       {},
       "woff"},
      {"Content-Range: bytes 0-99/1000\r\n", content_none, coding_none, {0, 99, 1000}, ""},
      {"Content-Range: bytes\r\n", content_none, coding_none, {}, ""},
      {"Content-Range: bytes 5-9\r\n", content_none, coding_none, {}, ""},
      // Numbers beyond 32 bits saturate, however long they are.
      {"Content-Range: bytes 7-4294967296/184467440737095516160\r\n",
       content_none,
       coding_none,
       {7, kNoLimit, kNoLimit},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    auto m = Frame("HTTP/1.1 206 Partial\r\nContent-Length: 0\r\n" + c.headers + "\r\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->content_type(), c.type);
    EXPECT_EQ(m->content_coding(), c.coding);
    const content_range_value r = m->content_range();
    EXPECT_EQ(r.first, c.range.first);
    EXPECT_EQ(r.last, c.range.last);
    EXPECT_EQ(r.total, c.range.total);
    EXPECT_EQ(std::string(dynamic_cast<generic_message&>(*m).content_subtype().data()), c.subtype);
  }
  auto request =
      Frame("GET / HTTP/1.1\r\nContent-Type: text/html\r\nContent-Range: bytes 1-2/3\r\n\r\n");
  EXPECT_EQ(request->content_type(), 0u);
  EXPECT_EQ(request->content_range().total, kNoLimit);
}

TEST_F(MessageTest, ReadOutWholeAndByRange) {
  auto m = Frame("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  const std::string header = Str(m->header_text());
  EXPECT_EQ(ReadWhole(*m), header + "0123456789");
  std::vector<char> out{'x'};
  read_range range{5, 0};
  ASSERT_TRUE(m->read_out(&range, out));
  EXPECT_EQ(Str(out), header.substr(0, 5));
  EXPECT_EQ(range.offset, 5u);
  range = {kNoLimit, static_cast<std::uint32_t>(header.size()) - 2};
  ASSERT_TRUE(m->read_out(&range, out));
  EXPECT_EQ(Str(out), "\r\n0123456789");
  EXPECT_FALSE(m->read_out(&range, out));
  EXPECT_TRUE(out.empty());
  range = {4, static_cast<std::uint32_t>(header.size()) + 3};
  ASSERT_TRUE(m->read_out(&range, out));
  EXPECT_EQ(Str(out), "3456");
}

TEST_F(MessageTest, LargeBodiesAreReadInPiecesAndSetBodyFollowsContentLength) {
  set_storage_settings({1, L""});
  std::string body(70000, 'b');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  auto m = Frame("HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n");
  std::wstring path;
  EXPECT_TRUE(dynamic_cast<web::io_property&>(m->body()).file_name(&path));
  for (std::size_t at = 0; at < body.size(); at += 9000)
    m->append_body(body.data() + at, body.data() + std::min(body.size(), at + 9000));
  EXPECT_TRUE(m->complete());
  EXPECT_EQ(ReadWhole(*m), Str(m->header_text()) + body);
  set_storage_settings({});

  auto replaced = std::make_unique<web::io_memory>(3);
  replaced->append("abc", 3);
  m->set_body(std::move(replaced));
  EXPECT_EQ(Str(*m->headers().get("Content-Length")), "3");
  EXPECT_TRUE(m->complete());
  auto without = Frame("HTTP/1.1 204 No Content\r\n\r\n");
  auto store = std::make_unique<web::io_memory>(2);
  store->append("zz", 2);
  without->set_body(std::move(store));
  EXPECT_FALSE(without->headers().get("Content-Length"));
}

TEST_F(MessageTest, ChunkedBodiesArriveInAnySplit) {
  const std::string header = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "5;ext=1\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
  for (std::size_t split = 0; split <= body.size(); ++split) {
    SCOPED_TRACE(split);
    auto m = Frame(header);
    ASSERT_TRUE(m);
    auto* chunked = dynamic_cast<chunked_message*>(m.get());
    ASSERT_NE(chunked, nullptr);
    for (const auto& [first, last] :
         {std::pair<std::size_t, std::size_t>{0, split}, {split, body.size()}}) {
      const char* p = body.data() + first;
      const char* end = body.data() + last;
      while (p < end) {
        const std::uint32_t n = m->append_body(p, end);
        if (n == 0) break;
        p += n;
      }
      EXPECT_EQ(p, end);
    }
    EXPECT_TRUE(m->complete());
    EXPECT_EQ(Body(*m), "helloabcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(chunked->chunks().size(), 2u);
  }
}

TEST_F(MessageTest, ChunkedReadOutFramesTheBodyAndEndsWithTrailers) {
  auto m = Frame("POST /u HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n");
  ASSERT_TRUE(m);
  const std::string body = "3\r\nabc\r\n0\r\nB-Trailer: 2\r\nA-Trailer: 1\r\n\r\nNEXT";
  EXPECT_EQ(m->append_body(body.data(), body.data() + body.size()), 6u);
  EXPECT_EQ(m->append_body(body.data() + 6, body.data() + body.size()), body.size() - 6 - 4);
  EXPECT_TRUE(m->complete());
  const std::string header = Str(m->header_text());
  EXPECT_EQ(ReadWhole(*m), header + "3\r\nabc\r\n0\r\nA-Trailer: 1\r\nB-Trailer: 2\r\n\r\n");

  // By range: the last chunk comes with the read that reaches the body's end,
  // and only once.
  read_range range{kNoLimit, 0};
  std::vector<char> out;
  ASSERT_TRUE(m->read_out(&range, out));
  EXPECT_EQ(Str(out), header + "3\r\nabc\r\n0\r\nA-Trailer: 1\r\nB-Trailer: 2\r\n\r\n");
  EXPECT_FALSE(m->read_out(&range, out));

  auto empty = Frame("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  ASSERT_TRUE(empty->complete());
  range = {kNoLimit, 0};
  ASSERT_TRUE(empty->read_out(&range, out));
  EXPECT_EQ(Str(out), Str(empty->header_text()) + "0\r\n\r\n");
  EXPECT_FALSE(empty->read_out(&range, out));

  auto written = Frame("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  auto& second = dynamic_cast<message2&>(*written);
  EXPECT_EQ(second.write_body("xyz", "xyz" + 3), 3u);
  EXPECT_EQ(ReadWhole(*written), Str(written->header_text()) + "3\r\nxyz\r\n0\r\n\r\n");
}

// A chunk line whose end lies in bytes of an earlier call: the call's count
// never exceeds its bytes, and data after the line is kept.
TEST_F(MessageTest, ChunkLinesEndingInEarlierBytesCountOnlyThisCallsBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    bool complete;
    const char* body;
    std::size_t handed_back;  // bytes of the last call not taken
  } cases[] = {
      {"last chunk before junk", std::string("0\n \rX:y\r\n\r\n"), true, "", 7},
      {"size line", std::string("3\n \rabc\r\n0\r\n\r\n"), false, " \ra0\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Frame("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::size_t i = 0;
    std::size_t back = 0;
    for (; i < c.bytes.size(); ++i) {
      if (m->complete()) {
        back += 1;
        continue;
      }
      const std::uint32_t n = m->append_body(c.bytes.data() + i, c.bytes.data() + i + 1);
      ASSERT_LE(n, 1u);
      if (n == 0) back += 1;
    }
    EXPECT_EQ(m->complete(), c.complete);
    EXPECT_EQ(Body(*m), c.body);
    EXPECT_EQ(back, c.handed_back);
  }
}

TEST_F(MessageTest, ChunkLineBufferIsBoundedAndGivesTheBytesBack) {
  auto m = Frame("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string garbage(4000, 'z');
  std::size_t taken = 0;
  for (int i = 0; i < 4; ++i)
    taken += m->append_body(garbage.data(), garbage.data() + garbage.size());
  EXPECT_EQ(taken, 16000u);
  EXPECT_FALSE(m->complete());
  http_log();
  logging::testing::ScopedCapture capture("http");
  EXPECT_EQ(m->append_body(garbage.data(), garbage.data() + garbage.size()), 0u);
  EXPECT_TRUE(m->complete());
  EXPECT_EQ(capture->Count("chunked message ended: no chunk line in 20000 bytes"), 1u);
  EXPECT_EQ(capture->Count("500 tag("), 1u);
  EXPECT_EQ(m->body_size(), 0u);
}

}  // namespace
}  // namespace http
