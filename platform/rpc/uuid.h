// The RPC runtime's UUID calls: new UUIDs and their text form. Statuses are
// the RPC_S_* codes Windows returns.
#pragma once

#include <string>

#include "platform/base/guid.h"
#include "platform/rpc/rpc.h"

namespace platform::rpc {

inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
inline constexpr RPC_STATUS RPC_S_UUID_NO_ADDRESS = 1739;

// UuidCreate: a random (version 4) UUID. RPC_S_UUID_NO_ADDRESS, with the
// UUID left as it was, when the system's random source fails.
RPC_STATUS UuidCreate(UUID* uuid);
// UuidToStringA: the 36 lower-case characters without braces. A failure
// (RPC_S_OUT_OF_MEMORY when the string cannot be allocated) leaves the text
// empty and is also the thread's last error. RPC_S_INVALID_ARG for a null
// argument.
RPC_STATUS UuidToStringA(const UUID* uuid, std::string* text);
// UuidToStringW: the same text in UTF-16, failing the same way.
RPC_STATUS UuidToStringW(const UUID* uuid, std::wstring* text);
// RpcStringFreeA and RpcStringFreeW: empty the string (a null one is left alone).
RPC_STATUS RpcStringFreeA(std::string* text);
RPC_STATUS RpcStringFreeW(std::wstring* text);

namespace testing {
// The next UuidToStringA or UuidToStringW of the process fails with `status`
// (as an allocation failure would); RPC_S_OK clears it.
void FailNextUuidToString(RPC_STATUS status);
// The next UuidCreate of the process fails with `status`, the UUID left as
// it was (as a failed random source would); RPC_S_OK clears it.
void FailNextUuidCreate(RPC_STATUS status);
}  // namespace testing

}  // namespace platform::rpc
