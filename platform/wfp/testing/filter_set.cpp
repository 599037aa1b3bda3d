#include "platform/wfp/testing/filter_set.h"

#include <arpa/inet.h>

namespace platform::wfp::testing {

namespace {

const GUID kProvider = {0x51515151, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};
const GUID kSublayer = {0x52525252, 0x2, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};
const GUID kOtherSublayer = {0x53535353, 0x3, 0x3, {3, 3, 3, 3, 3, 3, 3, 3}};

}  // namespace

UINT32 V4(const char* text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text, &a) != 1) return 0;
  return ntohl(a.s_addr);
}

FilterSet::FilterSet() {
  FWPM_SESSION0 session;
  wchar_t name[] = L"Test filters";
  session.displayData.name = name;
  session.flags = FWPM_SESSION_FLAG_DYNAMIC;
  if (FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, &session, &engine_) != 0) return;
  FWPM_PROVIDER0 provider;
  provider.providerKey = kProvider;
  wchar_t provider_name[] = L"Test provider";
  provider.displayData.name = provider_name;
  FwpmProviderAdd0(engine_, &provider, nullptr);
  for (const GUID& key : {kSublayer, kOtherSublayer}) {
    GUID provider_key = kProvider;
    FWPM_SUBLAYER0 sublayer;
    sublayer.subLayerKey = key;
    wchar_t sublayer_name[] = L"Test sublayer";
    sublayer.displayData.name = sublayer_name;
    sublayer.providerKey = &provider_key;
    FwpmSubLayerAdd0(engine_, &sublayer, nullptr);
  }
}

FilterSet::~FilterSet() {
  if (engine_) FwpmEngineClose0(engine_);
}

GUID FilterSet::Add(const FilterSpec& spec) {
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  FWP_V4_ADDR_AND_MASK mask;
  FWP_RANGE0 range;
  if (spec.not_loopback) {
    FWPM_FILTER_CONDITION0& c = conditions.emplace_back();
    c.fieldKey = FWPM_CONDITION_FLAGS;
    c.matchType = FWP_MATCH_FLAGS_NONE_SET;
    c.conditionValue.type = FWP_UINT32;
    c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
  }
  if (spec.remote) {
    mask.addr = spec.remote->first;
    mask.mask = spec.remote->second;
    FWPM_FILTER_CONDITION0& c = conditions.emplace_back();
    c.fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
    c.conditionValue.type = FWP_V4_ADDR_MASK;
    c.conditionValue.v4AddrMask = &mask;
  }
  if (spec.remote_ports) {
    range.valueLow.type = FWP_UINT16;
    range.valueLow.uint16 = spec.remote_ports->first;
    range.valueHigh.type = FWP_UINT16;
    range.valueHigh.uint16 = spec.remote_ports->second;
    FWPM_FILTER_CONDITION0& c = conditions.emplace_back();
    c.fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
    c.matchType = FWP_MATCH_RANGE;
    c.conditionValue.type = FWP_RANGE_TYPE;
    c.conditionValue.rangeValue = &range;
  }
  std::vector<UINT8> app_bytes;
  FWP_BYTE_BLOB app_blob;
  if (spec.app_id) {
    app_bytes = *spec.app_id;
    app_blob.size = static_cast<UINT32>(app_bytes.size());
    app_blob.data = app_bytes.data();
    FWPM_FILTER_CONDITION0& c = conditions.emplace_back();
    c.fieldKey = FWPM_CONDITION_ALE_APP_ID;
    c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
    c.conditionValue.byteBlob = &app_blob;
  }
  GUID provider = kProvider;
  FWPM_FILTER0 filter;
  filter.filterKey = NewGuid();
  wchar_t name[] = L"Test filter";
  filter.displayData.name = name;
  filter.providerKey = &provider;
  filter.layerKey = spec.layer;
  filter.subLayerKey = spec.other_sublayer ? kOtherSublayer : kSublayer;
  if (spec.weight) {
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = *spec.weight;
  }
  filter.numFilterConditions = static_cast<UINT32>(conditions.size());
  filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
  filter.action.type = spec.action;
  if (FwpmFilterAdd0(engine_, &filter, nullptr, nullptr) != 0) return GUID_NULL;
  return filter.filterKey;
}

GUID FilterSet::BlockAllButLoopback(const GUID& layer) {
  FilterSpec spec;
  spec.layer = layer;
  spec.not_loopback = true;
  return Add(spec);
}

}  // namespace platform::wfp::testing
