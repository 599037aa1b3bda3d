#include "tool/system_audit/file_version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file_handle.h"
#include "platform/pe/version_info.h"

namespace system_audit {
namespace {

namespace pe = platform::pe;
namespace fs = platform::fs;

// One VERSIONINFO resource in the language `language` of windres.
std::string VersionRc(const std::string& language, int major, const std::string& company) {
  return "LANGUAGE " + language + "\n1 VERSIONINFO\nFILEVERSION " + std::to_string(major) +
         ",0,3,4\nPRODUCTVERSION 1,0,0,0\nFILEFLAGSMASK 0x3f\nFILEFLAGS 0\nFILEOS 0x40004\n"
         "FILETYPE 0x2\nFILESUBTYPE 0\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n"
         "  BLOCK \"040904b0\"\n  BEGIN\n   VALUE \"CompanyName\", \"" +
         company + "\"\n   VALUE \"FileVersion\", \"" + std::to_string(major) +
         ".0.3.4\"\n  END\n END\n BLOCK \"VarFileInfo\"\n BEGIN\n"
         "  VALUE \"Translation\", 0x409, 1200\n END\nEND\n";
}

bool HaveTool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

class FileVersionTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    fs::file_handle_testing::Reset();
    HostRootTest::TearDown();
  }

  void RequireToolchain(const std::string& prefix) {
    if (!HaveTool(prefix + "windres") || !HaveTool(prefix + "ld") || !HaveTool("cpp"))
      GTEST_SKIP() << "binutils-mingw-w64 is not installed";
  }

  // Links a resource-only DLL from resource-script text, as the Windows
  // toolchain would; `prefix` picks PE32 or PE32+.
  std::filesystem::path BuildDll(const std::string& name, const std::string& rc,
                                 const std::string& prefix) {
    const auto dir = host_root() / "build";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "image.rc") << rc;
    const auto out = drive_c() / name;
    const std::string command =
        prefix + "windres --preprocessor=cpp " + (dir / "image.rc").string() + " -O coff -o " +
        (dir / "image.o").string() + " && " + prefix + "ld --dll --entry=0 -o " + out.string() +
        " " + (dir / "image.o").string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }

  // The size of the first version resource as python3-pefile reads it.
  static long PefileVersionSize(const std::filesystem::path& path) {
    const std::string command =
        "/usr/bin/python3 -c \"import pefile,sys; p=pefile.PE(sys.argv[1]); "
        "v=[e for e in p.DIRECTORY_ENTRY_RESOURCE.entries if e.id==16][0]; "
        "print(v.directory.entries[0].directory.entries[0].data.struct.Size)\" " +
        path.string() + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    long size = -1;
    if (std::fscanf(pipe, "%ld", &size) != 1) size = -1;
    pclose(pipe);
    return size;
  }

  struct Result {
    bool ok = false;
    DWORD error = 0;
    std::vector<std::uint8_t> block;
  };

  Result Read(const std::filesystem::path& path, DWORD flags) {
    const std::wstring windows = L"C:\\" + platform::Utf8ToWide(path.filename().string());
    HANDLE file = fs::CreateFileW(windows, fs::GENERIC_READ, fs::FILE_SHARE_ALL, nullptr,
                                  fs::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    Result result;
    void* block = nullptr;
    DWORD size = 0;
    result.ok = get_file_version_info_from_handle(flags, file, &block, &size);
    result.error = platform::GetLastError();
    if (result.ok) {
      const auto* bytes = static_cast<const std::uint8_t*>(block);
      result.block.assign(bytes, bytes + size);
      std::free(block);
    }
    platform::CloseHandle(file);
    return result;
  }

  static std::wstring Text(const std::vector<std::uint8_t>& block, const std::wstring& name) {
    const void* value = nullptr;
    UINT len = 0;
    if (!pe::VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\" + name, &value, &len))
      return L"<missing>";
    std::u16string text(static_cast<const char16_t*>(value), len);
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return platform::FromUtf16(text);
  }

  static DWORD FileVersionMS(const std::vector<std::uint8_t>& block) {
    const void* value = nullptr;
    UINT len = 0;
    if (!pe::VerQueryValueW(block.data(), L"\\", &value, &len) || len != 52) return 0;
    pe::VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof fixed);
    return fixed.dwFileVersionMS;
  }

  // A 64-bit DLL with one version resource: its bytes and the offset of the
  // version block inside them.
  std::vector<std::uint8_t> BuildProbeBytes(const std::string& name, std::size_t* block_offset) {
    auto bytes = ReadBytes(
        BuildDll(name, VersionRc("0x09, 0x01", 5, "Example Corp"), "x86_64-w64-mingw32-"));
    *block_offset = BlockOffset(bytes);
    return bytes;
  }

  // The offset of the version block inside a windres-built file.
  static std::size_t BlockOffset(const std::vector<std::uint8_t>& file) {
    const char16_t key[] = u"VS_VERSION_INFO";
    const auto* first = reinterpret_cast<const std::uint8_t*>(key);
    const auto it = std::search(file.begin(), file.end(), first, first + 30);
    EXPECT_NE(it, file.end());
    return static_cast<std::size_t>(it - file.begin()) - 6;
  }
};

