#include "tool/system/winreg.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "tool/system/error.h"

namespace winapi {
namespace {

namespace reg = platform::registry;

class WinregTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    reg::ClearFaultsForTesting();
    HostRootTest::TearDown();
  }
};

TEST_F(WinregTest, OpenFailureThrowsTheRegistryCode) {
  try {
    reg_open_key_checked(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", reg::KEY_READ);
    FAIL();
  } catch (const last_error& e) {
    EXPECT_EQ(e.code(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(e.line(), 752);
    EXPECT_STREQ(e.file(), "tool/system/winreg");
    EXPECT_STREQ(e.what(), "winapi error occured at source tool/system/winreg(752): error code 2");
  }
  scoped_reg_key key(reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Made", reg::KEY_ALL_ACCESS));
  EXPECT_TRUE(reg_key_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Made"));
  EXPECT_FALSE(reg_key_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing"));
}

TEST_F(WinregTest, QueryValueReadsBytesAsTextWhateverTheType) {
  scoped_reg_key key(reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Q", reg::KEY_ALL_ACCESS));
  ASSERT_TRUE(reg_write_string(key, L"Configuration", L"a\\b"));
  reg::SetDwordValue(key, L"ten", 10);
  bool found = false;
  EXPECT_EQ(reg_query_value(key, L"Configuration", found), L"a\\b");
  EXPECT_TRUE(found);
  EXPECT_EQ(reg_query_value(key, L"ten", found), std::wstring(L"\n")) << "0A 00 00 00 read as text";
  EXPECT_EQ(reg_query_value(key, L"absent", found), L"");
  EXPECT_FALSE(found);
  EXPECT_EQ(reg_read_string_value(key, L"absent"), L"");
}

TEST_F(WinregTest, TypedReadsRefuseOtherTypes) {
  scoped_reg_key key(reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\T", reg::KEY_ALL_ACCESS));
  reg::SetDwordValue(key, L"n", 7);
  reg_write_string(key, L"s", L"7");
  bool found = false;
  EXPECT_EQ(reg_query_string(key, L"s", found), L"7");
  EXPECT_THROW(reg_query_string(key, L"n", found), last_error);
  EXPECT_EQ(reg_query_string(key, L"none", found), L"");
  EXPECT_FALSE(found);
  DWORD value = 0;
  EXPECT_TRUE(reg_query_dword(key, L"n", value));
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(reg_query_dword(key, L"s", value));
}

TEST(WinregRootKeys, TableIsOrderedByName) {
  const auto& table = winreg::root_key_table();
  ASSERT_EQ(table.size(), 5u);
  for (std::size_t i = 1; i < table.size(); ++i)
    EXPECT_LT(std::wstring(table[i - 1].name), std::wstring(table[i].name));
  EXPECT_EQ(table[1].key, HKEY_CURRENT_CONFIG);
}

TEST(WinregRootKeys, RootCountsOnlyAtTheStartOfThePath) {
  struct Case {
    const wchar_t* path;
    HKEY key;
    const wchar_t* rest;
  };
  const Case cases[] = {
      {L"HKEY_USERS\\S-1-5-18\\Software", HKEY_USERS, L"S-1-5-18\\Software"},
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE", HKEY_LOCAL_MACHINE, L"SOFTWARE"},
      {L"HKEY_CURRENT_CONFIG\\System", HKEY_CURRENT_CONFIG, L"System"},
      {L"HKEY_CURRENT_USER\\Environment", HKEY_CURRENT_USER, L"Environment"},
      {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT, L""},
      {L"SOFTWARE\\Vendor", nullptr, L"SOFTWARE\\Vendor"},
      {L"", nullptr, L""},
      // A root name later in the path, or one that is only a prefix of the
      // first name, selects nothing.
      {L"HKEY_LOCAL_MACHINE_x\\SOFTWARE", nullptr, L"HKEY_LOCAL_MACHINE_x\\SOFTWARE"},
      {L"X\\HKEY_USERS\\S-1-5-18", nullptr, L"X\\HKEY_USERS\\S-1-5-18"},
      {L"hkey_users\\S-1-5-18", nullptr, L"hkey_users\\S-1-5-18"},
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\HKEY_CLASSES_ROOT_x", HKEY_LOCAL_MACHINE,
       L"SOFTWARE\\HKEY_CLASSES_ROOT_x"},
  };
  for (const auto& c : cases) {
    const auto [key, rest] = winreg::find_root_key(c.path);
    EXPECT_EQ(key, c.key) << std::wstring(c.path).size();
    EXPECT_EQ(rest, c.rest);
  }
}

TEST_F(WinregTest, SubkeyNamesAreListedWhole) {
  scoped_reg_key parent(
      reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Names", reg::KEY_ALL_ACCESS));
  std::vector<std::wstring> names{L"stale"};
  winreg::enum_subkey_names(parent, names);
  EXPECT_TRUE(names.empty());

  const std::wstring long_name(200, L'k');
  for (const std::wstring& name : {std::wstring(L"b"), long_name, std::wstring(L"a")})
    scoped_reg_key(reg_create_key(parent, name, reg::KEY_ALL_ACCESS));
  winreg::enum_subkey_names(parent, names);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a", L"b", long_name}));

  std::wstring name = L"untouched";
  EXPECT_EQ(winreg::enum_key_name(parent, 3, name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(name, L"untouched");
}

TEST_F(WinregTest, SubkeyListingFailureThrowsWithItsCode) {
  scoped_reg_key parent(
      reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Broken", reg::KEY_ALL_ACCESS));
  scoped_reg_key(reg_create_key(parent, L"child", reg::KEY_ALL_ACCESS));
  reg::InjectFaultForTesting(reg::FaultPoint::kEnumKey, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Broken",
                             ERROR_ACCESS_DENIED);
  std::vector<std::wstring> names;
  try {
    winreg::enum_subkey_names(parent, names);
    FAIL();
  } catch (const last_error& e) {
    EXPECT_EQ(e.code(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(e.line(), 982);
  }
}

TEST_F(WinregTest, ValuesAndSubkeysAreWalkedInIndexOrderAndReadWithATerminator) {
  scoped_reg_key key(reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Walked", reg::KEY_ALL_ACCESS));
  scoped_reg_key(reg_create_key(key, L"b", reg::KEY_ALL_ACCESS));
  scoped_reg_key(reg_create_key(key, L"A", reg::KEY_ALL_ACCESS));
  const std::uint8_t text[] = {'h', 0, 'i', 0};  // no terminator of its own
  ASSERT_EQ(reg::RegSetValueEx(key, L"second", reg::REG_SZ, text, sizeof text), ERROR_SUCCESS);
  ASSERT_EQ(reg::SetDwordValue(key, L"first", 7), ERROR_SUCCESS);

  std::vector<std::wstring> names;
  winreg::for_each_subkey(key, [&](const std::wstring& name) { names.push_back(name); });
  EXPECT_EQ(names, (std::vector<std::wstring>{L"A", L"b"}));
  std::vector<std::wstring> values;
  winreg::for_each_value(key, [&](const winreg::registry_value& v) { values.push_back(v.name); });
  EXPECT_EQ(values, (std::vector<std::wstring>{L"second", L"first"}));

  const winreg::value_data read = winreg::read_value(key, L"second");
  EXPECT_EQ(read.type, static_cast<DWORD>(reg::REG_SZ));
  EXPECT_EQ(read.size, 4u);
  EXPECT_EQ(read.data, (std::vector<std::uint8_t>{'h', 0, 'i', 0, 0, 0}));
  std::wstring as_text;
  EXPECT_TRUE(winreg::read_string_value(key, L"second", as_text));
  EXPECT_EQ(as_text, L"hi");
  EXPECT_FALSE(winreg::read_string_value(key, L"absent", as_text));
}

// Values of every size come back whole with their type, whether or not they
// fit the read's first buffer.
TEST_F(WinregTest, ReadValueGivesEveryValueWholeWhateverItsSize) {
  scoped_reg_key key(reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Sizes", reg::KEY_ALL_ACCESS));
  for (const std::size_t size : {0u, 1u, 520u, 1023u, 1024u, 1025u, 4096u, 70000u}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::wstring name = L"v" + std::to_wstring(size);
    ASSERT_EQ(
        reg::RegSetValueEx(key, name, reg::REG_BINARY, bytes.data(), static_cast<DWORD>(size)),
        ERROR_SUCCESS);
    const winreg::value_data read = winreg::read_value(key, name);
    EXPECT_EQ(read.type, static_cast<DWORD>(reg::REG_BINARY)) << size;
    EXPECT_EQ(read.size, size);
    bytes.insert(bytes.end(), {0, 0});
    EXPECT_EQ(read.data, bytes) << size;
  }
}

TEST_F(WinregTest, WalkAndReadFailuresThrowWithTheirLines) {
  scoped_reg_key key(reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Failing", reg::KEY_ALL_ACCESS));
  scoped_reg_key(reg_create_key(key, L"child", reg::KEY_ALL_ACCESS));
  ASSERT_EQ(reg::SetDwordValue(key, L"v", 1), ERROR_SUCCESS);
  const struct {
    reg::FaultPoint point;
    std::function<void()> call;
    int line;
  } cases[] = {
      {reg::FaultPoint::kEnumKey, [&] { winreg::for_each_subkey(key, [](const std::wstring&) {}); },
       1002},
      {reg::FaultPoint::kEnumValue,
       [&] { winreg::for_each_value(key, [](const winreg::registry_value&) {}); }, 1065},
      {reg::FaultPoint::kQueryValue, [&] { winreg::read_value(key, L"v"); }, 781},
  };
  for (const auto& c : cases) {
    reg::InjectFaultForTesting(c.point, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Failing",
                               ERROR_ACCESS_DENIED);
    try {
      c.call();
      ADD_FAILURE() << c.line;
    } catch (const last_error& e) {
      EXPECT_EQ(e.code(), ERROR_ACCESS_DENIED);
      EXPECT_EQ(e.line(), c.line);
    }
    reg::ClearFaultsForTesting();
  }
  try {
    winreg::read_value(key, L"absent");
    ADD_FAILURE();
  } catch (const last_error& e) {
    EXPECT_EQ(e.code(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(e.line(), 781);
  }
}

}  // namespace
}  // namespace winapi

namespace winreg {
namespace {

using bytes = std::vector<std::uint8_t>;

TEST(ValueToString, EachTypeGivesItsTextAndNeverReadsPastTheData) {
  struct Case {
    const char* what;
    bytes data;
    std::uint32_t type;
    std::string text;
  };
  const Case cases[] = {
      {"string", {'a', 0, 'b', 0, 0, 0, 'c', 0}, 1, "ab"},
      {"string without its NUL", {'a', 0, 'b', 0}, 1, "ab"},
      {"string with an odd last byte", {'a', 0, 'b'}, 2, "a"},
      {"one byte of a link", {'a'}, 6, ""},
      {"no string", {}, 1, ""},
      {"wide letters in UTF-8", {0xE4, 0x00, 0x2D, 0x4E}, 1, "\xC3\xA4\xE4\xB8\xAD"},
      {"an unpaired surrogate", {0x00, 0xD8, 'x', 0}, 1, "\xEF\xBF\xBDx"},
      {"dword", {1, 0, 0, 0}, 4, "1"},
      {"dword of three bytes", {1, 0, 0}, 4, "<null>"},
      {"dword of five bytes", {1, 0, 0, 0, 0}, 4, "<null>"},
      {"big-endian dword", {1, 0, 0, 0}, 5, "16777216"},
      {"largest dword", {0xFF, 0xFF, 0xFF, 0xFF}, 4, "4294967295"},
      {"qword", {0, 0, 0, 0, 1, 0, 0, 0}, 11, "4294967296"},
      {"qword of four bytes", {1, 0, 0, 0}, 11, "<null>"},
      {"largest qword", bytes(8, 0xFF), 11, "18446744073709551615"},
      {"multi-string", {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, 7, "a\\0b\\0\\0"},
      {"multi-string without a final NUL", {'a', 0, 0, 0, 'b', 0}, 7, "a\\0b\\0"},
      {"multi-string with an odd last byte", {'a', 0, 0, 0, 'b'}, 7, "a\\0"},
      {"empty multi-string", {}, 7, ""},
      {"binary", {0, 1, 2, 0xFF}, 3, "AAEC/w=="},
      {"none", {'x'}, 0, "eA=="},
      {"no binary", {}, 3, ""},
      {"a type above 16 bits is read by its low bits", {1, 0, 0, 0}, 0x10004, "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_string(c.data, c.type), c.text) << c.what;
}

TEST(StringToValue, EachTypeGivesItsBytes) {
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t type;
    bytes data;
  };
  const Case cases[] = {
      {"string", "ab", 1, {'a', 0, 'b', 0, 0, 0}},
      {"expandable string", "", 2, {0, 0}},
      {"link in UTF-8", "\xC3\xA4", 6, {0xE4, 0, 0, 0}},
      {"a letter beyond the BMP as a pair", "\xF0\x9F\x98\x80", 1, {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
      {"dword", "16777216", 4, {0, 0, 0, 1}},
      {"dword <null>", "<null>", 4, {0, 0, 0, 0}},
      {"big-endian dword", "1", 5, {0, 0, 0, 1}},
      {"big-endian dword <null>", "<null>", 5, {0, 0, 0, 0}},
      {"qword", "4294967296", 11, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"qword <null>", "<null>", 11, bytes(8, 0)},
      {"two pieces", "a\\0b\\0", 7, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"text after the last separator dropped", "a\\0tail", 7, {'a', 0, 0, 0, 0, 0}},
      {"no separator", "abc", 7, {0, 0}},
      {"binary", "AAEC/w==", 3, {0, 1, 2, 0xFF}},
      {"no binary", "", 3, {}},
      {"a type above 16 bits is read by its low bits", "1", 0x10004, {1, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(string_to_value(c.text, c.type), c.data) << c.what;
}

TEST(StringToValue, GivesBackTheBytesValueToStringWasGiven) {
  const std::pair<bytes, std::uint32_t> values[] = {
      {{'a', 0, 'b', 0, 0, 0}, 1},
      {{'%', 0, 'x', 0, 0, 0}, 2},
      {{'l', 0, 0, 0}, 6},
      {{1, 2, 3, 4}, 4},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 4},
      {{1, 2, 3, 4}, 5},
      {bytes(8, 0xFF), 11},
      {{'a', 0, 0, 0, 'b', 0, 0, 0}, 7},
      {{'a', 0, 0, 0}, 7},
      {{0, 1, 2, 0xFF, 0x80}, 3},
      {{0x42}, 0},
      {{9, 9}, 8},
  };
  for (const auto& [data, type] : values) {
    const std::string text = value_to_string(data, type);
    bytes expected = data;
    // A multi-string comes back with its closing NUL.
    if (type == 7) expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(string_to_value(text, type), expected) << text;
  }
  // A number value of the wrong size was written as "<null>": zeros return.
  EXPECT_EQ(string_to_value(value_to_string({1, 2, 3}, 4), 4), bytes(4, 0));
  EXPECT_EQ(string_to_value(value_to_string({1, 2, 3}, 11), 11), bytes(8, 0));
}

TEST(StringToValue, TextsThatDoNotParseThrow) {
  struct Case {
    std::string text;
    std::uint32_t type;
    bool out_of_range;
  };
  const Case cases[] = {
      {"", 4, false},
      {"x1", 4, false},
      {"4294967296", 4, true},
      {"4294967296", 5, true},
      {"abc", 11, false},
      {"18446744073709551616", 11, true},
      {"not base64!", 3, false},
      {"QUJD=", 0, false},
  };
  for (const auto& c : cases) {
    if (c.out_of_range) {
      EXPECT_THROW(string_to_value(c.text, c.type), std::out_of_range) << c.text;
    } else {
      EXPECT_THROW(string_to_value(c.text, c.type), std::invalid_argument) << c.text;
    }
  }
}

class OpenKeyTest : public platform::testing::HostRootTest {};

TEST_F(OpenKeyTest, OpensANarrowPathAndThrowsTheReturnedStatus) {
  winapi::scoped_reg_key made(winapi::reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Narrow\\Key",
                                                     platform::registry::KEY_ALL_ACCESS));
  winapi::scoped_reg_key opened(
      open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Narrow\\Key", platform::registry::KEY_READ));
  EXPECT_NE(opened.get(), nullptr);
  try {
    open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Narrow\\Missing", platform::registry::KEY_READ);
    FAIL();
  } catch (const winapi::last_error& e) {
    EXPECT_EQ(e.code(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(e.line(), 752);
    EXPECT_STREQ(e.file(), "tool/system/winreg");
  }
}

}  // namespace
}  // namespace winreg
