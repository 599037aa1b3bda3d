/*
 * Drives one non-blocking socket in two ways: connecting and writing block the calling thread on
 * an event, while reads are posted to a completion port. A finished read comes back through
 * on_complete, is decrypted if a security channel is set, goes to the data sink, and its record is
 * then used for the next read. The end of the connection and read errors go to the state sink,
 * after which the socket detaches. Posted reads are counted, and the destructor closes the handle
 * and waits for that count to reach zero.
 */
#include "tool/wproxy/socket.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "tool/asyncio/completion_port.h"
#include "tool/asyncio/operation.h"
#include "tool/system/error.h"
#include "tool/system/hex_string.h"
#include "tool/system/impersonation.h"
#include "tool/tls/security_channel.h"
#include "tool/web/io_memory.h"
#include "tool/wproxy/wpx_log.h"

namespace web {

namespace net = platform::net;
using platform::WSAEWOULDBLOCK;
using platform::WSAECONNABORTED;
using platform::WSAECONNRESET;
using platform::WSAESHUTDOWN;
using platform::WSAENOTSOCK;
using platform::WSASYSCALLFAILURE;
using platform::WSA_IO_PENDING;

// Made on the first call, so logging works whatever the order in which static objects are set up.
logging::logger& wpx_log() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("wpx");
  return lg;
}

