// End-to-end verification of signed data against certificates, CMS and
// time stamps made by OpenSSL's GOST engine.
#include "tavsen/crypto/sig_verify.h"

#include <gtest/gtest.h>

#include "tavsen/crypto/oids.h"
#include "tavsen/crypto/sig_frame.h"
#include "tavsen/crypto/tests/pki_fixture.h"

namespace tavsen {
namespace {

using testing::Bytes;
using testing::Pki;

constexpr time_t kDay = 86400;
const char* kDigestType = "1.3.6.1.4.1.1234567.1800.3.3";

struct World {
  time_t t0;
  testing::KeyPtr rootKey, interKey, signerKey, tsaKey, dbKey, otherKey;
  testing::CertPtr root, inter, signer, tsa, dbSigner, otherRoot, expiredSigner, serverSigner;
  Pki::Signer signerChain, tsaSigner, dbSignerChain, expiredChain, serverChain;
};

World* g_world = nullptr;

Bytes Serial(long v) {
  Bytes b;
  while (v) {
    b.insert(b.begin(), static_cast<uint8_t>(v & 0xFF));
    v >>= 8;
  }
  return b;
}

class SigVerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Pki::Available() || g_world) return;
    auto* w = new World;
    w->t0 = time(nullptr) - kDay;
    const time_t from = w->t0 - 30 * kDay, to = w->t0 + 3650 * kDay;
    w->rootKey = Pki::NewKey("A");
    w->interKey = Pki::NewKey("TCA");
    w->signerKey = Pki::NewKey("B");
    w->tsaKey = Pki::NewKey("A");
    w->dbKey = Pki::NewKey("A");
    w->otherKey = Pki::NewKey("A");
    testing::CertSpec root{"Test Root", 1001, from, to, true, -1, "critical,keyCertSign,cRLSign",
                           "",          {},   false};
    w->root = Pki::MakeCert(root, w->rootKey, nullptr, nullptr);
    root.name = "Other Root";
    w->otherRoot = Pki::MakeCert(root, w->otherKey, nullptr, nullptr);
    testing::CertSpec inter{"Test CA",
                            2001,
                            from,
                            to,
                            true,
                            -1,
                            "critical,keyCertSign",
                            "",
                            {"1.3.6.1.4.1.1234567.1800.1.1"},
                            true};
    w->inter = Pki::MakeCert(inter, w->interKey, &w->root, &w->rootKey);
    testing::CertSpec signer{"Test Signer",
                             3001,
                             from,
                             to,
                             false,
                             -1,
                             "critical,digitalSignature",
                             "codeSigning",
                             {"1.3.6.1.4.1.1234567.1800.1.1.1"},
                             true};
    w->signer = Pki::MakeCert(signer, w->signerKey, &w->inter, &w->interKey);
    signer.serial = 3002;
    signer.notAfter = w->t0 - 3600;
    w->expiredSigner = Pki::MakeCert(signer, w->signerKey, &w->inter, &w->interKey);
    signer.serial = 3003;
    signer.notAfter = to;
    signer.extKeyUsage = "serverAuth";
    w->serverSigner = Pki::MakeCert(signer, w->signerKey, &w->inter, &w->interKey);
    testing::CertSpec tsa{
        "Test TSA", 4001, from, to, false, -1, "critical,digitalSignature", "critical,timeStamping",
        {},         false};
    w->tsa = Pki::MakeCert(tsa, w->tsaKey, &w->root, &w->rootKey);
    testing::CertSpec db{"Test Revocation",
                         5001,
                         from,
                         to,
                         false,
                         -1,
                         "critical,digitalSignature,cRLSign",
                         "",
                         {},
                         false};
    w->dbSigner = Pki::MakeCert(db, w->dbKey, &w->root, &w->rootKey);
    w->signerChain = {w->signer, w->signerKey, {w->inter}};
    w->expiredChain = {w->expiredSigner, w->signerKey, {w->inter}};
    w->serverChain = {w->serverSigner, w->signerKey, {w->inter}};
    w->tsaSigner = {w->tsa, w->tsaKey, {}};
    w->dbSignerChain = {w->dbSigner, w->dbKey, {}};
    g_world = w;
  }

  void SetUp() override {
    if (!g_world) GTEST_SKIP() << "OpenSSL GOST engine not available";
    w_ = g_world;
    ASSERT_EQ(SigLibInit(), kSigOk);
  }
  void TearDown() override {
    if (w_) SigLibUninit();
  }

  Pki::SignOptions Options() const {
    Pki::SignOptions o;
    o.signingTime = w_->t0;
    o.tsa = &w_->tsaSigner;
    o.tsaTime = w_->t0;
    return o;
  }

  // Data followed by a frame signing everything in front of it.
  Bytes SignFile(const Bytes& data, const Pki::Signer& signer, bool base64 = true) {
    const Bytes sd = Pki::SignedData(testing::DigestContent(testing::Streebog256(data)),
                                     kDigestType, signer, Options());
    return testing::Concat({data, testing::MakeFrame(testing::FramePayload({sd}), base64)});
  }

  Bytes SignedDb(const Bytes& identifier, const std::vector<testing::RevokedCertificate>& certs,
                 const std::vector<testing::RevokedSignature>& sigs) {
    return SignFile(testing::BuildRevocationDb(identifier, certs, sigs), w_->dbSignerChain);
  }

  int Verify(const Bytes& file, const testing::CertPtr& root, const Bytes& revocation,
             SigResult* result, int* createResult = nullptr) {
    const SigRootInput roots[] = {{root.der.data(), static_cast<uint32_t>(root.der.size())}};
    SigTrustStore* store = nullptr;
    const int rc =
        SigTrustStoreCreate(roots, 1, nullptr, 0, revocation.empty() ? nullptr : revocation.data(),
                            static_cast<uint32_t>(revocation.size()), &store);
    if (createResult) *createResult = rc;
    if (rc != kSigOk) return rc;
    SigVerificationContext* context = nullptr;
    EXPECT_EQ(SigContextCreate(store, &context), kSigOk);
    SigObjectRelease(store);
    const ByteView usage = OidDriverUsage();
    const int v =
        SigVerifyAttached(context, file.data(), file.size(), usage.data, usage.length, result);
    SigObjectRelease(context);
    return v;
  }

  World* w_ = nullptr;
};

