#include "velta/ytm_signed_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "tool/system/error.h"
#include "velta/tests/ytm_signed_messages.h"

namespace ytm::utils {
namespace {

using VELTA::BL::testing::YtmSigner;

class SignedMessageTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    signer_ = std::make_unique<YtmSigner>(host_root() / "pki");
  }
  std::unique_ptr<YtmSigner> signer_;
};

TEST_F(SignedMessageTest, GivesTheContentOfAMessageFromThePinnedSigner) {
  auto pin = signer_->pin();
  const std::string content = "[{\"task\":\"scan\"}]";
  EXPECT_EQ(VerifySignedMessage(signer_->Signed(content), &pin), content);
  // Bytes after the payload are not part of the message.
  EXPECT_EQ(VerifySignedMessage(signer_->Signed(content) + "tail", &pin), content);
}

TEST_F(SignedMessageTest, RefusesEveryBadContainerAndSignature) {
  auto pin = signer_->pin();
  const std::string good = signer_->SignedData("[]");
  std::string changed = good;
  // The content "[]" sits in the signed data as is: change it.
  changed[changed.find("[]")] = '{';
  auto other = pin;
  other[0] ^= 1;
  const struct {
    const char* name;
    std::string message;
    void* signer;
    const char* error;
  } cases[] = {
      {"empty", "", &pin, "Unable to get signed message: invalid header size"},
      {"a short header", std::string("YTML\x02\x00\x00", 7), &pin,
       "Unable to get signed message: invalid header size"},
      {"another magic", "YTMX" + YtmSigner::Wrap(good).substr(4), &pin,
       "Unable to get signed message: invalid magic"},
      {"no payload", YtmSigner::Wrap(""), &pin,
       "Unable to get signed message: invalid payload size"},
      {"a size past the end", YtmSigner::Wrap(good, static_cast<std::uint32_t>(good.size() + 1)),
       &pin, "Unable to get signed message: invalid payload size"},
      {"a size of 4 GiB less one", YtmSigner::Wrap(good, 0xFFFFFFFFu), &pin,
       "Unable to get signed message: invalid payload size"},
      {"a cut payload", YtmSigner::Wrap(good, static_cast<std::uint32_t>(good.size() - 1)), &pin,
       "Getting decoded message size was failed"},
      {"a changed content", YtmSigner::Wrap(changed), &pin,
       "Getting decoded message size was failed"},
      {"a signer that is not pinned", signer_->Signed("[]", false), &pin,
       "Getting decoded message size was failed"},
      {"another pin", YtmSigner::Wrap(good), &other, "Getting decoded message size was failed"},
      {"no pin", YtmSigner::Wrap(good), nullptr, "Getting decoded message size was failed"},
      {"no signed data", YtmSigner::Wrap("not a message"), &pin,
       "Getting decoded message size was failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      VerifySignedMessage(c.message, c.signer);
      ADD_FAILURE() << "accepted";
    } catch (const error::win32exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(e.code(), 0u);
    }
  }
}

}  // namespace
}  // namespace ytm::utils
