/*
 * Drives a real Connector against a scripted control server and a manual clock, and checks what
 * reaches the integration callback and the log. The fixture builds server, clock and connector for
 * each test; a test then calls RunPeriodicOperation directly, or lets StartIntegration run it in
 * the background and moves the clock to make runs due. Results are read from the callback's
 * recorded calls, the captured log lines and reference counts. Tests that start the integration
 * stop it before they end, and each test gives back the references it took, because TearDown
 * expects its own Release to be the last.
 */
#include "connector/connector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cvn/source/connector/tests/connector_testing.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/time.h"
#include "settings/tasks/task_info.h"

namespace VELTA::CVN {
namespace {

namespace cr = VELTA::ControlRpc;
using VELTA::testing::ScriptedControlServer;

// Turns a settings object into the bytes the scripted server hands back: the value is first laid
// out in a tree container, then that tree is written out in binary form.
template <class T>
std::vector<std::uint8_t> Blob(const T& value) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  Settings::Serialize(value, *container);
  std::vector<std::uint8_t> bytes;
  cctool::Serialization::GetBinary(*container, bytes, false);
  return bytes;
}

// Only the id, state and completion percentage vary between the tests' tasks; the remaining fields
// are fixed fillers.
std::shared_ptr<Settings::TaskRuntimeInfo> Runtime(const wchar_t* ptid, std::int32_t state,
                                                   std::uint16_t percent) {
  return std::make_shared<Settings::TaskRuntimeInfo>(ptid, L"rt", state, 0, percent, 0, -1);
}

std::vector<std::uint8_t> InfoBlob(const wchar_t* ptid, std::int32_t category) {
  Settings::TaskInfo info;
  info.PersistentInfo = Settings::TaskPersistentInfo(ptid, 0x1001, category, L"task");
  return Blob(info);
}

// Fixture holding one connector with a single reference. Its capture_ member is built before SetUp
// and destroyed after TearDown, so log records from the connector's creation and release are
// captured too.
class ConnectorTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The clock is installed before the connector is built, so time the connector reads while
    // being constructed is already test time.
    platform::SetClock(clock_);
    server_ = std::make_unique<ScriptedControlServer>();
    connector_ = new QVSTD::RcClassImpl<Connector>(TracerProvider(), 20);
  }
  void TearDown() override {
    if (connector_ != nullptr) {
      // The release must reach zero: a test that keeps a reference from QueryInterface, or
      // releases one too many, fails here. The server and the clock are taken away only
      // afterwards.
      EXPECT_EQ(connector_->Release(), 0);
    }
    server_.reset();
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }

  testing::ScopedCapture capture_;
  // File time counts 100 ns units, so 1000 * 10,000,000 places the start 1000 seconds after the
  // Unix epoch. That leaves room for a test to set the clock back.
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(platform::kFileTimeUnixEpoch + 1000ull * 10'000'000u);
  std::unique_ptr<ScriptedControlServer> server_;
  QVSTD::RcClassImpl<Connector>* connector_ = nullptr;
};

TEST_F(ConnectorTest, AnswersItsOwnInterfaceNamesWithOneReferenceEach) {
  void* object = nullptr;
  EXPECT_TRUE(connector_->QueryInterface("QVCONN::Connector", &object));
  EXPECT_EQ(object, static_cast<QVCONN::Connector*>(connector_));
  EXPECT_TRUE(connector_->QueryInterface("QVSTD::QVBaseQI", &object));
  // Three references: the fixture's own plus one for each of the two successful queries.
  EXPECT_EQ(connector_->reference_count(), 3);
  // The pointer is preset to a non-null value so that the null check below proves a refused query
  // clears it. The refused name differs from a known one only in case, so matching is case
  // sensitive.
  object = connector_;
  EXPECT_FALSE(connector_->QueryInterface("qvconn::connector", &object));
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(connector_->reference_count(), 3);
  connector_->Release();
  connector_->Release();
}

