// PKCS #12 blobs made by `openssl pkcs12 -export`, imported with their
// password and refused with another.
#include "platform/crypto/pfx.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/crypto/certificate_key.h"
#include "platform/crypto/key_container.h"
#include "platform/crypto/testing/signing.h"
#include "platform/crypto/tests/crypto_state_test.h"
#include "platform/crypto/wincrypt.h"

namespace platform::crypto {
namespace pfx_test {

namespace st = signing_testing;
using Bytes = std::vector<std::uint8_t>;

// Builds a small certificate chain for each test and offers the resulting blobs to the importer.
// The members hold the raw bytes, and the helpers find the client certificate, count key files and
// match a key to its certificate.
class PfxTest : public CryptoStateTest {
 protected:
  // The order matters: the root certificate signs the client's request, and only then can the
  // client certificate, its key and the root be packed together. The base SetUp comes first
  // because it provides the host root and takes the counts that TearDown compares.
  void SetUp() override {
    CryptoStateTest::SetUp();
    const auto dir = host_root() / "pfx";
    std::filesystem::create_directories(dir);
    auto f = [&](const char* name) { return (dir / name).string(); };
    st::Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + f("ca.key") + " -out " +
            f("ca.pem") + " -days 30 -subj '/CN=Pfx Root'");
    st::Run("openssl req -newkey rsa:2048 -nodes -keyout " + f("client.key") + " -out " +
            f("client.csr") + " -subj '/CN=Pfx Client'");
    st::Run("openssl x509 -req -in " + f("client.csr") + " -CA " + f("ca.pem") + " -CAkey " +
            f("ca.key") + " -CAcreateserial -days 30 -out " + f("client.pem"));
    st::Run("openssl x509 -in " + f("client.pem") + " -outform DER -out " + f("client.der"));
    // Extra options are added straight after "-export", so they must begin with a space, as "
    // -nomac" does. An empty password leaves "pass:" with nothing after it, which gives an empty
    // password and not a prompt.
    auto export_pfx = [&](const char* out, const std::string& pass, const char* options = "") {
      st::Run("openssl pkcs12 -export" + std::string(options) + " -in " + f("client.pem") +
              " -inkey " + f("client.key") + " -certfile " + f("ca.pem") +
              " -name 'Agent Cert' -passout pass:" + pass + " -out " + f(out));
      return st::ReadFile(dir / out);
    };
    pfx_ = export_pfx("client.pfx", "S3cret!");
    empty_pfx_ = export_pfx("empty.pfx", "");
    // Without a MAC only the encrypted contents can tell a wrong password.
    nomac_pfx_ = export_pfx("nomac.pfx", "S3cret!", " -nomac");
    client_der_ = st::ReadFile(dir / "client.der");
  }
  // The result points into the caller's vector and owns nothing, so the vector must outlive it and
  // must not be resized meanwhile. The non-const reference also keeps temporaries out.
  static CRYPT_DATA_BLOB Blob(Bytes& bytes) {
    return CRYPT_DATA_BLOB{static_cast<DWORD>(bytes.size()), bytes.data()};
  }
  std::size_t KeyFiles() const {
    // A folder that was never created sets the error code, and the count is then zero.
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(host_root() / "crypto" / "MachineKeys", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
  // The client certificate of an imported store (the one with a key).
  PCCERT_CONTEXT Client(HCERTSTORE store) {
    CRYPT_HASH_BLOB hash;
    // The hash blob borrows this local buffer, which has to live until the search returns.
    // Matching by SHA-1 picks the client and not the root, and the caller must free the context it
    // receives.
    Bytes sha1 = Sha1(client_der_);
    hash = CRYPT_HASH_BLOB{20, sha1.data()};
    return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash,
                                      nullptr);
  }
  static Bytes Sha1(const Bytes& data) {
    Bytes out(20);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha1(), nullptr);
    return out;
  }
  // A failed ASSERT leaves only this helper, and the calling test goes on. The key acquired here
  // belongs to the helper, which frees it.
  void ExpectKeyPairs(PCCERT_CONTEXT client) {
    EVP_PKEY* key = AcquireCertificatePrivateKey(client);
    ASSERT_NE(key, nullptr) << GetLastError();
    // d2i_X509 moves the pointer it is given past the bytes it reads, so it gets a copy and the
    // context's own pointer stays as it was.
    const unsigned char* p = client->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(client->cbCertEncoded));
    EXPECT_EQ(X509_check_private_key(x, key), 1);
    X509_free(x);
    EVP_PKEY_free(key);
  }

