#include "tool/system/winnt5.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "tool/system/error.h"
#include "tool/system/winreg.h"

namespace winnt5 {
namespace {

namespace reg = platform::registry;

std::vector<char> ReadHost(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

class ExportTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    reg::ClearFaultsForTesting();
    HostRootTest::TearDown();
  }
  void BuildTree() {
    winapi::scoped_reg_key key(
        winapi::reg_create_key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Export", reg::KEY_ALL_ACCESS));
    reg::SetStringValue(key, L"", L"default");
    reg::SetStringValue(key, L"n", L"a\\b\"c");
    reg::SetDwordValue(key, L"dw", 10);
    reg::SetQwordValue(key, L"q", 0x1122334455667788ull);
    std::vector<BYTE> bin;
    for (BYTE i = 0; i < 0x28; ++i) bin.push_back(i);
    reg::SetBinaryValue(key, L"bin", bin);
    reg::SetBinaryValue(key, L"empty", {});
    reg::SetMultiStringValue(key, L"multi", {L"a"});
    reg::SetStringValue(key, L"exp", L"%", reg::REG_EXPAND_SZ);
    reg::SetBinaryValue(key, L"short", {1, 2}, reg::REG_DWORD);
    reg::SetStringValue(key, L"umlaut \u00fc", L"\u20ac");
    winapi::scoped_reg_key child(winapi::reg_create_key(key, L"Child", reg::KEY_ALL_ACCESS));
    reg::SetDwordValue(child, L"x", 1);
    winapi::scoped_reg_key grand(winapi::reg_create_key(child, L"Grand", reg::KEY_ALL_ACCESS));
  }
  std::string Out(const char* name) { return std::string("C:\\") + name; }
};

TEST_F(ExportTest, MatchesTheHandWrittenFile) {
  BuildTree();
  ASSERT_EQ(export_registry_key(Out("export.reg"), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Export", false),
            0);
  const auto golden =
      ReadHost(std::filesystem::path(std::getenv("VELTA_TEST_DATA")) / "export_golden.reg");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ReadHost(drive_c() / "export.reg"), golden);
}

TEST_F(ExportTest, ExistingFileIsNeverOverwritten) {
  BuildTree();
  std::ofstream(drive_c() / "taken.reg") << "keep";
  try {
    export_registry_key(Out("taken.reg"), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Export", false);
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_FILE_EXISTS);
    EXPECT_EQ(e.line(), 71);
  }
  EXPECT_EQ(ReadHost(drive_c() / "taken.reg"), (std::vector<char>{'k', 'e', 'e', 'p'}));
}

TEST_F(ExportTest, RootNamesAreExact) {
  try {
    export_registry_key(Out("x.reg"), "hkey_local_machine\\SOFTWARE", false);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 1010);
  }
  EXPECT_THROW(export_registry_key(Out("y.reg"), "HKEY_LOCAL_MACHINE\\SOFTWARE\\None", false),
               error::win32exception);
  winapi::scoped_reg_key user(
      winapi::reg_create_key(HKEY_CURRENT_USER, L"Software\\Me", reg::KEY_ALL_ACCESS));
  EXPECT_EQ(export_registry_key(Out("hkcu.reg"), "HKEY_CURRENT_USER", false), 0);
  const auto bytes = ReadHost(drive_c() / "hkcu.reg");
  const std::wstring text = platform::Utf16LeDecode(
      reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  EXPECT_NE(text.find(L"[HKEY_CURRENT_USER\\Software\\Me]\r\n"), std::wstring::npos);
}

TEST_F(ExportTest, The32BitViewExportsTheRedirectedKey) {
  winapi::scoped_reg_key key(winapi::reg_create_key(
      HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Old", reg::KEY_ALL_ACCESS));
  reg::SetDwordValue(key, L"v", 3);
  ASSERT_EQ(export_registry_key(Out("wow.reg"), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Old", true), 0);
  const auto bytes = ReadHost(drive_c() / "wow.reg");
  const std::wstring text = platform::Utf16LeDecode(
      reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  EXPECT_NE(text.find(L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"v\"=dword:00000003\r\n"),
            std::wstring::npos);
}

TEST_F(ExportTest, AFailedPartIsNotHiddenByALaterSuccess) {
  BuildTree();
  winapi::scoped_reg_key key(
      winapi::reg_open_key_checked(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Export", reg::KEY_ALL_ACCESS));
  // "A" sorts before "Child": its failure comes first and "Child" exports fine after it.
  winapi::scoped_reg_key first(winapi::reg_create_key(key, L"A", reg::KEY_ALL_ACCESS));
  reg::InjectFaultForTesting(reg::FaultPoint::kOpen, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Export\\A",
                             ERROR_ACCESS_DENIED);
  EXPECT_EQ(export_registry_key(Out("partial.reg"), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Export", false),
            kExportSubkeyNotOpened);
}

TEST_F(ExportTest, AValueReadFailureEndsTheExport) {
  BuildTree();
  reg::InjectFaultForTesting(reg::FaultPoint::kQueryValue,
                             L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Export\\Child", ERROR_ACCESS_DENIED);
  EXPECT_EQ(export_registry_key(Out("fail.reg"), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Export", false),
            kExportWriteFailed);
  const auto bytes = ReadHost(drive_c() / "fail.reg");
  const std::wstring text = platform::Utf16LeDecode(
      reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  EXPECT_EQ(text.find(L"Grand"), std::wstring::npos) << "nothing after the failure";
}

}  // namespace
}  // namespace winnt5
