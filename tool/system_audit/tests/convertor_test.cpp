#include "tool/system_audit/convertor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

#include "platform/base/win_types.h"
#include "platform/security/sid.h"
#include "platform/security/token.h"
#include "tool/system/error.h"

namespace {

namespace convertor = system_audit::convertor;
using convertor::byte_list;

std::string DataPath(const char* name) {
  return std::string(ARP_TEST_DATA) + "/" + name;
}

std::vector<std::vector<std::string>> GoldenRows(const std::string& kind) {
  std::ifstream in(DataPath("convertor_golden.tsv"));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (line.back() == '\t') fields.emplace_back();
    if (!fields.empty() && fields[0] == kind) rows.push_back(fields);
  }
  return rows;
}

std::wstring Wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

TEST(ConvertorTimes, GoldenTableFromPython) {
  const auto rows = GoldenRows("time");
  ASSERT_EQ(rows.size(), 14u);
  for (const auto& r : rows) {
    const std::uint64_t ft = std::stoull(r[1]);
    SCOPED_TRACE(r[1]);
    EXPECT_EQ(convertor::filetime_to_unix_time(ft), std::stoll(r[2]));
    EXPECT_EQ(convertor::filetime_to_unix_time_ms(ft), std::stoll(r[3]));
    EXPECT_EQ(convertor::filetime_to_string(ft), r[4]);
    EXPECT_EQ(convertor::filetime_to_wstring(ft), Wide(r[4]));
    EXPECT_EQ(convertor::filetime_to_precise_string(ft), r[5]);
    EXPECT_EQ(convertor::filetime_to_precise_wstring(ft), Wide(r[5]));
  }
}

