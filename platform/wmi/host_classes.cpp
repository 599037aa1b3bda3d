#include "platform/wmi/host_classes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/guid.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"

namespace platform::wmi {

std::filesystem::path HotFixTablePath() {
  return HostRoot() / "wmi" / "quickfixengineering.tsv";
}

namespace {

// Namespace of the adapters' SettingID GUIDs, so an interface keeps its id.
constexpr GUID kAdapterNamespace{
    0x6c1c9d2au, 0x3f0e, 0x5b7a, {0x9a, 0x41, 0x2d, 0x0b, 0x5e, 0x77, 0x13, 0xc4}};

// The hot-fix table holds a line per installed update.
constexpr std::size_t kMaxHotFixTableBytes = 4 << 20;

std::string ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool ParseHex(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text.size() > 16) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v << 4 | static_cast<unsigned>(d);
  }
  *value = v;
  return true;
}

std::wstring AddressText(int family, const void* address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, address, buffer, sizeof(buffer))) return {};
  return Utf8ToWide(buffer);
}

std::wstring Ipv4MaskText(unsigned prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - std::min(prefix, 32u));
  const std::uint32_t net = htonl(mask);
  return AddressText(AF_INET, &net);
}

unsigned PrefixLength(const std::uint8_t* mask, std::size_t bytes) {
  unsigned bits = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    bits += static_cast<unsigned>(__builtin_popcount(mask[i]));
  return bits;
}

std::wstring MacText(const std::uint8_t* bytes, std::size_t length) {
  std::wstring text;
  wchar_t part[4];
  for (std::size_t i = 0; i < length; ++i) {
    std::swprintf(part, 4, L"%02X", bytes[i]);
    if (i) text += L':';
    text += part;
  }
  return text;
}

std::wstring DriverName(const std::string& interface_name) {
  std::error_code ec;
  const auto link = std::filesystem::read_symlink(
      std::filesystem::path("/sys/class/net") / interface_name / "device/driver", ec);
  if (ec) return {};
  return Utf8ToWide(link.filename().string());
}

struct Adapter {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;
  std::wstring mac;
  std::vector<std::wstring> ipv4, ipv4_masks, ipv6, ipv6_prefixes;
};

