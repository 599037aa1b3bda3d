// The road of a process start from the simulated machine to a syslog
// receiver, with the real programs of build/<preset>/bin: a booted host root,
// the service in the foreground, the syslog producer enabled by the console
// utility, and Debian's rsyslog daemon writing what it receives to a file.
#include <gtest/gtest.h>

#include "velta/orsa/tests/road_fixture.h"
#include "velta/telemetry/producers/syslog/tests/syslog_peer.h"

namespace {

using namespace velta::road_testing;
using VELTA::BL::Syslog::testing::ReadCef;
using VELTA::BL::Syslog::testing::Rsyslog;

class SyslogRoadTest : public CentralServerRoadTest {
 protected:
  void SetUp() override {
    const std::string why = Rsyslog::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    CentralServerRoadTest::SetUp();
  }

  // The service with its trace, batches every second, and the syslog
  // producer enabled by the console utility for a TCP receiver on `port`.
  void StartWithSyslog(std::uint16_t port) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(ConfigureTrace());
    ChangeSection<VELTA::Settings::MessageBrokerSettings>(4, [](auto& broker) {
      broker.SendPacketPeriod = VELTA::Settings::LockableValue<std::uint32_t>(1);
    });
    const std::string answer = Output(
        std::string(VELTA_BIN_DIR) +
        "/agent --message-broker enable --type syslog --servers 127.0.0.1:" + std::to_string(port) +
        " 2>&1");
    // The producer exists once the broker has its settings; the process
    // notification starts after it.
    ASSERT_NO_FATAL_FAILURE(
        WaitForProcessNotification("SyslogMessageProducer was created", answer));
  }

  // The extensions of the process-start lines of a pid.
  static std::vector<std::map<std::string, std::string>> Starts(const Rsyslog& rsyslog,
                                                                long long pid) {
    std::vector<std::map<std::string, std::string>> found;
    for (const std::string& line : rsyslog.Lines()) {
      const auto cef = ReadCef(line);
      if (!cef || cef->header.size() != 7 || cef->header[5] != "ProcessCreation") continue;
      const auto dpid = cef->extension.find("dpid");
      if (dpid != cef->extension.end() && dpid->second == std::to_string(pid))
        found.push_back(cef->extension);
    }
    return found;
  }

  void WaitForStarts(const Rsyslog& rsyslog, const std::vector<long long>& pids) {
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] {
          for (long long pid : pids)
            if (Starts(rsyslog, pid).empty()) return false;
          return true;
        },
        std::chrono::seconds(120)))
        << TraceTail();
  }
};

TEST_F(SyslogRoadTest, EveryProcessStartBecomesOneCefLineNamingItsImageAndPid) {
  Rsyslog rsyslog((host_root() / "rsyslog").string());
  ASSERT_NO_FATAL_FAILURE(StartWithSyslog(rsyslog.tcp_port()));

  const std::vector<std::string> command_lines = {
      "road.exe --syslog 1", "road.exe --syslog \"a|b=c\" \\\\share\\x", "road.exe --syslog 3"};
  std::vector<long long> pids;
  for (const std::string& command_line : command_lines) {
    pids.push_back(StartProcess(command_line));
    ASSERT_GT(pids.back(), 0);
  }
  // One CEF line of a process start per pid, whatever else the receiver gets.
  ASSERT_NO_FATAL_FAILURE(WaitForStarts(rsyslog, pids));
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const auto found = Starts(rsyslog, pids[i]);
    ASSERT_EQ(found.size(), 1u) << pids[i];
    EXPECT_EQ(found[0].at("dproc"), "C:\\Tools\\road.exe");
    EXPECT_EQ(found[0].at("cs1"), command_lines[i]);
    EXPECT_EQ(found[0].at("cs1Label"), "commandLine");
  }
  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

// While the receiver is down the starts wait in the "Syslog" queue; the
// receiver that returns on the port gets each of them once.
TEST_F(SyslogRoadTest, StartsDuringAReceiverOutageArriveOnceWhenItReturns) {
  auto first = std::make_unique<Rsyslog>((host_root() / "rsyslog-a").string());
  const std::uint16_t port = first->tcp_port();
  ASSERT_NO_FATAL_FAILURE(StartWithSyslog(port));
  const long long before = StartProcess("road.exe --before");
  ASSERT_NO_FATAL_FAILURE(WaitForStarts(*first, {before}));
  first.reset();

  // Every store of the topic's queue says " to persisten...": a refused
  // batch ("Added N messages to persistent queue"), a batch behind stored
  // ones ("... to persisten queue") and the spill of events that waited
  // ("Spill: ... to persistent queue").
  const auto stores = [&] { return Count(Trace(), " to persisten"); };
  const std::size_t stored = stores();
  const std::vector<long long> meanwhile = {StartProcess("road.exe --meanwhile 1"),
                                            StartProcess("road.exe --meanwhile 2")};
  ASSERT_TRUE(
      platform::testing::WaitUntil([&] { return stores() > stored; }, std::chrono::seconds(120)))
      << TraceTail();

  Rsyslog second((host_root() / "rsyslog-b").string(), port);
  ASSERT_NO_FATAL_FAILURE(WaitForStarts(second, meanwhile));
  const long long after = StartProcess("road.exe --after");
  ASSERT_NO_FATAL_FAILURE(WaitForStarts(second, {after}));
  for (long long pid : meanwhile) EXPECT_EQ(Starts(second, pid).size(), 1u) << pid;
  EXPECT_TRUE(Starts(second, before).empty());
  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

}  // namespace
