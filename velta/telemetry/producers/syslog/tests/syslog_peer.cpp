/*
 * Plays the receiving side of the syslog tests: it runs an rsyslog daemon as a child process,
 * serves DTLS on a thread, and parses received lines back into fields. The daemon's only way back
 * to the tests is its folder, where port files and received.log are polled with WaitFor. The DTLS
 * thread cuts records into frames and stores them under a mutex that the accessors take too.
 * Constructors return once the receiver can be reached, and destructors stop it before its
 * resources go. The line readers keep no state and give nullopt for a line that breaks its format.
 */
#include "velta/telemetry/producers/syslog/tests/syslog_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace VELTA::BL::Syslog::testing {

namespace {

// Lines leaves out received lines equal to either probe text, so a test message must not consist
// of exactly one of them.
constexpr char kProbe[] = "<13>rsyslog-probe";
constexpr char kProbe6[] = "<13>rsyslog-probe6";

// A file that cannot be opened reads as an empty string. The polling code counts on this, since
// the port files and received.log may not exist yet when it first looks.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The command goes through the shell, so chains and redirections work, and a non-zero status of
// the whole chain throws.
void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The loopback address of a family with a port.
sockaddr_storage Loopback(bool ipv6, std::uint16_t port, socklen_t& length) {
  // Zeroed storage large enough for both families; the IPv6 flow and scope fields stay 0.
  sockaddr_storage address{};
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    // The length is that of the family's own structure, not of the storage, because the socket
    // calls take it as the size of the address.
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  }
  return address;
}

// Picks the port member by the family stored in the address and turns it back into host byte
// order.
std::uint16_t PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// A free UDP port of loopback (imudp cannot tell the port it chose).
std::uint16_t FreeUdpPort(bool ipv6 = false) {
  const int s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  socklen_t length = 0;
  // Port 0 lets the kernel pick a free port. getsockname then writes the picked one over this
  // address, and the socket is closed so that the daemon can bind the port itself.
  sockaddr_storage address = Loopback(ipv6, 0, length);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return PortOf(address);
}

// The result of sendto is not looked at: the Rsyslog constructor repeats its probes until they
// show up in the daemon's file.
void SendDatagram(std::uint16_t port, const std::string& text, bool ipv6 = false) {
  const int s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  socklen_t length = 0;
  const sockaddr_storage address = Loopback(ipv6, port, length);
  ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&address), length);
  ::close(s);
}

