#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tavsen/image/pe_image.h"
#include "tavsen/testing/driver_test.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

// A version-resource block built from its documented layout: wLength,
// wValueLength, wType, the key with its terminator, padding to 4, the value,
// padding to 4, the children.
struct VersionBlock {
  std::u16string key;
  std::vector<uint8_t> value;
  USHORT type = 0;
  USHORT valueLength = 0;
  std::vector<VersionBlock> children;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out(6);
    for (char16_t c : key) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    while (out.size() % 4) out.push_back(0);
    out.insert(out.end(), value.begin(), value.end());
    for (const VersionBlock& child : children) {
      while (out.size() % 4) out.push_back(0);
      auto bytes = child.Bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    USHORT length = static_cast<USHORT>(out.size());
    std::memcpy(out.data(), &length, 2);
    std::memcpy(out.data() + 2, &valueLength, 2);
    std::memcpy(out.data() + 4, &type, 2);
    return out;
  }
};

VersionBlock Text(const std::u16string& key, const std::u16string& text) {
  VersionBlock b;
  b.key = key;
  b.type = 1;
  b.valueLength = static_cast<USHORT>(text.size() + 1);
  for (char16_t c : text) {
    b.value.push_back(static_cast<uint8_t>(c));
    b.value.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.value.push_back(0);
  b.value.push_back(0);
  return b;
}

VersionBlock VersionInfo(const std::u16string& table, bool withTranslation,
                         std::vector<VersionBlock> strings) {
  VersionBlock root;
  root.key = u"VS_VERSION_INFO";
  root.valueLength = 52;
  root.value.resize(52);
  const ULONG fixed[13] = {0xFEEF04BD, 0x10000, 0x00020003, 0x00040005, 0x00060007, 0x00080009};
  std::memcpy(root.value.data(), fixed, sizeof(fixed));
  VersionBlock stringTable;
  stringTable.key = table;
  stringTable.type = 1;
  stringTable.children = std::move(strings);
  VersionBlock stringInfo;
  stringInfo.key = u"StringFileInfo";
  stringInfo.type = 1;
  stringInfo.children.push_back(stringTable);
  root.children.push_back(stringInfo);
  if (withTranslation) {
    VersionBlock translation;
    translation.key = u"Translation";
    translation.valueLength = 4;
    translation.value = {0x09, 0x04, 0xB0, 0x04};
    VersionBlock varInfo;
    varInfo.key = u"VarFileInfo";
    varInfo.type = 1;
    varInfo.children.push_back(translation);
    root.children.push_back(varInfo);
  }
  return root;
}

// A mapped image whose one section holds imports, resources and the runtime
// header; its section sits at the same offset in file and memory.
struct ImageSpec {
  bool pe64 = false;
  USHORT machine = 0x14C;
  USHORT magic = 0;  // 0: from pe64
  std::vector<std::string> imports;
  std::vector<uint8_t> version;  // empty: no resources
  bool managed = false;
  ULONG runtimeFlags = 0;
};

ImageSpec Spec(bool pe64, USHORT machine, USHORT magic = 0, bool managed = false,
               ULONG runtimeFlags = 0) {
  ImageSpec spec;
  spec.pe64 = pe64;
  spec.machine = machine;
  spec.magic = magic;
  spec.managed = managed;
  spec.runtimeFlags = runtimeFlags;
  return spec;
}

constexpr size_t kImageSize = 0x4000;

std::vector<uint8_t> BuildImage(const ImageSpec& spec) {
  std::vector<uint8_t> image(kImageSize);
  auto put16 = [&](size_t at, USHORT v) { std::memcpy(&image[at], &v, 2); };
  auto put32 = [&](size_t at, ULONG v) { std::memcpy(&image[at], &v, 4); };
  put16(0, 0x5A4D);
  put32(0x3C, 0x80);
  const size_t nt = 0x80;
  put32(nt, 0x4550);
  put16(nt + 4, spec.machine);
  put16(nt + 6, 1);
  put32(nt + 8, 0x5F5E1000);  // 2020-09-13
  USHORT optionalSize = spec.pe64 ? 240 : 224;
  put16(nt + 20, optionalSize);
  put16(nt + 22, 0x2102);
  const size_t opt = nt + 24;
  put16(opt, spec.magic ? spec.magic : (spec.pe64 ? 0x20B : 0x10B));
  put32(opt + 56, kImageSize);
  put32(opt + 60, 0x400);
  put32(opt + 64, 0xABCD);
  put16(opt + 68, 2);
  put16(opt + 70, 0x8140);
  size_t dirs = opt + (spec.pe64 ? 112 : 96);
  put32(opt + (spec.pe64 ? 108 : 92), 16);
  size_t section = opt + optionalSize;
  std::memcpy(&image[section], ".data\0\0\0", 8);
  put32(section + 8, 0x3000);
  put32(section + 12, 0x1000);
  put32(section + 16, 0x3000);
  put32(section + 20, 0x1000);
  if (!spec.imports.empty()) {
    size_t names = 0x1100;
    for (size_t i = 0; i < spec.imports.size(); ++i) {
      put32(0x1000 + 20 * i + 12, static_cast<ULONG>(names));
      std::memcpy(&image[names], spec.imports[i].c_str(), spec.imports[i].size() + 1);
      names += spec.imports[i].size() + 1;
    }
    put32(dirs + 8, 0x1000);
    put32(dirs + 12, static_cast<ULONG>(20 * (spec.imports.size() + 1)));
  }
  if (!spec.version.empty()) {
    const size_t root = 0x1800;
    // type 16 -> name 1 -> language 0x409 -> data entry
    auto directory = [&](size_t at, ULONG id, ULONG target) {
      put16(at + 14, 1);
      put32(at + 16, id);
      put32(at + 20, target);
    };
    directory(root, 16, 0x80000000u | 0x18);
    directory(root + 0x18, 1, 0x80000000u | 0x30);
    directory(root + 0x30, 0x409, 0x48);
    put32(root + 0x48, 0x2000);
    put32(root + 0x4C, static_cast<ULONG>(spec.version.size()));
    std::memcpy(&image[0x2000], spec.version.data(), spec.version.size());
    put32(dirs + 2 * 8, root);
    put32(dirs + 2 * 8 + 4, 0x100);
  }
  if (spec.managed) {
    put32(0x3800 + 16, spec.runtimeFlags);
    put32(dirs + 14 * 8, 0x3800);
    put32(dirs + 14 * 8 + 4, 72);
  }
  return image;
}

class PeImageTest : public testing::DriverTest {};

TEST_F(PeImageTest, ImageTypes) {
  struct Case {
    ImageSpec spec;
    ULONG type;
  } cases[] = {
      {Spec(false, 0x14C), kImagePe32I386},
      {Spec(false, 0x1C0), kImagePe32Arm},
      {Spec(false, 0x1234), kImagePe32Other},
      {Spec(true, 0x8664), kImagePe64Amd64},
      {Spec(true, 0x200), kImagePe64Ia64},
      {Spec(true, 0xAA64), kImagePe64Arm64},
      {Spec(true, 0x3A64), kImagePe64Arm64ec},
      {Spec(true, 0x1234), kImagePe64Other},
      {Spec(false, 0x14C, 0x107), kImageUnknownMagic},
      {Spec(true, 0x8664, 0, true, 0x1), kImagePe64Managed},
      {Spec(false, 0x14C, 0, true, 0x1), kImagePe32ManagedIlOnly},
      {Spec(false, 0x14C, 0, true, 0x20003), kImagePe32Managed32BitPreferred},
      {Spec(false, 0x14C, 0, true, 0x3), kImagePe32Managed},
  };
  for (const Case& c : cases) {
    auto image = BuildImage(c.spec);
    EXPECT_EQ(TavsenGetImageType(0, image.data(), image.size()), c.type)
        << c.spec.machine << " " << c.spec.runtimeFlags;
  }
  auto image = BuildImage(ImageSpec{});
  EXPECT_EQ(TavsenGetImageType(0, image.data(), 0), kImageEmpty);
  image[0] = 'X';
  EXPECT_EQ(TavsenGetImageType(0, image.data(), image.size()), kImageNoHeaders);
}

TEST_F(PeImageTest, NtHeaderBounds) {
  auto image = BuildImage(ImageSpec{});
  const uint8_t* nt = nullptr;
  EXPECT_EQ(TavsenLocateNtHeaders(4, image.data(), image.size(), &nt), STATUS_INVALID_PARAMETER_1);
  EXPECT_EQ(TavsenLocateNtHeaders(0, nullptr, image.size(), &nt), STATUS_INVALID_PARAMETER_2);
  EXPECT_EQ(TavsenLocateNtHeaders(0, image.data(), image.size(), nullptr),
            STATUS_INVALID_PARAMETER_4);
  EXPECT_EQ(TavsenLocateNtHeaders(0, image.data(), 64, &nt), STATUS_INVALID_IMAGE_NOT_MZ_OR_PE);
  ASSERT_EQ(TavsenLocateNtHeaders(0, image.data(), image.size(), &nt), STATUS_SUCCESS);
  EXPECT_EQ(nt, image.data() + 0x80);
  // e_lfanew 24 bytes before the end of the given size is refused.
  ULONG lfanew = 0x200 - 24;
  std::memcpy(&image[0x3C], &lfanew, 4);
  std::memcpy(&image[lfanew], "PE\0\0", 4);
  EXPECT_EQ(TavsenLocateNtHeaders(0, image.data(), 0x200, &nt), STATUS_INVALID_IMAGE_NOT_MZ_OR_PE);
  EXPECT_EQ(TavsenLocateNtHeaders(0, image.data(), 0x201, &nt), STATUS_SUCCESS);
  lfanew = 0xFFFFFFF0u;
  std::memcpy(&image[0x3C], &lfanew, 4);
  EXPECT_EQ(TavsenLocateNtHeaders(0, image.data(), image.size(), &nt),
            STATUS_INVALID_IMAGE_NOT_MZ_OR_PE);
}

TEST_F(PeImageTest, HeaderValuesAndStamp) {
  auto image = BuildImage(Spec(true, 0x8664));
  USHORT characteristics = 0;
  USHORT dll = 0;
  USHORT subsystem = 0;
  ULONG size = 0;
  ASSERT_EQ(
      TavsenReadPeHeader(image.data(), image.size(), &characteristics, &dll, &subsystem, &size),
      STATUS_SUCCESS);
  EXPECT_EQ(characteristics, 0x2102);
  EXPECT_EQ(dll, 0x8140);
  EXPECT_EQ(subsystem, 2);
  EXPECT_EQ(size, kImageSize);
  k::LARGE_INTEGER time;
  ULONG checksum = 0;
  ASSERT_EQ(TavsenReadImageStamp(image.data(), image.size(), &time, &checksum), STATUS_SUCCESS);
  EXPECT_EQ(checksum, 0xABCDu);
  EXPECT_EQ(time.QuadPart, 0x5F5E1000LL * 10'000'000 + 116444736000000000LL);
  auto odd = BuildImage(Spec(false, 0x14C, 0x107));
  EXPECT_EQ(TavsenReadPeHeader(odd.data(), odd.size(), &characteristics, &dll, &subsystem, nullptr),
            STATUS_UNKNOWN_REVISION);
}

TEST_F(PeImageTest, ImportedModules) {
  ImageSpec spec;
  spec.imports = {"KERNEL32.dll", "USER32.dll", "ADVAPI32.dll"};
  auto image = BuildImage(spec);
  uint8_t* buffer = nullptr;
  ULONG length = 0;
  ASSERT_EQ(TavsenReadImportedModules(0, image.data(), image.size(), &buffer, &length),
            STATUS_SUCCESS);
  ULONG count = 0;
  std::memcpy(&count, buffer, 4);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(length, 4u + 3 * 8 + 12 + 10 + 12);
  for (ULONG i = 0; i < 3; ++i) {
    ULONG nameLength = 0;
    ULONG offset = 0;
    std::memcpy(&nameLength, buffer + 4 + 8 * i, 4);
    std::memcpy(&offset, buffer + 8 + 8 * i, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + offset, nameLength), spec.imports[i]);
  }
  TavsenFreeTagged(buffer, kTagPeBuffer);

  auto none = BuildImage(ImageSpec{});
  EXPECT_EQ(TavsenReadImportedModules(0, none.data(), none.size(), &buffer, &length),
            STATUS_INVALID_IMAGE_NOT_MZ_OR_PE);
  // A name running to the end of the image without a terminator.
  std::memset(&image[0x1100], 'A', kImageSize - 0x1100);
  EXPECT_EQ(TavsenReadImportedModules(0, image.data(), image.size(), &buffer, &length),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(buffer, nullptr);
}

std::vector<VersionBlock> AllStrings() {
  return {Text(u"CompanyName", u"Lumetrica"), Text(u"FileDescription", u"Sensor"),
          Text(u"FileVersion", u"2.3.4.5"), Text(u"ProductName", u"Velta")};
}

TEST_F(PeImageTest, VersionDataWithTranslation) {
  ImageSpec spec;
  spec.version = VersionInfo(u"040904b0", true, AllStrings()).Bytes();
  auto image = BuildImage(spec);
  TavsenVersionData data{};
  data.wanted = 0x1FF;
  ASSERT_EQ(TavsenReadVersionData(image.data(), image.size(), &data), STATUS_SUCCESS);
  EXPECT_EQ(data.fileVersion, 0x0002000300040005ull);
  EXPECT_EQ(data.productVersion, 0x0006000700080009ull);
  auto text = [](const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2u); };
  EXPECT_EQ(text(data.strings[0]), u"Lumetrica");
  EXPECT_EQ(text(data.strings[1]), u"Sensor");
  EXPECT_EQ(text(data.strings[2]), u"2.3.4.5");
  EXPECT_EQ(data.strings[3].Buffer, nullptr);
  EXPECT_EQ(text(data.strings[7]), u"Velta");
  TavsenFreeVersionData(&data);

  // Only the wanted strings are copied.
  data = TavsenVersionData{};
  data.wanted = 0x80;
  ASSERT_EQ(TavsenReadVersionData(image.data(), image.size(), &data), STATUS_SUCCESS);
  EXPECT_EQ(data.strings[0].Buffer, nullptr);
  EXPECT_EQ(text(data.strings[7]), u"Velta");
  TavsenFreeVersionData(&data);

  char* versionText = nullptr;
  ULONG64 version = 0;
  ASSERT_EQ(TavsenFormatImageFileVersion(image.data(), image.size(), &versionText, &version),
            STATUS_SUCCESS);
  EXPECT_STREQ(versionText, "2.3.4.5");
  EXPECT_EQ(version, 0x0002000300040005ull);
  TavsenFreeTagged(versionText, kTagFileVersionText);

  data = TavsenVersionData{};
  for (ULONG bad : {0u, 0x200u}) {
    data.wanted = bad;
    EXPECT_EQ(TavsenReadVersionData(image.data(), image.size(), &data), STATUS_INVALID_PARAMETER);
  }
}

