// The service shell against a recording control manager: status reports and
// their checkpoints, the control handler, the start and the stop with the
// agent's order, and a stop that races the deferred initialisation.
#include "dorran/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorran/dorran_log.h"
#include "logging/testing/capture_sink.h"
#include "tool/system/error.h"

namespace VELTA::Shared {
namespace {

namespace scm = platform::scm;

constexpr auto kWait = std::chrono::seconds(30);

struct Report {
  DWORD state, checkpoint, exit_code, hint, accepted;
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
  return out << "{state " << r.state << ", checkpoint " << r.checkpoint << ", exit " << r.exit_code
             << ", hint " << r.hint << ", accepted " << r.accepted << "}";
}

// What the control manager was told, in order.
class Recorder {
 public:
  ControlManager Manager(bool registers = true) {
    return {[this, registers](const wchar_t*, scm::LPHANDLER_FUNCTION_EX handler,
                              void* context) -> scm::SERVICE_STATUS_HANDLE {
              if (!registers) return nullptr;
              handler_ = handler;
              context_ = context;
              return reinterpret_cast<scm::SERVICE_STATUS_HANDLE>(this);
            },
            [this](scm::SERVICE_STATUS_HANDLE, const scm::ServiceStatus& s) {
              std::lock_guard lock(mutex_);
              reports_.push_back({s.dwCurrentState, s.dwCheckPoint, s.dwWin32ExitCode, s.dwWaitHint,
                                  s.dwControlsAccepted});
              changed_.notify_all();
            }};
  }
  // Sends a control the way the manager does, through the registered handler.
  void Send(DWORD control) { handler_(control, 0, nullptr, context_); }
  std::vector<Report> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  bool WaitForState(DWORD state) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait,
                             [&] { return !reports_.empty() && reports_.back().state == state; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
  scm::LPHANDLER_FUNCTION_EX handler_ = nullptr;
  void* context_ = nullptr;
};

// The agent's calls, in order, shared with the test beyond the agent's life.
struct AgentTrace {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  void Add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    changed.notify_all();
  }
  bool WaitFor(const std::string& call) {
    std::unique_lock lock(mutex);
    return changed.wait_for(
        lock, kWait, [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Waits for a condition another thread makes true, up to kWait.
template <class Predicate>
bool WaitUntil(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TracedAgent : public ServiceAgent {
 public:
  explicit TracedAgent(std::shared_ptr<AgentTrace> trace) : trace_(std::move(trace)) {}
  ~TracedAgent() override { trace_->Add("destroyed"); }
  void SubscribeProductEvents() override { trace_->Add("subscribe"); }
  void UnsubscribeProductEvents() override { trace_->Add("unsubscribe"); }

 protected:
  std::shared_ptr<AgentTrace> trace_;
};

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    VELTA::dorran::LogEnabled(500);  // the channel is taken before the capture
    capture_ = std::make_unique<logging::testing::ScopedCapture>("dorran");
  }
  AgentFactory Traced() {
    return [trace = trace_] { return std::make_unique<TracedAgent>(trace); };
  }
  logging::testing::CaptureSink& log() { return capture_->sink(); }

  std::unique_ptr<logging::testing::ScopedCapture> capture_;
  std::shared_ptr<AgentTrace> trace_ = std::make_shared<AgentTrace>();
  Recorder recorder_;
};

TEST_F(ServiceTest, StartReportsRunningAtOnceAndStopTearsTheAgentDownInOrder) {
  Service service(recorder_.Manager());
  service.SetAgentFactory(Traced());
  EXPECT_TRUE(service.Stopped());
  service.Main();
  EXPECT_FALSE(service.Stopped());
  ASSERT_TRUE(trace_->WaitFor("subscribe"));
  ASSERT_TRUE(log().WaitFor("DeferedInitialize: finished"));

  recorder_.Send(scm::SERVICE_CONTROL_INTERROGATE);
  recorder_.Send(scm::SERVICE_CONTROL_STOP);
  ASSERT_TRUE(recorder_.WaitForState(scm::SERVICE_STOPPED));
  EXPECT_TRUE(WaitUntil([&] { return service.Stopped(); }));

  std::vector<Report> reports = recorder_.reports();
  // Start pending, running, the interrogation, the handler's stop pending and
  // the reporter's first one at once; later reporter runs depend on time.
  ASSERT_GE(reports.size(), 6u);
  const std::vector<Report> head = {{2, 1, 0, 5000, 0},
                                    {4, 0, 0, 5000, 5},
                                    {4, 0, 0, 5000, 5},
                                    {3, 1, 0, 60000, 5},
                                    {3, 2, 0, 10000, 5}};
  EXPECT_EQ(std::vector<Report>(reports.begin(), reports.begin() + 5), head);
  EXPECT_EQ(reports.back(), (Report{1, 0, 0, 5000, 5}));
  for (std::size_t i = 5; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i], (Report{3, static_cast<DWORD>(i - 2), 0, 10000, 5}));
  }
  EXPECT_EQ(trace_->Calls(),
            (std::vector<std::string>{"subscribe", "unsubscribe", "unsubscribe", "destroyed"}));
  EXPECT_EQ(log().Count("500 Service 'dorran' sent status to scm: checkpoint=1, status=2, "
                        "win32code=0, waitHint=5000"),
            1u);
  EXPECT_TRUE(log().WaitFor("500 Service: 'dorran' stoped"));
}

TEST_F(ServiceTest, CheckpointsCountEverySendOutsideRunningAndStopped) {
  struct Case {
    DWORD state;
    std::vector<DWORD> checkpoints;  // the report, then two interrogations
  };
  const Case cases[] = {
      {scm::SERVICE_START_PENDING, {1, 2, 3}}, {scm::SERVICE_RUNNING, {0, 0, 0}},
      {scm::SERVICE_STOP_PENDING, {1, 2, 3}},  {scm::SERVICE_STOPPED, {0, 0, 0}},
      {scm::SERVICE_PAUSED, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    Service service(recorder.Manager());
    // A started and stopped service: its handle is set and no stop reporter runs.
    service.Main();
    recorder.Send(scm::SERVICE_CONTROL_STOP);
    ASSERT_TRUE(recorder.WaitForState(scm::SERVICE_STOPPED));
    std::size_t before = recorder.reports().size();
    service.ReportStatus(c.state, 0, 100);
    recorder.Send(scm::SERVICE_CONTROL_INTERROGATE);
    recorder.Send(scm::SERVICE_CONTROL_INTERROGATE);
    std::vector<Report> reports = recorder.reports();
    ASSERT_EQ(reports.size(), before + 3) << c.state;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(reports[before + i].checkpoint, c.checkpoints[i]) << c.state << " send " << i;
      EXPECT_EQ(reports[before + i].accepted, c.state == scm::SERVICE_START_PENDING ? 0u : 5u);
    }
  }
}

TEST_F(ServiceTest, UnsupportedControlsAreOnlyLogged) {
  Service service(recorder_.Manager());
  service.Main();
  const std::size_t before = recorder_.reports().size();
  for (DWORD control : {2u, 3u, 0x80u}) {
    recorder_.Send(control);
    EXPECT_EQ(log().Count("300 ServiceControl: system requested unsupported control code: " +
                          std::to_string(control)),
              1u);
  }
  EXPECT_EQ(log().Count("500 ServiceControl: received control code: 0x80"), 1u);
  EXPECT_EQ(recorder_.reports().size(), before);
  EXPECT_EQ(service.Status().dwCurrentState, scm::SERVICE_RUNNING);
  recorder_.Send(scm::SERVICE_CONTROL_SHUTDOWN);
  ASSERT_TRUE(recorder_.WaitForState(scm::SERVICE_STOPPED));
}

TEST_F(ServiceTest, AFailedRegistrationLeavesTheServiceUnreported) {
  Service service(recorder_.Manager(false));
  service.Main();
  EXPECT_TRUE(recorder_.reports().empty());
  EXPECT_TRUE(service.Stopped());
  EXPECT_EQ(log().Count("200 ServiceMain: registry service ctrl failed: 0x"), 1u);
}

TEST_F(ServiceTest, AWin32ErrorWhileMakingTheAgentStopsTheService) {
  Service service(recorder_.Manager());
  service.SetAgentFactory([]() -> std::unique_ptr<ServiceAgent> {
    throw error::win32exception(5, __FILE__, __LINE__, "access denied");
  });
  service.Main();
  ASSERT_TRUE(recorder_.WaitForState(scm::SERVICE_STOPPED));
  ASSERT_TRUE(log().WaitFor("DeferedInitialize: finished"));
  EXPECT_EQ(log().Count("500 OrsaGateAgent: construct and init failed: 0x5, "), 1u) << [&] {
    std::string all;
    for (const auto& line : log().lines()) all += line + "\n";
    return all;
  }();
  EXPECT_EQ(recorder_.reports().back(), (Report{1, 0, 0, 5000, 5}));
  EXPECT_TRUE(WaitUntil([&] { return service.Stopped(); }));
}

// The stop asked for before the deferred initialisation takes the lifecycle
// lock: no agent is made and the stop does not wait out the pool's limit.
TEST_F(ServiceTest, AStopRacingTheStartMakesNoAgentAndEndsCleanly) {
  Service service(recorder_.Manager());
  // Long enough never to end a sound stop, short enough that a stop joining
  // under the lock fails the test instead of hanging it.
  service.SetJoinLimit(std::chrono::seconds(60));
  int made = 0;
  service.SetAgentFactory([&made]() -> std::unique_ptr<ServiceAgent> {
    ++made;
    return nullptr;
  });
  // The deferred initialisation is held as it begins, until the stop has set
  // its request (the reporter's first send comes after it).
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  log().SetOnWrite([&](const std::string& line) {
    if (line.find("DeferedInitialize: started") != std::string::npos) {
      std::unique_lock lock(gate_mutex);
      gate.wait_for(lock, kWait, [&] { return open; });
    } else if (line.find("checkpoint=2, status=3") != std::string::npos) {
      std::lock_guard lock(gate_mutex);
      open = true;
      gate.notify_all();
    }
  });
  service.Main();
  recorder_.Send(scm::SERVICE_CONTROL_STOP);
  ASSERT_TRUE(recorder_.WaitForState(scm::SERVICE_STOPPED));
  ASSERT_TRUE(log().WaitFor("DeferedInitialize: finished"));
  log().SetOnWrite({});
  EXPECT_EQ(made, 0);
  EXPECT_EQ(recorder_.reports().back(), (Report{1, 0, 0, 5000, 5}));
  EXPECT_TRUE(WaitUntil([&] { return service.Stopped(); }));
  EXPECT_EQ(log().Count("StopService 'dorran' failed"), 0u);
}

// A stop that comes while the agent subscribes leaves the agent alone until
// the subscription is over and the pool joined: an unsubscription during it
// tore the agent's event hub down under the subscribing thread.
TEST_F(ServiceTest, AStopDuringTheSubscriptionUnsubscribesOnlyAfterIt) {
  Service service(recorder_.Manager());
  struct SubscribingAgent : TracedAgent {
    using TracedAgent::TracedAgent;
    void SubscribeProductEvents() override {
      trace_->Add("subscribe begun");
      // Held until the stop has either unsubscribed or said it waits.
      std::unique_lock lock(trace_->mutex);
      trace_->changed.wait_for(lock, kWait, [&] {
        for (const auto& call : trace_->calls) {
          if (call == "unsubscribe" || call == "stop waits") return true;
        }
        return false;
      });
      lock.unlock();
      trace_->Add("subscribe ended");
    }
  };
  service.SetAgentFactory([trace = trace_] { return std::make_unique<SubscribingAgent>(trace); });
  log().SetOnWrite([trace = trace_](const std::string& line) {
    if (line.find("StopService: agent subscription under way") != std::string::npos)
      trace->Add("stop waits");
  });
  service.Main();
  ASSERT_TRUE(trace_->WaitFor("subscribe begun"));
  recorder_.Send(scm::SERVICE_CONTROL_STOP);
  ASSERT_TRUE(recorder_.WaitForState(scm::SERVICE_STOPPED));
  log().SetOnWrite({});
  EXPECT_EQ(trace_->Calls(), (std::vector<std::string>{"subscribe begun", "stop waits",
                                                       "subscribe ended", "unsubscribe",
                                                       "destroyed"}));
  EXPECT_EQ(recorder_.reports().back(), (Report{1, 0, 0, 5000, 5}));
  EXPECT_TRUE(WaitUntil([&] { return service.Stopped(); }));
}

// A work item that outlives the join limit: stopped with E_FAIL, and the
// library stays loaded.
TEST_F(ServiceTest, AStopWhoseJoinTimesOutReportsEFailAndKeepsTheLibrary) {
  Service service(recorder_.Manager());
  service.SetJoinLimit(std::chrono::milliseconds(200));
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool entered = false;
  struct BlockingAgent : ServiceAgent {
    std::function<void()> wait;
    void SubscribeProductEvents() override { wait(); }
    void UnsubscribeProductEvents() override {}
  };
  service.SetAgentFactory([&]() -> std::unique_ptr<ServiceAgent> {
    auto agent = std::make_unique<BlockingAgent>();
    agent->wait = [&] {
      std::unique_lock lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait_for(lock, kWait, [&] { return release; });
    };
    return agent;
  });
  service.Main();
  {
    // The agent's subscription is under way before the stop comes.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return entered; }));
  }
  recorder_.Send(scm::SERVICE_CONTROL_STOP);
  ASSERT_TRUE(recorder_.WaitForState(scm::SERVICE_STOPPED));
  EXPECT_EQ(recorder_.reports().back(), (Report{1, 0, 0x80004005, 5000, 5}));
  EXPECT_FALSE(service.Stopped());
  EXPECT_EQ(log().Count("200 StopService 'dorran' failed: MAX_JOIN_WAIT interval exceeded"), 1u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(log().WaitFor("DeferedInitialize: finished"));
}

}  // namespace
}  // namespace VELTA::Shared
