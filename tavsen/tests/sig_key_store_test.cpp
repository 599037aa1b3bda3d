/*
 * Exercises the signature key store end to end: root certificates go in as a binary blob, and the
 * outcome is observed by verifying one signed buffer. The certificates, the signed buffer and two
 * revocation containers are built once for the suite and shared read-only, while the store, the
 * registry and the test overrides are process-wide and are reset around each test. A test
 * initialises the store first, then loads or clears roots, then verifies. Everything is skipped
 * when the GOST engine is not available.
 */
#include "tavsen/sig_key_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel/registry.h"
#include "tavsen/crypto/pool.h"
#include "tavsen/crypto/tests/pki_fixture.h"

namespace tavsen {
namespace {

using testing::Bytes;
using testing::Pki;

constexpr time_t kDay = 86400;
const wchar_t* kKeyPath =
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavsen\\VxsData";

// Material shared by the tests. The root issues the intermediate, the timestamp signer and the
// database signer; the intermediate issues the file signer.
struct Keys {
  // Signing and timestamp time, one day before the run, so signatures never lie in the future.
  time_t t0;
  testing::CertPtr root, inter, signer, tsa, dbSigner;
  Bytes signedFile;
  Bytes revokedContainer;  // the signer revoked before the signing time
  Bytes cleanContainer;    // a database for the root that lists nothing
};
// Set once by the suite setup and not freed. Null means the material could not be built, which
// makes SetUp skip the test.
Keys* g_keys = nullptr;

// Little-endian encoding, lowest byte first: 65536 becomes 00 00 01 00.
Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// A command-40 blob with the certificates laid out behind the table.
Bytes KeyBlob(const std::vector<Bytes>& certificates) {
  // The header is 8 bytes: the count and a zero word. Each table entry adds 8 more: length, then
  // offset.
  Bytes blob = testing::Concat({U32(static_cast<uint32_t>(certificates.size())), U32(0)});
  // Offsets count from the start of the blob, so the first certificate follows the whole table: at
  // 16 for one certificate, at 24 for two.
  uint32_t offset = 8 + 8 * static_cast<uint32_t>(certificates.size());
  for (const auto& c : certificates) {
    blob = testing::Concat({blob, U32(static_cast<uint32_t>(c.size())), U32(offset)});
    offset += static_cast<uint32_t>(c.size());
  }
  // Same order as the table loop, since the offsets were accumulated in that order.
  for (const auto& c : certificates) blob = testing::Concat({blob, c});
  return blob;
}

class KeyStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A second run of the suite setup in one process keeps the existing material.
    if (!Pki::Available() || g_keys) return;
    auto* k = new Keys;
    k->t0 = time(nullptr) - kDay;
    // Validity starts 30 days before the signing time and runs for years after it, so expiry plays
    // no part in the results.
    const time_t from = k->t0 - 30 * kDay, to = k->t0 + 3650 * kDay;
    auto rootKey = Pki::NewKey("A"), interKey = Pki::NewKey("A"), signerKey = Pki::NewKey("A"),
         tsaKey = Pki::NewKey("A"), dbKey = Pki::NewKey("A");
    k->root = Pki::MakeCert(
        {"KS Root", 11, from, to, true, -1, "critical,keyCertSign,cRLSign", "", {}, false}, rootKey,
        nullptr, nullptr);
    k->inter = Pki::MakeCert({"KS CA",
                              12,
                              from,
                              to,
                              true,
                              -1,
                              "critical,keyCertSign",
                              "",
                              {"1.3.6.1.4.1.1234567.1800.1"},
                              true},
                             interKey, &k->root, &rootKey);
    k->signer = Pki::MakeCert({"KS Signer",
                               13,
                               from,
                               to,
                               false,
                               -1,
                               "critical,digitalSignature",
                               "codeSigning",
                               {"1.3.6.1.4.1.1234567.1800.1.1.1"},
                               true},
                              signerKey, &k->inter, &interKey);
    k->tsa = Pki::MakeCert({"KS TSA",
                            14,
                            from,
                            to,
                            false,
                            -1,
                            "critical,digitalSignature",
                            "critical,timeStamping",
                            {},
                            false},
                           tsaKey, &k->root, &rootKey);
    // Issued directly by the root. It signs the revocation databases, not the file.
    k->dbSigner = Pki::MakeCert(
        {"KS DB", 15, from, to, false, -1, "critical,digitalSignature,cRLSign", "", {}, false},
        dbKey, &k->root, &rootKey);
    const Pki::Signer tsa{k->tsa, tsaKey, {}};
    Pki::SignOptions options;
    options.signingTime = k->t0;
    options.tsa = &tsa;
    options.tsaTime = k->t0;
    // Appends a framed signature over the Streebog-256 digest of the data. The data stays at the
    // front unchanged, so low offsets in the result address signed content.
    auto sign = [&](const Bytes& data, const Pki::Signer& signer) {
      const Bytes sd = Pki::SignedData(testing::DigestContent(testing::Streebog256(data)),
                                       "1.3.6.1.4.1.1234567.1800.3.3", signer, options);
      return testing::Concat({data, testing::MakeFrame(testing::FramePayload({sd}), true)});
    };
    Bytes data(4096);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    k->signedFile = sign(data, {k->signer, signerKey, {k->inter}});
    const Pki::Signer db{k->dbSigner, dbKey, {}};
    // 11 is the root's serial and 13 the file signer's. The revocation falls one day before the
    // signing time, so the timestamp cannot place the signature ahead of it.
    k->revokedContainer = testing::BuildContainer({sign(
        testing::BuildRevocationDb({11}, {{{13}, testing::UnixToTicks(k->t0 - kDay)}}, {}), db)});
    k->cleanContainer =
        testing::BuildContainer({sign(testing::BuildRevocationDb({11}, {}, {}), db)});
    // Published last, so a non-null pointer implies that every field is filled.
    g_keys = k;
  }