TEST_F(ConnectorTest, NullOutPointersRaiseTheSdkErrorNamingThem) {
  const struct {
    std::function<void()> call;
    const char* argument;
  } cases[] = {
      {[&] { connector_->QueryInterface("QVCONN::Connector", nullptr); }, "ppObject"},
      {[&] { connector_->GetSettingsSynchronizer(nullptr); }, "ppSynchronizer"},
      {[&] { connector_->GetAppSynchronizer(nullptr); }, "ppSynchronizer"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "nothing raised for " << c.argument;
    } catch (QVERR::Error* error) {
      EXPECT_EQ(error->module(), "QVSTD");
      EXPECT_EQ(error->code(), 1187);
      EXPECT_EQ(error->argument(), c.argument);
      // The error is thrown as a reference-counted pointer, so whoever catches it has to release
      // it.
      error->Release();
    }
  }
}

TEST_F(ConnectorTest, TaskCompletionGoesOutForStartedTasksOfTheManagementServerOnly) {
  auto callback = testing::NewCallback();
  connector_->core().proxy()->SetCallback(callback.get());
  connector_->RunPeriodicOperation();  // the service is not known to run
  EXPECT_TRUE(callback->calls().empty());

  // Four cases: "console" is in state 3 with category 2 and is reported; "central" is in state 3
  // but has category 4 and is held back; "idle" is in state 1 and is held back; "unknown" is in
  // state 3 but its information request fails with 502, and it is still reported.
  Settings::TaskRuntimeInfoList list;
  list.Items.push_back(Runtime(L"console", 3, 40));
  list.Items.push_back(Runtime(L"central", 3, 50));
  list.Items.push_back(Runtime(L"idle", 1, 0));
  list.Items.push_back(Runtime(L"unknown", 3, 70));
  cr::Out<33> runtime;
  runtime.bytes = Blob(list);
  server_->Answer<33>(0, runtime);
  server_->AnswerWhen<29>(std::wstring(L"console"), 0, cr::Out<29>{InfoBlob(L"console", 2)});
  server_->AnswerWhen<29>(std::wstring(L"central"), 0, cr::Out<29>{InfoBlob(L"central", 4)});
  server_->AnswerWhen<29>(std::wstring(L"unknown"), 502);
  connector_->core().state_controller()->SetApplicationStatus(4);
  callback->calls();

  connector_->RunPeriodicOperation();
  // The recorder does not clear its list when read, so the expected value holds everything since
  // the callback was set, including the state notifications that precede the completions.
  EXPECT_EQ(callback->calls(),
            (std::vector<std::wstring>{L"application running", L"rtp 4 0", L"completion console 40",
                                       L"completion unknown 70"}));
  connector_->core().proxy()->ReleaseCallback();
}

// In seconds from the fixture's start: nothing at 59, sent at 60, failed at 120, sent again at
// 130. The last send comes only 10 seconds after the failure but 70 after the last success, which
// is what counts.
TEST_F(ConnectorTest, ApplicationPropertiesGoOutOncePerMinuteAndAreRetriedAfterAFailure) {
  auto callback = testing::NewCallback();
  connector_->core().proxy()->SetCallback(callback.get());
  clock_->Advance(std::chrono::seconds(59));
  connector_->RunPeriodicOperation();
  EXPECT_EQ(callback->calls_with(L"properties"), 0u);
  clock_->Advance(std::chrono::seconds(1));
  connector_->RunPeriodicOperation();
  EXPECT_EQ(callback->calls_with(L"properties"), 1u);

  clock_->Advance(std::chrono::seconds(60));
  callback->FailApplicationProperties(true);
  connector_->RunPeriodicOperation();
  EXPECT_EQ(capture_.sink().count("200 Periodic update application propiertes failed: agent "
                                  "refused the properties"),
            1u);
  callback->FailApplicationProperties(false);
  clock_->Advance(std::chrono::seconds(10));
  connector_->RunPeriodicOperation();  // the failed one is not counted as sent
  // The failing call throws before it is recorded, so the two are the first send and the retry.
  EXPECT_EQ(callback->calls_with(L"properties"), 2u);

  clock_->Set(platform::kFileTimeUnixEpoch);  // the clock went back
  connector_->RunPeriodicOperation();
  EXPECT_EQ(callback->calls_with(L"properties"), 2u);
  connector_->core().proxy()->ReleaseCallback();
}

