// Message-mode named pipes of the service's asynchronous I/O toolkit. A
// server object is one overlapped pipe instance on a completion port: it
// waits for a client, reads its messages whole and hands each one to its
// sink, and takes the next client when this one goes away. A client object
// writes messages to an existing pipe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/win_types.h"
#include "platform/ipc/named_pipe.h"
#include "tool/asyncio/operation.h"
#include "tool/pipe/conduit.h"

namespace asyncio {
class completion_port;
}

namespace tpl {

// The receiver of complete messages; called on a worker thread of the port.
class iasync {
 public:
  virtual ~iasync() = default;
  // One complete message [first, last); true when it was taken over.
  virtual bool on_message(const std::uint8_t* first, const std::uint8_t* last) = 0;
  // A pipe's message with the process id of the client that wrote it (0 when
  // it could not be learnt). Sinks that check their writers override this.
  virtual bool on_pipe_message(const std::uint8_t* first, const std::uint8_t* last,
                               std::uint32_t client_pid) {
    (void)client_pid;
    return on_message(first, last);
  }
  // A message longer than the pipe's limit, read and thrown away.
  virtual void on_message_dropped(std::size_t size, std::uint32_t client_pid) {
    (void)size;
    (void)client_pid;
  }
};

class pipe : public conduit {
 public:
  enum type { server = 1, client = 2 };

  // Server (type 1): CreateNamedPipeW (inbound, overlapped when a port is
  // given, message mode refusing remote clients from Windows 6.0 on,
  // unlimited instances, buffers 4096, time-out 0, access from the SDDL
  // text), bound to the port, and a connect started at once. A descriptor
  // that cannot be used or a creation failure other than
  // ERROR_FILE_NOT_FOUND throws error::win32exception; with
  // ERROR_FILE_NOT_FOUND the object has no handle. max_message (0: no limit)
  // caps the messages handed on; longer ones go to on_message_dropped.
  // Client (type 2): opens the pipe for writing, retrying at most three times
  // while it is busy and WaitNamedPipe lets it; a pipe nobody serves leaves
  // the object without a handle, any other failure throws. A client writes
  // synchronously; the port and the sink are not used.
  pipe(const std::wstring& name, type kind, asyncio::completion_port* port, iasync* sink,
       const std::wstring& sddl, std::size_t max_message = 0);
  // Closes the handle and waits until the port has handed back every pending
  // operation (unless the port is stopped).
  ~pipe() override;
  pipe(const pipe&) = delete;
  pipe& operator=(const pipe&) = delete;

  // Flushes and closes the handle; pending operations end aborted. Idempotent.
  void close();
  bool valid() const { return handle_ != nullptr || connection_.valid(); }

  // Client: one message; 0 or the Win32 error.
  DWORD write(const void* data, std::size_t size);

  HANDLE handle() const override { return handle_; }
  void cancel() override;
  bool on_complete(asyncio::operation* op) override;

  // The size of the first read record of a message.
  static constexpr std::size_t kFirstReadSize = 1024;

 private:
  void open_client(const std::wstring& name);
  void start_connect();
  void start_read(std::unique_ptr<asyncio::operation> op);
  void reconnect();
  void complete_read(asyncio::operation* op);
  void finish_operation();

  type kind_;
  iasync* sink_ = nullptr;
  asyncio::completion_port* port_ = nullptr;
  std::string name_;
  HANDLE handle_ = nullptr;
  platform::ipc::PipeConnection connection_;  // the client's end
  std::wstring sddl_;
  std::size_t max_message_ = 0;

  std::unique_ptr<asyncio::operation> connect_op_;
  std::unique_ptr<asyncio::operation> read_op_;
  std::size_t dropped_ = 0;  // bytes of an over-long message read so far
  bool dropping_ = false;
  std::uint32_t client_pid_ = 0;

  std::mutex mutex_;
  std::condition_variable idle_;
  int outstanding_ = 0;  // operations whose completion the port has not handed back
  bool closed_ = false;
};

// The access a pipe's SDDL text grants on this platform: everyone when it
// holds an access-allowed entry for Everyone (WD), otherwise the owner only.
bool sddl_grants_everyone(const std::wstring& sddl);

}  // namespace tpl
