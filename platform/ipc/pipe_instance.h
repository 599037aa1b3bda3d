// Server instances of a named pipe as kernel handles: CreateNamedPipeW,
// ConnectNamedPipe, ReadFile and DisconnectNamedPipe with an OVERLAPPED whose
// completion is queued on an I/O completion port (CreateIoCompletionPort with
// the pipe handle). All instances of one name in this process share one
// listening socket; a client goes to the instance that has waited longest in
// ConnectNamedPipe. One I/O thread of the process polls the sockets of pending
// operations. Instances are inbound: the server reads, it never writes.
#pragma once

#include <string_view>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/ipc/named_pipe.h"
#include "platform/threading/completion_port.h"

namespace platform::ipc {

// Open modes.
inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
// Pipe modes.
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

// A new server instance of the pipe, or INVALID_HANDLE_VALUE with the last
// error: ERROR_INVALID_PARAMETER for a mode other than inbound message mode,
// ERROR_PIPE_BUSY when the name has max_instances instances already (or
// another process serves it), the name errors of PipeSocketPath. Pipes are
// always local, so PIPE_REJECT_REMOTE_CLIENTS holds whether given or not. The
// first instance of a name decides who may connect; buffer sizes and the
// default time-out are accepted and not used (a message socket's buffer rules).
HANDLE CreateNamedPipeW(std::wstring_view name, DWORD open_mode, DWORD pipe_mode,
                        DWORD max_instances, DWORD out_buffer_size, DWORD in_buffer_size,
                        DWORD default_timeout_ms, PipeAccess access);

// Waits for a client. With FILE_FLAG_OVERLAPPED it returns FALSE with
// ERROR_IO_PENDING and the completion is queued on the instance's port (or
// stored in the OVERLAPPED when it has none). ERROR_PIPE_CONNECTED when a
// client is connected already, ERROR_INVALID_FUNCTION while another connect
// is pending.
BOOL ConnectNamedPipe(HANDLE pipe, threading::OVERLAPPED* overlapped);

// Reads one message, or what remains of it, from the connected client. A
// message longer than the buffer completes with ERROR_MORE_DATA and the rest
// waits for the next read. ERROR_BROKEN_PIPE once the client closed its end,
// ERROR_PIPE_LISTENING while no client is connected. Overlapped reads that can
// complete at once still queue their completion on the port, as on Windows.
BOOL ReadPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* read,
              threading::OVERLAPPED* overlapped);

// Drops the client; a pending read completes with ERROR_PIPE_NOT_CONNECTED.
BOOL DisconnectNamedPipe(HANDLE pipe);
// Cancels the pending operations of the instance (ERROR_OPERATION_ABORTED).
BOOL CancelIo(HANDLE pipe);
// The process id of the connected client (from the socket's peer credentials).
BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* process_id);
// Nothing is buffered on the server's side of a message socket.
BOOL FlushPipeBuffers(HANDLE pipe);

inline constexpr DWORD ERROR_PIPE_LISTENING = 536;

// A client of another account than the service's (its process's, or
// SYSTEM's) holds at most a quarter of a pipe's instances (one at least): a
// client over that share is refused as it connects. One that sends nothing
// for ten seconds after it connected loses its connection: its instance's
// read completes with ERROR_BROKEN_PIPE, as when a client goes.
namespace testing {
// Replaces the ten seconds.
void SetIdleClientDeadline(int milliseconds);
}  // namespace testing

}  // namespace platform::ipc