TEST_F(ConnectorTest, IntegrationRunsThePeriodicOperationUntilStopped) {
  connector_->StopIntegration();  // never started: nothing to stop
  EXPECT_EQ(capture_.sink().count("500 Stop integration requested: periodic operation stopped"),
            1u);

  auto callback = testing::NewCallback();
  EXPECT_FALSE(connector_->core().has_events_consumer());
  connector_->StartIntegration(callback.get());
  // One reference is the test's, the other is held by the running integration and must be gone
  // after the stop.
  EXPECT_EQ(callback->reference_count(), 2);
  EXPECT_TRUE(connector_->core().has_events_consumer());
  // Each run moves the clock past the minute, so each sends the properties.
  clock_->Advance(std::chrono::seconds(60));
  ASSERT_TRUE(
      platform::testing::WaitUntil([&] { return callback->calls_with(L"properties") >= 1; }));
  // The next run is armed once this one has returned, a period from the clock
  // it reads then: the clock keeps moving until that run has come.
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    clock_->Advance(std::chrono::seconds(60));
    return callback->calls_with(L"properties") >= 2;
  }));
  connector_->StopIntegration();
  EXPECT_FALSE(connector_->core().has_events_consumer());
  // Read after the stop has returned, when no run can add to it any more, so it is a firm base for
  // the last check.
  const std::size_t sent = callback->calls_with(L"properties");
  EXPECT_EQ(callback->reference_count(), 1);
  EXPECT_EQ(capture_.sink().count("500 Start integration requested: periodic operation started"),
            1u);
  // StopIntegration has been called twice by now, the first time with nothing started.
  EXPECT_EQ(capture_.sink().count("500 Application monitoring stopped"), 2u);

  // Stopped: no run is left to send anything.
  clock_->Advance(std::chrono::seconds(600));
  connector_->StartIntegration(callback.get());
  connector_->StopIntegration();
  // The restarted integration may or may not get a run in before it is stopped, so one more send
  // is allowed but not required. A larger number would mean that runs had piled up over the 600
  // seconds.
  EXPECT_LE(callback->calls_with(L"properties"), sent + 1);
}

// Holds the application-properties call until released, and keeps the order
// of what happened.
class GatedCallback : public testing::RecordingCallback {
 public:
  // Replaces the recording version entirely, so calls_with(L"properties") stays at zero for this
  // class; order() is what to look at.
  void OnApplicationPropertiesChanged(const QVSTD::precise_time_t&) override {
    std::unique_lock lock(mutex_);
    order_.push_back("entered");
    cv_.notify_all();
    // Waiting gives up the mutex, which lets Note, Open and order work while the call is held
    // here. Once opened, the gate stays open, so later calls pass straight through.
    cv_.wait(lock, [&] { return open_; });
    order_.push_back("finished");
  }
  void Note(const char* what) {
    std::lock_guard lock(mutex_);
    order_.push_back(what);
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> order_;
};

TEST_F(ConnectorTest, StopIntegrationWaitsForARunInProgress) {
  // Held by a raw pointer so that the final Release can be checked to return zero.
  auto* callback = new QVSTD::RcClassImpl<GatedCallback>();
  connector_->StartIntegration(callback);
  clock_->Advance(std::chrono::seconds(60));
  // The stop must find a run already inside the callback; stopping earlier could leave no run to
  // wait for.
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return !callback->order().empty(); }));
  std::thread stopper([&] {
    connector_->StopIntegration();
    callback->Note("stopped");
  });
  // Noted before the gate opens, so "releasing" always precedes "finished". "stopped" can then
  // come last only if StopIntegration returns after the held call has ended.
  callback->Note("releasing");
  callback->Open();
  stopper.join();
  EXPECT_EQ(callback->order(),
            (std::vector<std::string>{"entered", "releasing", "finished", "stopped"}));
  EXPECT_EQ(callback->Release(), 0);
}

}  // namespace
}  // namespace VELTA::CVN
