// The ARP records of the IP Helper tables, with the interface addresses.
#include <algorithm>
#include <exception>

#include "platform/net/iphlpapi.h"
#include "tool/system/error.h"
#include "tool/system/network_address.h"
#include "tool/system_audit/address_text.h"
#include "tool/system_audit/arp_cache_enumerator.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/table_read.h"

namespace system_audit {

namespace {

namespace net = platform::net;

constexpr const char* kArpSource = "tool\\system_audit\\arp_cache_enumerator";

}  // namespace

std::wstring arp_type_name(std::uint32_t type) {
  switch (type) {
    case 1:
      return L"Other";
    case 2:
      return L"Invalid";
    case 3:
      return L"Dynamic";
    case 4:
      return L"Static";
    default:
      return L"Unknown";
  }
}

std::vector<arp_cache_entry> arp_cache_enumerator::enumerate(const std::atomic<bool>& cancel,
                                                             bool all_families) {
  const ULONG family = all_families ? 0 : 2;
  constexpr ULONG kFlags = net::GAA_FLAG_INCLUDE_GATEWAYS | net::GAA_FLAG_INCLUDE_PREFIX;
  const auto read_adapters = [family](void* table, ULONG* size) {
    return net::GetAdaptersAddresses(family, kFlags, nullptr,
                                     static_cast<net::IP_ADAPTER_ADDRESSES*>(table), size);
  };
  table_buffer adapters_buffer;
  ULONG size = 0;
  DWORD status = read_adapters(nullptr, &size);
  if (status == ERROR_BUFFER_OVERFLOW)
    status = read_growing_table(read_adapters, ERROR_BUFFER_OVERFLOW, adapters_buffer, size);
  if (status != ERROR_SUCCESS)
    error::throw_win32_error(status, kArpSource, __LINE__, "GetAdaptersAddresses failed");
  const auto* adapters = reinterpret_cast<const net::IP_ADAPTER_ADDRESSES*>(adapters_buffer.data());

  const auto read_table = [](void* table, ULONG* length) {
    return net::GetIpNetTable(static_cast<net::MIB_IPNETTABLE*>(table), length, 0);
  };
  table_buffer table_buffer_bytes;
  ULONG table_size = sizeof(net::MIB_IPNETTABLE);
  status =
      read_growing_table(read_table, ERROR_INSUFFICIENT_BUFFER, table_buffer_bytes, table_size);
  if (status == ERROR_NO_DATA) return {};
  if (status != ERROR_SUCCESS)
    error::throw_win32_error(status, kArpSource, __LINE__, "GetIpNetTable failed");
  const auto* table = reinterpret_cast<const net::MIB_IPNETTABLE*>(table_buffer_bytes.data());

  std::vector<arp_cache_entry> entries;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    arp_cache_entry entry;
    entry.index = row.dwIndex;
    entry.type = row.dwType;
    const std::size_t length = std::min<DWORD>(row.dwPhysAddrLen, net::MAXLEN_PHYSADDR);
    entry.physical_address.assign(row.bPhysAddr, row.bPhysAddr + length);
    entry.physical_address_text = physical_address_text(row.bPhysAddr, length);
    if (!ipv4_address_text(row.dwAddr, entry.ipv4_address))
      logger().stream(200) << "unable convert arp entry ipv4 address to string";
    const net::IP_ADAPTER_ADDRESSES* adapter = adapters;
    while (adapter != nullptr && adapter->IfIndex != row.dwIndex) adapter = adapter->Next;
    if (adapter != nullptr) {
      for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
           unicast = unicast->Next) {
        arp_cache_entry one = entry;
        if (unicast->Address.lpSockaddr == nullptr ||
            !network::address_to_string(unicast->Address.lpSockaddr,
                                        static_cast<std::size_t>(unicast->Address.iSockaddrLength),
                                        one.interface_text))
          logger().stream(200) << "unable convert arp entry ipv4 interface address to string";
        if (one.interface_text.empty())
          one.interface_text = L"Index = " + std::to_wstring(row.dwIndex);
        entries.push_back(std::move(one));
      }
    }
    if (cancel) {
      logger().stream(300) << "arp cache enumerator was canceled";
      return entries;
    }
  }
  return entries;
}

}  // namespace system_audit