Bytes Data(size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>((i * 131) ^ (i >> 7));
  return d;
}

TEST_F(SigVerifyTest, SignedFileVerifiesWithoutRevocationData) {
  const Bytes data = Data(5000);
  const Bytes file = SignFile(data, w_->signerChain);
  SigResult r{};
  ASSERT_EQ(Verify(file, w_->root, {}, &r), kSigOk) << std::hex << r.status;
  EXPECT_EQ(r.status, kSigStatusChecked | kSigStatusValid | kSigStatusEmbedded |
                          kSigStatusNoRevocation | kSigStatusCounterSignature);
  EXPECT_EQ(r.signedLength, data.size());
  EXPECT_EQ(r.signatureLength, file.size() - data.size());
  EXPECT_EQ(r.imageKind, 0u);
}

TEST_F(SigVerifyTest, RawPayloadFrameVerifies) {
  const Bytes file = SignFile(Data(100), w_->signerChain, false);
  SigResult r{};
  EXPECT_EQ(Verify(file, w_->root, {}, &r), kSigOk);
}

TEST_F(SigVerifyTest, FailuresGiveTheirStatusBits) {
  const Bytes data = Data(3000);
  const Bytes good = SignFile(data, w_->signerChain);
  Bytes tampered = good;
  tampered[10] ^= 1;
  Bytes malformed =
      testing::Concat({data, testing::MakeFrame(testing::FromString("not a CMS payload"), true)});
  struct Case {
    const char* name;
    Bytes file;
    const testing::CertPtr* root;
    uint32_t bit;
  } cases[] = {
      {"tampered", tampered, &w_->root, kSigStatusMismatch},
      {"unanchored", good, &w_->otherRoot, kSigStatusUntrusted},
      {"malformed", malformed, &w_->root, kSigStatusMalformed},
      {"expired", SignFile(data, w_->expiredChain), &w_->root, kSigStatusTimeInvalid},
      {"wrong purpose", SignFile(data, w_->serverChain), &w_->root, kSigStatusUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigResult r{};
    EXPECT_EQ(Verify(c.file, *c.root, {}, &r), kSigNoValidSignature);
    EXPECT_EQ(r.status & kSigStatusValid, 0u);
    EXPECT_NE(r.status & c.bit, 0u) << std::hex << r.status;
  }
}

TEST_F(SigVerifyTest, DataWithoutFrameIsNotSigned) {
  SigResult r{};
  EXPECT_EQ(Verify(Data(64), w_->root, {}, &r), kSigNoValidSignature);
  EXPECT_EQ(r.status & kSigStatusValid, 0u);
  EXPECT_EQ(r.signedLength, 64u);
}

TEST_F(SigVerifyTest, RevokedCertificateDependsOnTime) {
  const Bytes file = SignFile(Data(700), w_->signerChain);
  const Bytes rootSerial = Serial(1001);
  const uint64_t t = testing::UnixToTicks(w_->t0);
  struct Case {
    uint64_t revokedAt;
    int rc;
    uint32_t revoked;
  } cases[] = {{t, kSigNoValidSignature, kSigStatusRevoked}, {t + 1, kSigOk, 0}};
  for (const auto& c : cases) {
    const Bytes container =
        testing::BuildContainer({SignedDb(rootSerial, {{Serial(3001), c.revokedAt}}, {})});
    SigResult r{};
    int created = 0;
    EXPECT_EQ(Verify(file, w_->root, container, &r, &created), c.rc);
    ASSERT_EQ(created, kSigOk);
    EXPECT_EQ(r.status & kSigStatusRevoked, c.revoked);
    EXPECT_EQ(r.status & kSigStatusNoRevocation, 0u);
  }
}

TEST_F(SigVerifyTest, RevokedSignatureIsRejected) {
  const Bytes data = Data(900);
  const Bytes file = SignFile(data, w_->signerChain);
  const Bytes container = testing::BuildContainer(
      {SignedDb(Serial(1001), {}, {{1, testing::Streebog256(data), Serial(3001)}})});
  SigResult r{};
  EXPECT_EQ(Verify(file, w_->root, container, &r), kSigNoValidSignature);
  EXPECT_NE(r.status & kSigStatusRevoked, 0u);
}

TEST_F(SigVerifyTest, BrokenRevocationContainersFailStoreCreation) {
  const Bytes db = SignedDb(Serial(1001), {}, {});
  Bytes unsignedDb = testing::BuildRevocationDb(Serial(1001), {}, {});
  struct Case {
    const char* name;
    Bytes container;
    int rc;
  } cases[] = {
      {"duplicate", testing::BuildContainer({db, db}), kSigRevocationDuplicate},
      {"unsigned", testing::BuildContainer({unsignedDb}), kSigNoValidSignature},
      {"no database for the required root", testing::BuildContainer({}), kSigRevocationMissing},
      {"foreign database only", testing::BuildContainer({SignedDb(Serial(77), {}, {})}),
       kSigRevocationMissing},
      {"garbage", testing::FromString("CBDK but not really"), kSigMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigResult r{};
    int created = 0;
    Verify(SignFile(Data(10), w_->signerChain), w_->root, c.container, &r, &created);
    EXPECT_EQ(created, c.rc);
  }
}

TEST_F(SigVerifyTest, RootMustBeSelfSignedCa) {
  const SigRootInput roots[] = {
      {w_->inter.der.data(), static_cast<uint32_t>(w_->inter.der.size())}};
  SigTrustStore* store = nullptr;
  EXPECT_EQ(SigTrustStoreCreate(roots, 1, nullptr, 0, nullptr, 0, &store), kSigBadRoot);
  EXPECT_EQ(SigTrustStoreCreate(roots, 0, nullptr, 0, nullptr, 0, &store), kSigInvalidArgument);
}

TEST_F(SigVerifyTest, ContextOutlivesItsStore) {
  const Bytes file = SignFile(Data(10), w_->signerChain);
  const SigRootInput roots[] = {{w_->root.der.data(), static_cast<uint32_t>(w_->root.der.size())}};
  SigTrustStore* store = nullptr;
  ASSERT_EQ(SigTrustStoreCreate(roots, 1, nullptr, 0, nullptr, 0, &store), kSigOk);
  SigVerificationContext* context = nullptr;
  ASSERT_EQ(SigContextCreate(store, &context), kSigOk);
  EXPECT_EQ(SigObjectRelease(store), kSigOk);
  EXPECT_EQ(SigVerifyAttached(context, file.data(), file.size(), nullptr, 0, nullptr), kSigOk);
  EXPECT_EQ(SigObjectRelease(context), kSigOk);
}

TEST(SigLibraryTest, EntryPointsNeedInit) {
  SigTrustStore* store = nullptr;
  const uint8_t b = 0;
  const SigRootInput roots[] = {{&b, 1}};
  EXPECT_EQ(SigTrustStoreCreate(roots, 1, nullptr, 0, nullptr, 0, &store), kSigNotInitialised);
  EXPECT_EQ(SigVerifyAttached(nullptr, &b, 1, nullptr, 0, nullptr), kSigNotInitialised);
}

TEST(SigStatusTest, RankAndCombination) {
  EXPECT_EQ(SigStatusRank(0), 9);
  EXPECT_EQ(SigStatusRank(0x1 | 0x2 | 0x4 | 0x10), 1);
  EXPECT_EQ(SigStatusRank(0x1 | 0x2 | 0x2000), 8);
  EXPECT_EQ(SigStatusRank(0x1 | 0x400 | 0x800), 7);
  EXPECT_EQ(SigStatusRank(0x1 | 0x2), 0);
  // A signer without a counter-signature status is never valid.
  EXPECT_EQ(SigStatusCombine3(0x3, 0, 0x2) & 0x2, 0u);
  EXPECT_EQ(SigStatusCombine3(0x3, 0x2, 0x2), 0x23u);
  EXPECT_EQ(SigStatusCombine5(0x3, 0x2, 0x2, 0x2, 0x5), 0x25u);
}

}  // namespace
}  // namespace tavsen