namespace {

constexpr char kSource[] = "tool\\wproxy\\socket";
constexpr DWORD kInfinite = 0xFFFFFFFFu;

// The line comes from the caller, as __LINE__ in here would be the same for each failure.
[[noreturn]] void raise(DWORD code, int line, const std::string& message = std::string()) {
  throw error::win32exception(code, kSource, line, message);
}

// Serves log lines alone, so a failed query gives an empty name instead of breaking the connect
// that logs it.
std::string thread_user() {
  try {
    return platform::WideToUtf8(winapi::get_user_name());
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string hex(std::uint32_t value) { return tool::to_hex_number(value); }

}  // namespace

// Takes over the handle: once past the check for an invalid one, a failure closes it here, because
// the destructor does not run for a constructor that throws. A failed attach is just logged and
// leaves the socket without a port.
socket::socket(net::SOCKET handle, asyncio::completion_port* channel, async_input* data,
               state* state_sink, bool connected)
    : handle_(handle), data_(data), state_(state_sink), connected_(connected ? 1 : 0) {
  if (handle == net::INVALID_SOCKET) {
    WPX_LOG(200) << name() << " constructor: invalid handle";
    raise(ERROR_INVALID_HANDLE, __LINE__);
  }
  event_ = net::WSACreateEvent();
  // Selecting events also makes the socket non-blocking, which connect_to, raw_write and
  // receive_at_once count on.
  if (!event_ ||
      net::WSAEventSelect(handle, event_, net::FD_CLOSE | net::FD_CONNECT | net::FD_WRITE) != 0) {
    // Read before the clean-up calls below, which may replace the thread's last error.
    const int error = net::WSAGetLastError();
    WPX_LOG(200) << name() << " constructor: WSAEventSelect(FD_CLOSE | FD_CONNECT | FD_WRITE) failed";
    if (event_) net::WSACloseEvent(event_);
    net::closesocket(handle);
    raise(static_cast<DWORD>(error), __LINE__);
  }
  if (channel) {
    const bool attached = attach(channel);
    WPX_LOG(500) << name() << " assigned to async channel = " << attached;
  }
}

socket::~socket() {
  // The exchange lets one caller alone get the real handle, so a close() before or during this
  // cannot close it twice.
  const net::SOCKET handle = handle_.exchange(net::INVALID_SOCKET);
  if (handle != net::INVALID_SOCKET) net::closesocket(handle);
  ++closes_;
  {
    // The closed handle ends a pending read; its completion must not reach a
    // destroyed socket.
    std::unique_lock lock(flight_mutex_);
    // The count falls to zero when the last completion has run. Without a port, or with a stopped
    // one, there is no completion to wait for.
    idle_.wait(lock, [this] { return in_flight_ == 0 || !channel_ || channel_->stopped(); });
  }
  WPX_LOG(500) << name() << " destroied. assigned on channel = " << static_cast<int>(attached_);
  if (event_) net::WSACloseEvent(event_);
}

std::string socket::name() const {
  char text[40];
  // With 64-bit addresses the text takes about 26 characters, and snprintf would cut a longer one.
  std::snprintf(text, sizeof(text), "socket(%p)", static_cast<const void*>(this));
  return text;
}

HANDLE socket::handle() const { return reinterpret_cast<HANDLE>(handle_.load()); }

// Leaves the handle open, unlike close(), and does nothing once the socket is closed.
void socket::cancel() {
  const net::SOCKET handle = handle_.load();
  if (handle != net::INVALID_SOCKET) platform::threading::CancelIo(reinterpret_cast<HANDLE>(handle));
}

// Works once: a second call, or a null port, returns false and changes nothing. A Win32 error from
// the association is turned into false as well.
bool socket::attach(asyncio::completion_port* channel) {
  if (!channel || attached_) return false;
  bool attached = false;
  try {
    channel->associate(this);
    attached = true;
  } catch (const error::win32exception&) {
    attached = false;
  }
  attached_ = attached ? 1 : 0;
  channel_ = channel;
  return attached;
}

// From here on write() encrypts and completed reads are decrypted; null goes back to plain bytes
// and returns false. The socket does not free the channel, so it must outlive its use here.
bool socket::set_security_channel(tls::security_channel* channel) {
  security_ = channel;
  if (!channel) return false;
  channel->bind(this);
  return true;
}

// The length goes along because IPv4 and IPv6 addresses differ in size and share connect_to.
bool socket::connect(const net::SOCKADDR_IN& address, DWORD timeout_ms) {
  return connect_to(reinterpret_cast<const net::SOCKADDR*>(&address), sizeof(address), timeout_ms);
}

bool socket::connect(const net::SOCKADDR_IN6& address, DWORD timeout_ms) {
  return connect_to(reinterpret_cast<const net::SOCKADDR*>(&address), sizeof(address), timeout_ms);
}

// Returns the state before the call, not success: false means that this call made the connection,
// true that there was one already. Failures throw.
bool socket::connect_to(const net::SOCKADDR* address, int length, DWORD timeout_ms) {
  const bool previous = connected_ != 0;
  if (previous) {
    WPX_LOG(300) << name() << " already connected: thread impersonated by '" << thread_user()
                 << "'";
    return previous;
  }
  WPX_LOG(500) << name() << " connect: thread impersonated by '" << thread_user() << "'";
  const auto started = std::chrono::steady_clock::now();
  const net::SOCKET handle = handle_.load();
  if (net::connect(handle, address, length) != 0) {
    const int error = net::WSAGetLastError();
    // On a non-blocking socket WSAEWOULDBLOCK means the attempt is under way; the event tells how
    // it ends.
    if (error != WSAEWOULDBLOCK) {
      WPX_LOG(200) << name() << " could not connect with error " << error;
      raise(static_cast<DWORD>(error), __LINE__);
    }
    WPX_LOG(300) << name() << " could not connect: socket is blocked (WSAEWOULDBLOCK)";
    const DWORD waited = net::WSAWaitForMultipleEvents(1, &event_, false, timeout_ms, true);
    if (waited == net::WSA_WAIT_FAILED) {
      const int code = net::WSAGetLastError();
      WPX_LOG(200) << name() << " could not connect: wait for socket evet failed with error "
                   << code;
      raise(static_cast<DWORD>(code), __LINE__);
    }
    if (waited == net::WSA_WAIT_TIMEOUT) {
      const int code = net::WSAGetLastError();
      WPX_LOG(200) << name() << " could not connect: timeout occured with error " << code;
      raise(static_cast<DWORD>(code), __LINE__);
    }
    net::WSANETWORKEVENTS events{};
    // Fetches what was recorded for the socket and resets the event, so that a later wait does not
    // wake on this one.
    if (net::WSAEnumNetworkEvents(handle, event_, &events) != 0) {
      const int code = net::WSAGetLastError();
      WPX_LOG(200) << name() << " could not connect: enum socket evet failed with error " << code;
      raise(static_cast<DWORD>(code), __LINE__);
    }
    // The event is also signalled for a close or for room to write, so a wake alone does not prove
    // that the connect has finished.
    if (!(events.lNetworkEvents & net::FD_CONNECT)) {
      WPX_LOG(200) << name() << " could not connect: FD_CONNECT event was not occured";
      raise(WSASYSCALLFAILURE, __LINE__);
    }
    // The outcome of the attempt is stored with the event and not in the thread's last error.
    const int code = events.iErrorCode[net::FD_CONNECT_BIT];
    if (code != 0) {
      WPX_LOG(200) << name() << " could not connect: socket connect with error " << code;
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                           started)
              .count();
      std::string message = "timeout=" + std::to_string(seconds);
      net::SOCKADDR_IN local{};
      int local_length = sizeof(local);
      // The local address is read into an IPv4 structure, so other families are left out. Both
      // values are shown in network byte order: on a little-endian machine port 80 appears as hex
      // 5000.
      if (address->sa_family == net::AF_INET_WS &&
          net::getsockname(handle, reinterpret_cast<net::SOCKADDR*>(&local), &local_length) == 0) {
        message += ", addr=0x" + hex(local.sin_addr.S_addr) + ", port=0x" + hex(local.sin_port);
      }
      raise(static_cast<DWORD>(code), __LINE__, message);
    }
  }
  // A new selection replaces the old one, so FD_CONNECT no longer wakes the waits in raw_write.
  if (net::WSAEventSelect(handle, event_, net::FD_CLOSE | net::FD_WRITE) != 0) {
    const int code = net::WSAGetLastError();
    WPX_LOG(200) << name() << " could not connect: WSAEventSelect(FD_CLOSE | FD_WRITE) failed";
    raise(static_cast<DWORD>(code), __LINE__);
  }
  connected_ = 1;
  return previous;
}

// Drops the error code, so a connection that was reset shows here just as a short count.
std::size_t socket::write(const std::uint8_t* begin, const std::uint8_t* end) {
  int error = 0;
  return write(begin, end, error);
}

// With a security channel the result counts plain bytes, not the longer records sent. Data of two
// pieces and one byte goes out as three records. An error gives 0 even if earlier records were
// sent, and an empty range sends nothing.
std::size_t socket::write(const std::uint8_t* begin, const std::uint8_t* end, int& error) {
  error = 0;
  tls::security_channel* channel = security_.load();
  if (!channel) return raw_write(begin, end, error);
  std::size_t total = 0;
  while (begin < end) {
    const std::size_t piece = std::min<std::size_t>(static_cast<std::size_t>(end - begin), kPieceSize);
    tls::security_channel::record record;
    channel->encrypt(record, begin, begin + piece);
    // The count can be ignored: raw_write returns with error 0 only when the whole record has gone
    // out.
    raw_write(record.data, record.data + record.size, error);
    if (error != 0) return 0;
    begin += piece;
    total += piece;
  }
  return total;
}

// Blocks until all bytes are sent, with no time limit. An aborted or reset connection and a closed
// handle come back in error with the count so far; other failures throw.
std::size_t socket::raw_write(const std::uint8_t* begin, const std::uint8_t* end, int& error) {
  error = 0;
  std::size_t sent_total = 0;
  net::SOCKET handle = handle_.load();
  while (handle != net::INVALID_SOCKET) {
    if (net::WSAEventSelect(handle, event_, net::FD_CLOSE | net::FD_WRITE) != 0) {
      raise(static_cast<DWORD>(net::WSAGetLastError()), __LINE__);
    }
    // WSABUF has no const form; a send just reads the bytes.
    net::WSABUF buffer{static_cast<ULONG>(end - begin),
                       reinterpret_cast<char*>(const_cast<std::uint8_t*>(begin))};
    DWORD sent = 0;
    if (net::WSASend(handle, &buffer, 1, &sent, 0, nullptr, nullptr) == 0) {
      // A send may take part of the data: if 4 of 10 bytes go, the next round offers the remaining
      // 6.
      begin += sent;
      sent_total += sent;
      if (begin >= end) return sent_total;
      continue;
    }
    const int code = net::WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
      WPX_LOG(300) << name() << " write is blocked (WSAEWOULDBLOCK)";
      if (net::WSAWaitForMultipleEvents(1, &event_, false, kInfinite, true) ==
          net::WSA_WAIT_FAILED) {
        const int wait_error = net::WSAGetLastError();
        WPX_LOG(200) << name() << " could not write: wait for socket evet failed with error "
                     << wait_error;
        raise(static_cast<DWORD>(wait_error), __LINE__);
      }
      net::WSANETWORKEVENTS events{};
      if (net::WSAEnumNetworkEvents(handle, event_, &events) != 0) {
        const int enum_error = net::WSAGetLastError();
        WPX_LOG(200) << name() << " could not write: enum socket evet failed with error "
                     << enum_error;
        raise(static_cast<DWORD>(enum_error), __LINE__);
      }
      if ((events.lNetworkEvents & net::FD_WRITE) && events.iErrorCode[net::FD_WRITE_BIT] != 0) {
        const int write_error = events.iErrorCode[net::FD_WRITE_BIT];
        WPX_LOG(200) << name() << " could not write: socket connect with error " << write_error;
        raise(static_cast<DWORD>(write_error), __LINE__);
      }
      // Another thread may have closed the socket during the wait; the loop then ends with
      // ERROR_INVALID_HANDLE. After other wakes, a close event included, the next send shows
      // whether the connection still works.
      handle = handle_.load();
      continue;
    }
    // The peer going away is an ordinary end for a writer, so it is returned without an exception
    // or a call to the state sink.
    if (code == WSAECONNABORTED || code == WSAECONNRESET) {
      error = code;
      return sent_total;
    }
    WPX_LOG(200) << name() << " write error: " << code;
    notify(code);
    raise(static_cast<DWORD>(code), __LINE__);
  }
  WPX_LOG(200) << name() << " write error: invalid socket: error=0x" << hex(ERROR_INVALID_HANDLE);
  // Set as well for callers that look at the thread's last error instead of the argument.
  platform::SetLastError(ERROR_INVALID_HANDLE);
  error = ERROR_INVALID_HANDLE;
  return sent_total;
}

