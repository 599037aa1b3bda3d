/*
 * Runs the --event, --selfdefense and --mdr commands against settings held by the scripted server.
 * Serve or Refuse decides what a read returns, the command changes its switch and writes the whole
 * section back, and Written returns the sections that were sent. The tests pin down which fields
 * may change: the local switch does, while enforced values and locks must return as they were
 * read. Unlisted words have to fail before the server is asked anything.
 */
#include <gtest/gtest.h>

#include "agent/tests/agent_fixture.h"
#include "settings/settings_ser/account_logon_settings.h"
#include "settings/settings_ser/mdr_settings.h"
#include "settings/settings_ser/product_settings.h"
#include "settings/settings_ser/registry_network_settings.h"

namespace agent::testing {
namespace {

namespace vs = VELTA::Settings;
using SwitchesTest = AgentTest;

TEST_F(SwitchesTest, EventSwitchesTheSectionOfItsWordAndResetsTheRevisionOnListedActionsOnly) {
  vs::AccountLogonSettings logons;
  logons.Enable = true;
  // The local and enforced revisions differ so that the checks below can tell them apart: after
  // the write the local 41 has become 0 and the enforced 40 is unchanged.
  logons.Base.Revision.Local = 41;
  logons.Base.Revision.Enforced = 40;
  logons.Base.Revision.Locked = true;
  Serve(logons);
  // A word the command does not list switches nothing, and the service is not asked.
  for (const char* typo : {"off", "enabel", "", "on"}) {
    EXPECT_EQ(Run({"--event", "AccountLoggon", "--action", typo}), 4) << typo;
    EXPECT_EQ(Output(), "Invalid argument\n") << typo;
  }
  EXPECT_TRUE(server_->procedures().empty());
  EXPECT_EQ(Run({"--event", "AccountLoggon", "--action", "Disable"}), 0);
  EXPECT_EQ(Output(), "");
  const auto written = Written<vs::AccountLogonSettings>();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0].Enable.Local);
  EXPECT_EQ(written[0].Base.Revision.Local, 0u);
  EXPECT_EQ(written[0].Base.Revision.Enforced, 40u);  // enforced value and lock as read
  EXPECT_TRUE(written[0].Base.Revision.Locked);

  // The disabled section is served back, so the enable that follows starts from false. Serving the
  // first section again would let a command that changes nothing pass.
  Serve(written[0]);
  EXPECT_EQ(Run({"--event", "accountloggon", "--action", "enable"}), 0);
  EXPECT_TRUE(Written<vs::AccountLogonSettings>().back().Enable.Local);
}

TEST_F(SwitchesTest, EventShowPrintsTheEffectiveSwitch) {
  vs::NetworkConnectionNotificationSettings network;
  // Local and enforced values disagree on purpose: the switch is locked, so the enforced true is
  // printed and not the local false.
  network.Enable.Local = false;
  network.Enable.Enforced = true;
  network.Enable.Locked = true;
  Serve(network);
  EXPECT_EQ(Run({"--event", "network", "--action", "show"}), 0);
  EXPECT_EQ(Output(), "network.enable=true\n");
  // Showing a switch must not write the section back.
  EXPECT_EQ(WriteCount(), 0u);
}

TEST_F(SwitchesTest, EventRefusals) {
  // The listed word is spelled with a double g, as in the first test; this spelling is not in the
  // list and gets the command's own message.
  EXPECT_EQ(Run({"--event", "accountlogon", "--action", "show"}), 4);
  EXPECT_EQ(Output(), "failed: Invalid event type\n");
  // The action is read first: a missing one fails before the word is looked up.
  EXPECT_EQ(Run({"--event", "accountlogon"}), 2);
  EXPECT_EQ(Output(),
            "Unexpected result.\nboost::bad_any_cast: failed conversion using boost::any_cast\n");
  EXPECT_TRUE(server_->procedures().empty());
  // The event command prints the status of a refused read as a bare number, where the self-defence
  // and mdr commands print a text.
  Refuse<vs::NetworkConnectionNotificationSettings>(5);
  EXPECT_EQ(Run({"--event", "network", "--action", "show"}), 2);
  EXPECT_EQ(Output(), "failed: 5\n");
}

