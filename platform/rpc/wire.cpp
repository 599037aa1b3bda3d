/*
 * Moves frames over connected sockets and turns endpoint names into paths and connections. A frame
 * is a 4-byte length, a type byte and a body, and the length counts the type byte as well.
 * ReadFrame takes exactly one frame from the socket and keeps nothing between calls. A FrameReader
 * reads ahead into its buffer, so the frames that follow on that socket must come through the same
 * reader. Its Next draws on Fill and Receive, and keeps a partly read frame so that a later call
 * can go on with it.
 */
#include "platform/rpc/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/base/text.h"
#include "platform/rpc/endpoint_folder.h"
#include "platform/rpc/rpc.h"

namespace platform::rpc::wire {

namespace {

// recv may return fewer bytes than asked, so this loops until all have come. False means an error
// or a close, even when some bytes were already stored.
bool ReadAll(int fd, void* data, std::size_t size) {
  auto p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The frame's length (type and body) and type.
void FrameHeader(std::uint8_t type, std::size_t body_size, std::uint8_t header[5]) {
  // A body of 3 bytes is announced as length 4 and takes 8 bytes on the wire.
  StoreU32(static_cast<std::uint32_t>(body_size + 1), header);
  header[4] = type;
}

// Appends `remaining` bytes to the body as they arrive: a peer that announces
// a large frame and sends little makes us hold only what it sent, not the
// announced size.
bool ReadBodyInSteps(int fd, std::vector<std::uint8_t>* body, std::size_t remaining) {
  constexpr std::size_t kStep = 64 * 1024;
  while (remaining > 0) {
    const std::size_t at = body->size();
    const std::size_t n = remaining < kStep ? remaining : kStep;
    body->resize(at + n);
    if (!ReadAll(fd, body->data() + at, n)) return false;
    remaining -= n;
  }
  return true;
}

}  // namespace

DWORD WriteFrame(int fd, std::uint8_t type, const std::vector<std::uint8_t>& body) {
  return WriteFrameParts(fd, type, body, {});
}

DWORD ReadFrame(int fd, Frame* frame) {
  std::uint8_t header[4];
  if (!ReadAll(fd, header, sizeof(header))) return ERROR_BROKEN_PIPE;
  const std::uint32_t length = LoadU32(header);
  // A length of 0 has no room for the type byte, and length - 1 below would wrap around.
  if (length == 0 || length > kMaxFrame) return RPC_S_PROTOCOL_ERROR;
  if (!ReadAll(fd, &frame->type, 1)) return ERROR_BROKEN_PIPE;
  frame->body.clear();
  return ReadBodyInSteps(fd, &frame->body, length - 1) ? ERROR_SUCCESS : ERROR_BROKEN_PIPE;
}

// Sends head and data as one body without joining them first. A negative timeout blocks until all
// is sent; otherwise ERROR_TIMEOUT may come after part of the frame has left, so the stream need
// not be at a frame boundary then.
DWORD WriteFrameParts(int fd, std::uint8_t type, std::span<const std::uint8_t> head,
                      std::span<const std::uint8_t> data, int timeout_ms) {
  const std::size_t size = head.size() + data.size();
  if (size + 1 > kMaxFrame) return RPC_S_PROTOCOL_ERROR;
  std::uint8_t header[5];
  FrameHeader(type, size, header);
  iovec parts[3] = {{header, sizeof(header)}};
  std::size_t count = 1;
  // sendmsg only reads these bytes; the cast is there because iovec has no const form.
  if (!head.empty()) parts[count++] = {const_cast<std::uint8_t*>(head.data()), head.size()};
  if (!data.empty()) parts[count++] = {const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = count;
  const bool bounded = timeout_ms >= 0;
  const int flags = MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0);
  // The usual frame leaves whole at once.
  ssize_t n = ::sendmsg(fd, &message, flags);
  if (n == static_cast<ssize_t>(sizeof(header) + size)) return ERROR_SUCCESS;
  // The clock is read only once the socket is full.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The first pass handles the result of the send above; later passes, including those after a
  // continue, send again.
  for (bool first = true; message.msg_iovlen > 0; first = false) {
    if (!first) n = ::sendmsg(fd, &message, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!bounded || (errno != EAGAIN && errno != EWOULDBLOCK)) return ERROR_BROKEN_PIPE;
      const auto now = std::chrono::steady_clock::now();
      // Set once, so partial progress does not extend the wait.
      if (!deadline) deadline = now + std::chrono::milliseconds(timeout_ms);
      // Rounding up keeps a remainder below one millisecond from counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      if (left.count() <= 0) return ERROR_TIMEOUT;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
        return ERROR_BROKEN_PIPE;
      continue;
    }
    // Step over what was sent.
    auto sent = static_cast<std::size_t>(n);
    // With parts of 5, 10 and 100 bytes and 12 sent, the header is dropped, 7 bytes of the second
    // part are skipped and 3 of it remain.
    while (message.msg_iovlen > 0 && sent >= message.msg_iov[0].iov_len) {
      sent -= message.msg_iov[0].iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov[0].iov_base = static_cast<std::uint8_t*>(message.msg_iov[0].iov_base) + sent;
      message.msg_iov[0].iov_len -= sent;
    }
  }
  return ERROR_SUCCESS;
}

// Does one successful recv of up to `size` bytes, so kEnough here means only that something came.
// kPending is possible only without `wait`.
FrameReader::Got FrameReader::Receive(int fd, std::uint8_t* into, std::size_t size, bool wait,
                                      std::size_t* got) {
  while (true) {
    const ssize_t n = ::recv(fd, into, size, wait ? 0 : MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return Got::kPending;
    if (n <= 0) return Got::kClosed;
    *got = static_cast<std::size_t>(n);
    received_ += *got;
    return Got::kEnough;
  }
}

// Waits for one recv to bring bytes ahead of a read. False means only that recv reported EAGAIN or
// EWOULDBLOCK; a close or another error gives true, leaving the next read to report it.
bool FrameReader::Await(int fd) {
  if (large_active_) return true;  // its rest goes straight into its body
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // With no room left, recv would be asked for 0 bytes and its 0 would look like a close.
  if (end_ == buffer_.size()) return true;  // a whole frame is held already
  while (true) {
    const ssize_t n = ::recv(fd, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      received_ += static_cast<std::size_t>(n);
      return true;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Makes at least `count` unread bytes available from begin_. Callers keep `count` within the
// buffer's size. It may move the unread bytes to the front, so pointers into the buffer must be
// taken again afterwards.
FrameReader::Got FrameReader::Fill(int fd, std::size_t count, bool wait) {
  if (end_ - begin_ >= count) return Got::kEnough;
  if (begin_ == end_) {
    begin_ = end_ = 0;  // all read: nothing to move
  } else if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < count) {
    std::size_t n = 0;
    // Asks for all the free room, not just what is missing, so one recv can bring several small
    // frames.
    const Got got = Receive(fd, buffer_.data() + end_, buffer_.size() - end_, wait, &n);
    if (got != Got::kEnough) return got;
    end_ += n;
  }
  return Got::kEnough;
}

// Returns one frame, or a status. After ERROR_IO_PENDING or ERROR_MORE_DATA the progress is kept
// and the next call continues.
DWORD FrameReader::Next(int fd, Frame* frame, std::uint32_t limit, bool wait) {
  auto failed = [](Got got) { return got == Got::kPending ? ERROR_IO_PENDING : ERROR_BROKEN_PIPE; };
  if (!large_active_) {
    if (const Got got = Fill(fd, 5, wait); got != Got::kEnough) return failed(got);
    const std::uint8_t* header = buffer_.data() + begin_;
    const std::uint32_t length = LoadU32(header);
    // The limit, like the length, includes the type byte. It is checked before a large frame is
    // begun, not again while one is under way.
    if (length == 0 || length > kMaxFrame || length > limit) return RPC_S_PROTOCOL_ERROR;
    const std::size_t body = length - 1;
    // For a length of 11 the body is 10 bytes, so 15 must be buffered and begin_ then moves on by
    // 15.
    if (5 + body <= buffer_.size()) {
      // The usual frame: it fits the buffer and has mostly arrived with its
      // header, which stays in the buffer until the whole frame has come.
      if (const Got got = Fill(fd, 5 + body, wait); got != Got::kEnough) return failed(got);
      frame->type = buffer_[begin_ + 4];
      const std::uint8_t* data = buffer_.data() + begin_ + 5;
      frame->body.assign(data, data + body);
      begin_ += 5 + body;
      return ERROR_SUCCESS;
    }
    // A large frame: what is buffered, then the rest straight into its body.
    large_type_ = header[4];
    begin_ += 5;
    const std::size_t have = std::min(end_ - begin_, body);
    large_.assign(buffer_.data() + begin_, buffer_.data() + begin_ + have);
    begin_ += have;
    large_left_ = body - have;
    // From here until the body is complete, calls skip the header and go on with large_.
    large_active_ = true;
  }
  // The body grows as its bytes arrive: a peer that announces a large frame
  // and sends little makes us hold only what it sent.
  constexpr std::size_t kStep = 64 * 1024;
  std::size_t this_call = 0;
  while (large_left_ > 0) {
    // Hands control back after about kReportStep bytes, so one large frame cannot hold a
    // non-waiting caller for its whole length.
    if (!wait && this_call >= kReportStep) return ERROR_MORE_DATA;
    const std::size_t at = large_.size();
    const std::size_t step = std::min(large_left_, kStep);
    large_.resize(at + step);
    std::size_t n = 0;
    const Got got = Receive(fd, large_.data() + at, step, wait, &n);
    // Cuts off the room that was not filled, also on a failure, so large_ holds just received
    // bytes. If 20000 of 65536 came, it grows by 20000.
    large_.resize(at + n);
    if (got != Got::kEnough) return failed(got);
    large_left_ -= n;
    this_call += n;
  }
  large_active_ = false;
  frame->type = large_type_;
  // The swap hands the body over without a copy; large_ gets the frame's old vector, which is then
  // emptied.
  frame->body.swap(large_);
  large_.clear();
  TrimKeptBuffer(&large_);
  return ERROR_SUCCESS;
}

DWORD FrameReader::Read(int fd, Frame* frame) {
  return Next(fd, frame, kMaxFrame, true);
}

DWORD FrameReader::ReadAvailable(int fd, Frame* frame, std::uint32_t limit) {
  return Next(fd, frame, limit, false);
}

// Accepts 1 to 64 wide characters, without slashes, backslashes or control characters. The names
// "." and ".." are refused because they mean directories in a path.
bool ValidEndpointName(std::wstring_view endpoint) {
  if (endpoint.empty() || endpoint.size() > 64 || endpoint == L"." || endpoint == L"..")
    return false;
  for (wchar_t c : endpoint) {
    if (c == L'/' || c == L'\\' || c == 0 || c < 0x20) return false;
  }
  return true;
}

std::filesystem::path EndpointPath(std::wstring_view endpoint) {
  return endpoints::SystemFolder() / endpoints::FileName(endpoint);
}

std::filesystem::path EndpointInfoPath(std::wstring_view endpoint) {
  // The suffix is added to the file name before the join, so the info file lies beside the
  // endpoint's own path.
  return endpoints::SystemFolder() / (endpoints::FileName(endpoint) + ".info");
}

DWORD Connect(std::wstring_view endpoint, int* fd) {
  return endpoints::Connect(endpoint, std::nullopt, fd);
}

// On Linux these are the credentials recorded when the connection was made, not the peer's current
// ones. On failure `peer` is left unchanged.
bool GetPeerCredentials(int fd, PeerCredentials* peer) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  peer->pid = static_cast<std::uint32_t>(cred.pid);
  peer->uid = static_cast<std::uint32_t>(cred.uid);
  peer->gid = static_cast<std::uint32_t>(cred.gid);
  return true;
}

}  // namespace platform::rpc::wire
