// The host's identity as a sensor: 16 bytes that survive a reinstallation of
// the product. A Hyper-V guest's virtual machine id, else the firmware's
// system UUID, else a digest of the machine's domain SID and DNS name; the
// installation id when the administrator asks for it. Never fails: the worst
// answer is the all-zero GUID.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/guid.h"

namespace VELTA {

enum class VmType : int { kNone = 0, kVirtualPc = 1, kVmware = 2, kVirtualBox = 3, kHyperV = 4 };

GUID SensorId();

// The sensor id's steps as both the main service and the server agent take
// them: `firmware_label` names the firmware UUID in its log line, `log` gets
// each line with its level. nullopt when the machine SID cannot be derived
// (that failure is logged); other failures raise.
using SensorIdLog = std::function<void(int level, const std::string& text)>;
std::optional<GUID> ComputeSensorId(const char* firmware_label, const SensorIdLog& log);

VmType GetVmType();
bool IsHyperVGuest();
bool IsVirtualPcGuest();
bool IsVmwareGuest();
bool IsVirtualBoxGuest();
GUID GetHyperVVirtualMachineId();

// The RawSMBIOSData blob; raises "GetSystemFirmwareTable failed." when the
// firmware gives none.
std::vector<std::uint8_t> GetSmbiosTable();
// The BIOS area of systems without firmware tables: not readable here.
std::vector<std::uint8_t> ReadLegacyBiosArea();
// The type-1 structure's UUID bytes, as they are. Raises "Cannot get
// firmware." or "FindSystemData failed.".
GUID GetSmbiosSystemUuid();
GUID SmbiosSystemUuid(const std::vector<std::uint8_t>& blob);

struct SmbiosStructure {
  std::uint8_t type = 0;
  std::uint8_t length = 0;
  std::uint16_t handle = 0;
  std::vector<std::uint8_t> formatted;  // after the 4-byte header
  std::vector<std::string> strings;
};
std::vector<SmbiosStructure> ParseSmbiosStructures(const std::uint8_t* begin,
                                                   const std::uint8_t* end);

struct Baseboard {
  std::string manufacturer;
  std::string product;
  std::string version;
  std::string serial_number;
  std::string asset_tag;
  std::uint8_t feature_flags = 0;
  std::string location_in_chassis;
  std::uint16_t chassis_handle = 0;
  std::uint8_t board_type = 1;
  std::vector<std::uint16_t> contained_handles;
};
// Raises "invalid size" for a type-2 structure too short for its version.
std::vector<Baseboard> GetBaseboards(const std::vector<SmbiosStructure>& structures,
                                     std::uint16_t version);
// Manufacturer and product of the main board; empty when there is none.
std::pair<std::string, std::string> SelectBaseboard(const std::vector<Baseboard>& boards);
std::pair<std::string, std::string> GetBaseboardVendor(const std::vector<std::uint8_t>& blob);

// The machine SID's three sub-authorities from SAM (value V) and four zeros.
std::vector<std::uint8_t> GetMachineSidBytes();
GUID GetMachineSidSensorId();

}  // namespace VELTA
