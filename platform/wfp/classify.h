// Classification of a flow at the ALE authorization layers, as the filter
// engine of Windows does it for a connect, an accepted connection or a
// datagram sent: the committed filters of the layer decide, per sublayer the
// matching filter of the highest weight, and a block of any sublayer wins
// over the permits of the others. Nothing matching permits.
//
// The simulated machine has only loopback addresses. Test control declares
// loopback networks that stand for remote hosts (kept in the filter table
// under the host root, so every process sees them); a flow to one of them
// is not a loopback flow.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/wfp/fwpm.h"

struct sockaddr;

namespace platform::wfp {

struct AleFlow {
  bool inbound = false;  // RECV_ACCEPT, else AUTH_CONNECT
  bool v6 = false;
  UINT8 protocol = 0;
  // IPv4 addresses in host order, IPv6 ones as their 16 bytes.
  UINT32 local_v4 = 0;
  UINT32 remote_v4 = 0;
  std::array<UINT8, 16> local_v6{};
  std::array<UINT8, 16> remote_v6{};
  UINT16 local_port = 0;
  UINT16 remote_port = 0;
  std::vector<UINT8> app_id;  // FWPM_CONDITION_ALE_APP_ID
  UINT32 flags = 0;           // FWP_CONDITION_FLAG_IS_LOOPBACK
};

// The flow of a socket of this process between two host addresses (either
// may be null: unspecified), its loopback flag set unless the remote address
// is no loopback address or stands for a remote host. False for an address
// family other than IPv4 and IPv6 (such flows are not classified).
bool MakeAleFlow(const sockaddr* local, const sockaddr* remote, UINT8 protocol, bool inbound,
                 AleFlow* flow);

// Sets the flow's loopback flag from its remote address: a loopback address
// that does not stand for a remote host.
void SetLoopbackFlag(AleFlow* flow);

// FWP_ACTION_PERMIT or FWP_ACTION_BLOCK.
FWP_ACTION_TYPE ClassifyAle(const AleFlow& flow);

// Whether this process's TCP connect to `host` (a name or an address) on
// `port` passes the connect layer, for clients whose sockets the Winsock
// substitute does not make: true when one address the host resolves to is
// permitted, and when the host does not resolve (the client fails that
// itself).
bool OutboundConnectPermitted(const std::string& host, unsigned port);

// The application identifier of this process: the lower-cased device path
// of its program ("\device\harddiskvolume1\...\x.exe") as UTF-16LE with its
// terminator, as NiGetAppIdFromFileName gives it for the same file.
const std::vector<UINT8>& CurrentAppId();

// Whether a loopback address (host order) stands for a remote host.
bool IsRemoteStandingV4(UINT32 address);

// Damaged filter rows left out by this process since it started.
std::size_t DamagedFilterRows();

}  // namespace platform::wfp
