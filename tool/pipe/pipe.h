// Named pipes of the service. In server mode one object is one overlapped pipe
// instance on a completion port: it waits for a client, reads its messages
// whole and hands each one to its callback object, and takes the next client
// when this one goes away.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/threading/completion_port.h"
#include "tool/asyncio/completion_port.h"

namespace tpl {

// The receiver of a pipe's messages; called on a worker thread of the port.
class iasync {
 public:
  // One complete message [first, last) from the client with process id
  // client_pid (0 when it could not be learnt). True when the message was
  // taken over.
  virtual bool on_message(const std::uint8_t* first, const std::uint8_t* last,
                          std::uint32_t client_pid) = 0;
  // A message longer than the pipe's limit, read and thrown away.
  virtual void on_message_dropped(std::size_t size, std::uint32_t client_pid) {
    (void)size;
    (void)client_pid;
  }
  virtual ~iasync() = default;
};

class pipe : public asyncio::conduit {
 public:
  enum mode_type { client = 0, server = 1 };

  // Server mode only: creates the instance (CreateNamedPipeW, inbound,
  // overlapped with a port, message mode that refuses remote clients from
  // Windows Vista on, unlimited instances, buffers 4096, time-out 0, access
  // from the SDDL text), associates it with the port and starts waiting for a
  // client. A creation failure other than ERROR_FILE_NOT_FOUND throws
  // error::win32exception; with ERROR_FILE_NOT_FOUND the object has no handle
  // and never receives anything. max_message (0: no limit) caps the length
  // of a message handed on; longer ones go to on_message_dropped.
  pipe(const std::wstring& name, mode_type mode, asyncio::completion_port* port, iasync* callback,
       const std::wstring& sddl, std::size_t max_message = 0);
  // Closes the handle and waits until the port has handed back every pending
  // operation (unless the port is stopped).
  ~pipe() override;
  pipe(const pipe&) = delete;
  pipe& operator=(const pipe&) = delete;

  // FlushFileBuffers and CloseHandle; pending operations end aborted.
  void close();
  bool valid() const { return handle_ != nullptr; }

  void on_completion(DWORD bytes, platform::threading::OVERLAPPED* overlapped,
                     DWORD error) override;

 private:
  void start_connect();
  void start_read();
  void restart();
  void finish_operation();

  HANDLE handle_ = nullptr;
  asyncio::completion_port* port_ = nullptr;
  iasync* callback_ = nullptr;
  std::size_t max_message_ = 0;
  platform::threading::OVERLAPPED connect_op_;
  platform::threading::OVERLAPPED read_op_;
  std::vector<std::uint8_t> buffer_;
  std::size_t filled_ = 0;   // bytes of the current message in buffer_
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
