/*
 * Sends one request along a list of routes, one after another, until a route gives an accepted
 * answer or the deadline passes. Ask numbers and encodes the request once, builds the list from
 * the proxies or the endpoints, and passes each opened channel to OverStream or OverDatagram. Both
 * reduce their failures to two codes: kNoEndpoint moves Ask on to the next route, kTimedOut ends
 * it. One deadline covers all routes, and the remaining time is worked out again before each wait.
 * The counter for request ids is the only state shared between calls.
 */
#include "qel/modules/transport.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>

namespace qel::transport {

namespace {

using ozu::result_t;
constexpr result_t kNoEndpoint = qel::cloud::kNoEndpoint;
constexpr result_t kTimedOut = qel::cloud::kAnswerTimedOut;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kTagSize = 32;

// Atomic, so that requests made at the same time on several threads get different ids. It is
// raised before use, so the first id is 1.
std::atomic<std::uint32_t> next_request{0};

// Rounds down to whole milliseconds and stops at 0: with 0.9 ms left the result is 0, which
// callers treat as timed out.
std::uint32_t Left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<std::uint32_t>(left);
}

std::string Address(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

// The answer of the request's id on a stream channel.
result_t OverStream(qel::host::IChannel* channel, const std::vector<std::uint8_t>& bytes,
                    std::uint32_t id, Clock::time_point deadline, frames::Frame* answer) {
  if (ozu::Failed(channel->Send(bytes.data(), static_cast<std::uint32_t>(bytes.size())))) {
    return kNoEndpoint;
  }
  frames::FrameReader reader;
  for (;;) {
    const auto read = reader.Next(answer);
    if (read == frames::ReadResult::kMalformed) return kNoEndpoint;
    if (read == frames::ReadResult::kFrame) {
      // The first whole frame decides. One with another id or of kind kError ends this route
      // instead of being skipped.
      return answer->request_id == id && answer->kind != frames::Kind::kError ? ozu::result::kOk
                                                                              : kNoEndpoint;
    }
    // Taken anew on each pass, so an answer that trickles in cannot stretch the deadline.
    const std::uint32_t left = Left(deadline);
    if (left == 0) return kTimedOut;
    std::uint8_t chunk[4096];
    std::uint32_t got = 0;
    if (const result_t code = channel->Receive(chunk, sizeof chunk, left, &got);
        ozu::Failed(code)) {
      return code == kTimedOut ? code : kNoEndpoint;
    }
    // Without this, a channel that keeps succeeding with no bytes would keep the loop turning
    // until the deadline.
    if (got == 0) return kNoEndpoint;
    reader.Feed({chunk, got});
  }
}

result_t OverDatagram(qel::host::IChannel* channel, std::span<const std::uint8_t> key,
                      const std::vector<std::uint8_t>& bytes, std::uint32_t id,
                      Clock::time_point deadline, frames::Frame* answer) {
  std::uint8_t nonce[kNonceSize];
  // A fresh nonce for each datagram ties the reply to it, since OpenDatagram accepts only a reply
  // that starts with the same nonce.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return kNoEndpoint;
  const auto datagram = SealDatagram(key, nonce, bytes);
  if (ozu::Failed(channel->Send(datagram.data(), static_cast<std::uint32_t>(datagram.size())))) {
    return kNoEndpoint;
  }
  const std::uint32_t left = Left(deadline);
  if (left == 0) return kTimedOut;
  // Large enough for any UDP datagram, so a reply is not cut off. One receive is made, and nothing
  // is sent again.
  std::vector<std::uint8_t> reply(65536);
  std::uint32_t got = 0;
  if (const result_t code =
          channel->Receive(reply.data(), static_cast<std::uint32_t>(reply.size()), left, &got);
      ozu::Failed(code)) {
    return code == kTimedOut ? code : kNoEndpoint;
  }
  // A reply that fails a check ends the request: it is never taken.
  if (!OpenDatagram(key, nonce, {reply.data(), got}, answer) || answer->request_id != id ||
      answer->kind == frames::Kind::kError) {
    return kNoEndpoint;
  }
  return ozu::result::kOk;
}

}  // namespace

std::vector<std::uint8_t> SealDatagram(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
  out.insert(out.end(), frame.begin(), frame.end());
  std::uint8_t tag[kTagSize];
  unsigned int size = 0;
  // Computed while `out` holds just nonce and frame; the tag is appended afterwards.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), out.data(), out.size(), tag, &size);
  out.insert(out.end(), tag, tag + kTagSize);
  return out;
}

// The size check comes first because the later offsets depend on it. `nonce` must hold at least
// kNonceSize bytes.
bool OpenDatagram(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                  std::span<const std::uint8_t> datagram, frames::Frame* frame) {
  if (datagram.size() < kNonceSize + frames::kHeaderSize + kTagSize) return false;
  if (std::memcmp(datagram.data(), nonce.data(), kNonceSize) != 0) return false;
  // For a 60-byte datagram the body is 28 bytes, and the frame is the 12 bytes after the nonce. It
  // is decoded only once the tag has matched.
  const std::size_t body = datagram.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), datagram.data(), body, tag, &size);
  if (CRYPTO_memcmp(tag, datagram.data() + body, kTagSize) != 0) return false;
  return frames::DecodeOne(datagram.subspan(kNonceSize, body - kNonceSize), frame) ==
         frames::ReadResult::kFrame;
}

