#include "velta/updates/updater_storage.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "velta/updates/tests/bases_test_support.h"

namespace updater_storage {
namespace {

constexpr const wchar_t* kPath = L"C:\\update\\pstor.xml";

class UpdaterStorageTest : public platform::testing::HostRootTest {};

TEST_F(UpdaterStorageTest, NodesByClassIdSurviveTheProvider) {
  result_t result = 1;
  auto provider = UpdaterStorageProviderImpl::Create(kPath, &result, 0);
  ASSERT_TRUE(provider);
  EXPECT_EQ(result, 0u);
  auto a = provider->GetStorageForService(0x0EECD30A);
  EXPECT_EQ(a->GetName(), L"0xeecd30a");
  EXPECT_EQ(provider->GetStorageForService(0x0EECD30A), a);
  EXPECT_NE(provider->GetStorageForService(0x1C756242), a);
  a->SetValue(L"last", L"<source & more>");
  EXPECT_EQ(a->Flush(), 0u);
  provider.reset();

  auto again = UpdaterStorageProviderImpl::Create(kPath, &result, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetStorageForService(0x0EECD30A)->GetValue(L"last"),
            std::optional<std::wstring>(L"<source & more>"));
  EXPECT_FALSE(again->GetStorageForService(0x0EECD30A)->GetValue(L"other"));
}

TEST_F(UpdaterStorageTest, UnreadableFileIsReplacedAndAHeldOneRefused) {
  VELTA::BL::testing::WriteText(kPath, "not xml at all");
  result_t result = 1;
  auto provider = UpdaterStorageProviderImpl::Create(kPath, &result, 0);
  ASSERT_TRUE(provider);
  EXPECT_FALSE(VELTA::BL::testing::Exists(kPath));

  VELTA::BL::testing::WriteText(kPath, "<pstor/>");
  auto held = platform::fs::File::Open(kPath, platform::fs::GENERIC_READ, 0,
                                       platform::fs::OPEN_EXISTING, 0);
  ASSERT_TRUE(held);
  EXPECT_FALSE(UpdaterStorageProviderImpl::Create(kPath, &result, 0));
  EXPECT_EQ(result, kFileInUse);
}

TEST_F(UpdaterStorageTest, KeyValueStorageReplacesAnExistingKey) {
  VELTA::updater_helper::KeyValueStorage storage(L"C:\\update\\update_kvsrg");
  EXPECT_EQ(storage.set(L"k", L"1"), 0u);
  EXPECT_EQ(storage.set(L"k", L"2"), 0u);
  std::wstring value;
  EXPECT_EQ(storage.get(L"k", &value), 0u);
  EXPECT_EQ(value, L"2");
  VELTA::updater_helper::KeyValueStorage reopened(L"C:\\update\\update_kvsrg");
  EXPECT_EQ(reopened.get(L"k", &value), 0u);
  EXPECT_EQ(value, L"2");
  EXPECT_EQ(reopened.remove(L"k"), 0u);
  EXPECT_EQ(reopened.get(L"k", &value), kNotFound);
  EXPECT_EQ(reopened.remove(L"k"), kNotFound);
}

}  // namespace
}  // namespace updater_storage
