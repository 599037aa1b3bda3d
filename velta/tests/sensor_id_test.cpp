// The sensor identity over hand-built SMBIOS tables, the SAM seed and the
// host's own firmware where it is readable.
#include "velta/sensor_id.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/firmware.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/sid.h"

namespace VELTA {
namespace {

namespace reg = platform::registry;
using Bytes = std::vector<std::uint8_t>;

// One structure: header, formatted bytes, strings (empty set: double NUL).
Bytes Structure(std::uint8_t type, const Bytes& formatted, const std::vector<std::string>& strings,
                std::uint16_t handle = 0) {
  // The length byte counts the four header bytes and the formatted area but not the strings.
  // SystemStructure passes 21 formatted bytes, so it reads 25 (0x19). The handle is stored low
  // byte first.
  Bytes out = {type, static_cast<std::uint8_t>(4 + formatted.size()),
               static_cast<std::uint8_t>(handle), static_cast<std::uint8_t>(handle >> 8)};
  out.insert(out.end(), formatted.begin(), formatted.end());
  for (const auto& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  if (strings.empty()) out.push_back(0);
  // This NUL closes the string set after the last string's own: {"V"} gives 'V', 0, 0.
  out.push_back(0);
  return out;
}

// The first three UUID fields are stored little-endian, so 33 22 11 00 reads as 00112233 and 55 44
// as 4455. The last eight bytes keep their order.
const Bytes kUuid = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// A type-1 structure of SMBIOS 2.1 or later (formatted area of 0x19 bytes).
Bytes SystemStructure(const Bytes& uuid = kUuid) {
  // Each byte is a 1-based index into the strings passed below, so 2 names "Box".
  Bytes formatted = {1, 2, 3, 4};  // manufacturer, product, version, serial
  formatted.insert(formatted.end(), uuid.begin(), uuid.end());
  formatted.push_back(6);  // wake-up type
  return Structure(1, formatted, {"Maker", "Box", "1.0", "S1"});
}

Bytes Baseboard(const std::string& maker, const std::string& product, std::uint8_t flags,
                std::uint8_t type) {
  // An index of 0 means no string. Bit 0 of the flags marks the hosting motherboard, and the last
  // byte is the number of contained handles, none here. That makes eleven formatted bytes, just
  // enough for version 2.4 and later.
  return Structure(2, {1, 2, 0, 0, 0, flags, 0, 0, 0, type, 0}, {maker, product});
}

Bytes Blob(std::uint8_t major, std::uint8_t minor, const std::vector<Bytes>& structures) {
  Bytes table;
  for (const auto& s : structures) table.insert(table.end(), s.begin(), s.end());
  // The table length excludes the eight header bytes and goes into bytes 4 to 7, low byte first.
  // The version sits in bytes 1 and 2, which other tests patch or read directly.
  const auto n = static_cast<std::uint32_t>(table.size());
  Bytes blob = {0,
                major,
                minor,
                0,
                static_cast<std::uint8_t>(n),
                static_cast<std::uint8_t>(n >> 8),
                static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 24)};
  blob.insert(blob.end(), table.begin(), table.end());
  return blob;
}

std::string UuidText(const GUID& guid) {
  return platform::FormatGuidA(guid, platform::GuidFormat::kPlainLower);
}

// --- system UUID -------------------------------------------------------------

struct UuidCase {
  const char* name;
  Bytes blob;
  const char* uuid;  // null: an error
};

class SystemUuidTest : public ::testing::TestWithParam<UuidCase> {};

TEST_P(SystemUuidTest, FindsTheTypeOneUuidInsideTheBlob) {
  const UuidCase& c = GetParam();
  // A null expectation selects the error branch, where the lookup must throw instead of returning
  // a zero GUID.
  if (c.uuid == nullptr) {
    EXPECT_THROW(SmbiosSystemUuid(c.blob), std::runtime_error);
  } else {
    EXPECT_EQ(UuidText(SmbiosSystemUuid(c.blob)), c.uuid);
  }
}

Bytes Truncated(Bytes blob, std::size_t drop) {
  // The length in the header keeps its old value, so the blob then claims more than it holds. The
  // drop must not exceed the blob's size, or the unsigned subtraction wraps.
  blob.resize(blob.size() - drop);
  return blob;
}

// The names become part of the test names, so they must be unique and alphanumeric. In
// UuidCutByTheEnd the 43-byte structure keeps 23 bytes while its UUID ends at byte 24: just the
// last UUID byte is missing.
INSTANTIATE_TEST_SUITE_P(
    Blobs, SystemUuidTest,
    ::testing::Values(
        UuidCase{"AfterBios",
                 Blob(2, 8, {Structure(0, {1, 2, 0, 0}, {"Vendor", "1.2"}), SystemStructure(),
                             Structure(127, {}, {})}),
                 "00112233-4455-6677-8899-aabbccddeeff"},
        UuidCase{"First", Blob(3, 2, {SystemStructure()}), "00112233-4455-6677-8899-aabbccddeeff"},
        UuidCase{"Empty", Bytes{}, nullptr},
        UuidCase{"HeaderOnly", Bytes{0, 2, 8, 0, 0, 0, 0, 0}, nullptr},
        UuidCase{"NoSystemStructure", Blob(2, 8, {Structure(0, {1, 2, 0, 0}, {"V"})}), nullptr},
        // SMBIOS 2.0: a type-1 structure of 8 formatted bytes has no UUID.
        UuidCase{"ShortSystemStructure", Blob(2, 0, {Structure(1, {1, 2, 3, 4}, {"M", "P"})}),
                 nullptr},
        UuidCase{"UuidCutByTheEnd", Truncated(Blob(2, 8, {SystemStructure()}), 20), nullptr},
        UuidCase{"StringsWithoutNul",
                 Truncated(Blob(2, 8, {Structure(0, {1, 0, 0, 0}, {"Vendor"})}), 2), nullptr},
        UuidCase{"LengthBeyondTheBlob",
                 [] {
                   Bytes b = Blob(2, 8, {Structure(0, {1, 0, 0, 0}, {"Vendor"})});
                   // With the next line this sets the low half of the table length to 0xffff, so
                   // the header announces 65535 bytes where 16 follow.
                   b[4] = 0xff;
                   b[5] = 0xff;
                   return b;
                 }(),
                 nullptr},
        UuidCase{"ZeroLengthStructure", Blob(2, 8, {Bytes{0, 0, 0, 0, 0, 0}}), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- structures and baseboards -------------------------------------------------

TEST(Smbios, ParsesStructuresStringsAndStopsAtTheEnd) {
  Bytes table = Structure(0, {1, 2, 0, 0}, {"Vendor", "1.2"}, 0x10);
  // A structure without strings still ends in two NULs. The parser has to step over both, or the
  // next header would be read one byte early.
  const Bytes none = Structure(4, {9, 9}, {}, 0x11);
  table.insert(table.end(), none.begin(), none.end());
  table.insert(table.end(), {0xAA, 0xBB});  // 1 to 3 bytes left: no header, no error
  auto parsed = ParseSmbiosStructures(table.data(), table.data() + table.size());
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].handle, 0x10);
  EXPECT_EQ(parsed[0].strings, (std::vector<std::string>{"Vendor", "1.2"}));
  EXPECT_EQ(parsed[1].formatted, (Bytes{9, 9}));
  EXPECT_TRUE(parsed[1].strings.empty());

  // The type-127 structure ends the table and is not returned itself. The structure behind it is
  // well formed, so an empty result shows that parsing stopped and did not fail.
  Bytes ended = Structure(127, {}, {});
  const Bytes after = Structure(0, {1, 0, 0, 0}, {"Hidden"});
  ended.insert(ended.end(), after.begin(), after.end());
  EXPECT_TRUE(ParseSmbiosStructures(ended.data(), ended.data() + ended.size()).empty());
}

TEST(Smbios, HostingMotherboardIsSelectedWhereverItStands) {
  // The riser comes first with flags 0 and the main board second with flag bit 0 set, so taking
  // the first board would give the wrong pair.
  const Bytes blob = Blob(2, 8,
                          {Baseboard("Riser Inc", "R1", 0, 3), Baseboard("Board Co", "Main", 1, 10),
                           Structure(127, {}, {})});
  EXPECT_EQ(GetBaseboardVendor(blob), (std::pair<std::string, std::string>{"Board Co", "Main"}));
  // SMBIOS 3.5 and later: the board is not read.
  Bytes later = blob;
  // Only the version bytes change, to 3.5. The boards are still in the table, so the version alone
  // accounts for the empty pair.
  later[1] = 3;
  later[2] = 5;
  EXPECT_EQ(GetBaseboardVendor(later), (std::pair<std::string, std::string>{}));
}

TEST(Smbios, BaseboardRecordsAndTheirLimits) {
  // Before 2.4 four formatted bytes are enough; later, eleven are needed.
  const Bytes shortboard = Structure(2, {1, 2, 0, 0}, {"Old", "Board"});
  auto parsed = ParseSmbiosStructures(shortboard.data(), shortboard.data() + shortboard.size());
  // The version is passed as major in the high byte and minor in the low byte: 0x0203 is 2.3.
  auto boards = GetBaseboards(parsed, 0x0203);
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].manufacturer, "Old");
  // Four formatted bytes hold no type field, so 1, the SMBIOS value for an unknown board, is
  // filled in.
  EXPECT_EQ(boards[0].board_type, 1);
  EXPECT_THROW(GetBaseboards(parsed, 0x0204), std::runtime_error);

