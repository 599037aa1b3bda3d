#include "tool/system_audit/system_info_provider.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/system_info.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/module/kernel32.h"
#include "platform/net/iphlpapi.h"
#include "platform/net/ipv4_mask.h"
#include "platform/registry/registry.h"
#include "platform/security/netapi.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/impersonation.h"
#include "tool/system/network_address.h"
#include "tool/system/system_version.h"
#include "tool/system/winreg.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/address_text.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/table_read.h"

namespace system_audit {

namespace {

namespace net = platform::net;
namespace reg = platform::registry;
namespace sec = platform::security;

constexpr const char* kInfoSource = "tool\\system_audit\\system_info_provider";

using QuerySystemInformationFn = decltype(&platform::ntdll::NtQuerySystemInformation);
using DsRoleGetFn = decltype(&sec::DsRoleGetPrimaryDomainInformation);
using DsRoleFreeFn = decltype(&sec::DsRoleFreeMemory);
using LengthToMaskFn = decltype(&net::ConvertLengthToIpv4Mask);

std::int64_t UnixSeconds(std::uint64_t file_time) {
  return static_cast<std::int64_t>(file_time / platform::kFileTimeTicksPerSecond) -
         static_cast<std::int64_t>(platform::kFileTimeUnixEpoch /
                                   platform::kFileTimeTicksPerSecond);
}

std::wstring WideText(const char16_t* text, std::size_t max) {
  std::wstring out;
  for (std::size_t i = 0; i < max && text[i] != 0; ++i) out += static_cast<wchar_t>(text[i]);
  return out;
}

void ReadUptime(system_info& info) {
  winapi::module_guard ntdll(platform::LoadLibrary(L"ntdll.dll"));
  if (ntdll.get() == nullptr) return;
  const auto query = reinterpret_cast<QuerySystemInformationFn>(
      platform::GetProcAddress(ntdll.get(), "NtQuerySystemInformation"));
  if (query == nullptr) return;
  alignas(8) unsigned char buffer[32] = {};
  if (query(platform::ntdll::SystemTimeOfDayInformation, buffer, sizeof(buffer), nullptr) < 0)
    return;
  std::int64_t boot_time = 0;
  std::memcpy(&boot_time, buffer, sizeof(boot_time));
  const std::uint64_t boot =
      platform::FileTimeToLocalFileTime(static_cast<std::uint64_t>(boot_time));
  const std::uint64_t now = platform::FileTimeToLocalFileTime(platform::GetSystemTimeAsFileTime());
  info.uptime = UnixSeconds(now) - UnixSeconds(boot);
  logger().stream(400) << "BootTime=" << convertor::filetime_to_wstring(boot)
                       << ", SystemTime=" << convertor::filetime_to_wstring(now)
                       << ", UpTime=" << info.uptime << "sec.";
}

void ReadDomain(system_info& info) {
  logger().stream(500) << "Retrieving information about the configuration of a workstation...";
  BYTE* block = nullptr;
  const DWORD status = sec::NetWkstaGetInfo(nullptr, 100, &block);
  if (status == sec::NERR_Success && block != nullptr) {
    const auto* workstation = reinterpret_cast<const sec::WKSTA_INFO_100*>(block);
    if (workstation->wki100_langroup != nullptr) info.domain = workstation->wki100_langroup;
    if (const DWORD freed = sec::NetApiBufferFree(block); freed != sec::NERR_Success)
      logger().stream(300)
          << "Workstation configuration: cannot free the memory that other network "
             "management functions use internally to return information, status = "
          << freed;
    logger().stream(500) << "Workstation configuration: domain = "
                         << text_or_none(platform::WideToUtf8(info.domain));
    return;
  }
  logger().stream(500) << "Workstation configuration: not available, status = " << status;
  logger().stream(500) << "Retrieving basic domain state data for the computer...";
  try {
    info.domain = system_info_provider::get_primary_domain();
    logger().stream(500) << "Basic domain state data: domain = "
                         << text_or_none(platform::WideToUtf8(info.domain));
  } catch (const error::win32exception& e) {
    logger().stream(500) << "Basic domain state data: not available, error = " << e.code();
  }
}

// One registry block: its key opened on its own, the 64-bit view from a
// 32-bit process.
template <class Read>
void ReadBlock(const wchar_t* path, const char* failure, int level, const Read& read) {
  try {
    REGSAM access = reg::KEY_READ;
    if (winapi::is_wow64()) access |= reg::KEY_WOW64_64KEY;
    const winapi::scoped_reg_key key(
        winapi::reg_open_key_checked(HKEY_LOCAL_MACHINE, path, access));
    read(key.get());
  } catch (const std::exception& e) {
    logger().stream(level) << failure << e.what();
  }
}

void ReadRegistry(system_info& info) {
  ReadBlock(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
            "unable to read ProcessorNameString: ", 200, [&](HKEY key) {
              info.processor = winapi::reg_read_string_value(key, L"ProcessorNameString");
            });
  ReadBlock(L"HARDWARE\\DESCRIPTION\\System\\BIOS", "unable to read bios info: ", 200,
            [&](HKEY key) {
              info.bios.bios_date = winapi::reg_read_string_value(key, L"BIOSReleaseDate");
              info.bios.bios_version = winapi::reg_read_string_value(key, L"BIOSVersion");
              info.bios.bios_vendor = winapi::reg_read_string_value(key, L"BIOSVendor");
            });
  constexpr wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  ReadBlock(kCurrentVersion, "unable to read os info: ", 200, [&](HKEY key) {
    info.current_type = winapi::reg_read_string_value(key, L"CurrentType");
    info.product_id = winapi::reg_read_string_value(key, L"ProductId");
    info.product_name = winapi::reg_read_string_value(key, L"ProductName");
    info.registered_organization = winapi::reg_read_string_value(key, L"RegisteredOrganization");
    info.registered_owner = winapi::reg_read_string_value(key, L"RegisteredOwner");
    DWORD install_date = 0;
    if (winapi::reg_query_dword(key, L"InstallDate", install_date))
      info.install_date = install_date;
  });
  ReadBlock(kCurrentVersion, "unable to read os name: ", 300, [&](HKEY key) {
    std::wstring os = winapi::reg_read_string_value(key, L"ProductName");
    const std::wstring build = winapi::reg_read_string_value(key, L"CurrentBuildNumber");
    const std::wstring service_pack = winapi::reg_read_string_value(key, L"CSDVersion");
    if (!build.empty()) os += L" " + build;
    if (!service_pack.empty()) os += L" " + service_pack;
    info.os = os;
  });
}

void ReadTimeZone(system_info& info) {
  platform::kernel32::TIME_ZONE_INFORMATION zone{};
  if (platform::kernel32::GetTimeZoneInformation(&zone) == platform::kernel32::TIME_ZONE_ID_INVALID)
    return;
  info.time_zone_standard_name = WideText(zone.StandardName, std::size(zone.StandardName));
  info.time_zone_daylight_name = WideText(zone.DaylightName, std::size(zone.DaylightName));
}

bool SocketAddressText(const net::SOCKET_ADDRESS& address, std::wstring& text) {
  if (address.lpSockaddr == nullptr) return false;
  return network::address_to_string(address.lpSockaddr,
                                    static_cast<std::size_t>(address.iSockaddrLength), text);
}

}  // namespace

std::string text_or_none(const std::string& text) {
  return text.empty() ? "<none>" : text;
}

std::wstring system_info_provider::get_primary_domain() {
  const platform::HMODULE netapi = platform::GetModuleHandle(L"netapi32.dll");
  if (netapi == nullptr)
    error::throw_win32_error(platform::GetLastError(), kInfoSource, __LINE__,
                             "cannot get the 'netapi32.dll' module handle");
  const auto get = reinterpret_cast<DsRoleGetFn>(
      platform::GetProcAddress(netapi, "DsRoleGetPrimaryDomainInformation"));
  if (get == nullptr)
    error::throw_win32_error(
        platform::GetLastError(), kInfoSource, __LINE__,
        "cannot get the address of the 'DsRoleGetPrimaryDomainInformation' function");
  const auto free =
      reinterpret_cast<DsRoleFreeFn>(platform::GetProcAddress(netapi, "DsRoleFreeMemory"));
  if (free == nullptr)
    error::throw_win32_error(platform::GetLastError(), kInfoSource, __LINE__,
                             "cannot get the address of the 'DsRoleFreeMemory' function");
  BYTE* block = nullptr;
  const DWORD status = get(nullptr, sec::DsRolePrimaryDomainInfoBasic, &block);
  if (status != ERROR_SUCCESS || block == nullptr)
    error::throw_win32_error(status, kInfoSource, __LINE__,
                             "cannot get basic domain state data for the computer");
  const auto* basic = reinterpret_cast<const sec::DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(block);
  std::wstring domain = basic->DomainNameFlat != nullptr ? basic->DomainNameFlat : L"";
  free(block);
  return domain;
}

std::vector<network_adapter_info> system_info_provider::get_network_adapters() {
  const bool full = platform::GetOsIdentity().major_version > 5;
  constexpr ULONG kFlags = net::GAA_FLAG_INCLUDE_GATEWAYS | net::GAA_FLAG_INCLUDE_PREFIX;
  constexpr ULONG kAfInet = 2;
  table_buffer buffer;
  ULONG size = 0;
  const auto read = [](void* table, ULONG* length) {
    return net::GetAdaptersAddresses(kAfInet, kFlags, nullptr,
                                     static_cast<net::IP_ADAPTER_ADDRESSES*>(table), length);
  };
  DWORD status = read(nullptr, &size);
  if (status == ERROR_BUFFER_OVERFLOW)
    status = read_growing_table(read, ERROR_BUFFER_OVERFLOW, buffer, size);
  if (status != ERROR_SUCCESS)
    error::throw_win32_error(
        status, kInfoSource, __LINE__,
        "cannot retrieve the addresses associated with the adapters on the local computer");
  const std::int64_t now = UnixSeconds(platform::GetSystemTimeAsFileTime());

  LengthToMaskFn length_to_mask = nullptr;
  winapi::module_guard iphlpapi(full ? platform::LoadLibrary(winapi::expand_environment_text(
                                           winapi::system_directory_for(L"Iphlpapi.dll")))
                                     : nullptr);
  if (iphlpapi.get() != nullptr)
    length_to_mask = reinterpret_cast<LengthToMaskFn>(
        platform::GetProcAddress(iphlpapi.get(), "ConvertLengthToIpv4Mask"));

  std::vector<network_adapter_info> adapters;
  for (auto* adapter = reinterpret_cast<net::IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    network_adapter_info info;
    if (adapter->AdapterName != nullptr) info.adapter = platform::Utf8ToWide(adapter->AdapterName);
    if (adapter->Description != nullptr) info.description = adapter->Description;
    info.mac = physical_address_text(
        adapter->PhysicalAddress,
        std::min<ULONG>(adapter->PhysicalAddressLength, net::MAXLEN_PHYSADDR));
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      if (unicast == adapter->FirstUnicastAddress) {
        info.lease_expires = now + unicast->ValidLifetime;
        info.lease_obtained = now + unicast->ValidLifetime - unicast->LeaseLifetime;
      }
      std::wstring address, mask;
      if (!SocketAddressText(unicast->Address, address))
        logger().stream(300) << "unable convert IPv4 interface address to string";
      ULONG mask_bits = 0;
      if (full && length_to_mask != nullptr)
        length_to_mask(unicast->OnLinkPrefixLength, &mask_bits);
      if (!ipv4_address_text(mask_bits, mask))
        logger().stream(300) << "unable convert mask IPv4 interface address to string";
      info.addresses.emplace_back(std::move(address), std::move(mask));
    }
    if (full) {
      for (auto* gateway = adapter->FirstGatewayAddress; gateway != nullptr;
           gateway = gateway->Next) {
        std::wstring text;
        if (!SocketAddressText(gateway->Address, text)) {
          logger().stream(300) << "unable convert gateway address to string";
          continue;
        }
        info.gateways.push_back(std::move(text));
      }
      std::wstring dhcp;
      // An adapter without DHCP has no server address: its one entry stays empty.
      if (adapter->Dhcpv4Server.lpSockaddr != nullptr &&
          !SocketAddressText(adapter->Dhcpv4Server, dhcp)) {
        logger().stream(300) << "unable convert DHCP address to string";
        dhcp.clear();
      }
      info.dhcp_servers.push_back(std::move(dhcp));
    }
    adapters.push_back(std::move(info));
  }
  return adapters;
}

