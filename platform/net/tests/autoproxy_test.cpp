// Proxy auto-configuration: the script engine with its helper functions, the
// mapping of a script's answer, the fetch of a script from a loopback HTTP
// server and WinHttpGetProxyForUrl over the velta-pac program.
#include "platform/net/autoproxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/net/pac/pac_engine.h"
#include "platform/registry/registry.h"

namespace platform::net {
namespace {

using pac::Result;

struct EngineCase {
  const char* name;
  const char* script;
  Result::Status status;
  const char* answer;  // when answered
};

TEST(PacEngineTest, ScriptsAndHelpers) {
  const EngineCase cases[] = {
      {"plain", "function FindProxyForURL(u, h) { return 'PROXY p:1'; }", Result::Status::kAnswer,
       "PROXY p:1"},
      {"arguments", "function FindProxyForURL(u, h) { return u + '|' + h; }", Result::Status::kAnswer,
       "http://www.example.com/a?b|www.example.com"},
      {"isPlainHostName",
       "function FindProxyForURL(u, h) { return [isPlainHostName('intranet'), "
       "isPlainHostName(h)].join(); }",
       Result::Status::kAnswer, "true,false"},
      {"dnsDomainIs",
       "function FindProxyForURL(u, h) { return [dnsDomainIs(h, '.example.com'), "
       "dnsDomainIs(h, '.example.org'), dnsDomainIs('a', 'longer')].join(); }",
       Result::Status::kAnswer, "true,false,false"},
      {"localHostOrDomainIs",
       "function FindProxyForURL(u, h) { return [localHostOrDomainIs('www', 'www.example.com'), "
       "localHostOrDomainIs('www.example.com', 'www.example.com'), "
       "localHostOrDomainIs('www.other.com', 'www.example.com')].join(); }",
       Result::Status::kAnswer, "true,true,false"},
      {"shExpMatch",
       "function FindProxyForURL(u, h) { return [shExpMatch(h, '*.example.com'), "
       "shExpMatch('a.b', 'a?b'), shExpMatch('axb', 'a.b'), shExpMatch('(x)', '(*)')].join(); }",
       Result::Status::kAnswer, "true,true,false,true"},
      {"isInNet",
       "function FindProxyForURL(u, h) { return [isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0'), "
       "isInNet('192.168.1.1', '10.0.0.0', '255.0.0.0'), "
       "isInNet('255.255.255.255', '255.255.0.0', '255.255.0.0'), "
       "isInNet('127.0.0.1', 'x', '255.0.0.0')].join(); }",
       Result::Status::kAnswer, "true,false,true,false"},
      {"dnsResolve",
       "function FindProxyForURL(u, h) { return [dnsResolve('127.0.0.1'), "
       "dnsResolve(''), isResolvable('127.0.0.1')].join(); }",
       Result::Status::kAnswer, "127.0.0.1,,true"},
      {"dnsDomainLevels",
       "function FindProxyForURL(u, h) { return [dnsDomainLevels('www'), "
       "dnsDomainLevels(h)].join(); }",
       Result::Status::kAnswer, "0,2"},
      {"ranges over a whole period",
       "function FindProxyForURL(u, h) { return [weekdayRange('SUN', 'SAT'), "
       "weekdayRange('MON', 'SUN', 'GMT'), timeRange(0, 23), timeRange(0, 0, 0, 23, 59, 59, 'GMT'), "
       "dateRange('JAN', 'DEC'), dateRange(1, 31), dateRange(1000, 9999), weekdayRange('XYZ')].join(); }",
       Result::Status::kAnswer, "true,true,true,true,true,true,true,false"},
      {"myIpAddress", "function FindProxyForURL(u, h) { return isInNet(myIpAddress(), '0.0.0.0', '0.0.0.0') ? 'ok' : 'no'; }",
       Result::Status::kAnswer, "ok"},
      {"syntax error", "function FindProxyForURL(u, h) { return ", Result::Status::kBadScript, ""},
      {"throws while loading", "throw new Error('no');", Result::Status::kBadScript, ""},
      {"no function", "var FindProxyForURL = 3;", Result::Status::kNoFunction, ""},
      {"throws", "function FindProxyForURL(u, h) { throw 'x'; }", Result::Status::kFailed, ""},
      {"no string", "function FindProxyForURL(u, h) { return 3; }", Result::Status::kFailed, ""},
      {"memory",
       "function FindProxyForURL(u, h) { var s = 'x', a = []; for (;;) { s = s + s; a.push(s); } }",
       Result::Status::kOutOfMemory, ""},
  };
  pac::Limits limits;
  limits.max_heap_bytes = 16u << 20;
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = pac::Evaluate(c.script, "http://www.example.com/a?b", "www.example.com", limits);
    EXPECT_EQ(result.status, c.status) << result.error;
    if (c.status == Result::Status::kAnswer) {
      EXPECT_EQ(result.answer, c.answer);
    }
  }
}

TEST(PacEngineTest, AScriptOrAnswerPastItsBoundIsRefused) {
  pac::Limits limits;
  limits.max_script_bytes = 64;
  EXPECT_EQ(pac::Evaluate(std::string(65, ' '), "http://a/", "a", limits).status, Result::Status::kTooLong);
  limits = {};
  limits.max_answer_bytes = 10;
  EXPECT_EQ(pac::Evaluate("function FindProxyForURL(u, h) { return 'PROXY abcdefgh:1'; }", "http://a/", "a",
                          limits)
                .status,
            Result::Status::kTooLong);
}

TEST(AutoProxyDetailTest, AnswersMapToProxyLists) {
  const struct {
    const char* answer;
    const wchar_t* list;
  } cases[] = {
      {"PROXY a:1; DIRECT", L"a:1"},
      {"DIRECT", L""},
      {"", L""},
      {"PROXY a:1; PROXY b:2", L"a:1;b:2"},
      {"proxy a:1;http b.c:2", L"a:1;b.c:2"},
      {"SOCKS s:1; PROXY b:2", L"b:2"},
      {"DIRECT; PROXY a:1", L""},
      {"PROXY a:1 ; ; PROXY", L"a:1"},
      {"PROXY a b:1; PROXY c\r\n:2; PROXY [::1]:3", L"[::1]:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(detail::ProxyListOfAnswer(c.answer), c.list);
  }
}

TEST(AutoProxyDetailTest, WpadUrlsDevolveToTwoLabels) {
  EXPECT_EQ(detail::WpadUrls(L"eng.corp.example.com."),
            (std::vector<std::wstring>{L"http://wpad.eng.corp.example.com/wpad.dat",
                                       L"http://wpad.corp.example.com/wpad.dat",
                                       L"http://wpad.example.com/wpad.dat"}));
  EXPECT_TRUE(detail::WpadUrls(L"com").empty());
  EXPECT_TRUE(detail::WpadUrls(L"").empty());
  EXPECT_TRUE(detail::WpadUrls(L"a/b.example.com").empty());
}

TEST(AutoProxyDetailTest, ResponseBodies) {
  const struct {
    const char* name;
    std::string response;
    std::optional<std::string> body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "abc"},
      {"to the end", "HTTP/1.0 200 OK\r\n\r\nabc", "abc"},
      {"no reason", "HTTP/1.1 200\r\n\r\nabc", "abc"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\n",
       "abcde"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"2000", "HTTP/1.1 2000 OK\r\n\r\n", std::nullopt},
      {"short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", std::nullopt},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", std::nullopt},
      {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", std::nullopt},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       std::nullopt},
      {"no head end", "HTTP/1.1 200 OK\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::ResponseBody(c.response), c.body);
  }
}

// A loopback HTTP server that answers every request with one response and
// counts the requests.
class ScriptServer {
 public:
  explicit ScriptServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::wstring Url(const std::string& path = "/proxy.pac") const {
    return L"http://127.0.0.1:" + std::to_wstring(port_) + std::wstring(path.begin(), path.end());
  }
  int requests() const { return requests_; }
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void Serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        last_ = request;
      }
      ++requests_;
      ::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string response_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string last_;
  std::thread thread_;
};

std::string Response(const std::string& script) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
         std::to_string(script.size()) + "\r\n\r\n" + script;
}

class WinHttpGetProxyForUrlTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    testing::SetAutoProxyTimeLimits({}, {});
    HostRootTest::TearDown();
  }

  // The proxy list answered, or the error.
  std::variant<std::wstring, DWORD> Ask(const wchar_t* url, WINHTTP_AUTOPROXY_OPTIONS options) {
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(nullptr, url, &options, &info)) return GetLastError();
    std::wstring list;
    if (info.lpszProxy != nullptr) list = info.lpszProxy;
    EXPECT_EQ(info.dwAccessType, list.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY);
    EXPECT_EQ(info.lpszProxyBypass, nullptr);
    GlobalFree(info.lpszProxy);
    return list;
  }
  static WINHTTP_AUTOPROXY_OPTIONS Configured(const std::wstring& url) {
    WINHTTP_AUTOPROXY_OPTIONS options;
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = url.c_str();
    return options;
  }
};

