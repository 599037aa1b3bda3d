// The cloud client's configuration file: the discovery address, the
// endpoints, the ping interval and a test setting that shortens the callers'
// time-outs. XML, read with document type declarations refused.
//
//   <client>
//     <discovery address="https://host:443/discovery"/>
//     <endpoint host="127.0.0.1" port="4433"/>   (any number)
//     <ping interval="60000"/>                   (milliseconds)
//     <test request_timeout="50"/>               (milliseconds; tests only)
//   </client>
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::config {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

struct ClientConfig {
  std::string discovery;
  std::vector<Endpoint> endpoints;
  std::uint32_t ping_interval_ms = 0;
  std::uint32_t request_timeout_ms = 0;  // 0: the caller's
};

// The helper file: the statistics names it enables.
//
//   <helper>
//     <statistic name="0x5a54c8d6" enabled="1"/>   (any number; 0 or 1)
//   </helper>
bool ParseHelperConfig(std::span<const std::uint8_t> xml, std::vector<std::string>* enabled);

// "host:port" (the port 1-65535 in decimal, the host not empty), as discovery
// names the endpoints and as an address gives its authority.
bool ParseHostPort(std::string_view text, Endpoint* out);

// False for a malformed document, one with a document type declaration, an
// unknown root or a bad number; `out` is then untouched.
bool ParseClientConfig(std::span<const std::uint8_t> xml, ClientConfig* out);

}  // namespace qel::config
