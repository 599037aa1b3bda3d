#pragma once

// The kernel side of communication ports as the user-mode port library and the
// kernel host reach it (not for drivers). Every call runs in the calling
// thread's kernel context, which stands for the user-mode caller.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fltmgr/fltport.h"
#include "platform/fltmgr/port_channel.h"
#include "platform/security/token.h"

namespace platform::kernel {

// Where a client port's messages go: a connection in this process or a socket.
class PortClientSink {
 public:
  virtual ~PortClientSink() = default;
  enum class Delivery { kDelivered, kTimedOut, kGone };
  // Hands a message to the client before the deadline (none: as long as it
  // takes); a client that stops reading holds the sender no longer.
  virtual Delivery Deliver(uint64_t id, ULONG replyCapacity, const void* bytes, ULONG size,
                           const frames::Deadline& deadline) = 0;
  // The filter closed the client port (or unregistered).
  virtual void Disconnected() = 0;
  // A client whose replies come on a socket has them read by the thread that
  // waits for them, until `finished` holds, the deadline passes or the
  // connection ends. Nothing when the replies come some other way (a client
  // in this process calls KsimPortReply itself).
  virtual std::optional<frames::FrameChannel::PumpResult> AwaitReply(
      const std::function<bool()>& finished, const frames::Deadline& deadline) {
    (void)finished;
    (void)deadline;
    return std::nullopt;
  }
  // The kernel no longer waits for that message's reply.
  virtual void Withdrawn(uint64_t id) { (void)id; }
};

// HRESULTs as FilterConnectCommunicationPort gives them: 0x80070002 no such
// port, 0x80070005 the descriptor refuses the caller, 0x800704D6 the port's
// connections are all taken, or the connect callback's failure.
HRESULT KsimPortConnect(std::u16string_view name, const void* context, USHORT contextSize,
                        std::shared_ptr<PortClientSink> sink, PFLT_PORT* client);
// Whether the port's descriptor lets an account in, asked before anything is
// made for a caller from another process: S_OK, 0x80070002 or 0x80070005.
HRESULT KsimPortAdmits(std::u16string_view name, const platform::security::Identity& identity);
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

// How many connections the open server port of that name holds (those whose
// client and filter have both kept them); nullopt when no such port is open.
// For test control: it tells which of a driver's ports its clients reached.
std::optional<LONG> KsimPortConnectionCount(std::u16string_view name);

// The HRESULT a failed status becomes for user mode (warnings included).
HRESULT KsimHresultFromNtStatus(NTSTATUS status);

}  // namespace platform::kernel