  Bytes pfx_, empty_pfx_, nomac_pfx_, client_der_;
};

TEST_F(PfxTest, RecognisesBlobsAndChecksPasswords) {
  Bytes text = {'M', 'I', 'I'};
  // This is one byte over the limit, the smallest size that must be refused for its length.
  Bytes huge(kMaxPfxSize + 1, 0x30);
  struct BlobCase {
    const char* name;
    Bytes* bytes;
    bool is_pfx;
  } blobs[] = {{"pfx", &pfx_, true},
               {"certificate", &client_der_, false},
               {"text", &text, false},
               {"too large", &huge, false}};
  for (const auto& c : blobs) {
    CRYPT_DATA_BLOB blob = Blob(*c.bytes);
    // Comparing with zero first turns any non-zero BOOL into true, so it can be matched against a
    // bool.
    EXPECT_EQ(PFXIsPFXBlob(&blob) != 0, c.is_pfx) << c.name;
  }

  // A null password and an empty one both open a blob exported with an empty password, but null
  // does not open one that has a password set. The rows also show that case counts, and that a
  // blob without a MAC is judged the same way.
  struct PasswordCase {
    const char* name;
    Bytes* pfx;
    const wchar_t* password;
    bool opens;
  } passwords[] = {
      {"its password", &pfx_, L"S3cret!", true},
      {"another case", &pfx_, L"s3cret!", false},
      {"none for a set one", &pfx_, nullptr, false},
      {"none for an empty one", &empty_pfx_, nullptr, true},
      {"empty for an empty one", &empty_pfx_, L"", true},
      {"one for an empty one", &empty_pfx_, L"x", false},
      {"its password without a MAC", &nomac_pfx_, L"S3cret!", true},
      {"another without a MAC", &nomac_pfx_, L"s3cret!", false},
  };
  for (const auto& c : passwords) {
    SCOPED_TRACE(c.name);
    CRYPT_DATA_BLOB blob = Blob(*c.pfx);
    EXPECT_EQ(PFXVerifyPassword(&blob, c.password, 0) != 0, c.opens);
    if (!c.opens) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD_CODE);
    }
  }
}

TEST_F(PfxTest, ImportWithoutPersistingKeepsTheKeyAsLongAsTheStore) {
  // Each pass expects the live count to be exactly one above the starting value, so the second
  // pass also proves that the first let its key container go.
  for (Bytes* bytes : {&pfx_, &nomac_pfx_}) {
    SCOPED_TRACE(bytes == &pfx_ ? "with a MAC" : "without a MAC");
    CRYPT_DATA_BLOB pfx = Blob(*bytes);
    EXPECT_EQ(PFXImportCertStore(&pfx, L"wrong", 0x8030), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD_CODE);

    HCERTSTORE store = PFXImportCertStore(
        &pfx, L"S3cret!",
        PKCS12_NO_PERSIST_KEY | CRYPT_MACHINE_KEYSET | PKCS12_INCLUDE_EXTENDED_PROPERTIES);
    ASSERT_NE(store, nullptr) << std::hex << GetLastError();
    std::size_t count = 0;
    // Each call frees the context passed in and returns the next one, so a loop that runs to null
    // leaves none open.
    for (PCCERT_CONTEXT at = nullptr; (at = CertEnumCertificatesInStore(store, at)) != nullptr;)
      ++count;
    EXPECT_EQ(count, 2u) << "the client and its authority";
    PCCERT_CONTEXT client = Client(store);
    ASSERT_NE(client, nullptr);
    ExpectKeyPairs(client);
    EXPECT_TRUE(CryptFindCertificateKeyProvInfo(client, CRYPT_FIND_MACHINE_KEYSET_FLAG, nullptr));
    EXPECT_EQ(KeyFiles(), 0u) << "nothing written";
    EXPECT_EQ(crypto_testing::LiveKeyContainerCount(), containers_ + 1);
    // The store closes first on purpose. The client context is still open and keeps the key
    // container alive until it is freed.
    CertCloseStore(store, 0);
    EXPECT_EQ(crypto_testing::LiveKeyContainerCount(), containers_ + 1) << "the context holds it";
    CertFreeCertificateContext(client);
  }
}

