// Windows Sockets error codes and the one mapping from errno to them.
#pragma once

#include "platform/base/win_types.h"

namespace platform {

// These six repeat the values of the matching ERROR_ codes in win_types.h, for example 997 for
// both WSA_IO_PENDING and ERROR_IO_PENDING. They are int where those are DWORD, so comparing
// variables of the two kinds mixes signedness.
inline constexpr int WSA_INVALID_HANDLE = 6;
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSA_INVALID_PARAMETER = 87;
inline constexpr int WSA_OPERATION_ABORTED = 995;
inline constexpr int WSA_IO_INCOMPLETE = 996;
inline constexpr int WSA_IO_PENDING = 997;
// Adding 10000 to a Linux errno is no substitute for WsaFromErrno: it happens to work for EINTR
// (4, 10004), but EAGAIN is 11 and its code is 10035.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
// WsaFromErrno does not return this: it answers EINPROGRESS with WSAEWOULDBLOCK, so check for that
// after a non-blocking connect.
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
// Being the fallback of WsaFromErrno, this can stand for many different errno values; log the
// original errno if the cause matters.
inline constexpr int WSASYSCALLFAILURE = 10107;
// WsaFromErrno yields none of the three codes from here on.
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_DATA = 11004;

// The Windows Sockets code a socket call of Windows gives where Linux set `err`
// (EAGAIN gives WSAEWOULDBLOCK, ECONNREFUSED WSAECONNREFUSED, ...); an errno
// with no socket meaning gives WSASYSCALLFAILURE.
int WsaFromErrno(int err);

}  // namespace platform
