/*
 * Answers IP Helper calls from the host's own data: TCP and UDP endpoints, ARP neighbours and
 * adapter lists. A table call reads text from /proc/net or a test's fixture, turns it into rows,
 * sorts them if asked and hands them to WriteTable, which reports the size needed or fills the
 * caller's buffer. Adapter lists pass through ListLayout twice, once to measure and once to write.
 * Each call reads afresh, so a size learnt from one call can be too small for the next. Test
 * settings sit in one mutex-guarded object.
 */
#include "platform/net/iphlpapi.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/base/text.h"
#include "platform/net/adapters.h"
#include "platform/net/proc_net.h"

namespace platform::net {

namespace {

using iphlpapi_testing::Table;

// What a test has set for one table. A default one means the host's own file, no added rows and no
// failure.
struct TableControl {
  std::filesystem::path fixture;
  unsigned grow_rows = 0;   // rows to add once armed
  bool grow_armed = false;  // a size query has been answered
  // 0 means that no failure is waiting.
  DWORD fail_code = 0;
};

// The enumerators' values index the array directly, so they must stay within 0 to 3. Hold mutex
// while touching tables.
struct IpTablesControl {
  std::mutex mutex;
  TableControl tables[4];
  TableControl& operator[](Table t) { return tables[static_cast<int>(t)]; }
};

IpTablesControl& Control() {
  static IpTablesControl control;
  return control;
}

// The injected failure of a call, taken once.
DWORD TakeFailure(Table table) {
  auto& control = Control();
  std::lock_guard lock(control.mutex);
  // Reading the code also clears it, so the call after the failed one goes through.
  return std::exchange(control[table].fail_code, 0);
}

// Rows a test added after a size query; the query itself arms them.
unsigned GrownRows(Table table) {
  // Gives 0 until a size query has been answered, so a caller that allocates the reported size
  // finds the table has outgrown it. The rows then stay until a test sets them again or resets.
  auto& control = Control();
  std::lock_guard lock(control.mutex);
  return control[table].grow_armed ? control[table].grow_rows : 0;
}

void AnsweredSizeQuery(Table table) {
  auto& control = Control();
  std::lock_guard lock(control.mutex);
  if (control[table].grow_rows) control[table].grow_armed = true;
}

std::string TableText(Table table, const char* host_file) {
  std::filesystem::path fixture;
  {
    // The path is copied under the lock and the file read after its release, so slow reading
    // doesn't hold up other calls.
    auto& control = Control();
    std::lock_guard lock(control.mutex);
    fixture = control[table].fixture;
  }
  return ReadHostTextFile(fixture.empty() ? std::string(host_file) : fixture.string());
}

// Endpoint rows carry 64-bit times and adapter lists carry pointers, so a buffer must start at a
// multiple of 8.
bool Aligned(const void* buffer) {
  return reinterpret_cast<std::uintptr_t>(buffer) % 8 == 0;
}

// --- endpoint tables ---------------------------------------------------------

struct Endpoint {
  ProcNetSocket socket;
  // 0 when no owner was found; created then stays 0 as well.
  DWORD pid = 0;
  LONGLONG created = 0;
};

// Ties each socket to a process through its inode, and gives the process's start time as the
// socket's creation time.
std::vector<Endpoint> ReadEndpoints(Table table, const char* host_file) {
  const auto sockets = ParseProcNetSockets(TableText(table, host_file));
  std::set<std::uint64_t> inodes;
  for (const auto& s : sockets)
    if (s.inode != 0) inodes.insert(s.inode);
  const auto owners = SocketOwners(inodes);
  // A connection still in a listener's accept queue has no file yet (inode
  // 0); it belongs to the listening process, as Windows reports it.
  constexpr std::uint8_t kListen = 10, kTimeWait = 6;
  // Filled for TCP alone, so a UDP socket without an inode finds no listener and keeps pid 0.
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::uint32_t> listeners;
  for (const auto& s : sockets) {
    if (table != Table::kTcp || s.state != kListen) continue;
    if (auto owner = owners.find(s.inode); owner != owners.end())
      listeners[{s.local_address, s.local_port}] = owner->second;
  }
  const auto listener_of = [&](const ProcNetSocket& s) -> std::uint32_t {
    for (const std::uint32_t address : {s.local_address, std::uint32_t{0}}) {
      if (auto found = listeners.find({address, s.local_port}); found != listeners.end())
        return found->second;
    }
    return 0;
  };
  // Remembers start times by pid, so a process with many sockets is looked up once.
  std::map<std::uint32_t, LONGLONG> started;
  std::vector<Endpoint> endpoints;
  for (const auto& s : sockets) {
    Endpoint e{s, 0, 0};
    if (auto owner = owners.find(s.inode); owner != owners.end()) {
      e.pid = owner->second;
    } else if (s.inode == 0 && s.state != kTimeWait && s.state != kListen) {
      e.pid = listener_of(s);
    }
    if (e.pid != 0) {
      auto [it, added] = started.try_emplace(e.pid, 0);
      if (added) it->second = static_cast<LONGLONG>(ProcessStartFileTime(e.pid));
      e.created = it->second;
    }
    endpoints.push_back(e);
  }
  for (unsigned i = 0, extra = GrownRows(table); i < extra; ++i) {
    Endpoint grown{};
    grown.socket.local_address = htonl(INADDR_LOOPBACK);
    grown.socket.local_port = static_cast<std::uint16_t>(50000 + i);
    grown.socket.state = 10;  // listening
    endpoints.push_back(grown);
  }
  return endpoints;
}

void SortEndpoints(std::vector<Endpoint>* endpoints) {
  std::stable_sort(endpoints->begin(), endpoints->end(), [](const Endpoint& a, const Endpoint& b) {
    const auto key = [](const Endpoint& e) {
      return std::make_tuple(ntohl(e.socket.local_address), e.socket.local_port,
                             ntohl(e.socket.remote_address), e.socket.remote_port);
    };
    return key(a) < key(b);
  });
}

// The port sits in network order in the low 16 bits: on a little-endian machine 80 (0x0050)
// becomes 0x5000, or 20480.
DWORD PortField(std::uint16_t host_order) {
  return htons(host_order);
}

// The table's size for `rows` rows: the count, padded to the rows'
// alignment, then the rows; never below the table structure itself.
template <class TableType, class Row>
DWORD TableSize(std::size_t rows) {
  // The lower limit matters for an empty table, because WriteTable constructs a whole TableType in
  // the buffer even with no rows.
  const std::size_t size = offsetof(TableType, table) + rows * sizeof(Row);
  return static_cast<DWORD>(std::max(size, sizeof(TableType)));
}

}  // namespace

DWORD MibTcpStateFromKernel(unsigned kernel_state) {
  // The kernel's order: ESTABLISHED, SYN_SENT, SYN_RECV, FIN_WAIT1,
  // FIN_WAIT2, TIME_WAIT, CLOSE, CLOSE_WAIT, LAST_ACK, LISTEN, CLOSING,
  // NEW_SYN_RECV (a connection request not yet accepted).
  static constexpr DWORD kStates[] = {
      MIB_TCP_STATE_ESTAB,     MIB_TCP_STATE_SYN_SENT,   MIB_TCP_STATE_SYN_RCVD,
      MIB_TCP_STATE_FIN_WAIT1, MIB_TCP_STATE_FIN_WAIT2,  MIB_TCP_STATE_TIME_WAIT,
      MIB_TCP_STATE_CLOSED,    MIB_TCP_STATE_CLOSE_WAIT, MIB_TCP_STATE_LAST_ACK,
      MIB_TCP_STATE_LISTEN,    MIB_TCP_STATE_CLOSING,    MIB_TCP_STATE_SYN_RCVD};
  // Kernel states count from 1, so 10 reads kStates[9], MIB_TCP_STATE_LISTEN. A value outside 1 to
  // 12 gives 0.
  return kernel_state >= 1 && kernel_state <= 12 ? kStates[kernel_state - 1] : 0;
}

namespace {

// Lays the rows out in the caller's buffer once its size is known to hold
// them; a buffer that is null or short gets the size needed and nothing else.
template <class TableType, class Row>
DWORD WriteTable(Table which, void* buffer, DWORD* size, const std::vector<Row>& rows) {
  const DWORD needed = TableSize<TableType, Row>(rows.size());
  // *size is read only when there is a buffer, so a caller asking for the size with a null buffer
  // need not set it first.
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    // Comes after the size is worked out, so rows armed here show up from the next call on.
    AnsweredSizeQuery(which);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (!Aligned(buffer)) return ERROR_INVALID_PARAMETER;
  // Constructing the table zeroes its head; the rows are then constructed in place, the first one
  // over the table's own row.
  auto* out = new (buffer) TableType{};
  out->dwNumEntries = static_cast<DWORD>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) new (&out->table[i]) Row(rows[i]);
  *size = needed;
  return NO_ERROR;
}

}  // namespace

