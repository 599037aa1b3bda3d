#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/process.h"
#include "tavsen/kernel/registry_values.h"
#include "tavsen/testing/driver_test.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

class RegistryValuesTest : public testing::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    UNICODE_STRING path;
    k::RtlInitUnicodeString(&path,
                            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tsvc");
    k::OBJECT_ATTRIBUTES attributes;
    k::InitializeObjectAttributes(&attributes, &path,
                                  k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    ULONG disposition = 0;
    ASSERT_EQ(k::ZwCreateKey(&key_, k::KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    k::ZwClose(key_);
    DriverTest::TearDown();
  }
  void Set(const char16_t* name, ULONG type, const void* data, ULONG size) {
    UNICODE_STRING n;
    k::RtlInitUnicodeString(&n, name);
    ASSERT_EQ(k::ZwSetValueKey(key_, &n, 0, type, const_cast<void*>(data), size), STATUS_SUCCESS);
  }
  static UNICODE_STRING Name(const char16_t* text) {
    UNICODE_STRING n;
    k::RtlInitUnicodeString(&n, text);
    return n;
  }
  HANDLE key_ = nullptr;
};

TEST_F(RegistryValuesTest, Strings) {
  std::u16string text = u"C:\\Program Files\\app.exe";
  Set(u"Path", k::REG_EXPAND_SZ, text.c_str(), static_cast<ULONG>(text.size() * 2 + 2));
  Set(u"Empty", k::REG_SZ, u"", 2);
  std::u16string huge(32768, u'x');
  Set(u"Huge", k::REG_SZ, huge.c_str(), 65536);
  ULONG dword = 3;
  Set(u"Start", k::REG_DWORD, &dword, 4);

  UNICODE_STRING out;
  UNICODE_STRING name = Name(u"Path");
  ASSERT_EQ(TavsenQueryStringValue(key_, &name, &out, kTagRegistryString), STATUS_SUCCESS);
  EXPECT_EQ(k::KsimToText(&out), text);
  EXPECT_EQ(out.MaximumLength, out.Length);
  TavsenFreeStringBuffer(&out, kTagRegistryString);
  name = Name(u"Empty");
  ASSERT_EQ(TavsenQueryStringValue(key_, &name, &out, kTagRegistryString), STATUS_SUCCESS);
  EXPECT_EQ(out.Length, 0);
  EXPECT_EQ(out.MaximumLength, 2);
  EXPECT_EQ(out.Buffer[0], u'\0');
  TavsenFreeStringBuffer(&out, kTagRegistryString);
  name = Name(u"Huge");
  EXPECT_EQ(TavsenQueryStringValue(key_, &name, &out, kTagRegistryString),
            STATUS_OBJECT_NAME_INVALID);
  name = Name(u"Start");
  EXPECT_EQ(TavsenQueryStringValue(key_, &name, &out, kTagRegistryString),
            STATUS_OBJECT_TYPE_MISMATCH);
  name = Name(u"Missing");
  EXPECT_EQ(TavsenQueryStringValue(key_, &name, &out, kTagRegistryString),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryValuesTest, QwordsAndBinaries) {
  ULONG64 wide = 0x1122334455667788ull;
  Set(u"Wide", k::REG_QWORD, &wide, 8);
  ULONG narrow = 5;
  Set(u"Narrow", k::REG_QWORD, &narrow, 4);
  uint8_t bytes[3] = {1, 2, 3};
  Set(u"Blob", k::REG_BINARY, bytes, 3);
  Set(u"NoBlob", k::REG_BINARY, bytes, 0);

  ULONG64 value = 0;
  UNICODE_STRING name = Name(u"Wide");
  ASSERT_EQ(TavsenQueryQwordValue(key_, &name, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, wide);
  // Stored with 4 bytes: the partial information is 16 bytes, not 20.
  name = Name(u"Narrow");
  EXPECT_EQ(TavsenQueryQwordValue(key_, &name, &value), STATUS_DATA_ERROR);
  name = Name(u"Blob");
  EXPECT_EQ(TavsenQueryQwordValue(key_, &name, &value), STATUS_DATA_ERROR);

  void* data = nullptr;
  ULONG size = 0;
  ASSERT_EQ(TavsenQueryBinaryValue(key_, &name, &data, &size, kTagNames), STATUS_SUCCESS);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(data, bytes, 3), 0);
  TavsenFreeTagged(data, kTagNames);
  name = Name(u"NoBlob");
  ASSERT_EQ(TavsenQueryBinaryValue(key_, &name, &data, &size, kTagNames), STATUS_SUCCESS);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  name = Name(u"Wide");
  EXPECT_EQ(TavsenQueryBinaryValue(key_, &name, &data, &size, kTagNames),
            STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagRegistryValue), 0);
}

TEST_F(RegistryValuesTest, ServiceKeysByNameOrPath) {
  ULONG dword = 2;
  Set(u"Start", k::REG_DWORD, &dword, 4);
  UNICODE_STRING service = Name(u"tsvc");
  ULONG start = 0;
  ASSERT_EQ(TavsenQueryServiceStart(&service, &start), STATUS_SUCCESS);
  EXPECT_EQ(start, 2u);
  HANDLE key = nullptr;
  UNICODE_STRING path = Name(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\TSVC");
  ASSERT_EQ(TavsenOpenRegistryKey(&path, &key), STATUS_SUCCESS);
  k::ZwClose(key);
  UNICODE_STRING empty{};
  EXPECT_EQ(TavsenOpenRegistryKey(&empty, &key), STATUS_OBJECT_NAME_INVALID);
  ULONG64 wide = 1;
  Set(u"Start", k::REG_QWORD, &wide, 8);
  EXPECT_EQ(TavsenQueryServiceStart(&service, &start), STATUS_BUFFER_OVERFLOW);
  Set(u"Start", k::REG_BINARY, &dword, 4);
  EXPECT_EQ(TavsenQueryServiceStart(&service, &start), STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagJoinedPath), 0);
}

}  // namespace
}  // namespace tavsen
