// What the central server receives of process starts over the three things
// that interrupt delivery, driven as a user drives the simulated machine: a
// receiver outage of 20 s, a clean stop and start of the service while
// events wait, and a kill -9 of the service with the processes already
// ended. Every start has its own command line; the server's records are
// counted by it: each arrives once, but for the batch a kill may catch on
// its way, which is sent again whole. A process still running at a start of
// the service is described again by the sensor's report of running
// processes, marked `processState` 1: those are counted apart.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velta/orsa/tests/road_fixture.h"

namespace {

using namespace velta::road_testing;

// Starts per phase: 1,000 in all.
constexpr int kOutageStarts = 400;
constexpr int kStopStarts = 300;
constexpr int kKillStarts = 300;
constexpr auto kOutage = std::chrono::seconds(20);

class DeliveryRoadTest : public CentralServerRoadTest {
 protected:
  // A failed run keeps the service's trace and the server's records beside
  // the root, which goes with the test.
  void TearDown() override {
    if (HasFailure()) {
      const fs::path kept = host_root().parent_path() / (host_root().filename().string() + ".kept");
      std::error_code ec;
      fs::create_directories(kept, ec);
      fs::copy(drive_c() / "Logs", kept / "Logs", fs::copy_options::recursive, ec);
      fs::copy(peer_ / "state.json", kept / "state.json", ec);
    }
    CentralServerRoadTest::TearDown();
  }

  // Batches once in 30 s (the default), so that events wait in memory and
  // in the queue; no throttling, which would drop starts on purpose.
  void ConfigureWaitingBatches() {
    ChangeSection<VELTA::Settings::MessageBrokerSettings>(4, [](auto& broker) {
      broker.SendPacketPeriod = VELTA::Settings::LockableValue<std::uint32_t>(30);
      VELTA::Settings::ThrottlingSettings throttling = broker.Throttling.Get();
      throttling.Enable = false;
      broker.Throttling =
          VELTA::Settings::LockableValue<VELTA::Settings::ThrottlingSettings>(throttling);
    });
  }

