/*
 * Drives the --proxy command through whole command lines against a scripted service and checks the
 * exit code, the console text, the log and the settings written back. Serve() sets the connection
 * settings that the command reads, and Last() picks the options from the newest write. To test
 * show after a change, the written options are served again by hand, so each round trip goes
 * enable or disable, Last(), Serve(), show. The refusals use the count of writes to prove how far
 * a command got.
 */
#include <gtest/gtest.h>

#include "agent/tests/agent_fixture.h"
#include "settings/settings_ser/connection_settings.h"
#include "tool/system/hex_string.h"

namespace agent::testing {
namespace {

namespace vs = VELTA::Settings;

// The service's settings key pair and the last connection options written.
class ProxyTest : public SettingsKeyTest {
 protected:
  // A missing write fails the check without ending the test, so default options are returned
  // instead of calling back() on an empty list; the caller's own checks then fail with readable
  // values.
  vs::ConnectionOptions Last() {
    const auto written = Written<vs::ConnectionSettings>();
    EXPECT_FALSE(written.empty());
    return written.empty() ? vs::ConnectionOptions() : written.back().Options.Local;
  }
};

TEST_F(ProxyTest, EnableCustomWithAuthenticationStoresTheEncryptedPassword) {
  vs::ConnectionSettings settings;
  // The command has no part in this value; 777 is there to show that enable edits the settings it
  // read instead of sending fresh ones.
  settings.Options.Local.CacheTimeout = 777;
  Serve(settings);
  EXPECT_EQ(Run({"--proxy", "enable", "--mode", "custom", "--server", "proxy.local", "--port",
                 "3128", "--use-auth", "yes", "--proxy-user", "alice", "--proxy-password",
                 "pa55 word", "--bypass-local", "YES"}),
            0);
  EXPECT_EQ(Output(), "");
  const vs::ConnectionOptions options = Last();
  EXPECT_EQ(options.ProxyUsage, vs::ProxyUsageType::Manual);
  EXPECT_EQ(options.ProxySettings.Server, L"proxy.local");
  EXPECT_EQ(options.ProxySettings.Port, 3128u);
  EXPECT_EQ(options.ProxySettings.Authentication.Type, 3);
  EXPECT_EQ(options.ProxySettings.Authentication.User, L"alice");
  EXPECT_TRUE(options.BypassLocalAddresses);
  EXPECT_EQ(options.CacheTimeout, 777u);  // the other parts go back unchanged
  // The stored bytes are not the text, so they are decrypted before comparing. The space in the
  // password also shows that the argument arrives whole.
  EXPECT_EQ(Decrypted(options.ProxySettings.Authentication.Password), L"pa55 word");
  // Only the first part of the password is searched for, so a log line that cut it at the space
  // would be caught too.
  for (const std::string& line : Log()) EXPECT_EQ(line.find("pa55"), std::string::npos);

  // show prints the stored bytes, never the password.
  vs::ConnectionSettings stored;
  stored.Options.Local = options;
  Serve(stored);
  EXPECT_EQ(Run({"--proxy", "show"}), 0);
  // The expected hex is built from the bytes this run wrote, as the encrypted form is not spelled
  // out in the test.
  const std::string hex = tool::to_hex_string(options.ProxySettings.Authentication.Password, true);
  EXPECT_EQ(Output(),
            "proxy.usage=custom\nproxy.server=proxy.local\nproxy.port=3128\nproxy.auth=yes\n"
            "proxy.autentification.user=alice\nproxy.autentification.password_hash=" +
                hex + "\nproxy.bypass_local=yes");
}

// Auto mode without credentials wipes server, port, user and password, while disable changes the
// usage and leaves the old user in place.
TEST_F(ProxyTest, EnableAutoReplacesCredentialsAndDisableKeepsThem) {
  vs::ConnectionSettings settings;
  settings.Options.Local.ProxySettings.Authentication.Type = 3;
  settings.Options.Local.ProxySettings.Authentication.User = L"old";
  settings.Options.Local.ProxySettings.Authentication.Password = {1, 2};
  Serve(settings);
  EXPECT_EQ(Run({"--proxy", "enable", "--mode", "auto"}), 0);
  vs::ConnectionOptions options = Last();
  EXPECT_EQ(options.ProxyUsage, vs::ProxyUsageType::AutoDetect);
  EXPECT_EQ(options.ProxySettings.Server, L"");
  EXPECT_EQ(options.ProxySettings.Port, 0u);
  EXPECT_EQ(options.ProxySettings.Authentication.Type, 0);
  EXPECT_EQ(options.ProxySettings.Authentication.User, L"");
  EXPECT_TRUE(options.ProxySettings.Authentication.Password.empty());
  EXPECT_FALSE(options.BypassLocalAddresses);
  vs::ConnectionSettings stored;
  stored.Options.Local = options;
  Serve(stored);
  EXPECT_EQ(Run({"--proxy", "show"}), 0);
  // Server and port lines are left out for auto mode, and the user and password lines for auth=no.
  EXPECT_EQ(Output(), "proxy.usage=auto\nproxy.auth=no\nproxy.bypass_local=no");

  // The settings object still holds the user "old", so serving it again undoes the effect of the
  // auto run before disable is tried.
  Serve(settings);
  EXPECT_EQ(Run({"--proxy", "disable"}), 0);
  options = Last();
  EXPECT_EQ(options.ProxyUsage, vs::ProxyUsageType::Direct);
  EXPECT_EQ(options.ProxySettings.Authentication.User, L"old");
  stored.Options.Local = options;
  Serve(stored);
  EXPECT_EQ(Run({"--proxy", "show"}), 0);
  // Only the usage is printed, though the user "old" is still stored.
  EXPECT_EQ(Output(), "proxy.usage=disable");
}

TEST_F(ProxyTest, Refusals) {
  // Readable settings are served, so the rows below can fail only through their arguments. A
  // missing mode gives 2, while a wrong word or an incomplete set of options gives 4.
  Serve(vs::ConnectionSettings());
  struct Case {
    std::vector<const char*> args;
    int code;
    const char* output;
  } cases[] = {
      {{"--proxy", "on"}, 4, "Invalid argument\n"},
      {{"--proxy", "enable", "--mode", "manual"}, 4, "Invalid argument\n"},
      {{"--proxy", "enable"}, 2, "General error\n"},
      {{"--proxy", "enable", "--mode", "custom", "--server", "p"},
       4,
       "Invalid argument. Need server and port for custom mode\n"},
      {{"--proxy", "enable", "--mode", "auto", "--use-auth", "maybe"}, 4, "Invalid argument\n"},
      {{"--proxy", "enable", "--mode", "auto", "--use-auth", "yes", "--proxy-user", "u"},
       4,
       "Invalid argument. Need user and password for autorizathion\n"},
      {{"--proxy", "enable", "--mode", "auto", "--bypass-local", "1"}, 4, "Invalid argument\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << c.output;
    EXPECT_EQ(Output(), c.output);
  }
  // Checked once after the loop: not one of the refused rows reached a write.
  EXPECT_EQ(WriteCount(), 0u);

  // The password is given without --use-auth and is still encrypted, so a refused key request
  // stops the command before it writes.
  server_->Answer<cr::GetPublicCryptoKeyForSettings>(5);
  EXPECT_EQ(Run({"--proxy", "enable", "--mode", "auto", "--proxy-password", "p"}), 2);
  EXPECT_EQ(Output(), "Cannot encrypt password\n");

  // Status 5 has its own exit code, 8, while status 2 falls back to the general 2; the log keeps
  // the status in both cases.
  Refuse<vs::ConnectionSettings>(5);
  EXPECT_EQ(Run({"--proxy", "show"}), 8);
  EXPECT_EQ(Output(), "Access denied\n");
  EXPECT_TRUE(Logged("200 AccessDenied: Unable to get settings: status=0x5"));
  Refuse<vs::ConnectionSettings>(2);
  EXPECT_EQ(Run({"--proxy", "show"}), 2);
  EXPECT_EQ(Output(), "General error\n");
  EXPECT_TRUE(Logged("200 GeneralError: Unable to get settings: status=0x2"));
  Serve(vs::ConnectionSettings());
  // Reading works again here and only the write is refused. The log prints the status in hex: 26
  // becomes 1a.
  server_->AnswerWhen<cr::SetSettings>(Field(std::int64_t{14}), 26);
  EXPECT_EQ(Run({"--proxy", "disable"}), 2);
  EXPECT_TRUE(Logged("200 GeneralError: failed: 1a"));
  // The refused write is the single one counted in the whole test, so the run that failed at
  // encryption sent nothing.
  EXPECT_EQ(WriteCount(), 1u);
}

}  // namespace
}  // namespace agent::testing
