#include "velta/kill_chain/build_requests.h"

#include <array>

namespace VELTA::kill_chain {

namespace {

// Codes from 0xD0000001 on, in order.
constexpr std::array<const char*, 17> kObjectTypes = {
    "unspecified",
    "file",
    "logical drive",
    "physical drive",
    "system memory",
    "memory process",
    "memory module",
    "mail message reference",
    "mail message mime",
    "mail message body",
    "mail message attach",
    "startup",
    "folder",
    "script",
    "URL",
    "AMSI stream",
    "network",
};
// Codes from 0xD0000012 on, in order.
constexpr std::array<const char*, 16> kProcessingModes = {
    "default",
    "on demand",
    "on access",
    "on execute",
    "on download",
    "on startup",
    "on mail",
    "on postpone",
    "on disinfect",
    "on vulnerability",
    "on first launch",
    "on engine load",
    "on quarantine rescan",
    "on WEB request",
    "on AMSI scan",
    "on office scan",
};

template <std::size_t N>
std::string NameOf(const std::array<const char*, N>& names, std::uint32_t first,
                   std::uint32_t code) {
  if (code < first || code - first >= N) return "unknown";
  return names[code - first];
}

}  // namespace

std::string ObjectTypeName(std::uint32_t type) {
  return NameOf(kObjectTypes, 0xD0000001, type);
}

std::string ProcessingModeName(std::uint32_t mode) {
  return NameOf(kProcessingModes, 0xD0000012, mode);
}

}  // namespace VELTA::kill_chain
