// The threats handler's two process-wide maps: threats by their object (file
// path or other identity) and the threats already reported, by the same key.
// Both start with 8 buckets and a maximum load factor of 1.0.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace VELTA::BL {

using ThreatsMap = std::unordered_map<std::wstring, std::uint64_t>;

struct ThreatsHandlerMaps {
  static constexpr size_t kInitialBuckets = 8;
  static constexpr float kMaxLoadFactor = 1.0f;

  ThreatsHandlerMaps();

  // Guards both maps; the handler's callbacks come from several threads.
  std::mutex mutex;
  ThreatsMap detected;
  ThreatsMap reported;
};

// The process-wide instance, created before the entry point.
ThreatsHandlerMaps& GetThreatsHandlerMaps();

}  // namespace VELTA::BL
