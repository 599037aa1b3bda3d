/*
 * Collects the host's network interfaces into HostAdapter records and formats adapter ids and
 * addresses as text. ReadHostAdapters walks the getifaddrs list, merges its entries by interface
 * name and sorts the result by index. What that list lacks comes from elsewhere: lifetimes from a
 * netlink dump read once beforehand, and the MTU from sysfs. The two address sources are joined on
 * interface index, family and raw address bytes, so both have to build that key the same way.
 */
#include "platform/net/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/net/proc_net.h"

namespace platform::net {

namespace {

// NLMSG_OK with the message length compared as the unsigned value it is
// (the macro compares it with the signed count of bytes left).
bool MessageFits(const nlmsghdr* h, int left) {
  // The order counts: the header is read only once enough bytes are known to be left, and by then
  // left is positive, so its cast to unsigned keeps the value.
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

// Namespace of the adapters' GUIDs, so an interface keeps its id.
constexpr GUID kAdapterNamespace{
    0x6c1c9d2au, 0x3f0e, 0x5b7a, {0x9a, 0x41, 0x2d, 0x0b, 0x5e, 0x77, 0x13, 0xc4}};

unsigned MaskPrefixLength(const std::uint8_t* mask, std::size_t bytes) {
  unsigned bits = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    bits += static_cast<unsigned>(__builtin_popcount(mask[i]));
  return bits;
}

using AddressKey = std::tuple<unsigned, int, std::string>;
// Held under interface index, address family and the raw address bytes, 4 for IPv4 and 16 for
// IPv6.
struct Lifetimes {
  std::uint32_t valid;
  std::uint32_t preferred;
};

// getifaddrs keeps no lifetimes; the kernel gives them with each address of
// an RTM_GETADDR dump. Addresses it does not answer for stay "forever".
std::map<AddressKey, Lifetimes> AddressLifetimes() {
  std::map<AddressKey, Lifetimes> lifetimes;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  // Lifetimes are an extra: a failure here or later returns what has been gathered so far, and the
  // adapters are still listed.
  if (fd < 0) return lifetimes;
  struct {
    nlmsghdr header;
    ifaddrmsg message;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  // An unspecified family asks for IPv4 and IPv6 addresses in one dump.
  request.message.ifa_family = AF_UNSPEC;
  if (::send(fd, &request, sizeof(request), 0) < 0) {
    ::close(fd);
    return lifetimes;
  }
  // Aligned because the bytes are read in place as netlink headers.
  alignas(nlmsghdr) char buffer[32768];
  // A dump can take several datagrams, each with several messages. The break on the end or error
  // message leaves only the inner loop; done is what stops the receiving.
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); MessageFits(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      // An address attribute is taken only at exactly this length, so that a key never holds a
      // partial address.
      const std::size_t size = message->ifa_family == AF_INET ? 4 : 16;
      std::string address, local;
      const ifa_cacheinfo* cache = nullptr;
      int attributes = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* a = IFA_RTA(message); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
        const auto payload = RTA_PAYLOAD(a);
        const char* data = static_cast<const char*>(RTA_DATA(a));
        if (a->rta_type == IFA_ADDRESS && payload == size) address.assign(data, size);
        if (a->rta_type == IFA_LOCAL && payload == size) local.assign(data, size);
        if (a->rta_type == IFA_CACHEINFO && payload >= sizeof(ifa_cacheinfo))
          cache = static_cast<const ifa_cacheinfo*>(RTA_DATA(a));
      }
      // Without cache info there is nothing to record, and the address keeps the defaults of
      // HostAddress.
      if (cache == nullptr) continue;
      // IFA_LOCAL is the interface's own address where the two differ (a
      // point-to-point link), and it is what getifaddrs reports.
      const std::string& key = local.empty() ? address : local;
      lifetimes[{message->ifa_index, message->ifa_family, key}] = {cache->ifa_valid,
                                                                   cache->ifa_prefered};
    }
  }
  ::close(fd);
  return lifetimes;
}

// Text that does not start with a number, an empty one included, gives 0.
std::uint32_t InterfaceMtu(const std::string& name) {
  const std::string text = ReadHostTextFile("/sys/class/net/" + name + "/mtu");
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

std::vector<HostAdapter> ReadHostAdapters() {
  // getifaddrs returns one entry per address, so an interface appears several times; the map
  // gathers its entries under one name.
  std::map<std::string, HostAdapter> by_name;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  const auto lifetimes = AddressLifetimes();
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    auto [it, added] = by_name.try_emplace(entry->ifa_name);
    HostAdapter& adapter = it->second;
    // Index and MTU are looked up once, at the first entry for the name. Later entries only add to
    // the adapter.
    if (added) {
      adapter.name = entry->ifa_name;
      adapter.index = if_nametoindex(entry->ifa_name);
      adapter.mtu = InterfaceMtu(adapter.name);
    }
    adapter.flags = entry->ifa_flags;
    // The adapter already exists at this point, so an interface without any address is still
    // reported.
    if (!entry->ifa_addr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      // The length comes from the kernel and can exceed the sockaddr_ll field, so it is clipped to
      // the bytes that are there.
      const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof(link->sll_addr));
      // An address of only zero bytes, as the loopback interface has, leaves hardware empty.
      if (std::any_of(link->sll_addr, link->sll_addr + length, [](std::uint8_t b) { return b; }))
        adapter.hardware.assign(link->sll_addr, link->sll_addr + length);
      continue;
    }
    if (family != AF_INET && family != AF_INET6) continue;
    HostAddress address;
    address.family = family;
    const std::size_t size = family == AF_INET ? 4 : 16;
    const void* bytes =
        family == AF_INET ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    std::memcpy(address.bytes, bytes, size);
    // Without a netmask the address stands for itself alone: 4 * 8 = 32 bits for IPv4, 16 * 8 =
    // 128 for IPv6.
    address.prefix_length = static_cast<unsigned>(size * 8);
    if (entry->ifa_netmask) {
      const void* mask =
          family == AF_INET
              ? static_cast<const void*>(
                    &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr)
              : static_cast<const void*>(
                    &reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask)->sin6_addr);
      address.prefix_length = MaskPrefixLength(static_cast<const std::uint8_t*>(mask), size);
    }
    // Only the first size bytes go into the key. The array has 16, and the zeros after an IPv4
    // address would make the lookup miss.
    const auto found = lifetimes.find(
        {adapter.index, family, std::string(reinterpret_cast<const char*>(address.bytes), size)});
    if (found != lifetimes.end()) {
      address.valid_lifetime = found->second.valid;
      address.preferred_lifetime = found->second.preferred;
    }
    adapter.addresses.push_back(address);
  }
  // The entries belong to the list, so nothing may point into it from here on; names and addresses
  // have been copied by now.
  freeifaddrs(list);
  std::vector<HostAdapter> adapters;
  for (auto& [name, adapter] : by_name) adapters.push_back(std::move(adapter));
  // The map yields the adapters by name, which would put "eth10" ahead of "eth2", so they are
  // sorted again by index.
  std::sort(adapters.begin(), adapters.end(),
            [](const HostAdapter& a, const HostAdapter& b) { return a.index < b.index; });
  return adapters;
}

std::wstring AdapterGuidText(const std::string& interface_name) {
  // The id is computed from the name and stored nowhere, so an interface that is renamed gets
  // another id.
  return FormatGuid(NameBasedGuid(kAdapterNamespace, interface_name));
}

std::wstring AddressBytesText(const std::uint8_t* bytes, std::size_t size) {
  // Sized for the longest IPv6 text with its terminator, which also holds an IPv4 one.
  char text[INET6_ADDRSTRLEN] = {};
  if (size != 4 && size != 16) return {};
  if (!::inet_ntop(size == 4 ? AF_INET : AF_INET6, bytes, text, sizeof(text))) return {};
  return Utf8ToWide(text);
}

}  // namespace platform::net
