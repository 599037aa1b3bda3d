/*
 * Signs small PE images and catalogs with a test PKI, places them on the test's drive C: and
 * checks what trustee_provider reports about them: error, flags, signer texts, chain and signing
 * time. The PKI's root counts as trusted only after Trust(), and a manual clock takes the check
 * past the certificates' expiry, so each outcome is caused by the test itself. The tests at the
 * end need no files: they feed signature_flags and the ASN.1 walker with values built by hand.
 */
#include "tool/trustee_provider/trustee_provider.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/crypto/testing/signing.h"
#include "platform/crypto/testing/time_stamp_server.h"
#include "platform/crypto/wintrust.h"
#include "platform/fs/file_handle.h"
#include "tool/trustee_provider/catroot.h"
#include "tool/trustee_provider/file_hashing.h"
#include "tool/trustee_provider/hash_provider.h"
#include "tool/trustee_provider/tests/log_capture.h"

namespace tool::crypt {
namespace {

namespace st = platform::crypto::signing_testing;
namespace pc = platform::crypto;

// Expected when a signed file was changed after signing; signature_flags gives no bit for it.
constexpr DWORD kBadDigest = 0x80096010u;

// Each test gets its own PKI and an empty catalog folder, and none of its certificates is trusted
// at the start.
class TrusteeProviderTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    detail::trustee_logger();  // configured once, before a test attaches its sink
    pki_ = std::make_unique<st::Pki>(host_root() / "pki");
    // Catalogs written into this folder are the ones the provider finds when a file has no
    // signature of its own.
    catroot_ =
        drive_c() / "Windows" / "System32" / "catroot" / "{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
    std::filesystem::create_directories(catroot_);
  }
  void TearDown() override {
    // Back to the real clock, also when a test stopped before it could do this itself.
    platform::SetClock(nullptr);
    // Trust checks open state that has to be closed again. Counting it after each test catches a
    // leak on any path, including the failing ones.
    EXPECT_EQ(pc::crypto_testing::LiveTrustStateCount(), 0u);
    HostRootTest::TearDown();
  }
  // Puts the PKI's root into the ROOT store. Without this call, signatures end in 0x800B0109, an
  // untrusted root.
  void Trust() { pc::crypto_testing::AddStoreCertificate(L"ROOT", pki_->RootDer()); }
  // Builds the text under which a catalog lists a file. For a PE image this is the Authenticode
  // digest, which leaves out the checksum and the signature data; any other file is hashed as a
  // whole.
  std::wstring Tag(const st::Bytes& file, const char* algorithm) {
    auto digest = pc::IsPeImage(file) ? *pc::PeAuthenticodeDigest(file, algorithm)
                                      : st::FlatDigest(file, algorithm);
    return to_hex(digest);
  }

  std::unique_ptr<st::Pki> pki_;
  std::filesystem::path catroot_;
};

// The four switches say how the signed image or its surroundings are altered; error and flags are
// what the provider has to report for it.
struct EmbeddedCase {
  const char* name;
  bool trust_root;
  bool revoke;
  bool tamper;
  bool expire;
  DWORD error;
  std::uint32_t flags;
};

class EmbeddedSignatureTest : public TrusteeProviderTest,
                              public ::testing::WithParamInterface<EmbeddedCase> {};