DWORD GetExtendedTcpTable(void* table, DWORD* size, BOOL order, ULONG family,
                          TCP_TABLE_CLASS table_class, ULONG reserved) {
  if (size == nullptr || reserved != 0 || table_class < TCP_TABLE_OWNER_MODULE_LISTENER ||
      table_class > TCP_TABLE_OWNER_MODULE_ALL)
    return ERROR_INVALID_PARAMETER;
  if (family != static_cast<ULONG>(AF_INET_WS)) return ERROR_NOT_SUPPORTED;
  // Taken after the argument checks, so a call with bad arguments doesn't use up the injected
  // failure.
  if (DWORD code = TakeFailure(Table::kTcp)) return code;
  auto endpoints = ReadEndpoints(Table::kTcp, "/proc/net/tcp");
  if (table_class != TCP_TABLE_OWNER_MODULE_ALL) {
    const bool listeners = table_class == TCP_TABLE_OWNER_MODULE_LISTENER;
    std::erase_if(endpoints, [&](const Endpoint& e) {
      // Drops a row when being a listener differs from what was asked: the listener class keeps
      // LISTEN rows, the other class keeps the rest.
      return (MibTcpStateFromKernel(e.socket.state) == MIB_TCP_STATE_LISTEN) != listeners;
    });
  }
  if (order) SortEndpoints(&endpoints);
  std::vector<MIB_TCPROW_OWNER_MODULE> rows;
  for (const Endpoint& e : endpoints) {
    MIB_TCPROW_OWNER_MODULE row{};
    row.dwState = MibTcpStateFromKernel(e.socket.state);
    row.dwLocalAddr = e.socket.local_address;
    row.dwLocalPort = PortField(e.socket.local_port);
    row.dwRemoteAddr = e.socket.remote_address;
    row.dwRemotePort = PortField(e.socket.remote_port);
    row.dwOwningPid = e.pid;
    row.liCreateTimestamp = e.created;
    rows.push_back(row);
  }
  return WriteTable<MIB_TCPTABLE_OWNER_MODULE>(Table::kTcp, table, size, rows);
}

