// Request payloads in both forms, assembled from the field lists under
// tests/data that were written from the layout tables.
#pragma once

#include <cstdint>
#include <vector>

namespace qvcomm::testing {

struct GoldenRequest {
  std::vector<std::uint8_t> form64;
  std::vector<std::uint8_t> form32;
};

GoldenRequest LoadGoldenRequest(int kind);

}  // namespace qvcomm::testing
