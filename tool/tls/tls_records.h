// Walks over TLS records as they arrive from a peer. Every length is checked
// against the bytes there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tls {

// True when the buffer holds more than 5 bytes and no record with the first
// record's content type and version runs past its end (records are walked
// by their 5-byte headers, the length big-endian in bytes 4-5).
bool records_complete(const std::uint8_t* data, std::size_t size);

// The first host name of the server_name extension of a ClientHello at the
// start of the buffer (record type 22 with a length over 35, handshake type
// 1 or 2), or nothing when there is none or the bytes do not hold one.
std::optional<std::string> client_hello_server_name(const std::uint8_t* data, std::size_t size);

}  // namespace tls
