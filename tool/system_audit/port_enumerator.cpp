#include "tool/system_audit/port_enumerator.h"

#include <exception>

#include "platform/net/iphlpapi.h"
#include "tool/system/error.h"
#include "tool/system/path_pattern.h"
#include "tool/system/process_image_name.h"
#include "tool/system_audit/address_text.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/table_read.h"

namespace system_audit {

namespace {

constexpr const char* kPortSource = "tool\\system_audit\\port_enumerator";
constexpr ULONG kAfInet = 2;

std::uint16_t HostPort(DWORD network_port) {
  return static_cast<std::uint16_t>(((network_port & 0xFF) << 8) | ((network_port >> 8) & 0xFF));
}

std::wstring AddressText(DWORD address) {
  std::wstring text;
  ipv4_address_text(address, text);
  return text;
}

void FillOwner(DWORD pid, port_entry& entry) {
  entry.pid = pid;
  if (!get_process_image_path(pid, entry.path)) return;
  std::wstring name, extension;
  tool::split_path(entry.path, nullptr, nullptr, &name, &extension);
  entry.process = extension.empty() ? name : name + L"." + extension;
}

// The table of `read` after its size query, retried while it grows.
void ReadTable(const std::function<DWORD(void*, ULONG*)>& read, table_buffer& buffer,
               const char* failure) {
  ULONG size = 0;
  read(nullptr, &size);
  const DWORD status = read_growing_table(read, ERROR_INSUFFICIENT_BUFFER, buffer, size);
  if (status != ERROR_SUCCESS) error::throw_win32_error(status, kPortSource, __LINE__, failure);
}

}  // namespace

std::vector<port_entry> port_enumerator::enumerate() {
  namespace net = platform::net;
  std::vector<port_entry> entries;
  table_buffer buffer;
  ReadTable(
      [](void* table, ULONG* size) {
        return net::GetExtendedTcpTable(table, size, 0, kAfInet, net::TCP_TABLE_OWNER_MODULE_ALL,
                                        0);
      },
      buffer, "GetExtendedTcpTable failed");
  const auto* tcp = reinterpret_cast<const net::MIB_TCPTABLE_OWNER_MODULE*>(buffer.data());
  for (DWORD i = 0; i < tcp->dwNumEntries; ++i) {
    try {
      const auto& row = tcp->table[i];
      port_entry entry;
      entry.protocol = L"TCP";
      FillOwner(row.dwOwningPid, entry);
      entry.state = row.dwState;
      entry.local_ip = AddressText(row.dwLocalAddr);
      entry.remote_ip = AddressText(row.dwRemoteAddr);
      entry.local_port = HostPort(row.dwLocalPort);
      entry.remote_port = HostPort(row.dwRemotePort);
      entry.creation_time = static_cast<std::uint64_t>(row.liCreateTimestamp);
      entries.push_back(std::move(entry));
    } catch (const std::exception& e) {
      logger().stream(200) << "unable enumerate tcp table: " << e.what();
    }
  }

  ReadTable(
      [](void* table, ULONG* size) {
        return net::GetExtendedUdpTable(table, size, 0, kAfInet, net::UDP_TABLE_OWNER_MODULE, 0);
      },
      buffer, "GetExtendedUdpTable failed");
  const auto* udp = reinterpret_cast<const net::MIB_UDPTABLE_OWNER_MODULE*>(buffer.data());
  for (DWORD i = 0; i < udp->dwNumEntries; ++i) {
    try {
      const auto& row = udp->table[i];
      port_entry entry;
      entry.protocol = L"UDP";
      FillOwner(row.dwOwningPid, entry);
      entry.local_ip = AddressText(row.dwLocalAddr);
      entry.remote_ip = AddressText(0);
      entry.local_port = HostPort(row.dwLocalPort);
      entry.creation_time = static_cast<std::uint64_t>(row.liCreateTimestamp);
      entries.push_back(std::move(entry));
    } catch (const std::exception& e) {
      logger().stream(200) << "unable enumerate udp table: " << e.what();
    }
  }
  return entries;
}

bool get_process_image_path(DWORD pid, std::wstring& path) {
  path.clear();
  if (pid == 0) {
    path = L"System Idle Process";
    return true;
  }
  if (pid == 4) {
    path = L"System";
    return true;
  }
  try {
    winapi::process_image_name<wchar_t> names;
    names.resolve(pid, path);
    return true;
  } catch (const std::exception& e) {
    path.clear();
    logger().stream(200) << "unable to get process name for pid=" << pid << ": " << e.what();
    return false;
  }
}

std::wstring tcp_state_name(std::uint32_t state) {
  static constexpr const wchar_t* kNames[] = {
      L"CLOSED",    L"LISTENING",  L"SYN_SENT", L"SYN_RCVD", L"ESTABLISHED", L"FIN_WAIT1",
      L"FIN_WAIT2", L"CLOSE_WAIT", L"CLOSING",  L"LAST_ACK", L"TIME_WAIT",   L"DELETE_TCB"};
  return state >= 1 && state <= 12 ? kNames[state - 1] : L"UNKNOWN";
}

std::wstring direction_to_string(std::uint32_t direction) {
  switch (direction) {
    case 1:
      return L"Inbound";
    case 2:
      return L"Outbound";
    default:
      return L"Undefined";
  }
}

}  // namespace system_audit
