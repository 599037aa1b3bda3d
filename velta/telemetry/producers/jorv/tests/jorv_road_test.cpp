// The road of a process start from the simulated machine to the
// industrial-security server, with the real programs of build/<preset>/bin: a
// booted host root, the service in the foreground, the "Jorv" producer
// enabled by the console utility as a user would, and the fake central
// server (the Jorv server speaks its scheme) recording each document.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "velta/orsa/tests/road_fixture.h"

namespace {

using namespace velta::road_testing;

class JorvRoadTest : public CentralServerRoadTest {
 protected:
  // The service with its trace, batches every second, and the Jorv producer
  // enabled by the console utility for the fake server over TLS with its
  // certificate pinned.
  void StartWithJorv() {
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(ConfigureTrace());
    ChangeSection<VELTA::Settings::MessageBrokerSettings>(4, [](auto& broker) {
      broker.SendPacketPeriod = VELTA::Settings::LockableValue<std::uint32_t>(1);
    });
    fs::create_directories(drive_c() / "pki");
    fs::copy_file(peer_ / "server.pem", drive_c() / "pki" / "jorv.pem",
                  fs::copy_options::overwrite_existing);
    const std::string answer =
        Output(std::string(VELTA_BIN_DIR) +
               "/agent --message-broker enable --type jorv --tls yes --servers 127.0.0.1:" +
               std::to_string(https_) + " --pinned-certificate 'C:\\pki\\jorv.pem' 2>&1");
    ASSERT_NO_FATAL_FAILURE(WaitForProcessNotification("Jorv producer was created", answer));
  }

  // The image path of a process event: that of the file event of its image
  // among the records.
  static std::string ImagePath(const Records& records, const JsonNode& process) {
    const std::string file_id = Text(MemberOf(process, "uniqueFileId"));
    for (const JsonNode* event : records.events())
      if (Number(MemberOf(*event, "messageType")) == 1 &&
          Text(MemberOf(*event, "uniqueFileId")) == file_id)
        return Text(MemberOf(*event, "imagePath"));
    return {};
  }

  void ExpectStart(const Records& records, long long pid, const std::string& command_line) {
    const auto processes = records.processes(pid);
    ASSERT_EQ(processes.size(), 1u) << "process " << pid;
    EXPECT_EQ(Text(MemberOf(*processes[0], "commandLine")), command_line);
    EXPECT_EQ(ImagePath(records, *processes[0]), "C:\\Tools\\road.exe") << "process " << pid;
  }
};

TEST_F(JorvRoadTest, StartedProcessesReachTheServerWithImageAndPidAndAnOutageLosesNone) {
  ASSERT_NO_FATAL_FAILURE(StartWithJorv());
  const long long first = StartProcess("road.exe --jorv-first");
  ASSERT_GT(first, 0);
  Records records = WaitForRecords([&](const Records& r) { return !r.processes(first).empty(); });
  ASSERT_NO_FATAL_FAILURE(ExpectStart(records, first, "road.exe --jorv-first")) << TraceTail();
  // The broker's heartbeat reached the server as a connect.
  EXPECT_GE(records.count("connects"), 1u);
  EXPECT_TRUE(records.violations().empty()) << ::testing::PrintToString(records.violations());

  // The server goes away: the starts meanwhile are stored in the topic's
  // queue ("... to persisten..." as every store says it).
  StopServer();
  const auto stores = [&] {
    const std::string trace = Trace();
    return Count(trace, "to persistent queue topic=Jorv") +
           Count(trace, "to persisten queue topic=Jorv");
  };
  const std::size_t stored = stores();
  const std::vector<long long> meanwhile = StartProcesses(3, "jorv-meanwhile");
  ASSERT_TRUE(
      platform::testing::WaitUntil([&] { return stores() > stored; }, std::chrono::seconds(120)))
      << TraceTail();

  // Back on its port with its state: each of them arrives once, in order.
  ASSERT_NO_FATAL_FAILURE(StartServer(https_));
  ASSERT_NO_FATAL_FAILURE(ExpectArrivedOnceInOrder(meanwhile)) << TraceTail();
  const long long after = StartProcess("road.exe --jorv-after");
  records = WaitForRecords([&](const Records& r) { return !r.processes(after).empty(); });
  for (std::size_t i = 0; i < meanwhile.size(); ++i)
    ASSERT_NO_FATAL_FAILURE(
        ExpectStart(records, meanwhile[i], "road.exe --jorv-meanwhile" + std::to_string(i)));
  ASSERT_NO_FATAL_FAILURE(ExpectStart(records, after, "road.exe --jorv-after"));
  EXPECT_EQ(records.processes(first).size(), 1u);
  EXPECT_TRUE(records.violations().empty()) << ::testing::PrintToString(records.violations());
  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

}  // namespace
