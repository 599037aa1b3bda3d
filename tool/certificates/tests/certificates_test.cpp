// The agent's certificates as the openssl command reads them: the authority,
// a TLS client certificate it issues, self-signed client certificates; their
// loading, base64 form, stores and pinning hash.
#include "tool/certificates/certificates.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/base/system_info.h"
#include "platform/base/time.h"
#include "platform/crypto/cert_create.h"
#include "platform/crypto/cert_name.h"
#include "platform/crypto/certificate_key.h"
#include "platform/crypto/key_container.h"
#include "platform/crypto/testing/signing.h"
#include "platform/crypto/tests/crypto_state_test.h"
#include "tool/system/error.h"
#include "tool/system/system_version.h"

namespace {

namespace pc = platform::crypto;
namespace st = platform::crypto::signing_testing;
using Bytes = std::vector<std::uint8_t>;
using certificates::PCCERT_CONTEXT;

constexpr DWORD kMachine = pc::CERT_SYSTEM_STORE_LOCAL_MACHINE;
constexpr const char* kUsages[] = {certificates::kServerAuthentication,
                                   certificates::kClientAuthentication};
constexpr const wchar_t* kSchannel = L"Microsoft RSA SChannel Cryptographic Provider";

struct ContextFree {
  void operator()(PCCERT_CONTEXT c) const { pc::CertFreeCertificateContext(c); }
};
using Context = std::unique_ptr<const pc::CERT_CONTEXT, ContextFree>;

Bytes Der(PCCERT_CONTEXT c) {
  return Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
}

Bytes ExtensionValue(PCCERT_CONTEXT c, const char* oid) {
  const pc::CERT_EXTENSION* e =
      pc::CertFindExtension(oid, c->pCertInfo->cExtension, c->pCertInfo->rgExtension);
  return e == nullptr ? Bytes() : Bytes(e->Value.pbData, e->Value.pbData + e->Value.cbData);
}

SYSTEMTIME AsSystemTime(FILETIME t) {
  return platform::FileTimeToSystemTime(platform::ToUint64(t)).value();
}

std::string Date(const SYSTEMTIME& t) {
  return std::to_string(t.wYear) + "-" + std::to_string(t.wMonth) + "-" + std::to_string(t.wDay) +
         " " + std::to_string(t.wHour) + ":" + std::to_string(t.wMinute) + ":" +
         std::to_string(t.wSecond);
}

void ExpectInOrder(const std::string& text, std::vector<std::string> parts) {
  std::size_t at = 0;
  for (const auto& part : parts) {
    const std::size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << text;
    at = found + part.size();
  }
}

// The error code and text a call throws.
template <class Call>
std::pair<DWORD, std::string> Thrown(Call call) {
  try {
    call();
  } catch (const error::win32exception& e) {
    EXPECT_STREQ(e.file(), "tool\\certificates\\certificates");
    return {e.code(), e.what()};
  }
  ADD_FAILURE() << "nothing thrown";
  return {0, {}};
}

class CertificatesTest : public pc::CryptoStateTest {
 protected:
  void TearDown() override {
    platform::SetClock(nullptr);
    CryptoStateTest::TearDown();
  }

  Context Authority() {
    return Context(
        certificates::create_authority(L"Project VELTA", L"CN=Project VELTA", 2048, kUsages, 2));
  }
  Context SelfSigned(const char* algorithm = pc::szOID_RSA_SHA256RSA) {
    return Context(certificates::create_self_signed(L"client", L"CN=Lumetrica Ostrel Agent",
                                                    algorithm, 2048, kUsages, 2));
  }
  Context Issue(PCCERT_CONTEXT issuer, std::vector<const wchar_t*> dns) {
    const char* usages[] = {certificates::kClientAuthentication,
                            certificates::kServerAuthentication};
    return Context(certificates::issue_certificate(kSchannel, pc::PROV_RSA_SCHANNEL, issuer,
                                                   L"CN=ovl", 2048, usages, 2, dns.data(),
                                                   static_cast<DWORD>(dns.size())));
  }

  std::filesystem::path File(const std::string& name) const { return host_root() / name; }