TEST_F(PfxTest, ImportIntoAMachineContainerKeepsTheKeyAndTheFriendlyName) {
  CRYPT_DATA_BLOB pfx = Blob(pfx_);
  // Without the machine flag or the no-persist flag the key would need a user container, so the
  // whole import fails.
  EXPECT_EQ(PFXImportCertStore(&pfx, L"S3cret!", PKCS12_INCLUDE_EXTENDED_PROPERTIES), nullptr)
      << "users keep no containers";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
  HCERTSTORE store = PFXImportCertStore(&pfx, L"S3cret!",
                                        CRYPT_MACHINE_KEYSET | PKCS12_INCLUDE_EXTENDED_PROPERTIES);
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT client = Client(store);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(KeyFiles(), 1u);
  // The first call asks for the size in bytes and the second fetches the value.
  DWORD size = 0;
  ASSERT_TRUE(
      CertGetCertificateContextProperty(client, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
  Bytes name(size);
  ASSERT_TRUE(
      CertGetCertificateContextProperty(client, CERT_FRIENDLY_NAME_PROP_ID, name.data(), &size));
  // The property is UTF-16 with the low byte first, whatever the size of wchar_t: ten characters
  // and a terminator make 22 bytes.
  EXPECT_EQ(name, Bytes({'A', 0,   'g', 0,   'e', 0,   'n', 0,   't', 0, ' ',
                         0,   'C', 0,   'e', 0,   'r', 0,   't', 0,   0, 0}));
  // The encoded bytes belong to the context, so they are copied before it is freed.
  const Bytes der(client->pbCertEncoded, client->pbCertEncoded + client->cbCertEncoded);
  CertFreeCertificateContext(client);
  CertCloseStore(store, 0);

  // The key outlives the store: a context made later finds it in its container.
  PCCERT_CONTEXT later =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  // The new context knows only the certificate, so this call has to find the container whose key
  // matches and attach it.
  ASSERT_TRUE(CryptFindCertificateKeyProvInfo(later, CRYPT_FIND_MACHINE_KEYSET_FLAG, nullptr));
  ExpectKeyPairs(later);
  CertFreeCertificateContext(later);

  CRYPT_DATA_BLOB empty = Blob(empty_pfx_);
  HCERTSTORE no_password = PFXImportCertStore(&empty, nullptr, 0x8030);
  EXPECT_NE(no_password, nullptr);
  CertCloseStore(no_password, 0);
}

TEST_F(PfxTest, ABlobAskingForTooManyRoundsIsRefusedBeforeAnyAreRun) {
  const unsigned char* p = pfx_.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx_.size()));
  ASSERT_NE(p12, nullptr);
  const ASN1_INTEGER* iterations = nullptr;
  // This returns a pointer into the parsed structure, so changing the integer through it changes
  // what is encoded next.
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
  ASSERT_NE(iterations, nullptr);
  ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(iterations), 2000000000L);
  // With a null output pointer i2d_PKCS12 allocates the buffer itself. The bytes are copied out
  // before OPENSSL_free releases it.
  unsigned char* out = nullptr;
  const int size = i2d_PKCS12(p12, &out);
  Bytes costly(out, out + size);
  OPENSSL_free(out);
  PKCS12_free(p12);

  CRYPT_DATA_BLOB blob = Blob(costly);
  EXPECT_EQ(PFXImportCertStore(&blob, L"S3cret!", 0x8030), nullptr);
  // The password is the right one, so bad data here, in place of a password error, shows that the
  // round count caused the refusal.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
  EXPECT_FALSE(PFXVerifyPassword(&blob, L"S3cret!", 0));
}

}  // namespace pfx_test
}  // namespace platform::crypto