system_info system_info_provider::get_system_info() {
  logger().stream(500) << "Gathering system information...";
  system_info info;
  try {
    info.directory = winapi::expand_environment_text(L"%SystemRoot%") + L"\\system32";
  } catch (const std::exception&) {
  }
  try {
    info.machine = winapi::get_computer_name(platform::ComputerNameNetBIOS);
  } catch (const std::exception&) {
  }
  platform::kernel32::MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof(memory);
  if (platform::kernel32::GlobalMemoryStatusEx(&memory)) {
    info.total_physical_memory = memory.ullTotalPhys;
    info.available_physical_memory = memory.ullAvailPhys;
  }
  ReadUptime(info);
  const SystemVersionInfo version;
  info.os = winapi::os_version::to_full_string(version);
  info.build_number = version.VersionInfo.dwBuildNumber & 0xFFFF;
  info.is_64bit_os =
      version.SystemInfo.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_AMD64;
  try {
    info.host_name = winapi::get_computer_name(platform::ComputerNameDnsHostname);
  } catch (const std::exception&) {
  }
  info.date = UnixSeconds(platform::GetSystemTimeAsFileTime());
  try {
    info.user = winapi::get_user_name();
  } catch (const std::exception&) {
  }
  ReadDomain(info);
  ReadRegistry(info);
  ReadTimeZone(info);
  info.adapters = get_network_adapters();
  return info;
}

}  // namespace system_audit
