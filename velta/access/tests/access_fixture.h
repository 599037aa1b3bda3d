// A settings manager over a test host root, the "bl" lines of the test and an
// agent for the access manager around them.
#pragma once

#include <atomic>
#include <memory>

#include "platform/security/sid.h"
#include "platform/security/thread_token.h"
#include "velta/access/access_manager.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/tests/store_fixture.h"

namespace VELTA::BL::testing {

// Serves as agent both to the store tests and to the access manager, so the manager under test and
// the settings manager use one signal hub. The `manager` pointer is null until AccessTest::SetUp
// fills it, so GetSettingsManager must not be called before that.
class AccessTestAgent : public TestAgent, public AccessManagerAgent {
 public:
  SettingsManager& GetSettingsManager() override { return *manager; }
  SettingsSignalCommutator& GetSignalCommutator() override {
    return TestAgent::GetSignalCommutator();
  }
  bool IsShuttingDown() const override { return shutting_down; }

  std::unique_ptr<SettingsManager> manager;
  std::atomic<bool> shutting_down{false};
};

class AccessTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    agent_.manager = std::make_unique<SettingsManager>(&agent_, false);
    agent_.manager->Init();
    agent_.manager->InitComplete();
  }
  void TearDown() override {
    // Ends an impersonation that a test left behind, for example after a failed assertion, so the
    // store is closed under the process's own identity.
    platform::security::RevertToSelf();
    agent_.manager->Deinit();
    StoreTest::TearDown();
  }

  static void Impersonate(std::uint32_t uid) {
    const auto token = platform::security::TokenFromIdentity({uid, uid, {}});
    // A failed ASSERT returns from this helper alone, and the calling test goes on.
    ASSERT_EQ(platform::security::SetThreadToken(&token), ERROR_SUCCESS);
  }
  static std::wstring NobodySid() {
    return platform::security::ConvertSidToStringSid(platform::security::SidFromUid(65534));
  }

  AccessTestAgent agent_;
};

}  // namespace VELTA::BL::testing
