#include "platform/net/addrinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/base/text.h"
#include "platform/net/dnsapi.h"

namespace platform::net {

namespace {

std::mutex& FailMutex() {
  static std::mutex mutex;
  return mutex;
}
int fail_count = 0;
int fail_error = 0;

bool TakeInjectedFailure(int* error) {
  std::lock_guard lock(FailMutex());
  if (fail_count <= 0) return false;
  --fail_count;
  *error = fail_error;
  return true;
}

bool FamilyWanted(int wanted, int family) {
  return wanted == AF_UNSPEC_W || wanted == family;
}

// Names the tests made known (under FailMutex).
std::map<std::wstring, std::vector<AddrInfo>, std::less<>>& AnsweredNames() {
  static std::map<std::wstring, std::vector<AddrInfo>, std::less<>> names;
  return names;
}

// True when the name is one of them, with its answers of the wanted family.
bool TakeAnsweredName(std::wstring_view node, const AddrInfoHints& hints,
                      std::vector<AddrInfo>* out) {
  std::lock_guard lock(FailMutex());
  const auto found = AnsweredNames().find(node);
  if (found == AnsweredNames().end()) return false;
  for (AddrInfo answer : found->second) {
    if (!FamilyWanted(hints.family, answer.family)) continue;
    answer.socktype = hints.socktype;
    answer.protocol = hints.protocol;
    out->push_back(std::move(answer));
  }
  return true;
}

AddrInfo FromSockaddr(const sockaddr* sa, const AddrInfoHints& hints) {
  AddrInfo info;
  info.socktype = hints.socktype;
  info.protocol = hints.protocol;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    info.family = AF_INET_W;
    info.address.assign(bytes, bytes + 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    info.family = AF_INET6_W;
    info.address.assign(bytes, bytes + 16);
  }
  return info;
}

int LocalMachine(const AddrInfoHints& hints, std::vector<AddrInfo>* out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return WSANO_DATA;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || !(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK))
      continue;
    const int family = it->ifa_addr->sa_family;
    if (family == AF_INET && FamilyWanted(hints.family, AF_INET_W)) {
      out->push_back(FromSockaddr(it->ifa_addr, hints));
    } else if (family == AF_INET6 && FamilyWanted(hints.family, AF_INET6_W)) {
      out->push_back(FromSockaddr(it->ifa_addr, hints));
    }
  }
  ::freeifaddrs(list);
  return out->empty() ? WSAHOST_NOT_FOUND : 0;
}

int FromEai(int rc) {
  switch (rc) {
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_NODATA:
      return WSANO_DATA;
    default:
      return WSAHOST_NOT_FOUND;
  }
}

bool NumericHost(const std::string& name) {
  std::uint8_t bytes[16];
  return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

// What the resolver heard goes to the DNS client cache, as Windows' caching
// resolver keeps it: one A or AAAA answer per address, for 300 seconds.
void CacheAnswers(std::wstring_view node, const std::vector<AddrInfo>& answers) {
  constexpr DWORD kCachedSeconds = 300;
  std::vector<DnsCacheRecord> records;
  std::set<std::vector<std::uint8_t>> seen;
  for (const AddrInfo& answer : answers) {
    if (!seen.insert(answer.address).second) continue;
    DnsCacheRecord record;
    record.entry_name = std::wstring(node);
    record.record_name = std::wstring(node);
    record.type = answer.family == AF_INET_W ? DNS_TYPE_A : DNS_TYPE_AAAA;
    record.ttl = kCachedSeconds;
    record.data = answer.address;
    records.push_back(std::move(record));
  }
  // A cache that cannot be written costs later look-ups, not this one.
  AddDnsCacheRecords(records);
}

}  // namespace

int GetNameInfoW(const std::uint8_t (&ipv4)[4], std::wstring* host) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, ipv4, 4);
  char name[NI_MAXHOST];
  const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof(in), name,
                               sizeof(name), nullptr, 0, NI_NAMEREQD);
  if (rc == EAI_AGAIN) return WSATRY_AGAIN;
  if (rc != 0) return WSAHOST_NOT_FOUND;
  *host = Utf8ToWide(name);
  return 0;
}

int GetAddrInfoW(std::wstring_view node, const AddrInfoHints& hints, std::vector<AddrInfo>* out) {
  out->clear();
  if (hints.family != AF_UNSPEC_W && hints.family != AF_INET_W && hints.family != AF_INET6_W)
    return WSAEAFNOSUPPORT;
  int injected = 0;
  if (TakeInjectedFailure(&injected)) return injected;
  if (node == L"..localmachine") return LocalMachine(hints, out);
  if (TakeAnsweredName(node, hints, out)) return out->empty() ? WSANO_DATA : 0;

  addrinfo system_hints{};
  system_hints.ai_family = hints.family == AF_INET_W    ? AF_INET
                           : hints.family == AF_INET6_W ? AF_INET6
                                                        : AF_UNSPEC;
  system_hints.ai_socktype = hints.socktype == SOCK_STREAM_W ? SOCK_STREAM : 0;
  addrinfo* result = nullptr;
  const std::string name = WideToMultiByte(CP_UTF8, node);
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &system_hints, &result); rc != 0)
    return FromEai(rc);
  for (addrinfo* it = result; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET || it->ai_family == AF_INET6)
      out->push_back(FromSockaddr(it->ai_addr, hints));
  }
  ::freeaddrinfo(result);
  if (out->empty()) return WSANO_DATA;
  if (!NumericHost(name)) CacheAnswers(node, *out);
  return 0;
}

std::wstring AddressToString(const AddrInfo& info) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = info.family == AF_INET6_W ? AF_INET6 : AF_INET;
  const std::size_t size = family == AF_INET ? 4 : 16;
  if (info.address.size() != size) return std::wstring();
  if (::inet_ntop(family, info.address.data(), text, sizeof text) == nullptr) return std::wstring();
  return MultiByteToWide(CP_UTF8, text);
}

namespace testing {
void FailNextResolutions(int count, int error) {
  std::lock_guard lock(FailMutex());
  fail_count = count;
  fail_error = error;
}

void AnswerName(std::wstring_view name, std::vector<AddrInfo> answers) {
  std::lock_guard lock(FailMutex());
  if (answers.empty()) {
    const auto found = AnsweredNames().find(name);
    if (found != AnsweredNames().end()) AnsweredNames().erase(found);
  } else {
    AnsweredNames()[std::wstring(name)] = std::move(answers);
  }
}
}  // namespace testing

}  // namespace platform::net
