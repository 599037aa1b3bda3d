// Test support: a fresh host root per test, and a check that the test left
// no provider handle, key, key container, store, context or message open.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "platform/base/testing/host_root_test.h"
#include "platform/crypto/cryptmsg.h"
#include "platform/crypto/key_container.h"
#include "platform/crypto/wincrypt.h"

namespace platform::crypto {

class CryptoStateTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    handles_ = LiveCryptHandleCount();
    containers_ = crypto_testing::LiveKeyContainerCount();
  }
  void TearDown() override {
    EXPECT_EQ(LiveCryptHandleCount(), handles_);
    EXPECT_EQ(crypto_testing::LiveKeyContainerCount(), containers_);
    EXPECT_EQ(crypto_testing::LiveCryptObjectCount(), 0u);
    HostRootTest::TearDown();
  }
  std::size_t handles_ = 0;
  std::size_t containers_ = 0;
};

}  // namespace platform::crypto
