#include "velta/updates/updater_storage.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "velta/updates/tests/bases_test_support.h"

namespace updater_storage {
namespace {

constexpr const wchar_t* kPath = L"C:\\update\\pstor.xml";

class UpdaterStorageTest : public platform::testing::HostRootTest {};

ozu::objptr<IPersistentStorage> NodeOf(UpdaterStorageProviderImpl& provider, std::uint32_t id) {
  ozu::objptr<IPersistentStorage> node;
  EXPECT_EQ(provider.GetStorageForService(id, reinterpret_cast<void**>(node.Receive())), 0u);
  return node;
}

const StorageNode* Behind(const ozu::objptr<IPersistentStorage>& node) {
  return static_cast<PersistentStorageImpl*>(node.get())->Node();
}

TEST_F(UpdaterStorageTest, NodesByClassIdSurviveTheProvider) {
  result_t result = 1;
  auto provider = UpdaterStorageProviderImpl::Create(kPath, &result, 0);
  ASSERT_TRUE(provider);
  EXPECT_EQ(result, 0u);
  auto a = NodeOf(*provider, 0x0EECD30A);
  std::wstring name;
  EXPECT_EQ(a->GetName(&name), 0u);
  EXPECT_EQ(name, L"0xeecd30a");
  // Two requests of one class id: wrappers of the same node; another id: another node.
  EXPECT_EQ(Behind(NodeOf(*provider, 0x0EECD30A)), Behind(a));
  EXPECT_NE(Behind(NodeOf(*provider, 0x1C756242)), Behind(a));
  // The framework's id of the storage answers the same node.
  void* service = nullptr;
  ASSERT_EQ(a->QueryInterface(IPersistentStorage::kServiceStorageIid, &service), 0u);
  EXPECT_EQ(service, static_cast<void*>(a.get()));
  static_cast<ozu::IObject*>(service)->Release();
  EXPECT_EQ(a->SetValue(L"last", L"<source & more>"), 0u);
  EXPECT_EQ(a->Flush(), 0u);
  a.reset();
  provider.reset();

  auto again = UpdaterStorageProviderImpl::Create(kPath, &result, 0);
  ASSERT_TRUE(again);
  std::wstring value;
  EXPECT_EQ(NodeOf(*again, 0x0EECD30A)->GetValue(L"last", &value), 0u);
  EXPECT_EQ(value, L"<source & more>");
  EXPECT_EQ(NodeOf(*again, 0x0EECD30A)->GetValue(L"other", &value), kNotFound);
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

}  // namespace
}  // namespace updater_storage
