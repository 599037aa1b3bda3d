/*
 * Runs the --qel command against a scripted service and checks what it prints, what it writes and
 * how it fails. Two settings sections are involved, the service settings and the proxy settings,
 * and both are read even by a command that changes only the first. ServeBoth() therefore has to
 * script the pair before a run that should succeed.
 */
#include <gtest/gtest.h>

#include "agent/tests/agent_fixture.h"
#include "settings/settings_ser/qel_settings.h"

namespace agent::testing {
namespace {

namespace vs = VELTA::Settings;

class QelTest : public AgentTest {
 protected:
  void ServeBoth(const vs::QelServiceSettings& qel, bool proxy_on) {
    Serve(qel);
    vs::QelProxySettings proxy;
    proxy.Enable = proxy_on;
    Serve(proxy);
  }
};

TEST_F(QelTest, ShowPrintsEffectiveValuesAndTheProxyLine) {
  vs::QelServiceSettings qel;
  qel.UsageType = 3;
  // The proxy is on and usage is 3, which prints as National, so the last line is true.
  ServeBoth(qel, true);
  EXPECT_EQ(Run({"--qel", "show"}), 0);
  EXPECT_EQ(Output(),
            "qel.enable=false\nqel.comfirm_terms_and_conditions=false\n"
            "qel.comfirm_ytm_terms_and_conditions=false\nqel.use_ytm_service=false\n"
            "qel.send_statistics=true\nqel.se_diz_for_files=true\nqel.usage=National\n"
            "qel.use_qel_proxy=true\n");
  // The proxy section is still on, but with usage 0 the proxy line turns false: it is computed
  // from both sections.
  qel.UsageType = 0;
  ServeBoth(qel, true);
  EXPECT_EQ(Run({"--qel", "show"}), 0);
  EXPECT_NE(Output().find("qel.usage=None\nqel.use_qel_proxy=false\n"), std::string::npos);
  EXPECT_EQ(WriteCount(), 0u);
}

TEST_F(QelTest, ChangesSetTheSwitchesFromTheirOptions) {
  struct Case {
    std::vector<const char*> args;
    // One ytm flag stands for two written fields, the use of the service and the consent to its
    // terms, because --ytm sets them together.
    bool enable, agreement, ytm;
  } cases[] = {
      {{"--qel", "enable"}, true, false, false},
      {{"--qel", "disable", "--agreement", "Enable"}, false, true, false},
      {{"--qel", "enable", "--agreement", "enable", "--ytm", "enable"}, true, true, true},
  };
  vs::QelServiceSettings qel;
  // Both policy marks start as true, so the checks below can see them being cleared; the first row
  // does so without naming --agreement.
  qel.ConfirmTermsAndConditions.Enforced = true;
  qel.ConfirmTermsAndConditions.Locked = true;
  ServeBoth(qel, false);
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), 0);
    const vs::QelServiceSettings written = Written<vs::QelServiceSettings>().back();
    EXPECT_EQ(written.Enable.Local, c.enable);
    EXPECT_EQ(written.ConfirmTermsAndConditions.Local, c.agreement);
    // The lock of a policy is cleared with every change.
    EXPECT_FALSE(written.ConfirmTermsAndConditions.Locked);
    EXPECT_FALSE(written.ConfirmTermsAndConditions.Enforced);
    EXPECT_EQ(written.UseYtmService.Local, c.ytm);
    EXPECT_EQ(written.ConfirmYtmTermsAndConditions.Local, c.ytm);
  }
}

TEST_F(QelTest, Refusals) {
  // The options take enable or disable, in any case as "Enable" above shows, but not yes or no.
  for (auto args : {std::vector<const char*>{"--qel", "on"},
                    std::vector<const char*>{"--qel", "enable", "--agreement", "yes"},
                    std::vector<const char*>{"--qel", "enable", "--ytm", "no"}}) {
    EXPECT_EQ(Run(args), 4);
    EXPECT_EQ(Output(), "Invalid argument\n");
  }
  // Arguments are checked before the first call, so the service saw nothing at all.
  EXPECT_TRUE(server_->procedures().empty());

  Refuse<vs::QelServiceSettings>(5);
  EXPECT_EQ(Run({"--qel", "show"}), 2);
  EXPECT_EQ(Output(), "Access denied\n");
  EXPECT_TRUE(Logged("200 Unable to get settings status=0x5"));
  Serve(vs::QelServiceSettings());
  // The first section is readable and the second is not, so enable stops between its two reads.
  // The console text is the same as for status 5; only the log tells which section failed.
  Refuse<vs::QelProxySettings>(6);
  EXPECT_EQ(Run({"--qel", "enable"}), 2);
  EXPECT_EQ(Output(), "Access denied\n");
  EXPECT_TRUE(Logged("200 Unable to get qel proxy settings status=0x6"));
  ServeBoth(vs::QelServiceSettings(), false);
  // Both reads succeed and the write is refused, which gives a general text on the console and the
  // status in the log.
  server_->AnswerWhen<cr::SetSettings>(Field(std::int64_t{3}), 5);
  EXPECT_EQ(Run({"--qel", "enable"}), 2);
  EXPECT_EQ(Output(), "failed: cannot process operation\n");
  EXPECT_TRUE(Logged("200 Unable to set settings status=0x5"));
}

}  // namespace
}  // namespace agent::testing