DWORD GetExtendedUdpTable(void* table, DWORD* size, BOOL order, ULONG family,
                          UDP_TABLE_CLASS table_class, ULONG reserved) {
  // Just one table class is offered for UDP, and its rows carry no state or remote address, so
  // there is nothing to filter.
  if (size == nullptr || reserved != 0 || table_class != UDP_TABLE_OWNER_MODULE)
    return ERROR_INVALID_PARAMETER;
  if (family != static_cast<ULONG>(AF_INET_WS)) return ERROR_NOT_SUPPORTED;
  if (DWORD code = TakeFailure(Table::kUdp)) return code;
  auto endpoints = ReadEndpoints(Table::kUdp, "/proc/net/udp");
  if (order) SortEndpoints(&endpoints);
  std::vector<MIB_UDPROW_OWNER_MODULE> rows;
  for (const Endpoint& e : endpoints) {
    MIB_UDPROW_OWNER_MODULE row{};
    row.dwLocalAddr = e.socket.local_address;
    row.dwLocalPort = PortField(e.socket.local_port);
    row.dwOwningPid = e.pid;
    row.liCreateTimestamp = e.created;
    rows.push_back(row);
  }
  return WriteTable<MIB_UDPTABLE_OWNER_MODULE>(Table::kUdp, table, size, rows);
}

