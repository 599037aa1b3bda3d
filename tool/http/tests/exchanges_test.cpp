// Real exchanges between Python's http.client and http.server, recorded on
// loopback by tests/data/record_exchanges.py, framed here and compared with
// what Python itself read from the same bytes. Python keeps every line of a
// repeated header; the framer keeps the first, which is what is compared.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "tool/http/analyzer.h"
#include "tool/http/message.h"
#include "tool/http/tests/test_support.h"

namespace http {
namespace {

using testing::Body;
using testing::FifoPairing;
using testing::Str;

struct Expected {
  std::string first;  // "request GET /x" or "response 200"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<Expected> ReadExpected(const std::string& path) {
  std::vector<Expected> out;
  std::istringstream lines(ReadFile(path));
  Expected current;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("request ", 0) == 0 || line.rfind("response ", 0) == 0) {
      current = Expected{line, {}, {}};
    } else if (line.rfind("header ", 0) == 0) {
      const std::size_t colon = line.find(": ");
      current.headers.emplace_back(line.substr(7, colon - 7), line.substr(colon + 2));
    } else if (line.rfind("body ", 0) == 0 || line == "body") {
      current.body = FromHex(line.size() > 5 ? line.substr(5) : "");
    } else if (line == "end") {
      out.push_back(current);
    }
  }
  return out;
}

// `in_place`: each piece is offered from a read buffer of its own, which is
// overwritten as soon as the framer has kept what it left.
std::vector<std::shared_ptr<message>> FrameAll(analyzer& framer, const std::string& bytes,
                                               std::size_t piece, bool in_place) {
  std::vector<std::shared_ptr<message>> out;
  std::shared_ptr<message> current;
  std::string read;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(piece, bytes.size() - at);
    if (in_place) {
      read.assign(bytes, at, n);
      framer.offer(read.data(), read.data() + read.size());
    } else {
      framer.append(bytes.data() + at, bytes.data() + at + n);
    }
    at += n;
    const bool end_of_stream = at == bytes.size();
    for (;;) {
      if (current && !current->complete()) {
        framer.continue_message(*current);
        if (!current->complete()) break;
      }
      current = framer.next_message(end_of_stream);
      if (!current) break;
      out.push_back(current);
    }
    if (in_place) {
      framer.keep_offered();
      read.assign(read.size(), '\xEE');
    }
  } while (at < bytes.size());
  return out;
}

std::string FirstLine(message& m) {
  if (auto* request = dynamic_cast<request_message*>(&m)) {
    return "request " + std::string(request->method().data()) + " " +
           std::string(request->uri().data());
  }
  message* inner = &m;
  if (auto* chunked = dynamic_cast<chunked_message*>(&m)) inner = chunked->inner().get();
  if (auto* request = dynamic_cast<request_message*>(inner)) return FirstLine(*request);
  return "response " + std::to_string(dynamic_cast<response_message&>(*inner).status_code());
}

// The size of the pieces, and whether they are framed where they lie.
class ExchangesTest : public platform::testing::HostRootTest,
                      public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(ExchangesTest, FramedMessagesEqualPythonsReading) {
  const std::string data = std::getenv("VELTA_TEST_DATA") ? std::getenv("VELTA_TEST_DATA") : "";
  ASSERT_FALSE(data.empty());
  for (const char* name : {"get", "post", "keepalive", "pipelined", "chunked", "head", "no_content",
                           "not_modified", "switching", "until_close"}) {
    SCOPED_TRACE(name);
    const std::string base = data + "/exchanges/" + name;
    const std::vector<Expected> expected = ReadExpected(base + ".expected");
    FifoPairing pairing;
    analyzer to_server(&pairing, 0, nullptr);
    analyzer to_client(&pairing, 1, nullptr);
    const auto [piece, in_place] = GetParam();
    auto messages = FrameAll(to_server, ReadFile(base + ".client"), piece, in_place);
    for (auto& m : FrameAll(to_client, ReadFile(base + ".server"), piece, in_place))
      messages.push_back(m);
    ASSERT_EQ(messages.size(), expected.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(expected[i].first);
      message& m = *messages[i];
      EXPECT_EQ(FirstLine(m), expected[i].first);
      for (const auto& [header, value] : expected[i].headers) {
        const auto ours = m.headers().get(header);
        ASSERT_TRUE(ours) << header;
        EXPECT_EQ(Str(*ours), value) << header;
      }
      EXPECT_EQ(Body(m), expected[i].body);
      // A body that lasts until the connection closes is never complete.
      if (std::string(name) != "until_close") {
        EXPECT_TRUE(m.complete());
      }
    }
    EXPECT_EQ(to_server.buffered(), 0u);
    EXPECT_EQ(to_client.buffered(), 0u);
  }
}

// Whole streams, and streams arriving in small pieces, copied into the
// framer or framed in place.
INSTANTIATE_TEST_SUITE_P(Pieces, ExchangesTest,
                         ::testing::Combine(::testing::Values(1u << 20, 7u, 1u),
                                            ::testing::Bool()));

}  // namespace
}  // namespace http
