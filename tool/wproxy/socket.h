// The agent's own TCP (and UDP) socket: connects with a time-out, sends
// synchronously, receives through overlapped reads completed on a completion
// port, optionally passes every byte through a security channel, and reports
// incoming data and errors to two sinks its owner implements. Log channel "wpx".
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/winsock.h"
#include "tool/pipe/conduit.h"
#include "tool/pipe/pipe.h"

namespace asyncio {
class completion_port;
struct operation;
}  // namespace asyncio

namespace tls {
class security_channel;
}

namespace web {

// The data sink: one operation receiving the bytes that came in.
using async_input = tpl::iasync;

class socket : public tpl::conduit {
 public:
  // The state sink: receives the Windows Sockets code of what ended or broke
  // the connection.
  class state {
   public:
    virtual ~state() = default;
    virtual void on_state(std::int32_t error) = 0;
  };

  static constexpr std::size_t kReadSize = 16384;
  static constexpr std::size_t kPieceSize = 16384;
  // Receives a completion takes at once on its thread, while bytes are
  // already waiting, before it posts the next one to the port.
  static constexpr int kReceivesAtOnce = 32;

  // Selects FD_CLOSE, FD_CONNECT and FD_WRITE on a new network event (the
  // socket turns non-blocking) and attaches to the channel when one is
  // given. An invalid handle throws error::win32exception 6, a failed
  // selection its Windows Sockets code; either way the handle is closed.
  // The channel and sinks are borrowed and must outlive the socket.
  socket(platform::net::SOCKET handle, asyncio::completion_port* channel, async_input* data,
         state* state_sink, bool connected);
  ~socket() override;
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  // Associates the socket with the port (the socket as key); false without a
  // channel or when attached already.
  bool attach(asyncio::completion_port* channel);
  // Stores the channel and binds it to this socket; false for none.
  bool set_security_channel(tls::security_channel* channel);
  tls::security_channel* security_channel() const { return security_.load(); }

  // Connects, waiting up to timeout_ms (INFINITE allowed) for the outcome;
  // answers the previous connected flag. Failures throw error::win32exception.
  bool connect(const platform::net::SOCKADDR_IN& address, DWORD timeout_ms);
  // The same for an IPv6 receiver (a socket made for AF_INET6).
  bool connect(const platform::net::SOCKADDR_IN6& address, DWORD timeout_ms);

  // Sends the range, through the security channel when one is set; answers
  // the bytes sent. The error out gets 0 or the Windows Sockets code of a
  // connection that was aborted or reset (which ends the write quietly);
  // other failures throw.
  std::size_t write(const std::uint8_t* begin, const std::uint8_t* end);
  std::size_t write(const std::uint8_t* begin, const std::uint8_t* end, int& error);

  // Posts one overlapped receive into the free part of ctx (a new read
  // record of 16384 bytes when none is given) and answers the record, which
  // the socket owns until it completes. A failure frees the record, tells the
  // state sink and throws.
  asyncio::operation* read(asyncio::operation* ctx = nullptr);

  // Bit 2 shuts down sending, bit 1 receiving; each direction once.
  void shutdown(int flags);
  void close();

  bool is_attached() const { return attached_.load(); }
  bool is_connected() const { return connected_.load(); }
  // True once the connection is over and the socket has left the port.
  bool is_finished();

  HANDLE handle() const override;
  void cancel() override;
  bool on_complete(asyncio::operation* op) override;

  // "socket(0x...)", as every line of this socket begins.
  std::string name() const;

 private:
  bool connect_to(const platform::net::SOCKADDR* address, int length, DWORD timeout_ms);
  bool complete_other(asyncio::operation* op);
  void complete_read(asyncio::operation* op);
  // Handles one finished receive; false when it ended the connection (the
  // record is gone).
  bool complete_one(std::unique_ptr<asyncio::operation>& ctx, const char* address,
                    const std::string& me);
  // A receive without the port into the record's free part: true with bytes
  // (or the end of the stream) taken, false when none wait. Other failures
  // are those of a posted read failing at once.
  bool receive_at_once(std::unique_ptr<asyncio::operation>& record);
  [[noreturn]] void fail_read(std::unique_ptr<asyncio::operation> record, int code);
  void finish_flight();
  std::size_t raw_write(const std::uint8_t* begin, const std::uint8_t* end, int& error);
  void notify(std::int32_t error);
  void detach();

  std::atomic<platform::net::SOCKET> handle_;
  async_input* data_;
  state* state_;
  platform::net::WSAEVENT event_ = nullptr;
  std::atomic<std::uint8_t> attached_{0};
  std::atomic<std::uint32_t> closes_{0};
  std::atomic<std::uint32_t> send_shutdown_{0};
  std::atomic<std::uint32_t> receive_shutdown_{0};
  std::atomic<tls::security_channel*> security_{nullptr};
  asyncio::completion_port* channel_ = nullptr;
  std::atomic<std::uint8_t> connected_;

  std::mutex flight_mutex_;
  std::condition_variable idle_;
  int in_flight_ = 0;  // posted reads and completions being handled
};

}  // namespace web
