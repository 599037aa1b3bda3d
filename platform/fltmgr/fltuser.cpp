#include "platform/fltmgr/fltuser.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/base/text.h"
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
  void set_client(PFLT_PORT client) { client_ = client; }
  PFLT_PORT client() const { return client_; }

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
    if (client_ && platform::kernel::Kernel::CurrentOrNull()) {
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
    if (port_) port_->Post(bytes, key_, read.overlapped, error);
    if (read.overlapped->hEvent) platform::threading::SetEvent(read.overlapped->hEvent);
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

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Queued> messages_;
  std::deque<PendingRead> reads_;
  std::shared_ptr<CompletionPort> port_;
  ULONG_PTR key_ = 0;
  PFLT_PORT client_ = nullptr;
  bool disconnected_ = false;
  bool closed_ = false;
};

}  // namespace

HRESULT FilterConnectCommunicationPort(const wchar_t* portName, DWORD, const void* context,
                                       WORD sizeOfContext, void*, HANDLE* port) {
  *port = INVALID_HANDLE_VALUE;
  if (!portName || (sizeOfContext && !context)) return E_INVALIDARG;
  if (!platform::kernel::Kernel::CurrentOrNull()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto connection = std::make_shared<PortConnection>();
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
  ULONG returned = 0;
  const NTSTATUS status = platform::kernel::KsimPortSend(
      connection->client(), inBuffer, inBufferSize, outBuffer, outBufferSize, &returned);
  if (bytesReturned) *bytesReturned = returned;
  return platform::kernel::KsimHresultFromNtStatus(status);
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
  return platform::kernel::KsimPortReply(connection->client(), replyBuffer->MessageId,
                                         replyBuffer->Status, replyBuffer + 1,
                                         replyBufferSize - sizeof(FILTER_REPLY_HEADER));
}

}  // namespace platform::fltuser