std::vector<Adapter> ReadAdapters() {
  std::map<std::string, Adapter> by_name;
  std::vector<std::string> order;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    auto [it, added] = by_name.try_emplace(entry->ifa_name);
    Adapter& adapter = it->second;
    if (added) {
      adapter.name = entry->ifa_name;
      adapter.index = if_nametoindex(entry->ifa_name);
      order.push_back(entry->ifa_name);
    }
    adapter.flags = entry->ifa_flags;
    if (!entry->ifa_addr) continue;
    switch (entry->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof(link->sll_addr));
        if (std::any_of(link->sll_addr, link->sll_addr + length, [](std::uint8_t b) { return b; }))
          adapter.mac = MacText(link->sll_addr, length);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        adapter.ipv4.push_back(AddressText(AF_INET, &in->sin_addr));
        unsigned prefix = 32;
        if (entry->ifa_netmask) {
          const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
          prefix = PrefixLength(reinterpret_cast<const std::uint8_t*>(&mask->sin_addr), 4);
        }
        adapter.ipv4_masks.push_back(Ipv4MaskText(prefix));
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        adapter.ipv6.push_back(AddressText(AF_INET6, &in6->sin6_addr));
        unsigned prefix = 128;
        if (entry->ifa_netmask) {
          const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
          prefix = PrefixLength(mask->sin6_addr.s6_addr, 16);
        }
        adapter.ipv6_prefixes.push_back(std::to_wstring(prefix));
        break;
      }
      default:
        break;
    }
  }
  freeifaddrs(list);
  std::vector<Adapter> adapters;
  for (const auto& name : order) adapters.push_back(std::move(by_name[name]));
  std::sort(adapters.begin(), adapters.end(),
            [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
  return adapters;
}

Value TextOrNull(std::wstring text) {
  return text.empty() ? Value::Null() : Value::Text(std::move(text));
}
Value TextsOrNull(std::vector<std::wstring> texts) {
  return texts.empty() ? Value::Null() : Value::Texts(std::move(texts));
}

const std::vector<std::pair<std::wstring, CIMTYPE>>& AdapterSchema() {
  static const std::vector<std::pair<std::wstring, CIMTYPE>> schema = {
      {L"Caption", CIM_STRING},
      {L"DefaultIPGateway", CIM_STRING | CIM_FLAG_ARRAY},
      {L"Description", CIM_STRING},
      {L"DHCPEnabled", CIM_BOOLEAN},
      {L"DNSDomain", CIM_STRING},
      {L"DNSDomainSuffixSearchOrder", CIM_STRING | CIM_FLAG_ARRAY},
      {L"DNSHostName", CIM_STRING},
      {L"DNSServerSearchOrder", CIM_STRING | CIM_FLAG_ARRAY},
      {L"Index", CIM_UINT32},
      {L"InterfaceIndex", CIM_UINT32},
      {L"IPAddress", CIM_STRING | CIM_FLAG_ARRAY},
      {L"IPConnectionMetric", CIM_UINT32},
      {L"IPEnabled", CIM_BOOLEAN},
      {L"IPSubnet", CIM_STRING | CIM_FLAG_ARRAY},
      {L"MACAddress", CIM_STRING},
      {L"MTU", CIM_UINT32},
      {L"ServiceName", CIM_STRING},
      {L"SettingID", CIM_STRING},
  };
  return schema;
}

std::shared_ptr<ClassObject> MakeRow(const std::vector<std::pair<std::wstring, CIMTYPE>>& schema,
                                     std::map<std::wstring, Value> values) {
  std::vector<ClassObject::Property> properties;
  for (const auto& [name, type] : schema) {
    auto it = values.find(name);
    properties.push_back({name, type, it == values.end() ? Value::Null() : std::move(it->second)});
  }
  return std::make_shared<ClassObject>(std::move(properties));
}

std::uint32_t InterfaceMtu(const std::string& name) {
  const std::string text = ReadTextFile(std::filesystem::path("/sys/class/net") / name / "mtu");
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// Loopback interfaces are not network adapters on Windows, so they are left out.
std::vector<std::shared_ptr<ClassObject>> NetworkAdapterRows() {
  auto routes = ParseIpv4Routes(ReadTextFile("/proc/net/route"));
  auto routes6 = ParseIpv6Routes(ReadTextFile("/proc/net/ipv6_route"));
  routes.insert(routes.end(), routes6.begin(), routes6.end());
  const ResolverConfig resolver = ParseResolvConf(ReadTextFile("/etc/resolv.conf"));
  std::vector<std::shared_ptr<ClassObject>> rows;
  for (Adapter& adapter : ReadAdapters()) {
    if (adapter.flags & IFF_LOOPBACK) continue;
    const bool ip_enabled =
        (adapter.flags & IFF_UP) && !(adapter.ipv4.empty() && adapter.ipv6.empty());
    std::vector<std::wstring> gateways;
    std::uint32_t metric = 0;
    bool have_metric = false;
    for (const auto& route : routes) {
      if (route.interface_name != adapter.name) continue;
      gateways.push_back(route.gateway);
      if (!have_metric || route.metric < metric) metric = route.metric, have_metric = true;
    }
    std::vector<std::wstring> addresses = adapter.ipv4;
    addresses.insert(addresses.end(), adapter.ipv6.begin(), adapter.ipv6.end());
    std::vector<std::wstring> subnets = adapter.ipv4_masks;
    subnets.insert(subnets.end(), adapter.ipv6_prefixes.begin(), adapter.ipv6_prefixes.end());
    const std::wstring description = Utf8ToWide(adapter.name);
    std::map<std::wstring, Value> values;
    values[L"Caption"] = Value::Text(L"[" + std::to_wstring(adapter.index) + L"] " + description);
    values[L"Description"] = Value::Text(description);
    values[L"Index"] = Value::UInt32(adapter.index);
    values[L"InterfaceIndex"] = Value::UInt32(adapter.index);
    values[L"SettingID"] = Value::Text(FormatGuid(NameBasedGuid(kAdapterNamespace, adapter.name)));
    values[L"MACAddress"] = TextOrNull(adapter.mac);
    values[L"ServiceName"] = TextOrNull(DriverName(adapter.name));
    values[L"IPEnabled"] = Value::Bool(ip_enabled);
    values[L"DHCPEnabled"] = Value::Bool(false);
    values[L"MTU"] = Value::UInt32(InterfaceMtu(adapter.name));
    if (ip_enabled) {
      // Windows fills the TCP/IP settings only for adapters bound to TCP/IP.
      values[L"IPAddress"] = TextsOrNull(std::move(addresses));
      values[L"IPSubnet"] = TextsOrNull(std::move(subnets));
      values[L"DefaultIPGateway"] = TextsOrNull(std::move(gateways));
      values[L"IPConnectionMetric"] = Value::UInt32(metric);
      values[L"DNSDomain"] = TextOrNull(resolver.domain);
      values[L"DNSServerSearchOrder"] = TextsOrNull(resolver.name_servers);
      values[L"DNSDomainSuffixSearchOrder"] = TextsOrNull(resolver.search);
      values[L"DNSHostName"] = TextOrNull(GetComputerName());
    }
    rows.push_back(MakeRow(AdapterSchema(), std::move(values)));
  }
  return rows;
}

const std::vector<std::pair<std::wstring, CIMTYPE>>& HotFixSchema() {
  static const std::vector<std::pair<std::wstring, CIMTYPE>> schema = {
      {L"Caption", CIM_STRING},  {L"CSName", CIM_STRING},      {L"Description", CIM_STRING},
      {L"HotFixID", CIM_STRING}, {L"InstalledBy", CIM_STRING}, {L"InstalledOn", CIM_STRING},
  };
  return schema;
}

std::vector<std::shared_ptr<ClassObject>> HotFixRows() {
  std::vector<std::shared_ptr<ClassObject>> rows;
  // A table another account could have written lists nothing: it would let
  // that account hide or invent installed updates.
  std::string text;
  if (!ReadStateFile(HotFixTablePath(), kMaxHotFixTableBytes, &text)) text.clear();
  for (const std::string& line : Lines(text)) {
    if (line.empty()) continue;
    std::vector<std::wstring> cells;
    std::size_t start = 0;
    while (cells.size() < 3) {
      const std::size_t tab = line.find('\t', start);
      cells.push_back(Utf8ToWide(
          line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    cells.resize(3);
    std::map<std::wstring, Value> values;
    values[L"HotFixID"] = TextOrNull(cells[0]);
    values[L"Description"] = TextOrNull(cells[1]);
    values[L"InstalledOn"] = TextOrNull(cells[2]);
    values[L"CSName"] = Value::Text(GetComputerName());
    rows.push_back(MakeRow(HotFixSchema(), std::move(values)));
  }
  return rows;
}

const std::vector<std::pair<std::wstring, CIMTYPE>>& ComputerSystemSchema() {
  static const std::vector<std::pair<std::wstring, CIMTYPE>> schema = {
      {L"Domain", CIM_STRING},
      {L"Manufacturer", CIM_STRING},
      {L"Model", CIM_STRING},
      {L"Name", CIM_STRING},
  };
  return schema;
}

std::wstring DmiText(const char* name) {
  std::string text = ReadTextFile(std::filesystem::path("/sys/class/dmi/id") / name);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Utf8ToWide(text);
}

std::vector<std::shared_ptr<ClassObject>> ComputerSystemRows() {
  std::map<std::wstring, Value> values;
  values[L"Name"] = Value::Text(GetComputerName());
  values[L"Domain"] = Value::Text(L"WORKGROUP");
  values[L"Manufacturer"] = TextOrNull(DmiText("sys_vendor"));
  values[L"Model"] = TextOrNull(DmiText("product_name"));
  return {MakeRow(ComputerSystemSchema(), std::move(values))};
}

}  // namespace

std::vector<DefaultRoute> ParseIpv4Routes(std::string_view text) {
  std::vector<DefaultRoute> routes;
  const auto lines = Lines(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = Fields(lines[i]);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (f.size() < 8) continue;
    std::uint64_t destination, gateway, flags, mask;
    if (!ParseHex(f[1], &destination) || !ParseHex(f[2], &gateway) || !ParseHex(f[3], &flags) ||
        !ParseHex(f[7], &mask))
      continue;
    constexpr std::uint64_t kRouteUp = 0x1, kRouteGateway = 0x2;
    if (destination != 0 || mask != 0 ||
        (flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway))
      continue;
    // The file holds the address in the kernel's (network) byte order, printed as a host integer.
    const std::uint32_t address = static_cast<std::uint32_t>(gateway);
    DefaultRoute route{f[0], AddressText(AF_INET, &address),
                       static_cast<std::uint32_t>(std::strtoul(f[6].c_str(), nullptr, 10))};
    routes.push_back(std::move(route));
  }
  std::stable_sort(routes.begin(), routes.end(), [](const DefaultRoute& a, const DefaultRoute& b) {
    return a.metric < b.metric;
  });
  return routes;
}

std::vector<DefaultRoute> ParseIpv6Routes(std::string_view text) {
  std::vector<DefaultRoute> routes;
  for (const std::string& line : Lines(text)) {
    // dest dest_len src src_len next_hop metric refcnt use flags iface
    const auto f = Fields(line);
    if (f.size() < 10 || f[0].size() != 32 || f[4].size() != 32) continue;
    if (f[0] != std::string(32, '0') || f[1] != "00") continue;
    if (f[4] == std::string(32, '0')) continue;  // no next hop: not a gateway route
    std::uint8_t hop[16];
    bool ok = true;
    for (int i = 0; i < 16 && ok; ++i) {
      std::uint64_t byte;
      ok = ParseHex(f[4].substr(static_cast<std::size_t>(i) * 2, 2), &byte);
      hop[i] = static_cast<std::uint8_t>(byte);
    }
    std::uint64_t metric;
    if (!ok || !ParseHex(f[5], &metric)) continue;
    routes.push_back({f[9], AddressText(AF_INET6, hop), static_cast<std::uint32_t>(metric)});
  }
  std::stable_sort(routes.begin(), routes.end(), [](const DefaultRoute& a, const DefaultRoute& b) {
    return a.metric < b.metric;
  });
  return routes;
}

ResolverConfig ParseResolvConf(std::string_view text) {
  ResolverConfig config;
  std::wstring domain;
  for (const std::string& line : Lines(text)) {
    const auto f = Fields(line);
    if (f.empty() || f[0][0] == '#' || f[0][0] == ';') continue;
    if (f[0] == "nameserver" && f.size() >= 2) {
      config.name_servers.push_back(Utf8ToWide(f[1]));
    } else if (f[0] == "domain" && f.size() >= 2) {
      domain = Utf8ToWide(f[1]);
    } else if (f[0] == "search") {
      // The last search line wins, as the resolver reads it.
      config.search.clear();
      for (std::size_t i = 1; i < f.size(); ++i) config.search.push_back(Utf8ToWide(f[i]));
    }
  }
  config.domain = !domain.empty() ? domain : config.search.empty() ? L"" : config.search.front();
  return config;
}

const ClassDefinition* FindClass(std::wstring_view name) {
  static const std::vector<ClassDefinition> classes = {
      {L"Win32_NetworkAdapterConfiguration", AdapterSchema(), &NetworkAdapterRows},
      {L"Win32_QuickFixEngineering", HotFixSchema(), &HotFixRows},
      {L"Win32_ComputerSystem", ComputerSystemSchema(), &ComputerSystemRows},
  };
  for (const auto& c : classes)
    if (EqualsNoCase(c.name, name)) return &c;
  return nullptr;
}

}  // namespace platform::wmi
