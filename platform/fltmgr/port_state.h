#pragma once

// The kernel side of communication ports as the user-mode port library and the
// kernel host reach it (not for drivers). Every call runs in the calling
// thread's kernel context, which stands for the user-mode caller.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fltmgr/fltport.h"

namespace platform::kernel {

// Where a client port's messages go: a connection in this process or a socket.
class PortClientSink {
 public:
  virtual ~PortClientSink() = default;
  virtual void Deliver(uint64_t id, ULONG replyCapacity, std::vector<uint8_t> bytes) = 0;
  // The filter closed the client port (or unregistered).
  virtual void Disconnected() = 0;
};

// HRESULTs as FilterConnectCommunicationPort gives them: 0x80070002 no such
// port, 0x80070005 the descriptor refuses the caller, 0x800704D6 the port's
// connections are all taken, or the connect callback's failure.
HRESULT KsimPortConnect(std::u16string_view name, const void* context, USHORT contextSize,
                        std::shared_ptr<PortClientSink> sink, PFLT_PORT* client);
// The filter's message callback on the client's input; its status as it returned it.
NTSTATUS KsimPortSend(PFLT_PORT client, const void* input, ULONG inputSize, void* output,
                      ULONG outputCapacity, ULONG* returned);
// A reply to a message the kernel waits on; HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
// when nothing waits for it (late, unknown or already answered).
HRESULT KsimPortReply(PFLT_PORT client, uint64_t messageId, NTSTATUS status, const void* bytes,
                      ULONG size);
// The client closed its handle: waiting sends end with STATUS_PORT_DISCONNECTED
// and the filter's disconnect callback runs.
void KsimPortDisconnect(PFLT_PORT client);

// Told when server ports open and close, so a host can serve them to other
// processes. everyone: the port's descriptor has no DACL (anyone may connect).
class PortObserver {
 public:
  virtual ~PortObserver() = default;
  virtual void PortCreated(const std::u16string& name, bool everyone) = 0;
  virtual void PortClosed(const std::u16string& name) = 0;
};
void KsimSetPortObserver(PortObserver* observer);

// The HRESULT a failed status becomes for user mode (warnings included).
HRESULT KsimHresultFromNtStatus(NTSTATUS status);

}  // namespace platform::kernel
