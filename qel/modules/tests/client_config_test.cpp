// The cloud client's configuration file as written by hand.
#include "qel/modules/client_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qel::config::ClientConfig;

// Passes the text on as a pointer and a size, so the parser gets exactly the string's bytes and no
// terminator. The view borrows the caller's memory, which is enough because a temporary string
// argument lives until the call has returned.
bool Parse(const std::string& text, ClientConfig* out) {
  return qel::config::ParseClientConfig(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, out);
}

TEST(ClientConfig, TheFileGivesDiscoveryEndpointsPingIntervalAndTheTestTimeOut) {
  ClientConfig config;
  ASSERT_TRUE(Parse(R"(<?xml version="1.0"?>
<client>
  <discovery address="https://127.0.0.1:443/discovery"/>
  <endpoint host="127.0.0.1" port="4433"/>
  <endpoint host="cloud.example" port="443"/>
  <ping interval="60000"/>
  <test request_timeout="50"/>
</client>)",
                    &config));
  EXPECT_EQ(config.discovery, "https://127.0.0.1:443/discovery");
  // The size is asserted rather than expected: the lines below index elements 0 and 1, which must
  // not be read from a shorter vector. The endpoints are expected in the order of the file.
  ASSERT_EQ(config.endpoints.size(), 2u);
  EXPECT_EQ(config.endpoints[0].host, "127.0.0.1");
  EXPECT_EQ(config.endpoints[0].port, 4433);
  EXPECT_EQ(config.endpoints[1].host, "cloud.example");
  EXPECT_EQ(config.ping_interval_ms, 60000u);
  EXPECT_EQ(config.request_timeout_ms, 50u);
}

// Each row must be refused as a whole. The rows cover broken XML, a wrong root, document types
// with and without an external entity, and values outside their range: a port of 70000 does not
// fit the 1 to 65535 that an endpoint may have.
TEST(ClientConfig, MalformedFilesAndDocumentTypesLeaveTheConfigurationUntouched) {
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"not XML", "<client><endpoint"},
      {"another root", "<server/>"},
      {"a document type", "<!DOCTYPE client [<!ENTITY e \"x\">]><client/>"},
      {"an external entity",
       "<!DOCTYPE client [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><client>&e;</client>"},
      {"a port out of range", "<client><endpoint host=\"h\" port=\"70000\"/></client>"},
      {"a port of zero", "<client><endpoint host=\"h\" port=\"0\"/></client>"},
      {"a port with text", "<client><endpoint host=\"h\" port=\"44x\"/></client>"},
      {"an endpoint without host", "<client><endpoint port=\"1\"/></client>"},
      {"a negative interval", "<client><ping interval=\"-1\"/></client>"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientConfig config;
    // A marker set before parsing. A parser that cleared or filled its output before it had
    // accepted the whole file would lose it.
    config.discovery = "kept";
    EXPECT_FALSE(Parse(c.text, &config));
    EXPECT_EQ(config.discovery, "kept");
  }
}

}  // namespace

namespace {

TEST(ClientConfig, AnEndpointNameIsAHostAndADecimalPortOfOneTo65535) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:4433", true, "127.0.0.1", 4433},
      {"cloud.example:1", true, "cloud.example", 1},
      {"host:65535", true, "host", 65535},
      {"host:65536", false, "", 0},
      {"host:0", false, "", 0},
      {"host:", false, "", 0},
      {":443", false, "", 0},
      {"host", false, "", 0},
      {"host:44x", false, "", 0},
      {"host:+44", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both fields start with values that no accepted row contains, so a refused name must leave
    // "untouched" and 7 in place. The host and port columns of refused rows are not compared; for
    // "host:65536" the expected pair is the marker, not the empty host and 0.
    qel::config::Endpoint endpoint{"untouched", 7};
    EXPECT_EQ(qel::config::ParseHostPort(c.text, &endpoint), c.ok);
    EXPECT_EQ(endpoint.host, c.ok ? c.host : "untouched");
    EXPECT_EQ(endpoint.port, c.ok ? c.port : 7);
  }
}

}  // namespace