TEST_P(EmbeddedSignatureTest, FlagsFollowTheTrustStatus) {
  const auto& c = GetParam();
  if (c.trust_root) Trust();
  // The signer's own certificate goes into the Disallowed store, so it is rejected although its
  // root is trusted.
  if (c.revoke) pc::crypto_testing::AddStoreCertificate(L"Disallowed", pki_->LeafDer());
  auto image = pki_->SignPe(st::BuildPe(true, 0x11), "sha256");
  // Changed after signing, so the signature stays intact but no longer fits the content.
  if (c.tamper) image[0x220] ^= 0x80;
  st::WriteFile(drive_c() / "app.exe", image);
  if (c.expire) {
    // 4102444800 is the start of the year 2100 in UTC, when the signer's certificate has expired.
    // The image was signed before this, under the real clock.
    platform::SetClock(
        std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(4102444800)));
  }
  trustee_provider provider;
  const cert_info info = provider.get_cert_info(L"C:\\app.exe");
  EXPECT_EQ(info.error, c.error) << std::hex << info.error;
  EXPECT_EQ(signature_flags(info), c.flags);
  // The signature counts as embedded in every row, also when it is rejected.
  EXPECT_TRUE(info.embedded);
  // Only the trusted row has these flags; chain and certificate are not checked for the others.
  if (c.flags == 0x5) {
    EXPECT_EQ(info.subject, L"C=DE; S=Berlin; L=Mitte; O=Test Publisher; CN=Test Signer");
    // An assertion that stops the test, because the next lines dereference the chain.
    ASSERT_TRUE(info.chain);
    // The root issued the signer directly, so the chain has two entries: the signer first, the
    // root last.
    ASSERT_EQ(info.chain->size(), 2u);
    EXPECT_EQ(info.chain->back(), pki_->RootDer());
    ASSERT_TRUE(info.certificate);
    EXPECT_EQ(*info.certificate, pki_->LeafDer());
  }
}

// Every row differs from the first in a single switch, so its error can have only that cause. The
// tampered row gets no flag at all, not even an error bit.
INSTANTIATE_TEST_SUITE_P(
    Trust, EmbeddedSignatureTest,
    ::testing::Values(EmbeddedCase{"trusted", true, false, false, false, 0, 0x5},
                      EmbeddedCase{"untrusted_root", false, false, false, false, 0x800B0109u, 0x40},
                      EmbeddedCase{"revoked", true, true, false, false, 0x800B010Cu, 0x2},
                      EmbeddedCase{"expired", true, false, false, true, 0x800B0101u, 0x10},
                      EmbeddedCase{"tampered", true, false, true, false, kBadDigest, 0x0}),
    [](const auto& info) { return std::string(info.param.name); });

// Time stamps come from a time-stamping authority of the test on a loopback
// port, in both protocols osslsigncode speaks: "-t" puts its answer in as a
// PKCS #9 counter-signature, "-ts" as an RFC 3161 token.
enum class Stamp { kCounterSignature, kRfc3161 };

std::string StampName(Stamp stamp) {
  return stamp == Stamp::kCounterSignature ? "counter_signature" : "rfc3161";
}

class TimeStampTest : public TrusteeProviderTest, public ::testing::WithParamInterface<Stamp> {
 protected:
  // A time-stamping certificate, issued by the test root or self-signed, and
  // the authority that signs with it.
  void MakeTsa(bool under_root) {
    // The old server ends before its certificate is replaced, so no request can be answered with
    // the earlier key.
    tsa_.reset();
    pki_->MakeTimeStampingCertificate(under_root);
    tsa_ = std::make_unique<st::TimeStampServer>(pki_->TimeStampingChain(),
                                                 pki_->TimeStampingKey());
  }
  // Signs an image and has it stamped with the given time in seconds since 1970. MakeTsa must have
  // run before, since tsa_ is used without a check.
  st::Bytes SignStamped(std::int64_t when) {
    tsa_->SetTime(when);
    const int before = tsa_->Answered();
    const char* option = GetParam() == Stamp::kCounterSignature ? "-t " : "-ts ";
    auto signed_image = pki_->SignPe(st::BuildPe(true, 0x14), "sha256", option + tsa_->Url());
    // Exactly one more answer proves that the image was stamped by this server. An image signed
    // without a stamp would make the tests below fail for a misleading reason.
    EXPECT_EQ(tsa_->Answered(), before + 1);
    return signed_image;
  }

  std::unique_ptr<st::TimeStampServer> tsa_;
};

