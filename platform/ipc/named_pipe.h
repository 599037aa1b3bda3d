// Named pipes in message mode. "\\.\pipe\NAME" is a Unix SOCK_SEQPACKET socket
// at <host root>/run/pipe/NAME: one write is one message and message
// boundaries hold. Errors come back as the Win32 codes pipe callers expect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform::ipc {

// WaitNamedPipe time-outs.
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;
// The default wait of a pipe whose server set none.
inline constexpr DWORD kDefaultPipeTimeoutMs = 50;

// The host socket of a pipe name. Only local pipes ("\\.\pipe\NAME", "pipe"
// in any case) exist: a remote server gives ERROR_BAD_NETPATH, anything else
// or a NAME that is empty or holds "/" gives ERROR_INVALID_NAME.
std::optional<std::filesystem::path> PipeSocketPath(std::wstring_view pipe_name,
                                                    DWORD* error = nullptr);

// Who is at the other end of a connection (from SO_PEERCRED).
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t pid = 0;
};

// One end of a connected pipe. Move-only; closes on destruction.
class PipeConnection {
 public:
  PipeConnection() = default;
  ~PipeConnection();
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // The socket, for pollers; -1 when closed.
  int native_fd() const { return fd_; }

  // Sends one message. ERROR_BROKEN_PIPE (or ERROR_NO_DATA while the peer is
  // closing) when the other end is gone; never raises SIGPIPE.
  DWORD Write(const void* data, std::size_t size);
  // Reads a message, or what remains of one, into the buffer. When the message
  // is longer than the buffer, the rest stays for the next read and the result
  // is ERROR_MORE_DATA. ERROR_BROKEN_PIPE when the peer closed. timeout_ms of
  // NMPWAIT_WAIT_FOREVER blocks; otherwise ERROR_SEM_TIMEOUT on expiry.
  DWORD Read(void* buffer, std::size_t size, std::size_t* read,
             DWORD timeout_ms = NMPWAIT_WAIT_FOREVER);
  // Reads one whole message.
  DWORD ReadMessage(std::string* message, DWORD timeout_ms = NMPWAIT_WAIT_FOREVER);

  // Credentials of the process at the other end.
  DWORD GetPeerCredentials(PeerCredentials* credentials) const;
  // True when the other end runs as this process's user or as root: the only
  // servers a client should hand data to.
  bool PeerIsSameUserOrSystem() const;

  // FlushFileBuffers: message sockets have nothing buffered on our side.
  DWORD Flush() { return valid() ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }
  void Close();

 private:
  friend class NamedPipeServer;
  friend PipeConnection OpenPipe(std::wstring_view, DWORD*);
  explicit PipeConnection(int fd) : fd_(fd) {}

  int fd_ = -1;
  std::string pending_;  // rest of a message a short read left behind
};

// Opens the client end of an existing pipe, like CreateFile on "\\.\pipe\NAME"
// for writing. ERROR_FILE_NOT_FOUND when no server listens on the name,
// ERROR_PIPE_BUSY when the server has no free instance, ERROR_ACCESS_DENIED
// when the socket's mode keeps us out.
PipeConnection OpenPipe(std::wstring_view pipe_name, DWORD* error);

// Waits until the pipe exists and might accept a client, like WaitNamedPipe.
// Returns ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when there is no such pipe, or
// ERROR_SEM_TIMEOUT.
DWORD WaitNamedPipe(std::wstring_view pipe_name, DWORD timeout_ms);

// Who may connect to a server: its own user only, or everyone.
enum class PipeAccess { kOwnerOnly, kEveryone };

// The server side: listens on the name and hands out one connection per
// client. max_pending is how many clients may wait for Accept before the next
// one is told ERROR_PIPE_BUSY.
class NamedPipeServer {
 public:
  NamedPipeServer() = default;
  ~NamedPipeServer();
  NamedPipeServer(NamedPipeServer&& other) noexcept;
  NamedPipeServer& operator=(NamedPipeServer&& other) noexcept;
  NamedPipeServer(const NamedPipeServer&) = delete;
  NamedPipeServer& operator=(const NamedPipeServer&) = delete;

  // ERROR_PIPE_BUSY (as Windows reports a name in use) when another live server
  // holds the name; a socket left behind by a dead server is replaced.
  static NamedPipeServer Create(std::wstring_view pipe_name, PipeAccess access, DWORD* error,
                                int max_pending = 8);

  bool valid() const { return fd_ >= 0; }
  // The listening socket, for pollers; -1 when closed.
  int native_fd() const { return fd_; }
  // Waits for the next client, like ConnectNamedPipe. ERROR_SEM_TIMEOUT on expiry.
  PipeConnection Accept(DWORD timeout_ms, DWORD* error);
  // Stops listening and removes the name.
  void Close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace platform::ipc
