// IP Helper ("iphlpapi.dll"): the adapter list, the ARP cache and the IPv4
// TCP and UDP endpoint tables with their owning processes, read from the
// host (getifaddrs, /proc/net) when called. Structures have Windows' 64-bit
// layout. Every table is laid out in the caller's buffer only after its size
// was checked; list pointers point into that buffer. A caller's buffer must
// be 8-byte aligned (ERROR_INVALID_PARAMETER otherwise), as any allocation is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"
#include "platform/net/winsock.h"

namespace platform::net {

// --- ARP cache --------------------------------------------------------------

inline constexpr DWORD MAXLEN_PHYSADDR = 8;
// dwType: /proc/net/arp's complete entries are dynamic, permanent ones
// static, incomplete ones invalid.
inline constexpr DWORD MIB_IPNET_TYPE_OTHER = 1;
inline constexpr DWORD MIB_IPNET_TYPE_INVALID = 2;
inline constexpr DWORD MIB_IPNET_TYPE_DYNAMIC = 3;
inline constexpr DWORD MIB_IPNET_TYPE_STATIC = 4;

struct MIB_IPNETROW {
  DWORD dwIndex;
  DWORD dwPhysAddrLen;
  BYTE bPhysAddr[MAXLEN_PHYSADDR];
  DWORD dwAddr;  // network byte order
  DWORD dwType;
};
struct MIB_IPNETTABLE {
  DWORD dwNumEntries;
  MIB_IPNETROW table[1];
};
static_assert(sizeof(MIB_IPNETROW) == 24);
static_assert(sizeof(MIB_IPNETTABLE) == 28);

// /proc/net/arp in the kernel's order (sorted by address when `order`).
// ERROR_INSUFFICIENT_BUFFER with *size set when the buffer is null or short;
// ERROR_NO_DATA for an empty cache; ERROR_INVALID_PARAMETER without `size`.
DWORD GetIpNetTable(MIB_IPNETTABLE* table, ULONG* size, BOOL order);

// --- TCP and UDP endpoints --------------------------------------------------

enum TCP_TABLE_CLASS : int {
  TCP_TABLE_BASIC_LISTENER,
  TCP_TABLE_BASIC_CONNECTIONS,
  TCP_TABLE_BASIC_ALL,
  TCP_TABLE_OWNER_PID_LISTENER,
  TCP_TABLE_OWNER_PID_CONNECTIONS,
  TCP_TABLE_OWNER_PID_ALL,
  TCP_TABLE_OWNER_MODULE_LISTENER,
  TCP_TABLE_OWNER_MODULE_CONNECTIONS,
  TCP_TABLE_OWNER_MODULE_ALL
};
enum UDP_TABLE_CLASS : int { UDP_TABLE_BASIC, UDP_TABLE_OWNER_PID, UDP_TABLE_OWNER_MODULE };

// MIB_TCP_STATE
inline constexpr DWORD MIB_TCP_STATE_CLOSED = 1;
inline constexpr DWORD MIB_TCP_STATE_LISTEN = 2;
inline constexpr DWORD MIB_TCP_STATE_SYN_SENT = 3;
inline constexpr DWORD MIB_TCP_STATE_SYN_RCVD = 4;
inline constexpr DWORD MIB_TCP_STATE_ESTAB = 5;
inline constexpr DWORD MIB_TCP_STATE_FIN_WAIT1 = 6;
inline constexpr DWORD MIB_TCP_STATE_FIN_WAIT2 = 7;
inline constexpr DWORD MIB_TCP_STATE_CLOSE_WAIT = 8;
inline constexpr DWORD MIB_TCP_STATE_CLOSING = 9;
inline constexpr DWORD MIB_TCP_STATE_LAST_ACK = 10;
inline constexpr DWORD MIB_TCP_STATE_TIME_WAIT = 11;
inline constexpr DWORD MIB_TCP_STATE_DELETE_TCB = 12;
// The MIB state of a kernel TCP state (1-12 of /proc/net/tcp); 0 for others.
DWORD MibTcpStateFromKernel(unsigned kernel_state);

inline constexpr std::size_t TCPIP_OWNING_MODULE_SIZE = 16;

// Addresses in network byte order, ports in network byte order in the low
// 16 bits. The owning module is not known here and stays zero. The creation
// time is the owning process's start time (the host keeps none per socket).
struct MIB_TCPROW_OWNER_MODULE {
  DWORD dwState;
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
  DWORD dwOwningPid;
  LONGLONG liCreateTimestamp;  // FILETIME
  ULONGLONG OwningModuleInfo[TCPIP_OWNING_MODULE_SIZE];
};
struct MIB_TCPTABLE_OWNER_MODULE {
  DWORD dwNumEntries;
  MIB_TCPROW_OWNER_MODULE table[1];
};
static_assert(sizeof(MIB_TCPROW_OWNER_MODULE) == 160);
static_assert(offsetof(MIB_TCPTABLE_OWNER_MODULE, table) == 8);
static_assert(sizeof(MIB_TCPTABLE_OWNER_MODULE) == 168);

struct MIB_UDPROW_OWNER_MODULE {
  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwOwningPid;
  LONGLONG liCreateTimestamp;  // FILETIME
  int dwFlags;                 // bit 0: SpecificPortBind
  ULONGLONG OwningModuleInfo[TCPIP_OWNING_MODULE_SIZE];
};
struct MIB_UDPTABLE_OWNER_MODULE {
  DWORD dwNumEntries;
  MIB_UDPROW_OWNER_MODULE table[1];
};
static_assert(offsetof(MIB_UDPROW_OWNER_MODULE, liCreateTimestamp) == 16);
static_assert(offsetof(MIB_UDPROW_OWNER_MODULE, OwningModuleInfo) == 32);
static_assert(sizeof(MIB_UDPROW_OWNER_MODULE) == 160);
static_assert(sizeof(MIB_UDPTABLE_OWNER_MODULE) == 168);

// AF_INET only (ERROR_NOT_SUPPORTED for another family), the module classes
// only (ERROR_INVALID_PARAMETER for another class or a non-zero `reserved`).
// ERROR_INSUFFICIENT_BUFFER with *size set when the buffer is null or short.
// Rows in the kernel's order, sorted by local then remote endpoint when `order`.
DWORD GetExtendedTcpTable(void* table, DWORD* size, BOOL order, ULONG family,
                          TCP_TABLE_CLASS table_class, ULONG reserved);
DWORD GetExtendedUdpTable(void* table, DWORD* size, BOOL order, ULONG family,
                          UDP_TABLE_CLASS table_class, ULONG reserved);

// --- Adapters ---------------------------------------------------------------

inline constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
inline constexpr ULONG GAA_FLAG_SKIP_ANYCAST = 0x0002;
inline constexpr ULONG GAA_FLAG_SKIP_MULTICAST = 0x0004;
inline constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
inline constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x0010;
inline constexpr ULONG GAA_FLAG_SKIP_FRIENDLY_NAME = 0x0020;
inline constexpr ULONG GAA_FLAG_INCLUDE_GATEWAYS = 0x0080;

inline constexpr ULONG IF_TYPE_OTHER = 1;
inline constexpr ULONG IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr ULONG IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr ULONG IfOperStatusUp = 1;
inline constexpr ULONG IfOperStatusDown = 2;
// Prefix and suffix origins, duplicate-address state of a unicast address.
inline constexpr int IpPrefixOriginManual = 1;
inline constexpr int IpPrefixOriginWellKnown = 2;
inline constexpr int IpSuffixOriginManual = 1;
inline constexpr int IpSuffixOriginLinkLayerAddress = 4;
inline constexpr int IpDadStatePreferred = 4;

struct SOCKET_ADDRESS {
  SOCKADDR* lpSockaddr;
  int iSockaddrLength;
};
static_assert(sizeof(SOCKET_ADDRESS) == 16);

struct IP_ADAPTER_UNICAST_ADDRESS {
  ULONG Length;
  DWORD Flags;
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  int PrefixOrigin;
  int SuffixOrigin;
  int DadState;
  ULONG ValidLifetime;
  ULONG PreferredLifetime;
  ULONG LeaseLifetime;
  UCHAR OnLinkPrefixLength;
};
static_assert(sizeof(IP_ADAPTER_UNICAST_ADDRESS) == 64);

// Anycast, multicast, DNS-server and WINS lists are not kept (always null).
struct IP_ADAPTER_ADDRESS_LIST_ENTRY {
  ULONG Length;
  DWORD Reserved;
  IP_ADAPTER_ADDRESS_LIST_ENTRY* Next;
  SOCKET_ADDRESS Address;
};
using IP_ADAPTER_GATEWAY_ADDRESS = IP_ADAPTER_ADDRESS_LIST_ENTRY;
static_assert(sizeof(IP_ADAPTER_GATEWAY_ADDRESS) == 32);

struct IP_ADAPTER_PREFIX {
  ULONG Length;
  DWORD Flags;
  IP_ADAPTER_PREFIX* Next;
  SOCKET_ADDRESS Address;
  ULONG PrefixLength;
};
static_assert(sizeof(IP_ADAPTER_PREFIX) == 40);

struct IP_ADAPTER_ADDRESSES {
  ULONG Length;
  DWORD IfIndex;
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;  // the adapter's GUID text
  IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
  IP_ADAPTER_ADDRESS_LIST_ENTRY* FirstAnycastAddress;
  IP_ADAPTER_ADDRESS_LIST_ENTRY* FirstMulticastAddress;
  IP_ADAPTER_ADDRESS_LIST_ENTRY* FirstDnsServerAddress;
  wchar_t* DnsSuffix;
  wchar_t* Description;
  wchar_t* FriendlyName;
  BYTE PhysicalAddress[MAXLEN_PHYSADDR];
  ULONG PhysicalAddressLength;
  ULONG Flags;
  ULONG Mtu;
  ULONG IfType;
  ULONG OperStatus;
  ULONG Ipv6IfIndex;
  ULONG ZoneIndices[16];
  IP_ADAPTER_PREFIX* FirstPrefix;
  ULONGLONG TransmitLinkSpeed;
  ULONGLONG ReceiveLinkSpeed;
  IP_ADAPTER_ADDRESS_LIST_ENTRY* FirstWinsServerAddress;
  IP_ADAPTER_GATEWAY_ADDRESS* FirstGatewayAddress;
  ULONG Ipv4Metric;
  ULONG Ipv6Metric;
  ULONGLONG Luid;
  SOCKET_ADDRESS Dhcpv4Server;  // DHCP is off here: always empty
  ULONG CompartmentId;
  GUID NetworkGuid;
  ULONG ConnectionType;
  ULONG TunnelType;
  SOCKET_ADDRESS Dhcpv6Server;
  BYTE Dhcpv6ClientDuid[130];
  ULONG Dhcpv6ClientDuidLength;
  ULONG Dhcpv6Iaid;
  void* FirstDnsSuffix;
};
static_assert(offsetof(IP_ADAPTER_ADDRESSES, PhysicalAddress) == 80);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, FirstPrefix) == 176);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, FirstGatewayAddress) == 208);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, Dhcpv4Server) == 232);
static_assert(sizeof(IP_ADAPTER_ADDRESSES) == 448);