// The port a file names, once it is written whole.
std::optional<std::uint16_t> PortIn(const std::string& path) {
  const std::string text = ReadFile(path);
  // Only leading digits count, so a line end after the number does no harm: "40123\n" gives 5
  // digits and port 40123. A file made but still empty gives 0 digits and nullopt, and the caller
  // polls again.
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // At most five digits keep std::stoi in range; a value such as 99999 passes here and is turned
  // down by the range check below.
  if (digits == 0 || digits > 5) return std::nullopt;
  const int port = std::stoi(text.substr(0, digits));
  if (port <= 0 || port > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool Accepts(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
  ::close(s);
  return connected;
}

// The condition is tested before the clock, so it runs at least once even with a time-out of 0,
// and once more after the last pause. Conditions may have side effects: callers use them to keep
// the latest values or to send probes, so they must bear being repeated every 10 ms.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\n\nb" gives "a" and an empty line; "b" turns up in a later read, once its line end is in
  // the file.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return lines;  // a line not yet ended is not counted
}

// "<n>" at the start; -1 without one.
int ReadPriority(const std::string& line, std::size_t& at) {
  // On failure the position stays 0; on success it is just behind the '>'.
  at = 0;
  if (line.empty() || line[0] != '<') return -1;
  const auto close = line.find('>');
  // A '>' at index 2 to 4 means one to three digits, so std::stoi cannot overflow. For "<13>" it
  // stands at 3, the position becomes 4 and the result is 13; "<>" is refused.
  if (close == std::string::npos || close < 2 || close > 4) return -1;
  for (std::size_t i = 1; i < close; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return -1;
  at = close + 1;
  return std::stoi(line.substr(1, close - 1));
}

// Header fields up to `count` separators; backslash escapes the next
// character. What follows the last separator is left in `rest`.
bool SplitHeader(const std::string& text, std::size_t count, std::vector<std::string>& fields,
                 std::string& rest) {
  std::string field;
  std::size_t i = 0;
  // The count is compared with fields.size(), so the vector must come in empty. The loop stops
  // just behind the last separator wanted: "a\|b|c|rest" with a count of 2 gives "a|b" and "c",
  // and leaves "rest".
  for (; i < text.size() && fields.size() < count; ++i) {
    const char c = text[i];
    // A backslash that ends the text escapes nothing and is kept as a plain character by the last
    // branch.
    if (c == '\\' && i + 1 < text.size()) {
      field.push_back(text[++i]);
    } else if (c == '|') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (fields.size() < count) return false;
  // The rest keeps its escapes, because the callers must still tell a bare '=' from an escaped one
  // before they unescape the single values.
  rest = text.substr(i);
  return true;
}

std::string Unescape(const std::string& text, bool leef) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain characters are copied, and so is a backslash with nothing behind it.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        // Only LEEF values know "\t" as a tab; in a CEF value the same two characters fall through
        // and give the letter t.
        if (leef) {
          out.push_back('\t');
          break;
        }
        [[fallthrough]];
      default:
        // Any other escaped character stands for itself, so "\=" gives "=" and a doubled backslash
        // gives one.
        out.push_back(next);
    }
  }
  return out;
}

bool IsKeyCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

}  // namespace

// Makes a self-signed authority, a key and request for the receiver, an extension file, and lastly
// the certificate signed by the authority. The steps are one shell chain, so the first failure
// ends it and throws. It needs the openssl command on the path. The certificates last two days, so
// a folder is meant to be filled anew rather than kept.
void WriteReceiverCertificates(const std::string& folder) {
  std::filesystem::create_directories(folder);
  // The authority and the TLS inputs' certificate for loopback.
  Run("cd '" + folder +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj '/CN=Syslog Test Authority' >/dev/null 2>&1 && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1' >/dev/null 2>&1 && "
      "printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:" +
      std::string(kReceiverName) +
      "\\nextendedKeyUsage=serverAuth\\n' > server.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile server.ext >/dev/null 2>&1");
}

std::string Rsyslog::Ipv6Unavailable() {
  const int s = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) return "this machine has no IPv6 sockets";
  socklen_t length = 0;
  const sockaddr_storage address = Loopback(true, 0, length);
  // A machine may offer IPv6 sockets and still have no ::1 address, so only a successful bind
  // counts as available.
  const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  ::close(s);
  return bound ? std::string() : "this machine has no IPv6 loopback address (::1) to listen on";
}

std::string Rsyslog::Unavailable() {
  if (::access(kProgram, X_OK) != 0)
    return std::string(kProgram) + " is not installed (Debian package rsyslog)";
  // The driver may sit in either of two library folders. The configuration written by the
  // constructor names it for the TLS inputs, so the daemon cannot serve TLS without it.
  if (::access("/usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_ossl.so", R_OK) != 0 &&
      ::access("/usr/lib/rsyslog/lmnsd_ossl.so", R_OK) != 0)
    return "rsyslog's OpenSSL stream driver is not installed (Debian package rsyslog-openssl)";
  return {};
}

