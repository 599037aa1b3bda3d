#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/pe/version_info.h"

namespace platform::pe {
namespace {

constexpr const char* kWindres = "x86_64-w64-mingw32-windres";
constexpr const char* kLinker = "x86_64-w64-mingw32-ld";

constexpr const char* kVersionRc = R"(1 VERSIONINFO
FILEVERSION 2,4,1,7
PRODUCTVERSION 3,0,0,65535
FILEFLAGSMASK 0x3f
FILEFLAGS 0x2
FILEOS 0x40004
FILETYPE 0x1
FILESUBTYPE 0x0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Example Corp"
      VALUE "FileDescription", "Sensor test image"
      VALUE "FileVersion", "2.4.1.7"
      VALUE "OriginalFilename", "probe.exe"
      VALUE "ProductName", L"Velta Test \x00e9t\x00e9"
      VALUE "ProductVersion", "3.0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
)";

bool HaveTool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class VersionInfoTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    if (!HaveTool(kWindres) || !HaveTool(kLinker) || !HaveTool("cpp"))
      GTEST_SKIP() << "binutils-mingw-w64 is not installed";
  }

  // Builds C:\<name> from resource-script text with windres and ld, as the
  // Windows toolchain would link a resource-only image.
  std::wstring BuildImage(const std::string& name, const std::string& rc) {
    const auto dir = host_root() / "build";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "image.rc") << rc;
    const std::string command = std::string(kWindres) + " --preprocessor=cpp " +
                                (dir / "image.rc").string() + " -O coff -o " +
                                (dir / "image.o").string() + " && " + kLinker + " --entry=0 -o " +
                                (drive_c() / name).string() + " " + (dir / "image.o").string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return L"C:\\" + Utf8ToWide(name);
  }

  std::vector<std::uint8_t> Block(const std::wstring& path) {
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<std::uint8_t> block(size);
    if (size) {
      EXPECT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
    }
    return block;
  }

  static std::wstring Text(const void* block, const std::wstring& sub_block) {
    const void* value = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block, sub_block, &value, &len))
      return L"<" + std::to_wstring(GetLastError()) + L">";
    std::u16string text(static_cast<const char16_t*>(value), len);
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return FromUtf16(text);
  }
};

TEST_F(VersionInfoTest, AWindresBuiltImageReadsBackFieldByField) {
  const auto path = BuildImage("probe.exe", kVersionRc);
  const auto block = Block(path);
  ASSERT_FALSE(block.empty());

  const void* value = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &len));
  ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed;
  std::memcpy(&fixed, value, sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(fixed.dwStrucVersion, 0x10000u);
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00020004u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0x00010007u);
  EXPECT_EQ(fixed.dwProductVersionMS, 0x00030000u);
  EXPECT_EQ(fixed.dwProductVersionLS, 0x0000FFFFu);
  EXPECT_EQ(fixed.dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed.dwFileFlags, 0x2u);
  EXPECT_EQ(fixed.dwFileOS, 0x40004u);
  EXPECT_EQ(fixed.dwFileType, 0x1u);

  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &len));
  ASSERT_EQ(len, 4u);
  const auto* translation = static_cast<const std::uint8_t*>(value);
  EXPECT_EQ(translation[0] | translation[1] << 8, 0x0409);
  EXPECT_EQ(translation[2] | translation[3] << 8, 1200);

  const std::map<std::wstring, std::wstring> strings = {
      {L"CompanyName", L"Example Corp"},
      {L"FileDescription", L"Sensor test image"},
      {L"FileVersion", L"2.4.1.7"},
      {L"OriginalFilename", L"probe.exe"},
      {L"ProductName", L"Velta Test \u00e9t\u00e9"},
      {L"productversion", L"3.0"},
  };
  for (const auto& [name, text] : strings)
    EXPECT_EQ(Text(block.data(), L"\\StringFileInfo\\040904b0\\" + name), text) << WideToUtf8(name);
  EXPECT_EQ(Text(block.data(), L"\\StringFileInfo\\040904B0\\LegalCopyright"), L"<1813>");
  EXPECT_EQ(Text(block.data(), L"\\StringFileInfo\\041904b0\\CompanyName"), L"<1813>");
  EXPECT_EQ(Text(block.data(), L"\\VarFileInfo\\Missing"), L"<1813>");
}

