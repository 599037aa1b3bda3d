// Request payloads in both forms, assembled from the field lists under
// tests/data that were written from the layout tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvcomm::testing {

struct GoldenRequest {
  std::vector<std::uint8_t> form64;
  std::vector<std::uint8_t> form32;
};

GoldenRequest LoadGoldenRequest(int kind);

// Bytes from hexadecimal digits; anything else between them is skipped.
std::vector<std::uint8_t> FromHex(const std::string& text);

// A table of named command buffers under tests/data: one "name hex bytes"
// line each, '#' lines are comments.
std::map<std::string, std::vector<std::uint8_t>> LoadCommandTable(const std::string& file_name);

}  // namespace qvcomm::testing