struct ImageKind {
  const char* name;
  const char* prefix;
};

class FileVersionImageTest : public FileVersionTest,
                             public ::testing::WithParamInterface<ImageKind> {};

TEST_P(FileVersionImageTest, BlockHoldsTheResourceTwiceOverWithTheTailAtItsRoundedLength) {
  RequireToolchain(GetParam().prefix);
  const auto dll =
      BuildDll("probe.dll", VersionRc("0x09, 0x01", 5, "Example Corp"), GetParam().prefix);
  const long size = PefileVersionSize(dll);
  if (size < 0) GTEST_SKIP() << "python3-pefile is not installed";

  const Result result = Read(dll, 0);
  ASSERT_TRUE(result.ok) << result.error;
  const std::size_t rounded = (static_cast<std::size_t>(size) + 3) & ~std::size_t{3};
  ASSERT_EQ(result.block.size(), rounded * 2 + 4);
  const std::size_t root = result.block[0] | result.block[1] << 8;
  EXPECT_EQ(root % 4, 0u);
  EXPECT_LE(root, rounded);
  EXPECT_EQ(std::memcmp(result.block.data() + root, "FE2X", 4), 0);
  EXPECT_EQ(Text(result.block, L"CompanyName"), L"Example Corp");
  EXPECT_EQ(Text(result.block, L"FileVersion"), L"5.0.3.4");
  EXPECT_EQ(FileVersionMS(result.block), 0x00050000u);
}

