#include <gtest/gtest.h>

#include "agent/tests/agent_fixture.h"
#include "agent/utils.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/testing/signing.h"
#include "tool/system/error.h"

namespace agent::testing {
namespace {

namespace crypto = platform::crypto;
namespace st = platform::crypto::signing_testing;

class CertificateTrustTest : public AgentTest {
 protected:
  // A self-signed certificate made by the openssl command; its context.
  crypto::PCCERT_CONTEXT SelfSigned(const std::string& name, const std::string& extensions) {
    const auto folder = host_root() / "pki";
    std::filesystem::create_directories(folder);
    const std::string base = (folder / name).string();
    st::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=" + name + " -keyout " +
            base + ".key -out " + base + ".pem " + extensions + " 2>/dev/null");
    st::Run("openssl x509 -in " + base + ".pem -outform DER -out " + base + ".der");
    const st::Bytes der = st::ReadFile(base + ".der");
    auto context = crypto::CertCreateCertificateContext(crypto::X509_ASN_ENCODING, der.data(),
                                                        static_cast<DWORD>(der.size()));
    EXPECT_NE(context, nullptr);
    contexts_.push_back(context);
    return context;
  }
  void TearDown() override {
    for (auto context : contexts_) crypto::CertFreeCertificateContext(context);
    AgentTest::TearDown();
  }
  std::vector<crypto::PCCERT_CONTEXT> contexts_;
};

TEST_F(CertificateTrustTest, SelfSignedServerCertificatePassesOnlyWhenUntrustedRootsAreAllowed) {
  for (const char* extensions : {"-addext extendedKeyUsage=serverAuth", ""}) {
    const auto certificate = SelfSigned(*extensions ? "server" : "plain", extensions);
    EXPECT_TRUE(utils::CheckCertificateTrust(certificate, true)) << extensions;
    EXPECT_FALSE(utils::CheckCertificateTrust(certificate, false)) << extensions;
  }
  EXPECT_TRUE(Logged("400 trusted certificate"));
  EXPECT_TRUE(Logged("400 untrusted certificate"));
  EXPECT_TRUE(Logged("400 server certificate is trusted', status=0x0"));
}

TEST_F(CertificateTrustTest, RevokedCertificateFailsEvenWithUntrustedRootsAllowed) {
  const auto certificate = SelfSigned("revoked", "-addext extendedKeyUsage=serverAuth");
  ASSERT_NO_FATAL_FAILURE(AddToSystemStore(L"Disallowed", certificate));
  EXPECT_FALSE(utils::CheckCertificateTrust(certificate, true));
}

TEST_F(CertificateTrustTest, CertificateOfATrustedRootPassesWithoutTheAllowance) {
  const auto certificate = SelfSigned("rooted", "-addext extendedKeyUsage=serverAuth");
  ASSERT_NO_FATAL_FAILURE(AddToSystemStore(L"ROOT", certificate));
  EXPECT_TRUE(utils::CheckCertificateTrust(certificate, false));
  // A certificate for client authentication only is no server's.
  const auto client = SelfSigned("client", "-addext extendedKeyUsage=clientAuth");
  ASSERT_NO_FATAL_FAILURE(AddToSystemStore(L"ROOT", client));
  EXPECT_FALSE(utils::CheckCertificateTrust(client, true));
}

TEST_F(CertificateTrustTest, NullContextIsAnInvalidParameter) {
  try {
    utils::CheckCertificateTrust(nullptr, true);
    ADD_FAILURE() << "no error";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 87u);
    EXPECT_NE(std::string(e.what()).find("Certificate context is invalid"), std::string::npos);
  }
}

}  // namespace
}  // namespace agent::testing
