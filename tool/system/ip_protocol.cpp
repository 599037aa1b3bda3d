#include "tool/system/ip_protocol.h"

#include <algorithm>
#include <iterator>

namespace winapi {

namespace {

struct protocol_name {
  std::uint32_t number;
  const wchar_t* name;
};

// Ordered by number.
constexpr protocol_name kProtocolNames[] = {
    {0, L"HOPOPTS"},  {1, L"ICMP"},      {2, L"IGMP"},   {3, L"GGP"},      {4, L"IPV4"},
    {5, L"ST"},       {6, L"TCP"},       {7, L"CBT"},    {8, L"EGP"},      {9, L"IGP"},
    {12, L"PUP"},     {17, L"UDP"},      {22, L"IDP"},   {27, L"RDP"},     {41, L"IPV6"},
    {43, L"ROUTING"}, {44, L"FRAGMENT"}, {50, L"ESP"},   {51, L"AH"},      {58, L"ICMPV6"},
    {59, L"NONE"},    {60, L"DSTOPTS"},  {77, L"ND"},    {78, L"ICLFXBM"}, {103, L"PIM"},
    {113, L"PGM"},    {115, L"L2TP"},    {132, L"SCTP"}, {255, L"RAW"},
};
static_assert(std::is_sorted(std::begin(kProtocolNames), std::end(kProtocolNames),
                             [](const protocol_name& a, const protocol_name& b) {
                               return a.number < b.number;
                             }));

}  // namespace

std::wstring ip_protocol_name(std::uint32_t protocol) {
  const auto* it = std::lower_bound(
      std::begin(kProtocolNames), std::end(kProtocolNames), protocol,
      [](const protocol_name& entry, std::uint32_t number) { return entry.number < number; });
  if (it != std::end(kProtocolNames) && it->number == protocol) return it->name;
  return L"OTHER";
}

}  // namespace winapi
