#include "tool/system_audit/arp_cache_enumerator.h"

#include <arpa/inet.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace system_audit {

namespace {

// ATF_COM: the neighbour answered; without it the address column is zeros.
constexpr unsigned kCompleted = 0x2;

bool ParseHardwareAddress(const std::string& text, std::vector<std::uint8_t>* bytes) {
  bytes->clear();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(':', at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    if (part.empty() || part.size() > 2) return false;
    unsigned value = 0;
    for (char c : part) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    bytes->push_back(static_cast<std::uint8_t>(value));
    at = end + 1;
    if (end + 1 == text.size()) return false;  // a trailing ':'
  }
  return !bytes->empty();
}

}  // namespace

std::vector<arp_cache_enumerator::entry> arp_cache_enumerator::parse(std::string_view text) {
  std::vector<entry> entries;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);  // heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string ip, hw_type, flags_text, hw_address;
    if (!(fields >> ip >> hw_type >> flags_text >> hw_address)) continue;
    in_addr parsed{};
    if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) continue;
    unsigned long flags = 0;
    try {
      flags = std::stoul(flags_text, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    entry e;
    e.ip_address.assign(ip.begin(), ip.end());
    if ((flags & kCompleted) != 0 && !ParseHardwareAddress(hw_address, &e.physical_address))
      continue;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<arp_cache_enumerator::entry> arp_cache_enumerator::enumerate() const {
  std::ifstream file(source_, std::ios::binary);
  if (!file) {
    const int code = errno != 0 ? errno : ENOENT;
    throw std::system_error(code, std::generic_category(),
                            "unable to read the ARP cache " + source_.string());
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad())
    throw std::system_error(EIO, std::generic_category(),
                            "unable to read the ARP cache " + source_.string());
  return parse(text.str());
}

}  // namespace system_audit