  // The openssl text of the certificate; also leaves "<file>.pem" beside it.
  std::string OpenSslText(PCCERT_CONTEXT c, const std::string& file) {
    st::WriteFile(File(file + ".der"), Der(c));
    st::Run("openssl x509 -inform DER -in " + File(file + ".der").string() + " -out " +
            File(file + ".pem").string());
    return st::Run("openssl x509 -inform DER -in " + File(file + ".der").string() +
                   " -noout -text");
  }

  std::string Verify(const std::string& ca, const std::string& file) {
    return st::Run("openssl verify -CAfile " + File(ca + ".pem").string() + " " +
                   File(file + ".pem").string());
  }

  std::size_t MachineContainers() const {
    const auto folder = host_root() / "crypto" / "MachineKeys";
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
  }
};

TEST_F(CertificatesTest, TheAuthorityIsACriticalCaSignedWithSha512ForTwentyYears) {
  const SYSTEMTIME created{2025, 6, 0, 19, 12, 38, 3, 0};
  platform::SetClock(
      std::make_shared<platform::ManualClock>(platform::SystemTimeToFileTime(created).value()));
  Context authority = Authority();
  ASSERT_NE(authority, nullptr);
  platform::SetClock(nullptr);

  // The five extensions in their order, basic constraints alone critical.
  ExpectInOrder(OpenSslText(authority.get(), "ca"),
                {"Signature Algorithm: sha512WithRSAEncryption", "Issuer: CN = Project VELTA",
                 "Not Before: Jun 19 12:38:03 2025 GMT", "Not After : Jun 19 12:38:03 2045 GMT",
                 "Subject: CN = Project VELTA", "Public-Key: (2048 bit)",
                 "X509v3 Extended Key Usage: \n"
                 "                TLS Web Server Authentication, TLS Web Client Authentication",
                 "2.5.29.2: \n", "X509v3 Key Usage: \n                Certificate Sign",
                 "X509v3 Basic Constraints: critical\n                CA:TRUE\n", "2.5.29.1: \n",
                 "Signature Algorithm: sha512WithRSAEncryption"});
  EXPECT_EQ(authority->pCertInfo->cExtension, 5u);
  for (DWORD i = 0; i < authority->pCertInfo->cExtension; ++i) {
    const auto& e = authority->pCertInfo->rgExtension[i];
    EXPECT_EQ(e.fCritical != 0, std::string(e.pszObjId) == pc::szOID_BASIC_CONSTRAINTS2)
        << e.pszObjId;
  }
  EXPECT_NE(Verify("ca", "ca").find("ca.pem: OK"), std::string::npos);

  // The key-provider property names the container and its signature key.
  DWORD size = 0;
  ASSERT_TRUE(pc::CertGetCertificateContextProperty(authority.get(), pc::CERT_KEY_PROV_INFO_PROP_ID,
                                                    nullptr, &size));
  std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
  ASSERT_TRUE(pc::CertGetCertificateContextProperty(authority.get(), pc::CERT_KEY_PROV_INFO_PROP_ID,
                                                    buffer.data(), &size));
  const auto* info = reinterpret_cast<const pc::CRYPT_KEY_PROV_INFO*>(buffer.data());
  EXPECT_STREQ(info->pwszContainerName, L"Project VELTA");
  EXPECT_STREQ(info->pwszProvName, L"Microsoft Enhanced Cryptographic Provider v1.0");
  EXPECT_EQ(info->dwProvType, pc::PROV_RSA_FULL);
  EXPECT_EQ(info->dwFlags, 1u);
  EXPECT_EQ(info->dwKeySpec, pc::AT_SIGNATURE);
  EXPECT_EQ(certificates::private_key_error(authority.get()), 0u);

  // A second authority of the same name opens the container the first made.
  Context again = Authority();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(MachineContainers(), 1u);
  EXPECT_NE(Der(again.get()), Der(authority.get()));
}

TEST_F(CertificatesTest, AnIssuedCertificateCarriesItsNamesForAYearAndVerifiesUnderTheAuthority) {
  Context authority = Authority();
  ASSERT_NE(authority, nullptr);
  const std::wstring dns_name = winapi::get_computer_name(platform::ComputerNameDnsFullyQualified);
  Context issued = Issue(authority.get(), {L"ovl", dns_name.c_str()});
  ASSERT_NE(issued, nullptr);

  OpenSslText(authority.get(), "ca");
  const SYSTEMTIME from = AsSystemTime(issued->pCertInfo->NotBefore);
  SYSTEMTIME to = from;
  to.wYear = static_cast<WORD>(to.wYear + 1);
  EXPECT_EQ(Date(AsSystemTime(issued->pCertInfo->NotAfter)), Date(to));
  std::string narrow_dns(dns_name.begin(), dns_name.end());
  ExpectInOrder(OpenSslText(issued.get(), "issued"),
                {"Signature Algorithm: sha512WithRSAEncryption", "Issuer: CN = Project VELTA",
                 "Subject: CN = ovl",
                 "X509v3 Extended Key Usage: \n"
                 "                TLS Web Client Authentication, TLS Web Server Authentication",
                 "2.5.29.1: \n",
                 "X509v3 Subject Alternative Name: \n                DNS:ovl, DNS:" + narrow_dns});
  EXPECT_EQ(issued->pCertInfo->cExtension, 3u);
  EXPECT_EQ(ExtensionValue(issued.get(), pc::szOID_AUTHORITY_KEY_IDENTIFIER),
            ExtensionValue(authority.get(), pc::szOID_AUTHORITY_KEY_IDENTIFIER));
  EXPECT_NE(Verify("ca", "issued").find("issued.pem: OK"), std::string::npos);

  // Its key stays in the container named by the subject; openssl pkcs12
  // takes the pair that the TLS package would present.
  ASSERT_EQ(certificates::private_key_error(issued.get()), 0u);
  EVP_PKEY* key = pc::AcquireCertificatePrivateKey(issued.get());
  ASSERT_NE(key, nullptr);
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(File("issued.key").c_str(), "w"),
                                                  BIO_free);
    ASSERT_TRUE(PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr));
  }
  EVP_PKEY_free(key);
  st::Run("openssl pkcs12 -export -passout pass:x -in " + File("issued.pem").string() + " -inkey " +
          File("issued.key").string() + " -out " + File("issued.pfx").string());
  EXPECT_NE(
      st::Run("openssl pkcs12 -in " + File("issued.pfx").string() + " -passin pass:x -nokeys -info")
          .find("subject=CN = ovl"),
      std::string::npos);

  // Deleting the container takes the key with it; a missing one is no error.
  EXPECT_EQ(certificates::delete_key_container(L"ovl"), 0u);
  EXPECT_EQ(certificates::private_key_error(issued.get()), static_cast<DWORD>(pc::NTE_NO_KEY));
  EXPECT_EQ(certificates::delete_key_container(L"never made"), 0u);
  EXPECT_EQ(MachineContainers(), 1u);  // the authority's
}

