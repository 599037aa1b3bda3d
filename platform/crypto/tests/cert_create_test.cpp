// Certificates made the way the agent makes them (an authority, a
// certificate it issues for TLS with DNS names, a self-signed client
// certificate), read back by the openssl command.
#include "platform/crypto/cert_create.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/crypto/cert_name.h"
#include "platform/crypto/certificate_key.h"
#include "platform/crypto/key_container.h"
#include "platform/crypto/testing/signing.h"
#include "platform/crypto/tests/crypto_state_test.h"

namespace platform::crypto {
namespace cert_create_test {

namespace st = signing_testing;
using Bytes = std::vector<std::uint8_t>;
constexpr DWORD kAsn = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Key lookups later compare or reopen by provider name, so creation and lookup share these
// constants.
constexpr const wchar_t* kEnhanced = L"Microsoft Enhanced Cryptographic Provider v1.0";
constexpr const wchar_t* kSchannel = L"Microsoft RSA SChannel Cryptographic Provider";
// 365 days in FILETIME units of 100 ns; one day is 864000000000 of them.
constexpr std::uint64_t kYear = 365ull * 864000000000ull;

// A size query, then the bytes.
template <class Call>
Bytes Sized(Call call) {
  // The callback must accept a null buffer as a size query. The second call may report fewer bytes
  // than the first, so the result is cut to what was really written.
  DWORD size = 0;
  EXPECT_TRUE(call(nullptr, &size));
  Bytes out(size);
  EXPECT_TRUE(call(out.data(), &size));
  out.resize(size);
  return out;
}

// `info` is untyped, so the caller must pass the structure that belongs to `type`; the compiler
// cannot catch a mismatch.
Bytes Encode(const char* type, const void* info) {
  return Sized([&](BYTE* out, DWORD* size) {
    return CryptEncodeObject(X509_ASN_ENCODING, type, info, out, size);
  });
}

// With the comma flag just commas separate name parts. The result is an encoded name, which
// callers wrap in a blob without copying, so it must outlive the certificate call.
Bytes Name(const wchar_t* text) {
  return Sized([&](BYTE* out, DWORD* size) {
    return CertStrToNameW(X509_ASN_ENCODING, text, CERT_X500_NAME_STR | CERT_NAME_STR_COMMA_FLAG,
                          nullptr, out, size, nullptr);
  });
}

// Buffers for flat outputs, aligned for the structures in them.
struct FlatBuffer {
  // The structure at the front holds pointers into the same block. Moving the vector keeps that
  // block in place, while a copy would still point into the first buffer.
  std::vector<std::max_align_t> storage;
  template <class T>
  T* As() {
    return reinterpret_cast<T*>(storage.data());
  }
};

FlatBuffer PublicKeyInfo(HCRYPTPROV prov, DWORD spec) {
  DWORD size = 0;
  EXPECT_TRUE(
      CryptExportPublicKeyInfoEx(prov, spec, kAsn, szOID_RSA_RSA, 0, nullptr, nullptr, &size));
  // Rounds up to whole elements and leaves at least one. With 32-byte elements, 300 bytes need 300
  // / 32 + 1 = 10.
  FlatBuffer buffer{std::vector<std::max_align_t>(size / sizeof(std::max_align_t) + 1)};
  EXPECT_TRUE(CryptExportPublicKeyInfoEx(prov, spec, kAsn, szOID_RSA_RSA, 0, nullptr,
                                         buffer.As<CERT_PUBLIC_KEY_INFO>(), &size));
  return buffer;
}

// Tries to create first and opens when the container is already there, so repeated calls with one
// name work. An error other than NTE_EXISTS counts as a test failure.
HCRYPTPROV OpenOrCreate(const wchar_t* name, const wchar_t* provider_name, DWORD type) {
  HCRYPTPROV prov = 0;
  if (CryptAcquireContextW(&prov, name, provider_name, type,
                           CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET)) {
    return prov;
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
  EXPECT_TRUE(CryptAcquireContextW(&prov, name, provider_name, type, CRYPT_MACHINE_KEYSET));
  return prov;
}

// A fresh key in a container's slot: the open provider, its public key and
// that key's SHA-1 (the key identifier).
struct ContainerKey {
  // The receiver owns this handle and has to release it; the structure has no destructor for it.
  HCRYPTPROV prov = 0;
  FlatBuffer public_key;
  Bytes key_id;
};

ContainerKey GenerateKey(const wchar_t* container, const wchar_t* provider_name, DWORD type,
                         DWORD spec) {
  ContainerKey out;
  out.prov = OpenOrCreate(container, provider_name, type);
  HCRYPTKEY key = 0;
  // The upper 16 bits of the flags carry the key length in bits, so 2048 becomes 0x08000000. An
  // existing key in that slot is replaced.
  EXPECT_TRUE(CryptGenKey(out.prov, spec, 2048u << 16, &key));
  // This closes just the handle. The key pair stays in the container, from which the next line
  // exports the public half.
  CryptDestroyKey(key);
  out.public_key = PublicKeyInfo(out.prov, spec);
  out.key_id = Sized([&](BYTE* hash, DWORD* size) {
    return CryptHashPublicKeyInfo(0, CALG_SHA1, 0, kAsn, out.public_key.As<CERT_PUBLIC_KEY_INFO>(),
                                  hash, size);
  });
  return out;
}

// Owns the identifier and the encoded value, since CERT_EXTENSION holds nothing but pointers to
// them.
struct Extension {
  std::string oid;
  bool critical;
  Bytes value;
};

// The result points into both `list` and `storage`, so neither may change or go away before the
// certificate is encoded. The list is not const because the structures want mutable pointers.
CERT_EXTENSIONS AsExtensions(std::vector<Extension>& list, std::vector<CERT_EXTENSION>* storage) {
  storage->clear();
  for (auto& e : list) {
    CERT_EXTENSION ext;
    ext.pszObjId = e.oid.data();
    ext.fCritical = e.critical;
    ext.Value = CRYPT_OBJID_BLOB{static_cast<DWORD>(e.value.size()), e.value.data()};
    storage->push_back(ext);
  }
  return CERT_EXTENSIONS{static_cast<DWORD>(storage->size()), storage->data()};
}

// The order of the identifiers is kept in the encoding, and the tests compare the order in which
// openssl prints them.
Bytes Usages(std::vector<const char*> oids) {
  CERT_ENHKEY_USAGE usage;
  usage.cUsageIdentifier = static_cast<DWORD>(oids.size());
  usage.rgpszUsageIdentifier = const_cast<char**>(oids.data());
  return Encode(szOID_ENHANCED_KEY_USAGE, &usage);
}

// Declares all eight bits as used and leaves it to the encoder to drop trailing zero bits: 0x04 is
// written as 03 02 02 04, with two unused bits.
Bytes KeyUsage(BYTE bits) {
  CRYPT_BIT_BLOB blob{1, &bits, 0};
  return Encode(szOID_KEY_USAGE, &blob);
}

// Takes the key identifier by non-const reference because the blob borrows its memory; nothing is
// kept after Encode returns.
Bytes KeyAttributes(Bytes& key_id, BYTE bits) {
  CERT_KEY_ATTRIBUTES_INFO attributes;
  attributes.KeyId = CRYPT_DATA_BLOB{static_cast<DWORD>(key_id.size()), key_id.data()};
  attributes.IntendedKeyUsage = CRYPT_BIT_BLOB{1, &bits, 0};
  return Encode(szOID_KEY_ATTRIBUTES, &attributes);
}

// The creating helpers return contexts that the test must free. They release their provider
// handles but leave the keys in the containers, where later lookups search for them.
class CertCreateTest : public CryptoStateTest {
 protected:
  // The authority: a signature key, five extensions (basic constraints
  // critical), SHA-512 with RSA, twenty years.
  PCCERT_CONTEXT CreateAuthority(const wchar_t* container, const wchar_t* subject_text) {
    Bytes subject = Name(subject_text);
    ContainerKey generated = GenerateKey(container, kEnhanced, PROV_RSA_FULL, AT_SIGNATURE);
    const HCRYPTPROV prov = generated.prov;
    FlatBuffer& public_key = generated.public_key;
    Bytes& key_id = generated.key_id;
    // The same serial number and name go into the authority key identifier and the certificate
    // itself, so the extension names this very certificate. Issue later copies that extension into
    // what it issues.
    Bytes serial(16);
    EXPECT_TRUE(CryptGenRandom(prov, 16, serial.data()));
    CERT_AUTHORITY_KEY_ID_INFO authority;
    authority.KeyId = CRYPT_DATA_BLOB{static_cast<DWORD>(key_id.size()), key_id.data()};
    authority.CertIssuer = CERT_NAME_BLOB{static_cast<DWORD>(subject.size()), subject.data()};
    authority.CertSerialNumber = CRYPT_INTEGER_BLOB{16, serial.data()};
    CERT_BASIC_CONSTRAINTS2_INFO constraints;
    constraints.fCA = 1;
    std::vector<Extension> list = {
        {szOID_ENHANCED_KEY_USAGE, false, Usages({"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"})},
        {szOID_KEY_ATTRIBUTES, false, KeyAttributes(key_id, CERT_KEY_CERT_SIGN_KEY_USAGE)},
        {szOID_KEY_USAGE, false, KeyUsage(CERT_KEY_CERT_SIGN_KEY_USAGE)},
        {szOID_BASIC_CONSTRAINTS2, true, Encode(szOID_BASIC_CONSTRAINTS2, &constraints)},
        {szOID_AUTHORITY_KEY_IDENTIFIER, false, Encode(szOID_AUTHORITY_KEY_IDENTIFIER, &authority)},
    };
    std::vector<CERT_EXTENSION> storage;
    const CERT_EXTENSIONS extensions = AsExtensions(list, &storage);
    CERT_INFO info;
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    info.dwVersion = 2;
    info.SerialNumber = CRYPT_INTEGER_BLOB{16, serial.data()};
    info.SignatureAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_SHA512RSA);
    // An equal issuer and subject, with the signature made by the certificate's own key, make this
    // a self-signed root.
    info.Issuer = info.Subject = CERT_NAME_BLOB{static_cast<DWORD>(subject.size()), subject.data()};
    const std::uint64_t now = GetSystemTimeAsFileTime();
    info.NotBefore = ToFileTime(now);
    info.NotAfter = ToFileTime(now + 20 * kYear);
    // A shallow copy whose pointers still lead into `public_key`, which therefore has to live
    // until the encoding is done.
    info.SubjectPublicKeyInfo = *public_key.As<CERT_PUBLIC_KEY_INFO>();
    info.cExtension = extensions.cExtension;
    info.rgExtension = extensions.rgExtension;
    const Bytes der = Sized([&](BYTE* out, DWORD* size) {
      return CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, kAsn, X509_CERT_TO_BE_SIGNED, &info,
                                           &info.SignatureAlgorithm, nullptr, out, size);
    });
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(kAsn, der.data(), static_cast<DWORD>(der.size()));
    EXPECT_NE(context, nullptr);
    // Records on the context where the private key lives. Issue reads this property to reopen the
    // container, so an authority without it could not sign.
    CRYPT_KEY_PROV_INFO key_info;
    key_info.pwszContainerName = const_cast<wchar_t*>(container);
    key_info.pwszProvName = const_cast<wchar_t*>(kEnhanced);
    key_info.dwProvType = PROV_RSA_FULL;
    key_info.dwFlags = 1;
    key_info.dwKeySpec = AT_SIGNATURE;
    EXPECT_TRUE(
        CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &key_info));
    // The key remains in its container after this, so signing with the authority later needs just
    // the recorded names.
    CryptReleaseContext(prov, 0);
    return context;
  }

