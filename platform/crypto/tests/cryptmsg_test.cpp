/*
 * Takes signed PKCS #7 messages, made with openssl or embedded in a small PE file, and checks that
 * they can be opened, read, verified and decoded. CryptQueryObject turns a file or a memory block
 * into a message handle and a store of the carried certificates. The signer info read from the
 * message names an issuer and serial number, FindSigner uses them to pick the certificate from the
 * store, and CryptMsgControl checks the signature with that certificate's key. Structures of
 * variable size are read through Flat and remain usable only while its buffer lives. The fixture
 * expects no live crypt object at the end, so tests must release every context they obtain.
 */
#include "platform/crypto/cryptmsg.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/crypto/cert_create.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/testing/signing.h"
#include "platform/crypto/wintrust.h"

namespace platform::crypto {
namespace {

namespace st = signing_testing;
using Bytes = std::vector<std::uint8_t>;

// The certificate and message encodings combined; a successful query is expected to report exactly
// this pair.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// A signed PE file is reported as the embedded kind and a bare message as the plain signed kind,
// so one mask serves all the tests.
constexpr DWORD kAllSigned = CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED |
                             CERT_QUERY_CONTENT_FLAG_PKCS7_UNSIGNED |
                             CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED;
constexpr DWORD kAllFormats = CERT_QUERY_FORMAT_FLAG_BINARY |
                              CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED |
                              CERT_QUERY_FORMAT_FLAG_ASN_ASCII_HEX_ENCODED;

// A flat result read the way callers read it: size query, then the data.
template <class Call>
Bytes Flat(Call call) {
  // The structure sits at the start of the buffer and its pointers lead into the same buffer.
  // Returning the vector keeps its storage in place, so they stay valid as long as the caller
  // holds the result; a caller must not drop it while using the structure.
  DWORD size = 0;
  EXPECT_TRUE(call(nullptr, &size));
  Bytes buffer(size);
  EXPECT_TRUE(call(buffer.data(), &size));
  EXPECT_EQ(size, buffer.size());
  return buffer;
}

// Looks a certificate up by issuer and serial number, the only two fields filled in. The caller
// owns the returned context and gets null if the store has no match.
PCCERT_CONTEXT FindSigner(HCERTSTORE store, const CMSG_SIGNER_INFO& signer) {
  CERT_INFO wanted;
  wanted.Issuer = signer.Issuer;
  wanted.SerialNumber = signer.SerialNumber;
  return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
}

// Owns what a query hands out. As a local of the test body it is destroyed before TearDown, so its
// handles are closed by the time live objects are counted.
struct Opened {
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  DWORD content = 0;
  DWORD format = 0;
  ~Opened() {
    // Both calls also run with null handles, after a failed query or when a test has closed the
    // store early.
    CryptMsgClose(message);
    CertCloseStore(store, 0);
  }
};

class CryptMsgTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // Each test gets its own keys and certificates under its own host root, so files written to
    // this folder cannot disturb another test.
    pki_ = std::make_unique<st::Pki>(host_root() / "pki");
    std::filesystem::create_directories(drive_c());
  }
  void TearDown() override {
    EXPECT_EQ(crypto_testing::LiveCryptObjectCount(), 0u);
    HostRootTest::TearDown();
  }
  // Opens a file by its Windows path, allowing every content kind and format in the masks above.
  // The handles go to out, which closes them; the encoding is checked only on success.
  bool Query(const wchar_t* path, Opened& out) {
    DWORD encoding = 0;
    const BOOL ok =
        CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, kAllSigned, kAllFormats, 0, &encoding,
                         &out.content, &out.format, &out.store, &out.message, nullptr);
    if (ok) {
      EXPECT_EQ(encoding, kEncoding);
    }
    return ok != 0;
  }
  // A CMS message with its content, signed by the leaf (signing time included).
  Bytes SignedMessage(const std::string& content) {
    const auto f = [&](const char* name) { return "'" + (pki_->folder() / name).string() + "'"; };
    // The file names are fixed, so a second call within one test replaces the first message.
    st::WriteFile(pki_->folder() / "content.bin", Bytes(content.begin(), content.end()));
    // -nodetach keeps the content inside the message and -binary stops line-end conversion, so the
    // tests can find the text byte for byte in the result. -certfile adds the root, giving the
    // message's store a certificate that did not sign.
    st::Run("openssl cms -sign -nodetach -binary -outform DER -md sha256 -in " + f("content.bin") +
            " -signer " + f("leaf.pem") + " -inkey " + f("leaf.key") + " -certfile " +
            f("root.pem") + " -out " + f("message.der"));
    return st::ReadFile(pki_->folder() / "message.der");
  }
  // Returns a pointer into the given array, valid only as long as the buffer behind it, or null if
  // the attribute is absent.
  const CRYPT_ATTRIBUTE* Attribute(const CRYPT_ATTRIBUTES& attributes, const char* oid) {
    for (DWORD i = 0; i < attributes.cAttr; ++i) {
      if (std::strcmp(attributes.rgAttr[i].pszObjId, oid) == 0) return &attributes.rgAttr[i];
    }
    return nullptr;
  }

  std::unique_ptr<st::Pki> pki_;
};

