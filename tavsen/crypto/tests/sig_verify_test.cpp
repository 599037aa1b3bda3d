// End-to-end verification of signed data against certificates, CMS and
// time stamps made by OpenSSL's GOST engine.
#include "tavsen/crypto/sig_verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tavsen/crypto/oids.h"
#include "tavsen/crypto/sig_frame.h"
#include "tavsen/crypto/tests/pki_fixture.h"

namespace tavsen {
namespace {

using testing::Bytes;
using testing::Pki;

// Seconds in a day, for shifting the time_t values below; this relies on time_t counting seconds.
constexpr time_t kDay = 86400;
// Content type of a signed single digest, as SignFile uses it. Catalogs use kCatalogType instead,
// and a catalog signed with this type and a digest content is expected to fail as malformed.
const char* kDigestType = "1.3.6.1.4.1.1234567.1800.3.3";

// Keys and certificates shared by the whole suite. signerKey serves three certificates (signer,
// expiredSigner, serverSigner), so those differ in what the certificate says and not in the key
// that signs. Treat it as read-only after set-up: the tests hold pointers into it, such as the TSA
// pointer in Options().
struct World {
  time_t t0;
  testing::KeyPtr rootKey, interKey, signerKey, tsaKey, dbKey, otherKey;
  testing::CertPtr root, inter, signer, tsa, dbSigner, otherRoot, expiredSigner, serverSigner;
  Pki::Signer signerChain, tsaSigner, dbSignerChain, expiredChain, serverChain;
};

// Stays null when the GOST engine is missing, which is what SetUp tests to skip. Once set it is
// kept until the process ends, so a repeated suite set-up reuses the same certificates.
World* g_world = nullptr;

// Gives the big-endian bytes of v with no leading zero and no sign octet: 3001 is 0x0BB9 and
// becomes {0x0B, 0xB9}. Zero gives an empty result. v must not be negative, because the right
// shift of a negative value does not reach zero.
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
    // The signing moment lies a day in the past, so signatures and time stamps dated t0 are older
    // than the clock at verification, while the normal validity range (30 days before t0 to 3650
    // days after) covers both.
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
    // No issuer is passed, so the certificate is signed with its own key, which is what a trust
    // store accepts as a root.
    w->root = Pki::MakeCert(root, w->rootKey, nullptr, nullptr);
    // Only the name and key change; serial 1001 and the validity stay, so a signature that fails
    // under this root fails because the chain does not lead to it.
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
    // Ends one hour before t0, the time of both signature and time stamp. The certificate was thus
    // already expired when it signed, and a time stamp cannot rescue it.
    signer.notAfter = w->t0 - 3600;
    w->expiredSigner = Pki::MakeCert(signer, w->signerKey, &w->inter, &w->interKey);
    signer.serial = 3003;
    // Restores the full validity that the expired variant shortened; otherwise the serverAuth
    // certificate would fail on time as well and the purpose check would not be tested alone.
    signer.notAfter = to;
    signer.extKeyUsage = "serverAuth";
    w->serverSigner = Pki::MakeCert(signer, w->signerKey, &w->inter, &w->interKey);
    testing::CertSpec tsa{
        "Test TSA", 4001, from, to, false, -1, "critical,digitalSignature", "critical,timeStamping",
        {},         false};
    // Issued directly by the root, like the revocation signer below, so both of their signer
    // entries have an empty list of intermediates.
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
    // The third member lists the intermediates and leaves out the root, which has to come from the
    // trust store given to the verifier.
    w->signerChain = {w->signer, w->signerKey, {w->inter}};
    w->expiredChain = {w->expiredSigner, w->signerKey, {w->inter}};
    w->serverChain = {w->serverSigner, w->signerKey, {w->inter}};
    w->tsaSigner = {w->tsa, w->tsaKey, {}};
    w->dbSignerChain = {w->dbSigner, w->dbKey, {}};
    // Published last, so g_world never points to a half-built set.
    g_world = w;
  }

  void SetUp() override {
    // Skipping leaves SetUp here, before w_ is set and the library initialised. GoogleTest still
    // calls TearDown after a skip, which is why that method tests w_.
    if (!g_world) GTEST_SKIP() << "OpenSSL GOST engine not available";
    w_ = g_world;
    ASSERT_EQ(SigLibInit(), kSigOk);
  }
  void TearDown() override {
    // Pairs with the SigLibInit in SetUp and must not run for a skipped test. SigLibraryTest
    // relies on this balance, since it expects a library that is not initialised.
    if (w_) SigLibUninit();
  }