  // Waits until the process notification of a new run of the service
  // started (the trace keeps the earlier runs' lines).
  void WaitForNotificationAfter(std::size_t before) {
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] { return Count(Trace(), "CreateProcessNotification started") > before; },
        std::chrono::seconds(120)))
        << TraceTail();
  }

  void Restart(bool kill) {
    const std::size_t before = Count(Trace(), "CreateProcessNotification started");
    if (kill) {
      service_->Kill();
    } else {
      const int stopped = service_->Stop();
      ASSERT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
    }
    ASSERT_NO_FATAL_FAILURE(StartService()) << TraceTail();
    ASSERT_NO_FATAL_FAILURE(WaitForNotificationAfter(before));
  }

  // Runs `work` (index) for 0 .. count-1 on a few threads at once, the i-th
  // not before begin + over * i / count; hostctl's own start-up is what a
  // start costs, so they overlap.
  template <class Work>
  static void Spread(int count, std::chrono::milliseconds over, Work work) {
    constexpr int kWorkers = 4;
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([=, &work] {
        for (int i = w; i < count; i += kWorkers) {
          // Paced, not waited on: the starts are meant to fall across the span.
          std::this_thread::sleep_until(begin + over * i / count);
          work(i);
        }
      });
    }
    for (auto& worker : workers) worker.join();
  }

  // How many starts of this tag the process handler has taken so far, read
  // from the trace's new bytes only.
  std::size_t Handled(const std::string& tag) {
    std::lock_guard lock(trace_mutex_);
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(drive_c() / "Logs", ec))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(trace_read_[file]));
      const std::string more((std::istreambuf_iterator<char>(in)), {});
      // Whole lines only: a line being written is read again next time.
      const std::size_t end = more.rfind('\n');
      if (end == std::string::npos) continue;
      trace_read_[file] += end + 1;
      std::istringstream lines(more.substr(0, end));
      for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "CmdLine   : road.exe --";
        if (line.rfind(prefix, 0) == 0)
          ++handled_[line.substr(prefix.size(), line.find('-', prefix.size()) - prefix.size())];
      }
    }
    return handled_[tag];
  }

  // Starts `count` processes "road.exe --<tag>-<i>", spread over `over`;
  // their command lines and pids, by index. The starts keep at most a few
  // ahead of the process handler: the sensor's session holds a bounded
  // number of events for a consumer that lags, as ETW does, and drops the
  // rest.
  void Start(const std::string& tag, int count, std::chrono::milliseconds over,
             std::vector<std::string>& lines, std::vector<long long>& pids) {
    constexpr std::size_t kAhead = 16;
    lines.resize(count);
    pids.assign(count, -1);
    const std::size_t before = Handled(tag);
    Spread(count, over, [&](int i) {
      EXPECT_TRUE(platform::testing::WaitUntil(
          [&] { return Handled(tag) - before + kAhead >= static_cast<std::size_t>(i); },
          std::chrono::seconds(120)))
          << "the handler took " << Handled(tag) - before << " of " << i << " starts";
      lines[i] = "road.exe --" + tag + "-" + std::to_string(i);
      pids[i] = StartProcess(lines[i]);
    });
    for (int i = 0; i < count; ++i) ASSERT_GT(pids[i], 0) << lines[i];
  }

  std::mutex trace_mutex_;
  std::map<fs::path, std::size_t> trace_read_;
  std::map<std::string, std::size_t> handled_;

  // Per command line: how many process events arrived as a start
  // (`processState` 0) and as a description of a running process (1), and
  // the posted documents (by arrival) that held its starts.
  struct Arrivals {
    std::map<std::string, int> starts;
    std::map<std::string, int> running;
    std::map<std::string, std::vector<std::size_t>> start_documents;
    // Per document, the command lines of the starts it held.
    std::vector<std::vector<std::string>> document_starts;
  };
  static Arrivals Tally(const Records& records) {
    Arrivals out;
    const JsonNode* documents = records.list("documents");
    if (documents == nullptr) return out;
    for (const JsonNode& document : documents->items) {
      const std::size_t index = out.document_starts.size();
      out.document_starts.emplace_back();
      const JsonNode* events = MemberOf(document, "events");
      if (events == nullptr) continue;
      for (const JsonNode& event : events->items) {
        if (Number(MemberOf(event, "messageType")) != 3) continue;
        const std::string line = Text(MemberOf(event, "commandLine"));
        if (Number(MemberOf(event, "processState")) == 1) {
          out.running[line] += 1;
          continue;
        }
        out.starts[line] += 1;
        out.start_documents[line].push_back(index);
        out.document_starts[index].push_back(line);
      }
    }
    return out;
  }

  // A kill can land while a batch is on its way: the server keeps it, the
  // killed service never reads the answer and sends the batch again after
  // its restart. So among `lines`, a start that arrived twice must have come
  // first in that one batch, of which every start came again, once.
  static void ExpectOnlyTheBatchInFlightAgain(const Arrivals& arrived,
                                              const std::vector<std::string>& lines) {
    std::set<std::size_t> first;
    for (const auto& line : lines) {
      const auto found = arrived.start_documents.find(line);
      if (found == arrived.start_documents.end() || found->second.size() < 2) continue;
      EXPECT_EQ(found->second.size(), 2u) << line;
      first.insert(found->second.front());
    }
    if (first.empty()) return;
    ASSERT_EQ(first.size(), 1u) << "starts of more than one batch arrived again";
    for (const auto& line : arrived.document_starts[*first.begin()])
      EXPECT_EQ(arrived.starts.at(line), 2) << line << " came in the batch sent again";
  }

  Records WaitForAll(const std::vector<std::string>& lines) {
    return WaitForRecords(
        [&](const Records& r) {
          const Arrivals arrived = Tally(r);
          for (const auto& line : lines)
            if (arrived.starts.count(line) == 0) return false;
          return true;
        },
        std::chrono::seconds(180));
  }
};