TEST_F(CertificatesTest, AnIssuerIsFoundByItsKeyAndRefusedWithoutAuthorityKeyIdentifier) {
  Context authority = Authority();
  ASSERT_NE(authority, nullptr);
  // The same certificate read back from its bytes has no key property yet.
  Context loaded(certificates::load_certificate(Der(authority.get())));
  ASSERT_NE(loaded, nullptr);
  Context issued = Issue(loaded.get(), {});
  ASSERT_NE(issued, nullptr);
  EXPECT_EQ(issued->pCertInfo->cExtension, 2u);  // no names, no alternative names
  OpenSslText(authority.get(), "ca");
  OpenSslText(issued.get(), "issued");
  EXPECT_NE(Verify("ca", "issued").find("issued.pem: OK"), std::string::npos);

  Context self = SelfSigned();
  ASSERT_NE(self, nullptr);
  const std::size_t containers = MachineContainers();
  EXPECT_EQ(Thrown([&] { Issue(self.get(), {L"ovl"}); }).first, pc::CRYPT_E_NOT_FOUND);
  EXPECT_EQ(MachineContainers(), containers);
}

TEST_F(CertificatesTest, SelfSignedCertificatesCarryBothUsagesTheAskedAlgorithmAndTheirKey) {
  const struct {
    const char* oid;
    const char* openssl_name;
  } cases[] = {{pc::szOID_RSA_SHA256RSA, "sha256WithRSAEncryption"},
               {pc::szOID_RSA_SHA1RSA, "sha1WithRSAEncryption"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oid);
    Context self = SelfSigned(c.oid);
    ASSERT_NE(self, nullptr);
    ExpectInOrder(OpenSslText(self.get(), "self"),
                  {std::string("Signature Algorithm: ") + c.openssl_name,
                   "Issuer: CN = Lumetrica Ostrel Agent", "Subject: CN = Lumetrica Ostrel Agent",
                   "X509v3 Extended Key Usage: \n"
                   "                TLS Web Server Authentication, TLS Web Client Authentication",
                   "2.5.29.2: \n",
                   "X509v3 Key Usage: \n"
                   "                Digital Signature, Key Encipherment, Data Encipherment"});
    EXPECT_EQ(self->pCertInfo->cExtension, 3u);
    for (DWORD i = 0; i < self->pCertInfo->cExtension; ++i)
      EXPECT_FALSE(self->pCertInfo->rgExtension[i].fCritical);
    SYSTEMTIME to = AsSystemTime(self->pCertInfo->NotBefore);
    to.wYear = static_cast<WORD>(to.wYear + 20);
    EXPECT_EQ(Date(AsSystemTime(self->pCertInfo->NotAfter)), Date(to));
    EXPECT_NE(Verify("self", "self").find("self.pem: OK"), std::string::npos);
    EXPECT_EQ(certificates::private_key_error(self.get()), 0u);
    EVP_PKEY* key = pc::AcquireCertificatePrivateKey(self.get());
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);
  }
  EXPECT_EQ(MachineContainers(), 1u);
}

