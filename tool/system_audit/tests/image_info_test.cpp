#include "tool/system_audit/image_info.h"

#include <gtest/gtest.h>

#include "platform/base/environment.h"
#include "platform/base/testing/host_root_test.h"

namespace system_audit {
namespace {

class ImageInfoTest : public platform::testing::HostRootTest {};

TEST_F(ImageInfoTest, SetFilePathNormalisesNativeForms) {
  platform::SetEnvironmentVariable(L"SystemRoot", L"C:\\Windows");
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  };
  const Case cases[] = {
      {L"", L""},
      {L"\\SystemRoot", L"C:\\Windows"},
      {L"\\SystemRoot\\System32\\ntdll.dll", L"C:\\Windows\\System32\\ntdll.dll"},
      {L"\\??\\", L""},
      {L"\\??\\C:\\f.dll", L"C:\\f.dll"},
      {L"\\??\\UNC\\server\\share\\f.dll", L"\\\\?\\UNC\\server\\share\\f.dll"},
      {L"UNCLE.exe", L"\\\\?\\UNCLE.exe"},
      // Other letter case, other positions and other forms stay as they are.
      {L"\\systemroot\\x", L"\\systemroot\\x"},
      {L"C:\\a\\SystemRoot\\x", L"C:\\a\\SystemRoot\\x"},
      {L"C:\\Dir\\X.exe", L"C:\\Dir\\X.exe"},
      {L"\\\\?\\C:\\x.exe", L"\\\\?\\C:\\x.exe"},
      {L"\\Device\\HarddiskVolume2\\x.exe", L"\\Device\\HarddiskVolume2\\x.exe"},
      {L"unc\\x", L"unc\\x"},
  };
  for (const auto& c : cases) {
    image_info info;
    info.set_file_path(c.in);
    EXPECT_EQ(info.file_path(), c.out) << std::wstring(c.in);
  }
}

TEST_F(ImageInfoTest, RestoredRecordHasOnlyPathHashAndSize) {
  platform::SetEnvironmentVariable(L"SystemRoot", L"C:\\Windows");
  const image_info info(L"\\SystemRoot\\x.exe", {1, 2, 3}, 77);
  EXPECT_EQ(info.file_path(), L"C:\\Windows\\x.exe");
  EXPECT_EQ(info.image_hash(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(info.file_size(), 77u);
  EXPECT_TRUE(info.image_hash_md5().empty());
  EXPECT_TRUE(info.image_hash_sha256().empty());
  EXPECT_TRUE(info.image_hash_vhs().empty());
  EXPECT_TRUE(info.file_header().empty());
  EXPECT_EQ(info.creation_time() | info.last_write_time() | info.signature_time() |
                info.first_exec_time() | info.change_time() | info.last_modify_time(),
            0u);
  EXPECT_EQ(info.sigflags() | info.pe_type() | info.file_attributes(), 0u);
  EXPECT_FALSE(info.sent());
}

TEST_F(ImageInfoTest, CopiesAreIndependent) {
  image_info first;
  first.set_product_name(L"Product");
  first.set_file_header({0x4D, 0x5A});
  first.set_modifier_image_hash({9, 9});
  image_info copy = first;
  copy.set_product_name(L"Other");
  copy.set_file_header({0});
  copy.set_modifier_image_hash({1});
  copy.set_file_path(L"C:\\y");
  EXPECT_EQ(first.product_name(), L"Product");
  EXPECT_EQ(first.file_header(), (std::vector<std::uint8_t>{0x4D, 0x5A}));
  EXPECT_EQ(first.modifier_image_hash(), (std::vector<std::uint8_t>{9, 9}));
  EXPECT_TRUE(first.file_path().empty());
  first = copy;
  EXPECT_EQ(first.product_name(), L"Other");
}

TEST_F(ImageInfoTest, TimesAreSetFromFiletimeHalves) {
  image_info info;
  info.set_creation_time(::FILETIME{0x89ABCDEF, 0x01234567});
  EXPECT_EQ(info.creation_time(), 0x0123456789ABCDEFull);
  info.set_last_write_time(42);
  EXPECT_EQ(info.last_write_time(), 42u);
}

TEST_F(ImageInfoTest, DotNetReportConstructor) {
  const image_info info(true, L"Asm", L"Domain", 5, 6, 0x20000, {7, 8}, 0x0001000200030004ull);
  EXPECT_TRUE(info.dotnet_module());
  EXPECT_EQ(info.dotnet_assembly_name(), L"Asm");
  EXPECT_EQ(info.dotnet_domain_name(), L"Domain");
  EXPECT_EQ(info.dotnet_module_flags(), 5u);
  EXPECT_EQ(info.dotnet_assembly_flags(), 6u);
  EXPECT_EQ(info.pe_type(), 0x20000u);
  EXPECT_EQ(info.image_hash(), (std::vector<std::uint8_t>{7, 8}));
  EXPECT_EQ(info.file_version(), 0x0001000200030004ull);
  EXPECT_TRUE(info.file_path().empty());
}

TEST(CombineTypeFlagTest, TheSubsystemAddsItsBitAboveTheCharacteristics) {
  struct Case {
    std::uint16_t subsystem;
    std::uint32_t bit;
  } cases[] = {{0, 0},         {1, 0x10000},     {2, 0x20000},    {3, 0x40000},    {4, 0},
               {5, 0x80000},   {6, 0},           {7, 0x100000},   {8, 0x200000},   {9, 0x400000},
               {10, 0x800000}, {11, 0x1000000},  {12, 0x2000000}, {13, 0x4000000}, {14, 0x8000000},
               {15, 0},        {16, 0x10000000}, {17, 0},         {0xFFFF, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(combine_type_flag(c.subsystem, 0x2102), 0x2102u | c.bit) << c.subsystem;
}

}  // namespace
}  // namespace system_audit
