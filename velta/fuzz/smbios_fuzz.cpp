// SMBIOS blobs as the firmware-table call returns them: no read may leave
// the blob, whatever its lengths and strings say.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "velta/sensor_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> blob(data, data + size);
  try {
    VELTA::SmbiosSystemUuid(blob);
  } catch (const std::exception&) {
  }
  try {
    VELTA::GetBaseboardVendor(blob);
  } catch (const std::exception&) {
  }
  auto structures = VELTA::ParseSmbiosStructures(data, data + size);
  try {
    VELTA::GetBaseboards(structures, 0x0208);
  } catch (const std::exception&) {
  }
  return 0;
}
