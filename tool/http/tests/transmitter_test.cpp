#include "tool/http/transmitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/http/analyzer.h"
#include "tool/http/body_store.h"
#include "tool/http/http_log.h"
#include "tool/http/tests/test_support.h"
#include "tool/system/error.h"

namespace http {
namespace {

using testing::Str;

class RecordingSink : public sink {
 public:
  std::uint32_t send(std::uint32_t direction, const char* first, const char* end,
                     int flag) override {
    EXPECT_EQ(flag, 1);
    directions.push_back(direction);
    bytes.append(first, end);
    if (short_by) {
      platform::SetLastError(ERROR_BROKEN_PIPE);
      return static_cast<std::uint32_t>(end - first) - short_by;
    }
    return static_cast<std::uint32_t>(end - first);
  }
  std::vector<std::uint32_t> directions;
  std::string bytes;
  std::uint32_t short_by = 0;
};

class TransmitterTest : public platform::testing::HostRootTest {
 protected:
  std::shared_ptr<message> Frame(const std::string& text) {
    framer_.append(text.data(), text.data() + text.size());
    return framer_.next_message(false);
  }
  analyzer framer_;
};

TEST_F(TransmitterTest, SkipRules) {
  struct Case {
    const char* name;
    std::string header;
    bool skip;
  } cases[] = {
      {"event-stream with a parameter",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nContent-Length: "
       "3\r\n\r\n",
       false},
      {"event-stream",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 3\r\n\r\n", true},
      {"icy request", "GET /radio HTTP/1.1\r\nicy-metadata: 1\r\n\r\n", true},
      {"tunnelled request",
       "POST /t HTTP/1.1\r\nContent-Type: application/X-RTSP-Tunnelled\r\n\r\n", true},
      {"plain request", "POST /t HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
       false},
      {"chunked unlisted",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"unknown length", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", true},
      {"upper-case mpegurl",
       "HTTP/1.1 200 OK\r\nContent-Type: APPLICATION/X-MPEGURL\r\nContent-Length: 1\r\n\r\n", true},
      {"a listed name without a main type",
       "HTTP/1.1 200 OK\r\nContent-Type: mp2t\r\nContent-Length: 1\r\n\r\n", false},
      {"mixed replace",
       "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace\r\nContent-Length: 1\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Frame(c.header);
    ASSERT_TRUE(m);
    EXPECT_EQ(skip_application(*m).skip(), c.skip);
    framer_.next_message(false);
  }
}

TEST_F(TransmitterTest, SendsWholeMessagesThroughTheSinkAndHoldsThePendingCount) {
  RecordingSink out;
  std::atomic<long> pending{0};
  auto request = Frame("POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
  {
    auto sender = std::make_shared<transmitter>(&out, &pending, 0x1234, nullptr);
    EXPECT_EQ(pending, 1);
    async_request app(request, sender);
    EXPECT_EQ(app.connection_key(), 0x1234u);
    app.transmit_shared(app.message());
  }
  EXPECT_EQ(pending, 0);
  EXPECT_EQ(out.bytes, "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(out.directions, (std::vector<std::uint32_t>{0}));
  // Without a sink the checks still run and nothing is sent.
  transmitter none(nullptr, nullptr, 1, nullptr);
  none.transmit(*request);
}

TEST_F(TransmitterTest, RefusesIncompleteMessagesUnlessSkipped) {
  RecordingSink out;
  auto response = Frame("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
  ASSERT_FALSE(response->complete());
  response->set_id(0x2a);
  transmitter processed(&out, nullptr, 7, nullptr);
  {
    http_log();
    logging::testing::ScopedCapture capture("http");
    try {
      processed.transmit(*response);
      FAIL() << "sent";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "message is incomplete");
    }
    EXPECT_EQ(capture->lines(),
              std::vector<std::string>{
                  "200 tag(0x0000000000000007) transmit failed: message is incomplet, msgId=0x2a"});
  }
  EXPECT_TRUE(out.bytes.empty());

  read_range progress;
  const std::string header = Str(response->header_text());
  {
    logging::testing::ScopedCapture capture("http");
    transmitter skipped(&out, nullptr, 7, &progress);
    skipped.transmit(*response);
    EXPECT_EQ(capture->lines().back(),
              "500 tag(0x0000000000000007) incomplete data was transmitted [0, " +
                  std::to_string(header.size() + 5) + "] bytes to client, msgId=0x2a");
  }
  EXPECT_EQ(out.bytes, header + "01234");
  EXPECT_EQ(progress.offset, header.size() + 5);
  EXPECT_EQ(out.directions, (std::vector<std::uint32_t>{1}));
  // The next transmitter of the same message starts where this one stopped.
  const std::string rest = "56789";
  framer_.append(rest.data(), rest.data() + rest.size());
  framer_.continue_message(*response);
  transmitter next(&out, nullptr, 7, &progress);
  next.transmit(*response);
  EXPECT_EQ(out.bytes, header + "0123456789");
  EXPECT_EQ(progress.offset, header.size() + 10);
}

TEST_F(TransmitterTest, AShortSendRaisesTheWin32ErrorAndKeepsTheProgress) {
  RecordingSink out;
  out.short_by = 1;
  auto response = Frame("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  response->set_id(0x2a);
  read_range progress;
  transmitter sender(&out, nullptr, 7, &progress);
  http_log();
  logging::testing::ScopedCapture capture("http");
  try {
    sender.transmit(*response);
    FAIL() << "sent";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_BROKEN_PIPE);
    EXPECT_STREQ(e.file(), "tool\\http\\transmitter");
    EXPECT_EQ(e.line(), 63);
  }
  EXPECT_EQ(progress.offset, 0u);
  // The bytes of the block that did not go out whole, 16 a line.
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{
                "500 tag(0x0000000000000007) send block of 40 bytes to client, msgId=0x2a",
                "200 tag(0x0000000000000007) size of sended data less then size of packet, "
                "size=40, error=0x6d:\r\n"
                "48 54 54 50 2f 31 2e 31 20 32 30 30 20 4f 4b 0d  HTTP/1.1 200 OK.\r\n"
                "0a 43 6f 6e 74 65 6e 74 2d 4c 65 6e 67 74 68 3a  .Content-Length:\r\n"
                "20 32 0d 0a 0d 0a 6f 6b                           2....ok\r\n"}));
}

TEST_F(TransmitterTest, RespondSendsTheCanned502WithTheTextAsBody) {
  RecordingSink out;
  auto request = Frame("GET / HTTP/1.1\r\n\r\n");
  async_request app(request, std::make_shared<transmitter>(&out, nullptr, 9, nullptr));
  app.respond_ref(403, "<html>blocked</html>");
  EXPECT_EQ(out.bytes,
            "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 20\r\n"
            "Content-Type: text/html\r\nProxy-Connection: close\r\nServer: zrlw/10.0\r\n\r\n"
            "<html>blocked</html>");
  EXPECT_EQ(out.directions, (std::vector<std::uint32_t>{1}));
  auto empty = make_canned_response("");
  EXPECT_EQ(Str(*empty->headers().get("Content-Length")), "0");
  EXPECT_TRUE(empty->complete());
}

}  // namespace
}  // namespace http