DWORD GetIpNetTable(MIB_IPNETTABLE* table, ULONG* size, BOOL order) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD code = TakeFailure(Table::kArp)) return code;
  std::vector<MIB_IPNETROW> rows;
  for (const auto& entry : ParseProcNetArp(TableText(Table::kArp, "/proc/net/arp"))) {
    MIB_IPNETROW row{};
    // Gives 0 when the host has no device of that name, as can happen with a fixture.
    row.dwIndex = if_nametoindex(entry.device.c_str());
    row.dwPhysAddrLen = static_cast<DWORD>(entry.hardware.size());
    std::copy(entry.hardware.begin(), entry.hardware.end(), row.bPhysAddr);
    row.dwAddr = entry.address;
    // Permanent is tested first, because a static entry can carry the complete bit too: flags 0x6
    // give STATIC, 0x2 DYNAMIC and 0x0 INVALID.
    constexpr std::uint32_t kComplete = 0x2, kPermanent = 0x4;
    row.dwType = (entry.flags & kPermanent)  ? MIB_IPNET_TYPE_STATIC
                 : (entry.flags & kComplete) ? MIB_IPNET_TYPE_DYNAMIC
                                             : MIB_IPNET_TYPE_INVALID;
    rows.push_back(row);
  }
  for (unsigned i = 0, extra = GrownRows(Table::kArp); i < extra; ++i) {
    MIB_IPNETROW row{};
    row.dwIndex = 1;
    row.dwAddr = htonl(0xC0000200u + (i % 254) + 1);  // 192.0.2.x
    row.dwType = MIB_IPNET_TYPE_INVALID;
    rows.push_back(row);
  }
  // An empty table is an error here, before the buffer is looked at. The endpoint calls return a
  // table of no rows instead.
  if (rows.empty()) return ERROR_NO_DATA;
  if (order) {
    std::stable_sort(rows.begin(), rows.end(), [](const MIB_IPNETROW& a, const MIB_IPNETROW& b) {
      return ntohl(a.dwAddr) < ntohl(b.dwAddr);
    });
  }
  return WriteTable<MIB_IPNETTABLE>(Table::kArp, table, size, rows);
}

// --- adapters -----------------------------------------------------------------

namespace {

// Lays out a list in a caller's buffer. Measuring (no buffer), each piece is
// made in memory of its own that is dropped afterwards, so one routine both
// sizes and writes the list and the two can never disagree.
class ListLayout {
 public:
  explicit ListLayout(std::uint8_t* buffer) : buffer_(buffer) {}

  // The piece is value-initialised, so a Next pointer that is not set later stays null and ends
  // its list.
  template <class T>
  T* Make() {
    return new (Take(sizeof(T), alignof(T))) T{};
  }
  wchar_t* Text(const std::wstring& text) {
    auto* out = static_cast<wchar_t*>(Take((text.size() + 1) * sizeof(wchar_t), alignof(wchar_t)));
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return out;
  }
  char* Text(const std::string& text) {
    auto* out = static_cast<char*>(Take(text.size() + 1, 1));
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = 0;
    return out;
  }
  std::size_t used() const { return used_; }