TEST_F(CertificatesTest, ValidityEndsOnTheSameMomentOrOnTheLastDayOfFebruary) {
  const struct {
    SYSTEMTIME now;
    const char* issued_end;
    const char* self_signed_end;
  } cases[] = {
      {{2026, 12, 0, 19, 12, 38, 3, 0}, "2027-12-19 12:38:3", "2046-12-19 12:38:3"},
      {{2028, 2, 0, 29, 23, 59, 59, 0}, "2029-2-28 23:59:59", "2048-2-29 23:59:59"},
      {{2080, 2, 0, 29, 0, 0, 0, 0}, "2081-2-28 0:0:0", "2100-2-28 0:0:0"},
  };
  auto clock = std::make_shared<platform::ManualClock>();
  platform::SetClock(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(Date(c.now));
    clock->Set(platform::SystemTimeToFileTime(c.now).value());
    Context authority = Authority();
    Context self = SelfSigned();
    ASSERT_NE(authority, nullptr);
    ASSERT_NE(self, nullptr);
    Context issued = Issue(authority.get(), {L"ovl"});
    ASSERT_NE(issued, nullptr);
    EXPECT_EQ(Date(AsSystemTime(issued->pCertInfo->NotBefore)), Date(c.now));
    EXPECT_EQ(Date(AsSystemTime(issued->pCertInfo->NotAfter)), c.issued_end);
    EXPECT_EQ(Date(AsSystemTime(self->pCertInfo->NotAfter)), c.self_signed_end);
    EXPECT_EQ(Date(AsSystemTime(authority->pCertInfo->NotAfter)), c.self_signed_end);
  }
  certificates::delete_key_container(L"ovl");
}