TEST_F(CryptMsgTest, EmbeddedSignatureGivesSignerCertificateAndOpusInfo) {
  st::WriteFile(drive_c() / "app.exe", pki_->SignPe(st::BuildPe(true, 0x21), "sha256"));
  Opened opened;
  ASSERT_TRUE(Query(L"C:\\app.exe", opened));
  EXPECT_EQ(opened.content, CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED);
  EXPECT_EQ(opened.format, CERT_QUERY_FORMAT_BINARY);

  DWORD count = 0, count_size = sizeof count;
  ASSERT_TRUE(CryptMsgGetParam(opened.message, CMSG_SIGNER_COUNT_PARAM, 0, &count, &count_size));
  EXPECT_EQ(count, 1u);
  // Index 0 is the only signer. The buffer is a named local because signer, and later opus, refer
  // into it until the end of the test.
  const Bytes buffer = Flat([&](void* data, DWORD* size) {
    return CryptMsgGetParam(opened.message, CMSG_SIGNER_INFO_PARAM, 0, data, size);
  });
  const auto& signer = *reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  // This is the identifier of SHA-256, the digest asked for when the file was signed.
  EXPECT_STREQ(signer.HashAlgorithm.pszObjId, "2.16.840.1.101.3.4.2.1");

  // The signer's issuer and serial number find the leaf among the carried certificates.
  PCCERT_CONTEXT cert = FindSigner(opened.store, signer);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded), pki_->LeafDer());
  EXPECT_TRUE(CryptMsgControl(opened.message, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo));

  // The root's key did not sign: no signer has the root's issuer and serial.
  PCCERT_CONTEXT other =
      CertFindCertificateInStore(opened.store, kEncoding, 0, CERT_FIND_ANY, nullptr, nullptr);
  // Walks the store until a certificate differs from the leaf, whichever order they come in. Sizes
  // are compared first, so memcmp does not read past the shorter encoding. Passing other back in
  // releases it.
  while (other != nullptr && other->cbCertEncoded == cert->cbCertEncoded &&
         std::memcmp(other->pbCertEncoded, cert->pbCertEncoded, cert->cbCertEncoded) == 0) {
    other = CertFindCertificateInStore(opened.store, kEncoding, 0, CERT_FIND_ANY, nullptr, other);
  }
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(CryptMsgControl(opened.message, 0, CMSG_CTRL_VERIFY_SIGNATURE, other->pCertInfo));
  EXPECT_EQ(GetLastError(), CRYPT_E_SIGNER_NOT_FOUND);
  // The leaf's identity with the root's key: the signature does not check out.
  CERT_INFO forged = *cert->pCertInfo;
  // Issuer and serial number stay the leaf's, so the signer is found and the check gets as far as
  // the signature. forged only borrows its pointers from cert and other, so both contexts must
  // stay open until the call is done.
  forged.SubjectPublicKeyInfo = other->pCertInfo->SubjectPublicKeyInfo;
  EXPECT_FALSE(CryptMsgControl(opened.message, 0, CMSG_CTRL_VERIFY_SIGNATURE, &forged));
  EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
  CertFreeCertificateContext(other);

  // The program name and link are carried as a signed attribute, in their own encoding, and need a
  // second decoding step.
  const CRYPT_ATTRIBUTE* opus = Attribute(signer.AuthAttrs, SPC_SP_OPUS_INFO_OBJID);
  ASSERT_NE(opus, nullptr);
  ASSERT_GE(opus->cValue, 1u);
  const Bytes decoded = Flat([&](void* data, DWORD* size) {
    return CryptDecodeObject(kEncoding, SPC_SP_OPUS_INFO_OBJID, opus->rgValue[0].pbData,
                             opus->rgValue[0].cbData, 0, data, size);
  });
  const auto& info = *reinterpret_cast<const SPC_SP_OPUS_INFO*>(decoded.data());
  ASSERT_NE(info.pwszProgramName, nullptr);
  EXPECT_STREQ(info.pwszProgramName, L"Test Program");
  ASSERT_NE(info.pMoreInfo, nullptr);
  // The link is a union, so the choice is checked before the URL member is read.
  EXPECT_EQ(info.pMoreInfo->dwLinkChoice, SPC_URL_LINK_CHOICE);
  EXPECT_STREQ(info.pMoreInfo->pwszUrl, L"https://publisher.test/");
  EXPECT_EQ(info.pPublisherInfo, nullptr);

  // The context outlives the stores it came from.
  CertCloseStore(opened.store, 0);
  // Cleared so that the destructor of opened does not close the store a second time.
  opened.store = nullptr;
  EXPECT_EQ(Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded), pki_->LeafDer());
  CertFreeCertificateContext(cert);
}

