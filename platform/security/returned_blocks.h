// Blocks the security calls hand to their callers, who give them back
// through the call's own free function (LsaFreeReturnBuffer, WTSFreeMemory,
// NetApiBufferFree). Each block is remembered until it is freed, so that a
// pointer the calls did not hand out, or one freed already, is refused
// instead of corrupting the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::security {

// What one record of a block points to: its texts (with terminators) and
// SIDs, each placed 8-byte aligned behind all the records.
using BlockPieces = std::vector<std::vector<BYTE>>;
std::vector<BYTE> TextPiece(std::wstring_view text);

constexpr std::size_t Align8(std::size_t n) {
  return (n + 7) & ~std::size_t{7};
}

class ReturnedBlocks {
 public:
  // A zeroed block of `size` bytes (at least one); null when out of memory.
  void* Allocate(std::size_t size);
  // One block: the `Record`s of `entries` (room for one when there are none),
  // then each entry's pieces in order; `fill(record, index, pointers to its
  // pieces)` sets each record. Null when out of memory.
  template <class Record, class Fill>
  Record* Pack(const std::vector<BlockPieces>& entries, Fill fill);
  // False, leaving the memory alone, for a pointer this set did not hand out.
  bool Free(void* block);
  std::size_t Live();

 private:
  std::mutex mutex_;
  std::set<void*> blocks_;
};

template <class Record, class Fill>
Record* ReturnedBlocks::Pack(const std::vector<BlockPieces>& entries, Fill fill) {
  const std::size_t records = Align8(sizeof(Record) * std::max<std::size_t>(1, entries.size()));
  std::size_t total = records;
  for (const auto& pieces : entries) {
    for (const auto& piece : pieces) total += Align8(piece.size());
  }
  auto* block = static_cast<BYTE*>(Allocate(total));
  if (!block) return nullptr;
  auto* out = reinterpret_cast<Record*>(block);
  std::size_t at = records;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::vector<BYTE*> pointers;
    for (const auto& piece : entries[i]) {
      std::memcpy(block + at, piece.data(), piece.size());
      pointers.push_back(block + at);
      at += Align8(piece.size());
    }
    fill(out[i], i, pointers);
  }
  return out;
}

}  // namespace platform::security