TEST_F(PeImageTest, VersionDataFallsBackThroughTheTranslations) {
  ImageSpec spec;
  spec.version = VersionInfo(u"040904B0", false, AllStrings()).Bytes();
  auto image = BuildImage(spec);
  TavsenVersionData data{};
  data.wanted = 0x1;
  ASSERT_EQ(TavsenReadVersionData(image.data(), image.size(), &data), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(data.strings[0].Buffer, data.strings[0].Length / 2u), u"Lumetrica");
  TavsenFreeVersionData(&data);

  // No table under any fallback: success without strings.
  spec.version = VersionInfo(u"041904e3", false, AllStrings()).Bytes();
  image = BuildImage(spec);
  data = TavsenVersionData{};
  data.wanted = 0x1FF;
  ASSERT_EQ(TavsenReadVersionData(image.data(), image.size(), &data), STATUS_SUCCESS);
  for (const auto& s : data.strings) EXPECT_EQ(s.Buffer, nullptr);
  EXPECT_EQ(data.fileVersion, 0x0002000300040005ull);
}

TEST_F(PeImageTest, VersionDataRefusals) {
  TavsenVersionData data{};
  data.wanted = 0x1;
  auto none = BuildImage(ImageSpec{});
  EXPECT_EQ(TavsenReadVersionData(none.data(), none.size(), &data), STATUS_RESOURCE_DATA_NOT_FOUND);

  VersionBlock root = VersionInfo(u"040904b0", true, AllStrings());
  root.type = 1;  // a text root block
  ImageSpec spec;
  spec.version = root.Bytes();
  auto image = BuildImage(spec);
  EXPECT_EQ(TavsenReadVersionData(image.data(), image.size(), &data), STATUS_NOT_SUPPORTED);

  spec.version = VersionInfo(u"040904b0", true, AllStrings()).Bytes();
  spec.version[40] = 0;  // the fixed-info signature
  image = BuildImage(spec);
  EXPECT_EQ(TavsenReadVersionData(image.data(), image.size(), &data), STATUS_NOT_FOUND);

  spec.version = VersionInfo(u"040904b0", true, AllStrings()).Bytes();
  image = BuildImage(spec);
  // The resource ends past the image size given.
  EXPECT_EQ(TavsenReadVersionData(image.data(), 0x2010, &data), STATUS_RESOURCE_DATA_NOT_FOUND);
  // A block claiming more than the resource holds.
  USHORT huge = 0xFFF0;
  std::memcpy(&image[0x2000], &huge, 2);
  EXPECT_EQ(TavsenReadVersionData(image.data(), image.size(), &data),
            STATUS_INVALID_IMAGE_NOT_MZ_OR_PE);
}

