#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dorran/dorran_log.h"
#include "dorran/orsaserverproxy.h"
#include "ipcclient/control_interface.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/wincrypt.h"
#include "platform/fs/file.h"
#include "platform/rpc/runtime.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/crypt/encryption.h"

namespace VELTA::Agents {
namespace {

struct MaskCase {
  const char* name;
  const char* reply;
  const char* logged;
};

class MaskPasswordsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskPasswordsTest, EveryPasswordTextBecomesOneStar) {
  const MaskCase& c = GetParam();
  const web::json::value reply = web::json::value::parse(c.reply);
  EXPECT_EQ(OrsaServerProxy::MaskPasswords(reply), c.logged);
}

// Objects serialise with their members sorted by name.
INSTANTIATE_TEST_SUITE_P(
    Replies, MaskPasswordsTest,
    ::testing::Values(
        MaskCase{"Plain", R"({"user":"u","password":"s3cret"})", R"({"password":"*","user":"u"})"},
        MaskCase{"Empty", R"({"password":""})", R"({"password":"*"})"},
        MaskCase{"EscapedQuoteInside", R"({"password":"a\"b\\\"c","x":1})",
                 R"({"password":"*","x":1})"},
        MaskCase{"EndsInBackslash", R"({"password":"a\\","p":"q"})", R"({"p":"q","password":"*"})"},
        MaskCase{"NestedAndInArrays",
                 R"({"tasks":[{"settings":{"runAs":{"password":"p1","user":"a"}}},)"
                 R"({"password":"p2"}],"proxy":{"password":"p3"}})",
                 R"({"proxy":{"password":"*"},"tasks":[{"settings":{"runAs":)"
                 R"({"password":"*","user":"a"}}},{"password":"*"}]})"},
        MaskCase{"NonTextValueUntouched", R"({"password":5,"passwordHint":"h"})",
                 R"({"password":5,"passwordHint":"h"})"},
        MaskCase{"NameInsideAValueIsNoMember", R"({"note":"\"password\":\"x\""})",
                 R"({"note":"\"password\":\"x\""})"},
        MaskCase{"NoPassword", R"([1,"two",{"a":null}])", R"([1,"two",{"a":null}])"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace VELTA::Agents

namespace VELTA::Agents {
namespace {

namespace cr = ControlRpc;
namespace pc = platform::crypto;
using Bytes = std::vector<std::uint8_t>;

class ProductKeyTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The channel is taken before any capture of it (taking it configures it).
    dorran::LogEnabled(200);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    server_ = std::make_unique<testing::ScriptedControlServer>();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\ProgramData\\Velta\\Data"), ERROR_SUCCESS);
    store_ = std::make_unique<BL::FileCryptKeyPairStore>(
        L"C:\\ProgramData\\Velta\\Data\\CryptKeyPairSettings.bin");
    service_ = std::make_unique<BL::CryptoProvider>(*store_);
    server_->Answer<cr::GetPrivateCryptoKeyForSettingsProtected>(
        0, cr::BytesArg{service_->GetProtectedPrivateKey()});
  }
  void TearDown() override {
    service_.reset();
    server_.reset();
    platform::rpc::testing::ResetRuntime();
    HostRootTest::TearDown();
  }

  std::vector<std::uint16_t> Procedures() const { return server_->procedures(); }

  std::unique_ptr<testing::ScriptedControlServer> server_;
  std::unique_ptr<BL::FileCryptKeyPairStore> store_;
  std::unique_ptr<BL::CryptoProvider> service_;
};

TEST_F(ProductKeyTest, DecryptsWhatTheMainServiceEncrypted) {
  const Bytes password = platform::Utf16LeEncode(L"pr0xy-pass");
  const Bytes encrypted = service_->Encrypt(tool::secure_buffer(password.data(), password.size()));
  const std::size_t live = pc::LiveCryptHandleCount();
  const tool::secure_buffer plain = DecryptByProductKey(encrypted);
  EXPECT_EQ(Bytes(plain.begin(), plain.end()), password);
  EXPECT_EQ(Procedures(),
            (std::vector<std::uint16_t>{cr::RegisterTrustedClient,
                                        cr::GetPrivateCryptoKeyForSettingsProtected}));
  // The key, its context and the client's RPC context are all let go.
  EXPECT_EQ(pc::LiveCryptHandleCount(), live);
  // The server runs the context down once it sees the connection go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server_->live_contexts() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(server_->live_contexts(), 0u);
}

TEST_F(ProductKeyTest, EmptyInputMakesNoCall) {
  EXPECT_TRUE(DecryptByProductKey({}).empty());
  EXPECT_TRUE(Procedures().empty());
}

TEST_F(ProductKeyTest, EachFailureGivesEmptyResultAndOneLine) {
  const Bytes password = platform::Utf16LeEncode(L"x");
  const Bytes encrypted = service_->Encrypt(tool::secure_buffer(password.data(), password.size()));
  struct Case {
    const char* name;
    std::function<void(testing::ScriptedControlServer&)> script;
    Bytes input;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"registration refused", [](auto& s) { s.template Answer<cr::RegisterTrustedClient>(5); },
       encrypted, "200 Cannot get public key from product: Unable to register RPC client"},
      {"key refused",
       [](auto& s) { s.template Answer<cr::GetPrivateCryptoKeyForSettingsProtected>(5); },
       encrypted, "200 Cannot get public key from product: Cant get private key buffer"},
      {"key not protected by this machine",
       [](auto& s) {
         s.template Answer<cr::GetPrivateCryptoKeyForSettingsProtected>(0, cr::BytesArg{{1, 2, 3}});
       },
       encrypted, "200 Cannot get public key from product: Cant unprotect private key's data"},
      {"ciphertext of another key", [](auto&) {}, Bytes(256, 0x5A),
       "200 Cant decrypt by product key. Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Answer<cr::RegisterTrustedClient>(0);
    server_->Answer<cr::GetPrivateCryptoKeyForSettingsProtected>(
        0, cr::BytesArg{service_->GetProtectedPrivateKey()});
    c.script(*server_);
    logging::testing::ScopedCapture log("dorran");
    EXPECT_TRUE(DecryptByProductKey(c.input).empty());
    EXPECT_EQ(log->Count(c.line), 1u);
    EXPECT_EQ(log->lines().size(), 1u);
  }
}

TEST_F(ProductKeyTest, EmptyUnprotectedKeyIsRefused) {
  Bytes protected_empty;
  ASSERT_TRUE(tool::crypt::dpapi::Protect({}, protected_empty, 0));
  server_->Answer<cr::GetPrivateCryptoKeyForSettingsProtected>(0, cr::BytesArg{protected_empty});
  try {
    LoadProductPrivateKey();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "key's buffer is empty");
  }
}