  // Dates signature and time stamp alike at t0, so validity and revocation cases have a single
  // moment to compare with. The TSA is held by pointer into the shared World, which outlives the
  // options.
  Pki::SignOptions Options() const {
    Pki::SignOptions o;
    o.signingTime = w_->t0;
    o.tsa = &w_->tsaSigner;
    o.tsaTime = w_->t0;
    return o;
  }

  // Data followed by a frame signing everything in front of it.
  Bytes SignFile(const Bytes& data, const Pki::Signer& signer, bool base64 = true) {
    // The CMS signs the Streebog-256 digest of the data and not the data itself. A changed data
    // byte therefore leaves a readable frame with a digest that no longer matches.
    const Bytes sd = Pki::SignedData(testing::DigestContent(testing::Streebog256(data)),
                                     kDigestType, signer, Options());
    return testing::Concat({data, testing::MakeFrame(testing::FramePayload({sd}), base64)});
  }

  // A revocation database is signed and framed exactly like a file, by a signer directly under the
  // root. identifier names the root it is for: the tests match it with the root's serial 1001, and
  // 77 counts as foreign.
  Bytes SignedDb(const Bytes& identifier, const std::vector<testing::RevokedCertificate>& certs,
                 const std::vector<testing::RevokedSignature>& sigs) {
    return SignFile(testing::BuildRevocationDb(identifier, certs, sigs), w_->dbSignerChain);
  }

  // Runs the full sequence: store, context, verification. If store creation fails, its code is
  // returned at once and result stays untouched. Both stages can return kSigNoValidSignature, so a
  // test that has to tell them apart passes createResult.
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
    // The store is released before the context is used, so each call here also depends on the
    // context keeping alive whatever it needs from it.
    SigObjectRelease(store);
    const ByteView usage = OidDriverUsage();
    const int v =
        SigVerifyAttached(context, file.data(), file.size(), usage.data, usage.length, result);
    SigObjectRelease(context);
    return v;
  }

  // Null until SetUp gets past its skip check.
  World* w_ = nullptr;
};

// Repeatable bytes without a short period: Data(3) is 0, 131, 6, and the shifted index makes byte
// 256 a 2 where byte 0 is 0. A shorter result is a prefix of a longer one, so Data(4000) and
// Data(4001) differ by one trailing byte.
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
  // Compares the whole status word, so an extra bit fails too. kSigStatusNoRevocation is expected
  // beside the valid bit: missing revocation data is reported but does not refuse the file.
  EXPECT_EQ(r.status, kSigStatusChecked | kSigStatusValid | kSigStatusEmbedded |
                          kSigStatusNoRevocation | kSigStatusCounterSignature);
  EXPECT_EQ(r.signedLength, data.size());
  // Data and frame together make up the file, so the two lengths must add up to its size.
  EXPECT_EQ(r.signatureLength, file.size() - data.size());
  EXPECT_EQ(r.imageKind, 0u);
}

TEST_F(SigVerifyTest, RawPayloadFrameVerifies) {
  const Bytes file = SignFile(Data(100), w_->signerChain, false);
  SigResult r{};
  EXPECT_EQ(Verify(file, w_->root, {}, &r), kSigOk);
}

// Each case spoils one thing in an otherwise good file. The return code is the same for all of
// them, and only the status bit tells the causes apart.
TEST_F(SigVerifyTest, FailuresGiveTheirStatusBits) {
  const Bytes data = Data(3000);
  const Bytes good = SignFile(data, w_->signerChain);
  Bytes tampered = good;
  // Byte 10 is in the data part and not in the frame, so the signature still parses and only the
  // digest comparison fails.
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
    // Tests for the bit instead of an exact word, because other bits may accompany the failure.
    EXPECT_NE(r.status & c.bit, 0u) << std::hex << r.status;
  }
}

TEST_F(SigVerifyTest, DataWithoutFrameIsNotSigned) {
  SigResult r{};
  EXPECT_EQ(Verify(Data(64), w_->root, {}, &r), kSigNoValidSignature);
  EXPECT_EQ(r.status & kSigStatusValid, 0u);
  // Without a frame the whole input counts as signed data, even though nothing signs it.
  EXPECT_EQ(r.signedLength, 64u);
}