TEST_F(DeliveryRoadTest, EveryStartArrivesOnceOverAnOutageACleanStopAndAKill) {
  ASSERT_NO_FATAL_FAILURE(StartConfiguredService());
  // A change of the broker's section restarts the process notification,
  // which asks the sensor for its report of the running processes: the
  // starts begin once that is done.
  const std::size_t notifications = Count(Trace(), "CreateProcessNotification started");
  ASSERT_NO_FATAL_FAILURE(ConfigureWaitingBatches());
  ASSERT_NO_FATAL_FAILURE(WaitForNotificationAfter(notifications));
  std::map<std::string, std::vector<std::string>> phases;
  std::map<std::string, std::vector<long long>> pids;

  // (1) The receiver is down for 20 s while processes start.
  Control("/stop");
  ASSERT_NO_FATAL_FAILURE(
      Start("outage", kOutageStarts, kOutage, phases["outage"], pids["outage"]));
  Control("/start");
  WaitForAll(phases["outage"]);

  // (2) A clean stop right after the starts: what waits in memory and in
  // the queue goes out after the next start.
  ASSERT_NO_FATAL_FAILURE(
      Start("stop", kStopStarts, std::chrono::milliseconds(0), phases["stop"], pids["stop"]));
  ASSERT_NO_FATAL_FAILURE(Restart(false));
  WaitForAll(phases["stop"]);

  // (3) Processes that start and end, then a kill -9 once the spill has
  // written them: a marker started last is seen by the handler after them,
  // and a spill after its handling holds them all.
  std::vector<long long> ended;
  ASSERT_NO_FATAL_FAILURE(
      Start("kill", kKillStarts, std::chrono::milliseconds(0), phases["kill"], ended));
  std::vector<std::string> ends(ended.size());
  Spread(static_cast<int>(ended.size()), std::chrono::milliseconds(0), [&](int i) {
    ends[i] =
        Output(std::string(VELTA_BIN_DIR) + "/hostctl end-process " + std::to_string(ended[i]));
  });
  for (std::size_t i = 0; i < ends.size(); ++i) ASSERT_EQ(ends[i].rfind("ok", 0), 0u) << ended[i];
  const long long marker = StartProcess("road.exe --marker");
  ASSERT_GT(marker, 0);
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] {
        const std::string trace = Trace();
        const std::size_t seen =
            trace.find("CreateProcessNotify: PID = " + std::to_string(marker) + ",");
        return seen != std::string::npos &&
               trace.find("to persistent queue topic=Orsa", seen) != std::string::npos;
      },
      std::chrono::seconds(120)))
      << TraceTail();
  ASSERT_NO_FATAL_FAILURE(Restart(true));
  const Records records = WaitForAll(phases["kill"]);

  const Arrivals arrived = Tally(records);
  int running = 0;
  for (const auto& [line, n] : arrived.running) running += n;
  for (const auto& [phase, lines] : phases) {
    int once = 0, missing = 0, twice = 0;
    for (const auto& line : lines) {
      const auto found = arrived.starts.find(line);
      const int n = found == arrived.starts.end() ? 0 : found->second;
      once += n == 1;
      missing += n == 0;
      twice += n > 1;
      if (phase == "kill")
        EXPECT_GE(n, 1) << line;
      else
        EXPECT_EQ(n, 1) << line;
    }
    std::printf("%-7s %d starts: %d arrived once, %d missing, %d more than once\n", phase.c_str(),
                static_cast<int>(lines.size()), once, missing, twice);
  }
  ExpectOnlyTheBatchInFlightAgain(arrived, phases["kill"]);
  std::printf("running processes described again after the restarts: %d\n", running);
  // The restarts described processes still running again, marked as such and
  // never counted as starts; the ended ones of the last phase are not
  // described again. The sensor's report of running processes is one burst
  // of events, from which its session drops what a consumer starved by a
  // loaded machine cannot take: not every running process is counted here.
  EXPECT_GT(running, 0);
  for (const auto& line : phases["kill"]) EXPECT_EQ(arrived.running.count(line), 0u) << line;
  EXPECT_TRUE(records.violations().empty()) << ::testing::PrintToString(records.violations());
  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

}  // namespace
