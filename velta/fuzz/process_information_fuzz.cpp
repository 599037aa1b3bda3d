// Process-information records as the sensor driver answers them: no read may
// leave the record, whatever its (length, offset) pairs say.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "velta/sensor_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> record(data, data + size);
  try {
    VELTA::BL::Kernel::DecodeProcessInformation(record);
  } catch (const std::exception&) {
  }
  return 0;
}