  void SetUp() override {
    if (!g_keys) GTEST_SKIP() << "OpenSSL GOST engine not available";
    k_ = g_keys;
    platform::kernel::RegistryClearForTesting();
  }
  // Runs after a skipped SetUp too, and after a test that has already shut the store down, so the
  // uninit call must cope with a store that is not initialised. The other two calls undo overrides
  // that would leak into the next test.
  void TearDown() override {
    TavsenSigKeyStoreUninit();
    TavsenSigSetBuiltinRootForTesting(nullptr, 0);
    TavsenPoolFailAfterForTesting(-1);
  }

  // The blob is destroyed on return while tests verify afterwards, so the store must not keep
  // pointers into it.
  NTSTATUS Load(const std::vector<Bytes>& certificates) {
    const Bytes blob = KeyBlob(certificates);
    return TavsenSigKeyStoreLoad(blob.data(), static_cast<ULONG>(blob.size()));
  }
  NTSTATUS VerifySigned() {
    return TavsenSigVerifyBuffer(k_->signedFile.data(), k_->signedFile.size());
  }

  Keys* k_ = nullptr;
};

TEST_F(KeyStoreTest, ProductRootAloneVerifiesNothingOfTheTestSigner) {
  ASSERT_EQ(TavsenSigKeyStoreInit(kKeyPath), STATUS_SUCCESS);
  EXPECT_EQ(VerifySigned(), STATUS_INVALID_IMAGE_HASH);
  // Data with no signature gives the same status as a signature whose root is unknown.
  const Bytes plain(100, 0x41);
  EXPECT_EQ(TavsenSigVerifyBuffer(plain.data(), plain.size()), STATUS_INVALID_IMAGE_HASH);
  EXPECT_EQ(TavsenSigKeyStoreClear(), STATUS_SUCCESS);
}