  // Contained handles must fill the structure exactly; a board that does not
  // ends the list, keeping the boards before it.
  Bytes table = Structure(2, {1, 0, 0, 0, 0, 1, 0, 0, 0, 99, 2, 0x01, 0x00, 0x02, 0x00}, {"A"});
  // The count says two handles, which needs 11 + 2 * 2 = 15 formatted bytes, but there are 13. The
  // first board has all 15 and yields the handles 1 and 2.
  const Bytes bad = Structure(2, {1, 0, 0, 0, 0, 1, 0, 0, 0, 10, 2, 0x01, 0x00}, {"B"});
  // This board is valid, so its absence from the result tells ending the list apart from skipping
  // the bad entry.
  const Bytes third = Baseboard("C", "c", 1, 10);
  table.insert(table.end(), bad.begin(), bad.end());
  table.insert(table.end(), third.begin(), third.end());
  parsed = ParseSmbiosStructures(table.data(), table.data() + table.size());
  boards = GetBaseboards(parsed, 0x0208);
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].contained_handles, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(boards[0].board_type, 1);  // 99 is no board type
  EXPECT_EQ(SelectBaseboard({}), (std::pair<std::string, std::string>{}));
}

// --- the identity ----------------------------------------------------------------

class SensorIdTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    // The folder setting outlives the fixture object. Left set, it would also redirect
    // HostFirmware, which has to read the real host's tables.
    platform::testing::SetFirmwareTablesFolder(std::nullopt);
    HostRootTest::TearDown();
  }
  // The firmware export of a host with this structure table.
  void Firmware(const std::vector<Bytes>& structures) {
    const auto folder = host_root() / "dmi";
    std::filesystem::create_directories(folder);
    // A 31-byte entry point with the "_SM_" anchor, where bytes 6 and 7 give version 2.8. The DMI
    // file gets the bare structures, without the eight-byte header that Blob adds.
    Bytes entry(0x1F, 0);
    std::copy_n("_SM_", 4, entry.begin());
    entry[6] = 2;
    entry[7] = 8;
    Bytes table;
    for (const auto& s : structures) table.insert(table.end(), s.begin(), s.end());
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the folder is put in use. Opening truncates, so a second call in one test replaces
    // the earlier table.
    std::ofstream(folder / "smbios_entry_point", std::ios::binary)
        .write(reinterpret_cast<const char*>(entry.data()), entry.size());
    std::ofstream(folder / "DMI", std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()), table.size());
    platform::testing::SetFirmwareTablesFolder(folder);
  }
  // SAM's V value ends with the machine domain's three sub-authorities.
  void SeedSam() {
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SAM\\SAM\\Domains\\Account", 0,
                                  reg::KEY_ALL_ACCESS, &key, nullptr),
              ERROR_SUCCESS);
    // The filler makes the value 52 bytes long with the twelve that follow, and reading
    // sub-authorities from anywhere but the end would pick up 0x5A bytes.
    Bytes v(40, 0x5A);
    for (DWORD sub : platform::security::MachineDomainSid().sub_authorities) {
      // 21 is the fixed leading sub-authority of a machine domain SID and is not part of the
      // stored tail. The others are written low byte first: 0x01020304 becomes 04 03 02 01.
      if (sub == 21) continue;
      for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(sub >> (8 * i)));
    }
    reg::SetBinaryValue(key, L"V", v);
    reg::RegCloseKey(key);
  }
  // md5sum of the bytes, as a GUID read from its 16 bytes.
  std::string Md5sum(const Bytes& bytes) {
    const auto file = host_root() / "md5.in";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    FILE* pipe = ::popen(("md5sum " + file.string()).c_str(), "r");
    char hex[33] = {};
    // Reads just the 32 hex digits that md5sum prints before the file name; the zeroed 33rd char
    // ends the string. A failure gives an empty string, which the caller detects by its size.
    if (pipe == nullptr || std::fread(hex, 1, 32, pipe) != 32) return {};
    ::pclose(pipe);
    return hex;
  }
};

