#include "platform/net/proc_net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/time.h"

namespace platform::net {

namespace {

std::vector<std::string_view> ProcNetFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Exactly `digits` hexadecimal digits (any count up to 16 when digits is 0).
bool HexField(std::string_view text, std::size_t digits, std::uint64_t* value) {
  if (text.empty() || text.size() > 16 || (digits != 0 && text.size() != digits)) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    v = v << 4 | d;
  }
  *value = v;
  return true;
}

bool DecimalField(std::string_view text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// "0100007F:1F90": the address as the kernel prints its network-order u32,
// then the port in host order.
bool EndpointField(std::string_view text, std::uint32_t* address, std::uint16_t* port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t a = 0, p = 0;
  if (!HexField(text.substr(0, colon), 8, &a) || !HexField(text.substr(colon + 1), 4, &p))
    return false;
  *address = static_cast<std::uint32_t>(a);
  *port = static_cast<std::uint16_t>(p);
  return true;
}

bool HardwareAddressField(std::string_view text, std::vector<std::uint8_t>* bytes) {
  bytes->clear();
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint64_t byte = 0;
    if (i + 2 > text.size() || !HexField(text.substr(i, 2), 2, &byte)) return false;
    bytes->push_back(static_cast<std::uint8_t>(byte));
    i += 2;
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    if (++i == text.size()) return false;
  }
  return !bytes->empty();
}

void SortByMetric(std::vector<DefaultRoute>* routes) {
  std::stable_sort(
      routes->begin(), routes->end(),
      [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
}

}  // namespace

std::vector<std::string_view> TextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<ProcNetSocket> ParseProcNetSockets(std::string_view text) {
  std::vector<ProcNetSocket> sockets;
  for (std::string_view line : TextLines(text)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    const auto f = ProcNetFields(line);
    if (f.size() < 10 || f[0].size() < 2 || f[0].back() != ':') continue;
    std::uint64_t slot = 0, state = 0, uid = 0, inode = 0;
    ProcNetSocket s;
    if (!DecimalField(f[0].substr(0, f[0].size() - 1), 0xFFFFFFFFu, &slot) ||
        !EndpointField(f[1], &s.local_address, &s.local_port) ||
        !EndpointField(f[2], &s.remote_address, &s.remote_port) || !HexField(f[3], 2, &state) ||
        state < 1 || state > 12 || !DecimalField(f[7], 0xFFFFFFFFu, &uid) ||
        !DecimalField(f[9], ~std::uint64_t{0}, &inode))
      continue;
    s.state = static_cast<std::uint8_t>(state);
    s.uid = static_cast<std::uint32_t>(uid);
    s.inode = inode;
    sockets.push_back(s);
  }
  return sockets;
}

std::vector<ProcNetArpEntry> ParseProcNetArp(std::string_view text) {
  std::vector<ProcNetArpEntry> entries;
  constexpr std::size_t kMaxHardwareAddress = 8;
  for (std::string_view line : TextLines(text)) {
    // IP address  HW type  Flags  HW address  Mask  Device
    const auto f = ProcNetFields(line);
    if (f.size() != 6 || f[0].size() > 15) continue;
    ProcNetArpEntry entry;
    const std::string address(f[0]);
    in_addr parsed{};
    std::uint64_t type = 0, flags = 0;
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || f[1].size() < 3 ||
        f[1].substr(0, 2) != "0x" || !HexField(f[1].substr(2), 0, &type) || f[2].size() < 3 ||
        f[2].substr(0, 2) != "0x" || !HexField(f[2].substr(2), 0, &flags) || flags > 0xFFFFFFFFu ||
        !HardwareAddressField(f[3], &entry.hardware) ||
        entry.hardware.size() > kMaxHardwareAddress || f[5].size() > 15)
      continue;
    entry.address = parsed.s_addr;
    entry.flags = static_cast<std::uint32_t>(flags);
    // An incomplete entry shows an all-zero address: it has none yet.
    if (std::all_of(entry.hardware.begin(), entry.hardware.end(),
                    [](std::uint8_t b) { return b == 0; }))
      entry.hardware.clear();
    entry.device = std::string(f[5]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<DefaultRoute> ParseIpv4Routes(std::string_view text) {
  std::vector<DefaultRoute> routes;
  for (std::string_view line : TextLines(text)) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    const auto f = ProcNetFields(line);
    if (f.size() < 8 || f[0].size() > 15) continue;
    std::uint64_t destination, gateway, flags, metric, mask;
    if (!HexField(f[1], 8, &destination) || !HexField(f[2], 8, &gateway) ||
        !HexField(f[3], 4, &flags) || !DecimalField(f[6], 0xFFFFFFFFu, &metric) ||
        !HexField(f[7], 8, &mask))
      continue;
    constexpr std::uint64_t kRouteUp = 0x1, kRouteGateway = 0x2;
    if (destination != 0 || mask != 0 ||
        (flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway))
      continue;
    // The kernel prints the network-order u32 as a host integer.
    const std::uint32_t address = static_cast<std::uint32_t>(gateway);
    DefaultRoute route{std::string(f[0]), std::vector<std::uint8_t>(4),
                       static_cast<std::uint32_t>(metric)};
    std::memcpy(route.gateway.data(), &address, 4);
    routes.push_back(std::move(route));
  }
  SortByMetric(&routes);
  return routes;
}

std::vector<DefaultRoute> ParseIpv6Routes(std::string_view text) {
  std::vector<DefaultRoute> routes;
  for (std::string_view line : TextLines(text)) {
    // dest dest_len src src_len next_hop metric refcnt use flags iface
    const auto f = ProcNetFields(line);
    if (f.size() < 10 || f[0].size() != 32 || f[4].size() != 32 || f[9].size() > 15) continue;
    if (f[0] != std::string(32, '0') || f[1] != "00") continue;
    if (f[4] == std::string(32, '0')) continue;  // no next hop: not a gateway route
    std::vector<std::uint8_t> hop(16);
    bool ok = true;
    for (std::size_t i = 0; i < 16 && ok; ++i) {
      std::uint64_t byte = 0;
      ok = HexField(f[4].substr(i * 2, 2), 2, &byte);
      hop[i] = static_cast<std::uint8_t>(byte);
    }
    std::uint64_t metric = 0;
    if (!ok || !HexField(f[5], 8, &metric)) continue;
    routes.push_back({std::string(f[9]), std::move(hop), static_cast<std::uint32_t>(metric)});
  }
  SortByMetric(&routes);
  return routes;
}

std::string ReadHostTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<DefaultRoute> ReadDefaultRoutes() {
  auto routes = ParseIpv4Routes(ReadHostTextFile("/proc/net/route"));
  auto routes6 = ParseIpv6Routes(ReadHostTextFile("/proc/net/ipv6_route"));
  routes.insert(routes.end(), routes6.begin(), routes6.end());
  return routes;
}

std::map<std::uint64_t, std::uint32_t> SocketOwners(const std::set<std::uint64_t>& inodes) {
  std::map<std::uint64_t, std::uint32_t> owners;
  if (inodes.empty()) return owners;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return owners;
  while (dirent* entry = ::readdir(proc)) {
    std::uint64_t pid = 0;
    if (!DecimalField(entry->d_name, 0x7FFFFFFF, &pid) || pid == 0) continue;
    const std::string fd_folder = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = ::opendir(fd_folder.c_str());
    if (fds == nullptr) continue;  // gone, or another account's
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const std::string link = fd_folder + "/" + fd->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 9) continue;
      const std::string_view text(target, static_cast<std::size_t>(n));
      // "socket:[12345]"
      if (text.substr(0, 8) != "socket:[" || text.back() != ']') continue;
      std::uint64_t inode = 0;
      if (!DecimalField(text.substr(8, text.size() - 9), ~std::uint64_t{0}, &inode)) continue;
      // The first holder wins: a socket passed on to a child stays its creator's.
      if (inodes.count(inode)) owners.emplace(inode, static_cast<std::uint32_t>(pid));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

std::uint64_t HostBootUnixSeconds() {
  std::ifstream in("/proc/stat");
  std::string word;
  while (in >> word) {
    if (word == "btime") {
      std::uint64_t seconds = 0;
      in >> seconds;
      return seconds;
    }
  }
  return 0;
}

bool ParseProcStatStartTicks(std::string_view stat, std::uint64_t* ticks) {
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so
  // the fields are counted from the last ')'. The start time is field 22.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  const auto f = ProcNetFields(stat.substr(close + 1));
  constexpr std::size_t kStartTimeAfterName = 22 - 3;
  if (f.size() <= kStartTimeAfterName) return false;
  return DecimalField(f[kStartTimeAfterName], ~std::uint64_t{0} / 2, ticks);
}

std::uint64_t ProcessStartFileTime(std::uint32_t pid) {
  std::uint64_t ticks = 0;
  if (!ParseProcStatStartTicks(ReadHostTextFile("/proc/" + std::to_string(pid) + "/stat"), &ticks))
    return 0;
  const long per_second = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t boot = HostBootUnixSeconds();
  if (per_second <= 0 || boot == 0) return 0;
  const std::uint64_t hz = static_cast<std::uint64_t>(per_second);
  return UnixSecondsToFileTime(static_cast<std::int64_t>(boot + ticks / hz)) +
         (ticks % hz) * kFileTimeTicksPerSecond / hz;
}

}  // namespace platform::net
