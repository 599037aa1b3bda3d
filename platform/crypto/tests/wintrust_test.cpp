/*
 * Checks signature verification of PE files and catalogs end to end: the tests build small images,
 * sign them with a test PKI, write them to the test's C: drive and compare the WinVerifyTrust
 * status. Trust is set up through the certificate stores and time through a replaceable clock, so
 * each outcome can be provoked on its own. Every verification is paired with a close call, and the
 * base fixture checks at the end that no trust state is left. The catalog tests also cover hashing
 * a file, finding the catalogs that list it, and enumerating members.
 */
#include "platform/crypto/wintrust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/cryptmsg.h"
#include "platform/crypto/testing/signing.h"
#include "platform/crypto/testing/time_stamp_server.h"
#include "platform/fs/file_handle.h"

namespace platform::crypto {
namespace {

using signing_testing::Pki;

class WinTrustTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The PKI lives below the host root, which is why TearDown drops it before the base class is
    // torn down.
    pki_ = std::make_unique<Pki>(host_root() / "pki");
    std::filesystem::create_directories(drive_c());
  }
  void TearDown() override {
    pki_.reset();
    // Catches a verification whose state was never closed.
    EXPECT_EQ(crypto_testing::LiveTrustStateCount(), 0u);
    HostRootTest::TearDown();
  }

  // `while_open` sees the provider data before the state is closed.
  LONG VerifyFile(const std::wstring& path, CRYPT_PROVIDER_DATA* out = nullptr,
                  const std::function<void(const CRYPT_PROVIDER_DATA&)>& while_open = {}) {
    WINTRUST_FILE_INFO file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(nullptr, &action, &data);
    // The last error mirrors the returned status, also on success, where both are 0.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(status));
    // Provider data can be fetched only between the verify and the close action. The copy serves
    // for plain data such as the chain and message bytes; handles in it end with the state, so
    // tests that use them do so in while_open.
    if (out != nullptr) *out = *WTHelperProvDataFromStateData(data.hWVTStateData);
    if (while_open) while_open(*WTHelperProvDataFromStateData(data.hWVTStateData));
    // The close is needed after a failed verification too, because the state exists whatever the
    // status.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return status;
  }

  std::unique_ptr<Pki> pki_;
};

// One row of the table below. The flags choose what is arranged around the signature, and expected
// is the status, 0 for a trusted file.
struct FileCase {
  const char* name;
  bool pe32plus;
  const char* digest;
  bool root_in_store;
  bool revoke_leaf;
  bool tamper;
  bool expire;
  LONG expected;
};

class WinTrustFileTest : public WinTrustTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(WinTrustFileTest, GivesTheStatusOfTheEmbeddedSignature) {
  const FileCase& c = GetParam();
  // Without the root in this store the chain still builds from the signature, but it ends in a
  // root nobody trusts.
  if (c.root_in_store) crypto_testing::AddStoreCertificate(L"ROOT", pki_->RootDer());
  if (c.revoke_leaf) crypto_testing::AddStoreCertificate(L"Disallowed", pki_->LeafDer());
  auto image = signing_testing::BuildPe(c.pe32plus, 0x40);
  auto signed_image = pki_->SignPe(image, c.digest);
  // Changed after signing, so the signature itself stays valid but no longer matches the digest of
  // the file.
  if (c.tamper) signed_image[0x210] ^= 0x01;
  signing_testing::WriteFile(drive_c() / "app.exe", signed_image);
  std::shared_ptr<ManualClock> clock;
  if (c.expire) {
    clock = std::make_shared<ManualClock>(UnixSecondsToFileTime(4102444800));  // 2100
    SetClock(clock);
  }
  CRYPT_PROVIDER_DATA data;
  EXPECT_EQ(VerifyFile(L"C:\\app.exe", &data), c.expected) << c.name;
  // The real clock is put back before any assertion can leave the test early.
  SetClock(nullptr);
  // The message must be filled in for refused files as well, not just for trusted ones.
  EXPECT_FALSE(data.message.empty());
  if (c.expected == 0) {
    // The chain runs from the signer to the root, and the test PKI has no intermediate between
    // them.
    ASSERT_EQ(data.chain.size(), 2u);
    EXPECT_EQ(data.chain[0], pki_->LeafDer());
    EXPECT_EQ(data.chain[1], pki_->RootDer());
  }
}

