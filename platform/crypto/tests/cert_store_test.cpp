/*
 * Exercises certificate stores through the Win32-style CryptoAPI calls, then the conversion
 * between X.500 name strings and DER. The fixture gives the store tests test certificates and a
 * host root, under which system stores appear as folders of files. Tests typically add
 * certificates, close the store and open it again, so that what they check was read back from disk
 * and not from the earlier handle. Contexts and stores are released by hand, and the fixture's
 * teardown fails a test that leaves one alive. Error codes are read straight after the failing
 * call, before another call can overwrite them.
 */
#include "platform/crypto/cert_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/debug_output.h"
#include "platform/base/error.h"
#include "platform/base/hex.h"
#include "platform/base/testing/file_mode.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/crypto/cert_name.h"
#include "platform/crypto/testing/signing.h"

namespace platform::crypto {

using platform::testing::ModeOf;
namespace cert_store_test {

namespace st = signing_testing;
using Bytes = std::vector<std::uint8_t>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Writes the high four bits first, so the byte 0xA7 becomes "A7". The digits are upper case
// because the result is compared with file names on disk.
std::wstring Hex(const Bytes& bytes) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  for (auto b : bytes) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// Asks twice: the null buffer call yields the size, the second fills the vector. A SHA-1 gives 20
// bytes, hence 40 digits after Hex.
Bytes Sha1Of(PCCERT_CONTEXT context) {
  DWORD size = 0;
  EXPECT_TRUE(CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, nullptr, &size));
  Bytes hash(size);
  EXPECT_TRUE(
      CertGetCertificateContextProperty(context, CERT_SHA1_HASH_PROP_ID, hash.data(), &size));
  return hash;
}

// Base for the tests that need certificates or a store folder. Tests of pure name conversion use
// plain TEST instead and skip this setup.
class CertStoreTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    // The base class goes first because the next line already uses host_root().
    HostRootTest::SetUp();
    pki_ = std::make_unique<st::Pki>(host_root() / "pki");
  }
  void TearDown() override {
    // Counts before the base class tears down. A context or store that the test forgot to free or
    // close shows up here as a failure, even if its other checks passed.
    EXPECT_EQ(crypto_testing::LiveCryptObjectCount(), 0u);
    HostRootTest::TearDown();
  }
  // The flags carry both the store location and options such as read-only, so a caller that passes
  // options must repeat the location. The caller closes the handle.
  HCERTSTORE Open(const wchar_t* name, DWORD flags = CERT_SYSTEM_STORE_LOCAL_MACHINE) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, flags, name);
  }
  // The caller owns the returned context and frees it. It starts as null, and a failed add is
  // recorded without stopping the test, so callers that go on to use the context may want to
  // assert on it.
  PCCERT_CONTEXT Add(HCERTSTORE store, const Bytes& der,
                     DWORD disposition = CERT_STORE_ADD_REPLACE_EXISTING) {
    PCCERT_CONTEXT added = nullptr;
    EXPECT_TRUE(CertAddEncodedCertificateToStore(
        store, kEncoding, der.data(), static_cast<DWORD>(der.size()), disposition, &added));
    return added;
  }
  // Covers local machine stores only. The name must be given in the upper case used on disk, since
  // the path is not folded here.
  std::filesystem::path Folder(const wchar_t* name) const {
    return host_root() / "certstore" / "LocalMachine" / name;
  }
  std::unique_ptr<st::Pki> pki_;
};

// The numbers and provider name set here are the ones ContainerOf expects back, so change both
// together. Only the container name varies, which lets a test tell two copies of one certificate
// apart.
void SetKeyProvInfo(PCCERT_CONTEXT context, const wchar_t* container) {
  CRYPT_KEY_PROV_INFO info;
  info.pwszContainerName = const_cast<wchar_t*>(container);
  info.pwszProvName = const_cast<wchar_t*>(L"Microsoft Enhanced Cryptographic Provider v1.0");
  info.dwProvType = 1;
  info.dwFlags = 0x20;
  info.dwKeySpec = 2;
  ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
}

