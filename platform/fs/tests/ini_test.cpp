#include "platform/fs/ini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"

namespace platform::fs {
namespace {

class IniTest : public platform::testing::HostRootTest {
 protected:
  void Write(const std::string& relative, const std::string& bytes) {
    const auto path = drive_c() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::wstring Get(const wchar_t* section, const wchar_t* key, const wchar_t* fallback,
                   const wchar_t* file, DWORD size = 64, DWORD* answer = nullptr) {
    std::wstring buffer(size, L'#');
    const DWORD n = GetPrivateProfileStringW(section, key, fallback, buffer.data(), size, file);
    if (answer) *answer = n;
    return buffer.substr(0, n);
  }
};

constexpr char kAnsi[] =
    "; a comment line\r\n"
    "top=ignored before any section\r\n"
    "[Build]\r\n"
    "Milestone=115.0.2\r\n"
    "  SourceRepository =  https://hg.example/releases  \r\n"
    "Quoted=\"  kept blanks  \"\r\n"
    "Single='x'\r\n"
    "Uneven=\"x'\r\n"
    "Empty=\r\n"
    "no equals sign here\r\n"
    "[build]\r\n"
    "Milestone=second section of the same name\r\n"
    "[App]\r\n"
    "Name=Caf\xe9\r\n"
    "milestone=other\n";

TEST_F(IniTest, ValuesAreFoundWithoutRegardToCase) {
  Write("Apps/platform.ini", kAnsi);
  const wchar_t* file = L"C:\\Apps\\platform.ini";
  struct Case {
    const wchar_t* section;
    const wchar_t* key;
    std::wstring value;
  };
  const Case cases[] = {
      {L"Build", L"Milestone", L"115.0.2"},
      {L"BUILD", L"milestone", L"115.0.2"},  // the first of equal names wins
      {L"Build", L"SourceRepository", L"https://hg.example/releases"},
      {L"Build", L"Quoted", L"  kept blanks  "},
      {L"Build", L"Single", L"x"},
      {L"Build", L"Uneven", L"\"x'"},
      {L"Build", L"Empty", L""},
      {L"App", L"Name", L"Caf\u00e9"},  // windows-1252, the default code page
      {L"App", L"Milestone", L"other"},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.section, c.key, L"none", file), c.value) << c.key;
  EXPECT_EQ(Get(L"Build", L"missing", L"fallback   ", file), L"fallback");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get(L"Nowhere", L"Milestone", nullptr, file), L"");
}

TEST_F(IniTest, Utf16FilesAndFilesOfTheWindowsFolder) {
  // "[Build]\r\nMilestone=115.0\r\n" in UTF-16LE with its byte-order mark.
  std::string utf16 = "\xff\xfe";
  for (char c : std::string("[Build]\r\nMilestone=115.0\r\n")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  Write("Windows/win.ini", utf16);
  wchar_t buffer[32];
  EXPECT_EQ(GetPrivateProfileStringW(L"Build", L"Milestone", nullptr, buffer, 32, L"win.ini"), 5u);
  EXPECT_STREQ(buffer, L"115.0");
  EXPECT_EQ(Get(L"Build", L"Milestone", L"d", L"C:\\Missing\\x.ini"), L"d");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(IniTest, ListsAndValuesCutToTheBuffer) {
  Write("Apps/platform.ini", kAnsi);
  const wchar_t* file = L"C:\\Apps\\platform.ini";
  DWORD n = 0;
  EXPECT_EQ(Get(L"Build", L"Milestone", nullptr, file, 4, &n), L"115");
  EXPECT_EQ(n, 3u);  // size - 1 when cut
  EXPECT_EQ(Get(nullptr, nullptr, nullptr, file, 64, &n), std::wstring(L"Build\0build\0App\0", 16));
  EXPECT_EQ(Get(L"app", nullptr, nullptr, file, 64, &n), std::wstring(L"Name\0milestone\0", 15));
  std::wstring cut(9, L'#');
  n = GetPrivateProfileStringW(nullptr, nullptr, nullptr, cut.data(), 9, file);
  EXPECT_EQ(n, 7u);  // size - 2: the last name cut, two NULs after it
  EXPECT_EQ(cut, std::wstring(L"Build\0b\0\0", 9));
  wchar_t none[1] = {L'#'};
  EXPECT_EQ(GetPrivateProfileStringW(L"Build", L"Milestone", nullptr, none, 0, file), 0u);
}

TEST_F(IniTest, AnOverlongLineIsSkippedWholeAndTheNextOneRead) {
  Write("Apps/long.ini", "[S]\nbig=" + std::string(70 * 1024, 'x') + "\nafter=yes\n");
  EXPECT_EQ(Get(L"S", L"big", L"skipped", L"C:\\Apps\\long.ini"), L"skipped");
  EXPECT_EQ(Get(L"S", L"after", L"", L"C:\\Apps\\long.ini"), L"yes");
}

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each step writes one key (or removes one) and the file holds exactly the
// bytes given after it.
TEST_F(IniTest, WritesKeysInPlaceAndNewOnesAfterTheirSection) {
  const wchar_t* file = L"C:\\Temp\\written.ini";
  std::filesystem::create_directories(drive_c() / "Temp");
  struct Step {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
    std::string bytes;
  };
  const Step steps[] = {
      {L"Info", L"OsVersion", L"Windows", "[Info]\r\nOsVersion=Windows\r\n"},
      {L"Info", L"AVBasesDate", L"", "[Info]\r\nOsVersion=Windows\r\nAVBasesDate=\r\n"},
      {L"General", L"Name", L"Caf\u00e9",
       "[Info]\r\nOsVersion=Windows\r\nAVBasesDate=\r\n[General]\r\nName=Caf\xe9\r\n"},
      // Found without regard to case, rewritten where it stands.
      {L"INFO", L"osversion", L"11",
       "[Info]\r\nosversion=11\r\nAVBasesDate=\r\n[General]\r\nName=Caf\xe9\r\n"},
      // A new key of the first section goes before the next header.
      {L"Info", L"Added", L"1",
       "[Info]\r\nosversion=11\r\nAVBasesDate=\r\nAdded=1\r\n[General]\r\nName=Caf\xe9\r\n"},
      {L"Info", L"AVBasesDate", nullptr,
       "[Info]\r\nosversion=11\r\nAdded=1\r\n[General]\r\nName=Caf\xe9\r\n"},
      {L"Info", nullptr, nullptr, "[General]\r\nName=Caf\xe9\r\n"},
      {L"Missing", L"Gone", nullptr, "[General]\r\nName=Caf\xe9\r\n"},
  };
  for (const Step& s : steps) {
    EXPECT_TRUE(WritePrivateProfileStringW(s.section, s.key, s.value, file));
    EXPECT_EQ(Read(drive_c() / "Temp" / "written.ini"), s.bytes) << (s.key ? s.key : L"(section)");
  }
  EXPECT_EQ(Get(L"general", L"name", L"", file), L"Caf\u00e9");
}

TEST_F(IniTest, AWrittenFileKeepsItsFormAndItsOtherLines) {
  Write("Temp/kept.ini", "; comment\n[S]\nold=1\n\n[T]\nx=2");
  EXPECT_TRUE(WritePrivateProfileStringW(L"S", L"new", L"3", L"C:\\Temp\\kept.ini"));
  EXPECT_EQ(Read(drive_c() / "Temp" / "kept.ini"),
            "; comment\r\n[S]\r\nold=1\r\nnew=3\r\n\r\n[T]\r\nx=2\r\n");
  std::string utf16 = "\xff\xfe";
  for (char c : std::string("[S]\r\na=1\r\n")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  Write("Windows/wide.ini", utf16);
  EXPECT_TRUE(WritePrivateProfileStringW(L"S", L"a", L"\u0416", L"wide.ini"));
  EXPECT_EQ(Read(drive_c() / "Windows" / "wide.ini"),
            std::string("\xff\xfe[\0S\0]\0\r\0\n\0a\0=\0\x16\x04\r\0\n\0", 22));
  EXPECT_FALSE(WritePrivateProfileStringW(nullptr, L"a", L"b", L"wide.ini"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(WritePrivateProfileStringW(L"S", L"a", L"b", L"C:\\NoFolder\\x.ini"));
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
}

}  // namespace
}  // namespace platform::fs

namespace platform::fs {
namespace {

class IniSectionTest : public platform::testing::HostRootTest {};

TEST_F(IniSectionTest, SectionLinesAsWrittenAndCutToTheBuffer) {
  std::filesystem::create_directories(drive_c() / "Apps");
  std::ofstream(drive_c() / "Apps" / "props.ini")
      << "[Other]\nx=1\n[setup]\n; note\nINSTALLDIR = C:\\X \nbroken\n\n[Last]\ny=2\n";
  wchar_t buffer[64];
  DWORD length = GetPrivateProfileSectionW(L"Setup", buffer, 64, L"C:\\Apps\\props.ini");
  EXPECT_EQ(std::wstring(buffer, length), std::wstring(L"INSTALLDIR = C:\\X\0broken\0", 25));
  length = GetPrivateProfileSectionW(L"Setup", buffer, 10, L"C:\\Apps\\props.ini");
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(GetPrivateProfileSectionW(L"None", buffer, 64, L"C:\\Apps\\props.ini"), 0u);
  EXPECT_EQ(GetPrivateProfileSectionW(L"Setup", buffer, 64, L"C:\\Apps\\missing.ini"), 0u);
}

}  // namespace
}  // namespace platform::fs