// Family AF_UNSPEC (0), AF_INET (2) or AF_INET6 (23): the interfaces with
// their unicast addresses of that family (every interface for AF_UNSPEC),
// gateways (the default routes, with GAA_FLAG_INCLUDE_GATEWAYS) and on-link
// prefixes (GAA_FLAG_INCLUDE_PREFIX). ERROR_BUFFER_OVERFLOW with *size set
// when the buffer is null or short; ERROR_NO_DATA without an adapter;
// ERROR_INVALID_PARAMETER for another family, `reserved` or a null `size`.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved,
                           IP_ADAPTER_ADDRESSES* addresses, ULONG* size);

// Test control of the tables: read a table from a fixture file in the
// /proc/net form instead of the host's, make a table grow between a size
// query and the read that follows it, or fail the next call with a code.
namespace iphlpapi_testing {
enum class Table { kTcp, kUdp, kArp, kAdapters };
// An empty path returns to the host's table. Not for kAdapters.
void UseFixture(Table table, const std::filesystem::path& file);
// The next call that answers with the size it needs makes every later read
// of that table `rows` rows longer (listeners on 127.0.0.1 from port 50000
// owned by no process; ARP entries 192.0.2.x still incomplete on interface
// 1). Not for kAdapters.
void GrowAfterSizeQuery(Table table, unsigned rows);
void FailNextCall(Table table, DWORD code);
void Reset();
}  // namespace iphlpapi_testing

}  // namespace platform::net