std::wstring ContainerOf(PCCERT_CONTEXT context) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
    return L"<none>";
  // The property is a struct followed by the strings it points to, so the buffer must be aligned
  // for the struct. Rounding up in whole units does that: with 16-byte units, 100 bytes take 100 /
  // 16 + 1 = 7 units, or 112 bytes.
  std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
  EXPECT_TRUE(
      CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  EXPECT_EQ(info->dwProvType, 1u);
  EXPECT_EQ(info->dwFlags, 0x20u);
  EXPECT_EQ(info->dwKeySpec, 2u);
  EXPECT_STREQ(info->pwszProvName, L"Microsoft Enhanced Cryptographic Provider v1.0");
  // The conversion to std::wstring copies the text before the buffer it lies in is destroyed.
  return info->pwszContainerName;
}

TEST_F(CertStoreTest, CertificatesAndPropertiesPersistAsOwnerOnlyFilesNamedBySha1) {
  // Opened as "my" but found under "MY" below: store names ignore case, and the folder takes the
  // upper-case form.
  HCERTSTORE store = Open(L"my");
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(std::filesystem::exists(Folder(L"MY"))) << "made on the first write only";
  PCCERT_CONTEXT added = Add(store, pki_->LeafDer());
  ASSERT_NE(added, nullptr);
  SetKeyProvInfo(added, L"the container");
  const std::wstring name = Hex(Sha1Of(added));
  CertFreeCertificateContext(added);
  CertCloseStore(store, 0);

  const auto folder = Folder(L"MY");
  EXPECT_EQ(st::ReadFile(folder / (name + L".cer")), pki_->LeafDer());
  EXPECT_EQ(ModeOf(folder / (name + L".cer")), 0600u);
  EXPECT_EQ(ModeOf(folder / (name + L".props")), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(host_root() / "certstore"), 0700u);

  // Another opening (as another process would) sees both.
  store = Open(L"MY", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG);
  // Kept in a named variable because the blob below only points at these bytes during the search.
  Bytes sha1 = HexToBytes(name);
  CRYPT_HASH_BLOB hash{static_cast<DWORD>(sha1.size()), sha1.data()};
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(ContainerOf(found), L"the container");
  EXPECT_EQ(Bytes(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded),
            pki_->LeafDer());

  // Deleting removes both files; the store no longer has it.
  EXPECT_TRUE(CertDeleteCertificateFromStore(found));
  EXPECT_FALSE(std::filesystem::exists(folder / (name + L".cer")));
  EXPECT_FALSE(std::filesystem::exists(folder / (name + L".props")));
  EXPECT_EQ(CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ANY, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  CertCloseStore(store, 0);
}

TEST_F(CertStoreTest, DispositionsDecideWhatHappensToACopyAlreadyThere) {
  struct Case {
    DWORD disposition;
    bool succeeds;
    const wchar_t* container_after;  // the existing copy had "old", the new one "new"
  } cases[] = {
      {CERT_STORE_ADD_NEW, false, L"old"},
      {CERT_STORE_ADD_USE_EXISTING, true, L"old"},
      {CERT_STORE_ADD_REPLACE_EXISTING, true, L"new"},
      {CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, true, L"new"},
      {CERT_STORE_ADD_ALWAYS, true, L"new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    // Each case must start without a copy, or the first Add would meet the one left by the case
    // before.
    std::filesystem::remove_all(Folder(L"CA"));
    HCERTSTORE store = Open(L"CA");
    PCCERT_CONTEXT old_copy = Add(store, pki_->RootDer());
    SetKeyProvInfo(old_copy, L"old");
    // Four bytes of UTF-16LE, "ol" without a terminator; the explicit length keeps the zero bytes.
    // Only the old copy gets this property, so finding it later shows that the old properties
    // survived.
    CRYPT_DATA_BLOB friendly{4, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("o\0l\0"))};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(old_copy, CERT_FRIENDLY_NAME_PROP_ID, 0, &friendly));
    CertFreeCertificateContext(old_copy);

    // A context outside any store, so that it can carry its own container name before it is added.
    PCCERT_CONTEXT fresh = CertCreateCertificateContext(kEncoding, pki_->RootDer().data(),
                                                        static_cast<DWORD>(pki_->RootDer().size()));
    ASSERT_NE(fresh, nullptr);
    SetKeyProvInfo(fresh, L"new");
    PCCERT_CONTEXT added = nullptr;
    EXPECT_EQ(CertAddCertificateContextToStore(store, fresh, c.disposition, &added) != 0,
              c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    }
    CertFreeCertificateContext(added);
    CertFreeCertificateContext(fresh);
    CertCloseStore(store, 0);

    // A new handle shows what reached the folder.
    store = Open(L"CA");
    PCCERT_CONTEXT only = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(ContainerOf(only), c.container_after);
    DWORD size = 0;
    const bool kept_friendly =
        CertGetCertificateContextProperty(only, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size) != 0;
    // A refused add and USE_EXISTING leave the old copy untouched, so its friendly name stays.
    // INHERIT_PROPERTIES keeps it too, although the container becomes "new": the new copy wins
    // where both have a property, and the rest is carried over.
    EXPECT_EQ(kept_friendly, c.disposition != CERT_STORE_ADD_REPLACE_EXISTING &&
                                 c.disposition != CERT_STORE_ADD_ALWAYS);
    // Passing the previous context releases it, so nothing is left to free once the enumeration
    // returns null.
    EXPECT_EQ(CertEnumCertificatesInStore(store, only), nullptr) << "one copy in a folder";
    CertCloseStore(store, 0);
  }
}