TEST_F(KeyStoreTest, LoadedRootMakesTheFileValidUntilCleared) {
  ASSERT_EQ(TavsenSigKeyStoreInit(kKeyPath), STATUS_SUCCESS);
  ASSERT_EQ(Load({k_->root.der}), STATUS_SUCCESS);
  EXPECT_EQ(VerifySigned(), STATUS_SUCCESS);
  // Loading a root already held reports that nothing was added and leaves the count at one.
  EXPECT_EQ(Load({k_->root.der}), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(TavsenSigLoadedRootCountForTesting(), 1u);
  Bytes tampered = k_->signedFile;
  // Byte 5 lies in the signed content, so the digest no longer matches although the root is
  // loaded.
  tampered[5] ^= 0x80;
  EXPECT_EQ(TavsenSigVerifyBuffer(tampered.data(), tampered.size()), STATUS_INVALID_IMAGE_HASH);
  ASSERT_EQ(TavsenSigKeyStoreClear(), STATUS_SUCCESS);
  EXPECT_EQ(TavsenSigLoadedRootCountForTesting(), 0u);
  EXPECT_EQ(VerifySigned(), STATUS_INVALID_IMAGE_HASH);
}

// Duplicates are recognised only against roots from earlier loads, not within a single blob, hence
// a count of two.
TEST_F(KeyStoreTest, SameCertificateTwiceInOneBlobIsAddedTwice) {
  ASSERT_EQ(TavsenSigKeyStoreInit(kKeyPath), STATUS_SUCCESS);
  ASSERT_EQ(Load({k_->root.der, k_->root.der}), STATUS_SUCCESS);
  EXPECT_EQ(TavsenSigLoadedRootCountForTesting(), 2u);
}

// A refused load must be all or nothing: the root loaded before stays counted and still verifies
// the file.
TEST_F(KeyStoreTest, NonRootCertificateKeepsThePreviousState) {
  ASSERT_EQ(TavsenSigKeyStoreInit(kKeyPath), STATUS_SUCCESS);
  ASSERT_EQ(Load({k_->root.der}), STATUS_SUCCESS);
  EXPECT_EQ(Load({k_->inter.der}), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(TavsenSigLoadedRootCountForTesting(), 1u);
  EXPECT_EQ(VerifySigned(), STATUS_SUCCESS);
}

TEST_F(KeyStoreTest, MalformedBlobsAreRefused) {
  ASSERT_EQ(TavsenSigKeyStoreInit(kKeyPath), STATUS_SUCCESS);
  const Bytes cert = k_->root.der;
  const uint32_t n = static_cast<uint32_t>(cert.size());
  // Each blob breaks one rule, and the distinct statuses pin which check fires. With one entry the
  // table ends at 16, so offset 8 is inside it and 16 + n is the blob's end. 0xFFFFFFF0 + 20 wraps
  // to 4 in 32 bits, which would slip past a plain end check. In the last case both entries fit on
  // their own, but together they claim 2n bytes where only n follow the table.
  struct Case {
    const char* name;
    Bytes blob;
    NTSTATUS status;
  } cases[] = {
      {"count 0", testing::Concat({U32(0), U32(0), U32(n), U32(16), cert}),
       STATUS_INVALID_PARAMETER},
      {"count 65536", testing::Concat({U32(65536), U32(0), Bytes(64, 0)}),
       STATUS_INVALID_PARAMETER},
      {"only the table", testing::Concat({U32(1), U32(0), U32(n), U32(16)}),
       STATUS_INVALID_BUFFER_SIZE},
      {"length 0", testing::Concat({U32(1), U32(0), U32(0), U32(16), cert}),
       STATUS_INVALID_PARAMETER},
      {"offset inside table", testing::Concat({U32(1), U32(0), U32(n), U32(8), cert}),
       STATUS_INVALID_PARAMETER},
      {"offset past end", testing::Concat({U32(1), U32(0), U32(n), U32(16 + n), cert}),
       STATUS_ARRAY_BOUNDS_EXCEEDED},
      {"offset wraps", testing::Concat({U32(1), U32(0), U32(0xFFFFFFF0u), U32(20), cert}),
       STATUS_INTEGER_OVERFLOW},
      {"runs past end", testing::Concat({U32(1), U32(0), U32(n + 1), U32(16), cert}),
       STATUS_ARRAY_BOUNDS_EXCEEDED},
      {"lengths exceed blob",
       testing::Concat({U32(2), U32(0), U32(n), U32(24), U32(n), U32(24), cert}),
       STATUS_INVALID_BUFFER_SIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TavsenSigKeyStoreLoad(c.blob.data(), static_cast<ULONG>(c.blob.size())), c.status);
  }
  // None of the refused blobs may leave a root behind.
  EXPECT_EQ(TavsenSigLoadedRootCountForTesting(), 0u);
}

TEST_F(KeyStoreTest, FailedClearStopsTrustingClearedRoots) {
  ASSERT_EQ(TavsenSigKeyStoreInit(kKeyPath), STATUS_SUCCESS);
  ASSERT_EQ(Load({k_->root.der}), STATUS_SUCCESS);
  // Makes pool allocations fail from the next one on, so the clear cannot complete its work.
  TavsenPoolFailAfterForTesting(0);
  EXPECT_EQ(TavsenSigKeyStoreClear(), STATUS_INVALID_DEVICE_STATE);
  TavsenPoolFailAfterForTesting(-1);
  // Only failure is required here, not a particular status: the roots must not be trusted even
  // though the clear reported an error.
  EXPECT_NE(VerifySigned(), STATUS_SUCCESS);
  // With allocation working again, a rebuild gives a usable verifier, and the cleared root does
  // not come back.
  EXPECT_EQ(TavsenSigRebuildVerifier(), STATUS_SUCCESS);
  EXPECT_EQ(VerifySigned(), STATUS_INVALID_IMAGE_HASH);
}

TEST_F(KeyStoreTest, RevocationDataFromTheRegistryGovernsTheBuiltinRoot) {
  // No root is loaded in this test, so trust comes from this override alone. It is set before the
  // first init, and every case then initialises the store afresh.
  TavsenSigSetBuiltinRootForTesting(k_->root.der.data(), static_cast<ULONG>(k_->root.der.size()));
  using platform::kernel::REG_BINARY;
  using platform::kernel::REG_SZ;
  // A type of 0 means the registry value is not created. Where init is expected to fail, the
  // verify field is an unused 0. The revoked container stored as REG_SZ is ignored, so the file
  // still verifies.
  struct Case {
    const char* name;
    ULONG type;
    Bytes value;
    NTSTATUS init;
    NTSTATUS verify;
  } cases[] = {
      {"no value", 0, {}, STATUS_SUCCESS, STATUS_SUCCESS},
      {"clean database", REG_BINARY, k_->cleanContainer, STATUS_SUCCESS, STATUS_SUCCESS},
      {"signer revoked", REG_BINARY, k_->revokedContainer, STATUS_SUCCESS,
       STATUS_INVALID_IMAGE_HASH},
      {"value of another type", REG_SZ, k_->revokedContainer, STATUS_SUCCESS, STATUS_SUCCESS},
      {"empty value", REG_BINARY, {}, STATUS_SUCCESS, STATUS_SUCCESS},
      {"unloadable data", REG_BINARY, testing::FromString("not a container at all"),
       STATUS_INVALID_DEVICE_STATE, 0},
      {"no database for the built-in root", REG_BINARY, testing::BuildContainer({}),
       STATUS_INVALID_DEVICE_STATE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::kernel::RegistryClearForTesting();
    if (c.type) platform::kernel::RegistrySetValueForTesting(kKeyPath, L"CRL", c.type, c.value);
    EXPECT_EQ(TavsenSigKeyStoreInit(kKeyPath), c.init);
    if (c.init == STATUS_SUCCESS) {
      EXPECT_EQ(VerifySigned(), c.verify);
    }
    // Shuts the store down so that the next init reads that case's registry value.
    TavsenSigKeyStoreUninit();
  }
}

TEST_F(KeyStoreTest, CommandHandlersCheckTheInputSize) {
  ASSERT_EQ(TavsenSigKeyStoreInit(kKeyPath), STATUS_SUCCESS);
  // 16 bytes hold just the header and one table entry, leaving no room for a certificate.
  const Bytes small(16, 1);
  EXPECT_EQ(TavsenSigHandleLoadKeysCommand(small.data(), small.size()), STATUS_INVALID_PARAMETER);
  const Bytes blob = KeyBlob({k_->root.der});
  EXPECT_EQ(TavsenSigHandleLoadKeysCommand(blob.data(), blob.size()), STATUS_SUCCESS);
  EXPECT_EQ(VerifySigned(), STATUS_SUCCESS);
  EXPECT_EQ(TavsenSigHandleClearKeysCommand(), STATUS_SUCCESS);
  EXPECT_EQ(VerifySigned(), STATUS_INVALID_IMAGE_HASH);
}

TEST_F(KeyStoreTest, VerificationRacingWithLoadsSeesAWholeVerifier) {
  ASSERT_EQ(TavsenSigKeyStoreInit(kKeyPath), STATUS_SUCCESS);
  ASSERT_EQ(Load({k_->root.der}), STATUS_SUCCESS);
  std::thread loader([&] {
    // These loads are refused because the intermediate is not a root, so the trusted set never
    // changes and every concurrent verification must succeed. The status is dropped here, as
    // another test checks it.
    for (int i = 0; i < 3; ++i) Load({k_->inter.der});
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(VerifySigned(), STATUS_SUCCESS);
  // Must finish before TearDown uninitialises the store; destroying a joinable std::thread would
  // also terminate the process.
  loader.join();
}

}  // namespace
}  // namespace tavsen