TEST_F(SensorIdTest, FirmwareUuidIsTheId) {
  // The baseboard stands first, so the lookup has to pass over another type to reach the UUID.
  Firmware({Baseboard("Board Co", "Main", 1, 10), SystemStructure(), Structure(127, {}, {})});
  EXPECT_EQ(UuidText(SensorId()), "00112233-4455-6677-8899-aabbccddeeff");
}

// All-zero and all-ones firmware UUIDs are placeholders: the SAM digest is
// the id, as md5sum computes it from the SID bytes and MD5(upper-case name).
TEST_F(SensorIdTest, PlaceholderUuidFallsBackToTheMachineSid) {
  // The SAM value must exist before the SID bytes are read, since they come from it.
  SeedSam();
  Bytes m = GetMachineSidBytes();
  ASSERT_EQ(m.size(), 16u);
  std::string name = platform::WideToMultiByte(platform::CP_UTF8,
                                               platform::ToUpper(platform::GetComputerDnsName()));
  const std::string d = Md5sum(Bytes(name.begin(), name.end()));
  ASSERT_EQ(d.size(), 32u) << "md5sum is not available";
  // Each pair of hex digits becomes one byte, "3f" giving 63. The 16 digest bytes follow the 16
  // SID bytes, so the final MD5 runs over 32 bytes.
  for (std::size_t i = 0; i < 32; i += 2) m.push_back(std::stoi(d.substr(i, 2), nullptr, 16));
  const std::string expected = Md5sum(m);
  Bytes digest;
  for (std::size_t i = 0; i < 32; i += 2)
    digest.push_back(std::stoi(expected.substr(i, 2), nullptr, 16));
  const std::string expected_guid = UuidText(platform::GuidFromBytes(digest.data()));

  for (const Bytes& placeholder : {Bytes(16, 0), Bytes(16, 0xFF)}) {
    Firmware({SystemStructure(placeholder)});
    EXPECT_EQ(UuidText(SensorId()), expected_guid);
  }
  // A table without any system structure must take the same fallback as a placeholder UUID. The id
  // is computed anew on each call here, as the firmware changes in between.
  Firmware({});
  EXPECT_EQ(UuidText(SensorId()), expected_guid);
}

