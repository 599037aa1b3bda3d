#include "agent/secret_arguments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tests/agent_fixture.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/wait.h"

namespace agent::testing {
namespace {

// The arguments as the kernel lays them out: one block, each ended by a zero.
std::vector<std::string> Wiped(const std::vector<std::string>& arguments) {
  std::string block;
  for (const std::string& a : arguments) block += a + '\0';
  std::vector<char*> argv;
  for (std::size_t at = 0; at < block.size(); at += std::strlen(block.data() + at) + 1)
    argv.push_back(block.data() + at);
  WipeSecretArguments(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> out;
  for (char* a : argv) out.emplace_back(a);
  return out;
}

TEST(SecretArguments, EveryPasswordValueIsOverwrittenInPlaceAndNothingElse) {
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"agent", "--password=set", "--pwd=old", "--new", "fresh"},
       {"agent", "--password=***", "--pwd=***", "--new", "*****"}},
      {{"agent", "--proxy", "set", "--proxy-password=p", "--proxy-user", "u"},
       {"agent", "--proxy", "set", "--proxy-password=*", "--proxy-user", "u"}},
      // The parser takes an unambiguous prefix of a name for it.
      {{"agent", "--message-broker", "enable", "--client-pass", "pkcs", "--pw", "x"},
       {"agent", "--message-broker", "enable", "--client-pass", "****", "--pw", "*"}},
      // A last option without a value, an empty value and plain tokens.
      {{"agent", "pwd", "-pwd", "--pwd=", "--timeout=5", "--pwd"},
       {"agent", "pwd", "-pwd", "--pwd=", "--timeout=5", "--pwd"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Wiped(c.in), c.out) << c.in[1];
}

std::string CommandLineOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What any local account reads of the running utility while it talks to the service.
TEST_F(AgentTest, ARunningUtilityShowsNoPasswordInItsCommandLine) {
  std::atomic<int> pid{0};
  std::mutex lock;
  std::string seen;
  server_->OnCall([&](const RecordedCall&) {
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return pid.load() > 0; }));
    std::lock_guard<std::mutex> guard(lock);
    if (seen.empty()) seen = CommandLineOf(pid.load());
  });
  platform::testing::ChildProcess child(
      {AGENT_PATH, "--password=set", "--pwd=old-secret", "--new", "new-secret"});
  ASSERT_GT(child.pid(), 0);
  pid = child.pid();
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !seen.empty();
  }));
  child.Stop();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_NE(seen.find("--new"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("old-secret"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("new-secret"), std::string::npos) << seen;
}

}  // namespace
}  // namespace agent::testing