// Takes ownership of the record, or makes one for null. Once posted, the record belongs to the
// completion, which may already have freed it when this returns, so the result is good for telling
// records apart but not for access.
asyncio::operation* socket::read(asyncio::operation* ctx) {
  std::unique_ptr<asyncio::operation> record(ctx);
  if (!record) record = std::make_unique<asyncio::operation>(asyncio::operation::read, kReadSize);
  WPX_LOG(500) << name() << " read ctx=" << static_cast<const void*>(record.get());
  net::WSABUF buffer{static_cast<ULONG>(record->free_size()),
                     reinterpret_cast<char*>(record->free_begin())};
  DWORD flags = 0;
  asyncio::operation* posted = record.get();
  {
    std::lock_guard lock(flight_mutex_);
    // Counted before posting, as the completion can run on another thread before WSARecv returns
    // and would otherwise lower the count first.
    ++in_flight_;
  }
  // A receive that succeeds at once still queues its completion to the port, so the record is
  // given up just as for a pending one.
  if (net::WSARecv(handle_.load(), &buffer, 1, nullptr, &flags, posted, nullptr) == 0) {
    return record.release();
  }
  const int code = net::WSAGetLastError();
  if (code == WSA_IO_PENDING) return record.release();
  // A receive refused at once gets no completion, so its count is taken back here or the
  // destructor would wait for it.
  finish_flight();
  fail_read(std::move(record), code);
}