struct FormatCase {
  const char* name;
  DWORD format;
};

class CryptQueryFormatTest : public CryptMsgTest,
                             public ::testing::WithParamInterface<FormatCase> {};

TEST_P(CryptQueryFormatTest, OpensSignedMessagesInEachEncoding) {
  const Bytes der = SignedMessage("signed content");
  std::string text;
  if (GetParam().format == CERT_QUERY_FORMAT_BINARY) text.assign(der.begin(), der.end());
  if (GetParam().format == CERT_QUERY_FORMAT_BASE64_ENCODED) {
    // The tool writes the file itself and text stays empty, so the write further down is skipped
    // for this format.
    st::Run("base64 '" + (pki_->folder() / "message.der").string() + "' > '" +
            (drive_c() / "m.p7").string() + "'");
  } else if (GetParam().format == CERT_QUERY_FORMAT_ASN_ASCII_HEX_ENCODED) {
    static const char kDigits[] = "0123456789abcdef";
    // Two digits per byte, high half first: the leading 0x30 of the message becomes the characters
    // 3 and 0.
    for (auto b : der) {
      text.push_back(kDigits[b >> 4]);
      text.push_back(kDigits[b & 15]);
    }
  }
  if (!text.empty()) st::WriteFile(drive_c() / "m.p7", Bytes(text.begin(), text.end()));
  Opened opened;
  ASSERT_TRUE(Query(L"C:\\m.p7", opened));
  EXPECT_EQ(opened.content, CERT_QUERY_CONTENT_PKCS7_SIGNED);
  EXPECT_EQ(opened.format, GetParam().format);
  // Only the formats asked for are tried.
  Opened narrow;
  // Formats are numbers and the mask has one bit for each, at that position. Base64 is 2, so bit 4
  // is removed from the full mask 14 and 10 remains: binary and hex.
  const DWORD others = kAllFormats & ~(1u << GetParam().format);
  // The file is the one just opened successfully; only the narrower mask makes it fail. Outputs
  // that are not wanted are passed as null.
  EXPECT_FALSE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, L"C:\\m.p7", kAllSigned, others, 0, nullptr,
                                nullptr, nullptr, &narrow.store, &narrow.message, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_MATCH);
}

