/*
 * Gives a user-mode program its end of a filter's communication port: connecting, sending,
 * receiving and replying. Each handle stands for one PortConnection, whose mode is fixed at
 * connect time: with a kernel in this process it calls the Ksim port functions, otherwise it
 * exchanges packets over a local socket through a ClientChannel. In both modes arriving messages
 * and waiting reads meet in two queues under one mutex. Across processes a thread waiting for a
 * result pumps the socket itself, and an overlapped read starts a background thread to do so. Once
 * a connection is disconnected or closed, it takes no new reads.
 */
#include "platform/fltmgr/fltuser.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/text.h"
#include "platform/fltmgr/port_channel.h"
#include "platform/fltmgr/port_frames.h"
#include "platform/fltmgr/port_socket.h"
#include "platform/fltmgr/port_state.h"
#include "platform/kernel/runtime.h"
#include "platform/threading/sync.h"

namespace platform::fltuser {
namespace {

using platform::kernel::PFLT_PORT;
using platform::threading::CompletionPort;
namespace f = platform::kernel::frames;

// Stored in the OVERLAPPED when a message is larger than the read that should have taken it.
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023u);

// How long a connect waits for the kernel host's answer.
std::atomic<int64_t> g_connectAnswerMs{30'000};

class PortConnection;

// The socket of a connection to a port in the kernel host: frames read by
// whichever of the connection's threads waits for one.
class ClientChannel : public f::FrameChannel {
 public:
  ClientChannel(int fd, PortConnection* connection) : FrameChannel(fd), connection_(connection) {}

 protected:
  bool Dispatch(const uint8_t* packet, size_t size) override;
  void OnEnded() override;

 private:
  // Not owned: the connection owns this channel, and its destructor stops the channel before the
  // members go.
  PortConnection* connection_;
};

// One connection to a port: the messages the filter sent and the reads waiting for them.
class PortConnection : public KernelObject,
                       public platform::threading::CompletionSource,
                       public platform::kernel::PortClientSink,
                       public std::enable_shared_from_this<PortConnection> {
 public:
  ~PortConnection() override { StopChannel(); }
  // client_ stays null for a connection across processes; those are told apart by channel_
  // instead.
  void set_client(PFLT_PORT client) { client_ = client; }

  // Across processes: the connected socket (after CONNECT_ACK).
  void Attach(int fd) { channel_ = std::make_unique<ClientChannel>(fd, this); }

  // In process this is one direct call. Across processes it registers a SendWait under a new call
  // id, sends the frame and pumps the socket until SendDone fills the wait in or the connection
  // ends. On the failure paths *returned is left as the caller set it.
  HRESULT SendToFilter(const void* input, DWORD inputSize, void* output, DWORD outputSize,
                       DWORD* returned) {
    if (!channel_) {
      ULONG got = 0;
      const NTSTATUS status =
          platform::kernel::KsimPortSend(client_, input, inputSize, output, outputSize, &got);
      *returned = got;
      return platform::kernel::KsimHresultFromNtStatus(status);
    }
    f::Send frame;
    frame.tid = static_cast<uint32_t>(::syscall(SYS_gettid));
    frame.outputCapacity = outputSize;
    const auto* bytes = static_cast<const uint8_t*>(input);
    frame.input.assign(bytes, bytes + inputSize);
    SendWait wait;
    {
      // The wait is registered before the frame goes out, because another thread may be pumping
      // the socket: an answer that came before its entry existed would be dropped by SendDone.
      // Taking the id under the same lock gives concurrent senders different ids.
      std::lock_guard lock(mutex_);
      if (disconnected_ || closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
      frame.callId = ++nextCall_;
      sends_[frame.callId] = &wait;
    }
    if (channel_->Send(f::Encode(frame), std::nullopt) == f::FrameChannel::SendResult::kSent) {
      channel_->Pump(
          [&] {
            // The lock is taken here and not held across Pump, since the handlers that Dispatch
            // calls need the same non-recursive mutex.
            std::lock_guard lock(mutex_);
            return wait.done || disconnected_ || closed_;
          },
          std::nullopt);
    }
    std::lock_guard lock(mutex_);
    // The map points at a local variable, so the entry must go before this function returns, on
    // success and on failure alike.
    sends_.erase(frame.callId);
    // Only done decides here: an answer that arrived just before a disconnect is still handed to
    // the caller.
    if (!wait.done) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    // Never copies past the caller's buffer: 100 bytes of output with an outputSize of 64 copy 64.
    // With nothing to copy, output may be null.
    const size_t n = std::min<size_t>(wait.output.size(), outputSize);
    if (n) std::memcpy(output, wait.output.data(), n);
    *returned = wait.returned;
    return platform::kernel::KsimHresultFromNtStatus(static_cast<NTSTATUS>(wait.status));
  }

  // In process the kernel side judges the reply. Across processes awaited_ does: an id can be
  // answered once, and only while its deadline has not passed.
  HRESULT Reply(uint64_t id, NTSTATUS status, const void* bytes, DWORD size) {
    if (!channel_) return platform::kernel::KsimPortReply(client_, id, status, bytes, size);
    {
      // The kernel stops waiting at the message's deadline (and withdraws it
      // then), or when the port closes, which ends the socket: a reply is
      // judged late here without reading the socket first.
      std::lock_guard lock(mutex_);
      if (disconnected_ || closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
      auto it = awaited_.find(id);
      // Also the result for a second reply to the same id, for a withdrawn message, and for one
      // sent without room for a reply, which never entered awaited_.
      if (it == awaited_.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
      const f::Deadline deadline = it->second;
      // Removed before the deadline check, so a late reply uses up the entry too. An empty
      // deadline never expires.
      awaited_.erase(it);
      if (deadline && f::Clock::now() >= *deadline) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    // The reply's bytes go out from the caller's buffer.
    uint8_t header[f::kReplyHeaderSize];
    f::WriteReplyHeader(header, id, static_cast<uint32_t>(status), size);
    // iovec has no const form, hence the cast; sending only reads the bytes. An empty reply sends
    // the header part alone.
    const iovec parts[2] = {{header, sizeof header}, {const_cast<void*>(bytes), size}};
    return channel_->Send(parts, size ? 2 : 1, std::nullopt) == f::FrameChannel::SendResult::kSent
               ? S_OK
               : HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  }

  // The port is looked up when a read completes, so reads already waiting will post to it as well.
  void AssociateCompletionPort(std::shared_ptr<CompletionPort> port, ULONG_PTR key) override {
    std::lock_guard lock(mutex_);
    port_ = std::move(port);
    key_ = key;
  }

  // A message in this process (the kernel runs here): queued for the reads.
  Delivery Deliver(uint64_t id, ULONG replyCapacity, const void* bytes, ULONG size,
                   const f::Deadline&) override {
    // No deadline is passed on, because awaited_ is used only with a channel; in process the
    // kernel side tracks its own replies.
    return Arrived(id, replyCapacity, std::nullopt, static_cast<const uint8_t*>(bytes), size)
               ? Delivery::kDelivered
               : Delivery::kGone;
  }

  // A message from the filter: straight into the oldest waiting read when it
  // fits, else queued until a read takes it.
  bool Arrived(uint64_t id, ULONG replyCapacity, const f::Deadline& deadline, const uint8_t* bytes,
               size_t size) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Recorded in the same lock hold that hands the message out, so a reply sent the moment the
    // read completes finds its entry.
    if (channel_ && replyCapacity > 0) awaited_[id] = deadline;
    // The direct path requires an empty queue, or a new message would overtake older ones. It
    // saves the copy into Queued.
    if (messages_.empty() && !reads_.empty() &&
        sizeof(FILTER_MESSAGE_HEADER) + size <= reads_.front().size) {
      PendingRead read = reads_.front();
      reads_.pop_front();
      CopyOut(id, replyCapacity, bytes, size, read.buffer);
      CompleteLocked(read, 0, static_cast<DWORD>(sizeof(FILTER_MESSAGE_HEADER) + size));
    } else {
      // Also reached when the oldest read is too small. With a 100-byte message and reads with
      // room for 10 and 200 bytes after the header, ServeLocked fails the first read and gives the
      // message to the second.
      messages_.push_back(Queued{id, replyCapacity, std::vector<uint8_t>(bytes, bytes + size)});
      ServeLocked();
    }
    changed_.notify_all();
    return true;
  }

  // Only the right to reply ends. A message still queued stays there for a later read, and
  // replying to it then gives ERROR_NOT_FOUND.
  void Withdrawn(uint64_t id) override {
    std::lock_guard lock(mutex_);
    awaited_.erase(id);
  }

  // Runs on whichever thread reads the socket. An id without an entry belongs to a sender that has
  // already given up, so its answer is dropped. changed_ is not signalled, because senders wait in
  // Pump and not on it.
  void SendDone(f::SendDone& done) {
    std::lock_guard lock(mutex_);
    auto it = sends_.find(done.callId);
    if (it == sends_.end()) return;
    it->second->done = true;
    it->second->status = done.status;
    it->second->returned = done.returned;
    it->second->output = std::move(done.output);
  }

  // Acts once, so the waiting reads fail a single time. Messages still queued can't be fetched
  // afterwards, since Read refuses a disconnected connection.
  void Disconnected() override {
    std::lock_guard lock(mutex_);
    if (disconnected_) return;
    disconnected_ = true;
    FailReadsLocked(ERROR_INVALID_HANDLE);
    changed_.notify_all();
  }

  // Waiting reads end with ERROR_OPERATION_ABORTED here, unlike the ERROR_INVALID_HANDLE of a
  // disconnect.
  void OnLastHandleClosed() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      FailReadsLocked(ERROR_OPERATION_ABORTED);
      changed_.notify_all();
    }
    // Done after mutex_ is released: StopChannel joins the background thread, which may itself
    // need mutex_ to finish handling a packet.
    if (channel_) {
      StopChannel();
    } else if (client_ && platform::kernel::Kernel::CurrentOrNull()) {
      platform::kernel::KsimPortDisconnect(client_);
    }
  }

  // An overlapped read returns ERROR_IO_PENDING even when a queued message completed it at once;
  // the result comes through the OVERLAPPED, its event and the completion port. A read without one
  // blocks until a message, an error or the end of the connection.
  HRESULT Read(FILTER_MESSAGE_HEADER* buffer, DWORD size, OVERLAPPED* overlapped) {
    if (overlapped) {
      {
        std::lock_guard lock(mutex_);
        if (disconnected_ || closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        // Set before the read is queued, because ServeLocked may complete it right away and this
        // would overwrite the final status.
        overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
        overlapped->InternalHigh = 0;
        reads_.push_back(PendingRead{buffer, size, overlapped, nullptr});
        ServeLocked();
      }
      // Someone has to read the socket while the caller does other things.
      if (channel_) StartBackground();
      return HRESULT_FROM_WIN32(ERROR_IO_PENDING);
    }
    SyncRead done;
    {
      std::lock_guard lock(mutex_);
      if (disconnected_ || closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
      // The queue holds a pointer to the local done, so this call may not return while the entry
      // is still queued.
      reads_.push_back(PendingRead{buffer, size, nullptr, &done});
      ServeLocked();
    }
    auto finished = [&] {
      std::lock_guard lock(mutex_);
      return done.finished || disconnected_ || closed_;
    };
    if (channel_) {
      channel_->Pump(finished, std::nullopt);
    } else {
      std::unique_lock lock(mutex_);
      // Tests the flags directly and not through finished, which would lock mutex_ a second time.
      changed_.wait(lock, [&] { return done.finished || disconnected_ || closed_; });
    }
    std::lock_guard lock(mutex_);
    // Checked again under the lock, since the read may have completed between the end of the wait
    // and this point.
    if (!done.finished) {
      // Taken back: nothing completes it any more.
      for (auto it = reads_.begin(); it != reads_.end(); ++it) {
        if (it->sync == &done) {
          reads_.erase(it);
          break;
        }
      }
      return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    return done.error == 0 ? S_OK : HRESULT_FROM_WIN32(done.error);
  }

 private:
  // Owns a copy of the bytes, because the sender's buffer or the received packet need not outlast
  // the call to Arrived.
  struct Queued {
    uint64_t id;
    ULONG replyCapacity;
    std::vector<uint8_t> bytes;
  };
  struct SyncRead {
    bool finished = false;
    DWORD error = 0;
  };
  // Exactly one of overlapped and sync is set, and CompleteLocked chooses the way to report by it.
  struct PendingRead {
    FILTER_MESSAGE_HEADER* buffer;
    DWORD size;
    OVERLAPPED* overlapped;  // or a waiting caller's
    SyncRead* sync;
  };

  // The caller must have checked that the buffer holds the header plus size bytes. The message's
  // bytes start directly behind the header.
  static void CopyOut(uint64_t id, ULONG replyCapacity, const uint8_t* bytes, size_t size,
                      FILTER_MESSAGE_HEADER* buffer) {
    buffer->ReplyLength = replyCapacity;
    buffer->MessageId = id;
    if (size) std::memcpy(buffer + 1, bytes, size);
  }

  // Finishes a read that was already taken off reads_. A blocked reader is only marked here; each
  // path that leads here signals changed_ afterwards to wake it.
  void CompleteLocked(const PendingRead& read, DWORD error, DWORD bytes) {
    if (read.sync) {
      read.sync->finished = true;
      read.sync->error = error;
      return;
    }
    // Internal has just three outcomes: a read failed by a disconnect shows the cancelled status
    // as well, while the completion port receives the exact error.
    read.overlapped->Internal = static_cast<ULONG_PTR>(
        error == 0                           ? STATUS_SUCCESS
        : error == ERROR_INSUFFICIENT_BUFFER ? kBufferTooSmall
                                             : static_cast<NTSTATUS>(0xC0000120u));  // cancelled
    // For a read that was too small this is the size needed, header included, so the reader can
    // retry with a larger buffer.
    read.overlapped->InternalHigh = bytes;
    // The packet hands the OVERLAPPED (and the buffer) back to the reader, who
    // may free it at once: nothing of it is touched after the post.
    HANDLE event = read.overlapped->hEvent;
    if (event) platform::threading::SetEvent(event);
    if (port_) port_->Post(bytes, key_, read.overlapped, error);
  }

  // Hands queued messages to waiting reads, oldest first.
  void ServeLocked() {
    // Each pass uses up one read, so the loop ends even if every read is too small. Afterwards at
    // least one of the two queues is empty.
    while (!reads_.empty() && !messages_.empty()) {
      PendingRead read = reads_.front();
      reads_.pop_front();
      const Queued& message = messages_.front();
      const auto total = static_cast<DWORD>(sizeof(FILTER_MESSAGE_HEADER) + message.bytes.size());
      if (total > read.size) {
        CompleteLocked(read, ERROR_INSUFFICIENT_BUFFER, total);  // the message stays queued
        continue;
      }
      CopyOut(message.id, message.replyCapacity, message.bytes.data(), message.bytes.size(),
              read.buffer);
      // Popped only after the copy, since message refers to the front element; from here on only
      // total may be used.
      messages_.pop_front();
      CompleteLocked(read, 0, total);
    }
    changed_.notify_all();
  }

  void FailReadsLocked(DWORD error) {
    while (!reads_.empty()) {
      PendingRead read = reads_.front();
      reads_.pop_front();
      CompleteLocked(read, error, 0);
    }
  }

  // Lives on the stack of SendToFilter, and SendDone fills it in through sends_.
  struct SendWait {
    bool done = false;
    uint32_t status = 0;
    uint32_t returned = 0;
    std::vector<uint8_t> output;
  };

  // Called for each overlapped read, but starts at most one thread. stopped_ is needed besides
  // joinable(), which is false again after the join and would let a late read start a new thread.
  void StartBackground() {
    std::lock_guard lock(background_mutex_);
    if (!background_.joinable() && !stopped_) {
      background_ = std::thread([this] { channel_->RunBackground(); });
    }
  }

  // Shutdown comes first so that RunBackground can end; joining before it could wait forever. Both
  // the last handle's close and the destructor call this, and the second call finds no thread to
  // join.
  void StopChannel() {
    if (!channel_) return;
    channel_->Shutdown();
    std::lock_guard lock(background_mutex_);
    stopped_ = true;
    if (background_.joinable()) background_.join();
  }

  // Guards the queues, sends_, awaited_, the completion port and the two end flags. channel_ and
  // client_ are set before the handle exists and are read without it.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<ClientChannel> channel_;
  // Separate from mutex_ because it is held during the join, while the background thread may be
  // waiting for mutex_.
  std::mutex background_mutex_;
  std::thread background_;
  bool stopped_ = false;
  std::map<uint32_t, SendWait*> sends_;
  uint32_t nextCall_ = 0;
  // Messages whose reply the kernel still waits for, with their deadlines.
  std::map<uint64_t, f::Deadline> awaited_;
  std::deque<Queued> messages_;
  std::deque<PendingRead> reads_;
  std::shared_ptr<CompletionPort> port_;
  ULONG_PTR key_ = 0;
  PFLT_PORT client_ = nullptr;
  // Set when the other end goes away, closed_ when the last handle here does. Neither is ever
  // cleared.
  bool disconnected_ = false;
  bool closed_ = false;
};

// Runs on the thread that reads the socket and passes each frame to the connection. A frame that
// is malformed or of an unexpected kind returns false.
bool ClientChannel::Dispatch(const uint8_t* packet, size_t size) {
  auto parsed = f::ParsePacket(packet, size);
  if (!parsed) return false;
  switch (parsed->type) {
    case f::Type::kMessage: {
      // Id, reply capacity and deadline, then the filter's bytes, read in place.
      constexpr size_t kFields = f::kMessageHeaderSize - f::kHeaderSize;
      // Without this check the payload size computed below would wrap around to a huge value.
      if (parsed->size < kFields) return false;
      uint64_t id = 0;
      uint32_t capacity = 0;
      uint64_t deadline = 0;
      // The fields lie at offsets 0, 8 and 12 without padding, so they are copied out and not read
      // through a struct pointer.
      std::memcpy(&id, parsed->body, 8);
      std::memcpy(&capacity, parsed->body + 8, 4);
      std::memcpy(&deadline, parsed->body + 12, 8);
      if (capacity > f::kMaxBody) return false;
      connection_->Arrived(id, capacity, f::DeadlineFromTheWire(deadline), parsed->body + kFields,
                           parsed->size - kFields);
      return true;
    }
    case f::Type::kSendDone:
      if (auto done = f::ParseSendDone(*parsed)) {
        connection_->SendDone(*done);
        return true;
      }
      return false;
    case f::Type::kWithdrawn:
      if (auto withdrawn = f::ParseWithdrawn(*parsed)) {
        connection_->Withdrawn(withdrawn->id);
        return true;
      }
      return false;
    default:
      return false;  // a frame the server never sends: the connection ends
  }
}

void ClientChannel::OnEnded() {
  connection_->Disconnected();
}

// The kernel runs in the host program: its socket for the port. The host's
// answer is awaited for so long only.
HRESULT ConnectAcrossProcesses(PortConnection& connection, const wchar_t* portName,
                               const void* context, WORD contextSize) {
  const std::string path = f::SocketPathFor(platform::ToUtf16(portName)).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit as well: with Linux's 108-byte sun_path a path of 107 bytes
  // passes and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // SOCK_SEQPACKET keeps packet boundaries, so one receive yields one whole frame.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return HRESULT_FROM_WIN32(error == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  }
  f::Connect frame;
  frame.tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  const auto* bytes = static_cast<const uint8_t*>(context);
  if (contextSize) frame.context.assign(bytes, bytes + contextSize);
  std::vector<uint8_t> packet;
  std::optional<f::ConnectAck> ack;
  // The result when sending, polling or reading the answer fails; only a timeout replaces it.
  HRESULT failure = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  pollfd p{fd, POLLIN, 0};
  if (f::SendPacket(fd, f::Encode(frame))) {
    int ready;
    do {
      // A signal restarts the wait with the full timeout, not with what was left of it.
      ready = ::poll(&p, 1, static_cast<int>(g_connectAnswerMs.load()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      failure = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    } else if (ready > 0 && f::ReceivePacket(fd, &packet)) {
      if (auto parsed = f::ParsePacket(packet.data(), packet.size()))
        ack = f::ParseConnectAck(*parsed);
    }
  }
  if (!ack || FAILED(ack->hresult)) {
    ::close(fd);
    // A host that answered with a refusal has its own HRESULT passed on to the caller.
    return ack ? ack->hresult : failure;
  }
  // Attached only after the answer was read here, since Dispatch would treat a connect answer as
  // an unexpected frame.
  connection.Attach(fd);
  return S_OK;
}

}  // namespace

namespace test {
// Affects connects that have not yet begun to wait for their answer.
void SetConnectAnswerTimeout(std::chrono::milliseconds timeout) {
  g_connectAnswerMs = timeout.count();
}
}  // namespace test

HRESULT FilterConnectCommunicationPort(const wchar_t* portName, DWORD, const void* context,
                                       WORD sizeOfContext, void*, HANDLE* port) {
  *port = INVALID_HANDLE_VALUE;
  if (!portName || (sizeOfContext && !context)) return E_INVALIDARG;
  auto connection = std::make_shared<PortConnection>();
  // A kernel in this process decides the mode; the socket is used only when there is none.
  if (!platform::kernel::Kernel::CurrentOrNull()) {
    const HRESULT hr = ConnectAcrossProcesses(*connection, portName, context, sizeOfContext);
    if (FAILED(hr)) return hr;
    *port = InsertHandle(connection);
    return S_OK;
  }
  PFLT_PORT client = nullptr;
  // The connection is the sink for the filter's messages, and one delivered before the handle
  // exists waits in its queue for the first read.
  const HRESULT hr = platform::kernel::KsimPortConnect(platform::ToUtf16(portName), context,
                                                       sizeOfContext, connection, &client);
  if (FAILED(hr)) return hr;
  connection->set_client(client);
  *port = InsertHandle(connection);
  return S_OK;
}

HRESULT FilterSendMessage(HANDLE port, const void* inBuffer, DWORD inBufferSize, void* outBuffer,
                          DWORD outBufferSize, DWORD* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  // The reference keeps the connection alive for the whole call, even if another thread closes the
  // handle meanwhile.
  auto connection = ReferenceHandleAs<PortConnection>(port);
  if (!connection) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  DWORD returned = 0;
  const HRESULT hr =
      connection->SendToFilter(inBuffer, inBufferSize, outBuffer, outBufferSize, &returned);
  if (bytesReturned) *bytesReturned = returned;
  return hr;
}

HRESULT FilterGetMessage(HANDLE port, FILTER_MESSAGE_HEADER* messageBuffer, DWORD messageBufferSize,
                         OVERLAPPED* overlapped) {
  auto connection = ReferenceHandleAs<PortConnection>(port);
  if (!connection) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  // The header must fit at the least, as its fields are written in front of every message.
  if (!messageBuffer || messageBufferSize < sizeof(FILTER_MESSAGE_HEADER)) return E_INVALIDARG;
  return connection->Read(messageBuffer, messageBufferSize, overlapped);
}

HRESULT FilterReplyMessage(HANDLE port, FILTER_REPLY_HEADER* replyBuffer, DWORD replyBufferSize) {
  auto connection = ReferenceHandleAs<PortConnection>(port);
  if (!connection) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!replyBuffer || replyBufferSize < sizeof(FILTER_REPLY_HEADER)) return E_INVALIDARG;
  // The size passed on excludes the header, so a buffer of exactly the header's size sends an
  // empty reply with just a status.
  return connection->Reply(replyBuffer->MessageId, replyBuffer->Status, replyBuffer + 1,
                           replyBufferSize - static_cast<DWORD>(sizeof(FILTER_REPLY_HEADER)));
}

}  // namespace platform::fltuser