TEST_F(CertStoreTest, FindsBySubjectTextInAnyRdnValueIgnoringCase) {
  HCERTSTORE store = Open(L"ROOT");
  CertFreeCertificateContext(Add(store, pki_->RootDer()));  // CN=Test Root, O=Lab
  CertFreeCertificateContext(Add(store, pki_->LeafDer()));  // ..., O=Test Publisher, CN=Test Signer
  // A certificate counts once however many values match: "test" is in both O and CN of the leaf,
  // yet gives 2 for the two certificates. "Root, O" gives 0 because values are searched one by
  // one, not as joined text.
  struct Case {
    const wchar_t* text;
    std::size_t matches;
  } cases[] = {{L"test", 2},   {L"SIGNER", 1},  {L"publisher", 1}, {L"lab", 1},
               {L"berlin", 1}, {L"Root, O", 0}, {L"nobody", 0}};
  for (const auto& c : cases) {
    std::size_t count = 0;
    PCCERT_CONTEXT at = nullptr;
    // Each call frees the context passed in and continues after it, so running the loop to null
    // releases them all.
    while ((at = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_STR_W, c.text,
                                            at)) != nullptr) {
      ++count;
    }
    EXPECT_EQ(count, c.matches) << c.text;
  }
  CertCloseStore(store, 0);
}

TEST_F(CertStoreTest, CertificateFilesTheStoreCannotTrustAreSkippedWithALogLine) {
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(kEncoding, pki_->LeafDer().data(),
                                                     static_cast<DWORD>(pki_->LeafDer().size()));
  ASSERT_NE(leaf, nullptr);
  const std::wstring leaf_name = Hex(Sha1Of(leaf));
  CertFreeCertificateContext(leaf);
  // Each case breaks one condition. Forty times "A" has the length of a SHA-1 name but not the
  // leaf's hash; the second has the right name, but mode 0620 lets the group write to it.
  struct Case {
    std::wstring file_name;  // the leaf planted beside the root under this name
    mode_t mode;
    const char* log;
  } cases[] = {
      {std::wstring(40, L'A'), 0600, "SHA-1 is not its name"},
      {leaf_name, 0620, "unreadable"},  // another account could have put it there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    std::filesystem::remove_all(Folder(L"CA"));
    HCERTSTORE store = Open(L"CA");
    CertFreeCertificateContext(Add(store, pki_->RootDer()));
    CertCloseStore(store, 0);
    const auto planted = Folder(L"CA") / (c.file_name + L".cer");
    st::WriteFile(planted, pki_->LeafDer());
    // Sets the exact mode, which creating the file alone would not guarantee because of the umask.
    ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
    // Drops output from the setup, since exactly one line is expected from the second opening and
    // its enumeration.
    ClearDebugOutput();

    store = Open(L"CA");
    std::size_t count = 0;
    for (PCCERT_CONTEXT at = nullptr; (at = CertEnumCertificatesInStore(store, at)) != nullptr;) {
      EXPECT_EQ(Bytes(at->pbCertEncoded, at->pbCertEncoded + at->cbCertEncoded), pki_->RootDer());
      ++count;
    }
    EXPECT_EQ(count, 1u);
    CertCloseStore(store, 0);
    const auto lines = CapturedDebugOutput();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(planted.string()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
  }
}

TEST_F(CertStoreTest, UserStoresLiveUnderTheCallersSid) {
  HCERTSTORE store = Open(L"My", CERT_SYSTEM_STORE_CURRENT_USER);
  ASSERT_NE(store, nullptr);
  CertFreeCertificateContext(Add(store, pki_->LeafDer()));
  CertCloseStore(store, 0);
  std::size_t found = 0;
  // The SID depends on the account running the test, so the walk looks for the file and checks its
  // parents: Users, then a folder starting with "S-1-", then "MY".
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(host_root() / "certstore" / "Users")) {
    if (entry.path().extension() == ".cer") {
      ++found;
      EXPECT_EQ(entry.path().parent_path().filename(), "MY");
      // rfind with position 0 can match only at the start, so 0 means the name has this prefix.
      EXPECT_EQ(entry.path().parent_path().parent_path().filename().string().rfind("S-1-", 0), 0u);
    }
  }
  EXPECT_EQ(found, 1u);
  EXPECT_FALSE(std::filesystem::exists(Folder(L"MY")));
}