// The certificates and UDP ports come first because the configuration names them; then the daemon
// starts, its TCP and TLS ports are learned, and its UDP inputs are probed.
Rsyslog::Rsyslog(const std::string& folder, std::uint16_t tcp_port) : folder_(folder) {
  std::filesystem::create_directories(folder_);
  const std::string f = folder_;
  WriteReceiverCertificates(f);
  authority_pem_ = ReadFile(f + "/ca.pem");
  udp_port_ = FreeUdpPort();
  const bool ipv6 = Ipv6Unavailable().empty();
  if (ipv6) udp6_port_ = FreeUdpPort(true);
  const std::string tcp = tcp_port == 0 ? "0" : std::to_string(tcp_port);
  // This text closes the input( that it is appended to. Mode 1 makes the input speak TLS, and
  // "anon" means that clients are not asked for a certificate.
  const std::string tls_input =
      "streamDriver.name=\"ossl\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\")\n";
  // Stays empty without an IPv6 loopback, so the configuration names no ::1 input and the three
  // IPv6 ports remain 0.
  std::string inputs6;
  if (ipv6) {
    inputs6 = "input(type=\"imudp\" address=\"::1\" port=\"" + std::to_string(udp6_port_) +
              "\")\n" + "input(type=\"imtcp\" address=\"::1\" port=\"0\" listenPortFileName=\"" +
              f + "/tcp6.port\")\n" +
              "input(type=\"imtcp\" address=\"::1\" port=\"0\" listenPortFileName=\"" + f +
              "/tls6.port\" " + tls_input;
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon reads it. The "raw" template writes each message as it came plus a line end,
  // and the flush without asynchronous writing lets a polling reader see it soon.
  std::ofstream(f + "/rsyslog.conf")
      // LEEF separates its attributes by tabs, which rsyslog would write as
      // "#011" by default.
      << "global(workDirectory=\"" << f << "\" maxMessageSize=\"64k\"\n"
      << "  parser.escapeControlCharactersOnReceive=\"off\"\n"
      << "  DefaultNetstreamDriverCAFile=\"" << f << "/ca.pem\"\n"
      << "  DefaultNetstreamDriverCertFile=\"" << f << "/server.pem\"\n"
      << "  DefaultNetstreamDriverKeyFile=\"" << f << "/server.key\")\n"
      << "module(load=\"imudp\")\n"
      << "module(load=\"imtcp\" maxSessions=\"64\")\n"
      << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << udp_port_ << "\")\n"
      << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcp << "\" listenPortFileName=\""
      << f << "/tcp.port\")\n"
      << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"0\" listenPortFileName=\"" << f
      << "/tls.port\" " << tls_input << inputs6
      << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
      << "action(type=\"omfile\" file=\"" << f
      << "/received.log\" template=\"raw\" flushOnTXEnd=\"on\" asyncWriting=\"off\")\n";
  // Port files left in the folder by an earlier daemon would be taken for this one's answer, so
  // they go before the start.
  std::filesystem::remove(f + "/tcp.port");
  std::filesystem::remove(f + "/tls.port");
  std::filesystem::remove(f + "/tcp6.port");
  std::filesystem::remove(f + "/tls6.port");
  const std::string config = f + "/rsyslog.conf";
  const std::string pid_file = f + "/rsyslogd.pid";
  const std::string log = f + "/rsyslogd.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is opened on the file first and then copied to standard error; in the other
  // order errors would miss the file, whose text the exceptions below quote.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // With -n the daemon stays in the foreground, so pid_ is the daemon itself and Stop can signal
  // it and wait for it.
  std::vector<std::string> args = {kProgram, "-n", "-f", config, "-i", pid_file};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn returns; the null pointer behind them ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("rsyslogd did not start");
  // The daemon tells the ports it chose in files (made before they are
  // written); a given port is known to listen once it takes a connection.
  std::optional<std::uint16_t> tls, chosen, tcp6, tls6;
  // A true result means that every port needed has been read, which is why the optionals below are
  // dereferenced without a check.
  const bool listening = WaitFor(
      [&] {
        tls = PortIn(f + "/tls.port");
        if (ipv6) {
          tcp6 = PortIn(f + "/tcp6.port");
          tls6 = PortIn(f + "/tls6.port");
          if (!tcp6 || !tls6) return false;
        }
        chosen = tcp_port == 0       ? PortIn(f + "/tcp.port")
                 : Accepts(tcp_port) ? std::optional<std::uint16_t>(tcp_port)
                                     : std::nullopt;
        return tls && chosen;
      },
      std::chrono::seconds(30));
  if (!listening) {
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // ended here.
    Stop();
    throw std::runtime_error("rsyslogd did not listen: " + ReadFile(log));
  }
  tcp_port_ = *chosen;
  tls_port_ = *tls;
  if (ipv6) {
    tcp6_port_ = *tcp6;
    tls6_port_ = *tls6;
  }
  // The UDP input answers once a probe comes through.
  const bool probed = WaitFor(
      [&] {
        // Datagrams have no connection to test, so each round sends again until the text is in the
        // file. Several copies may arrive, even after the constructor has returned, and Lines
        // drops them by their text.
        SendDatagram(udp_port_, kProbe);
        if (ipv6) SendDatagram(udp6_port_, kProbe6, true);
        const std::string received = ReadFile(f + "/received.log");
        return received.find(kProbe) != std::string::npos &&
               (!ipv6 || received.find(kProbe6) != std::string::npos);
      },
      std::chrono::seconds(30));
  if (!probed) {
    Stop();
    throw std::runtime_error("rsyslogd did not take datagrams: " + ReadFile(log));
  }
}

Rsyslog::~Rsyslog() {
  Stop();
}

void Rsyslog::Stop() {
  // Makes a second call do nothing, as when the destructor follows an explicit Stop. It also keeps
  // 0 and -1 away from kill, which would signal a whole group of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waiting for the exit means that the daemon's ports are closed when Stop returns, so another
  // daemon can be started on the same port.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<std::string> Rsyslog::Lines() const {
  std::vector<std::string> lines;
  // The whole file is read anew on each call, so the result always starts with the first line
  // since the file was begun.
  for (std::string& line : SplitLines(ReadFile(folder_ + "/received.log"))) {
    if (line != kProbe && line != kProbe6) lines.push_back(std::move(line));
  }
  return lines;
}

// On a time-out the lines that did come are returned, and there may be more than asked for, so
// callers have to check the size.
std::vector<std::string> Rsyslog::WaitForLines(std::size_t count, std::chrono::seconds timeout) {
  std::vector<std::string> lines;
  WaitFor(
      [&] {
        lines = Lines();
        return lines.size() >= count;
      },
      timeout);
  return lines;
}

// The thread starts last, since Serve uses the context and the bound socket. A failure before that
// frees the context here because the destructor will not run.
DtlsReceiver::DtlsReceiver(const std::string& certificate, const std::string& key, bool ipv6,
                           std::uint16_t port) {
  context_ = SSL_CTX_new(DTLS_server_method());
  if (context_ == nullptr ||
      SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (context_ != nullptr) SSL_CTX_free(context_);
    throw std::runtime_error("the DTLS receiver has no certificate");
  }
  ipv6_ = ipv6;
  port_ = port;
  if (!Bind()) {
    SSL_CTX_free(context_);
    throw std::runtime_error("the DTLS receiver cannot bind its port");
  }
  thread_ = std::thread([this] { Serve(); });
}

// A socket of its own on the port: connected to one client per session, it
// is closed with the session (a socket connected once is not trusted to
// take every client again).
bool DtlsReceiver::Bind() {
  // The first call may come with port 0 and stores the port it was given, so later calls ask for
  // the same number again and clients can keep using it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  socklen_t length = 0;
  sockaddr_storage address = Loopback(ipv6_, port_, length);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) return false;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = PortOf(address);
  return true;
}

