// The other side of the syslog producer in tests: Debian's rsyslog daemon,
// started unprivileged on loopback ports (UDP, TCP and TLS) with a
// configuration of its own that writes every message it receives, as
// received, as one line of a file; and readers of the CEF, LEEF and RFC 5424
// lines written from those formats (not from our writer).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace VELTA::BL::Syslog::testing {

// An authority "ca.pem" ("ca.key") and a receiver certificate "server.pem"
// ("server.key") it issued for 127.0.0.1, ::1, "localhost" and
// kReceiverName, written to the folder (made when missing).
inline constexpr char kReceiverName[] = "syslog-receiver.test";
void WriteReceiverCertificates(const std::string& folder);

class Rsyslog {
 public:
  static constexpr char kProgram[] = "/usr/sbin/rsyslogd";
  // Empty when the daemon can run here, else why not.
  static std::string Unavailable();
  // Empty when this machine has an IPv6 loopback (::1) to listen on, else
  // why not. With one, the daemon listens on ::1 as well.
  static std::string Ipv6Unavailable();

  // Starts the daemon in `folder` (made when missing). A TCP port of 0 is
  // chosen by the daemon. Failures throw.
  explicit Rsyslog(const std::string& folder, std::uint16_t tcp_port = 0);
  ~Rsyslog();
  Rsyslog(const Rsyslog&) = delete;
  Rsyslog& operator=(const Rsyslog&) = delete;

  std::uint16_t udp_port() const { return udp_port_; }
  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  // The ports on ::1 (0 without an IPv6 loopback).
  std::uint16_t udp6_port() const { return udp6_port_; }
  std::uint16_t tcp6_port() const { return tcp6_port_; }
  std::uint16_t tls6_port() const { return tls6_port_; }
  // The TLS inputs' certificate and key (WriteReceiverCertificates).
  std::string certificate_file() const { return folder_ + "/server.pem"; }
  std::string key_file() const { return folder_ + "/server.key"; }
  // The authority that issued the TLS input's certificate (for 127.0.0.1).
  const std::string& authority_pem() const { return authority_pem_; }

  // The lines received so far (the start's probes left out).
  std::vector<std::string> Lines() const;
  // Waits until at least `count` lines came, up to the time-out.
  std::vector<std::string> WaitForLines(std::size_t count,
                                        std::chrono::seconds timeout = std::chrono::seconds(60));
  // Stops the daemon (SIGTERM, waited for).
  void Stop();

 private:
  std::string folder_;
  pid_t pid_ = -1;
  std::uint16_t udp_port_ = 0;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::uint16_t udp6_port_ = 0;
  std::uint16_t tcp6_port_ = 0;
  std::uint16_t tls6_port_ = 0;
  std::string authority_pem_;
};

// A syslog receiver over DTLS (RFC 6012) of the tests' own, with OpenSSL on
// a loopback UDP port: every record must hold whole frames "MSG-LEN SP
// SYSLOG-MSG", each frame is one message. It serves one session at a time,
// on a socket connected to that client: another client meanwhile is told
// that nobody listens.
class DtlsReceiver {
 public:
  // Serves with this certificate and key (PEM files); a port of 0 is
  // chosen. Failures throw.
  DtlsReceiver(const std::string& certificate, const std::string& key, bool ipv6 = false,
               std::uint16_t port = 0);
  // From now on a client must present a certificate (any), whose subject is
  // kept.
  void RequireClientCertificate();
  std::vector<std::string> ClientSubjects() const;
  ~DtlsReceiver();
  DtlsReceiver(const DtlsReceiver&) = delete;
  DtlsReceiver& operator=(const DtlsReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> Messages() const;
  std::vector<std::string> WaitForMessages(std::size_t count,
                                           std::chrono::seconds timeout = std::chrono::seconds(60));
  // Records that were not made of whole frames.
  std::vector<std::string> Violations() const;
  // Sessions whose handshake completed.
  int Sessions() const;
  // Waits until `count` sessions (established or not) have ended.
  bool WaitForEnded(int count, std::chrono::seconds timeout = std::chrono::seconds(30));
  // Ends the session in course with close_notify and stops serving.
  void Stop();

 private:
  bool Bind();
  void Serve();
  void Take(const std::string& record);

  int fd_ = -1;
  bool ipv6_ = false;
  std::uint16_t port_ = 0;
  ssl_ctx_st* context_ = nullptr;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> violations_;
  std::vector<std::string> client_subjects_;
  int sessions_ = 0;
  int ended_ = 0;
  std::thread thread_;
};

// A CEF line behind a syslog header: the priority, the seven header fields
// (unescaped) and the extension's pairs (unescaped).
struct CefLine {
  int priority = -1;
  std::string prefix;  // what stands between the priority and "CEF:" (time and host)
  std::vector<std::string> header;
  std::map<std::string, std::string> extension;
  std::vector<std::string> keys;  // in their order
};
std::optional<CefLine> ReadCef(const std::string& line);

// A LEEF 1.0 line: the priority, the five header fields and the attributes.
struct LeefLine {
  int priority = -1;
  std::vector<std::string> header;
  std::map<std::string, std::string> attributes;
};
std::optional<LeefLine> ReadLeef(const std::string& line);

// An RFC 5424 line: the header fields and the parameters of its one
// structured-data element.
struct Rfc5424Line {
  int priority = -1;
  std::string version, timestamp, host, app, procid, msgid, sd_id;
  std::map<std::string, std::string> params;
};
std::optional<Rfc5424Line> ReadRfc5424(const std::string& line);

}  // namespace VELTA::BL::Syslog::testing