INSTANTIATE_TEST_SUITE_P(Formats, CryptQueryFormatTest,
                         ::testing::Values(FormatCase{"Binary", CERT_QUERY_FORMAT_BINARY},
                                           FormatCase{"Base64", CERT_QUERY_FORMAT_BASE64_ENCODED},
                                           FormatCase{"Hex",
                                                      CERT_QUERY_FORMAT_ASN_ASCII_HEX_ENCODED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CryptMsgTest, FilesWithoutASignedMessageAreNoMatch) {
  // A well-formed program without a signature and a file that is no program at all must give the
  // same answer.
  st::WriteFile(drive_c() / "plain.exe", st::BuildPe(false, 0x22));
  st::WriteFile(drive_c() / "text.txt", Bytes{'h', 'i'});
  for (const wchar_t* path : {L"C:\\plain.exe", L"C:\\text.txt"}) {
    // Declared inside the loop, so each path starts with null handles.
    Opened opened;
    EXPECT_FALSE(Query(path, opened)) << path;
    EXPECT_EQ(GetLastError(), CRYPT_E_NO_MATCH);
    EXPECT_EQ(opened.message, nullptr);
  }
  Opened missing;
  EXPECT_FALSE(Query(L"C:\\missing.exe", missing));
  // A file that cannot be found is told apart from one that holds no signed message.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(CryptMsgTest, ChangedContentFailsTheDigestAndTimeDecodes) {
  Bytes der = SignedMessage("content that is signed");
  const std::string needle = "content that is signed";
  // The content is stored unencrypted and unchanged in the message, so its position can be found
  // by a plain search.
  auto at = std::search(der.begin(), der.end(), needle.begin(), needle.end());
  ASSERT_NE(at, der.end());
  Bytes tampered = der;
  // Turns the first letter from c (0x63) into C (0x43). No length changes, so the message still
  // parses and its signer is still found.
  tampered[static_cast<std::size_t>(at - der.begin())] ^= 0x20;
  for (bool change : {false, true}) {
    const Bytes& bytes = change ? tampered : der;
    // The blob only points at the bytes. pbData is not const, hence the cast.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    Opened opened;
    ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, kAllSigned, kAllFormats, 0, nullptr,
                                 nullptr, nullptr, &opened.store, &opened.message, nullptr));
    const Bytes buffer = Flat([&](void* data, DWORD* size) {
      return CryptMsgGetParam(opened.message, CMSG_SIGNER_INFO_PARAM, 0, data, size);
    });
    const auto& signer = *reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
    PCCERT_CONTEXT cert = FindSigner(opened.store, signer);
    ASSERT_NE(cert, nullptr);
    // The signature covers the signed attributes, which include the content's digest. They are
    // untouched, so the changed text is caught by comparing digests and the error is
    // CRYPT_E_HASH_VALUE, not a bad signature.
    EXPECT_EQ(CryptMsgControl(opened.message, 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo),
              change ? FALSE : TRUE);
    if (change) {
      EXPECT_EQ(GetLastError(), CRYPT_E_HASH_VALUE);
    }
    CertFreeCertificateContext(cert);

    // Checked in both rounds: the attribute can be read whether or not the content verifies.
    const CRYPT_ATTRIBUTE* when = Attribute(signer.AuthAttrs, szOID_RSA_signingTime);
    ASSERT_NE(when, nullptr);
    FILETIME ft{};
    // The result has a fixed size, so no size query is needed.
    DWORD size = sizeof ft;
    ASSERT_TRUE(CryptDecodeObject(kEncoding, szOID_RSA_signingTime, when->rgValue[0].pbData,
                                  when->rgValue[0].cbData, 0, &ft, &size));
    const std::uint64_t now = UnixSecondsToFileTime(std::time(nullptr));
    // One hour in units of 100 nanoseconds, 36,000,000,000. The subtraction is unsigned, so a
    // signing time in the future wraps to a huge number and fails the same check.
    EXPECT_LT(now - ToUint64(ft), 3600ull * 10000000ull);
  }
}