  // A certificate the authority issues: an exchange key in the subject's own
  // container, the authority's key identifier carried over, DNS names.
  PCCERT_CONTEXT Issue(PCCERT_CONTEXT issuer, const wchar_t* subject_text,
                       std::vector<const wchar_t*> dns) {
    // Requires an issuer from CreateAuthority, which stores the key property that is queried here.
    DWORD size = 0;
    EXPECT_TRUE(
        CertGetCertificateContextProperty(issuer, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    // The container and provider names point into this buffer, so it has to stay alive as long as
    // `key_info` is used.
    FlatBuffer issuer_key{std::vector<std::max_align_t>(size / sizeof(std::max_align_t) + 1)};
    EXPECT_TRUE(CertGetCertificateContextProperty(issuer, CERT_KEY_PROV_INFO_PROP_ID,
                                                  issuer_key.As<void>(), &size));
    const auto* key_info = issuer_key.As<CRYPT_KEY_PROV_INFO>();
    HCRYPTPROV issuer_prov = 0;
    EXPECT_TRUE(CryptAcquireContextW(&issuer_prov, key_info->pwszContainerName,
                                     key_info->pwszProvName, key_info->dwProvType,
                                     CRYPT_MACHINE_KEYSET));
    // The subject text doubles as the container name, so "CN=ovl" is also the container that the
    // test expects to find.
    ContainerKey generated =
        GenerateKey(subject_text, kSchannel, PROV_RSA_SCHANNEL, AT_KEYEXCHANGE);
    const HCRYPTPROV prov = generated.prov;
    Bytes subject = Name(subject_text);
    FlatBuffer& public_key = generated.public_key;
    const CERT_INFO& from = *issuer->pCertInfo;
    const CERT_EXTENSION* authority =
        CertFindExtension(szOID_AUTHORITY_KEY_IDENTIFIER, from.cExtension, from.rgExtension);
    EXPECT_NE(authority, nullptr);
    std::vector<CERT_ALT_NAME_ENTRY> entries;
    for (const wchar_t* name : dns) {
      CERT_ALT_NAME_ENTRY entry;
      entry.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
      entry.pwszDNSName = const_cast<wchar_t*>(name);
      entries.push_back(entry);
    }
    // Built after the loop, because growing the vector can move its elements and would leave an
    // earlier pointer dangling.
    CERT_ALT_NAME_INFO alt{static_cast<DWORD>(entries.size()), entries.data()};
    std::vector<Extension> list = {
        {szOID_ENHANCED_KEY_USAGE, false, Usages({"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1"})},
        {szOID_AUTHORITY_KEY_IDENTIFIER, false,
         Bytes(authority->Value.pbData, authority->Value.pbData + authority->Value.cbData)},
        {szOID_SUBJECT_ALT_NAME2, false, Encode(X509_ALTERNATE_NAME, &alt)},
    };
    std::vector<CERT_EXTENSION> storage;
    const CERT_EXTENSIONS extensions = AsExtensions(list, &storage);
    // Serial bytes are little-endian, so back() is the most significant one. Forcing its top bit
    // makes each run cover the case where the encoder must put a zero byte in front.
    Bytes serial(16);
    EXPECT_TRUE(CryptGenRandom(prov, 16, serial.data()));
    serial.back() |= 0x80;  // a top bit set still gives a positive serial number
    CERT_INFO info;
    info.dwVersion = 2;
    info.SerialNumber = CRYPT_INTEGER_BLOB{16, serial.data()};
    info.SignatureAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_SHA512RSA);
    // Borrowed from the issuer's context, which must stay open until the certificate is encoded.
    // Using the same encoded name lets a verifier match the issuer.
    info.Issuer = from.Subject;
    info.Subject = CERT_NAME_BLOB{static_cast<DWORD>(subject.size()), subject.data()};
    const std::uint64_t now = GetSystemTimeAsFileTime();
    info.NotBefore = ToFileTime(now);
    info.NotAfter = ToFileTime(now + kYear);
    info.SubjectPublicKeyInfo = *public_key.As<CERT_PUBLIC_KEY_INFO>();
    info.cExtension = extensions.cExtension;
    info.rgExtension = extensions.rgExtension;
    const Bytes der = Sized([&](BYTE* out, DWORD* out_size) {
      // Signs with the authority's provider and key slot. The subject's own provider supplied just
      // the public key and the random serial number.
      return CryptSignAndEncodeCertificate(issuer_prov, key_info->dwKeySpec, kAsn,
                                           X509_CERT_TO_BE_SIGNED, &info, &info.SignatureAlgorithm,
                                           nullptr, out, out_size);
    });
    CryptReleaseContext(prov, 0);
    CryptReleaseContext(issuer_prov, 0);
    // The new context has no key property, and the first test relies on this when it expects
    // AcquireCertificatePrivateKey to fail at first.
    return CertCreateCertificateContext(kAsn, der.data(), static_cast<DWORD>(der.size()));
  }

  PCCERT_CONTEXT CreateSelfSigned(const wchar_t* container, const wchar_t* subject_text,
                                  const char* algorithm_oid) {
    Bytes subject = Name(subject_text);
    ContainerKey generated = GenerateKey(container, kEnhanced, PROV_RSA_FULL, AT_KEYEXCHANGE);
    const HCRYPTPROV prov = generated.prov;
    Bytes& key_id = generated.key_id;
    // The three usages make 0xB0. It fits one byte, as both helpers below need.
    constexpr BYTE kUsage = CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE |
                            CERT_DATA_ENCIPHERMENT_KEY_USAGE;
    std::vector<Extension> list = {
        {szOID_ENHANCED_KEY_USAGE, false, Usages({"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2"})},
        {szOID_KEY_ATTRIBUTES, false, KeyAttributes(key_id, kUsage)},
        {szOID_KEY_USAGE, false, KeyUsage(kUsage)},
    };
    std::vector<CERT_EXTENSION> storage;
    const CERT_EXTENSIONS extensions = AsExtensions(list, &storage);
    // Tells the call where the signing key lives; container, provider, type and slot must match
    // those GenerateKey has just used.
    CRYPT_KEY_PROV_INFO key_info;
    key_info.pwszContainerName = const_cast<wchar_t*>(container);
    key_info.pwszProvName = const_cast<wchar_t*>(kEnhanced);
    key_info.dwProvType = PROV_RSA_FULL;
    key_info.dwFlags = 5;
    key_info.dwKeySpec = AT_KEYEXCHANGE;
    CRYPT_ALGORITHM_IDENTIFIER algorithm;
    algorithm.pszObjId = const_cast<char*>(algorithm_oid);
    const SYSTEMTIME start = GetSystemTime();
    // Moves the calendar year, so the end falls on the same day twenty years on, whereas the other
    // helpers add multiples of 365 days.
    SYSTEMTIME end = start;
    end.wYear = static_cast<WORD>(end.wYear + 20);
    CERT_NAME_BLOB name{static_cast<DWORD>(subject.size()), subject.data()};
    PCCERT_CONTEXT context = CertCreateSelfSignCertificate(prov, &name, 0, &key_info, &algorithm,
                                                           &start, &end, &extensions);
    CryptReleaseContext(prov, 0);
    return context;
  }

  // Also leaves `file`.der and `file`.pem in the host root. The verify commands in the tests read
  // the .pem, so this has to run before them, and a repeated name overwrites the earlier pair.
  std::string OpenSslText(PCCERT_CONTEXT context, const std::string& file) {
    const auto der = host_root() / (file + ".der");
    st::WriteFile(der,
                  Bytes(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded));
    st::Run("openssl x509 -inform DER -in " + der.string() + " -out " +
            (host_root() / (file + ".pem")).string());
    return st::Run("openssl x509 -inform DER -in " + der.string() + " -noout -text -enddate");
  }
};

// Gives the end of a date as openssl prints it. A tm_year of 126 with 20 years ahead becomes "2046
// GMT".
std::string Year(int from_now) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return std::to_string(tm.tm_year + 1900 + from_now) + " GMT";
}