TEST_F(SensorIdTest, HostNameCaseDoesNotChangeTheSidId) {
  SeedSam();
  Firmware({});
  // Starts from the current identity so that only the computer name differs between the two ids.
  auto identity = platform::GetOsIdentity();
  identity.computer_name = L"Ws-One";
  platform::SetOsIdentity(identity);
  const std::string mixed = UuidText(GetMachineSidSensorId());
  identity.computer_name = L"WS-ONE";
  platform::SetOsIdentity(identity);
  EXPECT_EQ(UuidText(GetMachineSidSensorId()), mixed);
}

TEST_F(SensorIdTest, NoSourceGivesTheZeroGuid) {
  Firmware({});
  EXPECT_EQ(UuidText(SensorId()), "00000000-0000-0000-0000-000000000000");  // no SAM value
  HKEY key = nullptr;
  reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SAM\\SAM\\Domains\\Account", 0, reg::KEY_ALL_ACCESS,
                      &key, nullptr);
  // Twelve bytes would hold three sub-authorities and nothing before them, yet the value is
  // refused and the id stays zero.
  reg::SetBinaryValue(key, L"V", Bytes(12, 1));  // too short for a SID
  reg::RegCloseKey(key);
  EXPECT_EQ(UuidText(SensorId()), "00000000-0000-0000-0000-000000000000");
}

