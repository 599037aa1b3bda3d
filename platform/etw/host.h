// What hostctl does for ETW when it prepares, boots and shuts down a host root.
#pragma once

#include "platform/base/guid.h"
#include "platform/base/win_types.h"

namespace platform::etw {

// The system session every host has, and the provider it carries.
inline constexpr wchar_t kSecuritySessionName[] = L"EventLog-Security";
inline constexpr GUID kSecurityAuditingProvider{
    0x54849625, 0x5478, 0x4994, {0xa5, 0xba, 0x3e, 0x3b, 0x03, 0x28, 0xc3, 0x0d}};
// The system session's own GUID, so that its access list can be kept.
inline constexpr GUID kSecuritySessionGuid{
    0x6b2c9f3e, 0x0c1d, 0x4e7a, {0x9a, 0x51, 0x2d, 0x8e, 0x40, 0x17, 0xb3, 0x64}};

// init: forgets every session, registration and consumer (and their files),
// gives the system session and Security Auditing access lists that let only
// SYSTEM in (kept in the registry, so boot keeps them in effect), then
// creates the system session with Security Auditing enabled.
DWORD InitHost();
// boot: the registry's access lists become the ones in effect; rows of dead
// processes are purged.
DWORD BootHost();
// shutdown: rows and files of processes that are gone are purged; sessions stay.
DWORD ShutdownHost();

}  // namespace platform::etw