TEST_F(CertificatesTest, DerPemAndBareBase64LoadAsTheSameCertificateAndOtherBytesAsNone) {
  Context self = SelfSigned();
  ASSERT_NE(self, nullptr);
  const Bytes der = Der(self.get());
  const Bytes base64 = certificates::to_base64(self.get());
  ASSERT_FALSE(base64.empty());
  EXPECT_NE(base64.back(), 0);
  OpenSslText(self.get(), "self");
  const Bytes pem = st::ReadFile(File("self.pem"));
  // What callers store: our base64 between the PEM lines, which openssl reads.
  std::string wrapped = "-----BEGIN CERTIFICATE-----\n" +
                        std::string(base64.begin(), base64.end()) + "-----END CERTIFICATE-----\n";
  st::WriteFile(File("ours.pem"), Bytes(wrapped.begin(), wrapped.end()));
  st::Run("openssl x509 -in " + File("ours.pem").string() + " -outform DER -out " +
          File("ours.der").string());
  EXPECT_EQ(st::ReadFile(File("ours.der")), der);

  for (const Bytes& form : {der, base64, pem, Bytes(wrapped.begin(), wrapped.end())}) {
    Context loaded(certificates::load_certificate(form));
    ASSERT_NE(loaded, nullptr) << std::string(form.begin(), form.end());
    EXPECT_EQ(Der(loaded.get()), der);
  }
  const std::string text = "not a certificate at all";
  const Bytes refused[] = {
      Bytes(),
      Bytes(text.begin(), text.end()),
      Bytes(der.begin(), der.end() - 1),           // cut DER
      Bytes(base64.begin(), base64.begin() + 40),  // base64 of a part
      Bytes{'M', 'I', 'I'},                        // looks like base64 of DER, too short
      Bytes(der.size(), 0x30),
  };
  for (const Bytes& bytes : refused) {
    EXPECT_EQ(certificates::load_certificate(bytes), nullptr)
        << std::string(bytes.begin(), bytes.end());
  }
  // A range that ends before the rest of a text is read only up to its end.
  const std::string longer = std::string(base64.begin(), base64.end()) + "garbage";
  Context exact(certificates::load_certificate(
      std::span(reinterpret_cast<const std::uint8_t*>(longer.data()), base64.size())));
  EXPECT_NE(exact, nullptr);

  EXPECT_EQ(Thrown([] { certificates::to_base64(nullptr); }).first, ERROR_INVALID_PARAMETER);
}