TEST_P(TimeStampTest, StampGivesTheSigningTime) {
  MakeTsa(true);
  Trust();
  // 14 November 2023, 22:13:20 UTC: a fixed time well apart from the present, so the current time
  // cannot pass for the stamp.
  constexpr std::int64_t kStamped = 1700000000;
  st::WriteFile(drive_c() / "stamped.exe", SignStamped(kStamped));
  trustee_provider provider;
  const cert_info info = provider.get_cert_info(L"C:\\stamped.exe");
  EXPECT_EQ(info.error, 0u) << std::hex << info.error;
  EXPECT_EQ(signature_flags(info), 0x5u);
  EXPECT_EQ(info.timestamp, platform::UnixSecondsToFileTime(kStamped));
}

// An expired signer passes only with a stamp from a trusted time-stamping
// authority, made while the signer was valid.
TEST_P(TimeStampTest, ExpiredSignerPassesOnlyWithACheckedStampInsideItsValidity) {
  // The stamps are set relative to the real time because the certificates are made during the
  // test. An hour ahead lies inside the signer's validity, 400 days back lies before it.
  const std::int64_t now = std::time(nullptr);
  const std::int64_t later = 4102444800;  // 2100, after every certificate expired
  // All three cases are judged in 2100. A stamp that is outside the validity, or whose authority
  // is not trusted, counts for nothing, and the signer is reported as expired: 0x800B0101 with
  // flag 0x10.
  struct Case {
    const char* name;
    bool tsa_under_root;
    std::int64_t stamped;
    DWORD error;
    std::uint32_t flags;
  } cases[] = {
      {"trusted_stamp", true, now + 3600, 0, 0x5},
      {"stamp_before_validity", true, now - 400LL * 86400, 0x800B0101u, 0x10},
      {"untrusted_stamp", false, now + 3600, 0x800B0101u, 0x10},
  };
  Trust();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTsa(c.tsa_under_root);
    st::WriteFile(drive_c() / "old.exe", SignStamped(c.stamped));
    // Moved only after signing, which has to happen while the certificate is still valid.
    platform::SetClock(
        std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(later)));
    trustee_provider provider;
    const cert_info info = provider.get_cert_info(L"C:\\old.exe");
    // Put back at once, since the next round signs again.
    platform::SetClock(nullptr);
    EXPECT_EQ(info.error, c.error) << std::hex << info.error;
    EXPECT_EQ(signature_flags(info), c.flags);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, TimeStampTest,
                         ::testing::Values(Stamp::kCounterSignature, Stamp::kRfc3161),
                         [](const auto& info) { return StampName(info.param); });

// A counter-signature whose signing time is no time leaves the time stamp 0
// and is logged; the signature itself stays valid.
TEST_F(TrusteeProviderTest, UndecodableCounterSignatureTimeLeavesTheTimeStampZero) {
  Trust();
  pki_->MakeTimeStampingCertificate(true);
  st::TimeStampServer server(pki_->TimeStampingChain(), pki_->TimeStampingKey());
  // The server still answers and signs, but the time in its answer cannot be decoded.
  server.SetUndecodableSigningTime(true);
  st::WriteFile(drive_c() / "odd.exe",
                pki_->SignPe(st::BuildPe(true, 0x15), "sha256", "-t " + server.Url()));
  // Makes sure that the image carries the odd stamp; without one the time would be 0 as well and
  // the test would prove nothing.
  ASSERT_EQ(server.Answered(), 1);
  testing_support::ScopedCapture capture("trustee");
  trustee_provider provider;
  const cert_info info = provider.get_cert_info(L"C:\\odd.exe");
  EXPECT_EQ(info.error, 0u) << std::hex << info.error;
  EXPECT_EQ(signature_flags(info), 0x5u);
  EXPECT_EQ(info.timestamp, 0u);
  EXPECT_EQ(capture.sink().count("could get date of timestamp: error=0x"), 1u)
      << ::testing::PrintToString(capture.sink().lines());
}