DtlsReceiver::~DtlsReceiver() {
  // The thread uses both the socket and the context, so it must have ended before they are
  // released.
  Stop();
  if (fd_ >= 0) ::close(fd_);
  SSL_CTX_free(context_);
}

void DtlsReceiver::Stop() {
  // The thread sees the flag within about 50 ms, the length of its waits, and ends an open session
  // by itself. The joinable test lets the destructor call this again after an explicit Stop.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> DtlsReceiver::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> DtlsReceiver::Violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

int DtlsReceiver::Sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

void DtlsReceiver::RequireClientCertificate() {
  // Serve creates its sessions from the context under the same mutex. A session copies the verify
  // settings when it is created, so this reaches only later ones. The callback accepts whatever
  // certificate comes, while a client that sends none fails the handshake.
  std::lock_guard lock(mutex_);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
}

std::vector<std::string> DtlsReceiver::ClientSubjects() const {
  std::lock_guard lock(mutex_);
  return client_subjects_;
}

// The count is a running total since construction, not since this call. Serve raises it and binds
// the next socket under one lock, so once this returns true the receiver is ready for another
// client.
bool DtlsReceiver::WaitForEnded(int count, std::chrono::seconds timeout) {
  return WaitFor(
      [&] {
        std::lock_guard lock(mutex_);
        return ended_ >= count;
      },
      timeout);
}

std::vector<std::string> DtlsReceiver::WaitForMessages(std::size_t count,
                                                       std::chrono::seconds timeout) {
  std::vector<std::string> messages;
  WaitFor(
      [&] {
        messages = Messages();
        return messages.size() >= count;
      },
      timeout);
  return messages;
}

// APPLICATION-DATA = 1*SYSLOG-FRAME, SYSLOG-FRAME = MSG-LEN SP SYSLOG-MSG,
// MSG-LEN = NONZERO-DIGIT *DIGIT (RFC 6012, section 5.3; RFC 5425).
void DtlsReceiver::Take(const std::string& record) {
  // Frames are gathered first and stored only when the whole record parses; otherwise the record
  // goes into the violations and none of its frames counts. "5 hello3 abc" gives "hello", moves to
  // index 7 and gives "abc".
  std::vector<std::string> frames;
  std::size_t at = 0;
  bool whole = !record.empty();
  while (whole && at < record.size()) {
    std::size_t digits = at;
    while (digits < record.size() && std::isdigit(static_cast<unsigned char>(record[digits])))
      ++digits;
    // Refuses a missing length, a leading zero, a length not followed by a blank, and more than
    // nine digits, which also keeps std::stoul in range.
    if (digits == at || record[at] == '0' || digits - at > 9 || digits >= record.size() ||
        record[digits] != ' ') {
      whole = false;
      break;
    }
    const std::size_t size = std::stoul(record.substr(at, digits - at));
    // For "10 abc" only 3 characters are left behind the blank, fewer than the 10 announced, so
    // the frame is cut short.
    if (record.size() - digits - 1 < size) {
      whole = false;
      break;
    }
    frames.push_back(record.substr(digits + 1, size));
    at = digits + 1 + size;
  }
  std::lock_guard lock(mutex_);
  if (!whole) {
    violations_.push_back(record);
    return;
  }
  for (std::string& frame : frames) messages_.push_back(std::move(frame));
}

// Each round waits for a client's first datagram, ties the socket to that client, shakes hands,
// reads until the session ends and then binds a fresh socket for the next one.
void DtlsReceiver::Serve() {
  constexpr unsigned char kHandshake = 22;
  // Larger than any DTLS record's content, so one SSL_read returns one whole record and Take can
  // judge it by itself.
  std::vector<char> buffer(65536);
  while (!stop_) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    // A session begins with a handshake record from its client; anything
    // else is a leftover of an ended one.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    unsigned char first = 0;
    // Peeking yields the sender's address and the first byte but leaves the datagram queued, since
    // SSL_accept has to read it as the start of the handshake.
    if (::recvfrom(fd_, &first, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&peer), &peer_length) < 0)
      continue;
    // A leftover has to be read off the socket, or poll would report it again at once and the loop
    // would never get past it.
    if (first != kHandshake) {
      ::recv(fd_, buffer.data(), buffer.size(), 0);
      continue;
    }
    ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), peer_length);
    SSL* ssl = nullptr;
    {
      std::lock_guard lock(mutex_);
      ssl = SSL_new(context_);
    }
    // BIO_NOCLOSE leaves the socket to Bind and the destructor; freeing the session must not close
    // it.
    BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
    // Reads give up after 50 ms, so that the loops below can look at the stop flag and the
    // deadline.
    timeval tick{0, 50000};
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tick);
    // The session now owns the BIO, given for both directions, and SSL_free releases it.
    SSL_set_bio(ssl, bio, bio);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool established = false;
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
      const int result = SSL_accept(ssl);
      if (result == 1) {
        established = true;
        break;
      }
      // Wanting to read means only that the short wait ran out; any other error ends the
      // handshake. The timer call that follows resends the last flight if it is due, since
      // datagrams may get lost.
      if (SSL_get_error(ssl, result) != SSL_ERROR_WANT_READ) break;
      DTLSv1_handle_timeout(ssl);
    }
    if (established) {
      {
        std::lock_guard lock(mutex_);
        ++sessions_;
        // There is a certificate only when the client was asked for one and sent it. The call
        // returns a reference of its own, hence the X509_free.
        if (X509* client = SSL_get1_peer_certificate(ssl)) {
          char subject[256] = {};
          X509_NAME_oneline(X509_get_subject_name(client), subject, sizeof subject);
          client_subjects_.push_back(subject);
          X509_free(client);
        }
      }
      for (;;) {
        const int got = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (got > 0) {
          Take(std::string(buffer.data(), static_cast<std::size_t>(got)));
          continue;
        }
        const int code = SSL_get_error(ssl, got);
        // A session may stay idle for as long as the client likes. It ends by Stop, or by another
        // result such as the client's close_notify or an error.
        if (code == SSL_ERROR_WANT_READ && !stop_) continue;
        if (code == SSL_ERROR_WANT_READ) SSL_shutdown(ssl);  // stopped: close_notify
        break;
      }
    }
    SSL_free(ssl);
    // Errors left in this thread's queue could make SSL_get_error misjudge the next session.
    ERR_clear_error();
    std::lock_guard lock(mutex_);
    ++ended_;
    if (!Bind()) break;
  }
}