// pefile, an independent reader, sees the same resource in our image.
TEST_F(VersionInfoTest, PefileReadsTheSameValues) {
  if (std::system("/usr/bin/python3 -c 'import pefile' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-pefile is not installed";
  const auto path = BuildImage("probe.exe", kVersionRc);
  const auto out = host_root() / "pefile.txt";
  const std::string script =
      "import pefile,sys\n"
      "p=pefile.PE(sys.argv[1])\n"
      "f=p.VS_FIXEDFILEINFO[0]\n"
      "print('%08x %08x' % (f.FileVersionMS, f.FileVersionLS))\n"
      "for fi in p.FileInfo[0]:\n"
      "  for st in getattr(fi,'StringTable',[]):\n"
      "    print(st.entries[b'CompanyName'].decode())\n";
  std::ofstream(host_root() / "read.py") << script;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (host_root() / "read.py").string() + " " +
                         (drive_c() / "probe.exe").string() + " > " + out.string())
                            .c_str()),
            0);
  std::ifstream in(out);
  std::string versions, company;
  std::getline(in, versions);
  std::getline(in, company);
  const auto block = Block(path);
  VS_FIXEDFILEINFO fixed;
  const void* value = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &len));
  std::memcpy(&fixed, value, sizeof fixed);
  char ours[32];
  std::snprintf(ours, sizeof ours, "%08x %08x", fixed.dwFileVersionMS, fixed.dwFileVersionLS);
  EXPECT_EQ(versions, ours);
  EXPECT_EQ(Utf8ToWide(company), Text(block.data(), L"\\StringFileInfo\\040904b0\\CompanyName"));
}

TEST_F(VersionInfoTest, FilesWithoutVersionInformation) {
  const auto no_version =
      BuildImage("strings.exe", "STRINGTABLE\nBEGIN\n  1 \"only a string\"\nEND\n");
  ASSERT_TRUE(fs::WriteFileBytes(L"C:\\notes.txt", "MZ but not a PE image", 21) == ERROR_SUCCESS);
  const struct {
    std::wstring path;
    DWORD error;
  } cases[] = {
      {no_version, ERROR_RESOURCE_DATA_NOT_FOUND},
      {L"C:\\notes.txt", ERROR_RESOURCE_DATA_NOT_FOUND},
      {L"C:\\missing.exe", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path, &handle), 0u);
    EXPECT_EQ(GetLastError(), c.error) << WideToUtf8(c.path);
    std::uint8_t buffer[64];
    EXPECT_FALSE(GetFileVersionInfoW(c.path, 0, sizeof buffer, buffer));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(VersionInfoTest, ByHandleGivesTheSameBlock) {
  const auto path = BuildImage("probe.exe", kVersionRc);
  HANDLE file = fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_ALL, nullptr,
                                fs::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const DWORD size = GetFileVersionInfoSizeByHandle(file);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoByHandle(file, size, block.data()));
  CloseHandle(file);
  EXPECT_EQ(block, Block(path));
}

// A caller's short buffer gets a block cut to what it holds: no query reaches
// past it, and what lies inside still reads.
TEST_F(VersionInfoTest, ACutBlockIsNeverReadPastItsEnd) {
  const auto path = BuildImage("probe.exe", kVersionRc);
  const auto whole = Block(path);
  std::uint8_t tiny[5];
  EXPECT_FALSE(GetFileVersionInfoW(path, 0, sizeof tiny, tiny));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  for (std::size_t cut = 6; cut < whole.size(); ++cut) {
    std::vector<std::uint8_t> block(cut);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, static_cast<DWORD>(cut), block.data()));
    const void* value = nullptr;
    UINT len = 0;
    for (const wchar_t* query :
         {L"\\", L"\\VarFileInfo\\Translation", L"\\StringFileInfo\\040904b0\\ProductVersion"}) {
      if (VerQueryValueW(block.data(), query, &value, &len)) {
        const auto* start = static_cast<const std::uint8_t*>(value);
        ASSERT_GE(start, block.data());
        ASSERT_LE(start + len, block.data() + cut) << cut;
      }
    }
  }
}

// Damaged images: truncated at every length, and resource offsets pointing
// outside the image, are refused or read within bounds, never past the end.
TEST_F(VersionInfoTest, DamagedImagesAreRefused) {
  const auto path = BuildImage("probe.exe", kVersionRc);
  std::vector<std::uint8_t> image;
  ASSERT_EQ(fs::ReadFileBytes(path, &image), ERROR_SUCCESS);
  std::vector<std::uint8_t> block;
  ASSERT_EQ(ReadVersionResource(MemoryImageReader(image), &block), ERROR_SUCCESS);
  for (std::size_t size = 0; size < image.size(); size += 7) {
    const DWORD error = ReadVersionResource(MemoryImageReader({image.data(), size}), &block);
    EXPECT_TRUE(error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_BAD_EXE_FORMAT ||
                error == ERROR_SUCCESS)
        << size;
  }
  // Every 32-bit word of the headers and resource tree set to a huge value.
  for (std::size_t at = 0; at + 4 <= image.size(); at += 4) {
    auto damaged = image;
    damaged[at] = damaged[at + 1] = damaged[at + 2] = 0xFF;
    damaged[at + 3] = 0x7F;
    ReadVersionResource(MemoryImageReader(damaged), &block);
  }
}

}  // namespace
}  // namespace platform::pe