TEST_F(CertStoreTest, MemoryStoresKeepNothingOnDisk) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(store, nullptr);
  // Adding the same certificate twice separates the two kinds of store: in a folder the same
  // disposition leaves one copy, since the file name comes from the hash.
  CertFreeCertificateContext(Add(store, pki_->RootDer(), CERT_STORE_ADD_ALWAYS));
  CertFreeCertificateContext(Add(store, pki_->RootDer(), CERT_STORE_ADD_ALWAYS));
  std::size_t count = 0;
  for (PCCERT_CONTEXT at = nullptr; (at = CertEnumCertificatesInStore(store, at)) != nullptr;)
    ++count;
  EXPECT_EQ(count, 2u) << "ALWAYS keeps duplicates in memory";
  EXPECT_FALSE(std::filesystem::exists(host_root() / "certstore"));
  CertCloseStore(store, 0);
}

TEST_F(CertStoreTest, OpeningChecksTheNameTheLocationAndTheFlags) {
  // Names become folder names, so separators of either kind and the parent folder are refused.
  for (const wchar_t* name : {L"..", L"a/b", L"a\\b", L""}) {
    EXPECT_EQ(Open(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The location sits in the bits from 16 up. This gives 0x50000, neither of the two locations
  // used by the other tests.
  EXPECT_EQ(Open(L"ROOT", 5u << 16), nullptr);
  EXPECT_EQ(Open(L"Missing", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Unlike OPEN_EXISTING, the read-only flag lets a store without a folder open. The add is what
  // fails, and it must not create the folder either.
  HCERTSTORE store = Open(L"ROOT", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG);
  ASSERT_NE(store, nullptr);
  const Bytes der = pki_->RootDer();
  EXPECT_FALSE(CertAddEncodedCertificateToStore(
      store, kEncoding, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
  EXPECT_EQ(GetLastError(), E_ACCESSDENIED_CODE);
  EXPECT_FALSE(std::filesystem::exists(Folder(L"ROOT")));
  CertCloseStore(store, 0);
}

TEST_F(CertStoreTest, CreatingAContextChecksTheBytesFirst) {
  Bytes der = pki_->RootDer();
  const std::string pem_start = "MIIB";
  // One byte over the limit. Read as DER, 0x30 0x30 would begin a plausible SEQUENCE of 48 bytes,
  // so the expected error shows that the size is checked before the content.
  Bytes too_large(kMaxCertificateSize + 1, 0x30);
  // The error tells how far parsing got. "M" is not the SEQUENCE tag 0x30; the cut input declares
  // more bytes than its 100; 30 03 02 01 00 is sound DER, a SEQUENCE holding the integer 0, but no
  // certificate.
  struct Case {
    const char* name;
    Bytes bytes;
    DWORD error;
  } cases[] = {
      {"empty", {}, CRYPT_E_ASN1_EOD},
      {"base64 text", Bytes(pem_start.begin(), pem_start.end()), CRYPT_E_ASN1_BADTAG},
      {"cut", Bytes(der.begin(), der.begin() + 100), CRYPT_E_ASN1_EOD},
      {"no certificate", {0x30, 0x03, 0x02, 0x01, 0x00}, CRYPT_E_ASN1_CORRUPT},
      {"too large", too_large, CRYPT_E_ASN1_LARGE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        CertCreateCertificateContext(kEncoding, c.bytes.data(), static_cast<DWORD>(c.bytes.size())),
        nullptr)
        << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  der.push_back(0);  // bytes after the certificate are not part of it
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->cbCertEncoded, der.size() - 1);
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  EXPECT_EQ(context->pCertInfo->dwVersion, 2u);
  ASSERT_NE(CertFindExtension("2.5.29.19", context->pCertInfo->cExtension,
                              context->pCertInfo->rgExtension),
            nullptr);
  EXPECT_TRUE(CertFindExtension("2.5.29.19", context->pCertInfo->cExtension,
                                context->pCertInfo->rgExtension)
                  ->fCritical);
  CertFreeCertificateContext(context);
}

// --- Names -------------------------------------------------------------------

Bytes EncodeName(const wchar_t* text, DWORD type) {
  DWORD size = 0;
  // A string that cannot be parsed gives an empty vector, which callers can test for, as a valid
  // encoding has at least a header.
  if (!CertStrToNameW(kEncoding, text, type, nullptr, nullptr, &size, nullptr)) return {};
  Bytes out(size);
  EXPECT_TRUE(CertStrToNameW(kEncoding, text, type, nullptr, out.data(), &size, nullptr));
  return out;
}

// Takes the DER by value because the blob needs a non-const pointer.
std::wstring NameText(Bytes der, DWORD type) {
  CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
  const DWORD size = CertNameToStrW(kEncoding, &blob, type, nullptr, 0);
  std::wstring text(size, L'\0');
  EXPECT_EQ(CertNameToStrW(kEncoding, &blob, type, text.data(), size), size);
  // The reported size includes the terminator: "a, b" gives 5, cut to 4 here so that comparisons
  // with literals hold.
  text.resize(size - 1);
  return text;
}

TEST(CertNameTest, X500StringsEncodeAsOpenSslWritesThemAndReadBack) {
  constexpr DWORD kComma = CERT_X500_NAME_STR | CERT_NAME_STR_COMMA_FLAG;
  // DER written from the X.520 layout: SEQUENCE { SET { SEQUENCE { OID, value } } ... }
  const Bytes encoded = EncodeName(L"CN=Project VELTA, O=Lumetrica", kComma);
  // The lengths nest: 13 characters plus 2 header bytes and 5 for the OID make 0x14, and the first
  // SET takes 24 bytes in all. The second takes 20, and 24 + 20 = 0x2C. Tag 0x13 is
  // PrintableString, which suffices for these letters and the space.
  const Bytes expected = {0x30, 0x2C, 0x31, 0x16, 0x30, 0x14, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13,
                          0x0D, 'P',  'r',  'o',  'j',  'e',  'c',  't',  ' ',  'V',  'E',  'L',
                          'T',  'A',  0x31, 0x12, 0x30, 0x10, 0x06, 0x03, 0x55, 0x04, 0x0A, 0x13,
                          0x09, 'L',  'u',  'm',  'e',  't',  'r',  'i',  'c',  'a'};
  EXPECT_EQ(encoded, expected);

  // Input and output differ where the text is normalised: a semicolon separator comes back as a
  // comma, outer spaces go, "+" gains spaces, and a value containing quotes is quoted whole with
  // each inner quote doubled.
  struct Case {
    const wchar_t* in;
    DWORD type;
    const wchar_t* out;  // CertNameToStrW with the same type
  } cases[] = {
      {L"CN=a, O=b", kComma, L"CN=a, O=b"},
      {L"CN=\"a, b\";OU=c", CERT_X500_NAME_STR, L"CN=\"a, b\", OU=c"},
      {L"E=x@y.z, DC=corp, C=DE", kComma, L"E=x@y.z, DC=corp, C=DE"},
      {L"CN=a+OU=b, L=c", kComma, L"CN=a + OU=b, L=c"},
      {L"OID.1.2.3.4=v, S=Berlin", kComma, L"OID.1.2.3.4=v, S=Berlin"},
      {L"CN=Grüße \"x\"", kComma, L"CN=\"Grüße \"\"x\"\"\""},
      {L"  CN = spaced  ", kComma, L"CN=spaced"},
  };
  for (const auto& c : cases) {
    const Bytes der = EncodeName(c.in, c.type);
    ASSERT_FALSE(der.empty()) << c.in;
    EXPECT_EQ(NameText(der, c.type), c.out) << c.in;
  }
  // The same DER is read with different types, since the choice of keys, separator and order
  // belongs to the reading side.
  EXPECT_EQ(NameText(EncodeName(L"CN=a, O=b", kComma), CERT_SIMPLE_NAME_STR), L"a, b");
  EXPECT_EQ(
      NameText(EncodeName(L"CN=a, O=b", kComma), CERT_OID_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG),
      L"2.5.4.3=a; 2.5.4.10=b");
  EXPECT_EQ(
      NameText(EncodeName(L"CN=a, O=b", kComma), CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG),
      L"O=b, CN=a");
  // With the comma flag a semicolon is part of the value.
  EXPECT_EQ(NameText(EncodeName(L"CN=a;b", kComma), kComma), L"CN=\"a;b\"");
}

TEST(CertNameTest, BadStringsPointAtTheFault) {
  // In turn: no equals sign, an unknown key, a quote left open, and a missing key after a good
  // first part.
  for (const wchar_t* text : {L"CN", L"XX=a", L"CN=\"open", L"CN=a, =b"}) {
    DWORD size = 0;
    const wchar_t* error = nullptr;
    EXPECT_FALSE(
        CertStrToNameW(kEncoding, text, CERT_X500_NAME_STR, nullptr, nullptr, &size, &error))
        << text;
    EXPECT_EQ(GetLastError(), CRYPT_E_INVALID_X500_STRING);
    ASSERT_NE(error, nullptr);
    // The error pointer refers into the caller's own string. Only its lower bound is checked, not
    // the exact position.
    EXPECT_GE(error, text);
  }
}

TEST_F(CertStoreTest, NameStringsOfACertificate) {
  const Bytes der = pki_->LeafDer();
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(context, nullptr);
  // Measures, then fills, like NameText. A missing name still has size 1 for the terminator, so
  // the email lookup below yields an empty string and size - 1 cannot wrap.
  auto get = [&](DWORD type, DWORD flags, const void* para) {
    const DWORD size = CertGetNameStringW(context, type, flags, para, nullptr, 0);
    std::wstring text(size, L'\0');
    EXPECT_EQ(CertGetNameStringW(context, type, flags, para, text.data(), size), size);
    text.resize(size - 1);
    return text;
  };
  // The RDN type reads its string format through the para pointer, so it needs a variable with an
  // address; the attribute type takes an OID string there instead.
  const DWORD x500 = CERT_X500_NAME_STR;
  EXPECT_EQ(get(CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr), L"Test Signer");
  EXPECT_EQ(get(CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr), L"Test Root");
  EXPECT_EQ(get(CERT_NAME_ATTR_TYPE, 0, "2.5.4.10"), L"Test Publisher");
  EXPECT_EQ(get(CERT_NAME_RDN_TYPE, 0, &x500),
            L"C=DE, S=Berlin, L=Mitte, O=Test Publisher, CN=Test Signer");
  // The DNS lookup falls back to the common name, while the email lookup has no such fallback.
  EXPECT_EQ(get(CERT_NAME_DNS_TYPE, 0, nullptr), L"Test Signer");
  EXPECT_EQ(get(CERT_NAME_EMAIL_TYPE, 0, nullptr), L"");
  // "Fn" in UTF-16LE, this time with its terminator, six bytes in all.
  const Bytes friendly = {'F', 0, 'n', 0, 0, 0};
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(friendly.size()), const_cast<BYTE*>(friendly.data())};
  ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
  EXPECT_EQ(get(CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr), L"Fn");
  // A short buffer keeps what fits, terminated.
  wchar_t small[5];
  // Five places hold four characters and the terminator, so "Test Signer" becomes "Test". The
  // result counts what was written, not the 12 places the full name needs.
  EXPECT_EQ(CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, small, 5), 5u);
  EXPECT_STREQ(small, L"Test");
  CertFreeCertificateContext(context);
}

}  // namespace cert_store_test
}  // namespace platform::crypto