// Three switches change together, while the enforced value and the lock of ProtectFolders must
// survive the write. Its effective value may therefore differ from the local false just written.
TEST_F(SwitchesTest, SelfDefenseWritesAllThreeLocalFlagsAndKeepsPolicyValues) {
  vs::SelfDefenceSettings settings;
  settings.ProtectFolders.Enforced = true;
  settings.ProtectFolders.Locked = true;
  settings.Base.Revision = std::uint64_t{9};
  Serve(settings);
  EXPECT_EQ(Run({"--selfdefense", "disable"}), 0);
  const auto written = Written<vs::SelfDefenceSettings>();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0].ProtectProcess.Local);
  EXPECT_FALSE(written[0].ProtectFolders.Local);
  EXPECT_FALSE(written[0].ProtectRegistry.Local);
  EXPECT_TRUE(written[0].ProtectFolders.Enforced);
  EXPECT_TRUE(written[0].ProtectFolders.Locked);
  // The event command resets the local revision to 0; this command leaves it at 9.
  EXPECT_EQ(written[0].Base.Revision.Local, 9u);  // sent back as read
  // The same switch again is a normal write.
  Serve(written[0]);
  // Disabling what is already disabled is not skipped: a second write is sent, which brings the
  // count to 2.
  EXPECT_EQ(Run({"--selfdefense", "disable"}), 0);
  EXPECT_EQ(WriteCount(), 2u);
}

TEST_F(SwitchesTest, SelfDefenseAndMdrRefusals) {
  EXPECT_EQ(Run({"--selfdefense", "show"}), 4);
  EXPECT_EQ(Output(), "Invalid argument\n");
  EXPECT_EQ(Run({"--mdr", "on"}), 4);
  EXPECT_EQ(Output(), "Invalid argument\n");
  EXPECT_TRUE(server_->procedures().empty());

  // A refused read prints a denial but returns 2, not the 8 that the service commands use for a
  // denial.
  Refuse<vs::SelfDefenceSettings>(5);
  EXPECT_EQ(Run({"--selfdefense", "enable"}), 2);
  EXPECT_EQ(Output(), "Access denied\n");
  EXPECT_TRUE(Logged("200 Unable to get settings status=0x5"));
  Serve(vs::SelfDefenceSettings());
  // Only the write that carries the value 23 is answered with 21, so the read before it still
  // succeeds and the failure falls on the second step. The log shows the status in hexadecimal: 21
  // is 0x15.
  server_->AnswerWhen<cr::SetSettings>(Field(std::int64_t{23}), 21);
  EXPECT_EQ(Run({"--selfdefense", "enable"}), 2);
  EXPECT_EQ(Output(), "failed: cannot process operation\n");
  EXPECT_TRUE(Logged("200 Unable to set settings status=0x15"));

  Refuse<vs::MdrServiceSettings>(5);
  EXPECT_EQ(Run({"--mdr", "show"}), 2);
  EXPECT_EQ(Output(), "Access denied\n");
}

TEST_F(SwitchesTest, MdrShowsOnlyTheSwitchAndSendsTheSecretsBackUntouched) {
  vs::MdrServiceSettings settings;
  settings.UserId = std::wstring(L"user-7");
  settings.PrimarySecret = vs::ByteVector{1, 2, 3};
  Serve(settings);
  EXPECT_EQ(Run({"--mdr", "show"}), 0);
  // The user id and the secret are in the section that was read, yet only the switch may be
  // printed.
  EXPECT_EQ(Output(), "mdr.enable=false\n");
  EXPECT_EQ(Run({"--mdr", "enable"}), 0);
  const auto written = Written<vs::MdrServiceSettings>();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].Enable.Local);
  // The section is written back as a whole, so every field the command does not change has to be
  // returned as read. A dropped secret would be erased on the service side by a mere enable.
  EXPECT_EQ(written[0].UserId.Local, L"user-7");
  EXPECT_EQ(written[0].PrimarySecret.Local, (vs::ByteVector{1, 2, 3}));
}

}  // namespace
}  // namespace agent::testing