ozu::result_t Ask(qel::host::IClientServices* services, const Routes& routes, frames::Frame request,
                  Clock::time_point deadline, frames::Frame* answer, const Report& report) {
  if (services == nullptr) return kNoEndpoint;
  // `request` is a copy, so the caller's frame keeps its own id.
  request.request_id = ++next_request;
  std::vector<std::uint8_t> bytes;
  if (!frames::Encode(request, &bytes)) return kNoEndpoint;

  struct Route {
    std::string host;
    std::uint16_t port;
    bool datagram;
    std::vector<ozu::types::vector_t<std::uint8_t>> keys;
  };
  std::vector<Route> list;
  // Proxies replace the endpoints completely: if they all fail, the endpoints are not tried.
  if (routes.qel != nullptr && routes.qel->use_proxies == 1) {
    const auto& proxies = routes.qel->proxies;
    const auto& keys = routes.qel->proxy_keys;
    for (std::size_t i = 0; i < proxies.size(); ++i) {
      Route route{std::string(proxies[i].address.view()),
                  proxies[i].port,
                  proxies[i].protocol.view() == "udp",
                  {}};
      // Keys belong to proxies by position, and a proxy beyond the end of the key list gets none.
      if (i < keys.size()) {
        for (const QelKeyData& data : keys[i].data) route.keys.push_back(data.data);
      }
      list.push_back(std::move(route));
    }
  } else {
    for (const config::Endpoint& endpoint : routes.config.endpoints) {
      list.push_back({endpoint.host, endpoint.port, false, routes.pins});
    }
  }

  for (const Route& route : list) {
    const std::uint32_t left = Left(deadline);
    if (left == 0) return kTimedOut;
    const std::string address = Address(route.host, route.port);
    ozu::objptr<qel::host::IChannel> channel;
    result_t code = kNoEndpoint;
    if (route.datagram) {
      // A datagram route without a key is not opened and counts as kNoEndpoint. Of several keys
      // the first is used, while TLS is given all of them.
      if (!route.keys.empty() && ozu::Succeeded(services->OpenDatagram(
                                     route.host.c_str(), route.port, channel.Receive()))) {
        code = OverDatagram(channel.get(), {route.keys[0].data(), route.keys[0].size()}, bytes,
                            request.request_id, deadline, answer);
      }
    } else if (ozu::Succeeded(services->OpenTls(route.host.c_str(), route.port, route.keys.data(),
                                                static_cast<std::uint32_t>(route.keys.size()), left,
                                                channel.Receive()))) {
      code = OverStream(channel.get(), bytes, request.request_id, deadline, answer);
    }
    // True means that the whole exchange succeeded; a route that connected but gave no accepted
    // answer is reported as false.
    if (report) report(address, ozu::Succeeded(code));
    if (ozu::Succeeded(code)) return code;
    if (code == kTimedOut) return code;
  }
  return kNoEndpoint;
}

}  // namespace qel::transport
