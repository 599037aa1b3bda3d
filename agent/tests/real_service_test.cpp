// The utility against the main service's own control-interface server, over
// a real settings manager, access manager and crypto provider: the sections
// the commands write are the ones the service reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/console.h"
#include "agent/dispatch.h"
#include "agent/tests/command_line.h"
#include "platform/base/testing/other_account_clients.h"
#include "platform/base/text.h"
#include "platform/crypto/testing/signing.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "velta/control/tests/control_fixture.h"

namespace agent::testing {
namespace {

namespace vs = VELTA::Settings;

// Each test runs the utility inside the test process against the service the base fixture sets up,
// then reads the result in two ways: as console text and as the section held by the service's
// settings manager.
class RealServiceTest : public VELTA::BL::control_testing::ControlInterfaceTest {
 protected:
  // The base class goes first so that the service exists before a command runs. From here the
  // utility prints into console_.
  void SetUp() override {
    ControlInterfaceTest::SetUp();
    agent::testing::SetConsoleStream(&console_);
  }
  // The stream pointer is cleared before the base class takes the service down, because console_
  // is a member of this fixture and dies with it. A pointer left set would dangle into the next
  // test.
  void TearDown() override {
    agent::testing::SetConsoleStream(nullptr);
    ControlInterfaceTest::TearDown();
  }
  // Clears the captured text first, so Output() holds what the latest command printed and nothing
  // from earlier ones. The exit code is returned as the utility gives it, negative values
  // included.
  int Run(std::initializer_list<const char*> arguments) {
    console_.str("");
    return RunUtf8CommandLine(arguments);
  }
  std::string Output() const { return console_.str(); }
  // Reads a section straight from the service's manager, so a check does not depend on the
  // utility's own "show". A failed read marks the test as failed but does not stop it: the caller
  // then gets a default-constructed section.
  template <class T>
  T Stored() {
    T settings;
    EXPECT_TRUE(agent_.manager->GetSettings(settings));
    return settings;
  }

