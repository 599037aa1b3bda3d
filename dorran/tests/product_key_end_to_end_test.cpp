// The server agent's product-key client against the main service's own
// control interface: its routines, its security callback, its crypto
// provider and its key store.
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <chrono>

#include "dorran/dorran_log.h"
#include "dorran/orsaserverproxy.h"
#include "platform/base/testing/wait.h"
#include "velta/control/tests/control_fixture.h"

namespace VELTA::BL::control_testing {
namespace {

class ProductKeyEndToEndTest : public ControlInterfaceTest {
 protected:
  void SetUp() override {
    dorran::LogEnabled(200);
    // The client's handshake uses OpenSSL on the pool threads.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    ControlInterfaceTest::SetUp();
  }
};

TEST_F(ProductKeyEndToEndTest, AProxyPasswordTheMainServiceEncryptedDecryptsOverProcedureOne) {
  if (!RootOnly()) GTEST_SKIP() << "the private key goes to LocalSystem only";
  const Bytes password = platform::Utf16LeEncode(L"pr0xy-pa\u00dfword");
  const Bytes encrypted =
      agent_.crypto->Encrypt(tool::secure_buffer(password.data(), password.size()));
  ASSERT_FALSE(encrypted.empty());

  const tool::secure_buffer plain = Agents::DecryptByProductKey(encrypted);
  EXPECT_EQ(Bytes(plain.begin(), plain.end()), password);
  // The client let its trusted context go.
  EXPECT_TRUE(platform::testing::WaitUntil([] { return LiveSecurityContexts() == 0; },
                                           std::chrono::seconds(20)));
  EXPECT_TRUE(Agents::DecryptByProductKey({}).empty());
}

}  // namespace
}  // namespace VELTA::BL::control_testing
