// Frames of the cloud client's connections: u32 length of what follows (the
// kind, the request id and the payload; at most 1 MiB), u32 kind, u32 request
// id, payload; little-endian. Payloads are records in the binary serializer's
// encoding. Links nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qel::frames {

inline constexpr std::uint32_t kMaxFrameLength = 1u << 20;
inline constexpr std::size_t kHeaderSize = 12;

enum class Kind : std::uint32_t {
  kReputationRequest = 1,
  kReputationAnswer = 2,
  kServiceRequest = 3,
  kServiceResponse = 4,
  kStatistics = 5,
  kStatisticsAck = 6,
  kP2pChunk = 7,
  kP2pAck = 8,
  kPing = 9,
  kPong = 10,
  kError = 11,
};

struct Frame {
  Kind kind = Kind::kError;
  std::uint32_t request_id = 0;
  std::vector<std::uint8_t> payload;
};

// The frame's bytes; false when the payload is too large for one frame.
bool Encode(const Frame& frame, std::vector<std::uint8_t>* out);

enum class ReadResult { kFrame, kNeedMore, kMalformed };

// Takes bytes as they arrive and hands out whole frames. A length under 8 or
// over 1 MiB, or a kind outside the table, is malformed and stays so.
class FrameReader {
 public:
  void Feed(std::span<const std::uint8_t> bytes);
  ReadResult Next(Frame* frame);
  // Bytes fed and not yet handed out.
  std::size_t Buffered() const { return buffer_.size() - consumed_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
  bool malformed_ = false;
};

// One whole frame in `bytes`, nothing before or after it.
ReadResult DecodeOne(std::span<const std::uint8_t> bytes, Frame* frame);

}  // namespace qel::frames