std::optional<CefLine> ReadCef(const std::string& line) {
  CefLine out;
  std::size_t at = 0;
  out.priority = ReadPriority(line, at);
  // The search begins behind the priority and takes the first "CEF:", so a forged one later in the
  // line changes nothing.
  const auto start = line.find("CEF:", at);
  if (out.priority < 0 || start == std::string::npos) return std::nullopt;
  out.prefix = line.substr(at, start - at);
  std::string rest;
  // The split starts at "CEF:" itself, so header[0] holds that word with its version and header[5]
  // the event's name.
  if (!SplitHeader(line.substr(start), 7, out.header, rest)) return std::nullopt;
  // Each unescaped '=' ends a key: the word before it, after a blank (or
  // the start). The value runs to the blank before the next key.
  std::vector<std::pair<std::size_t, std::size_t>> keys;  // key begin, '=' position
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Skips the escaped character too, so "\=" inside a value does not begin a key.
    if (rest[i] == '\\') {
      ++i;
      continue;
    }
    if (rest[i] != '=') continue;
    std::size_t begin = i;
    while (begin > 0 && IsKeyCharacter(rest[begin - 1])) --begin;
    // An '=' without a key before it, or whose key does not follow a blank, makes the line
    // invalid: in "x=1=2" the second '=' has "1" before it, and before that another '='.
    if (begin == i || (begin > 0 && rest[begin - 1] != ' ')) return std::nullopt;
    keys.emplace_back(begin, i);
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto [begin, equals] = keys[k];
    // In "dpid=7 cs1=a b" the keys begin at 0 and 7. The first value ends at 6, the blank before
    // "cs1", and is "7"; the last runs to the end and keeps its blank: "a b".
    const std::size_t end = k + 1 < keys.size() ? keys[k + 1].first - 1 : rest.size();
    const std::string key = rest.substr(begin, equals - begin);
    out.keys.push_back(key);
    // A key that occurs twice keeps its last value here, while the list of keys shows both.
    out.extension[key] = Unescape(rest.substr(equals + 1, end - equals - 1), false);
  }
  return out;
}