  std::ostringstream console_;
};

// The steps build on each other: each expected code depends on the password state the earlier
// commands left in the service.
TEST_F(RealServiceTest, PasswordSetByTheUtilityGuardsTheServiceUntilReset) {
  EXPECT_EQ(Run({"--password", "state"}), 0);
  EXPECT_EQ(Output(), "Password is not required\n");
  EXPECT_EQ(Run({"--password", "set", "--new", "pass word 1"}), 0);
  // The exit code carries the answer too: 0 while no password is set, -2 once there is one.
  EXPECT_EQ(Run({"--password", "state"}), -2);
  EXPECT_EQ(Output(), "Password is required\n");
  // Leaving the password out and giving a wrong one are told apart: -2 with "Need password" here,
  // 8 with "Access denied" below.
  EXPECT_EQ(Run({"--mdr", "show"}), -2);
  EXPECT_EQ(Output(), "Need password\n");
  EXPECT_EQ(Run({"--mdr", "show", "--pwd", "wrong"}), 8);
  EXPECT_EQ(Output(), "Access denied\n");
  EXPECT_EQ(Run({"--mdr", "show", "--pwd", "pass word 1"}), 0);
  EXPECT_EQ(Output(), "mdr.enable=false\n");
  EXPECT_EQ(Run({"--password", "reset", "--pwd", "pass word 1"}), 0);
  // The same command line that ended with -2 above works again without --pwd, which shows that the
  // reset took effect in the service.
  EXPECT_EQ(Run({"--mdr", "show"}), 0);
  EXPECT_FALSE(Stored<vs::PasswordSettings>().UsePassword.Get());
}

TEST_F(RealServiceTest, TraceSettingsReachTheServiceAndComeBack) {
  std::filesystem::create_directories(platform::fs::ToHostPath(L"C:\\traces"));
  EXPECT_EQ(Run({"--trace", "enable", "--folder", "C:\\traces", "--rotation", "yes",
                 "--rotate-files-count", "3", "--rotate-file-size", "100"}),
            0)
      << Output();
  const auto stored = Stored<vs::MaintenanceSettings>();
  EXPECT_TRUE(stored.EnableTrace.Get());
  EXPECT_EQ(stored.TraceFolder.Get(), L"C:\\traces");
  // The command line takes the size in units of 1024 bytes and the section holds bytes: 100 * 1024
  // = 102400. The "show" below turns it back into 100.
  EXPECT_EQ(stored.TraceFileMaxSize.Get(), 102400u);
  EXPECT_EQ(stored.MaxTraceFilesToRotate.Get(), 3u);
  EXPECT_EQ(Run({"--trace", "show"}), 0);
  EXPECT_EQ(Output(),
            "trace.enable=true\ntrace.folder=C:\\traces\ntrace.rotate-file-size=100\n"
            "trace.rotation=true\ntrace.rotate-files-count=3\n");
  // Enabling a trace that is already on gives 9 instead of 0. The isolation switch in the next
  // test answers a second "enable" in the same way.
  EXPECT_EQ(Run({"--trace", "enable", "--folder", "C:\\traces"}), 9);
}

TEST_F(RealServiceTest, PreventionRulesAndIsolationSwitchAreStored) {
  // The hash is 64 hex digits, the 32 bytes of a SHA-256.
  EXPECT_EQ(Run({"--prevention", "add", "--target", "script", "--sha256",
                 "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}),
            0)
      << Output();
  EXPECT_EQ(Run({"--prevention", "enable", "--mode", "prevent"}), 0);
  // Read after both commands, so this one copy also shows that "enable" kept the rule that "add"
  // had stored before it.
  const auto prevention = Stored<vs::PreventionSettings>();
  EXPECT_TRUE(prevention.Enable.Get());
  EXPECT_EQ(prevention.Mode.Get(), vs::PreventionMode::Prevent);
  // Fatal on purpose: the lines below index the first rule and would read past an empty list.
  ASSERT_EQ(prevention.Rules.Get().size(), 1u);
  EXPECT_EQ(prevention.Rules.Get()[0]->Target, vs::PreventionTarget::Script);
  EXPECT_TRUE(prevention.Rules.Get()[0]->UseSha256);

  EXPECT_EQ(Run({"--isolation", "enable"}), 0);
  EXPECT_TRUE(Stored<vs::NetworkIsolationSettings>().Enable.Get());
  EXPECT_EQ(Run({"--isolation", "enable"}), 9);
}

TEST_F(RealServiceTest, ProxyPasswordIsEncryptedForTheServiceKey) {
  EXPECT_EQ(
      Run({"--proxy", "enable", "--mode", "custom", "--server", "proxy.local", "--port", "8080",
           "--use-auth", "yes", "--proxy-user", "alice", "--proxy-password", "s3cret"}),
      0)
      << Output();
  const auto options = Stored<vs::ConnectionSettings>().Options.Get();
  EXPECT_EQ(options.ProxyUsage, vs::ProxyUsageType::Manual);
  EXPECT_EQ(options.ProxySettings.Authentication.Type, 3);
  // Decrypting with the service's own provider is the point of the test: a password encrypted
  // under another key would not come back as the text typed.
  const tool::secure_buffer plain =
      agent_.crypto->Decrypt(options.ProxySettings.Authentication.Password);
  // The plain text is UTF-16LE, so the six characters of "s3cret" are 12 bytes. It has to be
  // decoded before it can be compared.
  EXPECT_EQ(platform::Utf16LeDecode(plain.data(), plain.size()), L"s3cret");
}

// The utility program run as uid 65534: its standard output once it ended by
// itself within the time-out, or nullopt.
std::optional<std::string> RunAgentAsNobody(std::vector<std::string> arguments) {
  constexpr uid_t kNobody = 65534;
  // By convention the first argument is the program's own path, and it is also what execv starts.
  arguments.insert(arguments.begin(), AGENT_PATH);
  std::vector<char*> argv;
  // The pointers lead into the strings of arguments, so that vector must not change from here
  // until the exec.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  int out[2];
  // With O_CLOEXEC both pipe ends close when the utility starts. The copy that dup2 puts on
  // descriptor 1 does not inherit the flag, so standard output stays open as the child's one write
  // end.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    // Groups go before the user id, because a process that has given up root may no longer change
    // them. If a step fails, the chain stops and the child leaves with 127, so the utility is not
    // run with root's rights. _exit skips the exit handlers and stream buffers copied from the
    // test process.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
        ::setresuid(kNobody, kNobody, kNobody) == 0)
      ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ended = false;
  // The end of the output is the sign that the utility is done. It can arrive because the parent
  // closed its own write end above; with that end open, read would wait for more data.
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so the deadline is looked at even when the child prints
    // nothing. A time-out and an interrupted call both just go round again.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) ended = true;
    if (n > 0) output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A child that overran the deadline is killed first, otherwise the waitpid below could block for
  // good. The wait itself is needed in both cases, to leave no zombie.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ended) return std::nullopt;
  // The exit code is glued to the end of the text, so one string carries both. A child ended by a
  // signal gives "exit=-1". A negative code of the utility would show as its low 8 bits: -2 as
  // 254.
  return output + "exit=" + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// A console user reads a section without its secrets and writes it back
// without losing them; from another account the same.
TEST_F(RealServiceTest, AConsoleUserSeesNoSecretAndKeepsTheSecretsItWasNotShown) {
  ASSERT_EQ(
      Run({"--proxy", "enable", "--mode", "custom", "--server", "proxy.local", "--port", "8080",
           "--use-auth", "yes", "--proxy-user", "alice", "--proxy-password", "s3cret"}),
      0)
      << Output();
  // The encrypted bytes are taken from the service directly, since "show" does not reveal them.
  // They are the reference for the check after "disable".
  const std::vector<std::uint8_t> cipher =
      Stored<vs::ConnectionSettings>().Options.Get().ProxySettings.Authentication.Password;
  ASSERT_FALSE(cipher.empty());
  // The user name is shown but the value after password_hash is empty. There is no newline at the
  // end, which lets the check on the other account's output append "exit=0" directly.
  const std::string shown =
      "proxy.usage=custom\nproxy.server=proxy.local\nproxy.port=8080\nproxy.auth=yes\n"
      "proxy.autentification.user=alice\nproxy.autentification.password_hash=\n"
      "proxy.bypass_local=no";
  EXPECT_EQ(Run({"--proxy", "show"}), 0);
  EXPECT_EQ(Output(), shown);

  // Switched off by the console user: the password it was not shown stays.
  EXPECT_EQ(Run({"--proxy", "disable"}), 0) << Output();
  const auto options = Stored<vs::ConnectionSettings>().Options.Get();
  EXPECT_EQ(options.ProxyUsage, vs::ProxyUsageType::Direct);
  // Compared byte for byte with the earlier cipher text: "disable" writes back a section it read
  // without the password, and that gap must not replace the stored value.
  EXPECT_EQ(options.ProxySettings.Authentication.Password, cipher);

  // The utility of another account with the read right, against the running service.
  if (!RootOnly()) GTEST_SKIP() << "needs root to run the utility under another account";
  // A tree in a folder closed to other accounts (a checkout in root's home)
  // has no utility that account can start.
  if (const int error = platform::testing::OpenErrorAsOtherAccount(AGENT_PATH); error != 0)
    GTEST_SKIP() << "another account cannot open " << AGENT_PATH << ": " << std::strerror(error);
  // The "disable" above left the usage at Direct, so the custom proxy is set again to make the
  // text in shown the expected one once more.
  ASSERT_EQ(
      Run({"--proxy", "enable", "--mode", "custom", "--server", "proxy.local", "--port", "8080",
           "--use-auth", "yes", "--proxy-user", "alice", "--proxy-password", "s3cret"}),
      0)
      << Output();
  Grant(L"0xC");
  // After the program's banner.
  const auto proxy = RunAgentAsNobody({"--proxy", "show"});
  // Fatal, because the next line dereferences the optional, which is empty after a time-out.
  ASSERT_TRUE(proxy.has_value());
  EXPECT_TRUE(proxy->ends_with("\n\n" + shown + "exit=0")) << *proxy;
  const auto broker = RunAgentAsNobody({"--message-broker", "show"});
  ASSERT_TRUE(broker.has_value());
  EXPECT_NE(broker->find("exit=0"), std::string::npos) << *broker;
}

TEST_F(RealServiceTest, EventSwitchReachesItsSection) {
  EXPECT_EQ(Run({"--event", "registry", "--action", "disable"}), 0) << Output();
  EXPECT_FALSE(Stored<vs::WindowsRegistryOperationNotificationSettings>().Enable.Get());
  // "show" is passed as an action of the named event, so it reports this one switch and not a
  // whole section.
  EXPECT_EQ(Run({"--event", "registry", "--action", "show"}), 0);
  EXPECT_EQ(Output(), "registry.enable=false\n");
}

TEST_F(RealServiceTest, MessageBrokerClientCertificatePasswordOpensWithTheServiceKey) {
  namespace st = platform::crypto::signing_testing;
  const auto folder = platform::fs::ToHostPath(L"C:\\pki");
  std::filesystem::create_directories(folder);
  // A path without an extension: the key, the certificate and the bundle are all named from it.
  const std::string base = (folder / "client").string();
  // -nodes leaves the private key unencrypted, so the pkcs12 step that follows can read it without
  // asking for a password.
  st::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=client -keyout " + base +
          ".key -out " + base + ".pem -addext extendedKeyUsage=serverAuth 2>/dev/null");
  // The bundle's password must match the --client-password given to the utility below.
  st::Run("openssl pkcs12 -export -in " + base + ".pem -inkey " + base + ".key -out " + base +
          ".p12 -passout pass:p12-secret");
  EXPECT_EQ(Run({"--message-broker", "enable", "--type", "orsa", "--servers", "orsa.local:443",
                 "--client-certificate", "C:\\pki\\client.p12", "--client-password", "p12-secret"}),
            0)
      << Output();
  const auto stored = Stored<vs::MessageBrokerSettings>();
  EXPECT_TRUE(stored.EnableOrsa.Get());
  const auto orsa = stored.OrsaServer.Get();
  ASSERT_EQ(orsa.Servers.size(), 1u);
  // "orsa.local:443" is split at the colon, so the address is stored without its port.
  EXPECT_EQ(orsa.Servers[0]->Address, L"orsa.local");
  EXPECT_TRUE(orsa.UseClientPinnedCertificate);
  const tool::secure_buffer plain = agent_.crypto->Decrypt(orsa.ClientPKCS12Password);
  EXPECT_EQ(platform::Utf16LeDecode(plain.data(), plain.size()), L"p12-secret");

  // The two counters get different values so that swapped columns would show: ProcessCreation, 7,
  // is printed first and NumProcessCreation, 41, second.
  agent_.statistics.NumProcessCreation = 41;
  agent_.statistics.ProcessCreation = 7;
  EXPECT_EQ(Run({"--message-broker", "stats"}), 0);
  EXPECT_NE(Output().find("ProcessCreate             7              41\r\n"), std::string::npos)
      << Output();
}

TEST_F(RealServiceTest, SandboxSubmitHandsTheServiceAReadablePackage) {
  namespace st = platform::crypto::signing_testing;
  agent_.sandbox = std::make_unique<VELTA::BL::control_testing::TestSandbox>();
  // The submit command picks its virtual machine from this list, so it needs at least one entry.
  agent_.sandbox->config = R"({"vms":[{"vm_id":"win10"}]})";
  std::filesystem::create_directories(platform::fs::ToHostPath(L"C:\\samples"));
  st::WriteFile(platform::fs::ToHostPath(L"C:\\samples\\s.exe"), st::BuildPe(true, 3));
  EXPECT_EQ(Run({"--sandbox", "submit", "--path", "C:\\samples\\s.exe"}), 0) << Output();
  ASSERT_EQ(agent_.sandbox->calls.size(), 1u);
  const std::string& call = agent_.sandbox->calls[0];
  // rfind with position 0 can match only at the start, which makes this a prefix test. The
  // recorded call is one line of text, and the checks below look for its parts.
  EXPECT_EQ(call.rfind("submit ", 0), 0u) << call;
  EXPECT_NE(call.find(" S-1-"), std::string::npos) << call;
  EXPECT_NE(call.find(" 16 "), std::string::npos) << call;
  EXPECT_NE(call.find(".tar"), std::string::npos) << call;
  EXPECT_NE(Output().find("submit task: hash="), std::string::npos);

  // The service's cache answers a later submit of the same file.
  const std::string hash = Output().substr(Output().find("hash=") + 5, 32);
  VELTA::BL::SandboxVerdictRecord verdict;
  VELTA::BL::SandboxVerdictDetail detail;
  detail.text2 = L"Trojan.Win64.Test";
  verdict.details.push_back(detail);
  // The printed hash is 32 hex digits, while the cache key holds raw bytes. Each pair of digits
  // becomes one char, "0a" for example the byte 10, which gives 16 bytes.
  std::string key;
  for (std::size_t i = 0; i < hash.size(); i += 2)
    key += static_cast<char>(std::stoi(hash.substr(i, 2), nullptr, 16));
  agent_.sandbox->verdicts["server:" + key] = verdict;
  // 7 instead of 0: the cached verdict is printed and decides the exit code.
  EXPECT_EQ(Run({"--sandbox", "submit", "--path", "C:\\samples\\s.exe"}), 7) << Output();
  EXPECT_NE(Output().find("Name  : Trojan.Win64.Test\n"), std::string::npos);
  // Still the one call from the first submit, so nothing was handed over again. Lookups in the
  // cache do not appear in this list.
  EXPECT_EQ(agent_.sandbox->calls.size(), 1u);
  EXPECT_EQ(Run({"--sandbox", "reset"}), 0);
  EXPECT_EQ(agent_.sandbox->calls.back(), "purge");
}

}  // namespace
}  // namespace agent::testing
