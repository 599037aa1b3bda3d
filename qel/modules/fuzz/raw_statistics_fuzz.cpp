// The raw-data statistics records the cloud service hands the main service
// are read by the serializer's decoder (the locator's binary serializer over
// the codec): any bytes decode into the record or are refused, and what
// decodes encodes into bytes that decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "component/statistics/records.h"
#include "qel/modules/binary_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::stat::ProtoRawDataStatistics record;
  const auto* descriptor = ozu::GetSerObjDescriptor<qel::stat::ProtoRawDataStatistics>();
  if (qel::codec::Decode(data, size, descriptor, &record) != ozu::result::kOk) return 0;
  std::vector<std::uint8_t> again;
  if (qel::codec::Encode(&record, descriptor, &again) != ozu::result::kOk) std::abort();
  qel::stat::ProtoRawDataStatistics back;
  if (qel::codec::Decode(again.data(), again.size(), descriptor, &back) != ozu::result::kOk)
    std::abort();
  return 0;
}
