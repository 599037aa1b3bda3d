// The central-server proxy against the fake central server over real HTTPS
// on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dorran/dorran_log.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/tests/central_server_fixture.h"
#include "ipcclient/control_interface.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/registry/registry.h"
#include "platform/rpc/runtime.h"
#include "tool/certificates/openssl_identity.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/http/proxied_client.h"
#include "tool/http/testing/central_server.h"
#include "tool/http/testing/tinyproxy.h"
#include "tool/system/hex_string.h"
#include "tool/system/velta_error.h"

namespace VELTA::Agents {
namespace {

// GetHttpClient connects when there is no client yet and returns the same one afterwards. The fake
// server's records then show what really arrived, independently of what the proxy logged.
TEST_F(OrsaServerProxyWireTest, APinnedServerGetsTheConnectBodyWithTheUserAgent) {
  Make();
  auto broker = Broker();
  // Only the first server is ever tried.
  auto second = std::make_shared<Settings::ServerAddress>();
  second->Address = L"127.0.0.1";
  second->Port = 1;
  broker->OrsaServer.Local.Servers.push_back(second);
  logging::testing::ScopedCapture log("dorran");
  proxy_->ApplySettings(broker, nullptr, nullptr);
  auto client = proxy_->GetHttpClient();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(proxy_->GetHttpClient(), client) << "a connected client is kept";
  const std::string pem = ReadFile(dir_ + "/server.pem");
  // The pin appears in the log as the hex digits of the bytes in the settings, here the PEM text
  // itself and not the decoded certificate.
  EXPECT_EQ(
      log->Count("400 OrsaServer create http client: https://127.0.0.1:" + std::to_string(https_) +
                 "/\r\nuse client certificate : false\r\nuse pinned certificate : "
                 "true\r\npinned certificate     :" +
                 tool::to_hex_string(std::vector<std::uint8_t>(pem.begin(), pem.end()), true)),
      1u);
  const std::string records = Control("/records");
  EXPECT_NE(records.find("\"sensor\": \"sensor-1\""), std::string::npos) << records;
  EXPECT_NE(records.find("\"apiVersions\": [\"v1\", \"v1.1\", \"v1.2\"]"), std::string::npos);
  EXPECT_NE(records.find("\"User-Agent\": \"OrsaServer/4.0 (10.0; Win32; x64) VELTA/1.0\""),
            std::string::npos);
  EXPECT_EQ(records.find("Content-Encoding"), std::string::npos) << "connect is never gzipped";
  EXPECT_NE(records.find("\"violations\": []"), std::string::npos) << records;
  // The second search starts one character past the first hit, so it finds something only if the
  // server saw another connect.
  EXPECT_EQ(records.find("\"route\": \"connect\"", records.find("\"route\": \"connect\"") + 1),
            std::string::npos)
      << "one connect per client";
}

TEST_F(OrsaServerProxyWireTest, AnotherCertificateThanThePinIsRefusedAndNoClientIsKept) {
  // A self-signed certificate for the loopback address with a key of its own, so it can be decoded
  // as a pin but is not the one the server shows.
  Shell("cd " + dir_ +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem"
        " -subj /CN=127.0.0.1 -days 2 2>/dev/null");
  Make();
  logging::testing::ScopedCapture log("dorran");
  proxy_->ApplySettings(Broker("other.pem"), nullptr, nullptr);
  EXPECT_THROW(proxy_->GetHttpClient(), http::transport_error);
  EXPECT_GE(log->Count("OrsaServer certificate mismatched with pinned certificate"), 1u);
  // The mismatch ends the TLS handshake, so the connect request with the sensor's data never
  // reached the server.
  EXPECT_EQ(Control("/records").find("\"route\": \"connect\""), std::string::npos);
  // An undecodable pin matches no server.
  auto broker = Broker();
  // An undecodable pin does not switch pinning off: the connection fails as it does for a wrong
  // certificate.
  broker->OrsaServer.Local.PinnedCertificate = {'n', 'o', 'p', 'e'};
  proxy_->ApplySettings(broker, nullptr, nullptr);
  EXPECT_THROW(proxy_->GetHttpClient(), http::transport_error);
}

// With forced_status at 0, api is set as the "server" answer. Any other value makes it the whole
// body of a forced reply with that status.
struct ApiCase {
  const char* name;
  const char* api;  // extra members of "server", or a forced answer
  int forced_status;
  const char* version;
  const char* path;  // "" = the default path
  const char* query;
  int logged_level;
  const char* sent_query = nullptr;  // as later requests carry it; null: as given
};

class OrsaServerProxyApiTest : public OrsaServerProxyWireTest,
                               public ::testing::WithParamInterface<ApiCase> {};

TEST_P(OrsaServerProxyApiTest, TheServersChoiceSetsVersionPathAndQuery) {
  const ApiCase& c = GetParam();
  Make();
  // A first connect leaves a query that an answer without one keeps.
  Control("/api", R"({"apiQuery":"k=old"})");
  // This first client learns "k=old". The cases whose answer brings no query expect to find it
  // again after the second connect.
  proxy_->ApplySettings(Broker(), nullptr, nullptr);
  ASSERT_NE(proxy_->GetHttpClient(), nullptr);
  // The forced body is placed inside a JSON string, which is why the quotes in that case are
  // already escaped: {\"x\":1} arrives as {"x":1}, an answer without a "server" member.
  if (c.forced_status != 0)
    Control("/force", std::string(R"({"route":"connect","contentType":"application/json",)") +
                          R"("status":)" + std::to_string(c.forced_status) + R"(,"body":")" +
                          c.api + "\"}");
  else
    Control("/api", c.api);
  logging::testing::ScopedCapture log("dorran");
  // Applying settings again gives up the kept client, so the next GetHttpClient connects anew and
  // reads the answer set above.
  proxy_->ApplySettings(Broker(), nullptr, nullptr);
  ASSERT_NE(proxy_->GetHttpClient(), nullptr);
  EXPECT_EQ(proxy_->api_version(), platform::Utf8ToWide(c.version));
  // An empty path in a case stands for the default one, which ends in the sensor id.
  const std::wstring path =
      *c.path ? platform::Utf8ToWide(c.path) : std::wstring(L"orsa/agent/v1/sensors/sensor-1");
  EXPECT_EQ(proxy_->api_path(), path);
  // api_query keeps the server's text unencoded. Encoding happens only in the request path, so
  // "q=a b#c" is stored like that and sent as "q=a%20b%23c".
  EXPECT_EQ(proxy_->api_query(), platform::Utf8ToWide(c.query));
  const std::string line = std::to_string(c.logged_level) + " API: " + c.version +
                           ", path = " + platform::WideToUtf8(path) + ", query = " + c.query;
  EXPECT_EQ(log->Count(line), 1u) << line;
  // Later requests go below the path, with the query as their query.
  EXPECT_EQ(proxy_->RequestPath(L"tasks"),
            path + L"/tasks?" + platform::Utf8ToWide(c.sent_query ? c.sent_query : c.query));
  // A report's task id stays the one encoded segment it was made.
  EXPECT_EQ(proxy_->RequestPath(OrsaServerProxy::TaskResultPathBelow(L"a/b c")),
            path + L"/tasks/a%2Fb%20c/result?" +
                platform::Utf8ToWide(c.sent_query ? c.sent_query : c.query));
}

// A path that is refused, such as "../x" or an absolute URI, does not fail the connect. The
// default path is used, and the API line moves from level 400 to 300, as it also does for an
// answer without a "server" member.
INSTANTIATE_TEST_SUITE_P(
    Answers, OrsaServerProxyApiTest,
    ::testing::Values(
        ApiCase{"EmptyServer", R"({})", 0, "v1", "", "k=old", 400},
        ApiCase{"VersionOnly", R"({"apiVersion":"v1.2"})", 0, "v1.2", "", "k=old", 400},
        ApiCase{"All", R"({"apiVersion":"v1.1","apiPath":"a/b","apiQuery":"t=1&u=2"})", 0, "v1.1",
                "a/b", "t=1&u=2", 400},
        ApiCase{"NoServerMember", R"({\"x\":1})", 200, "v1", "", "k=old", 300},
        // The query cannot end the request line or start a fragment.
        ApiCase{"QueryEncoded", R"({"apiQuery":"q=a b#c"})", 0, "v1", "", "q=a b#c", 400,
                "q=a%20b%23c"},
        ApiCase{"ParentPath", R"({"apiPath":"../x"})", 0, "v1", "", "k=old", 300},
        ApiCase{"AbsoluteUri", R"({"apiPath":"http://h/x"})", 0, "v1", "", "k=old", 300}),
    [](const auto& info) { return std::string(info.param.name); });

// A subcode of 0 selects the other kind of error: a std::system_error whose value is the HTTP
// status itself, as with 401.
struct RefusalCase {
  int status;
  std::uint32_t subcode;  // 0: a system error
  const char* text;
};

TEST_F(OrsaServerProxyWireTest, RefusedConnectsRaiseTheirErrorsAndKeepNoClient) {
  static const RefusalCase kCases[] = {
      {400, 30, "ORSA server refused connection"},
      {406, 30, "ORSA server refused connection"},
      {413, 30, "ORSA server refused connection"},
      {505, 30, "ORSA server refused connection: incompatible API version"},
      {401, 0, "unable to get server's API version"},
  };
  Make();
  proxy_->ApplySettings(Broker(), nullptr, nullptr);
  for (const RefusalCase& c : kCases) {
    SCOPED_TRACE(c.status);
    // The count of 1 limits the forced answer to one connect, so each case gets its own status and
    // the final connect after the loop meets the normal answer.
    Control("/force", R"({"route":"connect","count":1,"status":)" + std::to_string(c.status) +
                          R"(,"body":"no"})");
    try {
      proxy_->GetHttpClient();
      ADD_FAILURE() << "no error";
    } catch (const ProductError& e) {
      // Comparing the subcode also catches the wrong kind of error: a ProductError for the 401
      // case would meet the expected 0 here.
      EXPECT_EQ(c.subcode, e.code());
      EXPECT_EQ(e.area(), 5u);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    } catch (const std::system_error& e) {
      // The opposite check: a system error is accepted only for the case that names no subcode.
      EXPECT_EQ(c.subcode, 0u);
      EXPECT_EQ(e.code().value(), c.status);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // Nothing was kept: the next request connects again.
  EXPECT_NE(proxy_->GetHttpClient(), nullptr);
}

// All three conditions end in the same code 30, so only the text tells a caller whether ORSA is
// off, has no server, or lacks a sensor id.
TEST_F(OrsaServerProxyWireTest, DisabledUnconfiguredOrWithoutSensorTheProxyRaisesSubcode30) {
  struct Case {
    const char* name;
    std::function<void(Settings::MessageBrokerSettings&)> change;
    std::wstring sensor;
    const char* text;
  };
  const Case cases[] = {
      {"Disabled", [](auto& b) { b.EnableOrsa.Local = false; }, L"s",
       "ORSA is disabled or not configured"},
      {"NoServers", [](auto& b) { b.OrsaServer.Local.Servers.clear(); }, L"s",
       "ORSA is disabled or not configured"},
      {"NoSensor", [](auto&) {}, L"", "cannot determine sensor id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sensor id is given when the proxy is made, so each case needs a new proxy and not just
    // new settings.
    Make(c.sensor);
    auto broker = Broker();
    c.change(*broker);
    proxy_->ApplySettings(broker, nullptr, nullptr);
    try {
      proxy_->GetHttpClient();
      ADD_FAILURE() << "no error";
    } catch (const ProductError& e) {
      EXPECT_EQ(e.code(), 30u);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// Writes the registry switch that overrules the settings: with 1 the specified proxy is not used
// even when UseProxy is on. It is set before ApplySettings in the tests.
void SetProxyDisabled(std::uint32_t value) {
  namespace reg = platform::registry;
  HKEY key = nullptr;
  ASSERT_EQ(
      reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment", 0,
                          reg::KEY_ALL_ACCESS, &key, nullptr),
      ERROR_SUCCESS);
  reg::SetDwordValue(key, L"DisableProxyORSA", value);
  reg::RegCloseKey(key);
}

// Both switches must agree. The proxy is used with UseProxy on and the registry value 0, and
// turning either one leads to a direct connection that still succeeds.
TEST_F(OrsaServerProxyWireTest, TheSpecifiedProxyIsUsedOnlyWhenAllowed) {
  http::testing::Tinyproxy tinyproxy(dir_);
  ASSERT_NE(tinyproxy.port(), 0);
  struct Case {
    const char* name;
    bool use_proxy;
    std::uint32_t disabled;
    bool through_proxy;
  };
  const Case cases[] = {
      {"Allowed", true, 0, true},
      {"UseProxyOff", false, 0, false},
      {"DisabledByRegistry", true, 1, false},
  };
  auto connection = std::make_shared<Settings::ConnectionSettings>();
  connection->Options.Local.ProxyUsage = Settings::ProxyUsageType::Manual;
  connection->Options.Local.ProxySettings.Server = L"127.0.0.1";
  connection->Options.Local.ProxySettings.Port = tinyproxy.port();
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetProxyDisabled(c.disabled);
    // One proxy process serves all cases and its counter keeps rising, so a case is judged by the
    // growth during its own connect.
    const std::size_t before = tinyproxy.Requests();
    auto broker = Broker();
    broker->OrsaServer.Local.UseProxy = c.use_proxy;
    logging::testing::ScopedCapture log("dorran");
    proxy_->ApplySettings(broker, connection, nullptr);
    ASSERT_NE(proxy_->GetHttpClient(), nullptr);
    EXPECT_EQ(tinyproxy.Requests() > before, c.through_proxy);
    EXPECT_EQ(log->Count(std::string("OrsaServer used proxy: specified=") +
                         (c.through_proxy ? "true" : "false")),
              1u);
  }
}

Settings::HostProxyInfo HostProxy(std::wstring host, std::uint32_t port, bool detect = false) {
  Settings::HostProxyInfo info;
  info.ProxyHost = std::move(host);
  info.ProxyPort = port;
  info.UseAutoDetect = detect;
  return info;
}

// Names a user and leaves the password empty, which is what the case with the unanswered 407
// needs.
Settings::UserCredentials User(std::wstring name) {
  Settings::UserCredentials user;
  user.Username = std::move(name);
  return user;
}

// The open proxy lets requests through, and the guarded one asks for "u" and "p". Watching both
// counters shows which of them was contacted, or that neither was.
TEST_F(OrsaServerProxyWireTest, AutomaticModeTakesTheProxyProvidersHostAndAsksItOn407) {
  http::testing::Tinyproxy open_proxy(dir_ + "/open");
  http::testing::Tinyproxy guarded(dir_ + "/guarded", "u", "p");
  ASSERT_NE(open_proxy.port(), 0);
  ASSERT_NE(guarded.port(), 0);
  struct Case {
    const char* name;
    Settings::HostProxyInfo info;
    Settings::UserCredentials auth;
    http::testing::Tinyproxy* through;  // null: direct
    const char* line;
    bool refused;  // the proxy's 407 stays
  };
  // A proxy is used only when the provider names a host. With nothing named, or with detection
  // alone, the client connects directly. In the last case the guarded proxy is reached, but the
  // user without a password cannot answer its 407.
  const Case cases[] = {
      {"ProviderHost",
       HostProxy(L"127.0.0.1", open_proxy.port()),
       {},
       &open_proxy,
       "400 OrsaServer using auto detect proxy. \nUseAutoDetect: false",
       false},
      {"NothingNamed",
       {},
       {},
       nullptr,
       "400 OrsaServer using auto detect proxy. \nUseAutoDetect: false",
       false},
      {"DetectionOnly",
       HostProxy(L"", 0, true),
       {},
       nullptr,
       "300 OrsaServer using auto detect proxy. No proxy host is named",
       false},
      {"AskedWithoutPassword", HostProxy(L"127.0.0.1", guarded.port()), User(L"u"), &guarded,
       "300 OrsaServer using auto detect proxy. Can not resolved user credential", true},
  };
  auto connection = std::make_shared<Settings::ConnectionSettings>();
  connection->Options.Local.ProxyUsage = Settings::ProxyUsageType::AutoDetect;
  SetProxyDisabled(0);
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<Settings::ProxyProviderSettings>();
    provider->ActiveProxy.Local.Info = c.info;
    provider->ActiveProxy.Local.Auth = c.auth;
    auto broker = Broker();
    broker->OrsaServer.Local.UseProxy = true;
    const std::size_t open_before = open_proxy.Requests(), guarded_before = guarded.Requests();
    logging::testing::ScopedCapture log("dorran");
    proxy_->ApplySettings(broker, connection, provider);
    if (c.refused) {
      // The tunnel stays refused: no client is kept.
      EXPECT_THROW(proxy_->GetHttpClient(), http::transport_error);
    } else {
      EXPECT_NE(proxy_->GetHttpClient(), nullptr);
    }
    // A null through matches neither proxy, so for a direct case both counters must stand still.
    EXPECT_EQ(open_proxy.Requests() > open_before, c.through == &open_proxy);
    EXPECT_EQ(guarded.Requests() > guarded_before, c.through == &guarded);
    EXPECT_GE(log->Count(c.line), 1u) << c.line;
  }
}

// Encodes without line breaks, so the result can be compared with the output of "base64 -w0" and
// with the server's records.
std::string Base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < size; i += 3) {
    // Three bytes form a 24-bit number that is cut into four groups of 6 bits, with missing bytes
    // counted as zero. The single byte 0x4D gives 0x4D0000, whose groups 19 and 16 are "T" and
    // "Q", and padding makes it "TQ==".
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) |
                            (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < size ? data[i + 2] : 0);
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    text += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    text += i + 2 < size ? kAlphabet[n & 63] : '=';
  }
  return text;
}

// The server demands a certificate of the test authority or the proxy's own.
class OrsaServerProxyCertificateTest : public OrsaServerProxyWireTest {
 protected:
  bool DemandsClientCertificate() const override { return true; }
  // The order matters. The proxy must exist before its own certificate can be exported, and the
  // file of accepted clients must be complete before the server is started with it.
  void SetUp() override {
    OrsaServerProxyWireTest::SetUp();
    Make();
    const auto& own = proxy_->default_client_certificate();
    ASSERT_NE(own, nullptr);
    {
      std::ofstream der(dir_ + "/own.der", std::ios::binary);
      der.write(reinterpret_cast<const char*>(own->pbCertEncoded), own->cbCertEncoded);
    }
    own_ = Base64(own->pbCertEncoded, own->cbCertEncoded);
    http::testing::MakeClientAuthority(dir_);
    // The first command creates clients.pem with the proxy's own certificate, and the second
    // appends the authority that MakeClientAuthority has just made. The server thus accepts either
    // kind.
    Shell("cd " + dir_ +
          " && openssl x509 -inform DER -in own.der > clients.pem && cat ca.pem >> clients.pem");
    StartServer(dir_ + "/clients.pem");
  }
  // Base64 of the PKCS #12 file, as the settings carry it.
  std::vector<std::uint8_t> Pkcs12(const std::string& file) {
    // The option -w0 keeps the text on one line. Its characters are returned as bytes and are not
    // decoded, since the settings hold the Base64 form.
    const std::string text = Shell("base64 -w0 " + dir_ + "/" + file);
    return {text.begin(), text.end()};
  }
  // Collects one line for each record with a certificate, so two presentations would give two
  // lines and an empty result means none was presented. Callers therefore compare with the
  // expected text plus a newline.
  std::string PresentedCertificates() {
    const std::string records = Control("/records");
    std::string found;
    const std::string key = "\"clientCertificate\": \"";
    for (std::size_t at = records.find(key); at != std::string::npos;
         at = records.find(key, at + 1)) {
      const std::size_t from = at + key.size();
      found += records.substr(from, records.find('"', from) - from) + "\n";
    }
    return found;
  }
  std::string own_;
};

TEST_F(OrsaServerProxyCertificateTest, TheOwnCertificateIsPresentedAndTheNextProxyFindsIt) {
  proxy_->ApplySettings(Broker(), nullptr, nullptr);
  ASSERT_NE(proxy_->GetHttpClient(), nullptr);
  EXPECT_EQ(PresentedCertificates(), own_ + "\n");
  logging::testing::ScopedCapture log("dorran");
  // The second proxy must find the stored certificate and not create another. The server was told
  // to accept the first one's bytes, so a new certificate would be turned away.
  Make();
  ASSERT_NE(proxy_->default_client_certificate(), nullptr);
  EXPECT_EQ(Base64(proxy_->default_client_certificate()->pbCertEncoded,
                   proxy_->default_client_certificate()->cbCertEncoded),
            own_);
  EXPECT_EQ(log->Count("Default orsaServer client certificate 'Lumetrica Ostrel Agent Proxy' "
                       "has been found"),
            1u);
  EXPECT_EQ(log->Count("has been created"), 0u);
}

TEST_F(OrsaServerProxyCertificateTest,
       AConfiguredPkcs12IsPresentedInsteadAndItsFailuresStopTheClient) {
  struct Case {
    const char* name;
    const char* file;   // null: a text that is no PKCS #12
    const char* error;  // null: connects
    // The least number of password buffers that must be wiped. The corrupted file asks for none,
    // because no password is required before that failure.
    std::size_t wipes;
  };
  const Case cases[] = {
      {"Imported", "client.p12", nullptr, 1},
      {"WrongPassword", "secret.p12", "Password for client certificate is requeried", 1},
      {"Corrupted", nullptr, "PKCS#12 is corrupted", 0},
  };
  const std::string client =
      Shell("openssl x509 -in " + dir_ + "/client.pem -outform DER | base64 -w0");
  ASSERT_FALSE(client.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the server's records, as PresentedCertificates would otherwise return the certificate
    // of the case before.
    Control("/reset", "{}");
    std::vector<std::wstring> wiped;
    // The observer copies each buffer it is shown, so its content can be checked after the proxy
    // has let go of it.
    OrsaServerProxy::ObservePasswordWipes(
        [&](std::wstring_view buffer) { wiped.emplace_back(buffer); });
    auto broker = Broker();
    broker->OrsaServer.Local.UseClientPinnedCertificate = true;
    if (c.file)
      broker->OrsaServer.Local.ClientPinnedCertificate = Pkcs12(c.file);
    else
      broker->OrsaServer.Local.ClientPinnedCertificate = {'n', 'o', 'p', 'e'};
    proxy_->ApplySettings(broker, nullptr, nullptr);
    if (c.error) {
      try {
        proxy_->GetHttpClient();
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        // The whole text is compared, so the spelling in the table has to stay the same as the one
        // the proxy raises.
        EXPECT_STREQ(e.what(), c.error);
      }
      // The failure comes before any client exists. The proxy must not fall back to its own
      // certificate, which this server would accept.
      EXPECT_EQ(PresentedCertificates(), "");
    } else {
      ASSERT_NE(proxy_->GetHttpClient(), nullptr);
      EXPECT_EQ(PresentedCertificates(), client + "\n");
    }
    // The observer refers to wiped, which ends with this round of the loop, so it is removed
    // before that.
    OrsaServerProxy::ObservePasswordWipes(nullptr);
    EXPECT_GE(wiped.size(), c.wipes);
    for (const std::wstring& buffer : wiped)
      EXPECT_EQ(buffer.find_first_not_of(L'\0'), std::wstring::npos)
          << "a password left in the clear";
  }
}

// The TLS library's back end of systems older than 6.0.
struct OlderWindows {
  // Changes just the version of the current identity, to 5.1. The destructor undoes it even when a
  // test stops at an ASSERT.
  OlderWindows() {
    auto identity = platform::GetOsIdentity();
    identity.major_version = 5;
    identity.minor_version = 1;
    platform::SetOsIdentity(identity);
  }
  ~OlderWindows() { platform::ResetOsIdentity(); }
};

// The main service's side of the product key: its settings key answered
// over the control interface, and what it encrypts with it.
class ProductKey {
 public:
  // The folder has to exist before the key store gets its file in it, and the crypto provider
  // needs the store. The control server is given the protected key last, so the proxy under test
  // can decrypt what Encrypt produces.
  ProductKey() {
    EXPECT_EQ(platform::fs::CreateDirectories(L"C:\\ProgramData\\Velta\\Data"), ERROR_SUCCESS);
    server_ = std::make_unique<VELTA::testing::ScriptedControlServer>();
    store_ = std::make_unique<BL::FileCryptKeyPairStore>(
        L"C:\\ProgramData\\Velta\\Data\\CryptKeyPairSettings.bin");
    service_ = std::make_unique<BL::CryptoProvider>(*store_);
    server_->Answer<ControlRpc::GetPrivateCryptoKeyForSettingsProtected>(
        0, ControlRpc::BytesArg{service_->GetProtectedPrivateKey()});
  }
  // The provider was built on a reference to the store, so it goes first. The control server is
  // stopped before the RPC runtime it answers through is reset.
  ~ProductKey() {
    service_.reset();
    server_.reset();
    platform::rpc::testing::ResetRuntime();
  }
  // The password as the settings carry it: its UTF-16 text encrypted.
  std::vector<std::uint8_t> Encrypt(const std::wstring& password) const {
    // The bytes are UTF-16 little-endian without a terminator added here, so the length of the
    // encrypted text is that of the password alone.
    const std::vector<std::uint8_t> clear = platform::Utf16LeEncode(password);
    return service_->Encrypt(tool::secure_buffer(clear.data(), clear.size()));
  }

 private:
  std::unique_ptr<VELTA::testing::ScriptedControlServer> server_;
  std::unique_ptr<BL::FileCryptKeyPairStore> store_;
  std::unique_ptr<BL::CryptoProvider> service_;
};

TEST_F(OrsaServerProxyWireTest, AnEncryptedProxyPasswordReachesTheProxyAndNeverTheLog) {
  ProductKey key;
  http::testing::Tinyproxy tinyproxy(dir_, "agent", "pr0xy-pass");
  ASSERT_NE(tinyproxy.port(), 0);
  SetProxyDisabled(0);
  auto connection = std::make_shared<Settings::ConnectionSettings>();
  // A reference into the shared settings, so a password set in the loop is seen by the next
  // ApplySettings without building the connection again.
  auto& options = connection->Options.Local;
  options.ProxyUsage = Settings::ProxyUsageType::Manual;
  options.ProxySettings.Server = L"127.0.0.1";
  options.ProxySettings.Port = tinyproxy.port();
  options.ProxySettings.Authentication.Type = 1;
  options.ProxySettings.Authentication.User = L"agent";
  auto broker = Broker();
  broker->OrsaServer.Local.UseProxy = true;
  Make();
  // Opened outside the loop, so the checks at the end cover the accepted password and the refused
  // one together.
  logging::testing::ScopedCapture log("dorran");
  struct Case {
    const char* name;
    std::wstring password;
    bool reaches;
  };
  for (const Case& c : {Case{"Right", L"pr0xy-pass", true}, Case{"Wrong", L"other", false}}) {
    SCOPED_TRACE(c.name);
    options.ProxySettings.Authentication.Password = key.Encrypt(c.password);
    proxy_->ApplySettings(broker, connection, nullptr);
    if (c.reaches)
      EXPECT_NE(proxy_->GetHttpClient(), nullptr);
    else
      EXPECT_THROW(proxy_->GetHttpClient(), http::transport_error);
  }
  // One line for each of the two cases. The user name is meant to be logged, and the password is
  // not.
  EXPECT_EQ(log->Count("OrsaServer using proxy: uri=http://127.0.0.1:" +
                       std::to_string(tinyproxy.port()) + "/, username=agent"),
            2u);
  EXPECT_EQ(log->Count("pr0xy-pass"), 0u);
  // The search takes the text anywhere in a line, so no log message written during this test may
  // contain the word "other" for another reason.
  EXPECT_EQ(log->Count("other"), 0u);
}

TEST_F(OrsaServerProxyCertificateTest, APkcs12WithItsEncryptedPasswordIsPresented) {
  ProductKey key;
  const std::string client =
      Shell("openssl x509 -in " + dir_ + "/client.pem -outform DER | base64 -w0");
  // The same file and encrypted password go through both back ends, and the server must see the
  // same certificate from each.
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "TLS library" : "certificate store");
    // The optional lets the older identity begin in the second round only and ends it with that
    // round, before the product key is taken down.
    std::optional<OlderWindows> system;
    if (older) system.emplace();
    Control("/reset", "{}");
    auto broker = Broker();
    broker->OrsaServer.Local.UseClientPinnedCertificate = true;
    broker->OrsaServer.Local.ClientPinnedCertificate = Pkcs12("secret.p12");
    broker->OrsaServer.Local.ClientPKCS12Password = key.Encrypt(L"secret");
    proxy_->ApplySettings(broker, nullptr, nullptr);
    ASSERT_NE(proxy_->GetHttpClient(), nullptr);
    EXPECT_EQ(PresentedCertificates(), client + "\n");
  }
}

// On this back end a verify callback compares the server's certificate with the pin and logs
// either result, so both lines are expected here, one for each pin.
TEST_F(OrsaServerProxyWireTest,
       BelowWindows6OnlyThePinnedLeafPassesAndAnUndecodablePinBuildsNoClient) {
  OlderWindows older;
  Shell("cd " + dir_ +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem"
        " -subj /CN=127.0.0.1 -days 2 2>/dev/null");
  Make();
  logging::testing::ScopedCapture log("dorran");
  proxy_->ApplySettings(Broker(), nullptr, nullptr);
  EXPECT_NE(proxy_->GetHttpClient(), nullptr);
  EXPECT_GE(log->Count("400 OrsaServer verify_callback: server certificate matches"), 1u);
  proxy_->ApplySettings(Broker("other.pem"), nullptr, nullptr);
  EXPECT_THROW(proxy_->GetHttpClient(), http::transport_error);
  EXPECT_GE(log->Count("300 OrsaServer verify_callback: server certificate doesn't match"), 1u);
  auto broker = Broker();
  broker->OrsaServer.Local.PinnedCertificate = {'n', 'o', 'p', 'e'};
  proxy_->ApplySettings(broker, nullptr, nullptr);
  // Unlike the newer back end, which fails while connecting, this one already refuses to build a
  // client. The error is 87, the system's code for an invalid parameter.
  try {
    proxy_->GetHttpClient();
    ADD_FAILURE() << "a client was built";
  } catch (const agent::utils::TextSystemError& e) {
    EXPECT_EQ(e.code().value(), 87);
  }
}

TEST_F(OrsaServerProxyCertificateTest,
       BelowWindows6TheTlsLibraryPresentsThePkcs12OrRefusesWith401) {
  OlderWindows older;
  const std::string client =
      Shell("openssl x509 -in " + dir_ + "/client.pem -outform DER | base64 -w0");
  std::vector<std::wstring> wiped;
  OrsaServerProxy::ObservePasswordWipes(
      [&](std::wstring_view buffer) { wiped.emplace_back(buffer); });
  // Of the three inputs only client.p12 opens without a password. The protected file and the text
  // that is no PKCS #12 end in the same error, so a caller cannot tell them apart by its code.
  for (const char* file : std::initializer_list<const char*>{"client.p12", "secret.p12", nullptr}) {
    SCOPED_TRACE(file ? file : "no PKCS#12");
    Control("/reset", "{}");
    auto broker = Broker();
    broker->OrsaServer.Local.UseClientPinnedCertificate = true;
    broker->OrsaServer.Local.ClientPinnedCertificate =
        file ? Pkcs12(file) : std::vector<std::uint8_t>{'n', 'o', 'p', 'e'};
    proxy_->ApplySettings(broker, nullptr, nullptr);
    if (file != nullptr && std::string(file) == "client.p12") {
      ASSERT_NE(proxy_->GetHttpClient(), nullptr);
      EXPECT_EQ(PresentedCertificates(), client + "\n");
      continue;
    }
    try {
      proxy_->GetHttpClient();
      ADD_FAILURE() << "a client was built";
    } catch (const std::system_error& e) {
      // Comparing whole error codes checks the category as well as the number 401.
      EXPECT_EQ(e.code(), std::error_code(401, std::system_category()));
    }
  }
  OrsaServerProxy::ObservePasswordWipes(nullptr);
  // At least one wipe for each of the three inputs. This back end wipes a password buffer even for
  // the undecodable text, where the certificate store test demands none.
  EXPECT_GE(wiped.size(), 3u);
  for (const std::wstring& buffer : wiped)
    EXPECT_EQ(buffer.find_first_not_of(L'\0'), std::wstring::npos);
}

// A path is accepted when it consists of nonempty segments joined by single slashes, with no "."
// or ".." among them. A query, a fragment, a scheme, a leading slash or a backslash is refused, so
// the path cannot leave the server's own address or carry a query past api_query.
TEST(OrsaServerProxyPaths, OnlyRelativePathsOfPlainSegmentsAreAccepted) {
  struct Case {
    const wchar_t* path;
    bool accepted;
  };
  const Case cases[] = {
      {L"orsa/agent/v2/sensors/x", true},
      {L"a", true},
      {L"", false},
      {L"/a", false},
      {L"a//b", false},
      {L"a/", false},
      {L"./a", false},
      {L"a/../b", false},
      {L"..", false},
      {L"http://h/x", false},
      {L"//h/x", false},
      {L"a?b", false},
      {L"a#b", false},
      {L"a\\..\\b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OrsaServerProxy::IsAcceptableApiPath(c.path), c.accepted)
        << platform::WideToUtf8(c.path);
}

// The proxy has an empty identity and no settings: its queue works without a server or a client.
TEST(OrsaServerProxyQueue, ActionsRunInPostingOrderOffTheCallersThread) {
  OrsaServerProxy proxy(HostIdentity{}, {});
  std::mutex mutex;
  std::condition_variable done;
  std::vector<int> order;
  // The number is captured by value because the loop moves on while the actions wait. The other
  // captures are references to locals, which is why the test waits for all five.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(proxy.PostAction([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      done.notify_all();
    }));
  std::unique_lock lock(mutex);
  // The size is tested under the mutex, so actions that finished before the wait began are not
  // missed. The 20 seconds pass only when something fails.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Raised actions and posted ones share one queue. This test relies on that to place a disconnect
// at an exact point between two raises.
TEST(OrsaServerProxyQueue, RaisedActionsReachTheirOwnSubscribersInRaisingOrder) {
  OrsaServerProxy proxy(HostIdentity{}, {});
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::wstring> seen;
  auto note = [&](std::wstring what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
    done.notify_all();
  };
  std::vector<Signals::Connection> connections;
  // The function type is spelled out because it selects the kind of action; the lambda with its
  // auto parameter would fit any of them.
  connections.push_back(proxy.Connect(
      std::function<void(const TaskActions::CreateTask&)>([&](const auto& a) {
        note(L"create " + a.ptid + (a.startNow ? L" now" : L""));
      })));
  connections.push_back(proxy.Connect(std::function<void(const TaskActions::UpdateTask&)>(
      [&](const auto& a) { note(L"update " + a.ptid); })));
  connections.push_back(proxy.Connect(std::function<void(const TaskActions::DeleteTask&)>(
      [&](const auto& a) { note(L"delete " + a.ptid); })));
  connections.push_back(proxy.Connect(std::function<void(const TaskActions::StartTask&)>(
      [&](const auto& a) { note(L"start " + a.ptid); })));
  connections.push_back(proxy.Connect(std::function<void(const TaskActions::StopTask&)>(
      [&](const auto& a) { note(L"stop " + a.ptid); })));
  connections.push_back(proxy.Connect(
      std::function<void(const SettingActions::UpdateSettings&)>([&](const auto& a) {
        note(L"settings " + std::to_wstring(a.section));
      })));

  auto create = [](std::wstring ptid, bool now) {
    TaskActions::CreateTask action;
    action.ptid = std::move(ptid);
    action.startNow = now;
    return action;
  };
  TaskActions::UpdateTask update;
  update.ptid = L"c";
  SettingActions::UpdateSettings settings;
  settings.section = 22;
  ASSERT_TRUE(proxy.Raise(TaskActions::StopTask{L"a"}));
  ASSERT_TRUE(proxy.Raise(create(L"a", true)));
  ASSERT_TRUE(proxy.Raise(TaskActions::DeleteTask{L"b"}));
  ASSERT_TRUE(proxy.Raise(update));
  ASSERT_TRUE(proxy.Raise(TaskActions::StartTask{L"d"}));
  ASSERT_TRUE(proxy.Raise(settings));
  // A dropped connection hears nothing of the actions raised after.
  ASSERT_TRUE(proxy.PostAction([&] { connections[0].disconnect(); }));
  // Runs after the posted disconnect, so "create e" finds no subscriber. Eight raised actions thus
  // give seven notes.
  ASSERT_TRUE(proxy.Raise(create(L"e", false)));
  ASSERT_TRUE(proxy.Raise(TaskActions::StopTask{L"e"}));

  std::unique_lock lock(mutex);
  // "stop e" is raised last and must be the seventh note. As the order is kept, a wrongly
  // delivered "create e" would stand before it and show up in the comparison below.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() == 7; }));
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"stop a", L"create a now", L"delete b", L"update c",
                                             L"start d", L"settings 22", L"stop e"}));
}

}  // namespace
}  // namespace VELTA::Agents