// Whether `what` followed by `terminator` zero bytes lies in the image.
bool LiesInImage(const uint8_t* image, size_t size, const uint8_t* what, size_t length,
                 size_t terminator) {
  std::vector<uint8_t> wanted(what, what + length);
  wanted.resize(length + terminator, 0);
  return std::search(image, image + size, wanted.begin(), wanted.end()) != image + size;
}

// Damaged images: every reader either refuses the image with one of its
// refusal statuses and hands back nothing, or answers with what lies inside
// the bytes it was given (and the sanitizers catch a read outside).
TEST_F(PeImageTest, RandomDamageStaysInBounds) {
  ImageSpec spec;
  spec.imports = {"KERNEL32.dll", "NTDLL.dll"};
  spec.version = VersionInfo(u"040904b0", true, AllStrings()).Bytes();
  const auto valid = BuildImage(spec);
  const std::set<ULONG> kImageTypes = {
      kImageEmpty,       kImageNoHeaders,         kImageUnknownMagic,
      kImagePe32Other,   kImagePe32I386,          kImagePe32Arm,
      kImagePe32Managed, kImagePe32ManagedIlOnly, kImagePe32Managed32BitPreferred,
      kImagePe64Other,   kImagePe64Ia64,          kImagePe64Amd64,
      kImagePe64Arm64,   kImagePe64Arm64ec,       kImagePe64Managed};
  const std::set<NTSTATUS> kImportRefusals = {STATUS_INVALID_IMAGE_NOT_MZ_OR_PE,
                                              STATUS_NO_MORE_FILES_WARNING,
                                              STATUS_INVALID_PARAMETER, STATUS_INTEGER_OVERFLOW};
  const std::set<NTSTATUS> kVersionRefusals = {STATUS_INVALID_IMAGE_NOT_MZ_OR_PE,
                                               STATUS_RESOURCE_DATA_NOT_FOUND,
                                               STATUS_RESOURCE_TYPE_NOT_FOUND,
                                               STATUS_RESOURCE_NAME_NOT_FOUND,
                                               STATUS_INTEGER_OVERFLOW,
                                               STATUS_NOT_FOUND,
                                               STATUS_NOT_SUPPORTED,
                                               STATUS_NOT_FOUND_RESOURCE,
                                               STATUS_BUFFER_TOO_SMALL};
  int acceptedImports = 0, refusedImports = 0, acceptedVersions = 0, refusedVersions = 0;
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    auto image = valid;
    int flips = 1 + static_cast<int>(random() % 8);
    for (int f = 0; f < flips; ++f) {
      // Damage the headers and the directories more often than the padding.
      size_t at = random() % 2 ? random() % 0x200 : 0x1000 + random() % 0x1400;
      image[at] = static_cast<uint8_t>(random());
    }
    size_t size = random() % 4 ? image.size() : random() % image.size();
    // Copy to an exact-size heap block so a read past `size` is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    std::memcpy(exact.get(), image.data(), size);
    const uint8_t* bytes = exact.get();
    for (ULONG mode : {0u, 2u}) {
      EXPECT_EQ(kImageTypes.count(TavsenGetImageType(mode, bytes, size)), 1u);
      uint8_t* buffer = nullptr;
      ULONG length = 0;
      const NTSTATUS status = TavsenReadImportedModules(mode, bytes, size, &buffer, &length);
      if (status != STATUS_SUCCESS) {
        ++refusedImports;
        EXPECT_EQ(kImportRefusals.count(status), 1u) << std::hex << status;
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(length, 0u);
        continue;
      }
      ++acceptedImports;
      // The names are terminated strings of the image, laid end to end
      // behind their (length, offset) table.
      ULONG count = 0;
      ASSERT_GE(length, 4u);
      std::memcpy(&count, buffer, 4);
      ASSERT_GT(count, 0u);
      ASSERT_LE(4 + 8 * size_t{count}, length);
      size_t next = 4 + 8 * size_t{count};
      for (ULONG i = 0; i < count; ++i) {
        ULONG nameLength = 0, offset = 0;
        std::memcpy(&nameLength, buffer + 4 + 8 * i, 4);
        std::memcpy(&offset, buffer + 8 + 8 * i, 4);
        ASSERT_EQ(offset, next);
        ASSERT_LE(size_t{offset} + nameLength, length);
        EXPECT_TRUE(LiesInImage(bytes, size, buffer + offset, nameLength, 1)) << i;
        next += nameLength;
      }
      EXPECT_EQ(next, length);
      TavsenFreeTagged(buffer, kTagPeBuffer);
    }
    TavsenVersionData data{};
    data.wanted = 0x1FF;
    const NTSTATUS status = TavsenReadVersionData(bytes, size, &data);
    if (status == STATUS_SUCCESS) {
      ++acceptedVersions;
      for (const UNICODE_STRING& text : data.strings) {
        if (text.Length == 0) continue;
        EXPECT_TRUE(LiesInImage(bytes, size, reinterpret_cast<const uint8_t*>(text.Buffer),
                                text.Length, 2));
      }
    } else {
      ++refusedVersions;
      EXPECT_EQ(kVersionRefusals.count(status), 1u) << std::hex << status;
      for (const UNICODE_STRING& text : data.strings) EXPECT_EQ(text.Buffer, nullptr);
    }
    TavsenFreeVersionData(&data);
  }
  // The damage leaves both outcomes common, so both checks above ran.
  EXPECT_GT(acceptedImports, 100);
  EXPECT_GT(refusedImports, 100);
  EXPECT_GT(acceptedVersions, 100);
  EXPECT_GT(refusedVersions, 100);
}

}  // namespace
}  // namespace tavsen
