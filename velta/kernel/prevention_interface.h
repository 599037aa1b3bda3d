// The prevention RPC interface the driver's verdict requests are forwarded
// to: procedure 0 checks a process start, 1 a section, 2 a file open. Each
// takes the request payload in its 32-bit form (offsets relative to the
// payload) as a byte buffer and answers a 32-bit verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/rpc/rpc.h"

namespace VELTA::BL::Prevention {

inline const platform::rpc::InterfaceId kPreventionInterface{
    {0xafc14076, 0x7a20, 0x4c99, {0x8e, 0xf8, 0x03, 0x03, 0x84, 0xe5, 0xe6, 0x4e}}, 3, 0};

// The verdicts (and what the log calls them).
inline constexpr std::uint32_t kVerdictNone = 0;
inline constexpr std::uint32_t kVerdictNotProcessed = 1;
inline constexpr std::uint32_t kVerdictAllow = 2;
inline constexpr std::uint32_t kVerdictDeny = 4;

std::vector<std::uint8_t> EncodeRequest(const void* payload, std::uint32_t size);
// The payload bytes, or nothing when the parameters are not one byte buffer.
std::optional<std::vector<std::uint8_t>> DecodeRequest(const std::vector<std::uint8_t>& in);
std::vector<std::uint8_t> EncodeVerdict(std::uint32_t verdict);
std::optional<std::uint32_t> DecodeVerdict(const std::vector<std::uint8_t>& out);

}  // namespace VELTA::BL::Prevention
