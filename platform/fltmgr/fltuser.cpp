#include "platform/fltmgr/fltuser.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/text.h"
#include "platform/fltmgr/port_frames.h"
#include "platform/fltmgr/port_socket.h"
#include "platform/fltmgr/port_state.h"
#include "platform/kernel/runtime.h"
#include "platform/threading/sync.h"

namespace platform::fltuser {
namespace {

using platform::kernel::PFLT_PORT;
using platform::threading::CompletionPort;

constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023u);

// One connection to a port: the messages the filter sent and the reads waiting for them.
class PortConnection : public KernelObject,
                       public platform::threading::CompletionSource,
                       public platform::kernel::PortClientSink,
                       public std::enable_shared_from_this<PortConnection> {
 public:
  ~PortConnection() override { StopReader(); }
  void set_client(PFLT_PORT client) { client_ = client; }

  // Across processes: the connected socket (after CONNECT_ACK); its frames are read on a thread.
  void StartReader(int fd) {
    fd_ = fd;
    reader_ = std::thread([this] { ReadFrames(); });
  }

  HRESULT SendToFilter(const void* input, DWORD inputSize, void* output, DWORD outputSize,
                       DWORD* returned) {
    if (fd_ < 0) {
      ULONG got = 0;
      const NTSTATUS status =
          platform::kernel::KsimPortSend(client_, input, inputSize, output, outputSize, &got);
      *returned = got;
      return platform::kernel::KsimHresultFromNtStatus(status);
    }
    namespace f = platform::kernel::frames;
    f::Send frame;
    frame.tid = static_cast<uint32_t>(::syscall(SYS_gettid));
    frame.outputCapacity = outputSize;
    const auto* bytes = static_cast<const uint8_t*>(input);
    frame.input.assign(bytes, bytes + inputSize);
    SendWait wait;
    {
      std::lock_guard lock(mutex_);
      if (disconnected_ || closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
      frame.callId = ++nextCall_;
      sends_[frame.callId] = &wait;
    }
    if (!SendFrame(f::Encode(frame))) {
      std::lock_guard lock(mutex_);
      sends_.erase(frame.callId);
      return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return wait.done || disconnected_ || closed_; });
    sends_.erase(frame.callId);
    if (!wait.done) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    const size_t n = std::min<size_t>(wait.output.size(), outputSize);
    if (n) std::memcpy(output, wait.output.data(), n);
    *returned = wait.returned;
    return platform::kernel::KsimHresultFromNtStatus(static_cast<NTSTATUS>(wait.status));
  }

  HRESULT Reply(uint64_t id, NTSTATUS status, const void* bytes, DWORD size) {
    if (fd_ < 0) return platform::kernel::KsimPortReply(client_, id, status, bytes, size);
    namespace f = platform::kernel::frames;
    f::Reply frame{id, static_cast<uint32_t>(status), {}};
    const auto* data = static_cast<const uint8_t*>(bytes);
    frame.bytes.assign(data, data + size);
    // Across processes the reply is not acknowledged: a late one is dropped by the kernel side.
    return SendFrame(f::Encode(frame)) ? S_OK : HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  }

  void AssociateCompletionPort(std::shared_ptr<CompletionPort> port, ULONG_PTR key) override {
    std::lock_guard lock(mutex_);
    port_ = std::move(port);
    key_ = key;
  }

  void Deliver(uint64_t id, ULONG replyCapacity, std::vector<uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    messages_.push_back(Queued{id, replyCapacity, std::move(bytes)});
    ServeLocked();
    changed_.notify_all();
  }

  void Disconnected() override {
    std::lock_guard lock(mutex_);
    if (disconnected_) return;
    disconnected_ = true;
    FailReadsLocked(ERROR_INVALID_HANDLE);
    changed_.notify_all();
  }

  void OnLastHandleClosed() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      FailReadsLocked(ERROR_OPERATION_ABORTED);
      changed_.notify_all();
    }
    if (fd_ >= 0) {
      StopReader();
    } else if (client_ && platform::kernel::Kernel::CurrentOrNull()) {
      platform::kernel::KsimPortDisconnect(client_);
    }
  }

  HRESULT Read(FILTER_MESSAGE_HEADER* buffer, DWORD size, OVERLAPPED* overlapped) {
    std::unique_lock lock(mutex_);
    if (disconnected_ || closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    if (overlapped) {
      overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
      overlapped->InternalHigh = 0;
      reads_.push_back(PendingRead{buffer, size, overlapped});
      ServeLocked();
      return HRESULT_FROM_WIN32(ERROR_IO_PENDING);
    }
    changed_.wait(lock, [&] { return !messages_.empty() || disconnected_ || closed_; });
    if (messages_.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    const Queued& message = messages_.front();
    if (sizeof(FILTER_MESSAGE_HEADER) + message.bytes.size() > size) {
      return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    CopyOut(message, buffer);
    messages_.pop_front();
    return S_OK;
  }

 private:
  struct Queued {
    uint64_t id;
    ULONG replyCapacity;
    std::vector<uint8_t> bytes;
  };
  struct PendingRead {
    FILTER_MESSAGE_HEADER* buffer;
    DWORD size;
    OVERLAPPED* overlapped;
  };

  static void CopyOut(const Queued& message, FILTER_MESSAGE_HEADER* buffer) {
    buffer->ReplyLength = message.replyCapacity;
    buffer->MessageId = message.id;
    if (!message.bytes.empty()) {
      std::memcpy(buffer + 1, message.bytes.data(), message.bytes.size());
    }
  }

  void CompleteLocked(const PendingRead& read, DWORD error, DWORD bytes) {
    read.overlapped->Internal = static_cast<ULONG_PTR>(
        error == 0                           ? STATUS_SUCCESS
        : error == ERROR_INSUFFICIENT_BUFFER ? kBufferTooSmall
                                             : static_cast<NTSTATUS>(0xC0000120u));  // cancelled
    read.overlapped->InternalHigh = bytes;
    // The packet hands the OVERLAPPED (and the buffer) back to the reader, who
    // may free it at once: nothing of it is touched after the post.
    HANDLE event = read.overlapped->hEvent;
    if (event) platform::threading::SetEvent(event);
    if (port_) port_->Post(bytes, key_, read.overlapped, error);
  }

  // Hands queued messages to waiting reads, oldest first.
  void ServeLocked() {
    while (!reads_.empty() && !messages_.empty()) {
      PendingRead read = reads_.front();
      reads_.pop_front();
      const Queued& message = messages_.front();
      const auto total = static_cast<DWORD>(sizeof(FILTER_MESSAGE_HEADER) + message.bytes.size());
      if (total > read.size) {
        CompleteLocked(read, ERROR_INSUFFICIENT_BUFFER, total);  // the message stays queued
        continue;
      }
      CopyOut(message, read.buffer);
      messages_.pop_front();
      CompleteLocked(read, 0, total);
    }
  }

  void FailReadsLocked(DWORD error) {
    while (!reads_.empty()) {
      PendingRead read = reads_.front();
      reads_.pop_front();
      CompleteLocked(read, error, 0);
    }
  }

  struct SendWait {
    bool done = false;
    uint32_t status = 0;
    uint32_t returned = 0;
    std::vector<uint8_t> output;
  };

  bool SendFrame(const std::vector<uint8_t>& packet) {
    std::lock_guard lock(send_mutex_);
    return platform::kernel::frames::SendPacket(fd_, packet);
  }

  void ReadFrames() {
    namespace f = platform::kernel::frames;
    std::vector<uint8_t> packet;
    while (f::ReceivePacket(fd_, &packet)) {
      auto parsed = f::ParsePacket(packet.data(), packet.size());
      if (!parsed) break;
      if (auto message = f::ParseMessage(*parsed)) {
        Deliver(message->id, message->replyCapacity, std::move(message->bytes));
      } else if (auto done = f::ParseSendDone(*parsed)) {
        std::lock_guard lock(mutex_);
        auto it = sends_.find(done->callId);
        if (it != sends_.end()) {
          it->second->done = true;
          it->second->status = done->status;
          it->second->returned = done->returned;
          it->second->output = std::move(done->output);
          changed_.notify_all();
        }
      } else {
        break;  // a frame the server never sends: the connection ends
      }
    }
    Disconnected();
  }

  void StopReader() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    fd_ = -1;
  }

  std::mutex mutex_;
  std::mutex send_mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  std::thread reader_;
  std::map<uint32_t, SendWait*> sends_;
  uint32_t nextCall_ = 0;
  std::deque<Queued> messages_;
  std::deque<PendingRead> reads_;
  std::shared_ptr<CompletionPort> port_;
  ULONG_PTR key_ = 0;
  PFLT_PORT client_ = nullptr;
  bool disconnected_ = false;
  bool closed_ = false;
};

// The kernel runs in the host program: its socket for the port.
HRESULT ConnectAcrossProcesses(PortConnection& connection, const wchar_t* portName,
                               const void* context, WORD contextSize) {
  namespace f = platform::kernel::frames;
  const std::string path = f::SocketPathFor(platform::ToUtf16(portName)).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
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
  if (f::SendPacket(fd, f::Encode(frame)) && f::ReceivePacket(fd, &packet)) {
    if (auto parsed = f::ParsePacket(packet.data(), packet.size()))
      ack = f::ParseConnectAck(*parsed);
  }
  if (!ack || FAILED(ack->hresult)) {
    ::close(fd);
    return ack ? ack->hresult : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  connection.StartReader(fd);
  return S_OK;
}

}  // namespace

HRESULT FilterConnectCommunicationPort(const wchar_t* portName, DWORD, const void* context,
                                       WORD sizeOfContext, void*, HANDLE* port) {
  *port = INVALID_HANDLE_VALUE;
  if (!portName || (sizeOfContext && !context)) return E_INVALIDARG;
  auto connection = std::make_shared<PortConnection>();
  if (!platform::kernel::Kernel::CurrentOrNull()) {
    const HRESULT hr = ConnectAcrossProcesses(*connection, portName, context, sizeOfContext);
    if (FAILED(hr)) return hr;
    *port = InsertHandle(connection);
    return S_OK;
  }
  PFLT_PORT client = nullptr;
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
  if (!messageBuffer || messageBufferSize < sizeof(FILTER_MESSAGE_HEADER)) return E_INVALIDARG;
  return connection->Read(messageBuffer, messageBufferSize, overlapped);
}

HRESULT FilterReplyMessage(HANDLE port, FILTER_REPLY_HEADER* replyBuffer, DWORD replyBufferSize) {
  auto connection = ReferenceHandleAs<PortConnection>(port);
  if (!connection) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (!replyBuffer || replyBufferSize < sizeof(FILTER_REPLY_HEADER)) return E_INVALIDARG;
  return connection->Reply(replyBuffer->MessageId, replyBuffer->Status, replyBuffer + 1,
                           replyBufferSize - static_cast<DWORD>(sizeof(FILTER_REPLY_HEADER)));
}

}  // namespace platform::fltuser