TEST_F(SensorIdTest, UniqueIdSwitchUsesTheInstallationIdWithoutFirmware) {
  Firmware({SystemStructure()});
  HKEY key = nullptr;
  reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment", 0,
                      reg::KEY_ALL_ACCESS, &key, nullptr);
  reg::SetDwordValue(key, L"EnableUniqueSensorId", 1);
  reg::RegCloseKey(key);
  // The switch rules out the firmware UUID even though a valid one is present; with no
  // installation id the result is zero, not a fallback.
  EXPECT_EQ(UuidText(SensorId()), "00000000-0000-0000-0000-000000000000");
  reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install", 0,
                      reg::KEY_ALL_ACCESS, &key, nullptr);
  reg::SetStringValue(key, L"InstallID", L"6b29fc40-ca47-1067-b31d-00dd010662da");
  reg::RegCloseKey(key);
  EXPECT_EQ(UuidText(SensorId()), "6b29fc40-ca47-1067-b31d-00dd010662da");
}

// The host's own firmware, where the kernel exports it: the UUID dmidecode
// reads (SMBIOS 2.6 and later store the first three fields little-endian).
TEST(HostFirmware, SystemUuidEqualsDmidecode) {
  FILE* pipe = ::popen("dmidecode -s system-uuid 2>/dev/null", "r");
  char text[64] = {};
  const bool read = pipe != nullptr && std::fgets(text, sizeof text, pipe) != nullptr;
  // pclose waits for the command and returns its status. A missing dmidecode makes the shell exit
  // non-zero, which leads to the skip below.
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  std::vector<std::uint8_t> blob;
  try {
    blob = GetSmbiosTable();
  } catch (const std::exception&) {
  }
  // The size check comes first because the version bytes are indexed after it; a failed table read
  // leaves the blob empty and ends here. Version 2.5 is skipped, 2.6 and 3.0 are compared.
  if (!read || status != 0 || blob.size() < 3 || blob[1] < 2 || (blob[1] == 2 && blob[2] < 6))
    GTEST_SKIP() << "firmware tables or dmidecode not available";
  std::string want(text);
  while (!want.empty() && (want.back() == '\n' || want.back() == ' ')) want.pop_back();
  // The cast matters because tolower is undefined for negative char values.
  for (auto& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(UuidText(GetSmbiosSystemUuid()), want);
}

}  // namespace
}  // namespace VELTA
