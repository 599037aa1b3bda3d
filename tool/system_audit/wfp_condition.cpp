/*
 * Keeps a filter condition and the range or blob behind its value in one object. A value of either
 * type holds a pointer, so every way of filling the object ends in bind(), which aims that pointer
 * at the object's own members.
 */
#include "tool/system_audit/wfp_condition.h"

namespace system_audit {

using namespace platform::wfp;

filter_condition::filter_condition(const FWPM_FILTER_CONDITION0& condition)
    : condition_(condition) {
  const FWP_CONDITION_VALUE0& value = condition.conditionValue;
  if (value.type == FWP_RANGE_TYPE && value.rangeValue != nullptr) {
    range_ = *value.rangeValue;
  } else if (value.type == FWP_BYTE_BLOB_TYPE && value.byteBlob != nullptr &&
             value.byteBlob->data != nullptr) {
    bytes_.assign(value.byteBlob->data, value.byteBlob->data + value.byteBlob->size);
  }
  bind();
}

// The copied condition_ still points into the other object until bind() runs. blob_ is not copied
// because bind() rebuilds it from bytes_.
filter_condition::filter_condition(const filter_condition& other)
    : condition_(other.condition_), range_(other.range_), bytes_(other.bytes_) {
  bind();
}

filter_condition& filter_condition::operator=(const filter_condition& other) {
  if (this != &other) {
    condition_ = other.condition_;
    range_ = other.range_;
    bytes_ = other.bytes_;
    bind();
  }
  return *this;
}

filter_condition filter_condition::blob(const GUID& field, std::vector<std::uint8_t> bytes) {
  filter_condition condition;
  condition.condition_.fieldKey = field;
  condition.condition_.matchType = FWP_MATCH_EQUAL;
  condition.condition_.conditionValue.type = FWP_BYTE_BLOB_TYPE;
  condition.bytes_ = std::move(bytes);
  condition.bind();
  return condition;
}

// Points the value at this object's own copies.
void filter_condition::bind() {
  FWP_CONDITION_VALUE0& value = condition_.conditionValue;
  if (value.type == FWP_RANGE_TYPE) {
    value.rangeValue = &range_;
  } else if (value.type == FWP_BYTE_BLOB_TYPE) {
    blob_.size = static_cast<UINT32>(bytes_.size());
    // An empty blob is given as size 0 with a null pointer.
    blob_.data = bytes_.empty() ? nullptr : bytes_.data();
    value.byteBlob = &blob_;
  }
}

// The structures are copied but their pointers are not followed, so the list must stay alive and
// unchanged while the result is in use.
std::vector<FWPM_FILTER_CONDITION0> raw_conditions(const filter_conditions& list) {
  std::vector<FWPM_FILTER_CONDITION0> raw;
  raw.reserve(list.size());
  for (const filter_condition& condition : list) raw.push_back(condition.get());
  return raw;
}

}  // namespace system_audit