 private:
  // Makes no check against the buffer's end: the caller must have measured the same list first. It
  // aligns the offset, not the address, so the buffer itself must start aligned.
  void* Take(std::size_t size, std::size_t align) {
    // Rounds up to the next multiple of align: 13 with an alignment of 8 gives 20 / 8 * 8 = 16.
    used_ = (used_ + align - 1) / align * align;
    void* at = nullptr;
    if (buffer_) {
      at = buffer_ + used_;
    } else {
      // The extra unit covers the remainder of the division. The array's type gives the scratch
      // piece the strictest standard alignment.
      scratch_.push_back(std::make_unique<std::max_align_t[]>(size / sizeof(std::max_align_t) + 1));
      at = scratch_.back().get();
    }
    used_ += size;
    return at;
  }

  std::uint8_t* buffer_;
  std::size_t used_ = 0;
  // Keeps measured pieces alive as long as the layout, because later steps still write into
  // earlier ones, such as the Next of the previous adapter.
  std::vector<std::unique_ptr<std::max_align_t[]>> scratch_;
};

// Takes 4 bytes for AF_INET and 16 otherwise. The family is translated on the way, since Linux
// numbers IPv6 as 10 and Windows as 23. The scope is used for IPv6 alone.
SOCKET_ADDRESS MakeSocketAddress(ListLayout& layout, int family, const std::uint8_t* bytes,
                                 unsigned scope) {
  SOCKET_ADDRESS out{};
  if (family == AF_INET) {
    auto* in = layout.Make<SOCKADDR_IN>();
    in->sin_family = AF_INET_WS;
    std::memcpy(&in->sin_addr.S_addr, bytes, 4);
    out.lpSockaddr = reinterpret_cast<SOCKADDR*>(in);
    out.iSockaddrLength = sizeof(SOCKADDR_IN);
  } else {
    auto* in6 = layout.Make<SOCKADDR_IN6>();
    in6->sin6_family = AF_INET6_WS;
    std::memcpy(in6->sin6_addr.Byte, bytes, 16);
    in6->sin6_scope_id = scope;
    out.lpSockaddr = reinterpret_cast<SOCKADDR*>(in6);
    out.iSockaddrLength = sizeof(SOCKADDR_IN6);
  }
  return out;
}

// Matches fe80::/10. The mask keeps the top two bits of the second byte, so fe80 to febf pass and
// fec0 does not.
bool LinkLocal6(const HostAddress& address) {
  return address.family == AF_INET6 && address.bytes[0] == 0xFE &&
         (address.bytes[1] & 0xC0) == 0x80;
}

// Runs once to measure and once to write. Its calls to Make and Text must depend on the arguments
// alone, or the written list would outgrow the measured size.
void LayOutAdapters(ListLayout& layout, const std::vector<HostAdapter>& adapters,
                    const std::vector<DefaultRoute>& routes, ULONG family, ULONG flags) {
  const auto wanted = [&](int host_family) {
    return family == AF_UNSPEC ||
           (family == static_cast<ULONG>(AF_INET_WS) && host_family == AF_INET) ||
           (family == static_cast<ULONG>(AF_INET6_WS) && host_family == AF_INET6);
  };
  IP_ADAPTER_ADDRESSES* previous = nullptr;
  for (const HostAdapter& host : adapters) {
    auto* adapter = layout.Make<IP_ADAPTER_ADDRESSES>();
    if (previous) previous->Next = adapter;
    previous = adapter;
    adapter->Length = sizeof(IP_ADAPTER_ADDRESSES);
    adapter->IfIndex = host.index;
    adapter->AdapterName = layout.Text(WideToUtf8(AdapterGuidText(host.name)));
    const std::wstring name = Utf8ToWide(host.name);
    adapter->DnsSuffix = layout.Text(std::wstring());
    adapter->Description = layout.Text(name);
    // A skipped name becomes an empty string, so the pointer is set either way.
    adapter->FriendlyName = layout.Text((flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? L"" : name);
    adapter->PhysicalAddressLength =
        static_cast<ULONG>(std::min<std::size_t>(host.hardware.size(), MAXLEN_PHYSADDR));
    std::copy_n(host.hardware.begin(), adapter->PhysicalAddressLength, adapter->PhysicalAddress);
    adapter->Mtu = host.mtu;
    // Loopback is decided by its flag before the hardware address is considered, so a loopback
    // device that reports one is not taken for Ethernet.
    adapter->IfType = (host.flags & IFF_LOOPBACK) ? IF_TYPE_SOFTWARE_LOOPBACK
                      : host.hardware.empty()     ? IF_TYPE_OTHER
                                                  : IF_TYPE_ETHERNET_CSMACD;
    adapter->OperStatus =
        (host.flags & IFF_UP) && (host.flags & IFF_RUNNING) ? IfOperStatusUp : IfOperStatusDown;
    adapter->Ipv6IfIndex = family == static_cast<ULONG>(AF_INET_WS) ? 0 : host.index;
    // The type fills the top 16 bits and the index the 24 below them: Ethernet (6) with index 2
    // gives 0x0006000002000000.
    adapter->Luid = static_cast<ULONGLONG>(adapter->IfType) << 48 |
                    static_cast<ULONGLONG>(host.index & 0xFFFFFFu) << 24;

    if (!(flags & GAA_FLAG_SKIP_UNICAST)) {
      // Tracks the tail: the first address hangs on the adapter, each later one on the address
      // before it.
      IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
      for (const HostAddress& address : host.addresses) {
        if (!wanted(address.family)) continue;
        auto* unicast = layout.Make<IP_ADAPTER_UNICAST_ADDRESS>();
        (last ? last->Next : adapter->FirstUnicastAddress) = unicast;
        last = unicast;
        unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
        // A link-local address has meaning on its own link only, so it carries the interface index
        // as its scope.
        unicast->Address = MakeSocketAddress(layout, address.family, address.bytes,
                                             LinkLocal6(address) ? host.index : 0);
        // Addresses are configured by hand here: no DHCP, so no lease either.
        unicast->PrefixOrigin =
            LinkLocal6(address) ? IpPrefixOriginWellKnown : IpPrefixOriginManual;
        unicast->SuffixOrigin =
            LinkLocal6(address) ? IpSuffixOriginLinkLayerAddress : IpSuffixOriginManual;
        unicast->DadState = IpDadStatePreferred;
        unicast->ValidLifetime = address.valid_lifetime;
        unicast->PreferredLifetime = address.preferred_lifetime;
        unicast->LeaseLifetime = address.valid_lifetime;
        unicast->OnLinkPrefixLength = static_cast<UCHAR>(address.prefix_length);
      }
    }
    if (flags & GAA_FLAG_INCLUDE_PREFIX) {
      IP_ADAPTER_PREFIX* last = nullptr;
      std::set<std::pair<std::string, unsigned>> seen;
      for (const HostAddress& address : host.addresses) {
        if (!wanted(address.family)) continue;
        const std::size_t size = address.family == AF_INET ? 4 : 16;
        const unsigned bits = std::min<unsigned>(address.prefix_length, size * 8);
        std::uint8_t network[16] = {};
        for (std::size_t i = 0; i < size; ++i) {
          // How many leading bits of byte i belong to the network. A /20 keeps 8, 8, 4 and 0 bits
          // of the four bytes.
          const unsigned keep = bits >= (i + 1) * 8 ? 8 : bits > i * 8 ? bits - i * 8 : 0;
          // The low byte of the shifted value is the mask: 0xFF00 >> 4 is 0x0FF0, which leaves
          // 0xF0.
          network[i] = static_cast<std::uint8_t>(address.bytes[i] & (0xFF00u >> keep));
        }
        if (!seen.insert({std::string(reinterpret_cast<char*>(network), size), bits}).second)
          continue;
        auto* prefix = layout.Make<IP_ADAPTER_PREFIX>();
        (last ? last->Next : adapter->FirstPrefix) = prefix;
        last = prefix;
        prefix->Length = sizeof(IP_ADAPTER_PREFIX);
        prefix->Address = MakeSocketAddress(layout, address.family, network, 0);
        prefix->PrefixLength = bits;
      }
    }
    if (flags & GAA_FLAG_INCLUDE_GATEWAYS) {
      IP_ADAPTER_GATEWAY_ADDRESS* last = nullptr;
      for (const DefaultRoute& route : routes) {
        // The route names no family, so the gateway's length decides: 4 bytes mean IPv4.
        const int route_family = route.gateway.size() == 4 ? AF_INET : AF_INET6;
        if (route.interface_name != host.name || !wanted(route_family)) continue;
        auto* gateway = layout.Make<IP_ADAPTER_GATEWAY_ADDRESS>();
        (last ? last->Next : adapter->FirstGatewayAddress) = gateway;
        last = gateway;
        gateway->Length = sizeof(IP_ADAPTER_GATEWAY_ADDRESS);
        gateway->Address = MakeSocketAddress(layout, route_family, route.gateway.data(),
                                             route_family == AF_INET6 ? host.index : 0);
      }
    }
  }
}

}  // namespace

ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved,
                           IP_ADAPTER_ADDRESSES* addresses, ULONG* size) {
  if (size == nullptr || reserved != nullptr ||
      (family != AF_UNSPEC && family != static_cast<ULONG>(AF_INET_WS) &&
       family != static_cast<ULONG>(AF_INET6_WS)))
    return ERROR_INVALID_PARAMETER;
  if (DWORD code = TakeFailure(Table::kAdapters)) return code;
  const auto adapters = ReadHostAdapters();
  if (adapters.empty()) return ERROR_NO_DATA;
  const auto routes =
      (flags & GAA_FLAG_INCLUDE_GATEWAYS) ? ReadDefaultRoutes() : std::vector<DefaultRoute>{};
  // Both passes use the adapters and routes read above, so a change on the host between them can't
  // alter the size.
  ListLayout measure(nullptr);
  LayOutAdapters(measure, adapters, routes, family, flags);
  const ULONG needed = static_cast<ULONG>(measure.used());
  if (addresses == nullptr || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  if (!Aligned(addresses)) return ERROR_INVALID_PARAMETER;
  ListLayout write(reinterpret_cast<std::uint8_t*>(addresses));
  LayOutAdapters(write, adapters, routes, family, flags);
  return NO_ERROR;
}

namespace iphlpapi_testing {

// An empty path returns the table to the host's own file.
void UseFixture(Table table, const std::filesystem::path& file) {
  auto& control = Control();
  std::lock_guard lock(control.mutex);
  control[table].fixture = file;
}

void GrowAfterSizeQuery(Table table, unsigned rows) {
  auto& control = Control();
  std::lock_guard lock(control.mutex);
  control[table].grow_rows = rows;
  // Disarmed again, so the new rows wait for the next size query even if an earlier one had armed
  // the table.
  control[table].grow_armed = false;
}

// One code waits per table; setting another before it is taken replaces it.
void FailNextCall(Table table, DWORD code) {
  auto& control = Control();
  std::lock_guard lock(control.mutex);
  control[table].fail_code = code;
}

void Reset() {
  auto& control = Control();
  std::lock_guard lock(control.mutex);
  // Resets the slots one by one, because the mutex beside them is held here and must stay as it
  // is.
  for (auto& t : control.tables) t = TableControl{};
}

}  // namespace iphlpapi_testing

}  // namespace platform::net
