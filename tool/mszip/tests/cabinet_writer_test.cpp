#include "tool/mszip/cabinet_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"

namespace mszip {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// One file entry of the cabinet as the format lays it out.
struct CabEntry {
  std::uint32_t size;
  std::uint16_t date;
  std::uint16_t time;
  std::uint16_t attributes;
};

std::uint16_t U16(const std::string& b, std::size_t o) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[o]) | (static_cast<unsigned char>(b[o + 1]) << 8));
}
std::uint32_t U32(const std::string& b, std::size_t o) { return U16(b, o) | (static_cast<std::uint32_t>(U16(b, o + 2)) << 16); }

// Reads the header and the file table of a cabinet written without reserve fields.
std::map<std::string, CabEntry> ParseCabinet(const std::string& b, std::uint16_t* set_id) {
  EXPECT_EQ(b.substr(0, 4), "MSCF");
  EXPECT_EQ(U32(b, 8), b.size());  // cbCabinet
  *set_id = U16(b, 32);
  const std::uint32_t files_offset = U32(b, 16);
  const std::uint16_t count = U16(b, 28);
  std::map<std::string, CabEntry> entries;
  std::size_t o = files_offset;
  for (std::uint16_t i = 0; i < count; ++i) {
    CabEntry e{U32(b, o), U16(b, o + 10), U16(b, o + 12), U16(b, o + 14)};
    const std::size_t name_start = o + 16;
    const std::size_t name_end = b.find('\0', name_start);
    entries[b.substr(name_start, name_end - name_start)] = e;
    o = name_end + 1;
  }
  return entries;
}

class CabinetWriterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
  }

  // Sets a file's last-write time to a fixed UTC moment.
  void Touch(const fs::path& p, int year, int month, int day, int hour, int minute, int second) {
    const auto ft = platform::SystemTimeToFileTime(
        SYSTEMTIME{static_cast<WORD>(year), static_cast<WORD>(month), 0, static_cast<WORD>(day),
                   static_cast<WORD>(hour), static_cast<WORD>(minute), static_cast<WORD>(second), 0});
    fs::last_write_time(p, std::chrono::file_clock::from_sys(platform::FileTimeToTimePoint(*ft)));
  }
};

TEST_F(CabinetWriterTest, PacksFilesThatCabextractRestores) {
  std::string object(70000, '\0');
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>((i * 7919) >> 3);
  WriteAll(drive_c() / "Quarantine" / "object.bin", object);
  WriteAll(drive_c() / "Quarantine" / "SysInfo.txt", "OS: Windows 10\r\n");
  WriteAll(drive_c() / "Quarantine" / "Object.txt", "Name: object.bin\r\n");
  Touch(drive_c() / "Quarantine" / "object.bin", 2023, 5, 6, 7, 8, 10);
  Touch(drive_c() / "Quarantine" / "SysInfo.txt", 2024, 12, 31, 23, 59, 58);
  Touch(drive_c() / "Quarantine" / "Object.txt", 1999, 1, 2, 3, 4, 6);
  fs::permissions(drive_c() / "Quarantine" / "Object.txt", fs::perms::owner_write, fs::perm_options::remove);
  fs::create_directories(drive_c() / "Temp");
  {
    cabinet_writer writer("C:\\Temp", "pack", kCompressionMszip, 0x7FFFFFFF);
    EXPECT_EQ(writer.directory(), "C:\\Temp\\");
    EXPECT_EQ(writer.cabinet_path(), "C:\\Temp\\pack.cab");
    writer.AddFile("C:\\Quarantine\\object.bin");
    writer.AddFile("C:\\Quarantine\\SysInfo.txt");
    writer.AddFile("c:\\quarantine\\object.txt");  // found without regard to case, stored as given
    writer.Close();
  }
  const fs::path cab = drive_c() / "Temp" / "pack.cab";
  const std::string bytes = ReadAll(cab);
  std::uint16_t set_id = 0;
  const auto entries = ParseCabinet(bytes, &set_id);
  EXPECT_EQ(set_id, 0x5651);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at("object.bin").size, object.size());
  EXPECT_EQ(entries.at("object.bin").date, ((2023 - 1980) << 9) | (5 << 5) | 6);
  EXPECT_EQ(entries.at("object.bin").time, (7 << 11) | (8 << 5) | 5);
  EXPECT_EQ(entries.at("object.bin").attributes, 0x20);
  EXPECT_EQ(entries.at("object.txt").attributes, 0x21);  // read-only kept
  EXPECT_EQ(entries.at("object.txt").date, ((1999 - 1980) << 9) | (1 << 5) | 2);

  if (std::system("command -v cabextract >/dev/null 2>&1") != 0) GTEST_SKIP() << "cabextract is not installed";
  const fs::path out = host_root() / "extract";
  fs::create_directories(out);
  const std::string cmd = "cabextract -q -d '" + out.string() + "' '" + cab.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadAll(out / "object.bin"), object);
  EXPECT_EQ(ReadAll(out / "SysInfo.txt"), "OS: Windows 10\r\n");
  EXPECT_EQ(ReadAll(out / "object.txt"), "Name: object.bin\r\n");
  const auto mtime = platform::TimePointToFileTime(std::chrono::file_clock::to_sys(fs::last_write_time(out / "SysInfo.txt")));
  EXPECT_EQ(platform::FileTimeToSystemTime(mtime)->wYear, 2024);
  EXPECT_EQ(platform::FileTimeToSystemTime(mtime)->wSecond, 58);
}

TEST_F(CabinetWriterTest, DirectoryKeepsItsOwnSeparator) {
  cabinet_writer a("C:\\Temp/", "x", kCompressionMszip, 100);
  EXPECT_EQ(a.directory(), "C:\\Temp/");
  cabinet_writer b("", "x", kCompressionMszip, 100);
  EXPECT_EQ(b.directory(), "");
}

TEST_F(CabinetWriterTest, Errors) {
  fs::create_directories(drive_c() / "Temp");
  cabinet_writer writer("C:\\Temp", "pack", kCompressionMszip, 0x7FFFFFFF);
  try {
    writer.AddFile("object.bin");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "object.bin");  // the path without a backslash
  }
  try {
    writer.AddFile("C:\\missing\\file.bin");
    FAIL();
  } catch (const compress_error& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "failure opening file to be stored in cabinet");
  }
  cabinet_writer bad("C:\\Temp", "bad", 3, 0x7FFFFFFF);
  WriteAll(drive_c() / "Temp" / "a.txt", "a");
  EXPECT_THROW(bad.AddFile("C:\\Temp\\a.txt"), compress_error);
  cabinet_writer nowhere("C:\\NoSuchFolder", "pack", kCompressionMszip, 0x7FFFFFFF);
  try {
    nowhere.Close();
    FAIL();
  } catch (const compress_error& e) {
    EXPECT_EQ(e.code(), 6);
  }
}

TEST(CompressErrorText, Table) {
  const char* expected[] = {"no error",
                            "failure opening file to be stored in cabinet",
                            "failure reading file to be stored in cabinet",
                            "insufficient memory in fci",
                            "could not create a temporary file",
                            "unknown compression type",
                            "could not create cabinet file",
                            "client requested abort",
                            "failure compressing data",
                            "unknown error"};
  for (int code = 0; code <= 9; ++code) EXPECT_STREQ(compress_error_text(code), expected[code]) << code;
  EXPECT_STREQ(compress_error_text(-1), "unknown error");
}

}  // namespace
}  // namespace mszip
