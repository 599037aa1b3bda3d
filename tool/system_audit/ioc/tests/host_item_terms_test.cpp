/*
 * Checks how registry, volume and event log records turn into typed attributes that indicator
 * paths can look up. A test fills a plain record, builds the matching item from it and reads
 * attributes back by path. Text goes through a helper that returns the string, while numbers and
 * lists are unpacked in place with std::get. The expected kind is part of the check, because
 * std::get throws when the value holds another one.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "tool/system_audit/ioc/builtin_predicates.h"
#include "tool/system_audit/ioc/terms/eventlog_item.h"
#include "tool/system_audit/ioc/terms/registry_item.h"
#include "tool/system_audit/ioc/terms/volume_item.h"
#include "tool/system_audit/logger.h"

namespace {

using namespace system_audit::ioc;
using system_audit::registry_key_info;
using system_audit::ioc::terms::eventlog_item;
using system_audit::ioc::terms::registry_item;
using system_audit::ioc::terms::volume_item;

std::wstring Text(const term& t, const std::wstring& path) {
  return std::get<text_value>(t.attribute(path));
}

// Lays text out as registry string data: two bytes per character, low byte first, so 'a' gives
// 0x61, 0x00. The loop follows the string's length and does not stop at a NUL, so embedded and
// trailing terminators reach the bytes. Characters must stay within U+FFFF, since higher bits are
// lost.
std::vector<std::uint8_t> Utf16(const std::wstring& text) {
  std::vector<std::uint8_t> bytes;
  for (const wchar_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

// Without a value name the record stands for a key alone. Type, data and the other fields keep
// their defaults until a test sets them.
registry_key_info Record(std::wstring path, std::wstring value_name = L"") {
  registry_key_info info;
  info.path = std::move(path);
  info.value_name = std::move(value_name);
  return info;
}

// A hive takes two path parts under HKEY_LOCAL_MACHINE but one for HKEY_CURRENT_USER. When no key
// follows it, or under HKEY_USERS for a SID such as S-1-5-21-1, Hive is empty and KeyPath holds
// the whole path. The lower-case row shows that matching ignores case while the result keeps the
// record's spelling.
TEST(RegistryItem, HiveIsSplitOffOnlyWhenAKeyFollowsIt) {
  const struct {
    const wchar_t* path;
    const wchar_t* hive;
    const wchar_t* key_path;
  } cases[] = {
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Run", L"HKEY_LOCAL_MACHINE\\SOFTWARE",
       L"Vendor\\Run"},
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE", L"", L"HKEY_LOCAL_MACHINE\\SOFTWARE"},
      {L"hkey_local_machine\\system\\CurrentControlSet", L"hkey_local_machine\\system",
       L"CurrentControlSet"},
      {L"HKEY_USERS\\S-1-5-18\\Software", L"HKEY_USERS\\S-1-5-18", L"Software"},
      {L"HKEY_USERS\\S-1-5-21-1\\Software", L"", L"HKEY_USERS\\S-1-5-21-1\\Software"},
      {L"HKEY_CURRENT_USER\\Environment", L"HKEY_CURRENT_USER", L"Environment"},
      {L"HKEY_CLASSES_ROOT\\.txt", L"HKEY_CLASSES_ROOT", L".txt"},
  };
  for (const auto& c : cases) {
    const registry_item item(Record(c.path));
    EXPECT_EQ(Text(item, L"RegistryItem/Hive"), c.hive) << c.path;
    EXPECT_EQ(Text(item, L"RegistryItem/KeyPath"), c.key_path) << c.path;
  }
}

// REG_MULTI_SZ turns each NUL into '|', so a, NUL, b, NUL, NUL reads as a|b||, whereas REG_SZ
// keeps its NUL. Numbers use at most their own width: bytes 01 02 are 0x0201 = 513 as a DWORD, and
// a lone 01 in big-endian order is the top byte, 0x01000000 = 16777216. An all-ones DWORD prints
// unsigned, an all-ones QWORD signed.
TEST(RegistryItem, DataTextByTypeNeverReadsPastTheData) {
  const struct {
    std::int32_t type;
    std::vector<std::uint8_t> data;
    // Held as std::wstring because an expected text may contain a NUL, where a plain pointer would
    // end the comparison.
    std::wstring text;
    const wchar_t* type_name;
  } cases[] = {
      {1, Utf16(std::wstring(L"ab\0", 3)), std::wstring(L"ab\0", 3), L"REG_SZ"},
      {2, {'%', 0, 'x'}, L"%", L"REG_EXPAND_SZ"},  // the odd last byte is dropped
      {6, {}, L"", L"REG_LINK"},
      {7, Utf16(std::wstring(L"a\0b\0\0", 5)), L"a|b||", L"REG_MULTI_SZ"},
      {3, {0x01, 0xab, 0x00}, L"01ab00", L"REG_BINARY"},
      {8, {0xff}, L"ff", L"REG_RESOURCE_LIST"},
      {9, {}, L"", L"REG_FULL_RESOURCE_DESCRIPTOR"},
      {10, {0x10}, L"10", L"REG_RESOURCE_REQUIREMENTS_LIST"},
      {4, {0x2a, 0, 0, 0}, L"42", L"REG_DWORD"},
      {4, {0xff, 0xff, 0xff, 0xff}, L"4294967295", L"REG_DWORD"},
      // Shorter than their type: the bytes present, zero-extended.
      {4, {0x01, 0x02}, L"513", L"REG_DWORD"},
      {4, {}, L"0", L"REG_DWORD"},
      {4, {1, 0, 0, 0, 9, 9}, L"1", L"REG_DWORD"},
      {5, {0, 0, 1, 0}, L"256", L"REG_DWORD_BIG_ENDIAN"},
      {5, {0x01}, L"16777216", L"REG_DWORD_BIG_ENDIAN"},
      {11, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, L"-1", L"REG_QWORD"},
      {11, {0x00, 0x01}, L"256", L"REG_QWORD"},
      {11, {}, L"0", L"REG_QWORD"},
      {-1, {'h', 'i', 0xe9}, L"hi\u00e9", L"REG_HUMAN"},
      {0, {1, 2}, L"", L"REG_NONE"},
      {12, {1, 2}, L"", L"REG_NONE"},
      {-2, {1}, L"", L"REG_NONE"},
  };
  for (const auto& c : cases) {
    registry_key_info info = Record(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\V", L"v");
    info.type = c.type;
    info.data = c.data;
    const registry_item item(info);
    EXPECT_EQ(Text(item, L"RegistryItem/Text"), c.text) << c.type << " " << c.data.size();
    EXPECT_EQ(Text(item, L"RegistryItem/Type"), c.type_name) << c.type;
    // The length counts stored bytes, not decoded characters: the three-byte REG_EXPAND_SZ row
    // yields one character but still reports 3.
    EXPECT_EQ(std::get<uint32_value>(item.attribute(L"RegistryItem/ReportedLengthInBytes")),
              c.data.size());
  }
}

// Text keeps the stored NUL, so abc is four characters long here. The second argument of
// builtin::equal selects the case-sensitive comparison, which sees the extra character and fails,
// while the case-insensitive one accepts it.
TEST(RegistryItem, AStoredTerminatorMattersOnlyToTheCaseSensitiveEqual) {
  registry_key_info info = Record(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\V", L"v");
  info.type = 1;
  info.data = Utf16(std::wstring(L"abc\0", 4));
  const registry_item item(info);
  const std::wstring text = Text(item, L"RegistryItem/Text");
  EXPECT_EQ(text.back(), L'\0');
  EXPECT_FALSE(builtin::equal(L"RegistryItem/Text", true).match(text, L"abc"));
  EXPECT_TRUE(builtin::equal(L"RegistryItem/Text", false).match(text, L"abc"));
}

// Path joins the key path and the value name with a backslash, or is the key path alone when the
// name is empty. Value is the raw data in Base64, so bytes 01 00 00 00 read as AQAAAA==, whatever
// Text makes of them.
TEST(RegistryItem, AttributesOfAValueAndOfAKeyAlone) {
  registry_key_info info = Record(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", L"Run");
  info.type = 4;
  info.data = {1, 0, 0, 0};
  info.owner_sid = L"S-1-5-32-544";
  // The time counts 100-nanosecond ticks since 1601. The constant is the start of 1970 on that
  // scale and 10,000,000 ticks make a second, so Modified must be 15 Unix seconds.
  info.last_write_time = 116444736000000000ull + 15 * 10000000ull;
  info.subkey_count = 3;
  info.value_count = 2;
  info.pid = 7;
  info.upid = 70;
  const registry_item value(info);
  EXPECT_EQ(Text(value, L"RegistryItem/Path"), L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Run");
  EXPECT_EQ(Text(value, L"registryitem/valuename"), L"Run");
  EXPECT_EQ(Text(value, L"RegistryItem/Value"), L"AQAAAA==");
  EXPECT_EQ(Text(value, L"RegistryItem/SecurityID"), L"S-1-5-32-544");
  EXPECT_EQ(std::get<int64_value>(value.attribute(L"RegistryItem/Modified")), 15);
  EXPECT_EQ(std::get<uint32_value>(value.attribute(L"RegistryItem/NumSubKeys")), 3u);
  EXPECT_EQ(std::get<uint32_value>(value.attribute(L"RegistryItem/NumValues")), 2u);
  EXPECT_EQ(std::get<uint32_value>(value.attribute(L"RegistryItem/pid")), 7u);
  EXPECT_EQ(std::get<uint64_value>(value.attribute(L"RegistryItem/upid")), 70u);
  EXPECT_TRUE(value.exists(L"RegistryItem/Username"));
  // An unknown path shows in two ways: exists returns false, while attribute throws.
  EXPECT_FALSE(value.exists(L"RegistryItem/Data"));
  EXPECT_THROW(value.attribute(L"RegistryItem/Data"), std::invalid_argument);

  const registry_item key(Record(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor"));
  EXPECT_EQ(Text(key, L"RegistryItem/Path"), L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor");
  EXPECT_EQ(Text(key, L"RegistryItem/Type"), L"REG_NONE");
  EXPECT_EQ(Text(key, L"RegistryItem/Text"), L"");
  EXPECT_EQ(Text(key, L"RegistryItem/Value"), L"");
}

// Some paths differ from the field they read: DriveLetter gives dos_name and Name gives label.
// VolumeItem/Label is therefore an unknown path and throws.
TEST(VolumeItem, AttributesOfTheVolumeRecord) {
  volume_info v;
  v.volume_name = L"\\\\?\\Volume{1}\\";
  v.device_name = L"\\Device\\HarddiskVolume1";
  v.dos_name = L"C";
  v.drive_type = 3;
  v.label = L"System";
  v.serial_number = 0x1234;
  v.file_system_flags = 0x3;
  v.file_system_name = L"NTFS";
  v.available_allocation_units = 10;
  v.total_allocation_units = 20;
  v.bytes_per_sector = 512;
  v.sectors_per_allocation_unit = 8;
  v.creation_time = 116444736000000000ull + 10000000ull;
  const volume_item item(v);
  EXPECT_EQ(Text(item, L"VolumeItem/VolumeName"), v.volume_name);
  EXPECT_EQ(Text(item, L"VolumeItem/DriveLetter"), L"C");
  EXPECT_EQ(Text(item, L"VolumeItem/DevicePath"), v.device_name);
  EXPECT_EQ(Text(item, L"VolumeItem/Name"), L"System");
  EXPECT_EQ(Text(item, L"VolumeItem/Type"), L"DRIVE_FIXED");
  EXPECT_EQ(std::get<uint32_value>(item.attribute(L"VolumeItem/SerialNumber")), 0x1234u);
  // The expected text comes from the enumerator's own function, so this pins which rendering the
  // item uses, not how the flags are spelled.
  EXPECT_EQ(Text(item, L"VolumeItem/FileSystemFlags"),
            volume_enumerator::file_system_flags_text(0x3));
  EXPECT_EQ(Text(item, L"VolumeItem/FileSystemName"), L"NTFS");
  EXPECT_EQ(std::get<uint64_value>(item.attribute(L"VolumeItem/ActualAvailableAllocationUnits")),
            10u);
  EXPECT_EQ(std::get<uint64_value>(item.attribute(L"VolumeItem/TotalAllocationUnits")), 20u);
  EXPECT_EQ(std::get<uint32_value>(item.attribute(L"VolumeItem/BytesPerSector")), 512u);
  EXPECT_EQ(std::get<uint32_value>(item.attribute(L"VolumeItem/SectorsPerAllocationUnit")), 8u);
  EXPECT_EQ(std::get<int64_value>(item.attribute(L"VolumeItem/CreationTime")), 1);
  EXPECT_EQ(Text(item, L"VolumeItem/IsMounted"), L"true");
  // IsMounted follows recognized; the earlier "true" rests on that field's default, as the test
  // had not set it. Drive type 9 falls back to DRIVE_UNKNOWN.
  v.recognized = false;
  v.drive_type = 9;
  EXPECT_EQ(Text(volume_item(v), L"VolumeItem/IsMounted"), L"false");
  EXPECT_EQ(Text(volume_item(v), L"VolumeItem/Type"), L"DRIVE_UNKNOWN");
  EXPECT_THROW(item.attribute(L"VolumeItem/Label"), std::invalid_argument);
}

// Several paths rename their field: index is record_id, log is channel, source is provider and
// categoryNum is task, held in 16 bits. The blob is Base64, so bytes 01 ab become Aas=.
TEST(EventLogItem, AttributesAndBothTimesFromTheCreationTime) {
  system_audit::eventlog_record r;
  r.event_id = 4624;
  r.process_id = 4;
  r.thread_id = 8;
  r.record_id = 42;
  r.reserved = 5;
  r.task = 12;
  r.task_name = L"Logon";
  r.level_name = L"Information";
  r.channel = L"Security";
  r.provider = L"Microsoft-Windows-Security-Auditing";
  r.activity_id = L"{A}";
  r.related_activity_id = L"{B}";
  r.computer = L"host";
  r.user_name = L"NT AUTHORITY\\SYSTEM";
  r.message = L"An account was logged on.";
  r.data_strings = {L"a", L"b"};
  r.binary_data = {1, 0xab};
  // The written time lies 100 seconds after the creation time, which lets the checks below tell
  // the two apart: genTime and writeTime must both be 100, not 200.
  r.time_created = 116444736000000000ull + 100 * 10000000ull;
  r.time_written = 116444736000000000ull + 200 * 10000000ull;
  const eventlog_item item(r);
  EXPECT_EQ(std::get<uint32_value>(item.attribute(L"EventLogItem/EID")), 4624u);
  EXPECT_EQ(std::get<uint32_value>(item.attribute(L"EventLogItem/ExecutionProcessId")), 4u);
  EXPECT_EQ(std::get<uint32_value>(item.attribute(L"EventLogItem/ExecutionThreadId")), 8u);
  EXPECT_EQ(std::get<uint64_value>(item.attribute(L"EventLogItem/index")), 42u);
  EXPECT_EQ(std::get<uint64_value>(item.attribute(L"EventLogItem/reserved")), 5u);
  EXPECT_EQ(std::get<uint16_value>(item.attribute(L"EventLogItem/categoryNum")), 12u);
  const std::pair<const wchar_t*, std::wstring> texts[] = {
      {L"EventLogItem/category", L"Logon"},
      {L"EventLogItem/type", L"Information"},
      {L"EventLogItem/log", L"Security"},
      {L"EventLogItem/source", L"Microsoft-Windows-Security-Auditing"},
      {L"EventLogItem/CorrelationActivityId", L"{A}"},
      {L"EventLogItem/CorrelationRelatedActivityId", L"{B}"},
      {L"EventLogItem/machine", L"host"},
      {L"EventLogItem/user", L"NT AUTHORITY\\SYSTEM"},
      {L"EventLogItem/message", L"An account was logged on."},
      {L"EventLogItem/blob", L"Aas="},
  };
  for (const auto& [path, text] : texts) EXPECT_EQ(Text(item, path), text) << path;
  EXPECT_EQ(std::get<text_list_value>(item.attribute(L"EventLogItem/unformattedMessage/string")),
            r.data_strings);
  EXPECT_EQ(std::get<int64_value>(item.attribute(L"EventLogItem/genTime")), 100);
  EXPECT_EQ(std::get<int64_value>(item.attribute(L"EventLogItem/writeTime")), 100);
  EXPECT_THROW(item.attribute(L"EventLogItem/time"), std::invalid_argument);
}

}  // namespace
