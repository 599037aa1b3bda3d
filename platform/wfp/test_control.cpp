#include "platform/wfp/test_control.h"

#include <cstdio>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/wfp/wfp_internal.h"

namespace platform::wfp::test {

namespace {

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Key(const GUID& guid) {
  return guid == GUID_NULL ? "-" : FormatGuidA(guid);
}

std::string Bytes(const std::vector<UINT8>& bytes) {
  std::string text;
  char pair[3];
  for (UINT8 b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

std::string Weight(const WfpObject& object) {
  switch (object.weight_type) {
    case FWP_UINT8:
      return "u8:" + std::to_string(object.weight);
    case FWP_UINT16:
      return "u16:" + std::to_string(object.weight);
    default:
      return "empty";
  }
}

std::string Condition(const WfpCondition& c) {
  std::string text =
      FormatGuidA(c.field) + "=" + std::to_string(c.match) + ":" + std::to_string(c.type) + ":";
  if (c.type == FWP_BYTE_BLOB_TYPE) return text + Bytes(c.blob);
  text += std::to_string(c.value);
  if (c.type == FWP_RANGE_TYPE) text += "-" + std::to_string(c.high);
  return text;
}

}  // namespace

std::string ObjectLine(const WfpObject& object) {
  std::string conditions;
  for (const WfpCondition& c : object.conditions) {
    if (!conditions.empty()) conditions += ",";
    conditions += Condition(c);
  }
  return object.kind + "|" + WideToUtf8(object.name) + "|" + WideToUtf8(object.description) + "|" +
         Hex(object.flags) + "|" + Key(object.provider) + "|" + Key(object.layer) + "|" +
         Key(object.sublayer) + "|" + Weight(object) + "|" + Hex(object.action) + "|" +
         Key(object.callout) + "|" + Key(object.context) + "|" + conditions + "|" +
         Bytes(object.data) + "|" + WideToUtf8(object.service_name);
}

std::vector<std::string> DumpTable() {
  std::vector<std::string> lines;
  for (const WfpObject& object : ReadCommittedObjects()) lines.push_back(ObjectLine(object));
  return lines;
}

void FailNextCall(const std::string& function, DWORD code) {
  detail::FailNextCall(function, code);
}

bool FailNextCallInAnyProcess(const std::string& function, DWORD code) {
  return detail::StoreFailure(function, code);
}

std::size_t OpenEngineCount() {
  return detail::OpenEngineCount();
}

bool DeclareRemoteStanding(const std::vector<std::string>& networks) {
  return detail::SetRemoteStanding(networks);
}

bool DamageFilterConditions(const GUID& key, const std::vector<UINT8>& bytes) {
  return detail::StoreConditionBytes(key, bytes);
}

}  // namespace platform::wfp::test