// Ends in an exception in each case, which is why read() has no return after it. The record is
// freed first.
void socket::fail_read(std::unique_ptr<asyncio::operation> record, int code) {
  WPX_LOG(200) << name() << " read error: " << code
               << ", ctx=" << static_cast<const void*>(record.get());
  notify(code);
  record->status = static_cast<DWORD>(code);
  record.reset();
  raise(static_cast<DWORD>(code), __LINE__);
}

// True means that the record holds a result, and 0 bytes then mean the end of the stream, as in a
// posted read. False leaves the record with the caller for posting. It is not counted as in
// flight, because the completion it runs in still holds its own count.
bool socket::receive_at_once(std::unique_ptr<asyncio::operation>& record) {
  const net::SOCKET handle = handle_.load();
  if (handle == net::INVALID_SOCKET) return false;  // the posted read reports it
  WPX_LOG(500) << name() << " read ctx=" << static_cast<const void*>(record.get());
  net::WSABUF buffer{static_cast<ULONG>(record->free_size()),
                     reinterpret_cast<char*>(record->free_begin())};
  DWORD received = 0;
  DWORD flags = 0;
  // Not overlapped: the socket is non-blocking since its event selection.
  if (net::WSARecv(handle, &buffer, 1, &received, &flags, nullptr, nullptr) == 0) {
    record->bytes += received;
    record->status = ERROR_SUCCESS;
    return true;
  }
  const int code = net::WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return false;
  // As an overlapped receive failing at once.
  fail_read(std::move(record), code);
}