TEST_F(TrusteeProviderTest, UnsignedFileInACatalogIsSignedByTheCatalog) {
  Trust();
  auto image = st::BuildPe(true, 0x42);
  st::WriteFile(drive_c() / "tool.exe", image);
  // The image itself stays unsigned; the link to a signer is its SHA-256 tag in the catalog.
  st::WriteFile(catroot_ / "tools.cat", pki_->SignCatalog({Tag(image, "SHA256")}));
  testing_support::ScopedCapture capture("trustee");
  trustee_provider provider;
  const cert_info info = provider.get_cert_info(L"C:\\tool.exe");
  EXPECT_EQ(info.error, 0u);
  // 0x105 is the 0x5 of a trusted signature plus 0x100, which is added when the signature is not
  // embedded.
  EXPECT_EQ(signature_flags(info), 0x105u);
  EXPECT_FALSE(info.embedded);
  EXPECT_EQ(capture.sink().count("Found catalog file: '"), 1u)
      << ::testing::PrintToString(capture.sink().lines());
  // The catalog signer's chain, built by the chain engine and judged by the
  // Authenticode policy.
  EXPECT_EQ(capture.sink().count("certificate chain policy status is trusted, status=0x0"), 1u)
      << ::testing::PrintToString(capture.sink().lines());
  // The chain belongs to the signer of the catalog, as the file has none.
  ASSERT_TRUE(info.chain);
  ASSERT_EQ(info.chain->size(), 2u);
  EXPECT_EQ(info.chain->front(), pki_->LeafDer());
  EXPECT_EQ(info.chain->back(), pki_->RootDer());
}

TEST_F(TrusteeProviderTest, Sha1OnlyCatalogIsFoundThroughTheRetry) {
  Trust();
  auto image = st::BuildPe(false, 0x43);
  st::WriteFile(drive_c() / "old.exe", image);
  // The only tag in the catalog is the SHA-1 one, so the first search, by SHA-256, finds nothing.
  const std::wstring sha1 = Tag(image, "SHA1");
  st::WriteFile(catroot_ / "old.cat", pki_->SignCatalog({sha1}));
  testing_support::ScopedCapture capture("trustee");
  trustee_provider provider;
  EXPECT_EQ(provider.catalog_hash_algorithm(), L"SHA256");
  HANDLE file =
      platform::fs::CreateFileW(L"C:\\old.exe", 0x80000000u, 7, nullptr, 3, 0x80, nullptr);
  // Returns the catalog's path and the tag that matched. The tag shows which of the two searches
  // succeeded.
  auto [catalog, tag] = provider.find_catalog(file, L"C:\\old.exe");
  // The test opened this handle and closes it itself after the search.
  platform::CloseHandle(file);
  EXPECT_EQ(tag, sha1);
  EXPECT_EQ(catalog, pc::CatrootFolder() + L"old.cat");
  // Checked before get_cert_info below, which searches again and could add a second record.
  EXPECT_EQ(capture.sink().count("Try find signature by catalog with sha1"), 1u);
  EXPECT_EQ(signature_flags(provider.get_cert_info(L"C:\\old.exe")), 0x105u);
}

TEST_F(TrusteeProviderTest, UnsignedFileWithoutCatalogGivesTheSearchError) {
  st::WriteFile(drive_c() / "plain.exe", st::BuildPe(true, 0x44));
  trustee_provider provider;
  const cert_info info = provider.get_cert_info(L"C:\\plain.exe");
  EXPECT_FALSE(info.signed_);
  // With no embedded signature and no catalog, the error is the one from the catalog search.
  EXPECT_EQ(info.error, ERROR_NOT_FOUND);
  EXPECT_EQ(signature_flags(info), 0u);
  const cert_info missing = provider.get_cert_info(L"C:\\missing.exe");
  // A file that cannot be opened gives this marker instead of a Win32 code, and it is not reported
  // as a catalog case: embedded stays true.
  EXPECT_EQ(missing.error, 0xFFFFFFFFu);
  EXPECT_TRUE(missing.embedded);
}

TEST_F(TrusteeProviderTest, CatalogEntryOfAnotherFileIsRefusedEvenWithLastErrorZero) {
  // The catalog lists the file's digest but the file changed afterwards: the
  // catalog check fails and must not count as success.
  Trust();
  auto image = st::BuildPe(true, 0x45);
  st::WriteFile(catroot_ / "c.cat", pki_->SignCatalog({Tag(image, "SHA256")}));
  // After the flip the file's digest no longer equals the tag in c.cat, although the catalog
  // itself is correctly signed and its root is trusted.
  image[0x250] ^= 1;
  st::WriteFile(drive_c() / "changed.exe", image);
  trustee_provider provider;
  const cert_info info = provider.get_cert_info(L"C:\\changed.exe");
  EXPECT_FALSE(info.signed_);
  EXPECT_EQ(signature_flags(info), 0u);
}

