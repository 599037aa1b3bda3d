#include "platform/wmi/host_classes.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/net/adapters.h"
#include "platform/net/ipv4_mask.h"
#include "platform/net/proc_net.h"

namespace platform::wmi {

std::filesystem::path HotFixTablePath() {
  return HostRoot() / "wmi" / "quickfixengineering.tsv";
}

namespace {

// The hot-fix table holds a line per installed update.
constexpr std::size_t kMaxHotFixTableBytes = 4 << 20;

std::string ReadTextFile(const std::filesystem::path& path) {
  return net::ReadHostTextFile(path.string());
}

std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::wstring Ipv4MaskText(unsigned prefix) {
  ULONG mask = 0;  // in network byte order, so its bytes read as the dotted text
  net::ConvertLengthToIpv4Mask(std::min(prefix, 32u), &mask);
  return net::AddressBytesText(reinterpret_cast<const std::uint8_t*>(&mask), sizeof(mask));
}

std::wstring MacText(const std::vector<std::uint8_t>& bytes) {
  std::wstring text;
  wchar_t part[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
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

// Loopback interfaces are not network adapters on Windows, so they are left out.
std::vector<std::shared_ptr<ClassObject>> NetworkAdapterRows() {
  const auto routes = net::ReadDefaultRoutes();
  const ResolverConfig resolver = ParseResolvConf(ReadTextFile("/etc/resolv.conf"));
  std::vector<std::shared_ptr<ClassObject>> rows;
  for (const net::HostAdapter& adapter : net::ReadHostAdapters()) {
    if (adapter.flags & IFF_LOOPBACK) continue;
    const bool ip_enabled = (adapter.flags & IFF_UP) && !adapter.addresses.empty();
    std::vector<std::wstring> gateways;
    std::uint32_t metric = 0;
    bool have_metric = false;
    for (const auto& route : routes) {
      if (route.interface_name != adapter.name) continue;
      gateways.push_back(net::AddressBytesText(route.gateway.data(), route.gateway.size()));
      if (!have_metric || route.metric < metric) metric = route.metric, have_metric = true;
    }
    // IPv4 first, then IPv6, as Windows lists them; the kernel's order within a family.
    std::vector<std::wstring> addresses, subnets, addresses6, prefixes6;
    for (const auto& address : adapter.addresses) {
      if (address.family == AF_INET) {
        addresses.push_back(net::AddressBytesText(address.bytes, 4));
        subnets.push_back(Ipv4MaskText(address.prefix_length));
      } else {
        addresses6.push_back(net::AddressBytesText(address.bytes, 16));
        prefixes6.push_back(std::to_wstring(address.prefix_length));
      }
    }
    addresses.insert(addresses.end(), addresses6.begin(), addresses6.end());
    subnets.insert(subnets.end(), prefixes6.begin(), prefixes6.end());
    const std::wstring description = Utf8ToWide(adapter.name);
    std::map<std::wstring, Value> values;
    values[L"Caption"] = Value::Text(L"[" + std::to_wstring(adapter.index) + L"] " + description);
    values[L"Description"] = Value::Text(description);
    values[L"Index"] = Value::UInt32(adapter.index);
    values[L"InterfaceIndex"] = Value::UInt32(adapter.index);
    values[L"SettingID"] = Value::Text(net::AdapterGuidText(adapter.name));
    values[L"MACAddress"] = TextOrNull(MacText(adapter.hardware));
    values[L"ServiceName"] = TextOrNull(DriverName(adapter.name));
    values[L"IPEnabled"] = Value::Bool(ip_enabled);
    values[L"DHCPEnabled"] = Value::Bool(false);
    values[L"MTU"] = Value::UInt32(adapter.mtu);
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
  for (std::string_view text_line : net::TextLines(text)) {
    const std::string line(text_line);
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

ResolverConfig ParseResolvConf(std::string_view text) {
  ResolverConfig config;
  std::wstring domain;
  for (std::string_view text_line : net::TextLines(text)) {
    const std::string line(text_line);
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
