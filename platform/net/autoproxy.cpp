#include "platform/net/autoproxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <cctype>
#include <cwctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/base/error.h"
#include "platform/base/global_memory.h"
#include "platform/base/text.h"
#include "platform/net/addrinfo.h"
#include "platform/registry/registry.h"

extern char** environ;

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFetchLimit{10000};
constexpr milliseconds kRunLimit{5000};
constexpr std::size_t kMaxScript = 1u << 20;
constexpr std::size_t kMaxHeaders = 64u << 10;
constexpr std::size_t kMaxAnswer = 64u << 10;
constexpr std::wstring_view kTcpipParameters = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

std::atomic<long long> g_fetch_limit_ms{kFetchLimit.count()};
std::atomic<long long> g_run_limit_ms{kRunLimit.count()};

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case, without IPv6 brackets
  std::uint16_t port = 0;
  std::string path;    // from the first "/", "/" when absent
};

// scheme "://" host [":" port] [path]; no user information.
std::optional<Url> ParseUrl(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Url url;
  for (char c : text.substr(0, colon)) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
    url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  url.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (url.path[0] != '/') url.path.insert(0, "/");
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const std::size_t at = authority.rfind(':');
    url.host = std::string(authority.substr(0, at));
    if (at != std::string_view::npos) port = authority.substr(at + 1);
  }
  if (url.host.empty() || url.host.size() > 255) return std::nullopt;
  for (char& c : url.host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::nullopt;
    c = static_cast<char>(std::tolower(u));
  }
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || value > 65535) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  }
  for (char c : url.path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  return url;
}

long long RemainingMs(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const long long left = RemainingMs(deadline);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the peer closes; false past `limit` bytes or the deadline.
bool ReadAll(int fd, std::string* out, std::size_t limit, Clock::time_point deadline) {
  char buffer[16384];
  for (;;) {
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (out->size() + static_cast<std::size_t>(got) > limit) return false;
    out->append(buffer, static_cast<std::size_t>(got));
  }
}

// A non-blocking TCP connection to one of the host's addresses.
int Connect(const Url& url, Clock::time_point deadline) {
  std::vector<AddrInfo> answers;
  AddrInfoHints hints;
  hints.socktype = SOCK_STREAM_W;
  if (GetAddrInfoW(Utf8ToWide(url.host), hints, &answers) != 0) return -1;
  for (const AddrInfo& answer : answers) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (answer.family == AF_INET_W && answer.address.size() == 4) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(url.port);
      std::memcpy(&in->sin_addr, answer.address.data(), 4);
      length = sizeof(sockaddr_in);
    } else if (answer.family == AF_INET6_W && answer.address.size() == 16) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(url.port);
      std::memcpy(&in6->sin6_addr, answer.address.data(), 16);
      length = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
    if (errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline)) {
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) return fd;
    }
    ::close(fd);
    if (RemainingMs(deadline) <= 0) break;
  }
  return -1;
}

