// The frames a communication port speaks across processes over a
// SOCK_SEQPACKET socket, one frame per packet, little-endian:
//   u32 length of the body (at most 1 MiB), u8 type, body.
// Every field is checked against the packet; a malformed frame ends the
// connection it came on.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::kernel::frames {

inline constexpr uint32_t kMaxBody = 1u << 20;
inline constexpr size_t kHeaderSize = 5;

enum class Type : uint8_t {
  kConnect = 1,     // client: u32 tid, u8 is32bit, context bytes
  kConnectAck = 2,  // server: u32 HRESULT
  kSend = 3,        // client: u32 tid, u32 call id, u32 output capacity, input bytes
  kSendDone = 4,    // server: u32 call id, u32 NTSTATUS, u32 returned, output bytes
  kMessage = 5,     // server: u64 message id, u32 reply capacity, u64 deadline, bytes
  kReply = 6,       // client: u64 message id, u32 status, bytes
  // server: u64 message id. The kernel no longer waits for that message's
  // reply (its time-out passed, or the filter closed the port): a reply the
  // client makes after this frame is late.
  kWithdrawn = 7,
};

struct Connect {
  uint32_t tid = 0;
  bool is32bit = false;
  std::vector<uint8_t> context;
};
struct ConnectAck {
  int32_t hresult = 0;
};
struct Send {
  uint32_t tid = 0;
  uint32_t callId = 0;
  uint32_t outputCapacity = 0;
  std::vector<uint8_t> input;
};
struct SendDone {
  uint32_t callId = 0;
  uint32_t status = 0;
  uint32_t returned = 0;
  std::vector<uint8_t> output;
};
struct Message {
  uint64_t id = 0;
  uint32_t replyCapacity = 0;
  // When the kernel stops waiting for the reply, in nanoseconds of the
  // machine's monotonic clock (CLOCK_MONOTONIC, as steady_clock reads it);
  // 0: it waits as long as it takes. A client judges a late reply by it
  // without reading the socket first.
  uint64_t deadline = 0;
  std::vector<uint8_t> bytes;
};
struct Reply {
  uint64_t id = 0;
  uint32_t status = 0;
  std::vector<uint8_t> bytes;
};
struct Withdrawn {
  uint64_t id = 0;
};

std::vector<uint8_t> Encode(const Connect& frame);
std::vector<uint8_t> Encode(const ConnectAck& frame);
std::vector<uint8_t> Encode(const Send& frame);
std::vector<uint8_t> Encode(const SendDone& frame);
std::vector<uint8_t> Encode(const Message& frame);
std::vector<uint8_t> Encode(const Reply& frame);
std::vector<uint8_t> Encode(const Withdrawn& frame);

// The header of a MESSAGE or REPLY frame whose bytes follow it in the same
// packet (sent from the caller's buffer, not copied behind the header).
inline constexpr size_t kMessageHeaderSize = kHeaderSize + 20;
inline constexpr size_t kReplyHeaderSize = kHeaderSize + 12;
void WriteMessageHeader(uint8_t* out, uint64_t id, uint32_t replyCapacity, uint64_t deadline,
                        size_t bytes);
void WriteReplyHeader(uint8_t* out, uint64_t id, uint32_t status, size_t bytes);

// A whole packet checked: the length matches the packet, stays within the
// limit, and the type is known. The body follows the header.
struct Packet {
  Type type;
  const uint8_t* body;
  size_t size;
};
std::optional<Packet> ParsePacket(const uint8_t* data, size_t size);

std::optional<Connect> ParseConnect(const Packet& packet);
std::optional<ConnectAck> ParseConnectAck(const Packet& packet);
std::optional<Send> ParseSend(const Packet& packet);
std::optional<SendDone> ParseSendDone(const Packet& packet);
std::optional<Message> ParseMessage(const Packet& packet);
std::optional<Reply> ParseReply(const Packet& packet);
std::optional<Withdrawn> ParseWithdrawn(const Packet& packet);

}  // namespace platform::kernel::frames
