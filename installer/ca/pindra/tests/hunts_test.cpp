// UnpackHunts over real cabinets (written with libgcab) and its rollback twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/ca/pindra/testing/cabinet_fixture.h"
#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"

namespace installer::testing {
namespace {

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Hunts : public PindraTest {
 protected:
  UINT Unpack(const std::wstring& data) {
    log_.clear();
    return host_->CallDeferred("UnpackHunts", data, &log_);
  }
  bool Said(const std::wstring& text) const {
    const auto lines = InstallerHost::Texts(log_);
    return std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) {
      return line.find(text) != std::wstring::npos;
    });
  }
  std::vector<std::wstring> log_;
};

TEST_F(Hunts, CabinetIsExtractedWithItsFoldersDatesAndArchiveBitThenDeleted) {
  std::filesystem::create_directories(drive_c() / "Setup");
  ASSERT_TRUE(WriteCabinet(drive_c() / "Setup" / "hunts.cab",
                           {{"first.json", "{\"hunt\":1}", 0x20 | 0x01},
                            {"rules\\deep\\second.json", std::string(5000, 'x'), 0x02 | 0x04}}));
  EXPECT_EQ(Unpack(L"Source=\"C:\\Setup\\hunts.cab\";Destination=\"C:\\Data\\Hunts\""), 0u);
  EXPECT_TRUE(Said(L"Decompressing 'C:\\Setup\\hunts.cab'..."));
  EXPECT_TRUE(Said(L"'C:\\Setup\\hunts.cab' decompressed."));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Setup" / "hunts.cab"));
  // The destination got its backslash: the files are inside it.
  EXPECT_EQ(Read(drive_c() / "Data" / "Hunts" / "first.json"), "{\"hunt\":1}");
  EXPECT_EQ(Read(drive_c() / "Data" / "Hunts" / "rules" / "deep" / "second.json"),
            std::string(5000, 'x'));

  SYSTEMTIME local;
  local.wYear = 2024, local.wMonth = 3, local.wDay = 5;
  local.wHour = 6, local.wMinute = 7, local.wSecond = 8;
  const std::uint64_t expected =
      platform::LocalFileTimeToFileTime(*platform::SystemTimeToFileTime(local));
  const struct {
    const wchar_t* path;
    DWORD attributes;
  } files[] = {{L"C:\\Data\\Hunts\\first.json", platform::fs::FILE_ATTRIBUTE_ARCHIVE},
               {L"C:\\Data\\Hunts\\rules\\deep\\second.json", platform::fs::FILE_ATTRIBUTE_NORMAL}};
  for (const auto& f : files) {
    platform::fs::FileBasicInfo info;
    ASSERT_EQ(platform::fs::GetFileAttributesEx(f.path, &info), ERROR_SUCCESS);
    EXPECT_EQ(info.last_write_time, expected);
    EXPECT_EQ(info.creation_time, expected);
    EXPECT_EQ(info.attributes, f.attributes);
  }
}

TEST_F(Hunts, MissingBadAndEscapingCabinets) {
  EXPECT_EQ(Unpack(L"Source=C:\\Setup\\hunts.cab;Destination=C:\\Data\\Hunts\\"), 0u);
  EXPECT_TRUE(Said(L"No hunts.cab found in folder 'C:\\Setup\\hunts.cab'. Nothing to do."));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Data"));

  std::filesystem::create_directories(drive_c() / "Setup");
  std::ofstream(drive_c() / "Setup" / "hunts.cab") << "not a cabinet";
  EXPECT_EQ(Unpack(L"Source=C:\\Setup\\hunts.cab;Destination=C:\\Data\\Hunts"), 1603u);
  EXPECT_TRUE(Said(L"Decompress error!"));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Setup" / "hunts.cab"));

  // An entry that would land outside the destination is refused.
  // An entry larger than 16 MiB: nothing of the cabinet is written.
  ASSERT_TRUE(WriteCabinet(
      drive_c() / "Setup" / "hunts.cab",
      {{"small.json", "{}", 0x20}, {"big.bin", std::string(16 * 1024 * 1024 + 1, '\0'), 0x20}}));
  EXPECT_EQ(Unpack(L"Source=C:\\Setup\\hunts.cab;Destination=C:\\Data\\Hunts"), 1603u);
  EXPECT_TRUE(Said(L"Decompress error!"));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Data" / "Hunts" / "small.json"));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Data" / "Hunts" / "big.bin"));
  // Exactly 16 MiB is taken.
  ASSERT_TRUE(WriteCabinet(drive_c() / "Setup" / "hunts.cab",
                           {{"big.bin", std::string(16 * 1024 * 1024, '\0'), 0x20}}));
  EXPECT_EQ(Unpack(L"Source=C:\\Setup\\hunts.cab;Destination=C:\\Data\\Hunts"), 0u);
  EXPECT_EQ(std::filesystem::file_size(drive_c() / "Data" / "Hunts" / "big.bin"),
            16u * 1024 * 1024);

  ASSERT_TRUE(WriteCabinet(drive_c() / "Setup" / "hunts.cab", {{"..\\..\\evil.txt", "x", 0x20}}));
  EXPECT_EQ(Unpack(L"Source=C:\\Setup\\hunts.cab;Destination=C:\\Data\\Hunts"), 1603u);
  EXPECT_TRUE(Said(L"Decompress error!"));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "evil.txt"));

  const struct {
    const wchar_t* data;
    const wchar_t* error;
  } bad[] = {{L"Destination=C:\\Data", L"Error: The section 'Source' is empty! code=0x8007000d"},
             {L"Source=\"\";Destination=C:\\Data", L"The section 'Source' is empty!"},
             {L"Source=C:\\x.cab", L"The section 'Destination' is empty!"},
             {L"Source=C:\\Setup\\hunts.cab;Destination=C:\\Windows",
              L"Error: Refused hunts folder 'C:\\Windows\\': it is a protected system folder."},
             {L"Source=\\\\server\\s\\hunts.cab;Destination=C:\\Data",
              L"Error: Refused hunts cabinet '\\\\server\\s\\hunts.cab'"}};
  for (const auto& c : bad) {
    EXPECT_EQ(Unpack(c.data), 1603u);
    EXPECT_TRUE(Said(c.error)) << platform::WideToUtf8(c.error);
  }
}

TEST_F(Hunts, RollbackRemovesTheExpandedFolder) {
  std::filesystem::create_directories(drive_c() / "ProgramData" / "Velta" / "Hunts" / "rules");
  std::ofstream(drive_c() / "ProgramData" / "Velta" / "Hunts" / "rules" / "a.json") << "x";
  std::vector<std::wstring> log;
  EXPECT_EQ(host_->CallDeferred("RollbackUnpackHunts", L"%ProgramData%\\Velta\\Hunts", &log), 0u);
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "ProgramData" / "Velta" / "Hunts"));
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "ProgramData" / "Velta"));
  // The rollback removes a whole tree: never a system folder.
  EXPECT_EQ(host_->CallDeferred("RollbackUnpackHunts", L"%SystemRoot%\\System32", &log), 1603u);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::wstring& line) {
    return line.find(L"Error: Refused hunts folder") != std::wstring::npos;
  }));
  EXPECT_EQ(host_->CallDeferred("RollbackUnpackHunts", L"", &log), 1603u);
  const auto texts = InstallerHost::Texts(log);
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      L"RollbackUnpackHunts: Error: Failed to get Hunts folder!"),
            texts.end());
}

}  // namespace
}  // namespace installer::testing