std::optional<std::string> FetchScript(const std::wstring& address) {
  const std::optional<Url> url = ParseUrl(WideToUtf8(address));
  // Scripts come over plain HTTP: a configuration URL of another scheme
  // gives no script.
  if (!url || url->scheme != "http") return std::nullopt;
  Url target = *url;
  if (target.port == 0) target.port = 80;
  const Clock::time_point deadline = Clock::now() + milliseconds(g_fetch_limit_ms.load());
  Descriptor connection(Connect(target, deadline));
  if (connection.get() < 0) return std::nullopt;
  const bool ipv6 = target.host.find(':') != std::string::npos;
  std::string host = ipv6 ? "[" + target.host + "]" : target.host;
  if (target.port != 80) host += ":" + std::to_string(target.port);
  const std::string request = "GET " + target.path + " HTTP/1.1\r\nHost: " + host +
                              "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  std::string response;
  if (!SendAll(connection.get(), request, deadline) ||
      !ReadAll(connection.get(), &response, kMaxScript + kMaxHeaders, deadline)) {
    return std::nullopt;
  }
  std::optional<std::string> body = detail::ResponseBody(response);
  if (body && body->size() > kMaxScript) return std::nullopt;
  return body;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::optional<std::string> DecodeChunked(std::string_view body) {
  std::string out;
  for (;;) {
    const std::size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view size_text = body.substr(0, line_end);
    size_text = size_text.substr(0, size_text.find(';'));
    size_text = Trim(size_text);
    if (size_text.empty() || size_text.size() > 8) return std::nullopt;
    std::size_t size = 0;
    for (char c : size_text) {
      const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                    : -1;
      if (digit < 0) return std::nullopt;
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    body.remove_prefix(line_end + 2);
    if (size == 0) return out;
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return std::nullopt;
    if (out.size() + size > kMaxScript) return std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// The program beside the running one that runs scripts.
std::string ScriptProgram() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (self.parent_path() / "velta-pac").string();
}

// Runs the script in velta-pac; the answer, or nothing when the program
// failed, ran past the bound or could not be started.
std::optional<std::string> RunScript(const std::string& script, const std::string& url,
                                     const std::string& host) {
  const std::string program = ScriptProgram();
  if (program.empty() || ::access(program.c_str(), X_OK) != 0) return std::nullopt;
  int input[2];
  int output[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return std::nullopt;
  Descriptor input_parent(input[0]), input_child(input[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output) != 0) return std::nullopt;
  Descriptor output_parent(output[0]), output_child(output[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_child.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, output_child.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // No other descriptor of this process reaches the script's program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string url_argument = url;
  std::string host_argument = host;
  char* argv[] = {const_cast<char*>("velta-pac"), url_argument.data(), host_argument.data(), nullptr};
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::nullopt;
  input_child.reset();
  output_child.reset();

  const Clock::time_point deadline = Clock::now() + milliseconds(g_run_limit_ms.load());
  ::fcntl(input_parent.get(), F_SETFL, O_NONBLOCK);
  std::string answer;
  bool whole = SendAll(input_parent.get(), script, deadline);
  input_parent.reset();
  whole = whole && ReadAll(output_parent.get(), &answer, kMaxAnswer, deadline);
  int status = 0;
  if (!whole) ::kill(child, SIGKILL);
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

std::wstring PrimaryDnsSuffix() {
  HKEY key = nullptr;
  if (registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTcpipParameters, 0, registry::KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::wstring domain;
  if (registry::QueryStringValue(key, L"Domain", &domain) != ERROR_SUCCESS || domain.empty())
    registry::QueryStringValue(key, L"NV Domain", &domain);
  registry::RegCloseKey(key);
  return domain;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool CopyOut(const std::wstring& text, wchar_t** out) {
  *out = nullptr;
  if (text.empty()) return true;
  *out = GlobalAllocString(text);
  return *out != nullptr;
}

}  // namespace

namespace detail {

std::vector<std::wstring> WpadUrls(std::wstring_view domain) {
  std::vector<std::wstring> urls;
  while (!domain.empty() && domain.back() == L'.') domain.remove_suffix(1);
  while (!domain.empty() && domain.front() == L'.') domain.remove_prefix(1);
  if (domain.empty() || domain.size() > 253) return urls;
  for (wchar_t c : domain)
    if (!(std::iswalnum(c) || c == L'-' || c == L'.')) return urls;
  // Down to two labels: "wpad.com" would ask the whole top-level domain.
  for (;;) {
    const std::size_t dot = domain.find(L'.');
    if (dot == std::wstring_view::npos) break;
    urls.push_back(L"http://wpad." + std::wstring(domain) + L"/wpad.dat");
    domain.remove_prefix(dot + 1);
  }
  return urls;
}

std::wstring ProxyListOfAnswer(std::string_view answer) {
  std::wstring list;
  while (!answer.empty()) {
    const std::size_t end = answer.find(';');
    std::string_view entry = Trim(answer.substr(0, end));
    answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 1);
    const std::size_t space = entry.find_first_of(" \t");
    const std::string_view keyword = entry.substr(0, space);
    if (EqualsNoCase(keyword, "DIRECT")) break;
    if (space == std::string_view::npos) continue;
    if (!EqualsNoCase(keyword, "PROXY") && !EqualsNoCase(keyword, "HTTP")) continue;
    const std::string_view server = Trim(entry.substr(space + 1));
    if (server.empty() || server.size() > 261) continue;
    bool plain = true;
    for (char c : server)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
            c == '[' || c == ']' || c == '_'))
        plain = false;
    if (!plain) continue;
    if (!list.empty()) list += L';';
    list += Utf8ToWide(server);
  }
  return list;
}

std::optional<std::string> ResponseBody(std::string_view response) {
  const std::size_t head_end = response.find("\r\n\r\n");
  if (head_end == std::string_view::npos || head_end > kMaxHeaders) return std::nullopt;
  const std::string_view head = response.substr(0, head_end);
  std::string_view body = response.substr(head_end + 4);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.x 200" and the reason, if any.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(status_line[7])) || status_line.substr(8, 4) != " 200" ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return std::nullopt;
  }
  bool chunked = false;
  std::optional<std::size_t> length;
  std::string_view fields = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!fields.empty()) {
    const std::size_t end = fields.find("\r\n");
    const std::string_view field = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = Trim(field.substr(colon + 1));
    if (EqualsNoCase(name, "Transfer-Encoding")) {
      if (!EqualsNoCase(value, "chunked")) return std::nullopt;
      chunked = true;
    } else if (EqualsNoCase(name, "Content-Length")) {
      std::size_t n = 0;
      if (value.empty() || value.size() > 10) return std::nullopt;
      for (char c : value) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      if (length && *length != n) return std::nullopt;
      length = n;
    }
  }
  if (chunked) return DecodeChunked(body);
  if (length) {
    if (body.size() < *length) return std::nullopt;
    body = body.substr(0, *length);
  }
  return std::string(body);
}

}  // namespace detail

BOOL WinHttpGetProxyForUrl(HINTERNET, const wchar_t* url, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* info) {
  if (url == nullptr || options == nullptr || info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const bool detect = (options->dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) != 0;
  const bool configured =
      (options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) != 0 && options->lpszAutoConfigUrl != nullptr;
  if (!detect && !configured) return Fail(ERROR_INVALID_PARAMETER);
  const std::string target_text = WideToUtf8(url);
  const std::optional<Url> target = ParseUrl(target_text);
  if (!target) return Fail(ERROR_WINHTTP_INVALID_URL);
  if (target->scheme != "http" && target->scheme != "https") return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);

  std::vector<std::wstring> candidates;
  if (detect && (options->dwAutoDetectFlags & WINHTTP_AUTO_DETECT_TYPE_DNS_A) != 0)
    candidates = detail::WpadUrls(PrimaryDnsSuffix());
  if (configured) candidates.emplace_back(options->lpszAutoConfigUrl);

  std::optional<std::string> script;
  for (const std::wstring& candidate : candidates)
    if ((script = FetchScript(candidate))) break;
  if (!script)
    return Fail(configured ? ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT : ERROR_WINHTTP_AUTODETECTION_FAILED);

  const std::optional<std::string> answer = RunScript(*script, target_text, target->host);
  if (!answer) return Fail(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
  const std::wstring list = detail::ProxyListOfAnswer(*answer);
  info->dwAccessType = list.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  info->lpszProxy = nullptr;
  info->lpszProxyBypass = nullptr;
  if (!CopyOut(list, &info->lpszProxy)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  return TRUE;
}

namespace testing {

void SetAutoProxyTimeLimits(std::chrono::milliseconds fetch, std::chrono::milliseconds run) {
  g_fetch_limit_ms = fetch.count() > 0 ? fetch.count() : kFetchLimit.count();
  g_run_limit_ms = run.count() > 0 ? run.count() : kRunLimit.count();
}

}  // namespace testing

}  // namespace platform::net