// Pins the boundary of the time comparison. A certificate revoked exactly at t0, when the file was
// signed and stamped, is refused; revoked one tick later, the signature still stands.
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
    // The first case expects kSigNoValidSignature, which store creation can return too. This makes
    // sure that the refusal came from verifying the file and not from the database.
    ASSERT_EQ(created, kSigOk);
    EXPECT_EQ(r.status & kSigStatusRevoked, c.revoked);
    // The store holds a database for this root, so the bit for missing revocation data must be
    // clear in both cases.
    EXPECT_EQ(r.status & kSigStatusNoRevocation, 0u);
  }
}

// Revokes one signature instead of the certificate: the entry pairs the digest of the data,
// without the frame, with the signer's serial 3001. The certificate list stays empty, so the
// refusal can only come from that entry.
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
  // A well-formed database body without the signature frame. It fails with the same code as an
  // unsigned file, since databases go through signature verification.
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
    // The return value is dropped because Verify stops at the failed store creation; the code of
    // interest arrives in created, and the signed file is never examined.
    Verify(SignFile(Data(10), w_->signerChain), w_->root, c.container, &r, &created);
    EXPECT_EQ(created, c.rc);
  }
}

TEST_F(SigVerifyTest, RootMustBeSelfSignedCa) {
  const SigRootInput roots[] = {
      {w_->inter.der.data(), static_cast<uint32_t>(w_->inter.der.size())}};
  SigTrustStore* store = nullptr;
  // The intermediate is a CA certificate but was issued by the root, so it fails on not being
  // self-signed.
  EXPECT_EQ(SigTrustStoreCreate(roots, 1, nullptr, 0, nullptr, 0, &store), kSigBadRoot);
  // A count of zero is refused although the array pointer is valid: a store needs at least one
  // root.
  EXPECT_EQ(SigTrustStoreCreate(roots, 0, nullptr, 0, nullptr, 0, &store), kSigInvalidArgument);
}

TEST_F(SigVerifyTest, ContextOutlivesItsStore) {
  const Bytes file = SignFile(Data(10), w_->signerChain);
  const SigRootInput roots[] = {{w_->root.der.data(), static_cast<uint32_t>(w_->root.der.size())}};
  SigTrustStore* store = nullptr;
  ASSERT_EQ(SigTrustStoreCreate(roots, 1, nullptr, 0, nullptr, 0, &store), kSigOk);
  SigVerificationContext* context = nullptr;
  ASSERT_EQ(SigContextCreate(store, &context), kSigOk);
  // Dropping the caller's store before any verification means the context has to live without it.
  EXPECT_EQ(SigObjectRelease(store), kSigOk);
  // Usage and result are both optional: null with length zero asks for no particular usage, and a
  // null result leaves the return code as the only answer.
  EXPECT_EQ(SigVerifyAttached(context, file.data(), file.size(), nullptr, 0, nullptr), kSigOk);
  EXPECT_EQ(SigObjectRelease(context), kSigOk);
}

// ---- Catalogs ----

const char* kCatalogType = "1.3.6.1.4.1.1234567.1800.3.2";

// A hash list with one Streebog-256 group listing `hashes`, each entry with an
// attribute set the catalog does not keep.
Bytes HashList(const std::vector<Bytes>& hashes) {
  // Collects the encoded entries back to back, in the caller's order. They get their common SET
  // header only at the end, when the total length is known.
  Bytes entries;
  for (const Bytes& h : hashes) {
    entries = testing::Concat(
        {entries, testing::Seq({testing::OctetString(h),
                                testing::Set({testing::Seq(
                                    {testing::OidDer("1.2.3.4"), testing::OctetString({1})})})})});
  }
  // Tlv puts tag 0x31, a DER SET, around bytes that are already encoded. The algorithm identifier
  // comes first in the group and applies to all digests in it.
  return testing::Set({testing::Seq(
      {testing::Seq({testing::OidDer("1.2.643.7.1.1.2.2")}), testing::Tlv(0x31, entries)})});
}