// Bit 2 stands for sending and bit 1 for receiving, so 3 is both; these are not Winsock's SD_
// values. Each direction is tried once, and a failure is logged but still counts as done.
void socket::shutdown(int flags) {
  const net::SOCKET handle = handle_.load();
  if (handle == net::INVALID_SOCKET) return;
  if ((flags & 2) && send_shutdown_ == 0) {
    if (net::WSASendDisconnect(handle, nullptr) != 0) {
      WPX_LOG(200) << name() << " shutdown(send) error: " << net::WSAGetLastError();
    }
    ++send_shutdown_;
  }
  if ((flags & 1) && receive_shutdown_ == 0) {
    if (net::WSARecvDisconnect(handle, nullptr) != 0) {
      WPX_LOG(200) << name() << " shutdown(recv) error: " << net::WSAGetLastError();
    }
    ++receive_shutdown_;
  }
}

// Does not wait for a pending read; that is left to the destructor. May be called again, since the
// exchange then yields an invalid handle.
void socket::close() {
  const net::SOCKET handle = handle_.exchange(net::INVALID_SOCKET);
  if (handle != net::INVALID_SOCKET) net::closesocket(handle);
  ++closes_;
  WPX_LOG(500) << name() << " closed. assigned to channel = " << static_cast<int>(attached_);
}

// True takes two things: a close was seen or made, and no port is attached any more.
bool socket::is_finished() {
  const net::SOCKET handle = handle_.load();
  if (handle == net::INVALID_SOCKET) return closes_ != 0 && !attached_;
  if (closes_ != 0) return !attached_;
  net::WSANETWORKEVENTS events{};
  // Asking clears the recorded events, so FD_CLOSE is reported once and has to be remembered in
  // closes_. The null event leaves the event object itself as it is.
  if (net::WSAEnumNetworkEvents(handle, nullptr, &events) != 0) {
    const int code = net::WSAGetLastError();
    // The handle was closed between the load and this call; a later call sees the new state.
    if (code == WSAENOTSOCK) return false;
    raise(static_cast<DWORD>(code), __LINE__);
  }
  if (events.lNetworkEvents & net::FD_CLOSE) ++closes_;
  return closes_ != 0 && !attached_;
}

void socket::notify(std::int32_t error) {
  if (state_) state_->on_state(error);
}

void socket::finish_flight() {
  // Notifying under the lock keeps the waiting destructor from going on, and destroying idle_,
  // before notify_all has returned.
  std::lock_guard lock(flight_mutex_);
  --in_flight_;
  idle_.notify_all();
}

// Makes is_finished() true without touching the handle. No read is posted after it.
void socket::detach() {
  ++closes_;
  attached_ = 0;  // the owner waits for this before it closes for good
}

// A read posted again inside complete_read is counted before this one is given back, so the count
// goes 1, 2, 1 and does not touch zero while reading goes on. It reaches zero when complete_read
// ends in a detach.
bool socket::on_complete(asyncio::operation* op) {
  if (op->kind != asyncio::operation::read) return complete_other(op);
  complete_read(op);
  finish_flight();  // last: the destructor may run once this is done
  return true;
}

bool socket::complete_other(asyncio::operation* op) {
  if (op->kind == asyncio::operation::write) return true;
  // A record of another kind was never posted by a socket: ignore it.
  WPX_LOG(200) << name() << " invalid socket opcode " << static_cast<std::uint32_t>(op->kind);
  return true;
}

