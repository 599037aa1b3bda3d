#include "tool/system_audit/dns_cache_enumerator.h"

#include <exception>

#include "platform/base/error.h"
#include "platform/module/module.h"
#include "platform/net/dnsapi.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/system_version.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/address_text.h"
#include "tool/system_audit/logger.h"

namespace system_audit {

namespace {

constexpr const char* kDnsSource = "tool\\system_audit\\dns_cache_enumerator";

using GetCacheDataTableFn = decltype(&platform::net::DnsGetCacheDataTable);
using QueryFn = decltype(&platform::net::DnsQuery_W);
using FreeFn = decltype(&platform::net::DnsFree);

// DNS_QUERY_NO_WIRE_QUERY with 0x8000: the cache alone answers.
constexpr DWORD kCachedOnly = 0x8010;

std::wstring DnsName(const wchar_t* name) {
  if (name == nullptr) return {};
  std::wstring text(name);
  if (text.size() > kMaxDnsNameLength) text.resize(kMaxDnsNameLength);
  return text;
}

std::wstring Ipv4Text(DWORD address) {
  std::wstring text;
  ipv4_address_text(address, text);
  return text;
}

}  // namespace

std::vector<dns_cache_entry> dns_cache_enumerator::enumerate(
    const std::atomic<bool>& cancel, const std::function<void(const dns_cache_entry&)>& appended) {
  std::vector<dns_cache_entry> entries;
  try {
    const std::wstring path =
        winapi::expand_environment_text(winapi::system_directory_for(L"dnsapi.dll"));
    platform::HMODULE module = platform::LoadLibrary(path);
    if (module == nullptr)
      error::throw_win32_error(platform::GetLastError(), kDnsSource, __LINE__,
                               "unable to load dnsapi.dll");
    const winapi::module_guard dnsapi(module);
    const auto get_table = reinterpret_cast<GetCacheDataTableFn>(
        winapi::get_proc_address(dnsapi.get(), "DnsGetCacheDataTable"));
    const auto query =
        reinterpret_cast<QueryFn>(winapi::get_proc_address(dnsapi.get(), "DnsQuery_W"));
    const auto free = reinterpret_cast<FreeFn>(winapi::get_proc_address(dnsapi.get(), "DnsFree"));
    const bool wow64 = winapi::is_wow64_process();

    platform::net::DNS_CACHE_ENTRY* table = nullptr;
    if (!get_table(&table)) return entries;
    struct table_guard {
      FreeFn free;
      void* table;
      ~table_guard() { free(table, platform::net::DnsFreeRecordList); }
    } table_owner{free, table};

    for (auto* cached = table; cached != nullptr && !cancel; cached = cached->pNext) {
      platform::net::DNS_RECORDW* records = nullptr;
      if (query(cached->pszName, cached->wType, kCachedOnly, nullptr, &records, nullptr) != 0)
        continue;
      struct records_guard {
        FreeFn free;
        void* records;
        ~records_guard() { free(records, platform::net::DnsFreeRecordList); }
      } records_owner{free, records};
      for (auto* record = records; record != nullptr && !cancel; record = record->pNext) {
        dns_cache_entry entry;
        entry.host = DnsName(cached->pszName);
        entry.record_name = DnsName(record->pName);
        entry.data_length = record->wDataLength;
        entry.record_type = record->wType;
        entry.time_to_live = record->dwTtl;
        entry.flags = record->Flags;
        if (record->wType == platform::net::DNS_TYPE_A) {
          entry.ipv4_address = Ipv4Text(record->Data.A);
        } else if (record->wType == platform::net::DNS_TYPE_CNAME ||
                   record->wType == platform::net::DNS_TYPE_PTR) {
          entry.host_data = DnsName(record->Data.PTR.pNameHost);
          // A 32-bit process sees the 4-byte pointer's length.
          if (wow64 && entry.data_length < 8) entry.data_length += 4;
        } else {
          continue;
        }
        entries.push_back(std::move(entry));
        if (appended) appended(entries.back());
      }
    }
  } catch (const std::exception& e) {
    logger().stream(200) << "dns_cache_enumerator::enumerate failed: " << e.what();
  }
  return entries;
}

std::wstring dns_record_type_name(std::uint32_t type) {
  switch (type) {
    case 1:
      return L"A";
    case 5:
      return L"CNAME";
    case 12:
      return L"PTR";
    default:
      return L"UNSUPPORTED";
  }
}

std::wstring dns_section_name(std::uint32_t flags) {
  switch (flags & 3) {
    case 0:
      return L"Question";
    case 1:
      return L"Answer";
    case 2:
      return L"Authority";
    default:
      return L"Addtional";
  }
}

}  // namespace system_audit
