// Test support for the TLS package: a small PKI made with the openssl
// command, a loopback TCP connection read with time-outs, and openssl
// s_server / s_client run as child processes with their stdin and stdout on
// pipes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/testing/signing.h"
#include "platform/etw/tests/child_process.h"

namespace platform::net::tls_testing {

using Bytes = std::vector<std::uint8_t>;
using crypto::signing_testing::ReadFile;
using crypto::signing_testing::Run;

constexpr auto kPatience = std::chrono::seconds(30);

// Root -> issuing CA -> server ("localhost", 127.0.0.1, server auth); root ->
// client (client auth). Keys are RSA 2048, PEM files beside DER copies.
struct TlsPki {
  explicit TlsPki(std::filesystem::path dir) : folder(std::move(dir)) {
    std::filesystem::create_directories(folder);
    const std::string f = folder.string() + "/";
    auto req = [&](const std::string& name, const std::string& subject, const std::string& ext) {
      Run("openssl req -new -newkey rsa:2048 -nodes -keyout " + f + name + ".key -out " + f + name +
          ".csr -subj '" + subject + "' " + ext);
    };
    auto sign = [&](const std::string& name, const std::string& issuer) {
      Run("openssl x509 -req -in " + f + name + ".csr -CA " + f + issuer + ".pem -CAkey " + f +
          issuer + ".key -set_serial 0x" + std::to_string(name.size() + 10) +
          " -days 30 -copy_extensions copyall -out " + f + name + ".pem");
    };
    Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + f + "root.key -out " + f +
        "root.pem -days 30 -subj '/CN=TLS Test Root' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign");
    req("issuing", "/CN=TLS Test Issuing CA",
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    sign("issuing", "root");
    req("server", "/CN=localhost",
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -addext extendedKeyUsage=serverAuth");
    sign("server", "issuing");
    req("client", "/CN=ovl", "-addext extendedKeyUsage=clientAuth");
    sign("client", "root");
    for (const char* name : {"root", "issuing", "server", "client"}) {
      Run("openssl x509 -in " + f + name + ".pem -outform DER -out " + f + name + ".der");
      Run("openssl pkey -in " + f + name + ".key -outform DER -out " + f + name + ".key.der");
    }
  }
  Bytes Der(const std::string& name) const { return ReadFile(folder / (name + ".der")); }
  Bytes KeyDer(const std::string& name) const { return ReadFile(folder / (name + ".key.der")); }
  std::string Path(const std::string& file) const { return (folder / file).string(); }

  std::filesystem::path folder;
};

// One end of a TCP connection on loopback; reads wait with a time-out.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  static int Connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool Send(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Appends what arrives to `into`; false at the time-out or the peer's close.
  bool Receive(Bytes& into, std::chrono::milliseconds timeout = kPatience) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    std::uint8_t chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    into.insert(into.end(), chunk, chunk + n);
    return true;
  }

 private:
  int fd_;
};

// A listening socket on 127.0.0.1 with a port of the system's choosing.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    ::listen(fd_, 1);
    socklen_t length = sizeof(at);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // The accepted connection's descriptor, or -1 at the time-out.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0)
      return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// openssl found on PATH, with its stdin and merged stdout/stderr on pipes.
class OpensslPeer {
 public:
  explicit OpensslPeer(const std::vector<std::string>& args)
      : child_(WithProgram(args), etw::testing::ChildProcess::Output::kStdoutAndStderr) {}

  void Type(const std::string& line) { child_.Send(line); }
  // Reads the output until a line contains `text`; that line, or nullopt at
  // the time-out or the end of the output. Every line read is kept in log().
  std::optional<std::string> WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (auto line = ReadLine(deadline)) {
      if (line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
  }
  const std::string& log() const { return log_; }
  // The exit code once the peer ends: its output is read to the end (it is
  // killed when that takes longer than the patience).
  int Wait() {
    child_.CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (ReadLine(deadline)) {
    }
    if (std::chrono::steady_clock::now() >= deadline) ::kill(child_.pid(), SIGKILL);
    return child_.Wait();
  }

 private:
  static std::vector<std::string> WithProgram(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // The next line (also kept in the log), or nullopt past the deadline or at
  // the end of the output.
  std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child_.ReadLine(left);
    if (line) log_ += *line + "\n";
    return line;
  }

  etw::testing::ChildProcess child_;
  std::string log_;
};

}  // namespace platform::net::tls_testing