TEST_F(TrusteeProviderTest, AuthInfoGivesTheSignerTexts) {
  Trust();
  st::WriteFile(drive_c() / "app.exe", pki_->SignPe(st::BuildPe(true, 0x12), "sha1"));
  trustee_provider provider;
  const auth_info info = provider.get_auth_info(L"C:\\app.exe");
  EXPECT_EQ(info.error, 0u);
  EXPECT_TRUE(info.exists);
  EXPECT_TRUE(info.verified);
  EXPECT_TRUE(info.embedded);
  EXPECT_EQ(info.program_name, L"Test Program");
  EXPECT_EQ(info.more_info_link, L"https://publisher.test/");
  EXPECT_EQ(info.publisher_link, L"");
  EXPECT_EQ(info.subject_name, L"Test Signer");
  // The PKI has no intermediate certificate, so the signer's issuer is the root itself.
  EXPECT_EQ(info.issuer_name, L"Test Root");
  EXPECT_EQ(info.issuer, L"CN=Test Root; O=Lab");
  // This text runs from the organization to the country, parted by commas, while the subject in
  // cert_info starts with the country and uses semicolons.
  EXPECT_EQ(info.organization, L"O=Test Publisher, L=Mitte, S=Berlin, C=DE");
  // openssl x509 -serial / -fingerprint print the same digits.
  const std::string serial =
      st::Run("openssl x509 -noout -serial -in '" + (pki_->folder() / "leaf.pem").string() + "'");
  const std::string print = st::Run("openssl x509 -noout -fingerprint -sha1 -in '" +
                                    (pki_->folder() / "leaf.pem").string() + "'");
  // The tool prints a name, an equals sign, the digits and a line feed; the range starts after the
  // sign and stops before the line feed.
  std::wstring expected_serial(serial.begin() + serial.find('=') + 1, serial.end() - 1);
  std::string fingerprint = print.substr(print.find('=') + 1);
  std::wstring expected_thumb;
  for (char ch : fingerprint) {
    // Keeps the hexadecimal digits only, which drops the colons between the bytes and the line
    // feed: "AB:CD" becomes "ABCD".
    if (std::isxdigit(static_cast<unsigned char>(ch))) expected_thumb.push_back(ch);
  }
  EXPECT_EQ(info.serial_number, expected_serial);
  EXPECT_EQ(info.thumbprint, expected_thumb);
}

TEST_F(TrusteeProviderTest, UntrustedRootStillGivesTheSignerTextsOfTheFile) {
  // Trust() is not called here, so the root stays unknown. The signer's texts must be read
  // whatever the verdict is.
  st::WriteFile(drive_c() / "stranger.exe", pki_->SignPe(st::BuildPe(false, 0x15), "sha1"));
  trustee_provider provider;
  const auth_info info = provider.get_auth_info(L"C:\\stranger.exe");
  EXPECT_TRUE(info.exists);
  EXPECT_FALSE(info.verified);
  EXPECT_EQ(info.error, 0x800B0109u) << std::hex << info.error;
  EXPECT_EQ(info.program_name, L"Test Program");
  EXPECT_EQ(info.subject_name, L"Test Signer");
  EXPECT_EQ(info.issuer, L"CN=Test Root; O=Lab");
}

