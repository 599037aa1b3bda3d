// Picks, for one fact, the successors of an alpha node whose wildcard tests
// the fact can pass, without running every pattern: a wildcard pattern's
// leading (or trailing) literal run must appear at the start (or the end) of
// any text it matches, so patterns are filed under the hash of that run. A
// pattern with stars at both ends needs its longest literal run somewhere in
// the text: it is filed under up to four three-character pieces of that run,
// and picked only when the text has every one of them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "rete/model.h"

namespace rete {

class node;

class pattern_index {
 public:
  // Indexes `successors`; empty when none of them is a wildcard test worth it.
  static std::unique_ptr<pattern_index> build(const std::vector<std::shared_ptr<node>>& successors);

  // Appends the positions, in attachment order, of the successors whose test
  // `fact` may pass. A successor left out fails its test for certain.
  void candidates(const working_memory_element& fact, std::vector<std::uint32_t>& out) const;

  // How many tests are filed by pieces of an inner run: each would otherwise
  // search the whole text.
  std::size_t inner_tests() const { return inner_tests_; }

  // How the shared wildcard predicates compare characters.
  enum class fold : std::uint8_t { none, upper, path, path_upper };

 private:
  struct group {
    std::int32_t position;
    fold how;
    // How an item fact gives its text: the attribute named by the predicate's
    // key when `by_attribute`, else the item's display name.
    bool by_attribute;
    std::wstring attribute;
    std::vector<std::uint32_t> prefix_lengths;  // ascending
    std::vector<std::uint32_t> suffix_lengths;  // ascending
    std::vector<std::uint32_t> members;         // every filed successor, for always-true fields
    // Tests filed by pieces of their longest inner run.
    struct inner {
      std::uint32_t successor;
      std::uint8_t count;
      std::array<std::uint16_t, 4> pieces;
    };
    std::vector<inner> inners;
  };
  std::size_t inner_tests_ = 0;
  std::vector<group> groups_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> buckets_;
  // Tests without a literal run to file them by, and successors of other kinds.
  std::vector<std::uint32_t> unfiled_;
};

}  // namespace rete
