#include <gtest/gtest.h>

#include "agent/tests/agent_fixture.h"
#include "settings/settings_ser/network_isolation_settings.h"

namespace agent::testing {
namespace {

namespace vs = VELTA::Settings;
using IsolationTest = AgentTest;

TEST_F(IsolationTest, ShowListsProfilesAndOnlyTheRulePartsInUse) {
  auto bare = std::make_shared<vs::NetworkRule>();
  bare->AppProtocolName = L"bare";
  bare->Direction = vs::NetworkDirection::Both;
  auto full = std::make_shared<vs::NetworkRule>();
  full->AppProtocolName = L"web";
  full->Enable = false;
  full->Direction = static_cast<vs::NetworkDirection>(9);
  full->UseProtocol = true;
  full->Protocol = 6;
  full->UseLocalPort = true;
  full->LocalPort = vs::PortRange(80, 80);
  full->UseRemotePort = true;
  full->RemotePort = vs::PortRange(1024, 65535);
  full->UseLocalAddress = true;
  full->LocalAddress = L"10.0.0.1";
  full->UseRemoteAddress = true;
  full->RemoteAddress = L"10.0.0.0/8";
  full->UseApplications = true;
  full->Applications = {L"C:\\a.exe", L"SYSTEM"};
  vs::NetworkIsolationSettings settings;
  settings.Enable.Enforced = true;
  settings.Enable.Locked = true;
  settings.Exclusions =
      vs::NetworkProfileList{std::make_shared<vs::NetworkProfile>(
                                 L"Empty", L"no rules", vs::RecordList<vs::NetworkRule>{}),
                             std::make_shared<vs::NetworkProfile>(
                                 L"Web", L"servers", vs::RecordList<vs::NetworkRule>{bare, full})};
  Serve(settings);
  EXPECT_EQ(Run({"--isolation", "show"}), 0);
  EXPECT_EQ(Output(),
            "isolation.enable=true\n"
            "isolation.profile.name=Empty\nisolation.profile.description=no rules\n"
            "isolation.profile.name=Web\nisolation.profile.description=servers\n"
            "isolation.profile.rule.name=bare\nisolation.profile.rule.enable=true\n"
            "isolation.profile.rule.direction=Both\n"
            "isolation.profile.rule.name=web\nisolation.profile.rule.enable=false\n"
            "isolation.profile.rule.direction=Invalid Network Direction Type\n"
            "isolation.profile.rule.protocol=6\n"
            "isolation.profile.rule.local_port=[80..80]\n"
            "isolation.profile.rule.remote_port=[1024..65535]\n"
            "isolation.profile.rule.local_address=10.0.0.1\n"
            "isolation.profile.rule.remote_address=10.0.0.0/8\n"
            "isolation.profile.rule.applications=\nC:\\a.exe\nSYSTEM\n");
  EXPECT_TRUE(Logged("500 settings size: 2"));
  EXPECT_EQ(WriteCount(), 0u);

  Serve(vs::NetworkIsolationSettings());
  EXPECT_EQ(Run({"--isolation", "show"}), 0);
  EXPECT_EQ(Output(), "isolation.enable=false\n");
}

TEST_F(IsolationTest, EnableAndDisableLookAtTheLocalSwitch) {
  vs::NetworkIsolationSettings settings;
  settings.Enable.Enforced = true;
  settings.Enable.Locked = true;
  settings.IsolationTimeout = 60u;
  Serve(settings);
  EXPECT_EQ(Run({"--isolation", "disable"}), 9);
  EXPECT_EQ(Output(), "failed: Network isolation in the same state.\n");
  EXPECT_EQ(Run({"--isolation", "Enable"}), 0);
  const auto written = Written<vs::NetworkIsolationSettings>();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].Enable.Local);
  EXPECT_TRUE(written[0].Enable.Locked);
  EXPECT_EQ(written[0].IsolationTimeout.Local, 60u);
  Serve(written[0]);
  EXPECT_EQ(Run({"--isolation", "enable"}), 9);
  EXPECT_EQ(WriteCount(), 1u);
}

TEST_F(IsolationTest, Refusals) {
  EXPECT_EQ(Run({"--isolation", "on"}), 4);
  EXPECT_EQ(Output(), "failed: Invalid action type. should be 'enable', 'disable', 'show'\n");
  Refuse<vs::NetworkIsolationSettings>(5);
  EXPECT_EQ(Run({"--isolation", "show"}), 8);
  EXPECT_EQ(Output(), "failed: Access denied.\n");
  Refuse<vs::NetworkIsolationSettings>(-1);
  EXPECT_EQ(Run({"--isolation", "show"}), 2);
  EXPECT_EQ(Output(), "failed: -1\n");
  Serve(vs::NetworkIsolationSettings());
  server_->AnswerWhen<cr::SetSettings>(Field(std::int64_t{20}), 12);
  EXPECT_EQ(Run({"--isolation", "enable"}), 2);
  EXPECT_EQ(Output(), "failed: 12\n");
}

}  // namespace
}  // namespace agent::testing
