// The other side of the syslog producer in tests: Debian's rsyslog daemon,
// started unprivileged on loopback ports (UDP, TCP and TLS) with a
// configuration of its own that writes every message it receives, as
// received, as one line of a file; and readers of the CEF, LEEF and RFC 5424
// lines written from those formats (not from our writer).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace VELTA::BL::Syslog::testing {

class Rsyslog {
 public:
  static constexpr char kProgram[] = "/usr/sbin/rsyslogd";
  // Empty when the daemon can run here, else why not.
  static std::string Unavailable();

  // Starts the daemon in `folder` (made when missing). A TCP port of 0 is
  // chosen by the daemon. Failures throw.
  explicit Rsyslog(const std::string& folder, std::uint16_t tcp_port = 0);
  ~Rsyslog();
  Rsyslog(const Rsyslog&) = delete;
  Rsyslog& operator=(const Rsyslog&) = delete;

  std::uint16_t udp_port() const { return udp_port_; }
  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t tls_port() const { return tls_port_; }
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
  std::string authority_pem_;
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
