#include <gtest/gtest.h>

#include "agent/tests/agent_fixture.h"
#include "settings/settings_ser/mdr_settings.h"

namespace agent::testing {
namespace {

using ConnectionTest = AgentTest;

TEST_F(ConnectionTest, RegistrationRefusalsBecomeMessagesAndCodes) {
  struct Case {
    std::vector<const char*> password;  // the "pwd" option and its value, if any
    std::int16_t status;
    int code;
    const char* output;
    std::uint16_t procedure;
  } cases[] = {
      {{}, 15, -2, "Need password\n", 2},
      {{"--pwd", ""}, 15, -2, "Need password\n", 2},
      {{"--pwd", "secret word"}, 15, 8, "Access denied\n", 3},
      {{}, 9, 8, "Access denied\n", 2},
      {{"--pwd", "secret word"}, 5, 8, "Access denied\n", 3},
      {{}, 1, 2, "Cannot connect to product\n", 2},
  };
  for (const Case& c : cases) {
    server_->Answer<cr::RegisterClient>(c.status);
    server_->Answer<cr::RegisterClientWithCredential>(c.status);
    const std::size_t before = server_->calls().size();
    std::vector<std::wstring> args = {L"--mdr", L"show"};
    for (const char* a : c.password) args.push_back(platform::Utf8ToWide(a));
    console_.str("");
    EXPECT_EQ(RunCommandLine(args), c.code) << c.status;
    EXPECT_EQ(Output(), c.output) << c.status;
    const auto calls = server_->calls();
    ASSERT_EQ(calls.size(), before + 1) << "nothing follows a refused registration";
    EXPECT_EQ(calls.back().procedure, c.procedure);
    EXPECT_TRUE(Logged("200 Unable to register client: status=0x" + Hex(c.status)));
  }
  // The password was passed to the service unchanged and went nowhere else.
  EXPECT_EQ(std::get<std::wstring>(server_->calls()[2].fields[0]), L"secret word");
  for (const std::string& line : Log()) EXPECT_EQ(line.find("secret word"), std::string::npos);
}

TEST_F(ConnectionTest, StoppedServiceCannotBeConnected) {
  server_.reset();
  EXPECT_EQ(Run({"--mdr", "show"}), 2);
  EXPECT_EQ(Output(), "Cannot connect to product\n");
  EXPECT_TRUE(Logged("200 Unable to register client: status=0x1e"));
}

}  // namespace
}  // namespace agent::testing