// Each failing row departs from a trusted setup in a single flag, so its status can have only one
// cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, WinTrustFileTest,
    ::testing::Values(
        FileCase{"pe32_sha256", false, "sha256", true, false, false, false, 0},
        FileCase{"pe32plus_sha1", true, "sha1", true, false, false, false, 0},
        FileCase{"untrusted_root", true, "sha256", false, false, false, false,
                 CERT_E_UNTRUSTEDROOT},
        FileCase{"revoked", true, "sha256", true, true, false, false, CERT_E_REVOKED},
        FileCase{"tampered", true, "sha256", true, false, true, false, TRUST_E_BAD_DIGEST},
        FileCase{"expired", false, "sha256", true, false, false, true, CERT_E_EXPIRED}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares our digest with one obtained independently from the signed image, for both optional
// header layouts and both hash algorithms. The two layouts place the fields left out of the digest
// at different offsets.
TEST_F(WinTrustTest, DigestEqualsThePeerSigner) {
  for (bool plus : {false, true}) {
    for (const char* digest : {"sha1", "sha256"}) {
      auto signed_image = pki_->SignPe(signing_testing::BuildPe(plus, 0x33), digest);
      const std::string peer = pki_->PeerDigest(signed_image);
      auto ours =
          PeAuthenticodeDigest(signed_image, std::string(digest) == "sha1" ? "SHA1" : "SHA256");
      ASSERT_TRUE(ours.has_value());
      std::string hex;
      for (auto b : *ours) {
        // Two hex digits and the terminating null.
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", b);
        hex += buf;
      }
      EXPECT_EQ(hex, peer) << plus << digest;
    }
  }
}

// The state keeps the checked message open with the stores its signer is
// looked up in, and closing the state closes them.
TEST_F(WinTrustTest, ProviderDataHoldsTheMessageAndItsStores) {
  crypto_testing::AddStoreCertificate(L"ROOT", pki_->RootDer());
  signing_testing::WriteFile(drive_c() / "app.exe",
                             pki_->SignPe(signing_testing::BuildPe(true, 0x21), "sha256"));
  // A failed ASSERT inside the lambda returns from the lambda only, so VerifyFile still closes the
  // state.
  const auto inspect = [&](const CRYPT_PROVIDER_DATA& provider) {
    ASSERT_NE(provider.hMsg, nullptr);
    DWORD signers = 0, size = sizeof signers;
    ASSERT_TRUE(CryptMsgGetParam(provider.hMsg, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size));
    EXPECT_EQ(signers, 1u);
    // The order of the stores is part of the expectation: the counts below are matched by index.
    ASSERT_EQ(provider.chStores, 3u);
    // Message store (leaf and root travel in the signature), ROOT, CA.
    const std::size_t expected[] = {2, 1, 0};
    for (DWORD i = 0; i < provider.chStores; ++i) {
      std::size_t count = 0;
      PCCERT_CONTEXT c = nullptr;
      // Each call frees the context passed in and returns the next one. Running until null
      // therefore leaves no certificate context open, which the final count of 0 depends on.
      while ((c = CertFindCertificateInStore(provider.pahStores[i], X509_ASN_ENCODING, 0,
                                             CERT_FIND_ANY, nullptr, c)) != nullptr) {
        ++count;
      }
      EXPECT_EQ(count, expected[i]) << i;
    }
    EXPECT_GT(crypto_testing::LiveCryptObjectCount(), 0u);
  };
  EXPECT_EQ(VerifyFile(L"C:\\app.exe", nullptr, inspect), 0);
  EXPECT_EQ(crypto_testing::LiveCryptObjectCount(), 0u);
}

// The signer's time stamp, from the time-stamping authority of the test in
// either protocol: its time is shown, and an expired signer passes only when
// the stamp checks out: a counter-signature over other bytes than this
// signature is no stamp of it.
TEST_F(WinTrustTest, TimeStampsAreReadAndOnlyMatchingOnesExtendTheSigner) {
  crypto_testing::AddStoreCertificate(L"ROOT", pki_->RootDer());
  pki_->MakeTimeStampingCertificate(true);
  signing_testing::TimeStampServer tsa(pki_->TimeStampingChain(), pki_->TimeStampingKey());
  const std::int64_t now = std::time(nullptr);
  // The option text is joined with the server's address and handed to the signer, which picks the
  // protocol. The last column is the status once the signer's certificate has expired.
  struct Case {
    const char* name;
    const char* option;
    bool other_data;
    LONG expired_status;
  } cases[] = {
      {"counter_signature", "-t ", false, 0},
      {"rfc3161", "-ts ", false, 0},
      {"counter_signature_over_other_bytes", "-t ", true, CERT_E_EXPIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A minute ahead of the real time, so that the reported time stamp can only have come from the
    // server and not from the local clock.
    tsa.SetTime(now + 60);
    tsa.SetStampOtherData(c.other_data);
    signing_testing::WriteFile(
        drive_c() / "stamped.exe",
        pki_->SignPe(signing_testing::BuildPe(true, 0x22), "sha256", c.option + tsa.Url()));
    CRYPT_PROVIDER_DATA data;
    // While the signer is still within its validity a mismatched stamp does no harm: the file
    // passes and the stamp's time is reported in all three cases.
    EXPECT_EQ(VerifyFile(L"C:\\stamped.exe", &data), 0);
    EXPECT_EQ(data.timestamp, UnixSecondsToFileTime(now + 60));
    SetClock(std::make_shared<ManualClock>(UnixSecondsToFileTime(4102444800)));  // 2100
    // Here the stamp decides. A matching one vouches that the signature was made in time; the one
    // over other bytes leaves the signer expired.
    EXPECT_EQ(VerifyFile(L"C:\\stamped.exe"), c.expired_status);
    SetClock(nullptr);
  }
  // One request per case shows that every signature was really stamped.
  EXPECT_EQ(tsa.Answered(), 3);
}

TEST_F(WinTrustTest, UnsignedAndForeignFilesAreRefused) {
  signing_testing::WriteFile(drive_c() / "plain.exe", signing_testing::BuildPe(true, 0x10));
  signing_testing::WriteFile(drive_c() / "text.txt", {'h', 'i'});
  EXPECT_EQ(VerifyFile(L"C:\\plain.exe"), TRUST_E_NOSIGNATURE);
  EXPECT_EQ(VerifyFile(L"C:\\text.txt"), TRUST_E_SUBJECT_FORM_UNKNOWN);
  // A file that cannot be opened gets the same status as one of an unknown format.
  EXPECT_EQ(VerifyFile(L"C:\\missing.exe"), TRUST_E_SUBJECT_FORM_UNKNOWN);
}

TEST_F(WinTrustTest, PeHeadersPointingOutsideTheImageAreRefused) {
  auto image = signing_testing::BuildPe(true, 0x10);
  // Certificate table entry beyond the end of the file.
  auto bad = image;
  // The PE header starts at 0x80 in these images. Adding 24 bytes of signature and file header,
  // 112 bytes of PE32+ optional header and four 8-byte directory entries gives 0x128, the
  // certificate table entry.
  const std::size_t entry = 0x80 + 24 + 112 + 4 * 8;
  // The entry is little-endian: these bytes make the low half of the offset 0x1000, and the byte
  // at entry + 4 sets the size to 0x10.
  bad[entry] = 0x00;
  bad[entry + 1] = 0x10;
  bad[entry + 4] = 0x10;
  EXPECT_FALSE(PeAuthenticodeDigest(bad, "SHA256").has_value());
  EXPECT_FALSE(PeEmbeddedSignature(bad).has_value());
  // Truncated before the optional header.
  std::vector<std::uint8_t> cut(image.begin(), image.begin() + 0x90);
  // The cut at 0x90 falls inside the file header, which runs up to 0x98.
  EXPECT_FALSE(PeAuthenticodeDigest(cut, "SHA1").has_value());
  // The image is intact here, so the missing digest comes from the algorithm name alone.
  EXPECT_FALSE(PeAuthenticodeDigest(image, "MD5").has_value());
}

// Adds a catalog folder to the trust fixture. The root is trusted for all its tests, so a failure
// there concerns the catalog or the member and not the chain.
class CatalogTest : public WinTrustTest {
 protected:
  void SetUp() override {
    WinTrustTest::SetUp();
    crypto_testing::AddStoreCertificate(L"ROOT", pki_->RootDer());
    catroot_ =
        drive_c() / "Windows" / "System32" / "catroot" / "{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
    std::filesystem::create_directories(catroot_);
  }

  // Builds a member tag, the digest in upper-case hex. PE images use the Authenticode digest,
  // which leaves out the signature; other files are hashed as they are.
  std::wstring Tag(const std::vector<std::uint8_t>& file, const char* algorithm) {
    auto digest = IsPeImage(file) ? *PeAuthenticodeDigest(file, algorithm)
                                  : signing_testing::FlatDigest(file, algorithm);
    std::wstring hex;
    for (auto b : digest) {
      wchar_t buf[3];
      std::swprintf(buf, 3, L"%02X", b);
      hex += buf;
    }
    return hex;
  }

  LONG VerifyMember(const std::wstring& catalog, const std::wstring& tag,
                    const std::wstring& member) {
    WINTRUST_CATALOG_INFO info;
    info.pcwszCatalogFilePath = catalog.c_str();
    info.pcwszMemberTag = tag.c_str();
    info.pcwszMemberFilePath = member.c_str();
    WINTRUST_DATA data;
    data.dwUnionChoice = WTD_CHOICE_CATALOG;
    // The structures hold bare pointers into the caller's strings, so all of them must live until
    // the close call has returned.
    data.pCatalog = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(nullptr, &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return status;
  }

  std::filesystem::path catroot_;
};

TEST_F(CatalogTest, FindsAndVerifiesMembersThroughTheAdminCalls) {
  auto pe = signing_testing::BuildPe(true, 0x21);
  std::vector<std::uint8_t> text = {'d', 'a', 't', 'a', '\n'};
  signing_testing::WriteFile(drive_c() / "member.exe", pe);
  signing_testing::WriteFile(drive_c() / "member.txt", text);
  const std::wstring pe_tag = Tag(pe, "SHA256");
  const std::wstring text_tag = Tag(text, "SHA1");
  // Written before a.cat on purpose of order: the scan below must return a.cat first, so it does
  // not follow the order of creation.
  signing_testing::WriteFile(catroot_ / "b.cat", pki_->SignCatalog({pe_tag, text_tag}));
  signing_testing::WriteFile(catroot_ / "a.cat", pki_->SignCatalog({text_tag}));

  HCATADMIN admin = nullptr;
  ASSERT_TRUE(CryptCATAdminAcquireContext2(&admin, &DRIVER_ACTION_VERIFY, L"SHA256", nullptr, 0));
  HANDLE file = fs::CreateFileW(L"C:\\member.exe", 0x80000000u, 7, nullptr, 3, 0x80, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  BYTE hash[256];
  DWORD size = sizeof hash;
  // The size goes in as the capacity of the buffer and comes back as the digest length, 32 for the
  // SHA-256 the admin context was acquired with.
  ASSERT_TRUE(CryptCATAdminCalcHashFromFileHandle2(admin, file, &size, hash, 0));
  EXPECT_EQ(size, 32u);
  CloseHandle(file);
  HCATINFO info = CryptCATAdminEnumCatalogFromHash(admin, hash, size, 0, nullptr);
  ASSERT_NE(info, nullptr);
  CATALOG_INFO catalog;
  ASSERT_TRUE(CryptCATCatalogInfoFromContext(info, &catalog, 0));
  EXPECT_EQ(std::wstring(catalog.wszCatalogFile), CatrootFolder() + L"b.cat");
  // Passing the previous result continues the search. Only b.cat lists the image, so the second
  // step finds nothing.
  EXPECT_EQ(CryptCATAdminEnumCatalogFromHash(admin, hash, size, 0, &info), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  EXPECT_EQ(VerifyMember(catalog.wszCatalogFile, pe_tag, L"C:\\member.exe"), 0);
  // A tag that is not the member's own digest is refused.
  EXPECT_EQ(VerifyMember(catalog.wszCatalogFile, text_tag, L"C:\\member.exe"), TRUST_E_BAD_DIGEST);
  // A SHA-1 catalog lists the text file in both catalogs, in scan order.
  HANDLE text_file = fs::CreateFileW(L"C:\\member.txt", 0x80000000u, 7, nullptr, 3, 0x80, nullptr);
  // Must be set back to the full capacity, because the previous call left 32 in it.
  size = sizeof hash;
  // This variant takes no admin context and yields a SHA-1 digest of 20 bytes.
  ASSERT_TRUE(CryptCATAdminCalcHashFromFileHandle(text_file, &size, hash, 0));
  CloseHandle(text_file);
  EXPECT_EQ(size, 20u);
  info = CryptCATAdminEnumCatalogFromHash(admin, hash, size, 0, nullptr);
  ASSERT_NE(info, nullptr);
  ASSERT_TRUE(CryptCATCatalogInfoFromContext(info, &catalog, 0));
  EXPECT_EQ(std::wstring(catalog.wszCatalogFile), CatrootFolder() + L"a.cat");
  // Continues after a.cat. A non-null result shows that the second catalog is found too, and this
  // last context is released by hand.
  info = CryptCATAdminEnumCatalogFromHash(admin, hash, size, 0, &info);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(CryptCATAdminReleaseCatalogContext(admin, info, 0));
  EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
}

TEST_F(CatalogTest, EnumeratesMembersOfOneCatalog) {
  // The repeated tag checks that enumeration keeps duplicates and the order of the catalog.
  signing_testing::WriteFile(catroot_ / "x.cat", pki_->SignCatalog({L"AA", L"BB", L"AA"}));
  const std::wstring path = CatrootFolder() + L"x.cat";
  HANDLE_CAT cat = CryptCATOpen(path.c_str(), 0, 0, CRYPTCAT_VERSION_2, 0x10001);
  ASSERT_NE(cat, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> seen;
  // A null member starts the enumeration, and each returned pointer serves as the position for the
  // next call.
  for (auto* m = CryptCATEnumerateMember(cat, nullptr); m; m = CryptCATEnumerateMember(cat, m)) {
    seen.push_back(m->pwszReferenceTag);
  }
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"AA", L"BB", L"AA"}));
  EXPECT_TRUE(CryptCATClose(cat));
  signing_testing::WriteFile(catroot_ / "junk.cat", {0x30, 0x03, 0x02, 0x01, 0x00});
  // Failure is reported as INVALID_HANDLE_VALUE, not as null, so callers must compare with that
  // value.
  EXPECT_EQ(CryptCATOpen((CatrootFolder() + L"junk.cat").c_str(), 0, 0, 0, 0),
            INVALID_HANDLE_VALUE);
}

}  // namespace
}  // namespace platform::crypto
