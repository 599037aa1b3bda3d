/*
 * Works out a host id by trying sources in a fixed order and reports each step through a log
 * callback that the caller supplies. ComputeSensorId holds the chain; SensorId wraps it so that a
 * failure becomes the zero GUID. The SMBIOS blob is read along two paths: SmbiosSystemUuid walks
 * the raw bytes for the system UUID, while GetBaseboardVendor parses structures, turns them into
 * boards and picks one, which IsHyperVGuest needs. Helpers signal failure by throwing or by a zero
 * GUID, and the chain treats both as a reason to try the next source. No id is cached, so each
 * call reads the registry and firmware again.
 */
#include "velta/sensor_id.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/base/error.h"
#include "platform/base/firmware.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "tool/crypt/encryption.h"
#include "tool/system/error.h"
#include "tool/system/winreg.h"
#include "velta/detail/settings_log.h"
#include "velta/registry_const_provider.h"

namespace VELTA {

namespace {

namespace reg = platform::registry;

std::string Text(const GUID& guid) {
  return platform::FormatGuidA(guid, platform::GuidFormat::kPlainLower);
}

// Zero means "no id" here: GetHyperVVirtualMachineId returns it on failure, and firmware may
// report it as its UUID.
bool IsZero(const GUID& guid) {
  return platform::GuidToBytes(guid) == platform::GuidToBytes(GUID{});
}

// SMBIOS uses an all-FF UUID for a system whose id was not set. Many hosts could share it, so it
// must not become a sensor id.
const GUID& AllOnes() {
  static const GUID ones = *platform::ParseGuid(L"ffffffff-ffff-ffff-ffff-ffffffffffff");
  return ones;
}

// SMBIOS words are little-endian: the bytes 34 12 give 0x1234.
std::uint16_t U16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// SMBIOS numbers strings from 1 and uses 0 for "no string": index 2 is strings[1]. An index past
// the set also gives an empty string.
std::string StringAt(const SmbiosStructure& s, std::uint8_t index) {
  if (index == 0 || index > s.strings.size()) return std::string();
  return s.strings[index - 1];
}

// The machine SID's sub-authorities and a digest of the upper-case DNS name,
// digested together.
GUID MachineSidSensorId() {
  std::vector<std::uint8_t> input = GetMachineSidBytes();
  // Upper-casing keeps the id unchanged when only the case of the name changes. A real rename of
  // the host gives a different id from this source.
  const std::string name = platform::WideToMultiByte(
      platform::CP_UTF8, platform::ToUpper(platform::GetComputerDnsName()));
  std::uint8_t digest[16];
  tool::crypt::md5::Digest(digest, name.data(), name.size());
  // The input is now 32 bytes: 16 from the SID part and 16 from the name digest. The digest is
  // copied in before the next call overwrites the same buffer.
  input.insert(input.end(), digest, digest + 16);
  tool::crypt::md5::Digest(digest, input.data(), input.size());
  return platform::GuidFromBytes(digest);
}

}  // namespace

std::optional<GUID> ComputeSensorId(const char* firmware_label, const SensorIdLog& log) {
  // Decided before the try block, so an exception from here reaches the caller instead of falling
  // through to the hardware sources.
  if (RegistryConstProvider::IsUniqueSensorIdEnabled())
    return RegistryConstProvider::GetInstallId();
  const VmType type = GetVmType();
  log(500, "SensorId: VMType: " + std::to_string(static_cast<int>(type)));
  // An exception from the firmware only ends this block; the machine SID is still tried below.
  try {
    if (type == VmType::kHyperV) {
      const GUID id = GetHyperVVirtualMachineId();
      log(500, "SensorId: hyperV: " + Text(id));
      if (!IsZero(id)) return id;
    }
    const GUID bios = GetSmbiosSystemUuid();
    log(500, std::string("SensorId: ") + firmware_label + ": " + Text(bios));
    // Both filler values are refused, and control then falls to the machine SID without an
    // exception.
    if (!IsZero(bios) && platform::GuidToBytes(bios) != platform::GuidToBytes(AllOnes()))
      return bios;
  } catch (const std::exception& e) {
    log(300, std::string("SensorId: failed to get machine id: ") + e.what());
  }
  GUID sid;
  try {
    sid = MachineSidSensorId();
  } catch (const std::exception& e) {
    log(200, std::string("Unable to get machine SID from SAM: ") + e.what());
    return std::nullopt;
  }
  log(500, "SensorId: machine sid: " + Text(sid));
  return sid;
}

GUID SensorId() {
  try {
    const auto id = ComputeSensorId(
        "bios", [](int level, const std::string& text) { VELTA_BL_LOG(level) << text; });
    if (id) return *id;
    VELTA_BL_LOG(200) << "SensorId: cannot get sensor id: no machine SID";
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SensorId: cannot get sensor id: " << e.what();
  }
  return GUID{};
}

// An exception from a probe counts as "no virtual machine". A Hyper-V guest whose SMBIOS table
// cannot be read is therefore reported as kNone.
VmType GetVmType() {
  try {
    if (IsHyperVGuest()) return VmType::kHyperV;
    if (IsVirtualPcGuest()) return VmType::kVirtualPc;
    if (IsVmwareGuest()) return VmType::kVmware;
    if (IsVirtualBoxGuest()) return VmType::kVirtualBox;
  } catch (const std::exception&) {
  }
  return VmType::kNone;
}

bool IsHyperVGuest() {
  // CPUID leaf 0x40000000 gives the hypervisor's vendor signature in EBX, ECX and EDX. Its twelve
  // characters have no terminating NUL, hence the memcmp.
  auto regs = platform::Cpuid(0x40000000);
  if (!regs) return false;
  char vendor[12];
  std::memcpy(vendor, &(*regs)[1], 4);
  std::memcpy(vendor + 4, &(*regs)[2], 4);
  std::memcpy(vendor + 8, &(*regs)[3], 4);
  if (std::memcmp(vendor, "Microsoft Hv", 12) != 0) return false;
  // A physical Windows host running Hyper-V shows the same CPUID signature, so the baseboard must
  // also name a virtual machine.
  const auto board = GetBaseboardVendor(GetSmbiosTable());
  return board.first == "Microsoft Corporation" && board.second == "Virtual Machine";
}

// The Virtual PC and VMware probes are instructions that fault outside those
// hypervisors (an unhandled fault here would end the process), and the
// VirtualBox device does not exist on this system: none of them is a guest.
bool IsVirtualPcGuest() {
  return false;
}
bool IsVmwareGuest() {
  return false;
}
bool IsVirtualBoxGuest() {
  return false;
}

GUID GetHyperVVirtualMachineId() {
  try {
    // The 64-bit view is asked for explicitly, because a 32-bit process would otherwise be
    // redirected to its own copy of SOFTWARE.
    winapi::scoped_reg_key key(winapi::reg_open_key_checked(
        HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Virtual Machine\\Guest\\Parameters",
        reg::KEY_READ | reg::KEY_WOW64_64KEY));
    bool found = false;
    const std::wstring text = winapi::reg_query_value(key, L"VirtualMachineId", found);
    if (text.empty()) {
      VELTA_BL_LOG(200) << "VirtualMachineId is empty";
      return GUID{};
    }
    auto guid = platform::ParseGuid(text);
    // Caught by the handler below, which logs the bad text and returns the zero GUID, so the chain
    // goes on to the firmware UUID.
    if (!guid) throw std::runtime_error("invalid VirtualMachineId: " + platform::WideToAnsi(text));
    return *guid;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "unable to get VirtualMachineId: " << e.what();
    return GUID{};
  }
}

std::vector<std::uint8_t> GetSmbiosTable() {
  const UINT size =
      platform::GetSystemFirmwareTable(platform::kFirmwareProviderRsmb, 0, nullptr, 0);
  if (size == 0) throw std::runtime_error("GetSystemFirmwareTable failed.");
  std::vector<std::uint8_t> blob(size);
  // The first call only asked for the size. A different size now means a failed or changed read,
  // and a partly filled blob is not returned.
  if (platform::GetSystemFirmwareTable(platform::kFirmwareProviderRsmb, 0, blob.data(), size) !=
      size)
    throw std::runtime_error("GetSystemFirmwareTable failed.");
  return blob;
}

std::vector<std::uint8_t> ReadLegacyBiosArea() {
  return {};
}

GUID GetSmbiosSystemUuid() {
  std::vector<std::uint8_t> blob;
  // A failed read leaves the blob empty, so callers see "Cannot get firmware." from
  // SmbiosSystemUuid instead of the read's own error.
  try {
    blob = GetSmbiosTable();
  } catch (const std::exception&) {
  }
  return SmbiosSystemUuid(blob);
}

// Every read stays inside the blob: a structure, string set or UUID that
// would run past it ends the walk. A type-1 structure too short to hold its
// UUID (before SMBIOS 2.1) has none.
GUID SmbiosSystemUuid(const std::vector<std::uint8_t>& blob) {
  if (blob.empty()) throw std::runtime_error("Cannot get firmware.");
  if (blob.size() < 8) throw std::runtime_error("FindSystemData failed.");
  // The blob starts with an 8-byte header whose last four bytes are the table length,
  // little-endian. The top byte is cast before the shift because 0x80 << 24 does not fit in an
  // int.
  const std::uint32_t length =
      blob[4] | (blob[5] << 8) | (blob[6] << 16) | (static_cast<std::uint32_t>(blob[7]) << 24);
  // The smaller of the two sizes wins: with a 108-byte blob and a stated length of 200, end is
  // 108, not 208.
  const std::size_t end = std::min<std::size_t>(blob.size(), std::size_t{8} + length);
  std::size_t at = 8;
  while (true) {
    if (at + 4 > end) throw std::runtime_error("FindSystemData failed.");
    const std::uint8_t type = blob[at];
    const std::uint8_t formatted = blob[at + 1];
    if (type == 1) {
      // The UUID takes 16 bytes from offset 8 of the structure, so 24 bytes must be present.
      if (formatted < 24 || at + 24 > end) throw std::runtime_error("FindSystemData failed.");
      return platform::GuidFromBytes(&blob[at + 8]);
    }
    // The length counts the 4-byte header itself, so a smaller value is malformed; zero would not
    // move the walk past the structure.
    if (formatted < 4) throw std::runtime_error("FindSystemData failed.");
    at += formatted;
    // The string set ends at a double NUL.
    while (true) {
      if (at + 1 >= end) throw std::runtime_error("FindSystemData failed.");
      if (blob[at] == 0 && blob[at + 1] == 0) break;
      ++at;
    }
    // For the strings "A" and "B" the bytes are A 0 B 0 0: the scan stops at the fourth byte, and
    // this steps over both NULs to the next structure.
    at += 2;
  }
}

std::vector<SmbiosStructure> ParseSmbiosStructures(const std::uint8_t* begin,
                                                   const std::uint8_t* end) {
  std::vector<SmbiosStructure> out;
  const std::uint8_t* at = begin;
  // Every pass that continues moves on by at least the four header bytes, so the loop ends for any
  // input.
  while (end - at >= 4) {
    SmbiosStructure s;
    s.type = at[0];
    s.length = at[1];
    s.handle = U16(at + 2);
    // Type 127 is the SMBIOS end-of-table marker; it is not added to the result.
    if (s.type == 127) break;
    at += 4;
    const std::size_t body = static_cast<std::uint8_t>(s.length - 4);
    if (static_cast<std::size_t>(end - at) < body) continue;
    s.formatted.assign(at, at + body);
    at += body;
    // A structure without strings still carries two NULs. Otherwise strings are read up to an
    // empty one, whose NUL is skipped afterwards.
    if (end - at >= 2 && at[0] == 0 && at[1] == 0) {
      at += 2;
    } else {
      while (at < end && *at != 0) {
        const std::uint8_t* nul = std::find(at, end, 0);
        s.strings.emplace_back(reinterpret_cast<const char*>(at), nul - at);
        at = nul == end ? end : nul + 1;
      }
      if (at < end) ++at;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Baseboard> GetBaseboards(const std::vector<SmbiosStructure>& structures,
                                     std::uint16_t version) {
  std::vector<Baseboard> out;
  // The version is packed as major and minor bytes, so 0x0204 is 2.4. Sizes and offsets here
  // exclude the 4-byte header.
  const std::size_t needed = version < 0x0204 ? 4 : 11;
  for (const auto& s : structures) {
    if (s.type != 2) continue;
    if (s.formatted.size() < needed) throw std::runtime_error("invalid size");
    // Before 2.4 only the first four bytes are copied and the rest stays zero: no asset tag, no
    // flags, board type 1. With several such boards SelectBaseboard finds none.
    std::uint8_t block[11] = {};
    std::copy_n(s.formatted.begin(), needed, block);
    Baseboard b;
    b.manufacturer = StringAt(s, block[0]);
    b.product = StringAt(s, block[1]);
    b.version = StringAt(s, block[2]);
    b.serial_number = StringAt(s, block[3]);
    b.asset_tag = StringAt(s, block[4]);
    b.feature_flags = block[5];
    b.location_in_chassis = StringAt(s, block[6]);
    b.chassis_handle = U16(block + 7);
    b.board_type = block[9] >= 1 && block[9] <= 12 ? block[9] : 1;
    const std::size_t count = block[10];
    if (count != 0) {
      // Each contained handle adds two bytes, so three handles need exactly 17. Any other size
      // ends the list, keeping the boards already read.
      if (s.formatted.size() != 11 + 2 * count) break;
      for (std::size_t i = 0; i < count; ++i)
        b.contained_handles.push_back(U16(s.formatted.data() + 11 + 2 * i));
    }
    out.push_back(std::move(b));
  }
  return out;
}

// A single board is taken without looking at its flags or type. Among several, the first with
// feature bit 0 (motherboard) and type 10 wins, and one named model is also accepted with type 1.
std::pair<std::string, std::string> SelectBaseboard(const std::vector<Baseboard>& boards) {
  if (boards.empty()) return {};
  if (boards.size() == 1) return {boards[0].manufacturer, boards[0].product};
  for (const auto& b : boards) {
    if ((b.feature_flags & 1) && b.board_type == 10) return {b.manufacturer, b.product};
  }
  for (const auto& b : boards) {
    if (b.manufacturer == "Microsoft Corporation" && b.product == "Surface Pro 4" &&
        (b.feature_flags & 1) && b.board_type == 1)
      return {b.manufacturer, b.product};
  }
  return {};
}

std::pair<std::string, std::string> GetBaseboardVendor(const std::vector<std::uint8_t>& blob) {
  if (blob.size() < 8) return {};
  const std::uint8_t major = blob[1];
  const std::uint8_t minor = blob[2];
  // Only SMBIOS 2.x and 3.0 to 3.4 are interpreted. Another version gives empty names, so
  // IsHyperVGuest answers no.
  if (!(major == 2 || (major == 3 && minor <= 4))) return {};
  const std::uint32_t length =
      blob[4] | (blob[5] << 8) | (blob[6] << 16) | (static_cast<std::uint32_t>(blob[7]) << 24);
  const std::uint8_t* begin = blob.data() + 8;
  const std::uint8_t* end = begin + std::min<std::size_t>(length, blob.size() - 8);
  return SelectBaseboard(GetBaseboards(ParseSmbiosStructures(begin, end),
                                       static_cast<std::uint16_t>((major << 8) | minor)));
}

std::vector<std::uint8_t> GetMachineSidBytes() {
  // By default Windows lets only the SYSTEM account read below this key; under another account the
  // open throws.
  winapi::scoped_reg_key key(winapi::reg_open_key_checked(
      HKEY_LOCAL_MACHINE, L"SAM\\SAM\\Domains\\Account", reg::KEY_READ));
  std::vector<BYTE> value;
  if (LONG rc = reg::QueryBinaryValue(key, L"V", &value); rc != ERROR_SUCCESS)
    throw winapi::last_error(static_cast<DWORD>(rc), __LINE__, __FILE__);
  if (value.size() <= 12) throw std::runtime_error("machine Sid is invalid");
  std::vector<std::uint8_t> out(value.end() - 12, value.end());
  // The zero padding is part of the hashed input, so changing it would change every id derived
  // from the SID.
  out.resize(16, 0);
  return out;
}

// Logs to the service log and rethrows. ComputeSensorId calls the inner function directly, because
// it reports through its caller's log.
GUID GetMachineSidSensorId() {
  try {
    return MachineSidSensorId();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to get machine SID from SAM: " << e.what();
    throw;
  }
}

}  // namespace VELTA
