// The local endpoint map: which endpoints serve which interfaces, as the
// endpoint mapper answers RpcMgmtEpEltInq*. A server's interfaces are listed
// in the small file beside its endpoint socket (<endpoint>.info, rewritten
// whenever its interfaces or object types change): one entry per interface
// with the nil object, and one per object UUID whose type has a manager of
// the interface. Entries of a server process that has ended are not listed.
// Root's endpoints come first; another account's follow, seen by root and by
// that account only, and not where root serves the same name; a binding the
// map gives for one reaches that account's server.
#pragma once

#include <memory>
#include <string>

#include "platform/rpc/rpc.h"

namespace platform::rpc {

inline constexpr RPC_STATUS RPC_S_CANNOT_SUPPORT = 1764;
inline constexpr RPC_STATUS RPC_X_NO_MORE_ENTRIES = 1772;

// Inquiry types.
inline constexpr unsigned long RPC_C_EP_ALL_ELTS = 0;
inline constexpr unsigned long RPC_C_EP_MATCH_BY_IF = 1;
inline constexpr unsigned long RPC_C_EP_MATCH_BY_OBJ = 2;
inline constexpr unsigned long RPC_C_EP_MATCH_BY_BOTH = 3;
// Version options of an interface match.
inline constexpr unsigned long RPC_C_VERS_ALL = 1;
inline constexpr unsigned long RPC_C_VERS_COMPATIBLE = 2;
inline constexpr unsigned long RPC_C_VERS_EXACT = 3;
inline constexpr unsigned long RPC_C_VERS_MAJOR_ONLY = 4;
inline constexpr unsigned long RPC_C_VERS_UPTO = 5;

class EndpointInquiry;
using RPC_EP_INQ_HANDLE = std::shared_ptr<EndpointInquiry>;

// RpcIfInqId: the interface's id (our interfaces are named by their ids).
RPC_STATUS RpcIfInqId(const InterfaceId& interface_spec, InterfaceId* interface_id);

// RpcMgmtEpEltInqBeginW on the local map (a null binding; any other gives
// RPC_S_CANNOT_SUPPORT). Takes the entries at once; `interface_id` is read for
// the interface matches, `object_uuid` for the object matches (null is the nil
// UUID). ERROR_INVALID_PARAMETER for an unknown inquiry type or version option.
RPC_STATUS RpcMgmtEpEltInqBegin(const BindingHandle& ep_binding, unsigned long inquiry_type,
                                const InterfaceId* interface_id, unsigned long vers_option,
                                const GUID* object_uuid, RPC_EP_INQ_HANDLE* inquiry);
// RpcMgmtEpEltInqNextW: the next entry (any output may be null) or
// RPC_X_NO_MORE_ENTRIES. The binding names the entry's endpoint.
//
// `server_pid` (ours; Windows's map names no process): the process serving
// the entry, when the process that listed it is also the one the kernel
// reports listening on its socket; 0 when nobody listens there or another
// process does, so a client that started its server can tell it from one
// that took its endpoint's name first.
RPC_STATUS RpcMgmtEpEltInqNext(const RPC_EP_INQ_HANDLE& inquiry, InterfaceId* interface_id,
                               BindingHandle* binding, GUID* object_uuid, std::wstring* annotation,
                               std::uint32_t* server_pid = nullptr);
// RpcMgmtEpEltInqDone: releases the inquiry and empties the handle.
RPC_STATUS RpcMgmtEpEltInqDone(RPC_EP_INQ_HANDLE* inquiry);

// Prepares the host's endpoint folders: root's (0755) and the one other
// accounts make their own endpoint folders in (sticky, 01733). Root's servers
// make them too; an account other than root or the host's owner can serve only
// once they exist. False with errno set.
bool PrepareEndpointFolders();

}  // namespace platform::rpc