TEST_F(TrusteeProviderTest, BadDigestWithoutCatalogKeepsTheSignerTexts) {
  Trust();
  auto image = pki_->SignPe(st::BuildPe(true, 0x13), "sha256");
  image[0x230] ^= 0x01;
  st::WriteFile(drive_c() / "bad.exe", image);
  trustee_provider provider;
  const auth_info info = provider.get_auth_info(L"C:\\bad.exe");
  EXPECT_TRUE(info.exists);
  EXPECT_FALSE(info.verified);
  // No catalog lists the file either, yet the error stays that of the bad digest and does not
  // become ERROR_NOT_FOUND, as it does for an unsigned file.
  EXPECT_EQ(info.error, kBadDigest);
  EXPECT_EQ(info.subject_name, L"Test Signer");
  EXPECT_EQ(info.program_name, L"Test Program");
}

TEST_F(TrusteeProviderTest, OnXpTheCatrootIndexAnswersAndUnknownHashesAreRefused) {
  // BB22 is listed in both catalogs, to show which one the index keeps.
  st::WriteFile(catroot_ / "a.cat", pki_->SignCatalog({L"AA11", L"BB22"}));
  st::WriteFile(catroot_ / "b.cat", pki_->SignCatalog({L"BB22", L"CC33"}));
  // An empty DER sequence, which is no signed catalog. The index has to pass over it and still
  // serve the others.
  st::WriteFile(catroot_ / "junk.cat", {0x30, 0x00});
  platform::OsIdentity xp;
  xp.major_version = 5;
  xp.minor_version = 1;
  // Set before the index and the provider are created, so both see version 5.1.
  platform::SetOsIdentity(xp);
  testing_support::ScopedCapture capture("trustee");
  system_catroot cache;
  EXPECT_FALSE(cache.empty());
  std::wstring catalog = L"untouched";
  // The lookup is case-sensitive, so lower-case digits miss, and a miss leaves the caller's string
  // as it was.
  EXPECT_FALSE(cache.find(L"bb22", catalog));
  EXPECT_EQ(catalog, L"untouched");
  ASSERT_TRUE(cache.find(L"BB22", catalog));
  // The first catalog that lists a tag keeps it; the second entry is only logged as a duplicate.
  EXPECT_EQ(catalog, pc::CatrootFolder() + L"a.cat");
  ASSERT_TRUE(cache.find(L"CC33", catalog));
  EXPECT_EQ(catalog, pc::CatrootFolder() + L"b.cat");
  EXPECT_EQ(capture.sink().count("duplicate member tag BB22"), 1u);

  st::WriteFile(drive_c() / "plain.exe", st::BuildPe(false, 0x46));
  trustee_provider provider;
  EXPECT_EQ(provider.catalog_hash_algorithm(), L"SHA1");
  const cert_info info = provider.get_cert_info(L"C:\\plain.exe");
  EXPECT_EQ(info.error, ERROR_NOT_FOUND);
  EXPECT_EQ(capture.sink().count("Use enum catalog by hash desabled on Windows XP"), 1u);
}

TEST(SignatureFlags, OneErrorBitAndNoneWhenTrusted) {
  struct Row {
    bool signed_, trusted, embedded;
    DWORD error;
    std::uint32_t flags;
  };
  // Several errors share a bit: 0x800B0004 and 0x800B0109 both give 0x40. The digest error gives
  // none, and in the last row a leftover error is ignored because the signature is trusted.
  const Row rows[] = {
      {true, true, true, 0, 0x5},
      {true, true, false, 0, 0x105},
      {false, false, true, 0x800B010Cu, 0x2},
      {false, false, true, 0x800B0101u, 0x10},
      {false, false, true, 0x800B0001u, 0x20},
      {false, false, true, 0x800B010Bu, 0x20},
      {false, false, true, 0x800B0004u, 0x40},
      {false, false, true, 0x800B0109u, 0x40},
      {false, false, true, 0x800B0108u, 0x80},
      {false, false, true, 0x800B0114u, 0x80},
      {false, false, true, kBadDigest, 0x0},
      {true, true, true, 0x800B0101u, 0x5},
  };
  for (const auto& r : rows) {
    cert_info info;
    info.signed_ = r.signed_;
    info.trusted = r.trusted;
    info.embedded = r.embedded;
    info.error = r.error;
    EXPECT_EQ(signature_flags(info), r.flags) << std::hex << r.error;
  }
}

