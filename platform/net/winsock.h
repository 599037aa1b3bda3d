// Windows Sockets over non-blocking POSIX sockets: TCP and UDP over IPv4 and
// IPv6, event selection (WSAEventSelect and its network-event record), the
// synchronous calls, and overlapped receives that complete on the I/O
// completion port the socket was associated with (CreateIoCompletionPort with
// the socket as handle). One reactor thread of the process (platform/threading
// reactor.h) performs posted receives and records network events.
//
// A SOCKET is a handle of the process's handle table, so CreateIoCompletionPort,
// CancelIo and CancelIoEx (platform/threading) take it as a HANDLE. Handle
// values are never reused, so a completion still queued for a closed socket
// can never be mistaken for one of a newer socket.
//
// Addresses are Windows-shaped: AF_INET6 is 23, and SOCKADDR_IN6 keeps
// Windows' 28-byte layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/base/wsa_error.h"
#include "platform/threading/completion_port.h"

namespace platform::net {

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;
using WSAEVENT = HANDLE;
using ADDRESS_FAMILY = USHORT;

// Address families, socket types and protocols as Windows numbers them.
inline constexpr int AF_INET_WS = 2;
inline constexpr int AF_INET6_WS = 23;
inline constexpr int SOCK_STREAM_WS = 1;
inline constexpr int SOCK_DGRAM_WS = 2;
inline constexpr int IPPROTO_TCP_WS = 6;
inline constexpr int IPPROTO_UDP_WS = 17;

inline constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;
inline constexpr DWORD WSA_FLAG_NO_HANDLE_INHERIT = 0x80;

struct SOCKADDR {
  ADDRESS_FAMILY sa_family;
  char sa_data[14];
};
struct IN_ADDR {
  std::uint32_t S_addr;  // network order
};
struct SOCKADDR_IN {
  ADDRESS_FAMILY sin_family;
  USHORT sin_port;  // network order
  IN_ADDR sin_addr;
  char sin_zero[8];
};
struct IN6_ADDR {
  UCHAR Byte[16];
};
struct SOCKADDR_IN6 {
  ADDRESS_FAMILY sin6_family;
  USHORT sin6_port;  // network order
  ULONG sin6_flowinfo;
  IN6_ADDR sin6_addr;
  ULONG sin6_scope_id;
};
struct SOCKADDR_STORAGE {
  ADDRESS_FAMILY ss_family;
  char ss_pad1[6];
  std::int64_t ss_align;
  char ss_pad2[112];
};
static_assert(sizeof(SOCKADDR) == 16);
static_assert(sizeof(SOCKADDR_IN) == 16);
static_assert(sizeof(SOCKADDR_IN6) == 28);
static_assert(sizeof(SOCKADDR_STORAGE) == 128);

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[257];
  char szSystemStatus[129];
};

struct WSABUF {
  ULONG len;
  char* buf;
};

// Network events and their bit positions in WSANETWORKEVENTS::iErrorCode.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;
inline constexpr int FD_READ_BIT = 0;
inline constexpr int FD_WRITE_BIT = 1;
inline constexpr int FD_OOB_BIT = 2;
inline constexpr int FD_ACCEPT_BIT = 3;
inline constexpr int FD_CONNECT_BIT = 4;
inline constexpr int FD_CLOSE_BIT = 5;
inline constexpr int FD_MAX_EVENTS = 10;

struct WSANETWORKEVENTS {
  long lNetworkEvents;
  int iErrorCode[FD_MAX_EVENTS];
};

inline constexpr DWORD WSA_WAIT_EVENT_0 = 0;
inline constexpr DWORD WSA_WAIT_IO_COMPLETION = 0xC0;
inline constexpr DWORD WSA_WAIT_TIMEOUT = 258;
inline constexpr DWORD WSA_WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD WSA_INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WSA_MAXIMUM_WAIT_EVENTS = 64;

// Socket options (level SOL_SOCKET_WS unless noted).
inline constexpr int SOL_SOCKET_WS = 0xFFFF;
inline constexpr int SO_REUSEADDR_WS = 0x0004;
inline constexpr int SO_KEEPALIVE_WS = 0x0008;
inline constexpr int SO_BROADCAST_WS = 0x0020;
inline constexpr int SO_LINGER_WS = 0x0080;
inline constexpr int SO_EXCLUSIVEADDRUSE_WS = ~SO_REUSEADDR_WS;
inline constexpr int SO_SNDBUF_WS = 0x1001;
inline constexpr int SO_RCVBUF_WS = 0x1002;
inline constexpr int SO_SNDTIMEO_WS = 0x1005;
inline constexpr int SO_RCVTIMEO_WS = 0x1006;
inline constexpr int SO_ERROR_WS = 0x1007;
inline constexpr int SO_TYPE_WS = 0x1008;
inline constexpr int TCP_NODELAY_WS = 0x0001;  // level IPPROTO_TCP_WS
struct LINGER {
  USHORT l_onoff;
  USHORT l_linger;
};