TEST_F(ProductKeyTest, LoadedKeyOutlivesItsContextHolder) {
  const std::size_t live = pc::LiveCryptHandleCount();
  {
    tool::crypt::crypt_key key = LoadProductPrivateKey();
    ASSERT_TRUE(key.initialized());
    // Context and key stay open, held by the key alone.
    EXPECT_EQ(pc::LiveCryptHandleCount(), live + 2);
    const Bytes plain = platform::Utf16LeEncode(L"abc");
    const Bytes encrypted = service_->Encrypt(tool::secure_buffer(plain.data(), plain.size()));
    const tool::secure_buffer back = tool::crypt::encryption::Decrypt(key, encrypted, true);
    EXPECT_EQ(Bytes(back.begin(), back.end()), plain);
  }
  EXPECT_EQ(pc::LiveCryptHandleCount(), live);
}

TEST(StateNames, TablesOfTheSynchronisationBodies) {
  const std::vector<std::pair<std::int32_t, std::wstring>> tasks = {
      {0, L"inactive"}, {1, L"starting"},  {2, L"starting"},  {3, L"started"},
      {4, L"stopped"},  {5, L"stopped"},   {6, L"started"},   {7, L"started"},
      {8, L"failed"},   {9, L"completed"}, {10, L"inactive"}, {-1, L"inactive"}};
  for (const auto& [code, name] : tasks)
    EXPECT_EQ(OrsaServerProxy::TaskStateName(code), name) << code;
  const std::vector<std::pair<std::uint32_t, std::wstring>> settings = {
      {0, L"disabled"}, {1, L"enabled"}, {2, L"disabled"}, {3, L"failed"}, {4, L"disabled"}};
  for (const auto& [code, name] : settings)
    EXPECT_EQ(OrsaServerProxy::SettingsStateName(code), name) << code;
}

TEST(TaskReports, ServerTaskTypesMapToTaskTypeCodes) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> types = {
      {1, 0x100C}, {2, 0x100D}, {3, 0x1005}, {4, 0x1006},  {5, 0x1002},  {6, 0x1001},
      {7, 0x1003}, {8, 0x100B}, {9, 0x1004}, {10, 0x100E}, {11, 0x1010}, {12, 0x1010}};
  for (const auto& [server, code] : types)
    EXPECT_EQ(OrsaServerProxy::ToTaskType(server), code) << server;
  for (std::uint32_t server : {0u, 13u, 0x1007u, 0xFFFFFFFFu}) {
    try {
      OrsaServerProxy::ToTaskType(server);
      ADD_FAILURE() << server;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unknown task type");
    }
  }
}

TEST(TaskReports, TheTaskIdIsOneEncodedPathSegment) {
  const std::vector<std::pair<std::wstring, std::wstring>> paths = {
      {L"5f0c1a2b-0000-4000-8000-00000000abcd",
       L"tasks/5f0c1a2b-0000-4000-8000-00000000abcd/result"},
      {L"a/../../b", L"tasks/a%2F..%2F..%2Fb/result"},
      {L"x?y#z w", L"tasks/x%3Fy%23z%20w/result"},
      {L"100%", L"tasks/100%25/result"},
      {L"\u00e9\r\n", L"tasks/%C3%A9%0D%0A/result"},
      {L"a.b_c~", L"tasks/a.b_c~/result"},
  };
  for (const auto& [ptid, below] : paths)
    EXPECT_EQ(OrsaServerProxy::TaskResultPathBelow(ptid), below) << platform::WideToUtf8(ptid);
  for (const wchar_t* ptid : {L"", L".", L".."})
    EXPECT_THROW(OrsaServerProxy::TaskResultPathBelow(ptid), std::invalid_argument);
}