// Looks for each part on its own, so order is not checked. EXPECT lets one run report all missing
// parts, together with the full text.
void ExpectAll(const std::string& text, std::vector<std::string> parts) {
  for (const auto& part : parts)
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// Follows one authority and one issued certificate through openssl's view of them, chain
// verification and the search for the private key. The later steps need the files and properties
// left by the earlier ones.
TEST_F(CertCreateTest, AnAuthorityIssuesATlsCertificateThatOpenSslVerifies) {
  PCCERT_CONTEXT authority = CreateAuthority(L"Project VELTA", L"CN=Project VELTA");
  ASSERT_NE(authority, nullptr);
  PCCERT_CONTEXT issued = Issue(authority, L"CN=ovl", {L"ovl", L"host.corp.example"});
  ASSERT_NE(issued, nullptr);

  const std::string ca = OpenSslText(authority, "ca");
  // The line breaks and indentation are part of the match, which ties each value to the heading
  // above it.
  ExpectAll(ca, {"Signature Algorithm: sha512WithRSAEncryption", "Subject: CN = Project VELTA",
                 "Issuer: CN = Project VELTA", "Public-Key: (2048 bit)",
                 "X509v3 Extended Key Usage: \n"
                 "                TLS Web Server Authentication, TLS Web Client Authentication",
                 "X509v3 Key Usage: \n                Certificate Sign",
                 "X509v3 Basic Constraints: critical\n                CA:TRUE",
                 "2.5.29.2: ", "2.5.29.1: ", "notAfter=", Year(20)});
  const std::string leaf = OpenSslText(issued, "issued");
  ExpectAll(
      leaf,
      {"Signature Algorithm: sha512WithRSAEncryption", "Subject: CN = ovl",
       "Issuer: CN = Project VELTA",
       "X509v3 Subject Alternative Name: \n                DNS:ovl, DNS:host.corp.example",
       "TLS Web Client Authentication, TLS Web Server Authentication", "2.5.29.1: ", Year(1)});
  // openssl marks a serial number this way when its leading bit is set, which would happen here if
  // the encoder left out the zero byte.
  EXPECT_EQ(leaf.find("(Negative)"), std::string::npos) << leaf;
  // The authority key identifier is the issuer's own, byte for byte.
  const CERT_EXTENSION* from =
      CertFindExtension(szOID_AUTHORITY_KEY_IDENTIFIER, authority->pCertInfo->cExtension,
                        authority->pCertInfo->rgExtension);
  const CERT_EXTENSION* carried =
      CertFindExtension(szOID_AUTHORITY_KEY_IDENTIFIER, issued->pCertInfo->cExtension,
                        issued->pCertInfo->rgExtension);
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(Bytes(carried->Value.pbData, carried->Value.pbData + carried->Value.cbData),
            Bytes(from->Value.pbData, from->Value.pbData + from->Value.cbData));

  const std::string verdict =
      st::Run("openssl verify -CAfile " + (host_root() / "ca.pem").string() + " " +
              (host_root() / "issued.pem").string());
  EXPECT_NE(verdict.find("issued.pem: OK"), std::string::npos) << verdict;

  // The issued certificate's key is found in the subject's container, and
  // handed to TLS through the property that finding sets.
  EXPECT_EQ(AcquireCertificatePrivateKey(issued), nullptr);
  // Read directly after the failing call, before another call can replace the error.
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);
  // The search goes through the machine's containers for the matching key and stores its place on
  // the context. That stored property makes the second AcquireCertificatePrivateKey succeed.
  ASSERT_TRUE(CryptFindCertificateKeyProvInfo(issued, CRYPT_FIND_MACHINE_KEYSET_FLAG, nullptr));
  DWORD size = 0;
  ASSERT_TRUE(
      CertGetCertificateContextProperty(issued, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
  ASSERT_TRUE(
      CertGetCertificateContextProperty(issued, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
  const auto* found = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  // Issue never recorded these values on the context, so they show that the search found the right
  // container, provider and slot.
  EXPECT_STREQ(found->pwszContainerName, L"CN=ovl");
  EXPECT_STREQ(found->pwszProvName, kSchannel);
  EXPECT_EQ(found->dwProvType, PROV_RSA_SCHANNEL);
  EXPECT_EQ(found->dwKeySpec, AT_KEYEXCHANGE);
  EVP_PKEY* key = AcquireCertificatePrivateKey(issued);
  ASSERT_NE(key, nullptr);
  auto x509 = d2i_X509(nullptr, const_cast<const BYTE**>(&issued->pbCertEncoded),
                       static_cast<long>(issued->cbCertEncoded));
  ASSERT_NE(x509, nullptr);
  // Compares the public half of the found key with the one in the certificate, so a key from
  // another container would fail.
  EXPECT_EQ(X509_check_private_key(x509, key), 1);
  X509_free(x509);
  // The returned key belongs to the test, which frees it separately from the context.
  EVP_PKEY_free(key);

  // The authority's key pairs with the authority only.
  EXPECT_TRUE(CryptFindCertificateKeyProvInfo(authority, CRYPT_FIND_MACHINE_KEYSET_FLAG, nullptr));
  CertFreeCertificateContext(issued);
  CertFreeCertificateContext(authority);

  // A second authority in the same container reuses the container.
  PCCERT_CONTEXT again = CreateAuthority(L"Project VELTA", L"CN=Project VELTA");
  // The container outlived the released handles, so this call takes the NTE_EXISTS path in
  // OpenOrCreate.
  ASSERT_NE(again, nullptr);
  CertFreeCertificateContext(again);
}

TEST_F(CertCreateTest, SelfSignedCertificatesCarryTheAskedAlgorithmAndTheirKey) {
  struct Case {
    const char* oid;
    const char* openssl_name;
  } cases[] = {{szOID_RSA_SHA256RSA, "sha256WithRSAEncryption"},
               {szOID_RSA_SHA1RSA, "sha1WithRSAEncryption"}};
  for (const auto& c : cases) {
    // Both rounds use the container "client", so the second generates a new key over the first,
    // and the later checks must pair with the current one.
    PCCERT_CONTEXT self = CreateSelfSigned(L"client", L"CN=Lumetrica Ostrel Agent", c.oid);
    ASSERT_NE(self, nullptr);
    const std::string text = OpenSslText(self, "self");
    ExpectAll(text, {std::string("Signature Algorithm: ") + c.openssl_name,
                     "Subject: CN = Lumetrica Ostrel Agent", "Issuer: CN = Lumetrica Ostrel Agent",
                     "X509v3 Key Usage: \n                Digital Signature, Key Encipherment, "
                     "Data Encipherment",
                     "2.5.29.2: ", Year(20)});
    // The certificate is its own trust anchor, so the same file appears twice. It was written in
    // this round by OpenSslText.
    const std::string verdict =
        st::Run("openssl verify -CAfile " + (host_root() / "self.pem").string() + " " +
                (host_root() / "self.pem").string());
    EXPECT_NE(verdict.find(": OK"), std::string::npos) << verdict;
    EXPECT_TRUE(CryptFindCertificateKeyProvInfo(self, CRYPT_FIND_MACHINE_KEYSET_FLAG, nullptr));
    EVP_PKEY* key = AcquireCertificatePrivateKey(self);
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);
    CertFreeCertificateContext(self);
  }
  // Once its container is gone, nothing holds the key any more.
  HCRYPTPROV prov = 0;
  // Deleting a container leaves no usable handle in `prov`, so there is nothing to release
  // afterwards.
  ASSERT_TRUE(CryptAcquireContextW(&prov, L"client", kEnhanced, PROV_RSA_FULL,
                                   CRYPT_MACHINE_KEYSET | CRYPT_DELETEKEYSET));
  // Created while its container exists and orphaned by the deletion that follows, so the
  // certificate stays valid while its private key is gone.
  PCCERT_CONTEXT orphan = CreateSelfSigned(L"other", L"CN=x", szOID_RSA_SHA256RSA);
  ASSERT_TRUE(CryptAcquireContextW(&prov, L"other", kEnhanced, PROV_RSA_FULL,
                                   CRYPT_MACHINE_KEYSET | CRYPT_DELETEKEYSET));
  EXPECT_FALSE(CryptFindCertificateKeyProvInfo(orphan, CRYPT_FIND_MACHINE_KEYSET_FLAG, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
  // The error differs from the one for a context without a key property: this context still names
  // its container, but that container can no longer be opened.
  EXPECT_EQ(AcquireCertificatePrivateKey(orphan), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
  CertFreeCertificateContext(orphan);
}

TEST(CertEncodeTest, ExtensionsHaveTheirDerLayout) {
  BYTE cert_sign = CERT_KEY_CERT_SIGN_KEY_USAGE;
  // 0xB0 is 10110000 in binary. Its four trailing zeros are dropped, which gives the expected
  // bytes 03 02 04 B0.
  BYTE tls = 0xB0;
  CRYPT_BIT_BLOB usage_ca{1, &cert_sign, 0};
  CRYPT_BIT_BLOB usage_tls{1, &tls, 0};
  CERT_BASIC_CONSTRAINTS2_INFO ca;
  ca.fCA = 1;
  CERT_BASIC_CONSTRAINTS2_INFO limited;
  limited.fCA = 1;
  // The flag, not the value, decides whether a path length is written: `limited` gets 02 01 00 for
  // its zero, while `ca` ends after the boolean.
  limited.fPathLenConstraint = 1;
  limited.dwPathLenConstraint = 0;
  // Shared by two cases: the key attributes use both bytes, the authority identifier just the
  // first.
  BYTE key_id[] = {0x01, 0x02};
  CERT_KEY_ATTRIBUTES_INFO attributes;
  attributes.KeyId = CRYPT_DATA_BLOB{2, key_id};
  attributes.IntendedKeyUsage = usage_ca;
  BYTE empty_name[] = {0x30, 0x00};
  BYTE serial[] = {0x81};  // little-endian 0x81: positive, so a zero byte leads
  CERT_AUTHORITY_KEY_ID_INFO authority;
  authority.KeyId = CRYPT_DATA_BLOB{1, key_id};
  authority.CertIssuer = CERT_NAME_BLOB{2, empty_name};
  authority.CertSerialNumber = CRYPT_INTEGER_BLOB{1, serial};
  const char* oids[] = {"1.3.6.1.5.5.7.3.1"};
  CERT_ENHKEY_USAGE eku;
  eku.cUsageIdentifier = 1;
  eku.rgpszUsageIdentifier = const_cast<char**>(oids);
  CERT_ALT_NAME_ENTRY dns;
  dns.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
  dns.pwszDNSName = const_cast<wchar_t*>(L"a.b");
  // Points at `dns` without copying it, so the change to `dns` near the end of the test also
  // changes this list.
  CERT_ALT_NAME_INFO alt{1, &dns};
  // The expected bytes are written out by hand. In the authority case the length 0x0D is 3 bytes
  // of key identifier, 6 of issuer name and 4 of serial number.
  struct Case {
    const char* type;
    const void* info;
    Bytes der;
  } cases[] = {
      {szOID_KEY_USAGE, &usage_ca, {0x03, 0x02, 0x02, 0x04}},
      {X509_KEY_USAGE, &usage_tls, {0x03, 0x02, 0x04, 0xB0}},
      {szOID_BASIC_CONSTRAINTS2, &ca, {0x30, 0x03, 0x01, 0x01, 0xFF}},
      {szOID_BASIC_CONSTRAINTS2, &limited, {0x30, 0x06, 0x01, 0x01, 0xFF, 0x02, 0x01, 0x00}},
      {szOID_KEY_ATTRIBUTES,
       &attributes,
       {0x30, 0x08, 0x04, 0x02, 0x01, 0x02, 0x03, 0x02, 0x02, 0x04}},
      {szOID_AUTHORITY_KEY_IDENTIFIER,
       &authority,
       {0x30, 0x0D, 0x80, 0x01, 0x01, 0xA1, 0x04, 0xA4, 0x02, 0x30, 0x00, 0x82, 0x02, 0x00, 0x81}},
      {X509_ENHANCED_KEY_USAGE,
       &eku,
       {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}},
      {szOID_SUBJECT_ALT_NAME2, &alt, {0x30, 0x05, 0x82, 0x03, 'a', '.', 'b'}},
  };
  // Encode asks for the size before it fetches the bytes, so each row covers both kinds of call.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.type, c.info), c.der);

  // Two bytes are too few for the result 30 03 01 01 FF. The call must fail and still report the 5
  // bytes needed, so a caller can retry with a larger buffer.
  DWORD size = 2;
  BYTE small[2];
  EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, szOID_BASIC_CONSTRAINTS2, &ca, small, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);
  // An unknown type has to fail at the size query already, before a caller allocates anything.
  EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, "1.2.3.4", &ca, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  dns.dwAltNameChoice = 5;  // directory names are not written
  EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, szOID_SUBJECT_ALT_NAME2, &alt, nullptr, &size));
}

}  // namespace cert_create_test
}  // namespace platform::crypto