void socket::complete_read(asyncio::operation* op) {
  // Takes back the record that read() gave up when it posted it.
  std::unique_ptr<asyncio::operation> ctx(op);
  // The record's address as text for the log lines, which go on after it is freed.
  char address[2 + 2 * sizeof(void*) + 1];
  std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(op));
  const std::string me = name();
  try {
    // Bytes already waiting are taken at once on this thread, up to a bound
    // that lets the port's other completions through; otherwise the record
    // is posted again and completes through the port.
    for (int taken = 0;; ++taken) {
      if (!complete_one(ctx, address, me)) return;
      // Emptied after the sink has returned, so the sink must copy what it wants to keep.
      ctx->reset();
      // The bound includes the read that came through the port: with a bound of 4, that one and
      // three direct receives are delivered before the record is posted again.
      if (taken + 1 >= kReceivesAtOnce || !receive_at_once(ctx)) break;
    }
    read(ctx.release());
  } catch (const error::win32exception& e) {
    // Exceptions from the sinks, the decryption and the next read end here as a detach, so
    // on_complete still gets to lower the count.
    notify(static_cast<std::int32_t>(e.code()));
    WPX_LOG(200) << "for " << me << " error occured:" << e.what()
                 << ", detached from channel. error = 0x" << hex(e.code());
    detach();
  } catch (const std::exception& e) {
    // Such an exception carries no Win32 code, so the sink gets a general one.
    notify(WSAECONNABORTED);
    WPX_LOG(200) << "for " << me << " error occured:" << e.what() << ", detached from channel";
    detach();
  }
}

// Returns true when the bytes were delivered and reading may go on; false when the connection
// ended, with the record freed and the socket detached.
bool socket::complete_one(std::unique_ptr<asyncio::operation>& ctx, const char* address,
                          const std::string& me) {
  // Success with no bytes is how a stream socket reports that the peer has finished sending.
  if (ctx->status == ERROR_SUCCESS && ctx->bytes == 0) {
    WPX_LOG(500) << me << " ovelapped read has been finished: socket closed";
    shutdown(3);
    WPX_LOG(500) << me << " shutdown sent=recv|send";
    WPX_LOG(500) << me << " close socket ctx=" << address;
    // Told before detach(), because from then on is_finished() can be true and the owner may let
    // the socket go.
    notify(WSAESHUTDOWN);
    ctx.reset();
    WPX_LOG(500) << me << " with ctx=" << address << " detached from channel";
    detach();
    return false;
  }
  if (ctx->status != ERROR_SUCCESS) {
    // Copied, since the record is freed before the code is last used.
    const DWORD code = ctx->status;
    WPX_LOG(500) << me << " error occured ctx=" << address
                 << ", error=" << code;
    ctx.reset();
    notify(static_cast<std::int32_t>(code));
    WPX_LOG(500) << me << " detached from channel by error 0x" << hex(code);
    detach();
    return false;
  }
  WPX_LOG(500) << me << " read complete ctx=" << address
               << ", size=" << ctx->bytes;
  const std::uint8_t* first = ctx->data.begin();
  const std::uint8_t* last = first + ctx->bytes;
  if (tls::security_channel* channel = security_.load(); !channel) {
    if (data_) data_->on_message(first, last);
  } else {
    // A store of fixed capacity that cuts what does not fit, so the plain bytes are taken out in
    // portions by the loop below.
    io_memory plain(static_cast<std::uint32_t>(kReadSize));
    bool produced = channel->decrypt(first, last, plain);
    while (produced) {
      const void* address = nullptr;
      std::uint32_t size = 0;
      plain.memory(&address, &size);
      const auto* bytes = static_cast<const std::uint8_t*>(address);
      if (data_) data_->on_message(bytes, bytes + size);
      // Sets the used size back to 0, so the next portion starts at the front and is not added to
      // the one just delivered.
      plain.size(0);
      // The received bytes were handed over in the first call; the empty range asks for plain
      // bytes still to come from them.
      produced = channel->decrypt(nullptr, nullptr, plain);
    }
  }
  return true;
}

}  // namespace web