// Encodes one DER element as tag, length and content. Below 128 bytes the length is a single byte;
// from there on 0x81 comes first, so 200 bytes are written as 81 C8. One length byte follows at
// most, so the content must not exceed 255 bytes.
std::vector<std::uint8_t> Der(std::uint8_t tag, std::vector<std::uint8_t> content) {
  std::vector<std::uint8_t> out{tag};
  if (content.size() >= 0x80) out.push_back(0x81);
  out.push_back(static_cast<std::uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// Puts finished elements one after another, to serve as the content of an enclosing one.
std::vector<std::uint8_t> Join(std::vector<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds just enough of a time-stamp token for the walker: the identifier, followed by an octet
// string whose content is again DER and holds the time as a GeneralizedTime (tag 0x18).
std::vector<std::uint8_t> Token(const std::string& time) {
  const std::vector<std::uint8_t> oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                         0x01, 0x09, 0x10, 0x01, 0x04};
  auto tst = Der(0x30, Join({Der(0x02, {1}), Der(0x18, {time.begin(), time.end()})}));
  return Der(0x30, Join({Der(0x02, {3}), Der(0x05, {}),
                         Der(0x30, Join({Der(0x06, oid), Der(0xA0, Der(0x04, tst))}))}));
}

TEST(TimeStampWalker, ReadsGeneralizedTimeAfterTheTstInfoOid) {
  const std::uint64_t t = rfc3161_signing_time(Token("20240305123456.789Z"));
  auto st = platform::FileTimeToSystemTime(t);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->wYear, 2024);
  EXPECT_EQ(st->wMonth, 3);
  EXPECT_EQ(st->wSecond, 56);
  // The fraction counts too: ".789" becomes 789 milliseconds.
  EXPECT_EQ(st->wMilliseconds, 789);
  // Zero means that no time could be read. Here minutes and seconds are missing; in the next line
  // the closing Z is.
  EXPECT_EQ(rfc3161_signing_time(Token("2024030512Z")), 0u);
  EXPECT_EQ(rfc3161_signing_time(Token("20240305123456")), 0u);
}

TEST(TimeStampWalker, RefusesLongLengthsOverflowAndDeepNesting) {
  std::size_t size = 0;
  // The length takes three bytes, 00 00 02. It would fit the two bytes that follow, so the refusal
  // is due to the form of the length alone.
  const std::vector<std::uint8_t> three = {0x30, 0x83, 0x00, 0x00, 0x02, 0x18, 0x00};
  // 24 is 0x18, the tag looked for; a null identifier means that no identifier has to come first.
  EXPECT_EQ(get_oid_data_from_asn1(three.data(), three.size(), nullptr, 0, 24, &size), nullptr);
  // The outer element claims 16 bytes but 3 follow. The inner one would match, so the walker must
  // check the outer length before it goes in.
  const std::vector<std::uint8_t> over = {0x30, 0x10, 0x18, 0x01, 0x41};
  EXPECT_EQ(get_oid_data_from_asn1(over.data(), over.size(), nullptr, 0, 24, &size), nullptr);
  // 0x81 announces a length byte, and the data ends before it.
  const std::vector<std::uint8_t> cut = {0x30, 0x81};
  EXPECT_EQ(get_oid_data_from_asn1(cut.data(), cut.size(), nullptr, 0, 24, &size), nullptr);
  auto shallow = Der(0x18, {'x'});
  // 64 levels around the match are still accepted, and one more is refused below. At the last of
  // them the content reaches 129 bytes, so this also covers the length form with 0x81.
  for (int i = 0; i < 64; ++i) shallow = Der(0x30, shallow);
  const auto* found = get_oid_data_from_asn1(shallow.data(), shallow.size(), nullptr, 0, 24, &size);
  ASSERT_NE(found, nullptr);
  // The returned pointer leads to the content, past tag and length.
  EXPECT_EQ(*found, 'x');
  auto deep = Der(0x30, shallow);
  EXPECT_EQ(get_oid_data_from_asn1(deep.data(), deep.size(), nullptr, 0, 24, &size), nullptr);
}

}  // namespace
}  // namespace tool::crypt