std::optional<LeefLine> ReadLeef(const std::string& line) {
  LeefLine out;
  std::size_t at = 0;
  out.priority = ReadPriority(line, at);
  const auto start = line.find("LEEF:", at);
  if (out.priority < 0 || start == std::string::npos) return std::nullopt;
  std::string rest;
  std::vector<std::string> fields;
  if (!SplitHeader(line.substr(start), 5, fields, rest)) return std::nullopt;
  out.header = fields;
  std::size_t begin = 0;
  // A begin equal to the size yields one empty piece, which is passed over, and the next begin
  // lies behind the end. An empty rest or a closing tab is therefore accepted.
  while (begin <= rest.size()) {
    auto tab = rest.find('\t', begin);
    if (tab == std::string::npos) tab = rest.size();
    const std::string pair = rest.substr(begin, tab - begin);
    if (!pair.empty()) {
      // Only the first unescaped '=' divides key and value, so "a=b=c" gives "a" the value "b=c".
      // A piece with no '=' or with nothing before it refuses the line.
      std::size_t equals = std::string::npos;
      for (std::size_t i = 0; i < pair.size(); ++i) {
        if (pair[i] == '\\') {
          ++i;
        } else if (pair[i] == '=') {
          equals = i;
          break;
        }
      }
      if (equals == std::string::npos || equals == 0) return std::nullopt;
      out.attributes[pair.substr(0, equals)] = Unescape(pair.substr(equals + 1), true);
    }
    begin = tab + 1;
  }
  return out;
}