TEST_F(WinHttpGetProxyForUrlTest, TheScriptOfTheConfigurationUrlChoosesTheProxy) {
  ScriptServer server(Response(
      "function FindProxyForURL(url, host) {\n"
      "  if (dnsDomainIs(host, '.inside.test')) return 'DIRECT';\n"
      "  if (shExpMatch(url, 'https:*')) return 'PROXY tls.proxy:8443; DIRECT';\n"
      "  return 'PROXY web.proxy:3128; PROXY spare.proxy:3128';\n"
      "}\n"));
  ASSERT_NE(server.port(), 0);
  const std::wstring script = server.Url();
  EXPECT_EQ(Ask(L"http://www.example.com/x", Configured(script)),
            (std::variant<std::wstring, DWORD>(L"web.proxy:3128;spare.proxy:3128")));
  EXPECT_EQ(Ask(L"https://www.example.com/x", Configured(script)),
            (std::variant<std::wstring, DWORD>(L"tls.proxy:8443")));
  EXPECT_EQ(Ask(L"http://a.inside.test/", Configured(script)), (std::variant<std::wstring, DWORD>(L"")));
  EXPECT_EQ(server.requests(), 3);
  EXPECT_NE(server.last_request().find("GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1:"), std::string::npos);
}

TEST_F(WinHttpGetProxyForUrlTest, FailuresGiveWinHttpsCodes) {
  ScriptServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  ScriptServer broken(Response("function FindProxyForURL(url, host) { return ; "));
  ScriptServer endless(Response("function FindProxyForURL(url, host) { for (;;) {} }"));
  ScriptServer huge("HTTP/1.1 200 OK\r\n\r\n" + std::string((1u << 20) + 10, '/'));
  ASSERT_NE(missing.port(), 0);
  testing::SetAutoProxyTimeLimits(std::chrono::milliseconds(5000), std::chrono::milliseconds(500));
  const struct {
    const char* name;
    std::wstring url;
    std::wstring script;
    DWORD error;
  } cases[] = {
      {"not found", L"http://a/", missing.Url(), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
      {"no server", L"http://a/", L"http://127.0.0.1:1/proxy.pac", ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
      {"https script", L"http://a/", L"https://127.0.0.1:1/proxy.pac", ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
      {"too large", L"http://a/", huge.Url(), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
      {"does not load", L"http://a/", broken.Url(), ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT},
      {"runs forever", L"http://a/", endless.Url(), ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT},
      {"no URL", L"a/b", missing.Url(), ERROR_WINHTTP_INVALID_URL},
      {"other scheme", L"ftp://a/b", missing.Url(), ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(c.url.c_str(), Configured(c.script)), (std::variant<std::wstring, DWORD>(c.error)));
  }
  WINHTTP_AUTOPROXY_OPTIONS none;
  WINHTTP_PROXY_INFO info{};
  EXPECT_FALSE(WinHttpGetProxyForUrl(nullptr, L"http://a/", &none, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WinHttpGetProxyForUrlTest, DetectionWithoutADomainFindsNoScript) {
  // A fresh root names no primary DNS suffix: no WPAD name to ask.
  WINHTTP_AUTOPROXY_OPTIONS options;
  options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
  options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  EXPECT_EQ(Ask(L"http://a/", options), (std::variant<std::wstring, DWORD>(ERROR_WINHTTP_AUTODETECTION_FAILED)));
  // With a configuration URL as well, the URL's script answers.
  ScriptServer server(Response("function FindProxyForURL(url, host) { return 'PROXY p:1'; }"));
  const std::wstring script = server.Url();
  options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
  options.lpszAutoConfigUrl = script.c_str();
  EXPECT_EQ(Ask(L"http://a/", options), (std::variant<std::wstring, DWORD>(L"p:1")));
}

}  // namespace
}  // namespace platform::net