// A context under one root (and optional revocation data) that frees itself.
struct ContextHolder {
  // Owned by the holder and released once in the destructor, so a holder must not be copied. Tests
  // may release or replace it, provided that they leave it null or pointing to a context they own.
  SigVerificationContext* context = nullptr;
  // A constructor cannot return a code, so failures are recorded with EXPECT and leave context
  // null. Tests that look inside the context assert that it is not null first.
  ContextHolder(const testing::CertPtr& root, const Bytes& revocation = {}) {
    const SigRootInput roots[] = {{root.der.data(), static_cast<uint32_t>(root.der.size())}};
    SigTrustStore* store = nullptr;
    EXPECT_EQ(
        SigTrustStoreCreate(roots, 1, nullptr, 0, revocation.empty() ? nullptr : revocation.data(),
                            static_cast<uint32_t>(revocation.size()), &store),
        kSigOk);
    if (!store) return;
    EXPECT_EQ(SigContextCreate(store, &context), kSigOk);
    SigObjectRelease(store);
  }
  ~ContextHolder() {
    if (context) SigObjectRelease(context);
  }
  // Returns the code of the library call unchanged. The observer is optional and receives the
  // signer's status words, which the return code alone does not show.
  int Add(const Bytes& catalog, SigObserver* observer = nullptr) {
    return SigContextAddCatalogEx(context, catalog.data(), catalog.size(), observer);
  }
  int Verify(const Bytes& file, SigResult* r) {
    const ByteView usage = OidDriverUsage();
    return SigVerifyAttached(context, file.data(), file.size(), usage.data, usage.length, r);
  }
};

TEST_F(SigVerifyTest, CatalogListingTheFileMakesItValid) {
  const Bytes listed = Data(4000);
  const Bytes unlisted = Data(4001);
  // A signed file whose frame no longer matches is still valid through the
  // catalog, which lists the digest of the whole file.
  Bytes brokenFrame = SignFile(Data(300), w_->signerChain);
  // Has to happen before the catalog is built, because the catalog lists the digest of the file as
  // altered. Byte 5 is in the 300 data bytes, so the embedded signature no longer matches.
  brokenFrame[5] ^= 1;
  const Bytes catalog = Pki::SignedDataContentInfo(
      HashList({testing::Streebog256(Data(10)), testing::Streebog256(listed),
                testing::Streebog256(brokenFrame)}),
      kCatalogType, w_->signerChain, Options());
  ContextHolder h(w_->root);
  ASSERT_NE(h.context, nullptr);
  ASSERT_EQ(h.Add(catalog), kSigOk);
  ASSERT_EQ(h.context->catalogs.count, 1u);
  ASSERT_EQ(h.context->catalogs.items[0]->entries.count, 1u);
  // All three hashes share one algorithm group, hence one entry with three digests.
  EXPECT_EQ(h.context->catalogs.items[0]->entries.items[0].digests.count, 3u);

  SigResult r{};
  ASSERT_EQ(h.Verify(listed, &r), kSigOk) << std::hex << r.status;
  EXPECT_NE(r.status & kSigStatusValid, 0u);
  EXPECT_NE(r.status & kSigStatusCatalog, 0u);
  EXPECT_EQ(r.signedLength, listed.size());
  // Validity through a catalog covers the whole file, so no part of it counts as a signature. The
  // same holds below for brokenFrame, although that file does carry a frame.
  EXPECT_EQ(r.signatureLength, 0u);

  // Cleared so that bits from the previous call cannot satisfy the next checks.
  r = {};
  ASSERT_EQ(h.Verify(brokenFrame, &r), kSigOk) << std::hex << r.status;
  EXPECT_EQ(r.signedLength, brokenFrame.size());
  EXPECT_EQ(r.signatureLength, 0u);

  r = {};
  EXPECT_EQ(h.Verify(unlisted, &r), kSigNoValidSignature);
  EXPECT_EQ(r.status & (kSigStatusValid | kSigStatusCatalog), 0u);
  EXPECT_EQ(r.signedLength, unlisted.size());
}

