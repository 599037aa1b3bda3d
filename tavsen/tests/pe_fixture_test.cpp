// Images linked by the MinGW-w64 binutils, read by the driver's PE reader and
// compared with what python3-pefile reads of the same files
// (tests/data/pe/<name>.expected, written by regenerate.sh).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tavsen/image/pe_image.h"
#include "tavsen/testing/driver_test.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

std::filesystem::path DataDir() {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  return std::filesystem::path(dir ? dir : "tests/data") / "pe";
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// name -> values in file order (imports repeat).
std::multimap<std::string, std::string> ReadExpected(const std::filesystem::path& path) {
  std::multimap<std::string, std::string> fields;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos)
      fields.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return fields;
}

std::string Hex(uint64_t value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string Narrow(const UNICODE_STRING& text) {
  std::string out;
  for (USHORT i = 0; i < text.Length / 2; ++i) out.push_back(static_cast<char>(text.Buffer[i]));
  return out;
}

class PeFixtureTest : public testing::DriverTest,
                      public ::testing::WithParamInterface<const char*> {};

// A fixture's file name, and the file of what pefile reads of it.
std::filesystem::path ExpectedOf(const std::filesystem::path& image) {
  return DataDir() / image.stem().concat(".expected");
}

TEST_P(PeFixtureTest, ReadsWhatPefileReads) {
  std::vector<uint8_t> image = ReadBytes(DataDir() / GetParam());
  auto expected = ReadExpected(ExpectedOf(GetParam()));
  ASSERT_FALSE(image.empty());
  ASSERT_FALSE(expected.empty());
  auto one = [&](const std::string& key) {
    auto it = expected.find(key);
    return it == expected.end() ? std::string("<missing>") : it->second;
  };

  const bool pe64 = one("magic") == "0x20B";
  EXPECT_EQ(TavsenGetImageType(kPeModeFileLayout, image.data(), image.size()),
            pe64 ? kImagePe64Amd64 : kImagePe32I386);
  USHORT characteristics = 0;
  USHORT dllCharacteristics = 0;
  USHORT subsystem = 0;
  ULONG imageSize = 0;
  ASSERT_EQ(TavsenReadPeHeader(image.data(), image.size(), &characteristics, &dllCharacteristics,
                               &subsystem, &imageSize),
            STATUS_SUCCESS);
  EXPECT_EQ(Hex(characteristics, 4), one("characteristics"));
  EXPECT_EQ(Hex(dllCharacteristics, 4), one("dll_characteristics"));
  EXPECT_EQ(std::to_string(subsystem), one("subsystem"));
  EXPECT_EQ(Hex(imageSize, 1), one("size_of_image"));

  k::LARGE_INTEGER time{};
  ULONG checksum = 0;
  ASSERT_EQ(TavsenReadImageStamp(image.data(), image.size(), &time, &checksum), STATUS_SUCCESS);
  EXPECT_EQ(Hex(checksum, 8), one("checksum"));
  // Seconds since 1970 as 100 ns units since 1601.
  const uint64_t stamp = std::stoull(one("time_date_stamp"), nullptr, 16);
  EXPECT_EQ(static_cast<uint64_t>(time.QuadPart), stamp * 10'000'000ull + 116444736000000000ull);

  uint8_t* buffer = nullptr;
  ULONG length = 0;
  ASSERT_EQ(
      TavsenReadImportedModules(kPeModeFileLayout, image.data(), image.size(), &buffer, &length),
      STATUS_SUCCESS);
  std::vector<std::string> imports;
  ULONG count = 0;
  std::memcpy(&count, buffer, 4);
  for (ULONG i = 0; i < count; ++i) {
    ULONG size = 0;
    ULONG offset = 0;
    std::memcpy(&size, buffer + 4 + 8 * i, 4);
    std::memcpy(&offset, buffer + 8 + 8 * i, 4);
    imports.emplace_back(reinterpret_cast<const char*>(buffer + offset), size);
  }
  TavsenFreeTagged(buffer, kTagPeBuffer);
  std::vector<std::string> wantedImports;
  for (auto [it, end] = expected.equal_range("import"); it != end; ++it) {
    wantedImports.push_back(it->second);
  }
  EXPECT_EQ(imports, wantedImports);

  // The sections sit at their addresses in the file too: padded to the image
  // size, the file is the image as mapped.
  image.resize(std::max<size_t>(image.size(), imageSize));
  TavsenVersionData version{};
  version.wanted = 0x1FF;
  ASSERT_EQ(TavsenReadVersionData(image.data(), imageSize, &version), STATUS_SUCCESS);
  EXPECT_EQ(Hex(version.fileVersion, 16), one("file_version"));
  EXPECT_EQ(Hex(version.productVersion, 16), one("product_version"));
  for (ULONG i = 0; i < kVersionStringCount; ++i) {
    const std::u16string key16 = kVersionStringNames[i];
    const std::string key(key16.begin(), key16.end());
    auto it = expected.find("string." + key);
    EXPECT_EQ(Narrow(version.strings[i]), it == expected.end() ? "" : it->second) << key;
  }
  TavsenFreeVersionData(&version);
}

TEST_P(PeFixtureTest, ResourcePathsAndRelativeAddressesInTheFile) {
  std::vector<uint8_t> image = ReadBytes(DataDir() / GetParam());
  ASSERT_FALSE(image.empty());
  const uint8_t* data = nullptr;
  ULONG size = 0;
  struct Case {
    std::vector<ULONG> path;
    NTSTATUS status;
  } cases[] = {
      {{16, 1, 0x409}, STATUS_SUCCESS},
      {{16, 1, 0}, STATUS_SUCCESS},               // the first language
      {{16, 1}, STATUS_RESOURCE_NAME_NOT_FOUND},  // a directory, not data
      {{16, 2, 0}, STATUS_RESOURCE_NAME_NOT_FOUND},
      {{16, 1, 0x407}, STATUS_RESOURCE_DATA_NOT_FOUND},
      {{99, 1, 0}, STATUS_RESOURCE_TYPE_NOT_FOUND},
      {{16, 1, 0x409, 1}, STATUS_RESOURCE_DATA_NOT_FOUND},  // data is not a directory
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TavsenFindResourcePath(kPeModeFileLayout, image.data(), image.size(), c.path.data(),
                                     static_cast<ULONG>(c.path.size()), &data, &size),
              c.status)
        << c.path.size() << " " << c.path.back();
  }
  ASSERT_EQ(
      TavsenFindResource(kPeModeFileLayout, image.data(), image.size(), 16, 1, 0, &data, &size),
      STATUS_SUCCESS);
  // VS_VERSIONINFO: its length, then the key after three u16.
  EXPECT_GT(size, 0x5Cu);
  EXPECT_EQ(data[6], 'V');
  // The resource section holds that data at its relative address.
  const ULONG rva = static_cast<ULONG>(data - image.data());  // file and image offsets agree
  EXPECT_EQ(TavsenMapRvaInFile(kPeModeFileLayout, image.data(), image.size(), rva), data);
  // Read only up to the data: the same address is past what was read.
  EXPECT_EQ(TavsenMapRvaInFile(kPeModeFileLayout, image.data(), rva, rva), nullptr);
  // Mapped: base plus the address.
  EXPECT_EQ(TavsenMapRvaInFile(0, image.data(), image.size(), rva), image.data() + rva);
}

