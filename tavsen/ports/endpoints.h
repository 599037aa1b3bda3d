#pragma once

#include "platform/kernel/push_lock.h"
#include "tavsen/ports/ports.h"

// Service endpoints: the service's receivers of verdict requests, each owning
// one message-port connection, registered through the command port, kept in a
// cacheable and a non-cacheable list with per-kind counts and revisions that
// the verdict cache compares against.
namespace tavsen {

using platform::kernel::EX_PUSH_LOCK;

inline constexpr ULONG kTagEndpoint = PoolTag("SMHo");

inline constexpr ULONG kMaxEndpoints = 32;
inline constexpr ULONG kRequestKinds = 3;
inline constexpr ULONG kMaxEndpointNameBytes = 512;

// Endpoint flags.
inline constexpr ULONG kEndpointHasGuid = 0x1;
inline constexpr ULONG kEndpointFailed = 0x2;
inline constexpr ULONG kEndpointEnabled = 0x8;
inline constexpr ULONG kEndpoint32Bit = 0x10;
inline constexpr ULONG kEndpointClosing = 0x40000000;
inline constexpr ULONG kEndpointFreed = 0x80000000;

inline constexpr ULONG kRegistrationCacheable = 0x1;

// Removal reasons.
inline constexpr ULONG kEndpointRemovedByDisconnect = 1;
inline constexpr ULONG kEndpointRemovedByCommand = 2;

inline constexpr NTSTATUS RPC_NT_NO_ENDPOINT_FOUND = Status(0xC0020009u);
inline constexpr NTSTATUS RPC_NT_DUPLICATE_ENDPOINT = Status(0xC0020029u);
inline constexpr NTSTATUS RPC_NT_NO_MORE_BINDINGS = Status(0xC002004Au);
inline constexpr NTSTATUS STATUS_PARTIAL_COPY = Status(0x8000000Du);
inline constexpr NTSTATUS STATUS_TOO_MANY_ENDPOINTS = Status(0xC0000410u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_5 = Status(0xC00000F3u);
inline constexpr NTSTATUS STATUS_REQUEST_OF_ANOTHER_ENDPOINT = Status(0xC000021Fu);
inline constexpr NTSTATUS STATUS_REGISTRATION_TOO_SHORT = Status(0xC0000206u);

struct TavsenEndpointStatistics {
  volatile LONG inFlight;
  volatile LONG sends;
  volatile LONG failedSends;
  volatile LONG replies;
  volatile LONG badReplies;
  volatile LONG disconnects;
  volatile LONG timeouts;
  volatile LONG allow;
  volatile LONG deny;
  volatile LONG allowCached;
  volatile LONG denyCached;
};

struct TavsenEndpoint {
  volatile ULONG flags;
  HANDLE processId;
  platform::kernel::UNICODE_STRING name;
  GUID guid;
  PFLT_PORT clientPort;
  LIST_ENTRY link;
  EX_RUNDOWN_REF rundown;
  ULONG registrationFlags;
  volatile ULONG kinds;
  volatile ULONG64 sequence;
  ULONG id;
  volatile ULONG timeout;
  EX_PUSH_LOCK pendingLock;
  LIST_ENTRY pending;
  ULONG pendingCount;
  TavsenEndpointStatistics stats;
  // The name's characters follow.
};
using TAVSEN_ENDPOINT = TavsenEndpoint;

// A kind's endpoints as the verdict cache needs them.
struct TavsenKindCounts {
  ULONG cacheable;
  ULONG nonCacheable;
  ULONG revision;
};

NTSTATUS TavsenInitEndpointTable();
void TavsenTeardownEndpointTable();
ULONG TavsenEndpointTableFlags();

#define TAVSEN_CLIENT_COMMAND_ARGS                                                     \
  TavsenCommandClient *client, const void *payload, ULONG payloadLength, void *output, \
      ULONG outputLength, ULONG *returnedLength
NTSTATUS TavsenCmdRegisterRpcEndpoint(TAVSEN_CLIENT_COMMAND_ARGS);    // 7
NTSTATUS TavsenCmdUnregisterRpcEndpoint(TAVSEN_CLIENT_COMMAND_ARGS);  // 8
NTSTATUS TavsenCmdSetClientState(TAVSEN_CLIENT_COMMAND_ARGS);         // 34
NTSTATUS TavsenCmdImpersonateRequestor(TAVSEN_CLIENT_COMMAND_ARGS);   // 37
#undef TAVSEN_CLIENT_COMMAND_ARGS
NTSTATUS TavsenCmdInvalidateVerdictCache(const void* payload, ULONG payloadLength);  // 19

NTSTATUS TavsenUnregisterEndpoint(TavsenEndpoint* endpoint, ULONG reason);

bool TavsenGetKindEndpointCounts(ULONG kind, TavsenKindCounts* counts);
// The kind's current revision (a plain read, as the cache's store compares it).
ULONG TavsenKindRevision(ULONG kind);
// The next eligible endpoint after `previous` (null: from the start), with its
// rundown held; RPC_NT_NO_MORE_BINDINGS when the lists are empty,
// RPC_NT_NO_ENDPOINT_FOUND when none qualifies.
NTSTATUS TavsenSelectEndpoint(TavsenEndpoint* previous, ULONG kindMask, bool nonCacheableOnly,
                              TavsenEndpoint** endpoint);
void TavsenReleaseEndpoint(TavsenEndpoint* endpoint);
ULONG TavsenKindFromMask(ULONG mask);
ULONG TavsenEndpointCount();

}  // namespace tavsen
