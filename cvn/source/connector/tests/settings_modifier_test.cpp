#include "connector/settings_modifier.h"

#include <gtest/gtest.h>

#include "connector/connector.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/settings_sync_testing.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/store/section_table.h"

namespace VELTA::CVN {
namespace {

namespace cr = VELTA::ControlRpc;
using namespace VELTA::CVN::testing;
using VELTA::testing::ScriptedControlServer;

class SettingsModifierTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    server_ = std::make_unique<ScriptedControlServer>();
    connector_ = new QVSTD::RcClassImpl<Connector>(TracerProvider(), 20);
    void* found = nullptr;
    ASSERT_TRUE(connector_->QueryInterface("QVCONN::SettingsModifier", &found));
    modifier_ = static_cast<QVCONN::SettingsModifier*>(static_cast<QVSTD::QVBaseQI*>(found));
  }
  void TearDown() override {
    if (modifier_ != nullptr) modifier_->Release();
    EXPECT_EQ(connector_->Release(), 0);
    server_.reset();
    HostRootTest::TearDown();
  }

  template <class S>
  void Store(std::int64_t section, const S& s) {
    cr::Out<24> answer;
    answer.bytes = FullBlob(s);
    server_->AnswerWhen<24>(Field(section), 0, answer);
  }
  using Field = VELTA::testing::Field;

  std::vector<std::pair<std::int64_t, Facade::Blob>> Written() const {
    std::vector<std::pair<std::int64_t, Facade::Blob>> written;
    for (const auto& call : server_->calls()) {
      if (call.procedure != 25) continue;
      written.emplace_back(std::get<std::int64_t>(call.fields.at(0)),
                           std::get<std::vector<std::uint8_t>>(call.fields.at(1)));
    }
    return written;
  }
  std::size_t Calls(std::uint16_t procedure) const {
    std::size_t n = 0;
    for (auto p : server_->procedures()) n += p == procedure;
    return n;
  }

  ScopedCapture capture_;
  std::unique_ptr<ScriptedControlServer> server_;
  QVSTD::RcClassImpl<Connector>* connector_ = nullptr;
  QVCONN::SettingsModifier* modifier_ = nullptr;
};

TEST_F(SettingsModifierTest, LockedFieldsTakeTheirEnforcedValueAsLocal) {
  Settings::PasswordSettings stored;
  stored.UsePassword.Local = false;
  stored.UsePassword.Enforced = true;
  stored.UsePassword.Locked = true;
  stored.PasswordHash.Local = L"local-hash";
  Store(11, stored);

  modifier_->ModifySettings(L"PasswordPolicy");

  const auto written = Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].first, 11);
  const auto back = FromFullBlob<Settings::PasswordSettings>(written[0].second);
  EXPECT_TRUE(back.UsePassword.Local);
  EXPECT_EQ(back.PasswordHash.Local, L"local-hash");
  EXPECT_EQ(capture_.sink().count("500 Settings modifier changed section=Password"), 1u);
}

TEST_F(SettingsModifierTest, UnlockedSectionIsWrittenBackWithTheSameValues) {
  Settings::SelfDefenceSettings stored;
  stored.ProtectRegistry.Local = true;
  stored.ProtectProcess.Local = false;
  Store(23, stored);
  modifier_->ModifySettings(L"SelfDefencePolicy");
  const auto written = Written();
  ASSERT_EQ(written.size(), 1u);
  const auto back = FromFullBlob<Settings::SelfDefenceSettings>(written[0].second);
  EXPECT_TRUE(back.ProtectRegistry.Local);
  EXPECT_FALSE(back.ProtectProcess.Local);
}

TEST_F(SettingsModifierTest, TheCloudNetworkSectionIsRefusedAndNothingIsWritten) {
  Store(15, Settings::QelProxySettings());
  modifier_->ModifySettings(L".QVCONN_QEL_SECTION");
  EXPECT_TRUE(Written().empty());
  EXPECT_EQ(capture_.sink().count("200 Settings modifier refuses section .QVCONN_QEL_SECTION: its "
                                  "settings are not modified"),
            1u);
}

TEST_F(SettingsModifierTest, FailuresAreLoggedAndNothingIsWritten) {
  const std::string prefix = "200 Settings modifier unable to transform policy to settings: ";
  for (const wchar_t* name : {L"passwordpolicy", L"", static_cast<const wchar_t*>(nullptr)}) {
    modifier_->ModifySettings(name);
  }
  EXPECT_EQ(
      capture_.sink().count(prefix + "unable to map policy to settings: unknown policy section"),
      3u);
  EXPECT_EQ(Calls(24), 0u);

  server_->Answer<24>(5);
  modifier_->ModifySettings(L"QuarantinePolicy");
  EXPECT_EQ(Calls(24), 1u);
  EXPECT_EQ(capture_.sink().count(prefix), 4u);

  Store(16, Settings::QuarantineSettings());
  server_->Answer<25>(7);
  modifier_->ModifySettings(L"QuarantinePolicy");
  EXPECT_EQ(Calls(25), 1u);
  EXPECT_EQ(capture_.sink().count(prefix), 5u);
  EXPECT_EQ(capture_.sink().count("Settings modifier changed section="), 0u);
}

}  // namespace
}  // namespace VELTA::CVN