inline constexpr long FIONBIO_WS = static_cast<long>(0x8004667E);
inline constexpr long FIONREAD_WS = 0x4004667F;
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// Every call sets the thread's last error, which WSAGetLastError reads.
int WSAStartup(WORD version_requested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// socket and WSASocketW: WSANOTINITIALISED before WSAStartup. Sockets are
// always overlapped-capable; the protocol info and group are not supported
// (WSAEINVAL when given).
SOCKET socket(int af, int type, int protocol);
SOCKET WSASocketW(int af, int type, int protocol, const void* protocol_info, unsigned group,
                  DWORD flags);
int bind(SOCKET s, const SOCKADDR* address, int length);
int listen(SOCKET s, int backlog);
// The accepted socket takes the listening socket's event selection (and so
// its non-blocking mode), as on Windows.
SOCKET accept(SOCKET s, SOCKADDR* address, int* length);
// A blocking socket waits for the outcome; a non-blocking one answers
// WSAEWOULDBLOCK and reports the outcome as FD_CONNECT, also when the refusal
// was known at once.
int connect(SOCKET s, const SOCKADDR* address, int length);
// Closes the socket: pending receives complete with ERROR_OPERATION_ABORTED.
int closesocket(SOCKET s);
int getsockname(SOCKET s, SOCKADDR* address, int* length);
int getpeername(SOCKET s, SOCKADDR* address, int* length);
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int getsockopt(SOCKET s, int level, int name, char* value, int* length);
// FIONBIO (WSAEINVAL while an event selection is in force) and FIONREAD.
int ioctlsocket(SOCKET s, long command, ULONG* argument);
int shutdown(SOCKET s, int how);

// A blocking socket sends everything (or fails); a non-blocking one sends
// what fits and answers WSAEWOULDBLOCK when nothing did, which re-enables
// FD_WRITE.
int send(SOCKET s, const char* buffer, int length, int flags);
int sendto(SOCKET s, const char* buffer, int length, int flags, const SOCKADDR* to, int to_length);
// 0 once the peer closed; WSAEWOULDBLOCK on a non-blocking socket with
// nothing to read, which re-enables FD_READ.
int recv(SOCKET s, char* buffer, int length, int flags);
int recvfrom(SOCKET s, char* buffer, int length, int flags, SOCKADDR* from, int* from_length);

WSAEVENT WSACreateEvent();
bool WSACloseEvent(WSAEVENT event);
bool WSASetEvent(WSAEVENT event);
bool WSAResetEvent(WSAEVENT event);
// Selects the network events to record for the socket and the event to set
// when one is recorded; makes the socket non-blocking. Events that are
// already true (data to read, room to write on a connected socket) are
// recorded at once. A null event with mask 0 ends the selection.
int WSAEventSelect(SOCKET s, WSAEVENT event, long network_events);
// Takes and clears the socket's network-event record; resets `event` when
// given. Each recorded event stays off until its re-enabling call: recv for
// FD_READ, a send that would block for FD_WRITE, accept for FD_ACCEPT;
// FD_CONNECT and FD_CLOSE are recorded once.
int WSAEnumNetworkEvents(SOCKET s, WSAEVENT event, WSANETWORKEVENTS* events);
// WSA_WAIT_EVENT_0 + index, WSA_WAIT_TIMEOUT or WSA_WAIT_FAILED. No
// asynchronous procedure calls exist here, so `alertable` changes nothing.
DWORD WSAWaitForMultipleEvents(DWORD count, const WSAEVENT* events, bool wait_all, DWORD timeout,
                               bool alertable);

using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD, DWORD, threading::OVERLAPPED*, DWORD);

// Synchronous only: an OVERLAPPED or a completion routine gives WSAEOPNOTSUPP.
int WSASend(SOCKET s, const WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags,
            threading::OVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// With an OVERLAPPED: 0 when data (or the peer's close) was there at once,
// else SOCKET_ERROR with WSA_IO_PENDING; either way the completion is queued
// on the socket's port (and the OVERLAPPED's event set). A receive that fails
// completes with the Windows status of the failure (the port reports
// ERROR_NETNAME_DELETED for a reset connection, WSAGetOverlappedResult
// WSAECONNRESET). Without one: a synchronous receive. Completion routines are
// not supported (WSAEOPNOTSUPP).
int WSARecv(SOCKET s, const WSABUF* buffers, DWORD count, DWORD* received, DWORD* flags,
            threading::OVERLAPPED* overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// The outcome of an overlapped operation: FALSE with WSA_IO_INCOMPLETE while
// it is pending (`wait` blocks until it is not), or with its Winsock error.
bool WSAGetOverlappedResult(SOCKET s, threading::OVERLAPPED* overlapped, DWORD* transferred,
                            bool wait, DWORD* flags);
// Half-closes the connection; disconnect data is not supported (WSAEOPNOTSUPP).
int WSASendDisconnect(SOCKET s, WSABUF* disconnect_data);
int WSARecvDisconnect(SOCKET s, WSABUF* disconnect_data);

// "a.b.c.d:port" and "[addr%scope]:port"; the port and the brackets are left
// out when the port is 0, the scope when it is 0. WSAEFAULT with the length
// needed (characters with the terminator) in *length when it does not fit.
int WSAAddressToStringW(const SOCKADDR* address, DWORD address_length, const void* protocol_info,
                        wchar_t* text, DWORD* length);
// The same text in the ANSI code page's characters (addresses are ASCII).
int WSAAddressToStringA(const SOCKADDR* address, DWORD address_length, const void* protocol_info,
                        char* text, DWORD* length);
// inet_ntop of ws2_32 (Windows Vista on): AF_INET_WS or AF_INET6_WS, the
// address bytes in network order; null with WSAEAFNOSUPPORT for another
// family, ERROR_INVALID_PARAMETER when the buffer is too small.
const char* inet_ntop(int family, const void* address, char* text, std::size_t size);
// The reverse, for the family asked: WSAEINVAL for a text that is no address
// of it, WSAEFAULT with the size needed when *length is too small.
int WSAStringToAddressW(const wchar_t* text, int family, const void* protocol_info,
                        SOCKADDR* address, int* length);

namespace testing {
enum class Operation { kConnect, kSend, kReceive };
// The next call of that kind on any socket fails with `wsa_error` (a receive
// completes with it); 0 clears it.
void FailNext(Operation operation, int wsa_error);
// Sockets whose descriptor is still open.
std::size_t LiveSockets();
}  // namespace testing

}  // namespace platform::net