TEST_F(CryptMsgTest, ShortBufferGivesMoreDataAndTheSize) {
  const Bytes der = SignedMessage("x");
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(der.size()), const_cast<BYTE*>(der.data())};
  HCRYPTMSG message = nullptr;
  // No store is requested here, only the message, which this test has to close itself.
  ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, kAllSigned, kAllFormats, 0, nullptr,
                               nullptr, nullptr, nullptr, &message, nullptr));
  DWORD needed = 0;
  ASSERT_TRUE(CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &needed));
  // Room for the fixed part alone, without the issuer, serial number and attributes it points to.
  Bytes small(sizeof(CMSG_SIGNER_INFO));
  DWORD size = static_cast<DWORD>(small.size());
  EXPECT_FALSE(CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, small.data(), &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  // The failed call reports the full size, so a caller can allocate and try again.
  EXPECT_EQ(size, needed);
  // The message has a single signer, so index 1 is already out of range, even for a size query.
  EXPECT_FALSE(CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 1, nullptr, &size));
  EXPECT_EQ(GetLastError(), CRYPT_E_INVALID_INDEX);

  // The same signer, decoded from its own encoding, names the same issuer.
  const unsigned char* p = der.data();
  // Parsing advances p, which is why it is a separate pointer and der stays usable.
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(p7, nullptr);
  unsigned char* si_der = nullptr;
  // The signer still belongs to p7, so it is encoded before p7 is freed. With a null output
  // pointer OpenSSL allocates the buffer, which is copied and then released. The leading :: picks
  // OpenSSL's type, since the plain name is also the structure id given to CryptDecodeObject
  // below.
  const int si_size = i2d_PKCS7_SIGNER_INFO(
      static_cast<::PKCS7_SIGNER_INFO*>(
          OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(PKCS7_get_signer_info(p7)), 0)),
      &si_der);
  const Bytes encoded(si_der, si_der + si_size);
  OPENSSL_free(si_der);
  PKCS7_free(p7);
  const Bytes from_param = Flat([&](void* data, DWORD* s) {
    return CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, data, s);
  });
  const Bytes from_decode = Flat([&](void* data, DWORD* s) {
    return CryptDecodeObject(kEncoding, PKCS7_SIGNER_INFO, encoded.data(),
                             static_cast<DWORD>(encoded.size()), 0, data, s);
  });
  const auto& a = *reinterpret_cast<const CMSG_SIGNER_INFO*>(from_param.data());
  const auto& b = *reinterpret_cast<const CMSG_SIGNER_INFO*>(from_decode.data());
  // Equal lengths are required first, so that memcmp stays inside both buffers.
  ASSERT_EQ(a.Issuer.cbData, b.Issuer.cbData);
  EXPECT_EQ(std::memcmp(a.Issuer.pbData, b.Issuer.pbData, a.Issuer.cbData), 0);
  EXPECT_EQ(a.AuthAttrs.cAttr, b.AuthAttrs.cAttr);
  EXPECT_TRUE(CryptMsgClose(message));
}

