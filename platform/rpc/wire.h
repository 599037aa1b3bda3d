// Frames of the local RPC wire and the endpoint sockets below the host root.
// Internal to platform/rpc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::rpc::wire {

enum FrameType : std::uint8_t {
  kBind = 1,
  kBindAck = 2,
  kBindNak = 3,
  kRequest = 4,
  kResponse = 5,
  kCancel = 6,
  kChunk = 7,
};

inline constexpr std::uint32_t kMaxFrame = 64u << 20;

// Little-endian integers of a frame's fixed fields, read and written in
// place (the caller has checked the room).
inline std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t LoadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void StoreU32(std::uint32_t v, std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreU16(std::uint16_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

struct Frame {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> body;
};

// A buffer kept from one message for the next (a connection's frame, a
// thread's result) gives back its room beyond this, so that a peer cannot
// make each of its connections hold a frame of the largest size.
inline constexpr std::size_t kKeptBufferBytes = 64 * 1024;
inline void TrimKeptBuffer(std::vector<std::uint8_t>* buffer) {
  if (buffer->capacity() > kKeptBufferBytes) std::vector<std::uint8_t>().swap(*buffer);
}

// Each returns ERROR_SUCCESS, ERROR_BROKEN_PIPE when the peer closed, or
// RPC_S_PROTOCOL_ERROR for a frame over the limit or without a type.
DWORD WriteFrame(int fd, std::uint8_t type, const std::vector<std::uint8_t>& body);
DWORD ReadFrame(int fd, Frame* frame);
// As WriteFrame, with a body of two parts sent from where they lie (a
// message's fixed fields from the stack, its data from the caller's buffer),
// so a message costs no copy into one buffer; all in one system call when the
// socket takes them. With `timeout_ms` >= 0 it gives up (ERROR_TIMEOUT) when
// the peer has not taken the bytes in that time: a peer that stops reading
// must not hold the writer for ever.
DWORD WriteFrameParts(int fd, std::uint8_t type, std::span<const std::uint8_t> head,
                      std::span<const std::uint8_t> data, int timeout_ms = -1);

// Reads frames through a buffer of its own, so a frame that has arrived whole
// costs one system call; what is read beyond a frame waits for the next.
// One reader per connection, used by one thread at a time.
class FrameReader {
 public:
  // Waits for a whole frame (a client waiting for its answer).
  DWORD Read(int fd, Frame* frame);
  // Takes what the socket holds without waiting (a server's reader, woken by
  // readiness): ERROR_SUCCESS with a whole frame; ERROR_IO_PENDING when the
  // socket ran dry first (what came is kept for the next call); ERROR_MORE_DATA
  // after each kReportStep bytes of a large frame, so that the caller can
  // weigh what the frame holds so far before it reads on; ERROR_BROKEN_PIPE;
  // RPC_S_PROTOCOL_ERROR for a frame whose length (type and body) exceeds
  // `limit`, refused on its header before any of its body is read.
  DWORD ReadAvailable(int fd, Frame* frame, std::uint32_t limit);
  // Waits for more bytes with one blocking read, bounded by the socket's
  // receive time-out (SO_RCVTIMEO, which the caller sets), and keeps them for
  // the next ReadAvailable: false when the time ran out; true when bytes came
  // or the read failed (that ReadAvailable reports the close or the error).
  // Not for the rest of a large frame, which is read into its own body
  // (InLargeFrame): true at once.
  bool Await(int fd);
  // Whether bytes of a next frame are already buffered.
  bool Buffered() const { return begin_ < end_ || large_active_; }
  bool InLargeFrame() const { return large_active_; }
  // Whether part of a frame has come and its rest is awaited.
  bool InFrame() const { return large_active_ || end_ > begin_; }
  // The body bytes held for a large frame not yet whole.
  std::size_t Held() const { return large_.size(); }
  // Bytes received so far, all frames together.
  std::uint64_t Received() const { return received_; }

  static constexpr std::size_t kReportStep = 1 << 20;

 private:
  enum class Got { kEnough, kPending, kClosed };
  // Makes at least `count` bytes available from begin_.
  Got Fill(int fd, std::size_t count, bool wait);
  DWORD Next(int fd, Frame* frame, std::uint32_t limit, bool wait);
  Got Receive(int fd, std::uint8_t* into, std::size_t size, bool wait, std::size_t* got);
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kBufferSize);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // A frame larger than the buffer, read straight into its own body.
  bool large_active_ = false;
  std::uint8_t large_type_ = 0;
  std::size_t large_left_ = 0;
  std::vector<std::uint8_t> large_;
  std::uint64_t received_ = 0;
  static constexpr std::size_t kBufferSize = 16 * 1024;
};

// Whether a name can be an endpoint's.
bool ValidEndpointName(std::wstring_view endpoint);
// Root's endpoint of the name and its file (endpoint_folder.h tells where
// other accounts' endpoints live).
std::filesystem::path EndpointPath(std::wstring_view endpoint);
std::filesystem::path EndpointInfoPath(std::wstring_view endpoint);

// Connects to the endpoint's socket as a client that names no server account
// does: ERROR_SUCCESS or RPC_S_SERVER_UNAVAILABLE.
DWORD Connect(std::wstring_view endpoint, int* fd);

struct PeerCredentials {
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
bool GetPeerCredentials(int fd, PeerCredentials* peer);

}  // namespace platform::rpc::wire
