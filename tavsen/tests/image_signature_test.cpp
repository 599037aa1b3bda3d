// The signature check of a product service's image: the whole file read
// through the filter (reopened by name when its file object was cleaned up)
// and verified by the key store. Only a whole, validly signed image keeps
// the known-service mark and gains the signed mark.
#include "tavsen/image/image_signature.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/fltmgr/file_test_control.h"
#include "platform/fs/file.h"
#include "platform/kernel/registry.h"
#include "tavsen/crypto/tests/pki_fixture.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/ports/dispatcher.h"
#include "tavsen/sig_key_store.h"
#include "tavsen/testing/filter_driver_test.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;
using testing::Bytes;

const wchar_t* kKeyPath =
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavsen\\VxsData";

testing::ProductSignedFile* g_signed = nullptr;

// A command-40 blob holding one certificate.
Bytes KeyBlobOf(const Bytes& certificate) {
  const uint32_t header[4] = {1, 0, static_cast<uint32_t>(certificate.size()), 16};
  Bytes blob(reinterpret_cast<const uint8_t*>(header),
             reinterpret_cast<const uint8_t*>(header) + sizeof header);
  blob.insert(blob.end(), certificate.begin(), certificate.end());
  return blob;
}

class ImageSignatureTest : public testing::FilterDriverTest {
 protected:
  static void SetUpTestSuite() {
    if (!testing::Pki::Available() || g_signed) return;
    Bytes data(6000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    g_signed = new testing::ProductSignedFile(testing::SignForProduct(data));
  }
  void SetUp() override {
    FilterDriverTest::SetUp();
    if (!g_signed) GTEST_SKIP() << "OpenSSL GOST engine not available";
    k::RegistryClearForTesting();
    ASSERT_EQ(TavsenSigKeyStoreInit(kKeyPath), STATUS_SUCCESS);
    const Bytes blob = KeyBlobOf(g_signed->root.der);
    ASSERT_EQ(TavsenSigKeyStoreLoad(blob.data(), static_cast<ULONG>(blob.size())), STATUS_SUCCESS);
  }
  void TearDown() override {
    TavsenSigKeyStoreUninit();
    FilterDriverTest::TearDown();
  }

  // Checks the file as the process road would, with the file object open or
  // already cleaned up and the end of file recorded as `recordedSize`.
  ULONG Check(const Bytes& content, bool cleanedUp, ULONG64 recordedSize) {
    EXPECT_EQ(platform::fs::WriteFileBytes(L"C:\\svc.exe", content.data(), content.size()),
              ERROR_SUCCESS);
    kt::FileOpen open;
    open.path = u"C:\\svc.exe";
    const kt::FileOutcome opened = kt::OpenFile(open);
    EXPECT_EQ(opened.status, STATUS_SUCCESS);
    if (cleanedUp) kt::CloseFile(opened.file);
    TavsenImageIdentity image{};
    image.filter = filter_;
    image.fileObject = opened.file;
    EXPECT_EQ(TavsenGetVolumeInstance(filter_, opened.file, &image.instance), STATUS_SUCCESS);
    k::RtlInitUnicodeString(&image.imageName, u"\\Device\\HarddiskVolume1\\svc.exe");
    image.FileSize = recordedSize;
    ULONG flags = kTokenKnownService | 0x20;
    const bool valid = TavsenCheckImageSignature(image, &flags);
    EXPECT_EQ(valid, (flags & kTokenImageSigned) != 0);
    k::FltObjectDereference(image.instance);
    if (!cleanedUp) kt::CloseFile(opened.file);
    EXPECT_EQ(k::PoolOutstandingForTesting(kTagImageCheckBuffer), 0);
    return flags;
  }
};

TEST_F(ImageSignatureTest, OnlyAWholeValidImageKeepsTheServiceMark) {
  const Bytes& file = g_signed->file;
  Bytes tampered = file;
  tampered[100] ^= 0x01;
  const ULONG64 size = file.size();
  struct Case {
    const char* what;
    const Bytes* content;
    bool cleanedUp;
    ULONG64 recordedSize;
    ULONG flags;
  } cases[] = {
      {"signed, open", &file, false, size, 0x20 | kTokenKnownService | kTokenImageSigned},
      {"signed, reopened by name", &file, true, size,
       0x20 | kTokenKnownService | kTokenImageSigned},
      {"one byte changed", &tampered, false, size, 0x20},
      {"short read", &file, false, size + 1, 0x20},
      // As a u32 this size is the file's own: it must be refused, not cut down.
      {"end of file past 4 GiB", &file, false, size + (1ull << 32), 0x20},
      {"past the bound", &file, true, kMaxCheckedImageSize + 1, 0x20},
      {"empty", &file, false, 0, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Check(*c.content, c.cleanedUp, c.recordedSize), c.flags);
  }
}

TEST_F(ImageSignatureTest, AClearedKeySetVerifiesNothing) {
  ASSERT_EQ(TavsenSigKeyStoreClear(), STATUS_SUCCESS);
  EXPECT_EQ(Check(g_signed->file, false, g_signed->file.size()), 0x20u);
}

TEST_F(ImageSignatureTest, ABufferThatCannotBeHadFailsTheCheck) {
  k::PoolFailTagAfterForTesting(kTagImageCheckBuffer, 0);
  EXPECT_EQ(Check(g_signed->file, false, g_signed->file.size()), 0x20u);
  k::PoolFailTagAfterForTesting(kTagImageCheckBuffer, -1);
}

TEST_F(ImageSignatureTest, Commands40And41LoadAndClearTheKeysTheCheckUses) {
  const ULONG64 size = g_signed->file.size();
  EXPECT_EQ(TavsenCmdClearSignatureKeys(), STATUS_SUCCESS);
  EXPECT_EQ(Check(g_signed->file, false, size), 0x20u);
  const Bytes short16(16, 0), short17(17, 0);
  EXPECT_EQ(TavsenCmdLoadSignatureKey(short16.data(), 16), STATUS_INFO_LENGTH_MISMATCH);
  // Seventeen bytes reach the key store, which refuses a blob of no keys.
  const NTSTATUS refused = TavsenCmdLoadSignatureKey(short17.data(), 17);
  EXPECT_LT(refused, 0);
  EXPECT_NE(refused, STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(TavsenCmdLoadSignatureKey(short17.data(), kMaxSignatureKeyBlob + 1),
            static_cast<NTSTATUS>(0xC0000206u));
  const Bytes blob = KeyBlobOf(g_signed->root.der);
  ASSERT_EQ(TavsenCmdLoadSignatureKey(blob.data(), static_cast<ULONG>(blob.size())),
            STATUS_SUCCESS);
  EXPECT_EQ(Check(g_signed->file, false, size), 0x20u | kTokenKnownService | kTokenImageSigned);
  EXPECT_EQ(TavsenCmdClearSignatureKeys(), STATUS_SUCCESS);
  EXPECT_EQ(Check(g_signed->file, false, size), 0x20u);
}

}  // namespace
}  // namespace tavsen
