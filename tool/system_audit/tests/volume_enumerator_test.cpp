/*
 * Checks the volume walk against a table of four volumes, covering the listed fields, a cancelled
 * walk and a missing ntdll export, and then the two functions that turn numbers into text. The
 * fixture rebuilds the table before each walk test: three volumes are mapped in SetUp, while the
 * one on C is there without a mapping. Expected values are partly fixed and partly read back from
 * the host or from fs::GetVolumeInformationW.
 */
#include "tool/system_audit/volume_enumerator.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"
#include "platform/fs/volume_info.h"
#include "platform/fs/volumes.h"
#include "platform/module/module.h"
#include "tool/system_audit/logger.h"

namespace {

namespace fs = platform::fs;

class VolumeEnumeratorTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    fs::ResetVolumesForTesting();
    fs::MapVolume(L"\\Device\\HarddiskVolume2", L'D', fs::FileSystemKind::kFat32);
    // A volume mapped with a null letter has no drive; the walk must still list it, with an empty
    // dos_name and drive type 0.
    fs::MapVolume(L"\\Device\\HarddiskVolume3", L'\0', fs::FileSystemKind::kRefs);
    fs::MapVolume(L"\\Device\\HarddiskVolume4", L'R', fs::FileSystemKind::kRaw);
    std::filesystem::create_directories(drive_c());
    // The logger is created here so that it exists before a test starts a ScopedCapture.
    system_audit::logger();
  }
  void TearDown() override {
    // Brings back an export that a test has hidden; otherwise the next walk in this process would
    // find nothing.
    platform::module_testing::ResetModules();
    fs::ResetVolumesForTesting();
    HostRootTest::TearDown();
  }
};

TEST_F(VolumeEnumeratorTest, TheListShowsTheTablesNamesTypesFileSystemsAndRawFlag) {
  const auto volumes = volume_enumerator::enumerate();
  ASSERT_EQ(volumes.size(), 4u);
  struct Expected {
    const wchar_t* device;
    const wchar_t* dos;
    UINT type;
    const wchar_t* file_system;
    bool recognized;
  };
  const Expected expected[] = {
      {L"\\Device\\HarddiskVolume1", L"C", 3, L"NTFS", true},
      {L"\\Device\\HarddiskVolume2", L"D", 3, L"FAT32", true},
      {L"\\Device\\HarddiskVolume3", L"", 0, L"ReFS", true},
      {L"\\Device\\HarddiskVolume4", L"R", 3, L"RAW", false},
  };
  // Sizes come from the host file system below drive_c(), so the block count is read at run time
  // and expected of all four volumes, the mapped ones too.
  struct statvfs st {};
  ASSERT_EQ(::statvfs(drive_c().c_str(), &st), 0);
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const auto& v = volumes[i];
    const auto& e = expected[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(v.volume_name, fs::VolumeGuidPath(e.device));
    EXPECT_EQ(v.device_name, e.device);
    EXPECT_EQ(v.dos_name, e.dos);
    EXPECT_EQ(v.drive_type, e.type);
    EXPECT_EQ(v.file_system_name, e.file_system);
    EXPECT_EQ(v.recognized, e.recognized);
    EXPECT_EQ(v.bytes_per_sector, 512u);
    EXPECT_EQ(v.total_allocation_units, st.f_blocks);
    EXPECT_NE(v.creation_time, 0u);
    EXPECT_TRUE(v.label.empty());
  }
  DWORD serial = 0, flags = 0;
  ASSERT_TRUE(fs::GetVolumeInformationW(L"C:\\", nullptr, &serial, nullptr, &flags, nullptr));
  EXPECT_EQ(volumes[0].serial_number, serial);
  EXPECT_EQ(volumes[0].file_system_flags, flags);
  EXPECT_EQ(volume_enumerator::drive_type_text(volumes[2].drive_type), L"DRIVE_UNKNOWN");
  EXPECT_EQ(volume_enumerator::drive_type_text(volumes[0].drive_type), L"DRIVE_FIXED");
}

// The flag is already set when the walk starts, yet one volume is returned: it stops the walk only
// after a volume has been added.
TEST_F(VolumeEnumeratorTest, ACancelledWalkStopsAfterTheCurrentVolume) {
  std::atomic<bool> cancel{true};
  EXPECT_EQ(volume_enumerator::enumerate(cancel).size(), 1u);
  cancel = false;
  EXPECT_EQ(volume_enumerator::enumerate(cancel).size(), 4u);
}

// A failed lookup gives an empty list and one line at level 200, not an exception.
TEST_F(VolumeEnumeratorTest, WithoutTheNtdllExportNothingIsListedAndTheFailureIsLogged) {
  logging::testing::ScopedCapture capture("saudit");
  platform::module_testing::SetExportHidden(L"ntdll.dll", "NtQueryVolumeInformationFile", true);
  EXPECT_TRUE(volume_enumerator::enumerate().empty());
  EXPECT_EQ(capture->Count("200 volume_enumerator::enumerate failed: "), 1u);
}

TEST(VolumeEnumeratorTexts, FlagNamesInTheirOrderAndDriveTypes) {
  EXPECT_EQ(volume_enumerator::file_system_flags_text(0), L"");
  // The names follow ascending bit order, not the order of the operands: 0x1, then 0x2000000, then
  // 0x40000000.
  EXPECT_EQ(volume_enumerator::file_system_flags_text(0x40000000u | 0x1u | 0x2000000u),
            L"FILE_CASE_SENSITIVE_SEARCH FILE_SUPPORTS_USN_JOURNAL FILE_SUPPORTS_GHOSTING");
  // Bits without a name (0x200, 0x40000, 0x80000000) are left out.
  EXPECT_EQ(volume_enumerator::file_system_flags_text(0x80040200u | 0x8000u),
            L"FILE_VOLUME_IS_COMPRESSED");
  // The last pair goes one past the named types: 7 falls back to the same text as 0.
  const std::pair<UINT, const wchar_t*> types[] = {
      {0, L"DRIVE_UNKNOWN"}, {1, L"DRIVE_NO_ROOT_DIR"}, {2, L"DRIVE_REMOVABLE"},
      {3, L"DRIVE_FIXED"},   {4, L"DRIVE_REMOTE"},      {5, L"DRIVE_CDROM"},
      {6, L"DRIVE_RAMDISK"}, {7, L"DRIVE_UNKNOWN"}};
  for (const auto& [type, text] : types) EXPECT_EQ(volume_enumerator::drive_type_text(type), text);
}

}  // namespace