TEST_F(CertificatesTest, ThePublicKeyHashIsTheSha1OpenSslComputesAndFollowsTheKey) {
  Context self = SelfSigned();
  ASSERT_NE(self, nullptr);
  const Bytes hash = certificates::public_key_hash(self.get());
  ASSERT_EQ(hash.size(), 20u);
  OpenSslText(self.get(), "self");
  const std::string peer = st::Run("openssl x509 -in " + File("self.pem").string() +
                                   " -noout -pubkey | openssl pkey -pubin -outform DER | sha1sum");
  std::string hex;
  for (std::uint8_t b : hash) {
    const char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  EXPECT_EQ(peer.substr(0, 40), hex);

  // Another certificate of the same key hashes alike; one of another key not.
  pc::CRYPT_KEY_PROV_INFO key_info;
  key_info.pwszContainerName = const_cast<wchar_t*>(L"client");
  key_info.pwszProvName = const_cast<wchar_t*>(L"Microsoft Enhanced Cryptographic Provider v1.0");
  key_info.dwProvType = pc::PROV_RSA_FULL;
  key_info.dwFlags = pc::CRYPT_MACHINE_KEYSET;
  key_info.dwKeySpec = pc::AT_KEYEXCHANGE;
  BYTE other_name[64];
  DWORD other_size = sizeof(other_name);
  ASSERT_TRUE(pc::CertStrToNameW(pc::X509_ASN_ENCODING, L"CN=other", pc::CERT_X500_NAME_STR,
                                 nullptr, other_name, &other_size, nullptr));
  pc::CERT_NAME_BLOB name{other_size, other_name};
  Context same_key(pc::CertCreateSelfSignCertificate(0, &name, 0, &key_info, nullptr, nullptr,
                                                     nullptr, nullptr));
  ASSERT_NE(same_key, nullptr);
  EXPECT_NE(Der(same_key.get()), Der(self.get()));
  EXPECT_EQ(certificates::public_key_hash(same_key.get()), hash);
  Context authority = Authority();
  ASSERT_NE(authority, nullptr);
  EXPECT_NE(certificates::public_key_hash(authority.get()), hash);
}

TEST_F(CertificatesTest, StoresTakeFindAndDropCertificates) {
  Context authority = Authority();
  Context self = SelfSigned();
  ASSERT_NE(authority, nullptr);
  ASSERT_NE(self, nullptr);
  const auto find = [](const wchar_t* store, const wchar_t* subject) {
    return Context(
        certificates::find_in_store(store, kMachine, pc::CERT_FIND_SUBJECT_STR_W, subject));
  };
  EXPECT_EQ(find(L"ROOT", L"Project VELTA"), nullptr);

  // Twice into the default "ROOT" store: the second copy replaces the first.
  certificates::add_to_store(authority.get(), kMachine);
  certificates::add_encoded_to_root(authority.get(), kMachine);
  certificates::add_to_root_store(self.get(), kMachine, L"MY");
  std::size_t copies = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(host_root() / "certstore" / "LocalMachine" / "ROOT")) {
    copies += entry.path().extension() == ".cer";
  }
  EXPECT_EQ(copies, 1u);
  Context found = find(L"ROOT", L"project velta");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Der(found.get()), Der(authority.get()));
  EXPECT_EQ(find(L"ROOT", L"Ostrel"), nullptr);
  Context mine = find(L"MY", L"Ostrel");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(Der(mine.get()), Der(self.get()));
  // The key property travels with the certificate into the store.
  EXPECT_EQ(certificates::private_key_error(mine.get()), 0u);

  certificates::delete_certificate(found.release());
  EXPECT_EQ(find(L"ROOT", L"Project VELTA"), nullptr);

  // A read-only view of the store cannot lose it.
  pc::HCERTSTORE read_only = pc::CertOpenStore(pc::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                               kMachine | pc::CERT_STORE_READONLY_FLAG, L"MY");
  ASSERT_NE(read_only, nullptr);
  PCCERT_CONTEXT kept = pc::CertFindCertificateInStore(read_only, pc::X509_ASN_ENCODING, 0,
                                                       pc::CERT_FIND_ANY, nullptr, nullptr);
  pc::CertCloseStore(read_only, 0);
  ASSERT_NE(kept, nullptr);

  const struct {
    const char* what;
    std::function<void()> call;
    DWORD code;
    const char* text;
  } failures[] = {
      {"delete null", [] { certificates::delete_certificate(nullptr); }, ERROR_INVALID_PARAMETER,
       ", certificate is nullptr"},
      {"delete read-only", [&] { certificates::delete_certificate(kept); }, pc::E_ACCESSDENIED_CODE,
       ", certificate was not removed"},
      {"open bad name", [&] { certificates::add_to_store(self.get(), kMachine, L"..\\ROOT"); },
       ERROR_INVALID_PARAMETER, ", Unable to open Local Machine System Store"},
      {"add read-only",
       [&] {
         certificates::add_to_store(self.get(), kMachine | pc::CERT_STORE_READONLY_FLAG, L"MY");
       },
       pc::E_ACCESSDENIED_CODE, ", Unable to add certificate to store"},
      {"add null", [] { certificates::add_to_store(nullptr, kMachine); }, ERROR_INVALID_HANDLE,
       ", Unable to add certificate to store"},
      {"find bad name",
       [] { certificates::find_in_store(L"a/b", kMachine, pc::CERT_FIND_ANY, nullptr); },
       ERROR_INVALID_PARAMETER, nullptr},
      {"hash null", [] { certificates::public_key_hash(nullptr); }, ERROR_INVALID_PARAMETER,
       nullptr},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    const auto [code, text] = Thrown(f.call);
    EXPECT_EQ(code, f.code);
    if (f.text != nullptr) {
      EXPECT_EQ(text.substr(text.size() - std::string(f.text).size()), f.text) << text;
    } else {
      EXPECT_EQ(text.find(", "), std::string::npos) << text;  // no message
    }
  }
  EXPECT_NE(find(L"MY", L"Ostrel"), nullptr);
  EXPECT_EQ(certificates::private_key_error(nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(CertificatesTest, AForeignCertificateHasNoPrivateKey) {
  st::Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + File("k.pem").string() +
          " -outform DER -out " + File("c.der").string() + " -days 1 -subj /CN=foreign");
  Context foreign(certificates::load_certificate(st::ReadFile(File("c.der"))));
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(certificates::private_key_error(foreign.get()), static_cast<DWORD>(pc::NTE_NO_KEY));
  EXPECT_EQ(Thrown([&] { Issue(foreign.get(), {}); }).first, static_cast<DWORD>(pc::NTE_NO_KEY));
}

}  // namespace
