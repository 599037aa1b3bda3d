#pragma once

#include "platform/fltmgr/fltport.h"
#include "tavsen/runtime/runtime.h"

// The driver's two communication ports. The command port carries the
// service's commands (one client record per connection, named by a
// connection cookie so a late command never reaches a freed record); the
// message port holds the threads that will receive verdict requests until an
// endpoint registration of the same thread claims its connection.
namespace tavsen {

using platform::kernel::EX_RUNDOWN_REF;
using platform::kernel::LIST_ENTRY;
using platform::kernel::PFLT_FILTER;
using platform::kernel::PFLT_PORT;
using platform::kernel::PVOID;

inline constexpr ULONG kTagCommandClient = PoolTag("SMHh");
inline constexpr ULONG kTagMessageClient = PoolTag("SMHI");

inline constexpr ULONG kPortKindCommand = 1;
inline constexpr ULONG kPortKindMessage = 2;
inline constexpr ULONG kMessagePortRevision = 512;
inline constexpr LONG kMaxPortConnections = 128;

inline constexpr NTSTATUS STATUS_INVALID_PORT_ATTRIBUTES = Status(0xC000002Eu);
inline constexpr NTSTATUS STATUS_DUPLICATE_NAME = Status(0xC00000BDu);
inline constexpr NTSTATUS STATUS_PORT_UNKNOWN_REVISION = Status(0xC0000058u);

struct TavsenEndpoint;

// Closing: set once, by the first teardown.
inline constexpr ULONG kCommandClientClosing = 0x40000000;

struct TavsenCommandClient {
  ULONG type;  // 1
  ULONG size;
  LIST_ENTRY link;
  volatile ULONG state;
  PFLT_PORT clientPort;
  HANDLE processId;
  EX_RUNDOWN_REF rundown;
  TavsenEndpoint* volatile endpoint;
};

struct TavsenMessageClient {
  ULONG type;  // 2
  ULONG size;
  LIST_ENTRY link;
  HANDLE processId;
  HANDLE threadId;
  PFLT_PORT clientPort;
};
using TAVSEN_COMMAND_CLIENT = TavsenCommandClient;
using TAVSEN_MESSAGE_CLIENT = TavsenMessageClient;

// The connection context of the message port: u32 0, u32 revision, 8 bytes of zero.
struct TAVSEN_MESSAGE_PORT_CONTEXT {
  ULONG reserved;
  ULONG revision;
  UCHAR zero[8];
};
static_assert(sizeof(TAVSEN_MESSAGE_PORT_CONTEXT) == 16);

// A command's hold on its client: the cookie-table entry and the record's rundown.
struct TavsenClientReference {
  ULONG cookie;
  TavsenCommandClient* client;
};

// Module state bits.
inline constexpr ULONG kPortsInitialised = 0x1;
inline constexpr ULONG kPortsServerClosed = 0x2;
inline constexpr ULONG kPortsLocksDeleted = 0x4;

// Needs the product service SID (the ports' owner) and the cookie table.
NTSTATUS TavsenCreateCommunicationPorts(PFLT_FILTER filter);
// Stage 0 closes the server ports; stage 1 (after the filter is gone) deletes the locks.
void TavsenCloseCommunicationPorts(ULONG stage);
ULONG TavsenPortsState();
PFLT_FILTER TavsenPortsFilter();

ULONG TavsenPortKindFromCookie(PVOID serverPortCookie);
// The server-port cookie Filter Manager passes to the port's callbacks.
PVOID TavsenServerPortCookie(ULONG kind);
NTSTATUS TavsenCommandPortConnect(PFLT_PORT clientPort, PVOID serverPortCookie, PVOID context,
                                  ULONG contextSize, PVOID* connectionCookie);
void TavsenCommandPortDisconnect(PVOID connectionCookie);
NTSTATUS TavsenMessagePortConnect(PFLT_PORT clientPort, PVOID serverPortCookie, PVOID context,
                                  ULONG contextSize, PVOID* connectionCookie);
void TavsenMessagePortDisconnect(PVOID connectionCookie);

NTSTATUS TavsenReferenceClient(PVOID connectionCookie, TavsenClientReference* reference);
void TavsenReleaseClient(TavsenClientReference* reference);

// Hands the thread's listed message connection to the caller, who owns its
// client port and frees the record with TavsenFreeMessageClient.
NTSTATUS TavsenClaimMessageClient(HANDLE processId, HANDLE threadId, TavsenMessageClient** record);
void TavsenFreeMessageClient(TavsenMessageClient* record);

ULONG TavsenCommandClientCount();
ULONG TavsenMessageClientCount();

}  // namespace tavsen
