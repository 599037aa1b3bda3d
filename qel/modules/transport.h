// One request of a cloud-client module to the cloud and its answer: over TLS
// to the client file's endpoints with the key file's server keys pinned, or,
// when the Qel client's settings use proxies, to each proxy entry in turn (TCP
// entries by TLS with the entry's key pinned, UDP entries as datagrams tagged
// with HMAC-SHA256 under the entry's key and a nonce the answer echoes).
// Links nothing of the host: connections come from its client services.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "component/ozu/memory.h"
#include "qel/interfaces/client_services.h"
#include "qel/interfaces/cloud.h"
#include "qel/modules/client_config.h"
#include "qel/modules/frames.h"

namespace qel::transport {

using Clock = std::chrono::steady_clock;

struct Routes {
  config::ClientConfig config;
  std::vector<ozu::types::vector_t<std::uint8_t>> pins;  // the key file's server keys
  const QelSettings* qel = nullptr;                      // the Qel client's, when known
};

// Told each connect result with "host:port".
using Report = std::function<void(const std::string& address, bool connected)>;

// The answer to `request` (its request id is set here) of the first route
// that gives one. 0x80000063 when no route could be reached or authenticated
// or an answer failed a check; 0x80000500 when the deadline passed.
ozu::result_t Ask(qel::host::IClientServices* services, const Routes& routes, frames::Frame request,
                  Clock::time_point deadline, frames::Frame* answer, const Report& report);

// A datagram's bytes: nonce, frame, tag (the tag over nonce and frame).
std::vector<std::uint8_t> SealDatagram(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> frame);
// The frame of an answer datagram that carries `nonce` and a good tag.
bool OpenDatagram(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> datagram, frames::Frame* frame);

}  // namespace qel::transport
