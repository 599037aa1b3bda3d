// ProductStart: the telemetry event that describes the host and the maker's
// products installed on it. It doubles as a heartbeat. Everything it carries
// is collected by its constructor from WMI, the registry and the ARP cache; a
// failing source leaves only its own fields empty.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/wmi/wmi.h"
#include "velta/messages/event.h"
#include "velta/updates/epp_information_provider.h"

namespace VELTA::Messages {

// One endpoint-protection product as its information provider reports it
// (name, version, bases version and date, real-time protection state);
// carried unchanged.
using EppProductInfo = BL::EppProductRecord;

class ProductStart : public telemetry::events::Event<ProductStart> {
 public:
  struct AddressEntry {
    std::wstring address;
    std::wstring gateway;
    std::wstring gateway_physical_address;
    std::wstring subnet_mask;

    bool operator==(const AddressEntry&) const = default;
  };

  struct Adapter {
    std::wstring description;
    std::vector<AddressEntry> addresses;
    std::wstring dns_domain;
    std::wstring mac_address;
    std::int32_t ip_connection_metric = 0;
    std::vector<std::wstring> ip_addresses;
    std::vector<std::wstring> default_gateways;
    std::vector<std::wstring> subnets;
  };

  // (hot-fix id, installed-on)
  using HotFix = std::pair<std::wstring, std::wstring>;

  ProductStart(std::uint8_t self_defence_state, std::vector<EppProductInfo> epp_products);

  std::uint64_t StartTime() const { return start_time_; }  // FILETIME, UTC
  const std::wstring& HostId() const { return host_id_; }
  const std::wstring& OsName() const { return os_name_; }
  const std::wstring& OsVersion() const { return os_version_; }
  std::uint8_t SelfDefenceState() const { return self_defence_state_; }
  const std::wstring& ComputerName() const { return computer_name_; }
  const std::vector<HotFix>& HotFixes() const { return hot_fixes_; }
  const std::vector<Adapter>& NetworkAdapters() const { return network_adapters_; }
  std::vector<std::wstring> Products() const { return products_; }
  const std::wstring& Model() const { return model_; }
  const std::wstring& Manufacturer() const { return manufacturer_; }
  std::vector<EppProductInfo> EppProducts() const { return epp_products_; }
  const std::wstring& ProductVersion() const { return product_version_; }

 private:
  void CollectFromWmi();
  void CollectProducts();

  std::uint64_t start_time_ = 0;
  std::wstring host_id_;
  std::wstring os_name_;
  std::wstring os_version_;
  std::uint8_t self_defence_state_ = 0;
  std::wstring computer_name_;
  std::vector<HotFix> hot_fixes_;
  std::vector<Adapter> network_adapters_;
  std::vector<std::wstring> products_;
  std::wstring model_;
  std::wstring manufacturer_;
  std::vector<EppProductInfo> epp_products_;
  std::wstring product_version_;
};

// The message for the creator's self-defence state, with what the
// endpoint-protection product information provider reports (nothing when the
// product is not installed).
std::shared_ptr<const ProductStart> CreateProductStart(std::uint8_t self_defence_state);

}  // namespace VELTA::Messages

namespace VELTA {

// IP address text -> formatted physical address.
using ArpTable = std::map<std::wstring, std::wstring>;

// "{dsc=<..>,dnsd=<..>,mac=<..>,ipcm=<..>,defg=<..>,ip=<a|b>}" per adapter,
// joined with ";".
std::wstring GetNetworkAdaptersSignature(
    const std::vector<Messages::ProductStart::Adapter>& adapters);
// "{id=<..>,date=<..>}" per hot fix, joined with ";".
std::wstring GetHotFixesText(const std::vector<Messages::ProductStart::HotFix>& hot_fixes);
// The products joined with "|".
std::wstring GetProductListText(const std::vector<std::wstring>& products);

// A text value of HKLM\SOFTWARE\LumetricaLab\protected\<product>\environment;
// empty (and an error record) when it cannot be read.
std::wstring ReadProtectedProductValue(const std::wstring& product, const std::wstring& name);
// Values of the management server's network agent; empty when absent.
std::wstring GetProtectionHostId();
std::wstring GetNodrelFullVersion();

// The ARP cache; empty (and a debug record) when it cannot be read.
ArpTable GetArpTable();
// Lower-case "xx:xx:..."; no bytes give "00:00:00:00:00:00".
std::wstring FormatMacAddress(const std::vector<std::uint8_t>& bytes);
// One adapter of a Win32_NetworkAdapterConfiguration row, gateways resolved
// through the ARP table.
Messages::ProductStart::Adapter MakeProductStartAdapter(const platform::wmi::ClassObject& row,
                                                        const ArpTable& arp);

class WmiConnection;

namespace WmiSession {
struct QuickFix {
  std::wstring description;
  std::wstring hot_fix_id;
  std::wstring installed_on;
};
// Every Win32_QuickFixEngineering row; a failing call raises its COM error.
std::vector<QuickFix> GetQuickFixEngineering(const WmiConnection& connection);
// Model and Manufacturer of the first Win32_ComputerSystem row; two empty
// texts when there is none or the query fails.
std::pair<std::wstring, std::wstring> GetComputerSystem(const WmiConnection& connection);
// The rows of a WQL query, one at a time; a failing call raises its COM error.
// A row wait that times out ends the query with the rows read before it
// (logged at 200), never a wait again.
std::vector<std::shared_ptr<platform::wmi::ClassObject>> ExecQuery(const WmiConnection& connection,
                                                                   const std::wstring& wql);
}  // namespace WmiSession

}  // namespace VELTA