INSTANTIATE_TEST_SUITE_P(MinGw, PeFixtureTest,
                         ::testing::Values("app64.exe", "app32.exe", "lib64.dll"),
                         [](const auto& info) {
                           return std::filesystem::path(info.param).stem().string();
                         });

// The checked-in fixtures are what the tools make today (needs
// binutils-mingw-w64 and python3-pefile; skipped without them).
TEST(PeFixtureRegeneration, ToolsMakeTheCheckedInFixtures) {
  if (std::system("command -v x86_64-w64-mingw32-ld i686-w64-mingw32-ld cpp >/dev/null 2>&1 && "
                  "/usr/bin/python3 -c 'import pefile' 2>/dev/null") != 0) {
    GTEST_SKIP() << "binutils-mingw-w64 or python3-pefile missing";
  }
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("pe-fixtures-" + std::to_string(::getpid()));
  std::filesystem::create_directories(out);
  ASSERT_EQ(std::system(((DataDir() / "regenerate.sh").string() + " " + out.string()).c_str()), 0);
  for (const char* name : {"app64", "app32", "lib64"}) {
    EXPECT_EQ(ReadBytes(out / (std::string(name) + ".expected")),
              ReadBytes(DataDir() / (std::string(name) + ".expected")))
        << name;
  }
  std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace tavsen
