#pragma once

#include "platform/fltmgr/fltkernel.h"

// Communication ports, kernel side: a named port user-mode programs connect
// to, one client port per connection, messages to a client with an optional
// reply, and messages from a client to the filter's callback.
namespace platform::kernel {

struct FLT_PORT_OBJECT;
using PFLT_PORT = FLT_PORT_OBJECT*;

using PFLT_CONNECT_NOTIFY = NTSTATUS (*)(PFLT_PORT clientPort, PVOID serverPortCookie,
                                         PVOID connectionContext, ULONG sizeOfContext,
                                         PVOID* connectionPortCookie);
using PFLT_DISCONNECT_NOTIFY = void (*)(PVOID connectionCookie);
using PFLT_MESSAGE_NOTIFY = NTSTATUS (*)(PVOID portCookie, PVOID inputBuffer,
                                         ULONG inputBufferLength, PVOID outputBuffer,
                                         ULONG outputBufferLength, ULONG* returnOutputBufferLength);

inline constexpr ULONG FLT_PORT_CONNECT = 0x0001;
inline constexpr ULONG FLT_PORT_ALL_ACCESS = 0x001F0001;

// Builds a descriptor granting the access to the administrators and the system
// (FltBuildDefaultSecurityDescriptor); free with FltFreeSecurityDescriptor.
NTSTATUS FltBuildDefaultSecurityDescriptor(PVOID* securityDescriptor, ACCESS_MASK desiredAccess);
void FltFreeSecurityDescriptor(PVOID securityDescriptor);

NTSTATUS FltCreateCommunicationPort(PFLT_FILTER filter, PFLT_PORT* serverPort,
                                    POBJECT_ATTRIBUTES attributes, PVOID serverPortCookie,
                                    PFLT_CONNECT_NOTIFY connectNotify,
                                    PFLT_DISCONNECT_NOTIFY disconnectNotify,
                                    PFLT_MESSAGE_NOTIFY messageNotify, LONG maxConnections);
void FltCloseCommunicationPort(PFLT_PORT serverPort);
// Disconnects a client and clears the caller's pointer.
void FltCloseClientPort(PFLT_FILTER filter, PFLT_PORT* clientPort);
// Sends to the client. Without a reply buffer the message is queued and the
// call returns. With one: STATUS_SUCCESS and the reply length; STATUS_TIMEOUT
// when no reply comes in time (timeout negative 100 ns, null waits forever);
// STATUS_PORT_DISCONNECTED when the client goes before or during the wait;
// STATUS_CANCELLED when the filter closes the client port meanwhile.
NTSTATUS FltSendMessage(PFLT_FILTER filter, PFLT_PORT* clientPort, PVOID senderBuffer,
                        ULONG senderBufferLength, PVOID replyBuffer, ULONG* replyLength,
                        PLARGE_INTEGER timeout);

// Closes every port the filter made (its unregistration does this); the
// filter's disconnect callback runs for each connection still open first.
void KsimCloseFilterPorts(PFLT_FILTER filter);

}  // namespace platform::kernel
