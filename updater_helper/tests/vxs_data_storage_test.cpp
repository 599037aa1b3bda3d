#include "updater_helper/vxs_data_storage.h"

#include <gtest/gtest.h>

#include "component/ozu/exception.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"

namespace VELTA::updater_helper {
namespace {

void Write(const std::wstring& path, const std::string& text) {
  ASSERT_EQ(platform::fs::WriteFileBytes(path, text.data(), text.size()), 0u);
}

ozu::types::wstring_t Name(std::u16string_view text) {
  return ozu::types::wstring_t(text.data(), text.size());
}

std::string ReadAll(ozu::IIO* io) {
  std::string text;
  // Shorter than the 21-byte list text, so reading it takes at least three filled buffers and
  // shows that the position advances between reads.
  char buffer[7];
  for (;;) {
    std::uint32_t read = 0;
    if (ozu::Failed(io->Read(buffer, sizeof buffer, &read)) || read == 0) return text;
    text.append(buffer, read);
  }
}

class VxsDataStorageTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "bases");
  }
};

TEST_F(VxsDataStorageTest, ServesTheListFromMemoryRewoundAtEachOpen) {
  Write(L"C:\\bases\\vxscrl.rdb", "revocation list bytes");
  // The folder has no trailing backslash here and has one in the later tests; both forms must find
  // the file.
  auto storage = ozu::objptr<VxsDataStorage>::Attach(new VxsDataStorage(L"C:\\bases"));
  // A later change of the file is not seen by this storage.
  Write(L"C:\\bases\\vxscrl.rdb", "changed");
  ozu::IIO* first = nullptr;
  ASSERT_EQ(storage->OpenStream(Name(u"vxscrl.rdb"), false, &first), 0u);
  EXPECT_EQ(ReadAll(first), "revocation list bytes");
  ozu::IIO* second = nullptr;
  ASSERT_EQ(storage->OpenStream(Name(u"vxscrl.rdb"), false, &second), 0u);
  // Both opens give the same object, so they share one position. The first reader left it at the
  // end, and the full text read next shows the rewind.
  EXPECT_EQ(first, second);
  EXPECT_EQ(ReadAll(second), "revocation list bytes");
  // Each open added a reference, so the equal pointers are released once each.
  first->Release();
  second->Release();

  ozu::IIO* none = nullptr;
  // Stream names are matched with case.
  EXPECT_EQ(storage->OpenStream(Name(u"VXSCRL.RDB"), false, &none), kNotFound);
  EXPECT_EQ(storage->OpenStream(Name(u"other"), false, &none), kNotFound);
  EXPECT_EQ(storage->OpenStream(Name(u"vxscrl.rdb"), true, &none), kAccessDenied);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(storage->CreateStream(Name(u"x")), kAccessDenied);
  EXPECT_EQ(storage->EnumStreams(nullptr), kNotImplemented);
  EXPECT_EQ(storage->Commit(), kAccessDenied);

  void* out = nullptr;
  EXPECT_EQ(storage->QueryInterface(0x120FA4A1u, &out), 0u);
  static_cast<ozu::IObject*>(out)->Release();
  EXPECT_EQ(storage->QueryInterface(0x12345678u, &out), 0x80000001u);
}

TEST_F(VxsDataStorageTest, MissingListThrows) {
  try {
    VxsDataStorage storage(L"C:\\bases\\");
    ADD_FAILURE();
  } catch (const ozu::ResultCodeException& e) {
    EXPECT_EQ(std::u16string_view(e.Message()), u"Can't open VXS CRL file");
  }
}

// A list larger than any revocation list is not copied into memory.
TEST_F(VxsDataStorageTest, AListAboveSixteenMebibytesThrows) {
  const std::string large(VxsDataStorage::kMaxCrlFile + 1, 'x');
  Write(L"C:\\bases\\vxscrl.rdb", large);
  try {
    VxsDataStorage storage(L"C:\\bases\\");
    ADD_FAILURE();
  } catch (const ozu::ResultCodeException& e) {
    EXPECT_EQ(std::u16string_view(e.Message()), u"Can't copy VXS CRL to memory io");
  }
  // One character fewer is exactly kMaxCrlFile bytes, which must still load: the limit is
  // inclusive.
  Write(L"C:\\bases\\vxscrl.rdb", large.substr(1));
  EXPECT_NO_THROW(VxsDataStorage storage(L"C:\\bases\\"));
}

TEST_F(VxsDataStorageTest, TrustedRootIsReadOnceFoundAndTestRootsOnlyWhenSet) {
  auto provider =
      ozu::objptr<VxsTrustedRootProvider>::Attach(new VxsTrustedRootProvider(L"C:\\data\\"));
  std::vector<VxsTrustedRootProvider::Blob> roots;
  // Missing root file: the open step's code, tried again at the next request.
  EXPECT_EQ(provider->GetTrustedRoots(&roots), 0x80010103u);
  EXPECT_TRUE(roots.empty());
  std::filesystem::create_directories(drive_c() / "data");
  Write(L"C:\\data\\3520p1.cer", "DER");
  ASSERT_EQ(provider->GetTrustedRoots(&roots), 0u);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(std::string(roots[0].begin(), roots[0].end()), "DER");

  // A marker value: with no test roots set the call succeeds but leaves found alone, and once
  // roots are set it writes 0.
  std::uint32_t found = 7;
  std::vector<VxsTrustedRootProvider::Blob> tests;
  EXPECT_EQ(provider->GetTestRoots(&tests, &found), 0u);
  EXPECT_TRUE(tests.empty());
  EXPECT_EQ(found, 7u);
  provider->SetTestRoots({{1, 2}, {3}});
  EXPECT_EQ(provider->GetTestRoots(&tests, &found), 0u);
  EXPECT_EQ(tests.size(), 2u);
  EXPECT_EQ(found, 0u);

  void* out = nullptr;
  EXPECT_EQ(provider->QueryInterface(0x25F2EE25u, &out), 0u);
  static_cast<ozu::IObject*>(out)->Release();
  EXPECT_EQ(provider->QueryInterface(0x915313E9u, &out), 0u);
  static_cast<ozu::IObject*>(out)->Release();
}

}  // namespace
}  // namespace VELTA::updater_helper
