// Unix datagram sockets below <root>/run/etw: binding with a mode, sending
// without blocking, receiving with the kernel-verified sender (internal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/etw/wire.h"

namespace platform::etw {

// The longest socket name below run/etw ("c<pid>.<handle>", "r<pid>.<n>").
inline constexpr std::size_t kMaxSocketName = 48;
// Whether name is a plain file name of run/etw (letters, digits, '.', '_',
// '-'; not "." or ".."): the only names a socket of ours is bound or sent to.
bool IsPlainSocketName(std::string_view name);
// Whether a datagram's sender (kernel-verified uid) may drive this process's
// ETW state: SYSTEM or this process's own account.
bool TrustedSender(std::uint32_t uid);

// Binds a datagram socket at run/etw/<name> with the given file mode and
// SO_PASSCRED; -1 on failure. The previous file of that name is replaced.
// Buffer sizes of 0 keep the system's defaults.
int BindDatagram(const std::string& name, mode_t mode, int receive_buffer = 0, int send_buffer = 0);
// As BindDatagram, but a name a live socket holds is left to it (-1 with
// errno EADDRINUSE); a file no socket reads any more is replaced.
int BindDatagramIfFree(const std::string& name, mode_t mode, int receive_buffer = 0,
                       int send_buffer = 0);
// Which copy of this library the caller is: each image of a process that links
// it (a program and a plug-in it loads) has statics of its own, so names made
// from those statics alone (handles counted from 1, the pid) would meet.
std::string LibraryCopyTag();
// An unbound datagram socket for sending (senders' credentials still travel).
int SendSocket();

enum class SendResult { kSent, kQueueFull, kGone, kFailed };
// sendto with MSG_DONTWAIT: the caller never blocks.
SendResult SendTo(int fd, const std::string& name, std::span<const std::uint8_t> bytes);
// A datagram socket connected to run/etw/<name> (-1 on failure): poll tells
// when the receiver's queue has room again.
int ConnectDatagram(const std::string& name, int send_buffer = 0);
// send on a connected socket with MSG_DONTWAIT.
SendResult SendConnected(int fd, std::span<const std::uint8_t> bytes);
// A socket for SendWaiting: sends wait for room in a full queue up to `limit`.
int WaitingSendSocket(std::chrono::milliseconds limit);
// sendto that waits for room in the receiver's queue (as long as fd's send
// time-out allows); for marks that must follow batches into a full queue.
bool SendWaiting(int fd, const std::string& name, std::span<const std::uint8_t> bytes);

struct Received {
  std::vector<std::uint8_t> bytes;
  std::uint32_t pid = 0;  // from SCM_CREDENTIALS (0 when absent)
  std::uint32_t uid = ~0u;
  std::uint32_t gid = ~0u;
};
// Receives one datagram; false when nothing is waiting (non-blocking) or on error.
bool ReceiveFrom(int fd, Received* received, std::size_t max_size);

// A place the kernel receives one datagram into, and what it said of it.
struct ReceiveSlot {
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;   // 0 for a datagram larger than capacity (dropped to nothing)
  std::uint32_t pid = 0;  // from SCM_CREDENTIALS (0 when absent)
  std::uint32_t uid = ~0u;
  std::uint32_t gid = ~0u;
  std::span<const std::uint8_t> bytes() const { return {data, size}; }
};
// Receives up to slots.size() waiting datagrams straight into the slots with
// one system call (non-blocking); returns how many slots were filled.
std::size_t ReceiveMany(int fd, std::span<ReceiveSlot> slots);

// A socket that collects acknowledgements of control requests.
class ReplySocket {
 public:
  ReplySocket();
  ~ReplySocket();
  ReplySocket(const ReplySocket&) = delete;
  ReplySocket& operator=(const ReplySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  // Waits for `count` acknowledgements of token until the deadline; returns those received.
  std::vector<wire::ControlMessage> Wait(std::uint64_t token, std::size_t count,
                                         std::chrono::steady_clock::time_point deadline);

 private:
  int fd_ = -1;
  std::string name_;
};

// Sends a control message to run/etw/<name> (the caller's pid filled in).
SendResult SendControl(const std::string& name, wire::ControlMessage message);

}  // namespace platform::etw

namespace platform::etw {
// Sends a control message of `type` (fields from base) to every live
// registration of provider; with a time-out, waits for their
// acknowledgements and says whether all came.
bool NotifyProviders(const GUID& provider, wire::ControlType type, const wire::ControlMessage& base,
                     ULONG timeout_ms);
}  // namespace platform::etw
