#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavsen::testing {

// The digest a coreutils tool ("md5sum", "sha256sum") prints for a host
// file, as raw bytes; empty when the tool cannot be run.
std::vector<uint8_t> ToolDigest(const char* tool, const std::string& hostPath);

}  // namespace tavsen::testing