// Catalogs belong to a context, not to the root or to the process: two contexts under the same
// root give different answers for the same data.
TEST_F(SigVerifyTest, CatalogBelongsToItsContextAndItsCopies) {
  const Bytes data = Data(1234);
  const Bytes catalog = Pki::SignedDataContentInfo(HashList({testing::Streebog256(data)}),
                                                   kCatalogType, w_->signerChain, Options());
  ContextHolder with(w_->root), without(w_->root);
  ASSERT_EQ(with.Add(catalog), kSigOk);
  SigResult r{};
  EXPECT_EQ(with.Verify(data, &r), kSigOk);
  EXPECT_EQ(without.Verify(data, &r), kSigNoValidSignature);
  // A context taken from one holding a catalog gets its own deep copy.
  ContextHolder copy(w_->root);
  // The holder's first context is released by hand because the next call overwrites the pointer.
  // SigContextCreate takes a context as its source here, where the other tests pass a store.
  SigObjectRelease(copy.context);
  ASSERT_EQ(SigContextCreate(with.context, &copy.context), kSigOk);
  SigObjectRelease(with.context);
  // Keeps the destructor from releasing the same context a second time. With the source gone, the
  // check below passes only if the copy has its own catalog.
  with.context = nullptr;
  EXPECT_EQ(copy.Verify(data, &r), kSigOk);
  EXPECT_EQ(r.status & (kSigStatusValid | kSigStatusCatalog), kSigStatusValid | kSigStatusCatalog);
}