TEST(CryptDecode, ContentInfoFromTheDocumentedLayout) {
  // SEQUENCE { OID 1.2.840.113549.1.7.2, [0] { OCTET STRING 01 02 } }
  const Bytes der = {0x30, 0x11, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                     0x01, 0x07, 0x02, 0xA0, 0x04, 0x04, 0x02, 0x01, 0x02};
  // The outer length 0x11 is 17: 11 bytes for the identifier with its header and 6 for the [0]
  // element with its own.
  const Bytes out = Flat([&](void* data, DWORD* size) {
    return CryptDecodeObject(PKCS_7_ASN_ENCODING, PKCS_CONTENT_INFO, der.data(),
                             static_cast<DWORD>(der.size()), 0, data, size);
  });
  const auto& info = *reinterpret_cast<const CRYPT_CONTENT_INFO*>(out.data());
  EXPECT_STREQ(info.pszObjId, "1.2.840.113549.1.7.2");
  // The [0] wrapper (A0 04) is stripped, but the element inside keeps its own tag and length, so
  // four bytes remain and not just 01 02.
  EXPECT_EQ(Bytes(info.Content.pbData, info.Content.pbData + info.Content.cbData),
            (Bytes{0x04, 0x02, 0x01, 0x02}));
  // A length past the end, a wrong outer tag and an unknown structure type.
  for (const Bytes& bad :
       {Bytes{0x30, 0x20, 0x06, 0x01, 0x2A}, Bytes{0x31, 0x03, 0x06, 0x01, 0x2A}}) {
    // The first input claims 0x20, or 32, bytes where 3 follow; the second starts with 0x31, a
    // SET, instead of a SEQUENCE. Both give the same error, already at the size query.
    DWORD size = 0;
    EXPECT_FALSE(CryptDecodeObject(PKCS_7_ASN_ENCODING, PKCS_CONTENT_INFO, bad.data(),
                                   static_cast<DWORD>(bad.size()), 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  }
  DWORD size = 0;
  EXPECT_FALSE(CryptDecodeObject(PKCS_7_ASN_ENCODING, "1.2.3", der.data(),
                                 static_cast<DWORD>(der.size()), 0, nullptr, &size));
}

TEST_F(CryptMsgTest, RootSystemStoreHoldsOnlyTheFolderCertificates) {
  HCERTSTORE empty =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  // A store without certificates still opens; only the search in it fails.
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(CertFindCertificateInStore(empty, kEncoding, 0, CERT_FIND_ANY, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  EXPECT_TRUE(CertCloseStore(empty, 0));

  // Added after the first store was closed; the test opens the store again to see it.
  crypto_testing::AddStoreCertificate(L"ROOT", pki_->RootDer());
  HCERTSTORE root =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  PCCERT_CONTEXT cert =
      CertFindCertificateInStore(root, kEncoding, 0, CERT_FIND_ANY, nullptr, nullptr);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded), pki_->RootDer());
  PCCERT_CONTEXT again = CertDuplicateCertificateContext(cert);
  EXPECT_EQ(again, cert);
  // The search releases the context passed as the previous one. Of the two references, the one in
  // cert is used up here and the one in again is freed next.
  EXPECT_EQ(CertFindCertificateInStore(root, kEncoding, 0, CERT_FIND_ANY, nullptr, cert), nullptr);
  EXPECT_TRUE(CertFreeCertificateContext(again));
  EXPECT_TRUE(CertCloseStore(root, 0));
  // Without a store location in the flags the same name is refused.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, 0, L"ROOT"), nullptr);
}

namespace verify_message {

// Reaches GetSigner through the parameter block's argument pointer: refuse goes in, the call count
// and the issuer come out.
struct Callback {
  int calls = 0;
  Bytes issuer;
  bool refuse = false;
};

// Stands in for an application's own signer look-up. The context it returns is released by the
// verifying function, not by the test, which the live object count in TearDown confirms.
PCCERT_CONTEXT GetSigner(void* arg, DWORD encoding, CERT_INFO* id, HCERTSTORE store) {
  auto* callback = static_cast<Callback*>(arg);
  ++callback->calls;
  // Copied, because id belongs to the caller and the test compares the issuer after the call has
  // returned.
  callback->issuer.assign(id->Issuer.pbData, id->Issuer.pbData + id->Issuer.cbData);
  if (callback->refuse) return nullptr;
  return CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, id, nullptr);
}

}  // namespace verify_message

TEST_F(CryptMsgTest, VerifyMessageSignatureChecksTheSignerTheCallbackGivesAndDecodes) {
  const std::string text = "{\"create_time\":\"2026-01-01T00:00:00Z\"}";
  const Bytes der = SignedMessage(text);
  // One bit of the fourth character is flipped below, turning r (0x72) into s (0x73). Lengths stay
  // the same, so only the digest can reveal it.
  Bytes tampered = der;
  auto at = std::search(tampered.begin(), tampered.end(), text.begin(), text.end());
  ASSERT_NE(at, tampered.end());
  *(at + 3) ^= 0x01;
  // A valid SEQUENCE holding the integer 0: proper DER, but it does not start with the identifier
  // a message needs.
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x00};

  struct Case {
    const char* name;
    const Bytes* message;
    DWORD index;
    bool with_callback;
    bool refuse;
    DWORD error;  // 0: verified
  } cases[] = {
      {"callback gives the carried signer", &der, 0, true, false, 0},
      {"default look-up in the message store", &der, 0, false, false, 0},
      {"callback refuses", &der, 0, true, true, CRYPT_E_NOT_FOUND},
      {"no second signer", &der, 1, true, false, CRYPT_E_NO_SIGNER},
      {"changed content", &tampered, 0, true, false, CRYPT_E_HASH_VALUE},
      {"no signed message", &garbage, 0, true, false, CRYPT_E_ASN1_BADTAG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verify_message::Callback callback;
    callback.refuse = c.refuse;
    CRYPT_VERIFY_MESSAGE_PARA para;
    para.dwMsgAndCertEncodingType = kEncoding;
    if (c.with_callback) {
      para.pfnGetSignerCertificate = &verify_message::GetSigner;
      para.pvGetArg = &callback;
    }
    // A nonzero start value, so that the 0 expected after a failure shows the function wrote it.
    DWORD size = 77;
    const BOOL sized = CryptVerifyMessageSignature(&para, c.index, c.message->data(),
                                                   static_cast<DWORD>(c.message->size()), nullptr,
                                                   &size, nullptr);
    if (c.error != 0) {
      EXPECT_FALSE(sized);
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(size, 0u);
      continue;
    }
    ASSERT_TRUE(sized);
    // The size query verifies the signature as well and gives the length of the content, not of
    // the message.
    ASSERT_EQ(size, text.size());
    if (c.with_callback) {
      // Checked before the calls below, which invoke the callback again and raise the count.
      EXPECT_EQ(callback.calls, 1);
      // The root issued the leaf, so the issuer passed to the callback must equal the root's
      // subject, byte for byte.
      PCCERT_CONTEXT root = CertCreateCertificateContext(kEncoding, pki_->RootDer().data(),
                                                         static_cast<DWORD>(pki_->RootDer().size()));
      ASSERT_NE(root, nullptr);
      const CERT_NAME_BLOB& subject = root->pCertInfo->Subject;
      EXPECT_EQ(callback.issuer, Bytes(subject.pbData, subject.pbData + subject.cbData));
      CertFreeCertificateContext(root);
    }
    // A short buffer, then the content with the signer's certificate.
    Bytes small(size - 1);
    DWORD small_size = static_cast<DWORD>(small.size());
    EXPECT_FALSE(CryptVerifyMessageSignature(&para, 0, c.message->data(),
                                             static_cast<DWORD>(c.message->size()), small.data(),
                                             &small_size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(small_size, size);
    Bytes decoded(size);
    PCCERT_CONTEXT signer = nullptr;
    // Asking for the signer hands its context to the test, which must free it.
    ASSERT_TRUE(CryptVerifyMessageSignature(&para, 0, c.message->data(),
                                            static_cast<DWORD>(c.message->size()), decoded.data(),
                                            &size, &signer));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), text);
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(Bytes(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded),
              pki_->LeafDer());
    CertFreeCertificateContext(signer);
  }
  // A parameter block of another size is refused before anything is read.
  CRYPT_VERIFY_MESSAGE_PARA bad;
  bad.cbSize = 20;
  bad.dwMsgAndCertEncodingType = kEncoding;
  DWORD size = 0;
  EXPECT_FALSE(CryptVerifyMessageSignature(&bad, 0, der.data(), static_cast<DWORD>(der.size()),
                                           nullptr, &size, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(CryptMsgTest, HashPublicKeyInfoGivesTheDigestsOpensslComputes) {
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(kEncoding, pki_->LeafDer().data(),
                                                     static_cast<DWORD>(pki_->LeafDer().size()));
  ASSERT_NE(leaf, nullptr);
  const auto f = [&](const char* name) { return "'" + (pki_->folder() / name).string() + "'"; };
  // Writes the public key in the DER form found in a certificate, algorithm identifier included.
  // The expected digests cover that whole structure, not just the key bits.
  st::Run("openssl x509 -in " + f("leaf.pem") + " -pubkey -noout | openssl pkey -pubin -outform DER -out " +
          f("spki.der"));
  const struct {
    ALG_ID algorithm;
    const char* name;
  } cases[] = {{CALG_SHA1, "sha1"}, {CALG_MD5, "md5"}, {CALG_SHA_256, "sha256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Flat also fits a plain digest: the size query gives 20, 16 and 32 bytes for the three
    // algorithms.
    const Bytes digest = Flat([&](void* data, DWORD* size) {
      return CryptHashPublicKeyInfo(0, c.algorithm, 0, kEncoding,
                                    &leaf->pCertInfo->SubjectPublicKeyInfo,
                                    static_cast<BYTE*>(data), size);
    });
    // digest.bin is overwritten in each round and read back right away.
    st::Run(std::string("openssl dgst -") + c.name + " -binary -out " + f("digest.bin") + " " +
            f("spki.der"));
    EXPECT_EQ(digest, st::ReadFile(pki_->folder() / "digest.bin"));
  }
  DWORD size = 0;
  // An algorithm id other than the three above is refused, even when only the size is asked for.
  EXPECT_FALSE(CryptHashPublicKeyInfo(0, 0x8001, 0, kEncoding,
                                      &leaf->pCertInfo->SubjectPublicKeyInfo, nullptr, &size));
  CertFreeCertificateContext(leaf);
}

}  // namespace
}  // namespace platform::crypto