TEST(ConvertorTimes, EdgeCases) {
  constexpr std::uint64_t k1970 = 116444736000000000ull;
  EXPECT_EQ(convertor::filetime_to_unix_time(0), 0);
  EXPECT_EQ(convertor::filetime_to_unix_time(k1970), 0);
  EXPECT_EQ(convertor::filetime_to_unix_time(k1970 + 10000000), 1);
  // Before 1970 the seconds are negative, never a time far in the future.
  EXPECT_EQ(convertor::filetime_to_unix_time(k1970 - 10000000), -1);
  EXPECT_EQ(convertor::filetime_to_unix_time_100ns(k1970 - 1), -1);
  EXPECT_EQ(convertor::filetime_to_unix_time_100ns(0), -static_cast<std::int64_t>(k1970));
  EXPECT_EQ(convertor::unix_time_100ns_to_filetime(5), k1970 + 5);
  EXPECT_EQ(convertor::unix_time_to_filetime(1577934245), 132224078450000000ull);
  EXPECT_EQ(convertor::unix_time_to_string(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(convertor::unix_time_to_wstring(1577934245), L"2020-01-02T03:04:05Z");
  EXPECT_EQ(convertor::filetime_to_precise_string(k1970 + 12345678),
            "1970-01-01T00:00:01.234567800Z");
  EXPECT_EQ(convertor::unix_time_100ns_to_precise_string(12345678),
            "1970-01-01T00:00:01.234567800Z");
  EXPECT_EQ(convertor::unix_time_100ns_to_precise_wstring(17092511999999999),
            L"2024-02-29T23:59:59.999999900Z");
  EXPECT_EQ(convertor::time_to_iso_wstring(1), L"1970-01-01T00:00:00.000000100Z");
}

TEST(ConvertorTimes, ParsesIsoTexts) {
  const struct {
    const wchar_t* text;
    bool ok;
    std::int64_t unix_time;
  } cases[] = {
      {L"2020-01-02T03:04:05Z", true, 1577934245},
      {L"2020-01-02t03:04:05z", true, 1577934245},
      {L"1970-01-01T00:00:00Z", true, 0},
      {L"2020-02-30T00:00:00Z", true, 1583020800},  // normalised as the runtime does
      {L"2020-01-02T03:04:05Ztrailing", true, 1577934245},
      {L"2020-01-02 03:04:05Z", false, 0},
      {L"2020-13-02T03:04:05Z", false, 0},
      {L"2020-01-02T03:04Z", false, 0},
      {L"", false, 0},
      // The whole FILETIME range, before 1970 and after 3000 too.
      {L"1969-12-31T23:59:59Z", true, -1},
      {L"1960-01-01T00:00:00Z", true, -315619200},
      {L"1601-01-01T00:00:00Z", true, -11644473600},
      {L"3001-01-01T00:00:00Z", true, 32535216000},
      {L"9999-12-31T23:59:59Z", true, 253402300799},
      // No FILETIME carries a time before 1601: refused, never another time.
      {L"1600-12-31T23:59:59Z", false, 0},
      {L"0000-01-01T00:00:00Z", false, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t ft = 42;
    EXPECT_EQ(convertor::iso8601_to_filetime(c.text, ft), c.ok)
        << testing::PrintToString(std::wstring(c.text));
    if (c.ok) {
      EXPECT_EQ(ft, convertor::unix_time_to_filetime(c.unix_time));
    }
  }
  std::uint64_t ft = 0;
  EXPECT_TRUE(convertor::string_to_filetime(L"05/2021/07", L"%d/%Y/%m", ft));
  EXPECT_EQ(convertor::unix_time_to_string(convertor::filetime_to_unix_time(ft)),
            "2021-07-05T00:00:00Z");
  // Literal characters compare exactly: the upper-case form needs the second format.
  EXPECT_FALSE(convertor::string_to_filetime(L"2020-01-02T03:04:05Z", L"%Y-%m-%dt%H:%M:%Sz", ft));
}

TEST(ConvertorHex, Table) {
  EXPECT_EQ(convertor::to_hex_string(byte_list{0x00, 0xAB, 0x10}), "00ab10");
  EXPECT_EQ(convertor::to_hex_wstring(byte_list{0x00, 0xAB, 0x10}), L"00ab10");
  EXPECT_EQ(convertor::to_hex_string(byte_list{}), "");
  EXPECT_EQ(convertor::to_hex_string(nullptr, 5), "");
  EXPECT_EQ(convertor::to_hex_wstring(nullptr, 5), L"");
  const struct {
    const char* text;
    byte_list bytes;
  } decode[] = {
      {"00ab10", {0x00, 0xAB, 0x10}},
      {"00AB10", {0x00, 0xAB, 0x10}},
      {"00 ab\r\n10", {0x00, 0xAB, 0x10}},
      {"", {}},
      {"0", {}},    // half a byte
      {"0g", {}},   // not a digit
      {"0 0", {}},  // a pair split by white space
  };
  for (const auto& c : decode) {
    EXPECT_EQ(convertor::from_hex_string(c.text), c.bytes) << c.text;
    EXPECT_EQ(convertor::from_hex_wstring(Wide(c.text)), c.bytes) << c.text;
  }
}

TEST(ConvertorBase64, GoldenTableFromPython) {
  const auto rows = GoldenRows("base64");
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    const byte_list data = convertor::from_hex_string(r[1]);
    const std::size_t limit = r[2] == "all" ? convertor::kAllBytes : std::stoull(r[2]);
    SCOPED_TRACE(r[1] + " " + r[2]);
    EXPECT_EQ(convertor::to_base64_string(data, limit), r[3]);
    EXPECT_EQ(convertor::to_base64_wstring(data, limit), Wide(r[3]));
    EXPECT_EQ(convertor::to_base64_wstring(data.data(), data.size(), limit), Wide(r[3]));
    if (r[2] == "all") {
      EXPECT_EQ(convertor::from_base64_string(r[3]), data);
    }
  }
  EXPECT_EQ(convertor::to_base64_string(byte_list{'a', 'b', 'c'}), "YWJj");
  EXPECT_EQ(convertor::to_base64_string(byte_list{'a', 'b', 'c'}, 2), "YWI=");
}

TEST(ConvertorBase64, DecoderRefusesMalformedTextsWithoutRaising) {
  const struct {
    const char* text;
    byte_list bytes;
  } cases[] = {
      {"YWJj", {'a', 'b', 'c'}},
      {"YWI=", {'a', 'b'}},
      {"YQ==", {'a'}},
      {"YW\r\nJj", {'a', 'b', 'c'}},
      {"YWI", {'a', 'b'}},
      {"Y", {}},
      {"Y===", {}},
      {"YQ==YQ==", {}},
      {"YW*j", {}},
      {"=", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(convertor::from_base64_string(c.text), c.bytes) << c.text;
}

TEST(ConvertorBase64, OneMebibyteAsOpensslWritesIt) {
  byte_list data(1 << 20);
  std::mt19937 random(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  const auto dir =
      std::filesystem::temp_directory_path() / ("convertor_b64_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "in.bin";
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  const std::string command = "openssl base64 -A -in '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string expected;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    expected.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0);
  std::filesystem::remove_all(dir);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(convertor::to_base64_string(data), expected);
  EXPECT_EQ(convertor::from_base64_string(expected), data);
}

TEST(ConvertorSids, Table) {
  const auto admins =
      platform::security::SidToBinary(platform::security::BuiltinAdministratorsSid());
  const byte_list sid(admins.begin(), admins.end());
  EXPECT_EQ(convertor::sid_to_string(sid), L"S-1-5-32-544");
  EXPECT_EQ(convertor::sid_to_string_a(sid), "S-1-5-32-544");
  EXPECT_EQ(convertor::string_sid_to_sid(L"S-1-5-32-544"), sid);
  EXPECT_TRUE(convertor::string_sid_to_sid(L"").empty());
  try {
    convertor::string_sid_to_sid(L"S-x-1");
    ADD_FAILURE() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 90);
    EXPECT_NE(std::string(e.what()).find("Unable to convert string sid to binary"),
              std::string::npos);
    EXPECT_STREQ(e.file(), "tool\\system_audit\\convertor");
  }
  auto longer = sid;
  longer.push_back(0);
  for (const byte_list& bad : {byte_list{}, byte_list(sid.begin(), sid.end() - 1), longer}) {
    try {
      convertor::sid_to_string(bad);
      ADD_FAILURE() << "no exception";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), DWORD{ERROR_INVALID_SID});
      EXPECT_EQ(e.line(), 515);
    }
    try {
      convertor::sid_to_string_a(bad);
      ADD_FAILURE() << "no exception";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.line(), 526);
    }
  }
}

TEST(ConvertorSids, TypeNames) {
  const wchar_t* names[] = {L"SidTypeUnknown",        L"SidTypeUser",    L"SidTypeGroup",
                            L"SidTypeDomain",         L"SidTypeAlias",   L"SidTypeWellKnownGroup",
                            L"SidTypeDeletedAccount", L"SidTypeInvalid", L"SidTypeUnknown",
                            L"SidTypeComputer",       L"SidTypeLabel",   L"SidTypeUnknown"};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(convertor::sid_type_to_string(i), names[i]) << i;
  EXPECT_EQ(convertor::sid_type_to_string(-1), L"SidTypeUnknown");
}

TEST(ConvertorTexts, VersionsHexAndLuids) {
  EXPECT_EQ(convertor::version_to_string(0x0001000200030004ull), "1.2.3.4");
  EXPECT_EQ(convertor::version_to_wstring(0xFFFF00000000FFFFull), L"65535.0.0.65535");
  EXPECT_EQ(convertor::uint64_to_hex_string(0), "0");
  EXPECT_EQ(convertor::uint64_to_hex_string(0x1F), "0x1f");
  EXPECT_EQ(convertor::uint64_to_hex_string(~0ull), "0xffffffffffffffff");
  platform::security::LUID luid;
  luid.LowPart = 999;
  luid.HighPart = 0;
  EXPECT_EQ(convertor::luid_to_wstring(luid), L"00000000:000003e7");
  luid.HighPart = -1;
  EXPECT_EQ(convertor::luid_to_wstring(luid), L"ffffffff:000003e7");
}

}  // namespace