std::optional<Rfc5424Line> ReadRfc5424(const std::string& line) {
  Rfc5424Line out;
  std::size_t at = 0;
  out.priority = ReadPriority(line, at);
  if (out.priority < 0) return std::nullopt;
  std::string* parts[] = {&out.version, &out.timestamp, &out.host,
                          &out.app,     &out.procid,    &out.msgid};
  // Each of the six fields runs to the next blank; a line that ends before the sixth blank is
  // refused.
  for (std::string* part : parts) {
    const auto blank = line.find(' ', at);
    if (blank == std::string::npos) return std::nullopt;
    *part = line.substr(at, blank - at);
    at = blank + 1;
  }
  // One structured-data element is required, so the "-" that stands for none is refused as well.
  if (at >= line.size() || line[at] != '[') return std::nullopt;
  ++at;
  // The identifier ends at a blank when parameters follow, or at the bracket when there are none.
  const auto blank = line.find_first_of(" ]", at);
  if (blank == std::string::npos) return std::nullopt;
  out.sd_id = line.substr(at, blank - at);
  at = blank;
  while (at < line.size() && line[at] == ' ') {
    ++at;
    const auto equals = line.find("=\"", at);
    if (equals == std::string::npos) return std::nullopt;
    const std::string name = line.substr(at, equals - at);
    std::string value;
    std::size_t i = equals + 2;
    for (; i < line.size() && line[i] != '"'; ++i) {
      // Only a quote, a backslash and a closing bracket are escaped; any
      // other backslash is itself.
      if (line[i] == '\\' && i + 1 < line.size() &&
          (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == ']')) {
        value.push_back(line[++i]);
      } else {
        value.push_back(line[i]);
      }
    }
    // The line ended before the closing quote of the value.
    if (i >= line.size()) return std::nullopt;
    out.params[name] = value;
    at = i + 1;
  }
  // Whatever stands behind the closing bracket is not looked at.
  if (at >= line.size() || line[at] != ']') return std::nullopt;
  return out;
}

}  // namespace VELTA::BL::Syslog::testing
