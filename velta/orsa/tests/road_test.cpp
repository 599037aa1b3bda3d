// The road of a process start from the simulated machine to the central
// server, with the real programs of build/<preset>/bin: a host root prepared
// by hostctl, the sensor driver in tavsen-host, the service in the
// foreground, the fake central server over HTTPS with a pinned certificate.
// A process started through the kernel host's control goes through the
// driver, the process handler, the broker proxy, the broker and the producer
// and arrives as a process event with its image's file event.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>

#include "velta/orsa/tests/road_fixture.h"

namespace {

using namespace velta::road_testing;

TEST_F(CentralServerRoadTest, AStartedProcessArrivesWithItsImageFreeOfViolations) {
  ASSERT_NO_FATAL_FAILURE(StartConfiguredService());

  const long long pid = StartProcess("road.exe --first");
  ASSERT_GT(pid, 0);
  const Records records =
      WaitForRecords([&](const Records& r) { return !r.processes(pid).empty(); });
  const auto processes = records.processes(pid);
  ASSERT_EQ(processes.size(), 1u) << Trace();
  const JsonNode& process = *processes[0];
  EXPECT_EQ(Number(MemberOf(process, "version")), 1);
  EXPECT_EQ(Text(MemberOf(process, "commandLine")), "road.exe --first");
  const std::string file_id = Text(MemberOf(process, "uniqueFileId"));
  const JsonNode* file = nullptr;
  for (const JsonNode* event : records.events())
    if (Number(MemberOf(*event, "messageType")) == 1 &&
        Text(MemberOf(*event, "uniqueFileId")) == file_id)
      file = event;
  ASSERT_NE(file, nullptr) << "no file event for " << file_id;
  EXPECT_EQ(Text(MemberOf(*file, "md5")), Digest("md5sum"));
  EXPECT_EQ(Text(MemberOf(*file, "sha256")), Digest("sha256sum"));
  EXPECT_EQ(Number(MemberOf(*file, "fileSize")), static_cast<long long>(fs::file_size(image_)));
  EXPECT_TRUE(records.violations().empty()) << ::testing::PrintToString(records.violations());

  // The process handler saw it, and the service now reports the server connected.
  EXPECT_NE(Trace().find("CreateProcessNotify: PID = " + std::to_string(pid) + ","),
            std::string::npos);
  bool edr_connected = false;
  platform::testing::WaitUntil(
      [&] {
        VELTA::SystemMonitorAgentController client;
        std::vector<std::uint8_t> bytes;
        if (client.RegisterClient() != 0 || client.GetProductAggregatedStatus(bytes) != 0)
          return false;
        VELTA::Settings::ProductAggregatedStatus status;
        VELTA::Settings::Deserialize(status,
                                     *cctool::Serialization::StlDTree::CreateContainer(bytes));
        edr_connected = status.EdrStatus.Connected;
        return edr_connected;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(edr_connected);
  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

// While the server's listener is down, the processes started meanwhile wait
// in the "Orsa" queue; the failure is told once (event 85). When the listener
// returns on its port with the same identity each of them arrives once, in
// start order, and the connection is told (event 86).
TEST_F(CentralServerRoadTest, ProcessesStartedWhileTheServerIsDownArriveOnceInStartOrder) {
  ASSERT_NO_FATAL_FAILURE(StartConfiguredService());
  platform::testing::ChildProcess events({EVENT_NOTIFIER_HELPER, "consume", "1"});
  ASSERT_TRUE(events.WaitForLine("ready", std::chrono::seconds(60)));
  const long long first = StartProcess("road.exe --before");
  ASSERT_NO_FATAL_FAILURE(ExpectArrivedOnceInOrder({first}));

  Control("/stop");
  const std::vector<long long> pids = StartProcesses(3, "meanwhile");
  ASSERT_NO_FATAL_FAILURE(WaitForQueued());
  const auto before = ReadRecords();
  ASSERT_TRUE(before.has_value());
  Control("/start");
  ASSERT_NO_FATAL_FAILURE(ExpectArrivedOnceInOrder(pids));
  const auto after = ReadRecords();
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(after->count("documents"), before->count("documents"));

  // Product events of the connection state, up to the return.
  int unavailable = 0;
  bool connected_again = false;
  while (!connected_again) {
    const auto line = events.ReadLine(std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value()) << "no event 86 after the return";
    if (line->rfind("event 85 ", 0) == 0) ++unavailable;
    connected_again = unavailable > 0 && line->rfind("event 86 ", 0) == 0;
  }
  EXPECT_EQ(unavailable, 1);
  EXPECT_EQ(service_->Stop(), 0);
}

// A service killed while batches wait in the queue loses none of them: the
// restarted service sends every one once the server is back.
TEST_F(CentralServerRoadTest, AKilledServiceLosesNoneOfTheQueuedProcesses) {
  ASSERT_NO_FATAL_FAILURE(StartConfiguredService());
  const long long first = StartProcess("road.exe --before");
  ASSERT_NO_FATAL_FAILURE(ExpectArrivedOnceInOrder({first}));

  Control("/stop");
  const std::vector<long long> pids = StartProcesses(3, "queued");
  ASSERT_NO_FATAL_FAILURE(WaitForQueued());
  // Ended, so that the restarted service's look at the running processes
  // does not describe them a second time.
  std::vector<long long> ended = pids;
  ended.insert(ended.end(), markers_.begin(), markers_.end());
  for (long long pid : ended)
    EXPECT_EQ(Output(std::string(VELTA_BIN_DIR) + "/hostctl end-process " + std::to_string(pid))
                  .rfind("ok", 0),
              0u);
  service_->Kill();

  ASSERT_NO_FATAL_FAILURE(StartService());
  Control("/start");
  ASSERT_NO_FATAL_FAILURE(ExpectArrivedOnceInOrder(pids));
  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

// A refused connection is told once per run of refusals: the unavailable
// event 85 with the event of its kind, then 86 once the server is taken.
struct RefusalCase {
  const char* name;
  const char* pinned;        // the certificate the settings pin
  const char* forced;        // a forced answer of the connect route, or ""
  const char* refusal;       // the trace line of one refusal
  std::uint32_t kind_event;  // 87 for the server's certificate, 88 for ours
};

class CentralServerRefusalTest : public CentralServerRoadTest,
                                 public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CentralServerRefusalTest, ARunOfRefusalsIsToldOnceThenTheConnection) {
  const RefusalCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConfigureTrace());
  platform::testing::ChildProcess events({EVENT_NOTIFIER_HELPER, "consume", "1"});
  ASSERT_TRUE(events.WaitForLine("ready", std::chrono::seconds(60)));
  if (*c.forced) Control("/force", c.forced);
  ASSERT_NO_FATAL_FAILURE(ConfigureProducer(c.pinned));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return Count(Trace(), c.refusal) >= 2; },
                                           std::chrono::seconds(120)))
      << TraceTail();
  // The server becomes acceptable: the pin is put right, or the forced
  // answers are used up.
  if (std::string(c.pinned) != "server") {
    ASSERT_NO_FATAL_FAILURE(ConfigureProducer());
  }
  std::map<std::uint32_t, int> told;
  while (told[86] == 0) {
    const auto line = events.ReadLine(std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value()) << "no event 86; told " << ::testing::PrintToString(told);
    unsigned id = 0;
    if (std::sscanf(line->c_str(), "event %u ", &id) == 1 && id >= 85 && id <= 88) ++told[id];
  }
  EXPECT_EQ(told, (std::map<std::uint32_t, int>{{85, 1}, {c.kind_event, 1}, {86, 1}}));
  EXPECT_EQ(service_->Stop(), 0);
}

const RefusalCase kRefusals[] = {
    {"AnotherServerCertificateThanThePinnedOne", "other", "",
     "OrsaServer certificate mismatched with pinned certificate", 87},
    {"TheServerRefusingOurCertificate", "server",
     R"({"route":"connect","status":400,"count":2,"body":"SSL certificate error"})",
     "/connect HTTP/1.1, status code = 400", 88},
};

INSTANTIATE_TEST_SUITE_P(Refusals, CentralServerRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