INSTANTIATE_TEST_SUITE_P(Images, FileVersionImageTest,
                         ::testing::Values(ImageKind{"pe32plus", "x86_64-w64-mingw32-"},
                                           ImageKind{"pe32", "i686-w64-mingw32-"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileVersionTest, LocalisedSearchAndNeutralFixedInfo) {
  RequireToolchain("x86_64-w64-mingw32-");
  const std::string rc =
      VersionRc("0, 0", 1, "Neutral Corp") + VersionRc("0x19, 0x01", 2, "Local Corp");
  const auto dll = BuildDll("mui.dll", rc, "x86_64-w64-mingw32-");

  const struct {
    DWORD flags;
    const wchar_t* company;
    DWORD version_ms;
  } cases[] = {
      {0, L"Neutral Corp", 0x00010000},
      {kVersionNeutralFixedInfo, L"Neutral Corp", 0x00010000},
      {kVersionLocalised, L"Local Corp", 0x00020000},
      // Localised texts with the neutral resource's fixed part.
      {kVersionLocalised | kVersionNeutralFixedInfo, L"Local Corp", 0x00010000},
  };
  for (const auto& c : cases) {
    const Result result = Read(dll, c.flags);
    ASSERT_TRUE(result.ok) << c.flags;
    EXPECT_EQ(Text(result.block, L"CompanyName"), c.company) << c.flags;
    EXPECT_EQ(FileVersionMS(result.block), c.version_ms) << c.flags;
  }
}

TEST_F(FileVersionTest, DamagedResourcesAreRefusedWithInvalidData) {
  RequireToolchain("x86_64-w64-mingw32-");
  std::size_t at = 0;
  const auto original = BuildProbeBytes("good.dll", &at);

  const struct {
    const char* what;
    std::size_t offset;
    std::uint32_t value;
    int width;
  } patches[] = {
      {"block length above 0x8000", 0, 0x9000, 2},
      {"block length past the resource", 0, 0x7000, 2},
      {"fixed information signature", 40, 0xFEEF04BC, 4},
  };
  for (const auto& p : patches) {
    auto bytes = original;
    for (int i = 0; i < p.width; ++i)
      bytes[at + p.offset + i] = static_cast<std::uint8_t>(p.value >> (8 * i));
    WriteBytes(drive_c() / "bad.dll", bytes);
    const Result result = Read(drive_c() / "bad.dll", 0);
    EXPECT_FALSE(result.ok) << p.what;
    EXPECT_EQ(result.error, ERROR_INVALID_DATA) << p.what;
  }
}

TEST_F(FileVersionTest, TruncatedCopiesFailWithoutReadingPastTheFile) {
  RequireToolchain("x86_64-w64-mingw32-");
  std::size_t at = 0;
  const auto original = BuildProbeBytes("whole.dll", &at);
  // Cut inside the version data: the resource tree points past the end.
  for (std::size_t cut : {at + 1, at + 40, at + 100}) {
    WriteBytes(drive_c() / "cut.dll", {original.begin(), original.begin() + cut});
    const Result result = Read(drive_c() / "cut.dll", 0);
    EXPECT_FALSE(result.ok) << cut;
    EXPECT_EQ(result.error, ERROR_INVALID_DATA) << cut;
  }
  // Every other cut fails with one of the documented codes.
  for (std::size_t cut = 0; cut < original.size(); cut += 61) {
    WriteBytes(drive_c() / "cut.dll", {original.begin(), original.begin() + cut});
    const Result result = Read(drive_c() / "cut.dll", 0);
    if (result.ok) continue;  // the version data was whole
    EXPECT_TRUE(result.error == ERROR_INVALID_DATA || result.error == kVersionReadFault ||
                result.error == pe::ERROR_RESOURCE_DATA_NOT_FOUND)
        << cut << ": " << result.error;
  }
}

TEST_F(FileVersionTest, ReadErrorGivesTheInPageCode) {
  RequireToolchain("x86_64-w64-mingw32-");
  const auto dll =
      BuildDll("io.dll", VersionRc("0x09, 0x01", 5, "Example Corp"), "x86_64-w64-mingw32-");
  fs::file_handle_testing::SetReadError(ERROR_INVALID_DATA + 10);
  const Result result = Read(dll, 0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, kVersionReadFault);
}

TEST_F(FileVersionTest, FilesWithoutVersionAndBadArguments) {
  WriteBytes(drive_c() / "plain.bin", std::vector<std::uint8_t>(4096, 0x5A));
  const Result result = Read(drive_c() / "plain.bin", 0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, pe::ERROR_RESOURCE_DATA_NOT_FOUND);

  void* block = nullptr;
  DWORD size = 0;
  EXPECT_FALSE(get_file_version_info_from_handle(0, nullptr, nullptr, &size));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(
      get_file_version_info_from_handle(0, reinterpret_cast<HANDLE>(0x7777), &block, &size));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
}

// A 16-bit NE image laid out by hand: MZ stub, NE header at 0x40, the resource
// table at NE + 0x40 with one version entry, and the version data at 0x200.
std::vector<std::uint8_t> NeImage(std::uint8_t target, std::uint16_t block_length,
                                  std::uint16_t data_units, std::uint16_t shift) {
  std::vector<std::uint8_t> image(0x400, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    image[at] = static_cast<std::uint8_t>(v);
    image[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(0, 0x5A4D);
  image[0x3C] = 0x40;
  put16(0x40, 0x454E);
  image[0x40 + 0x36] = target;
  const std::uint16_t table = 0x40, table_end = 0x40 + 2 + 8 + 12 + 2;
  put16(0x40 + 0x24, table);
  put16(0x40 + 0x26, table_end);
  std::size_t at = 0x40 + table;
  put16(at, shift);
  put16(at + 2, 0x8010);
  put16(at + 4, 1);
  put16(at + 10, static_cast<std::uint16_t>(0x200 >> shift));
  put16(at + 12, data_units);
  put16(0x200, block_length);
  std::memcpy(&image[0x204], "VS_VERSION_INFO", 16);
  return image;
}

TEST_F(FileVersionTest, NeImages) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> image;
    DWORD error;
    std::size_t block_size;
  } cases[] = {
      {"windows image", NeImage(2, 0x60, 0x80, 0), ERROR_SUCCESS, 0x80 * 3},
      {"shifted entry", NeImage(4, 0x60, 0x8, 4), ERROR_SUCCESS, 0x80 * 3},
      {"os/2 image", NeImage(1, 0x60, 0x80, 0), pe::ERROR_RESOURCE_DATA_NOT_FOUND, 0},
      {"resource of 71 bytes", NeImage(2, 0x40, 71, 0), ERROR_INVALID_DATA, 0},
      {"block longer than resource", NeImage(2, 0x90, 0x80, 0), ERROR_INVALID_DATA, 0},
      {"resource past the file", NeImage(2, 0x60, 0x300, 0), pe::ERROR_RESOURCE_DATA_NOT_FOUND, 0},
  };
  for (const auto& c : cases) {
    WriteBytes(drive_c() / "old.exe", c.image);
    const Result result = Read(drive_c() / "old.exe", 0);
    EXPECT_EQ(result.ok, c.error == ERROR_SUCCESS) << c.what;
    if (!result.ok) {
      EXPECT_EQ(result.error, c.error) << c.what;
      continue;
    }
    EXPECT_EQ(result.block.size(), c.block_size) << c.what;
    EXPECT_EQ(result.block[0] | result.block[1] << 8, 0x60) << c.what;
  }
}

}  // namespace
}  // namespace system_audit
