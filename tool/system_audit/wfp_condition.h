// A Windows Filtering Platform filter condition that owns what its value
// points to (a port range or a byte blob), so copies and lists of conditions
// never share or free another condition's memory.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/wfp/fwpm.h"

namespace system_audit {

using platform::wfp::FWP_BYTE_BLOB;
using platform::wfp::FWP_RANGE0;
using platform::wfp::FWPM_FILTER_CONDITION0;

class filter_condition {
 public:
  filter_condition() = default;
  // Copies the condition's value, also what a range or a blob points to.
  explicit filter_condition(const FWPM_FILTER_CONDITION0& condition);
  filter_condition(const filter_condition& other);
  filter_condition& operator=(const filter_condition& other);
  ~filter_condition() = default;

  // An equal-match byte-blob condition holding a copy of `bytes`.
  static filter_condition blob(const GUID& field, std::vector<std::uint8_t> bytes);

  // Valid while this object lives and is not assigned to.
  const FWPM_FILTER_CONDITION0& get() const { return condition_; }
  const GUID& field() const { return condition_.fieldKey; }

 private:
  void bind();

  FWPM_FILTER_CONDITION0 condition_;
  FWP_RANGE0 range_;
  FWP_BYTE_BLOB blob_;
  std::vector<std::uint8_t> bytes_;
};

using filter_conditions = std::vector<filter_condition>;

// The raw conditions of a list for one WFP call; they point into `list`.
std::vector<FWPM_FILTER_CONDITION0> raw_conditions(const filter_conditions& list);

}  // namespace system_audit
