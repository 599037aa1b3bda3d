// The DNS client cache ("dnsapi.dll"): a table under the host root
// (<root>/net/dns_cache.tsv, owner-only) that this layer's name resolution
// fills with the A and AAAA answers it got (300 s on the injectable clock)
// and tests fill with any record. Records carry their section in the two low
// bits of their flags. Lists handed out are one allocation each, freed with
// DnsFree; DnsFree ignores a pointer it did not hand out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::net {

using DNS_STATUS = LONG;

inline constexpr WORD DNS_TYPE_A = 1;
inline constexpr WORD DNS_TYPE_NS = 2;
inline constexpr WORD DNS_TYPE_CNAME = 5;
inline constexpr WORD DNS_TYPE_PTR = 12;
inline constexpr WORD DNS_TYPE_MX = 15;
inline constexpr WORD DNS_TYPE_AAAA = 28;

inline constexpr DWORD DNS_QUERY_STANDARD = 0x0;
inline constexpr DWORD DNS_QUERY_BYPASS_CACHE = 0x8;
inline constexpr DWORD DNS_QUERY_NO_WIRE_QUERY = 0x10;

inline constexpr DNS_STATUS DNS_ERROR_RCODE_NAME_ERROR = 9003;
inline constexpr DNS_STATUS DNS_INFO_NO_RECORDS = 9501;
inline constexpr DNS_STATUS DNS_ERROR_RECORD_DOES_NOT_EXIST = 9701;

// Flags word: section in bits 0-1, then Delete, then the character set (1
// Unicode) in bits 3-4.
inline constexpr DWORD DnsSectionQuestion = 0;
inline constexpr DWORD DnsSectionAnswer = 1;
inline constexpr DWORD DnsSectionAuthority = 2;
inline constexpr DWORD DnsSectionAdditional = 3;
inline constexpr DWORD kDnsCharSetUnicodeFlag = 1u << 3;

struct DNS_PTR_DATAW {
  wchar_t* pNameHost;
};
struct DNS_MX_DATAW {
  wchar_t* pNameExchange;
  WORD wPreference;
  WORD Pad;
};
struct DNS_RECORDW {
  DNS_RECORDW* pNext;
  wchar_t* pName;
  WORD wType;
  WORD wDataLength;  // the size of the data member of the record's type
  DWORD Flags;
  DWORD dwTtl;  // seconds left
  DWORD dwReserved;
  union {
    DWORD A;  // IPv4 address, network byte order
    DNS_PTR_DATAW PTR, CNAME, NS;
    DNS_MX_DATAW MX;
    BYTE AAAA[16];
    BYTE Raw[16];  // other types: their first bytes
  } Data;
};
static_assert(sizeof(DNS_PTR_DATAW) == 8);
static_assert(sizeof(DNS_MX_DATAW) == 16);
static_assert(sizeof(DNS_RECORDW) == 48);

// One entry per cached name and type.
struct DNS_CACHE_ENTRY {
  DNS_CACHE_ENTRY* pNext;
  wchar_t* pszName;
  WORD wType;
  WORD wDataLength;
  DWORD dwFlags;
};
static_assert(sizeof(DNS_CACHE_ENTRY) == 24);

enum DNS_FREE_TYPE { DnsFreeFlat = 0, DnsFreeRecordList = 1, DnsFreeParsedMessageFields = 2 };

// Non-zero with the cache's names in the order they were cached; 0 (and a
// null list) when the cache is empty.
BOOL DnsGetCacheDataTable(DNS_CACHE_ENTRY** entries);
// The cached records of a name and type, in their cache order. With
// DNS_QUERY_NO_WIRE_QUERY only the cache answers (DNS_ERROR_RECORD_DOES_NOT_EXIST
// when it holds none); otherwise an A or AAAA query the cache cannot answer
// is resolved, which caches the answer. ERROR_INVALID_PARAMETER without a
// name or result pointer.
DNS_STATUS DnsQuery_W(const wchar_t* name, WORD type, DWORD options, void* extra,
                      DNS_RECORDW** results, void** reserved);
void DnsFree(void* data, DNS_FREE_TYPE free_type);

// A record as the cache keeps it.
struct DnsCacheRecord {
  std::wstring entry_name;  // the name the cache lists it under
  std::wstring record_name;
  WORD type = DNS_TYPE_A;
  DWORD flags = DnsSectionAnswer | kDnsCharSetUnicodeFlag;
  DWORD ttl = 300;  // seconds from now
  // A: 4 bytes; AAAA: 16 bytes; CNAME, PTR, NS: empty (target below);
  // MX: the preference, 2 bytes big-endian; others: their raw data.
  std::vector<std::uint8_t> data;
  std::wstring target;  // CNAME, PTR, NS and MX
};

// Adds records to the cache (dropping the oldest beyond its limit); what
// name resolution calls. False when the table cannot be written or a name
// holds a control character.
bool AddDnsCacheRecords(const std::vector<DnsCacheRecord>& records);

namespace dnsapi_testing {
// Empties the cache table.
void ClearCache();
// Lists handed out and not yet freed.
std::size_t OutstandingLists();
}  // namespace dnsapi_testing

}  // namespace platform::net
