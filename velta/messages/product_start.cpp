#include "velta/messages/product_start.h"

#include <cstdio>
#include <exception>
#include <tuple>

#include "platform/base/system_info.h"
#include "platform/registry/registry.h"
#include "tool/system/error.h"
#include "tool/system/system_version.h"
#include "tool/system/winreg.h"
#include "tool/system_audit/arp_cache_enumerator.h"
#include "velta/detail/settings_log.h"
#include "velta/registry_const_provider.h"
#include "velta/wmi/wmi_connection.h"

namespace VELTA {

namespace {

namespace wmi = platform::wmi;

constexpr wchar_t kProtectedKey[] = L"SOFTWARE\\LumetricaLab\\protected\\";
constexpr wchar_t kNetworkAgentKey[] =
    L"SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0\\Statistics\\AVState";

// WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_ENSURE_LOCATABLE
constexpr LONG kQueryFlags = 0x130;

// A text value of an HKLM key; raises the registry's error when the key or
// the value cannot be read.
std::wstring ReadText(const std::wstring& key_path, const std::wstring& name) {
  winapi::scoped_reg_key key(
      winapi::reg_open_key_checked(HKEY_LOCAL_MACHINE, key_path, platform::registry::KEY_READ));
  bool found = false;
  std::wstring value = winapi::reg_query_string(key, name, found);
  if (!found) throw winapi::last_error(ERROR_FILE_NOT_FOUND, __LINE__, __FILE__);
  return value;
}

std::wstring NetworkAgentValue(const wchar_t* name) {
  try {
    return ReadText(kNetworkAgentKey, name);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to read " << name << " regkey: " << e.what();
    return {};
  }
}

std::wstring TextOf(const wmi::ClassObject& row, const wchar_t* name) {
  wmi::Value value;
  if (row.Get(name, &value) != wmi::WBEM_S_NO_ERROR || value.vt != wmi::VT_BSTR) return {};
  return value.text;
}

std::vector<std::wstring> TextsOf(const wmi::ClassObject& row, const wchar_t* name) {
  wmi::Value value;
  if (row.Get(name, &value) != wmi::WBEM_S_NO_ERROR || value.vt != (wmi::VT_ARRAY | wmi::VT_BSTR))
    return {};
  return value.texts;
}

std::int32_t NumberOf(const wmi::ClassObject& row, const wchar_t* name) {
  wmi::Value value;
  if (row.Get(name, &value) != wmi::WBEM_S_NO_ERROR || value.vt != wmi::VT_I4) return 0;
  return static_cast<std::int32_t>(value.number);
}

std::wstring Join(const std::vector<std::wstring>& parts, const wchar_t* separator) {
  std::wstring text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) text += separator;
    text += parts[i];
  }
  return text;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

namespace WmiSession {

std::vector<std::shared_ptr<wmi::ClassObject>> ExecQuery(const WmiConnection& connection,
                                                         const std::wstring& wql) {
  std::shared_ptr<wmi::Enumerator> enumerator;
  const HRESULT hr = connection.Services()->ExecQuery(L"WQL", wql, kQueryFlags, &enumerator);
  if (!SUCCEEDED(hr)) throw error::HresultException(hr, __FILE__, __LINE__, "ExecQuery");
  WmiEnumerator rows(std::move(enumerator));
  std::vector<std::shared_ptr<wmi::ClassObject>> result;
  std::shared_ptr<wmi::ClassObject> row;
  bool timed_out = false;
  while (rows.Next(&row, &timed_out)) {
    if (timed_out) {
      // A service that delivers nothing within the wait would hold the
      // caller for ever if asked again: the query ends with what came.
      VELTA_BL_LOG(200) << "WmiSession::ExecQuery timed out after " << result.size()
                        << " rows: " << wql;
      break;
    }
    if (row) result.push_back(std::move(row));
    row.reset();
  }
  return result;
}

std::vector<QuickFix> GetQuickFixEngineering(const WmiConnection& connection) {
  std::vector<QuickFix> fixes;
  for (const auto& row : ExecQuery(connection, L"SELECT * FROM Win32_QuickFixEngineering"))
    fixes.push_back(
        {TextOf(*row, L"Description"), TextOf(*row, L"HotFixID"), TextOf(*row, L"InstalledOn")});
  return fixes;
}

std::pair<std::wstring, std::wstring> GetComputerSystem(const WmiConnection& connection) {
  try {
    const auto rows = ExecQuery(connection, L"SELECT * FROM Win32_ComputerSystem");
    if (rows.empty()) return {};
    return {TextOf(*rows.front(), L"Model"), TextOf(*rows.front(), L"Manufacturer")};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace WmiSession

std::wstring ReadProtectedProductValue(const std::wstring& product, const std::wstring& name) {
  try {
    return ReadText(kProtectedKey + product + L"\\environment", name);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to read " << product << L"\\environment\\" << name
                      << " regkey: " << e.what();
    return {};
  }
}

std::wstring GetProtectionHostId() {
  return NetworkAgentValue(L"Protection_HostId");
}

std::wstring GetNodrelFullVersion() {
  return NetworkAgentValue(L"Protection_NodrelFullVersion");
}

std::wstring FormatMacAddress(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return L"00:00:00:00:00:00";
  std::wstring text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    wchar_t part[4];
    std::swprintf(part, 4, L"%02x", bytes[i]);
    if (i != 0) text += L':';
    text += part;
  }
  return text;
}

ArpTable GetArpTable() {
  ArpTable table;
  try {
    for (const auto& entry : system_audit::arp_cache_enumerator().enumerate())
      table[entry.ip_address] = FormatMacAddress(entry.physical_address);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "Unable to get Arp info unexpected error: " << e.what();
    return {};
  }
  return table;
}

Messages::ProductStart::Adapter MakeProductStartAdapter(const wmi::ClassObject& row,
                                                        const ArpTable& arp) {
  Messages::ProductStart::Adapter adapter;
  adapter.description = TextOf(row, L"Description");
  adapter.dns_domain = TextOf(row, L"DNSDomain");
  adapter.mac_address = TextOf(row, L"MACAddress");
  adapter.ip_connection_metric = NumberOf(row, L"IPConnectionMetric");
  adapter.ip_addresses = TextsOf(row, L"IPAddress");
  adapter.default_gateways = TextsOf(row, L"DefaultIPGateway");
  adapter.subnets = TextsOf(row, L"IPSubnet");
  for (std::size_t i = 0; i < adapter.ip_addresses.size(); ++i) {
    Messages::ProductStart::AddressEntry entry;
    entry.address = adapter.ip_addresses[i];
    if (i < adapter.subnets.size()) entry.subnet_mask = adapter.subnets[i];
    if (i < adapter.default_gateways.size()) {
      entry.gateway = adapter.default_gateways[i];
      if (auto it = arp.find(entry.gateway); it != arp.end())
        entry.gateway_physical_address = it->second;
    }
    adapter.addresses.push_back(std::move(entry));
  }
  return adapter;
}

std::wstring GetNetworkAdaptersSignature(
    const std::vector<Messages::ProductStart::Adapter>& adapters) {
  std::vector<std::wstring> parts;
  for (const auto& a : adapters) {
    const std::wstring metric =
        a.ip_connection_metric == 0 ? std::wstring() : std::to_wstring(a.ip_connection_metric);
    const std::wstring gateway =
        a.default_gateways.empty() ? std::wstring() : a.default_gateways[0];
    parts.push_back(L"{dsc=<" + a.description + L">,dnsd=<" + a.dns_domain + L">,mac=<" +
                    a.mac_address + L">,ipcm=<" + metric + L">,defg=<" + gateway + L">,ip=<" +
                    Join(a.ip_addresses, L"|") + L">}");
  }
  return Join(parts, L";");
}

std::wstring GetHotFixesText(const std::vector<Messages::ProductStart::HotFix>& hot_fixes) {
  std::vector<std::wstring> parts;
  for (const auto& [id, date] : hot_fixes)
    parts.push_back(L"{id=<" + id + L">,date=<" + date + L">}");
  return Join(parts, L";");
}

std::wstring GetProductListText(const std::vector<std::wstring>& products) {
  return Join(products, L"|");
}

}  // namespace VELTA

namespace VELTA::Messages {

ProductStart::ProductStart(std::uint8_t self_defence_state,
                           std::vector<EppProductInfo> epp_products)
    : self_defence_state_(self_defence_state),
      epp_products_(std::move(epp_products)),
      product_version_(GetProductVersionW()) {
  CollectFromWmi();
  const SystemVersionInfo version;
  os_name_ = winapi::os_version::to_string(version);
  os_version_ = winapi::os_version_string(version);
  try {
    computer_name_ = winapi::get_computer_name(platform::ComputerNameDnsFullyQualified);
  } catch (const std::exception& e) {
    // The message carries what it has; the name alone stays empty.
    VELTA_BL_LOG(200) << "Unable to get computer name: " << e.what();
  }
  start_time_ = platform::GetSystemTimeAsFileTime();
  host_id_ = GetProtectionHostId();
  CollectProducts();
}

void ProductStart::CollectFromWmi() {
  try {
    const WmiConnection connection;
    const auto rows = WmiSession::ExecQuery(
        connection, L"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = 'True'");
    const ArpTable arp = GetArpTable();
    for (const auto& row : rows) network_adapters_.push_back(MakeProductStartAdapter(*row, arp));
    std::tie(model_, manufacturer_) = WmiSession::GetComputerSystem(connection);
    for (const auto& fix : WmiSession::GetQuickFixEngineering(connection))
      hot_fixes_.emplace_back(fix.hot_fix_id, fix.installed_on);
  } catch (const error::HresultException& e) {
    VELTA_BL_LOG(200) << "Unable to retrive from wmi info: result=0x" << Hex(e.hresult());
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to retrive from wmi info: " << e.what();
  }
}

void ProductStart::CollectProducts() {
  try {
    // Products that keep a product type and an installed version.
    const auto typed = [this](const wchar_t* key) {
      const std::wstring type = ReadProtectedProductValue(key, L"ProductType");
      const std::wstring version = ReadProtectedProductValue(key, L"Ins_ProductVersion");
      if (!type.empty() && !version.empty()) products_.push_back(type + L" " + version);
    };
    typed(L"WBX");
    if (auto pox = ReadProtectedProductValue(L"POX", L"ProductVersion"); !pox.empty())
      products_.push_back(L"pox " + pox);
    typed(L"TRMUX5_1");
    typed(L"TRMUX5_2");
    products_.push_back(L"vex " + GetProductVersionW());
    if (auto nodrel = GetNodrelFullVersion(); !nodrel.empty())
      products_.push_back(L"nodrel " + nodrel);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to initialize product list: " << e.what();
  }
}

std::shared_ptr<const ProductStart> CreateProductStart(std::uint8_t self_defence_state) {
  return std::make_shared<const ProductStart>(self_defence_state, BL::EppInformationProvider());
}

}  // namespace VELTA::Messages