TEST(TaskReports, EveryTaskStateCarriesStateVersionAndResultTime) {
  const struct {
    std::int32_t state;
    std::uint64_t version;
    std::int64_t time;
    const char* json;
  } cases[] = {
      {9, 42, 1700000000,
       R"({"resultDatetime":"2023-11-14T22:13:20Z","settingsVersion":42,"state":"completed"})"},
      {8, 0, 0,
       R"({"resultDatetime":"1970-01-01T00:00:00Z","settingsVersion":0,"state":"failed"})"},
      {5, 18446744073709551615ull, 951782400,
       R"({"resultDatetime":"2000-02-29T00:00:00Z","settingsVersion":18446744073709551615,"state":"stopped"})"},
      {2, 7, -1,
       R"({"resultDatetime":"1969-12-31T23:59:59Z","settingsVersion":7,"state":"starting"})"},
      // Before 1601 the calendar has no answer: zero fields.
      {0, 1, -11644473601,
       R"({"resultDatetime":"0000-00-00T00:00:00Z","settingsVersion":1,"state":"inactive"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OrsaServerProxy::MakeTaskStateJson(c.state, c.version, c.time),
              web::json::value::parse(c.json))
        << c.json;
  }
}

TEST(CryptContext, ImportNeedsAContextAndLeavesTheHolderOnFailure) {
  tool::crypt::crypt_context empty;
  tool::crypt::crypt_key key;
  const std::uint8_t junk[] = {1, 2, 3};
  try {
    empty.import_key(key, junk, sizeof junk);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Service provider is not initialized.");
  }
  EXPECT_FALSE(key.initialized());

  const std::size_t live = pc::LiveCryptHandleCount();
  {
    tool::crypt::crypt_context context;
    pc::HCRYPTPROV provider = 0;
    ASSERT_TRUE(pc::CryptAcquireContextW(&provider, nullptr, nullptr, pc::PROV_RSA_FULL,
                                         pc::CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(context.reset(provider));
    pc::HCRYPTKEY generated = 0;
    ASSERT_TRUE(pc::CryptGenKey(provider, pc::AT_KEYEXCHANGE, pc::CRYPT_EXPORTABLE, &generated));
    tool::crypt::key_handle source(generated, provider);
    ASSERT_TRUE(pc::CryptContextAddRef(provider, nullptr, 0));
    Bytes blob;
    ASSERT_TRUE(tool::crypt::encryption::ExportKey(source, blob, pc::PRIVATEKEYBLOB, 0));

    tool::crypt::crypt_key first;
    ASSERT_TRUE(context.import_key(first, blob.data(), static_cast<DWORD>(blob.size())));
    const pc::HCRYPTKEY held = first.key();
    EXPECT_FALSE(context.import_key(first, junk, sizeof junk));
    EXPECT_EQ(first.key(), held);  // untouched by the refused blob

    tool::crypt::crypt_key second(std::move(first));
    EXPECT_FALSE(first.initialized());
    tool::crypt::crypt_key third;
    third.swap(second);
    EXPECT_EQ(third.key(), held);
    EXPECT_FALSE(second.initialized());
  }
  EXPECT_EQ(pc::LiveCryptHandleCount(), live);
}

TEST_F(ProductKeyTest, PublicKeyHashIsSha1OfTheSubjectPublicKeyInfo) {
  // A certificate made with OpenSSL; its key's SHA-1 from the DER as OpenSSL writes it.
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ASSERT_NE(pkey, nullptr);
  X509* x509 = X509_new();
  X509_set_version(x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 7);
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
  X509_set_pubkey(x509, pkey);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("pin"), -1, -1, 0);
  X509_set_issuer_name(x509, X509_get_subject_name(x509));
  ASSERT_GT(X509_sign(x509, pkey, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(x509, &der);
  unsigned char* spki = nullptr;
  const int spki_size = i2d_PUBKEY(pkey, &spki);
  Bytes expected(SHA_DIGEST_LENGTH);
  SHA1(spki, static_cast<std::size_t>(spki_size), expected.data());

  const pc::CERT_CONTEXT* certificate =
      pc::CertCreateCertificateContext(pc::X509_ASN_ENCODING, der, static_cast<DWORD>(der_size));
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(HashPublicKey(certificate), expected);
  pc::CertFreeCertificateContext(certificate);
  OPENSSL_free(der);
  OPENSSL_free(spki);
  X509_free(x509);
  EVP_PKEY_free(pkey);
}

}  // namespace
}  // namespace VELTA::Agents