// Some cases are refused on their signature and give a status bit; the others cannot be read as a
// signed hash list and return kSigMalformed with no bit to look for. In both groups the context
// must stay as it was.
TEST_F(SigVerifyTest, RejectedCatalogsGiveTheirStatusBits) {
  const Bytes data = Data(2000);
  const Bytes hash = testing::Streebog256(data);
  const Bytes good =
      Pki::SignedDataContentInfo(HashList({hash}), kCatalogType, w_->signerChain, Options());
  // Flip a byte of the listed digest inside the signed content.
  Bytes tampered = good;
  // Finds the listed digest inside the encoded catalog. Changing a content byte keeps all DER
  // lengths intact, so the failure is a mismatch and not a parse error.
  const auto at = std::search(tampered.begin(), tampered.end(), hash.begin(), hash.end());
  ASSERT_NE(at, tampered.end());
  *at ^= 1;
  Pki::SignOptions noStamp = Options();
  // A catalog needs a time stamp: without one it is refused with the malformed bit, though the
  // return code is kSigNoValidSignature.
  noStamp.withTimeStamp = false;
  struct Case {
    const char* name;
    Bytes catalog;
    const testing::CertPtr* root;
    int rc;
    uint32_t bit;
  } cases[] = {
      {"tampered", tampered, &w_->root, kSigNoValidSignature, kSigStatusMismatch},
      {"unanchored", good, &w_->otherRoot, kSigNoValidSignature, kSigStatusUntrusted},
      {"expired signer",
       Pki::SignedDataContentInfo(HashList({hash}), kCatalogType, w_->expiredChain, Options()),
       &w_->root, kSigNoValidSignature, kSigStatusTimeInvalid},
      {"no time stamp",
       Pki::SignedDataContentInfo(HashList({hash}), kCatalogType, w_->signerChain, noStamp),
       &w_->root, kSigNoValidSignature, kSigStatusMalformed},
      {"signed digest instead of a hash list",
       Pki::SignedDataContentInfo(testing::DigestContent(hash), kDigestType, w_->signerChain,
                                  Options()),
       &w_->root, kSigMalformed, 0},
      {"not a hash list",
       Pki::SignedDataContentInfo(testing::OctetString({1, 2}), kCatalogType, w_->signerChain,
                                  Options()),
       &w_->root, kSigMalformed, 0},
      {"not CMS", testing::FromString("catalog"), &w_->root, kSigMalformed, 0},
      {"truncated", Bytes(good.begin(), good.begin() + good.size() / 2), &w_->root, kSigMalformed,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextHolder h(*c.root);
    ASSERT_NE(h.context, nullptr);
    SigDefaultObserver observer;
    SigDefaultObserverInit(&observer);
    EXPECT_EQ(h.Add(c.catalog, &observer.base), c.rc);
    // A refused catalog must not stay behind in the context, where later files would be looked up
    // in it.
    EXPECT_EQ(h.context->catalogs.count, 0u);
    if (c.bit) {
      // The observer gets three status words and the reason may be in any of them, so they are
      // merged before the test.
      const uint32_t seen =
          observer.signerTriple[0] | observer.signerTriple[1] | observer.signerTriple[2];
      EXPECT_NE(seen & c.bit, 0u) << std::hex << seen;
    }
    SigResult r{};
    EXPECT_EQ(h.Verify(data, &r), kSigNoValidSignature);
    EXPECT_EQ(r.status & kSigStatusValid, 0u);
  }
}

// Adding the catalog succeeds in both blocks; the refusal comes only when a file is verified.
// Revocation by digest and the requested usage depend on the file and the call, so they cannot be
// settled at adding time.
TEST_F(SigVerifyTest, CatalogSignerJudgedPerFile) {
  const Bytes data = Data(2100);
  const Bytes hash = testing::Streebog256(data);
  const Bytes catalog =
      Pki::SignedDataContentInfo(HashList({hash}), kCatalogType, w_->signerChain, Options());
  {
    SCOPED_TRACE("revoked for this digest");
    // The entry names the digest of the listed file, not that of the catalog, together with the
    // catalog signer's serial.
    const Bytes container =
        testing::BuildContainer({SignedDb(Serial(1001), {}, {{1, hash, Serial(3001)}})});
    ContextHolder h(w_->root, container);
    ASSERT_EQ(h.Add(catalog), kSigOk);
    SigResult r{};
    EXPECT_EQ(h.Verify(data, &r), kSigNoValidSignature);
    EXPECT_NE(r.status & kSigStatusRevoked, 0u) << std::hex << r.status;
    // The catalog bit stays set beside the revoked bit, so the caller can see where the refused
    // signature came from.
    EXPECT_NE(r.status & kSigStatusCatalog, 0u);
  }
  {
    SCOPED_TRACE("usage not granted");
    ContextHolder h(w_->root);
    ASSERT_EQ(h.Add(catalog), kSigOk);
    // A usage that the signer's certificate does not grant. Digest and chain are the same as in
    // the accepted case, so the usage decides.
    const uint8_t other[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x7F};
    SigResult r{};
    EXPECT_EQ(SigVerifyAttached(h.context, data.data(), data.size(), other, sizeof(other), &r),
              kSigNoValidSignature);
    EXPECT_NE(r.status & kSigStatusProductUsage, 0u) << std::hex << r.status;
  }
}

TEST_F(SigVerifyTest, AddCatalogChecksItsArguments) {
  ContextHolder h(w_->root);
  const uint8_t byte = 0x30;
  EXPECT_EQ(SigContextAddCatalog(nullptr, &byte, 1), kSigInvalidArgument);
  EXPECT_EQ(SigContextAddCatalog(h.context, nullptr, 1), kSigInvalidArgument);
  EXPECT_EQ(SigContextAddCatalog(h.context, &byte, 0), kSigInvalidArgument);
  // 0x30 is a DER SEQUENCE tag with no length after it. The arguments are valid here, so the error
  // comes from the parser.
  EXPECT_EQ(SigContextAddCatalog(h.context, &byte, 1), kSigMalformed);
}

// Writes the seed corpora of the fuzz targets when VELTA_FUZZ_SEEDS names a
// folder (tavsen/fuzz/corpus): valid certificates, CMS, catalogs, frames and
// revocation data reach the parsers' deep paths that random bytes never do.
TEST_F(SigVerifyTest, WritesFuzzSeedsOnRequest) {
  const char* out = std::getenv("VELTA_FUZZ_SEEDS");
  if (!out) GTEST_SKIP() << "set VELTA_FUZZ_SEEDS to write the fuzz seed corpora";
  // Creates the target's folder when needed and replaces a file of the same name, so repeated runs
  // refresh the corpus.
  auto write = [&](const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::filesystem::path dir = std::filesystem::path(out) / target;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  const Bytes data = Data(300);
  const Bytes hash = testing::Streebog256(data);
  const Bytes other = testing::Streebog256(Data(7));
  const Bytes catalog =
      Pki::SignedDataContentInfo(HashList({hash, other}), kCatalogType, w_->signerChain, Options());
  const Bytes digestSd =
      Pki::SignedData(testing::DigestContent(hash), kDigestType, w_->signerChain, Options());
  // Puts the root's size in front as two bytes, low byte first, then the root, then the catalog:
  // 600 bytes would give 58 02. The root must therefore be shorter than 65536 bytes.
  auto withRoot = [](const testing::CertPtr& root, const Bytes& rest) {
    Bytes b{static_cast<uint8_t>(root.der.size()), static_cast<uint8_t>(root.der.size() >> 8)};
    return testing::Concat({b, root.der, rest});
  };

  write("tavsen_cert_fuzz", "root.der", w_->root.der);
  write("tavsen_cert_fuzz", "ca.der", w_->inter.der);
  write("tavsen_cert_fuzz", "signer.der", w_->signer.der);
  write("tavsen_cert_fuzz", "tsa.der", w_->tsa.der);
  write("tavsen_der_fuzz", "signer.der", w_->signer.der);
  write("tavsen_der_fuzz", "digest_content.der", testing::DigestContent(hash));
  write("tavsen_cms_fuzz", "frame_payload.der", testing::FramePayload({digestSd}));
  write("tavsen_cms_fuzz", "signed_data.der", digestSd);
  write("tavsen_cms_fuzz", "hash_list.der", HashList({hash, other}));
  write("tavsen_catalog_fuzz", "catalog_under_root", withRoot(w_->root, catalog));
  // The same catalog under a root that did not issue its signer, which leads to the untrusted
  // outcome instead of the valid one.
  write("tavsen_catalog_fuzz", "catalog_under_other_root", withRoot(w_->otherRoot, catalog));
  write("tavsen_catalog_fuzz", "digest_not_hash_list",
        withRoot(w_->root, Pki::SignedDataContentInfo(testing::DigestContent(hash), kDigestType,
                                                      w_->signerChain, Options())));
  write("tavsen_frame_fuzz", "signed_base64", SignFile(data, w_->signerChain, true));
  write("tavsen_frame_fuzz", "signed_raw", SignFile(Data(40), w_->signerChain, false));
  write("tavsen_revocation_fuzz", "container",
        testing::BuildContainer({SignedDb(Serial(1001), {{Serial(3001), 5}}, {})}));
  // The bare database without signature frame or container, so its parser can be reached directly.
  write("tavsen_revocation_fuzz", "database",
        testing::BuildRevocationDb(Serial(1001), {{Serial(3001), 5}, {Serial(3002), 6}},
                                   {{1, hash, Serial(3001)}}));
}

// Does not use the fixture, so the library is not initialised and no GOST engine is needed. The
// null context shows the order of checks: the missing initialisation is reported before the bad
// argument.
TEST(SigLibraryTest, EntryPointsNeedInit) {
  SigTrustStore* store = nullptr;
  const uint8_t b = 0;
  const SigRootInput roots[] = {{&b, 1}};
  EXPECT_EQ(SigTrustStoreCreate(roots, 1, nullptr, 0, nullptr, 0, &store), kSigNotInitialised);
  EXPECT_EQ(SigVerifyAttached(nullptr, &b, 1, nullptr, 0, nullptr), kSigNotInitialised);
}

// Uses literal bits, so a change to their numeric values shows up here. Among these cases rank 0
// goes to 0x1 with 0x2 and rank 9 to an empty status; 0x2 does not help once 0x2000 is set, which
// gives 8.
TEST(SigStatusTest, RankAndCombination) {
  EXPECT_EQ(SigStatusRank(0), 9);
  EXPECT_EQ(SigStatusRank(0x1 | 0x2 | 0x4 | 0x10), 1);
  EXPECT_EQ(SigStatusRank(0x1 | 0x2 | 0x2000), 8);
  EXPECT_EQ(SigStatusRank(0x1 | 0x400 | 0x800), 7);
  EXPECT_EQ(SigStatusRank(0x1 | 0x2), 0);
  // A signer without a counter-signature status is never valid.
  EXPECT_EQ(SigStatusCombine3(0x3, 0, 0x2) & 0x2, 0u);
  // With 0x2 in all three inputs it survives, and the combination adds 0x20: 0x3 becomes 0x23.
  EXPECT_EQ(SigStatusCombine3(0x3, 0x2, 0x2), 0x23u);
  // The last input, 0x5, lacks 0x2 and so removes it, while its 0x4 is carried over: 0x1, 0x4 and
  // 0x20 make 0x25.
  EXPECT_EQ(SigStatusCombine5(0x3, 0x2, 0x2, 0x2, 0x5), 0x25u);
}

}  // namespace
}  // namespace tavsen
