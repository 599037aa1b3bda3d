// The user-mode side of communication ports: connect, send to the filter,
// read its messages (overlapped, completed on the handle's I/O completion
// port) and reply. A port handle closes with platform::CloseHandle.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/threading/completion_port.h"

namespace platform::fltuser {

using platform::threading::OVERLAPPED;

#pragma pack(push, 8)
struct FILTER_MESSAGE_HEADER {
  ULONG ReplyLength;
  ULONGLONG MessageId;
};
struct FILTER_REPLY_HEADER {
  NTSTATUS Status;
  ULONGLONG MessageId;
};
#pragma pack(pop)
static_assert(sizeof(FILTER_MESSAGE_HEADER) == 16);
static_assert(sizeof(FILTER_REPLY_HEADER) == 16);

// S_OK; 0x80070002 no such port; 0x80070005 access denied; 0x800704D6 no
// connection left; or the filter's connect status as an HRESULT.
HRESULT FilterConnectCommunicationPort(const wchar_t* portName, DWORD options, const void* context,
                                       WORD sizeOfContext, void* securityAttributes, HANDLE* port);
// The filter's message callback. A status that is not a success (warnings
// included) becomes HRESULT_FROM_WIN32(RtlNtStatusToDosError(status)); the
// output and returned length are delivered either way.
HRESULT FilterSendMessage(HANDLE port, const void* inBuffer, DWORD inBufferSize, void* outBuffer,
                          DWORD outBufferSize, DWORD* bytesReturned);
// Reads the next message into the buffer (header, then the filter's bytes).
// Without an overlapped it waits; with one it returns
// HRESULT_FROM_WIN32(ERROR_IO_PENDING) and completes on the handle's
// completion port (and its event). A message larger than the buffer stays
// queued; the read fails with ERROR_INSUFFICIENT_BUFFER and the full size as
// byte count.
HRESULT FilterGetMessage(HANDLE port, FILTER_MESSAGE_HEADER* messageBuffer, DWORD messageBufferSize,
                         OVERLAPPED* overlapped);
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the kernel no longer waits for it.
HRESULT FilterReplyMessage(HANDLE port, FILTER_REPLY_HEADER* replyBuffer, DWORD replyBufferSize);

// Loads and unloads a filter driver by starting and stopping its driver service
// (the service manager runs it in the kernel host). The service manager's
// error becomes the HRESULT: an already loaded driver gives
// HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING), an unknown one
// HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST), unloading a stopped one
// HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE). FilterLoad returns once the
// kernel host runs; the driver's ports appear when its DriverEntry is done.
// Both need SeLoadDriverPrivilege enabled in the caller's token, else
// HRESULT_FROM_WIN32(ERROR_PRIVILEGE_NOT_HELD) before anything else is looked at.
HRESULT FilterLoad(const wchar_t* filterName);
HRESULT FilterUnload(const wchar_t* filterName);

namespace test {
// How long FilterConnectCommunicationPort waits for the kernel host to answer
// a connect (30 s unless set); a host that never answers then gives
// HRESULT_FROM_WIN32(ERROR_TIMEOUT).
void SetConnectAnswerTimeout(std::chrono::milliseconds timeout);
}  // namespace test

}  // namespace platform::fltuser
