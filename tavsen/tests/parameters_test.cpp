// The Parameters key read into ParameterFlags and ConfigFlags, the two
// registry-monitor sizes, and the default instance's altitude.
#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/process.h"
#include "tavsen/parameters/parameters.h"
#include "tavsen/testing/driver_test.h"
#include "tavsen/tests/kernel_key.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

constexpr char16_t kService[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavsen";
constexpr char16_t kParameters[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavsen\\Parameters";

class ParametersTest : public testing::DriverTest {
 protected:
  void TearDown() override {
    for (HANDLE key : keys_) k::ZwClose(key);
    DriverTest::TearDown();
  }
  // Creates the key and the service key above it.
  HANDLE Key(const std::u16string& path) {
    if (path != kService && keys_.empty()) Key(kService);
    HANDLE key = testing::CreateKernelKey(path);
    keys_.push_back(key);
    return key;
  }
  void Set(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING n;
    k::RtlInitUnicodeString(&n, name);
    ASSERT_EQ(k::ZwSetValueKey(key, &n, 0, type, const_cast<void*>(data), size), STATUS_SUCCESS);
  }
  void SetDword(const char16_t* name, ULONG value) {
    Set(Key(kParameters), name, k::REG_DWORD, &value, 4);
  }
  void SetText(HANDLE key, const char16_t* name, const std::u16string& text) {
    Set(key, name, k::REG_SZ, text.c_str(), static_cast<ULONG>(text.size() * 2 + 2));
  }
  // Reads the key; on success the flags and the block is freed.
  NTSTATUS Read(ULONG* parameterFlags, ULONG64* configFlags) {
    UNICODE_STRING path;
    k::RtlInitUnicodeString(&path, kParameters);
    ULONG* block = nullptr;
    const NTSTATUS status = TavsenReadParameters(&path, &block);
    if (NT_SUCCESS(status)) {
      *parameterFlags = TavsenDeriveParameterFlags(block);
      *configFlags = TavsenDeriveConfigFlags(block);
      TavsenFreeTagged(block, kTagParameterBlock);
    } else {
      EXPECT_EQ(block, nullptr);
    }
    return status;
  }
  std::vector<HANDLE> keys_;
};

TEST_F(ParametersTest, NoParametersKeyGivesTheDefaults) {
  ULONG flags = 0;
  ULONG64 config = 0;
  ASSERT_EQ(Read(&flags, &config), STATUS_SUCCESS);
  EXPECT_EQ(flags, 0x1u);
  EXPECT_EQ(config, 0x100u);
  EXPECT_EQ(TavsenValueDataComparisonSizeRead(), 1024u);
  EXPECT_EQ(TavsenKcbContextTableSizeRead(), 128u);
  // An empty key gives the same.
  Key(kParameters);
  ASSERT_EQ(Read(&flags, &config), STATUS_SUCCESS);
  EXPECT_EQ(flags, 0x1u);
  EXPECT_EQ(config, 0x100u);
}

struct FlagCase {
  const char16_t* name;
  ULONG parameterBit;
  ULONG64 configBit;
};

class ParameterBitTest : public ParametersTest, public ::testing::WithParamInterface<FlagCase> {};

// Each value sets its own bits, whatever non-zero value it holds; the bits
// are not in table order.
TEST_P(ParameterBitTest, AnyNonZeroValueSetsTheValuesBits) {
  const FlagCase& c = GetParam();
  for (ULONG value : {1u, 2u, 0xFFFFFFFFu}) {
    SetDword(u"UnloadEnabled", 0);
    SetDword(c.name, value);
    ULONG flags = 0;
    ULONG64 config = 0;
    ASSERT_EQ(Read(&flags, &config), STATUS_SUCCESS);
    const bool unload = std::u16string(c.name) == u"UnloadEnabled";
    EXPECT_EQ(flags, c.parameterBit) << value;
    EXPECT_EQ(config, c.configBit) << value;
    if (!unload) SetDword(c.name, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParameterBitTest,
    ::testing::Values(
        FlagCase{u"UnloadEnabled", 0x1, 0x100}, FlagCase{u"WriteUsnCloseBeforeCachingHash", 0x2, 0},
        FlagCase{u"ProcessEmptyFiles", 0x4, 0}, FlagCase{u"ExitOnFailedProcessEnumeration", 0x8, 0},
        FlagCase{u"OpenProcessForCookieQuery", 0x80, 0}, FlagCase{u"ForceUnload", 0x100, 0x200},
        FlagCase{u"CheckAadInRegistryCallback", 0x200, 0},
        FlagCase{u"CapturePreviousValueData", 0x400, 0x1}, FlagCase{u"AllowManualDetach", 0x800, 0},
        FlagCase{u"DisableLoopbackFsctl", 0x1000, 0},
        FlagCase{u"QueryFileInfoOnCleanup", 0x2000, 0x2},
        FlagCase{u"QueryFileUsnOnCleanup", 0x4000, 0x4},
        FlagCase{u"QueryFileSecurityOnCleanup", 0x8000, 0x8},
        FlagCase{u"QueryStreamInfoOnCleanup", 0x10000, 0x10},
        FlagCase{u"CheckFileHeaderOnCleanup", 0x20000, 0x20},
        FlagCase{u"AttachToSnapshotVolumes", 0x4000000, 0},
        FlagCase{u"LogTerminatingProcessErrors", 0x400000, 0},
        FlagCase{u"DisableCheckForKnownServices", 0x2000000, 0},
        FlagCase{u"SkipKernelModeSections", 0x8000000, 0x2000},
        FlagCase{u"ProcessDataScanSections", 0x10000000, 0x4000}),
    [](const auto& info) {
      std::string name;
      for (const char16_t* p = info.param.name; *p; ++p) name.push_back(static_cast<char>(*p));
      return name;
    });

TEST_F(ParametersTest, UnloadDisabledWithForceUnloadLeavesOnlyTheForceBit) {
  SetDword(u"UnloadEnabled", 0);
  SetDword(u"ForceUnload", 1);
  ULONG flags = 0;
  ULONG64 config = 0;
  ASSERT_EQ(Read(&flags, &config), STATUS_SUCCESS);
  EXPECT_EQ(flags, 0x100u);
  EXPECT_EQ(config, 0x200u);
}

TEST_F(ParametersTest, ValuesOfAnotherTypeOrSizeFailTheRead) {
  HANDLE key = Key(kParameters);
  SetText(key, u"UnloadEnabled", u"1");
  ULONG flags = 0;
  ULONG64 config = 0;
  EXPECT_EQ(Read(&flags, &config), STATUS_OBJECT_TYPE_MISMATCH);

  const ULONG64 wide = 1;
  Set(key, u"UnloadEnabled", k::REG_BINARY, &wide, 4);
  EXPECT_EQ(Read(&flags, &config), STATUS_OBJECT_TYPE_MISMATCH);
  Set(key, u"UnloadEnabled", k::REG_DWORD, &wide, 8);  // a DWORD of eight bytes
  EXPECT_EQ(Read(&flags, &config), STATUS_OBJECT_TYPE_MISMATCH);
  const ULONG one = 1;
  Set(key, u"UnloadEnabled", k::REG_DWORD, &one, 4);
  SetText(key, u"KcbContextTableSize", u"64");
  EXPECT_EQ(Read(&flags, &config), STATUS_OBJECT_TYPE_MISMATCH);
}

struct SizeCase {
  ULONG comparison;
  ULONG buckets;
  ULONG usedComparison;
  ULONG usedBuckets;
};

class RegistrySizeTest : public ParametersTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RegistrySizeTest, SizesAreClampedAndTheBucketCountIsAPowerOfTwo) {
  SetDword(u"ValueDataComparisonSize", GetParam().comparison);
  SetDword(u"KcbContextTableSize", GetParam().buckets);
  ULONG flags = 0;
  ULONG64 config = 0;
  ASSERT_EQ(Read(&flags, &config), STATUS_SUCCESS);
  EXPECT_EQ(TavsenValueDataComparisonSizeRead(), GetParam().comparison);
  EXPECT_EQ(TavsenKcbContextTableSizeRead(), GetParam().buckets);
  const TavsenRegistryTableSizes sizes = TavsenClampRegistryTableSizes();
  EXPECT_EQ(sizes.valueDataComparisonSize, GetParam().usedComparison);
  EXPECT_EQ(sizes.bucketCount, GetParam().usedBuckets);
  EXPECT_EQ(sizes.bucketMask, GetParam().usedBuckets - 1);
  // Every bucket is reachable through the mask.
  EXPECT_EQ(sizes.bucketCount & sizes.bucketMask, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RegistrySizeTest,
                         ::testing::Values(SizeCase{1024, 128, 1024, 128}, SizeCase{10, 0, 64, 32},
                                           SizeCase{5000, 4096, 2048, 1024},
                                           SizeCase{64, 100, 64, 64},
                                           SizeCase{2048, 1023, 2048, 512},
                                           SizeCase{100, 33, 100, 32}));

TEST_F(ParametersTest, TableEntriesWithAddressesAndOffsetsShareOneRead) {
  SetDword(u"A", 7);
  ULONG direct = 0;
  const TavsenDwordEntry table[] = {
      {u"A", 4, 0}, {u"B", reinterpret_cast<ULONG_PTR>(&direct), 9}, {u"C", 0, 5}};
  UNICODE_STRING path;
  k::RtlInitUnicodeString(&path, kParameters);
  ULONG* block = nullptr;
  ASSERT_EQ(TavsenQueryRegistryDwords(&path, table, 3, &block), STATUS_SUCCESS);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 5u);
  EXPECT_EQ(block[1], 7u);
  EXPECT_EQ(direct, 9u);
  TavsenFreeTagged(block, kTagParameterBlock);
  // An offset outside the block is refused before anything is read.
  const TavsenDwordEntry outside[] = {{u"A", 8, 0}};
  EXPECT_EQ(TavsenQueryRegistryDwords(&path, outside, 1, &block), STATUS_INVALID_PARAMETER);
}

class AltitudeTest : public ParametersTest {
 protected:
  NTSTATUS Query(std::u16string* altitude) {
    UNICODE_STRING service;
    k::RtlInitUnicodeString(&service, kService);
    UNICODE_STRING text{};
    const NTSTATUS status = TavsenQueryInstanceAltitude(&service, &text);
    if (NT_SUCCESS(status)) {
      *altitude = k::KsimToText(&text);
      TavsenFreeStringBuffer(&text, kTagRegistryString);
    } else {
      EXPECT_EQ(text.Buffer, nullptr);
    }
    return status;
  }
};

TEST_F(AltitudeTest, TheDefaultInstancesAltitudeIsRead) {
  SetText(Key(std::u16string(kService) + u"\\Instances"), u"DefaultInstance", u"Tavsen Instance");
  SetText(Key(std::u16string(kService) + u"\\Instances\\Tavsen Instance"), u"Altitude", u"328700");
  std::u16string altitude;
  ASSERT_EQ(Query(&altitude), STATUS_SUCCESS);
  EXPECT_EQ(altitude, u"328700");
}

TEST_F(AltitudeTest, MissingOrEmptyAltitudesFail) {
  std::u16string altitude;
  EXPECT_EQ(Query(&altitude), STATUS_OBJECT_NAME_NOT_FOUND);
  HANDLE instances = Key(std::u16string(kService) + u"\\Instances");
  SetText(instances, u"DefaultInstance", u"Tavsen Instance");
  EXPECT_EQ(Query(&altitude), STATUS_OBJECT_NAME_NOT_FOUND);
  HANDLE instance = Key(std::u16string(kService) + u"\\Instances\\Tavsen Instance");
  SetText(instance, u"Altitude", u"");
  EXPECT_EQ(Query(&altitude), STATUS_OBJECT_NAME_INVALID);
}

}  // namespace
}  // namespace tavsen
