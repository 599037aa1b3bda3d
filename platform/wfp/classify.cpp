/*
 * Decides whether the live filters permit a connection or an accept. MakeAleFlow turns socket
 * addresses into an AleFlow, with IPv4 addresses and ports in host order, the loopback flag and
 * this process's app id. ClassifyAle picks the layer from the flow, tests that layer's filters and
 * combines the outcomes of their sublayers. OutboundConnectPermitted resolves a host and runs both
 * steps per address. The app id is worked out once and kept, while filters and remote-standing
 * networks are asked for on each call.
 */
#include "platform/wfp/classify.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "platform/base/guid.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/wfp/wfp_internal.h"

namespace platform::wfp {

namespace {

std::optional<std::pair<UINT32, UINT32>> ParseV4Network(const std::string& text) {
  const std::size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  unsigned prefix = 32;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    // One or two digits only, checked before std::stoul, which would throw on text without a
    // number and accept a sign or trailing characters.
    if (digits.empty() || digits.size() > 2 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    prefix = static_cast<unsigned>(std::stoul(digits));
    if (prefix > 32) return std::nullopt;
  }
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  const UINT32 mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  return std::make_pair(ntohl(parsed.s_addr) & mask, mask);
}

bool IsLoopbackV4(UINT32 address) {
  return (address >> 24) == 127;
}

bool IsLoopbackV6(const std::array<UINT8, 16>& address) {
  static const std::array<UINT8, 16> loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == loopback;
}

// Compares from the highest bit of the first byte on. A prefix of 10 covers byte 0 and the top two
// bits of byte 1, and a prefix of 0 matches any address. The size check comes first because the
// loop indexes up to 16 bytes of the network.
bool PrefixMatches(const std::array<UINT8, 16>& address, const std::vector<UINT8>& network,
                   UINT32 prefix) {
  if (network.size() != 16 || prefix > 128) return false;
  for (UINT32 bit = 0; bit < prefix; ++bit) {
    const UINT8 mask = static_cast<UINT8>(0x80u >> (bit % 8));
    if ((address[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
  }
  return true;
}

bool Matches(const WfpCondition& c, const AleFlow& flow) {
  // A range includes both ends: value is the low one and high the upper one.
  auto number = [&](UINT32 value) {
    if (c.type == FWP_RANGE_TYPE) return value >= c.value && value <= c.high;
    return value == c.value;
  };
  if (c.field == FWPM_CONDITION_FLAGS) {
    switch (c.match) {
      case FWP_MATCH_FLAGS_ALL_SET:
        return (flow.flags & c.value) == c.value;
      case FWP_MATCH_FLAGS_ANY_SET:
        return (flow.flags & c.value) != 0;
      case FWP_MATCH_FLAGS_NONE_SET:
        return (flow.flags & c.value) == 0;
      default:
        return false;
    }
  }
  if (c.field == FWPM_CONDITION_IP_PROTOCOL) return number(flow.protocol);
  if (c.field == FWPM_CONDITION_IP_LOCAL_PORT) return number(flow.local_port);
  if (c.field == FWPM_CONDITION_IP_REMOTE_PORT) return number(flow.remote_port);
  if (c.field == FWPM_CONDITION_ALE_APP_ID)
    return c.type == FWP_BYTE_BLOB_TYPE && c.blob == flow.app_id;
  // The two address fields share the code below. For IPv4, high holds the mask; for IPv6, blob
  // holds the network and value the prefix length. A condition of one IP version never matches a
  // flow of the other.
  const bool local = c.field == FWPM_CONDITION_IP_LOCAL_ADDRESS;
  if (local || c.field == FWPM_CONDITION_IP_REMOTE_ADDRESS) {
    if (c.type == FWP_V4_ADDR_MASK) {
      if (flow.v6) return false;
      const UINT32 address = local ? flow.local_v4 : flow.remote_v4;
      return (address & c.high) == (c.value & c.high);
    }
    if (c.type == FWP_V6_ADDR_MASK) {
      if (!flow.v6) return false;
      return PrefixMatches(local ? flow.local_v6 : flow.remote_v6, c.blob, c.value);
    }
    return false;
  }
  // A field these layers do not offer never matches.
  return false;
}

// Conditions of one field are alternatives, different fields must all hold.
bool FilterMatches(const WfpObject& filter, const AleFlow& flow) {
  // A field's entry starts as false and turns true with its first matching condition. Ports 80 and
  // 443 with protocol 6 thus mean either port, and TCP. A filter without conditions leaves the map
  // empty and matches every flow.
  std::map<std::string, bool> fields;
  for (const WfpCondition& c : filter.conditions) {
    bool& any = fields[FormatGuidA(c.field)];
    any = any || Matches(c, flow);
  }
  return std::all_of(fields.begin(), fields.end(), [](const auto& f) { return f.second; });
}

// The effective weight: an explicit weight range (0-15) first; within it the
// engine ranks a filter by how much of the flow it names, so a permit for
// one port or address outranks a block that only leaves loopback out.
UINT32 EffectiveWeight(const WfpObject& filter) {
  // A field counts once however many alternatives it has, and flags only break ties. Range 3 with
  // two other fields gives 3 << 16 | 2 << 1 = 196612. In the same range a port alone gives 2 and
  // flags alone 1. A weight that is not FWP_UINT8 counts as range 0.
  std::vector<GUID> distinct;
  bool flags = false;
  for (const WfpCondition& c : filter.conditions) {
    if (c.field == FWPM_CONDITION_FLAGS) {
      flags = true;
    } else if (std::find(distinct.begin(), distinct.end(), c.field) == distinct.end()) {
      distinct.push_back(c.field);
    }
  }
  const UINT32 range = filter.weight_type == FWP_UINT8 ? filter.weight : 0;
  return range << 16 | static_cast<UINT32>(distinct.size()) << 1 | (flags ? 1u : 0u);
}

// A null address or another family leaves the outputs as the caller set them, so they need their
// defaults beforehand. The structures are copied out, since the caller's pointer need not be
// aligned for the larger types.
void FillAddress(const sockaddr* address, bool* v6, UINT32* v4, std::array<UINT8, 16>* bytes,
                 UINT16* port) {
  if (address == nullptr) return;
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    *v4 = ntohl(in.sin_addr.s_addr);
    *port = ntohs(in.sin_port);
  } else if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    *v6 = true;
    std::memcpy(bytes->data(), &in6.sin6_addr, 16);
    *port = ntohs(in6.sin6_port);
    // An IPv4-mapped address is the IPv4 flow it carries.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      *v6 = false;
      std::uint32_t mapped = 0;
      // The IPv4 address is in the last four of the 16 bytes. Those bytes stay filled in, but with
      // v6 false the matching does not look at them.
      std::memcpy(&mapped, bytes->data() + 12, 4);
      *v4 = ntohl(mapped);
    }
  }
}

}  // namespace

bool IsRemoteStandingV4(UINT32 address) {
  for (const std::string& text : detail::RemoteStandingNetworks()) {
    // A network that does not parse is skipped and the rest still count. Its stored address is
    // already masked, so only the tested one needs the mask here.
    const auto network = ParseV4Network(text);
    if (network && (address & network->second) == network->first) return true;
  }
  return false;
}

// The remote address decides the family when there is one, otherwise the local address does. On
// false the flow is left untouched; on success everything it held before is replaced.
bool MakeAleFlow(const sockaddr* local, const sockaddr* remote, UINT8 protocol, bool inbound,
                 AleFlow* flow) {
  const sockaddr* family = remote ? remote : local;
  if (family == nullptr || (family->sa_family != AF_INET && family->sa_family != AF_INET6))
    return false;
  *flow = AleFlow();
  flow->inbound = inbound;
  flow->protocol = protocol;
  bool local_v6 = false;
  FillAddress(local, &local_v6, &flow->local_v4, &flow->local_v6, &flow->local_port);
  FillAddress(remote, &flow->v6, &flow->remote_v4, &flow->remote_v6, &flow->remote_port);
  if (remote == nullptr) flow->v6 = local_v6;
  // Reads v6 and the remote address, so it has to come after both are settled.
  SetLoopbackFlag(flow);
  flow->app_id = CurrentAppId();
  return true;
}

void SetLoopbackFlag(AleFlow* flow) {
  const bool loopback = flow->v6
                            ? IsLoopbackV6(flow->remote_v6)
                            : IsLoopbackV4(flow->remote_v4) && !IsRemoteStandingV4(flow->remote_v4);
  if (loopback) {
    flow->flags |= FWP_CONDITION_FLAG_IS_LOOPBACK;
  } else {
    flow->flags &= ~FWP_CONDITION_FLAG_IS_LOOPBACK;
  }
}

FWP_ACTION_TYPE ClassifyAle(const AleFlow& flow) {
  const GUID& layer =
      flow.inbound
          ? (flow.v6 ? FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 : FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4)
          : (flow.v6 ? FWPM_LAYER_ALE_AUTH_CONNECT_V6 : FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  // Per sublayer the terminating filter of the highest weight that matches;
  // the first committed of equal weights.
  struct Best {
    UINT32 weight = 0;
    FWP_ACTION_TYPE action = FWP_ACTION_PERMIT;
  };
  std::map<std::string, Best> sublayers;
  for (const WfpObject& filter : detail::LiveFilters(layer)) {
    if (filter.flags & FWPM_FILTER_FLAG_DISABLED) continue;
    // Callouts are the capture driver's, which only inspect.
    if (filter.action != FWP_ACTION_PERMIT && filter.action != FWP_ACTION_BLOCK) continue;
    if (!FilterMatches(filter, flow)) continue;
    const UINT32 weight = EffectiveWeight(filter);
    auto [it, first] = sublayers.try_emplace(FormatGuidA(filter.sublayer));
    // Only a strictly higher weight replaces the entry, which keeps the earlier filter on a tie.
    // The first match needs its own test because its weight can be 0, the same as a new entry's.
    if (first || weight > it->second.weight) it->second = Best{weight, filter.action};
  }
  // A block from one sublayer outweighs permits from the others, whatever their weights, as
  // weights compete only within a sublayer. With no matching filter the map is empty and the flow
  // is permitted.
  for (const auto& [key, best] : sublayers) {
    if (best.action == FWP_ACTION_BLOCK) return FWP_ACTION_BLOCK;
  }
  return FWP_ACTION_PERMIT;
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. The path is lowered because Matches compares the blob byte for byte.
const std::vector<UINT8>& CurrentAppId() {
  static const std::vector<UINT8> id = [] {
    std::wstring path = GetModuleFileName();
    // "C:\dir\x.exe" names the file by its volume's device, as the engine does.
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
      const std::wstring device = fs::DeviceNameForDrive(path[0]);
      // Dropping two characters removes "C:" but keeps the backslash after it. Without a known
      // device the drive path is used as it is.
      if (!device.empty()) path = device + path.substr(2);
    }
    return Utf16LeEncode(ToLower(path), true);
  }();
  return id;
}

std::size_t DamagedFilterRows() {
  return detail::DamagedRows();
}

// False only if the name resolves and the filters block each of its addresses, as one permitted
// address is enough to connect. An empty or unresolvable host has no address to classify and
// yields true.
bool OutboundConnectPermitted(const std::string& host, unsigned port) {
  addrinfo hints{};
  // One socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return true;
  // Frees the list on the early returns inside the loop as well.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    AleFlow flow;
    if (!MakeAleFlow(nullptr, a->ai_addr, IPPROTO_TCP, false, &flow)) return true;
    if (ClassifyAle(flow) == FWP_ACTION_PERMIT) return true;
  }
  return false;
}

}  // namespace platform::wfp
