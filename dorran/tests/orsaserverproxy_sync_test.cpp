// The synchronisation exchange as the fake central server reads it off the
// wire: the gzip stream Python inflates, its length, and the replies.
#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <string>

#include "dorran/orsaserverproxy.h"
#include "dorran/tests/central_server_fixture.h"
#include "logging/testing/capture_sink.h"

namespace VELTA::Agents {
namespace {

using web::json::value;

// Synchronisation bodies are posted through a client with chosen settings, and the proxy's reply
// is compared with what the server recorded of the request. Client comes first in each exchange,
// since it makes the proxy, applies the settings and hands out the HTTP client that
// PostSyncRequest needs. Control scripts the server's answers, and Records and LastRequestOf read
// back what arrived.
class SyncRequestTest : public OrsaServerProxyWireTest {
 protected:
  value Records() { return value::parse(Control("/records")); }
  // The header record of the last request of the route.
  value LastRequestOf(const std::string& route) {
    const value records = Records();
    // Later matches overwrite earlier ones, so the last one wins. Null remains if the route was
    // never requested, which callers assert against before reading fields.
    value found = value::null();
    for (const value& r : records.at("headers").as_array())
      if (r.at("route").as_string() == route) found = r;
    return found;
  }
  std::shared_ptr<OrsaServerProxy::HttpClient> Client(bool compressed) {
    Make();
    auto broker = Broker();
    // Set before ApplySettings, so that the client fetched afterwards is obtained under this
    // choice.
    broker->OrsaServer.Local.UseCompression = compressed;
    proxy_->ApplySettings(broker, nullptr, nullptr);
    return proxy_->GetHttpClient();
  }
};

// A body that compresses well, as task lists do.
std::string Body() {
  // Fifty near-identical items of 53 or 54 bytes plus 49 commas make 2739 bytes, repetitive enough
  // for the compression ratio checked below.
  std::string tasks;
  for (int i = 0; i < 50; ++i)
    tasks += std::string(i ? "," : "") + R"({"id":"task-)" + std::to_string(i) +
             R"(","state":"started","settingsVersion":7})";
  return std::string(R"({"agent":)") + kAgent + R"(,"tasks":[)" + tasks + "]}";
}

// A null encoding means the Content-Encoding header must be absent, not empty.
struct WireCase {
  bool compressed;
  const char* start;  // the first two bytes on the wire, in hexadecimal
  const char* encoding;
};

TEST_F(SyncRequestTest, TheServerReadsTheLoggedTextWhetherTheBodyIsGzippedOrPlain) {
  // 1f8b is the gzip magic; 7b22 is '{"'.
  for (const WireCase& c : {WireCase{true, "1f8b", "gzip"}, WireCase{false, "7b22", nullptr}}) {
    SCOPED_TRACE(c.compressed);
    auto client = Client(c.compressed);
    // Reset follows Client so that neither its setup nor the previous case adds to the records;
    // the reply is scripted after that.
    Control("/reset", "{}");
    Control("/taskActions", R"({"taskActions":{"start":[{"id":"a"}]}})");
    const std::string body = Body();
    const value reply = proxy_->PostSyncRequest(*client, L"tasks", body);
    EXPECT_EQ(reply.serialize(), R"({"taskActions":{"start":[{"id":"a"}]}})");

    const value records = Records();
    ASSERT_EQ(records.at("tasks").size(), 1u);
    // This is the text after any inflating, so it must equal the body in both cases; wireStart and
    // wireLength describe the raw bytes.
    EXPECT_EQ(records.at("tasks").at(0).at("text").as_string(), body);
    EXPECT_EQ(records.at("violations").size(), 0u) << records.at("violations").serialize();
    const value request = LastRequestOf("tasks");
    ASSERT_FALSE(request.is_null());
    EXPECT_EQ(request.at("path").as_string(), "/orsa/agent/v1/sensors/sensor-1/tasks");
    EXPECT_EQ(request.at("wireStart").as_string(), c.start);
    const value& headers = request.at("headers");
    const std::size_t wire = request.at("wireLength").as_number().to_uint64();
    EXPECT_EQ(headers.at("Content-Length").as_string(), std::to_string(wire));
    EXPECT_EQ(headers.at("Content-Type").as_string(), "application/json");
    EXPECT_EQ(headers.at("User-Agent").as_string(), "OrsaServer/4.0 (10.0; Win32; x64) VELTA/1.0");
    if (c.encoding) {
      EXPECT_EQ(headers.at("Content-Encoding").as_string(), c.encoding);
      EXPECT_LT(wire, body.size() / 4) << "the length sent is the compressed one";
    } else {
      EXPECT_FALSE(headers.has_field("Content-Encoding"));
      EXPECT_EQ(wire, body.size());
    }
  }
}

TEST_F(SyncRequestTest, TheApiPathAndQueryOfTheConnectAddressTheRequest) {
  // Set before Client, because the connect supplies the address. The path replaces the default
  // orsa/agent/v1/sensors/sensor-1 prefix, the route is appended, and the space in the query
  // travels as %20.
  Control("/api", R"({"apiVersion":"v1.2","apiPath":"base/s-9","apiQuery":"k=a b"})");
  auto client = Client(true);
  proxy_->PostSyncRequest(*client, L"tasks", "{}");
  const value request = LastRequestOf("tasks");
  ASSERT_FALSE(request.is_null()) << Records().serialize();
  EXPECT_EQ(request.at("target").as_string(), "/base/s-9/tasks?k=a%20b");
}

TEST_F(SyncRequestTest, AnotherStatusIsLoggedWithItsBodyAndAnswersNull) {
  auto client = Client(false);
  // The forced reply serves one request only. Its body "busy now" has 8 characters, the size in
  // the expected log line.
  Control("/force", R"({"route":"tasks","status":503,"body":"busy now","count":1})");
  logging::testing::ScopedCapture log("dorran");
  EXPECT_TRUE(proxy_->PostSyncRequest(*client, L"tasks", "{}").is_null());
  EXPECT_EQ(log->Count("200 \r\nPOST orsa/agent/v1/sensors/sensor-1/tasks HTTP/1.1, code=503, "
                       "size =8\r\nbusy now"),
            1u);
  // A 200 whose body is no JSON is the parser's error.
  Control("/force", R"({"route":"tasks","status":200,"body":"not json","count":1})");
  EXPECT_THROW(proxy_->PostSyncRequest(*client, L"tasks", "{}"), web::json::json_exception);
}

}  // namespace
}  // namespace VELTA::Agents
