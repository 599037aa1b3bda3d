// Readers of the host's /proc/net tables (IPv4 sockets, the ARP cache,
// default routes) and of the process facts the IP Helper tables add to them
// (which process owns a socket, when that process started). The tables are
// outside input: every field is checked and a malformed line is skipped.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

// One line of /proc/net/tcp or /proc/net/udp. Addresses keep the kernel's
// network byte order (the u32 as it lies in memory); ports are host order.
struct ProcNetSocket {
  std::uint32_t local_address = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_address = 0;
  std::uint16_t remote_port = 0;
  std::uint8_t state = 0;  // the kernel's TCP state, 1 to 12
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};
std::vector<ProcNetSocket> ParseProcNetSockets(std::string_view text);

// One line of /proc/net/arp: an IPv4 neighbour with its flags (ATF_COM 0x2,
// ATF_PERM 0x4), hardware address (at most 8 bytes, empty while incomplete)
// and interface name.
struct ProcNetArpEntry {
  std::uint32_t address = 0;  // network byte order
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> hardware;
  std::string device;
};
std::vector<ProcNetArpEntry> ParseProcNetArp(std::string_view text);

// Default routes by interface name: IPv4 ones of /proc/net/route and IPv6
// ones of /proc/net/ipv6_route, lowest metric first. The gateway is its
// address bytes (4 or 16, network order).
struct DefaultRoute {
  std::string interface_name;
  std::vector<std::uint8_t> gateway;
  std::uint32_t metric = 0;
};
std::vector<DefaultRoute> ParseIpv4Routes(std::string_view proc_net_route);
std::vector<DefaultRoute> ParseIpv6Routes(std::string_view proc_net_ipv6_route);
// Both files of the host, IPv4 routes first.
std::vector<DefaultRoute> ReadDefaultRoutes();

// The lines of a text, without their '\n'.
std::vector<std::string_view> TextLines(std::string_view text);

// The whole of a small host file; empty when it cannot be read.
std::string ReadHostTextFile(const std::string& path);

// The processes holding each of these socket inodes, from the /proc/<pid>/fd
// links this account may read; a socket of a process we may not look into is
// left out (its owner is unknown, as Windows reports one it will not name).
std::map<std::uint64_t, std::uint32_t> SocketOwners(const std::set<std::uint64_t>& inodes);

// Seconds since 1970 of the host's boot (/proc/stat btime); 0 when unknown.
std::uint64_t HostBootUnixSeconds();
// The start of a process as a FILETIME (its /proc/<pid>/stat start time
// after the boot); 0 when the process is gone or unreadable.
std::uint64_t ProcessStartFileTime(std::uint32_t pid);
// The start time field of one /proc/<pid>/stat text, in clock ticks after the
// boot; false when the text is malformed. Apart so tests can feed it.
bool ParseProcStatStartTicks(std::string_view stat, std::uint64_t* ticks);

}  // namespace platform::net
