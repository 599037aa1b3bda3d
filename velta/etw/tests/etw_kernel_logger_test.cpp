// The kernel logger against the real ETW substitute: sensor events written by
// the event feeder from another process reach only the enabled subscription.
#include "velta/etw/etw_kernel_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/time.h"
#include "platform/etw/access.h"
#include "platform/etw/test_control.h"
#include "platform/security/thread_priority.h"
#include "platform/security/token.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tests/layer_fixture.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"

namespace VELTA::BL {
namespace {

using namespace std::chrono_literals;

constexpr GUID kSensorProvider{
    0xc19a3967, 0x0ac9, 0x43da, {0x8d, 0x44, 0x40, 0x58, 0x32, 0x58, 0x01, 0x3f}};
const std::wstring kSession = EtwKernelLogger::kSessionName;

class Recorder : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD& record) override {
    std::lock_guard lock(mutex_);
    ids_.push_back(record.EventHeader.EventDescriptor.Id);
    priority_ = platform::security::GetThreadPriority(pthread_self());
    cv_.notify_all();
  }
  // The priority of the thread the last event came on.
  int priority() {
    std::lock_guard lock(mutex_);
    return priority_;
  }
  std::vector<USHORT> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return ids_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<USHORT> ids_;
  int priority_ = platform::security::THREAD_PRIORITY_ERROR_RETURN;
};

// Keeps the "bl" lines.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](int level, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, text);
      cv_.notify_all();
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  std::size_t Count(int level, const std::string& part) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [l, text] : lines_) n += (l == level && text.find(part) != std::string::npos);
    return n;
  }
  bool WaitFor(int level, const std::string& part, std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] {
      std::size_t seen = 0;
      for (const auto& [l, text] : lines_)
        seen += (l == level && text.find(part) != std::string::npos);
      return seen >= n;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::string>> lines_;
};

class EtwKernelLoggerTest : public etw::testing::EtwLayerTest {
 protected:
  void SetUp() override {
    EtwLayerTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>();
    platform::SetClock(clock_);
    folder_ = host_root() / "program";
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(SENSOR_MANIFEST, folder_ / "tavsendataevents.xml");
    std::filesystem::copy_file(std::filesystem::path(VELTA_MANIFEST_DIR) / "veltaetw.man",
                               folder_ / "veltaetw.man");
  }
  std::wstring Folder() const { return folder_.wstring() + L"/"; }

  // Writes `count` sensor events with this id from another process.
  void Feed(int id, int count) {
    const auto path = host_root() / "script.jsonl";
    std::ofstream(path) << R"({"provider": ")" << platform::FormatGuidA(kSensorProvider)
                        << R"(", "pid": 4242, "id": )" << id << R"(, "repeat": )" << count << "}\n";
    ASSERT_EQ(std::system((std::string(FEEDER_PATH) + " " + path.string()).c_str()), 0);
    ASSERT_TRUE(platform::etw::test::Drain());
  }

  static etw::subscription Subscription(const std::string& tag, std::shared_ptr<Recorder> r,
                                        bool active) {
    etw::subscription s(kSensorProvider);
    s.tag = tag;
    s.active = active;
    s.consumers.push_back(std::move(r));
    return s;
  }

  LogCapture log_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::filesystem::path folder_;
};

TEST_F(EtwKernelLoggerTest, TaggedSubscriptionsSwitchWhileRunning) {
  auto process = std::make_shared<Recorder>();
  auto image = std::make_shared<Recorder>();
  EtwKernelLogger logger(kSession, Folder());
  logger.subscribe(Subscription("Process", process, true));
  logger.subscribe(Subscription("Image", image, false));

  EXPECT_EQ(logger.request_capture_state(kSensorProvider), EtwKernelLogger::kNotRunning);
  EXPECT_EQ(log_.Count(200, "': wmi server is unavalable"), 1u);

  logger.Start();
  ASSERT_TRUE(logger.is_running());
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(kSession));
  // No sensor driver here: the capture-state request fails at the port, logged only.
  EXPECT_EQ(log_.Count(400, "request capture state to sensor: state=0x"), 1u);

  Feed(1000, 3);
  ASSERT_TRUE(process->WaitFor(3));
  EXPECT_EQ(process->ids(), (std::vector<USHORT>{1000, 1000, 1000}));
  EXPECT_TRUE(image->ids().empty());

  // Tags compare without case, as the notifications spell them their own way.
  EXPECT_EQ(logger.set_provider_enabled("IMAGE", true), 0u);
  EXPECT_EQ(logger.set_provider_enabled("process", false), 0u);
  EXPECT_EQ(log_.Count(400, "Provider with tag='IMAGE' was enabled"), 1u);
  EXPECT_EQ(log_.Count(400, "Provider with tag='process' was disabled"), 1u);
  Feed(1001, 2);
  ASSERT_TRUE(image->WaitFor(2));
  EXPECT_EQ(image->ids(), (std::vector<USHORT>{1001, 1001}));
  EXPECT_EQ(process->ids().size(), 3u);

  try {
    logger.set_provider_enabled("Registry", true);
    FAIL() << "an unknown tag must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "provider with tag='Registry' was not found");
  }
  EXPECT_EQ(log_.Count(200, "Unable to enable provider with tag='Registry'"), 1u);

  logger.Stop();
  EXPECT_FALSE(logger.is_running());
  EXPECT_EQ(log_.Count(400, "Disable all ETW providers: completed"), 1u);
  EXPECT_EQ(
      log_.Count(400,
                 "Etw session name=VELTA-9BF02275-CEA8-43D0-917E-34C4FB8CB1E5 stopped. status=0x0"),
      1u);
}

TEST_F(EtwKernelLoggerTest, MissingManifestsAreLoggedAndTheOthersLoaded) {
  EtwKernelLogger logger(kSession, Folder());
  EXPECT_EQ(log_.Count(400, "System monitor agent loaded manifest: '"), 2u);
  EXPECT_EQ(log_.Count(200, "System monitor agent failed load manifest: '"), 2u);
  EXPECT_EQ(log_.Count(200, "qvncap.man' "), 1u);
  EXPECT_EQ(etw::provider_list::instance().find_provider_uuid(L"Lumetrica-Security-Sensor"),
            kSensorProvider);
}

TEST_F(EtwKernelLoggerTest, LegacyPlatformLoadsTheBinaryForms) {
  UseLegacyPlatform();
  EXPECT_EQ(EtwKernelLogger::ManifestNames(),
            (std::vector<std::wstring>{L"tavsendataevents.xml.bin", L"qvncap.man.bin",
                                       L"edretw.man.bin", L"veltaetw.man.bin"}));
}

TEST_F(EtwKernelLoggerTest, SessionIsReadableByTheServiceAccountsOnly) {
  EtwKernelLogger logger(kSession, Folder());
  logger.Start();
  ASSERT_TRUE(logger.is_running());
  const platform::security::Identity system{0, 0, {}, 0};
  const platform::security::Identity user{1000, 1000, {}, 0};
  EXPECT_TRUE(platform::etw::AccessAllowed(EtwKernelLogger::kSessionGuid, system,
                                           TRACELOG_ACCESS_REALTIME));
  EXPECT_FALSE(
      platform::etw::AccessAllowed(EtwKernelLogger::kSessionGuid, user, TRACELOG_ACCESS_REALTIME));

  // A consumer of another user is refused when it starts processing.
  platform::security::testing::SetCurrentProcessIdentity(user);
  EVENT_TRACE_LOGFILEW logfile{};
  logfile.LoggerName = const_cast<wchar_t*>(kSession.c_str());
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
  TRACEHANDLE handle = OpenTraceW(&logfile);
  if (handle != INVALID_PROCESSTRACE_HANDLE) {
    EXPECT_EQ(ProcessTrace(&handle, 1, nullptr, nullptr), ERROR_ACCESS_DENIED);
    CloseTrace(handle);
  } else {
    EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  }
  platform::security::testing::SetCurrentProcessIdentity(std::nullopt);
  logger.Stop();
}

TEST_F(EtwKernelLoggerTest, StatisticsFollowTheTimerWhileRunning) {
  EtwKernelLogger logger(kSession, Folder());
  logger.Start();
  ASSERT_TRUE(logger.is_running());
  const std::string line = "Trace Info name=VELTA-9BF02275";
  const auto before = log_.Count(500, line);
  // Each run arms the next one only when it returns, a period after that
  // moment on the clock: the clock moves on only once the run has re-armed,
  // or the next run would be due a period after the advanced time.
  ASSERT_TRUE(logger.statistics_armed());
  clock_->Advance(9999ms);
  ASSERT_TRUE(logger.statistics_armed());
  EXPECT_EQ(log_.Count(500, line), before);
  clock_->Advance(1ms);
  ASSERT_TRUE(log_.WaitFor(500, line, before + 1));
  ASSERT_TRUE(logger.statistics_armed());
  clock_->Advance(60000ms);
  ASSERT_TRUE(log_.WaitFor(500, line, before + 2));
  ASSERT_TRUE(logger.statistics_armed());
  logger.Stop();
  EXPECT_FALSE(logger.statistics_armed());
}

// Handlers run on the trace thread, which Start raises to the highest priority;
// a refused raise is logged and the session runs on.
TEST_F(EtwKernelLoggerTest, TraceThreadRunsAtTheHighestPriority) {
  namespace sec = platform::security;
  // Raising above normal needs CAP_SYS_NICE; without it the system's own
  // refusal is what the first case sees.
  bool allowed = false;
  std::thread([&] {
    allowed = sec::SetThreadPriority(sec::THREAD_PRIORITY_HIGHEST) == ERROR_SUCCESS;
  }).join();
  struct Case {
    DWORD injected;
    bool refused;
    int priority;
  };
  const Case cases[] = {
      {0, !allowed, allowed ? sec::THREAD_PRIORITY_HIGHEST : sec::THREAD_PRIORITY_NORMAL},
      {ERROR_ACCESS_DENIED, true, sec::THREAD_PRIORITY_NORMAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.injected);
    auto recorder = std::make_shared<Recorder>();
    EtwKernelLogger logger(kSession, Folder());
    logger.subscribe(Subscription("Process", recorder, true));
    if (c.injected != 0) sec::testing::FailNextThreadPriority(c.injected);
    const auto refused = log_.Count(200, "unable to set priority to thread=");
    const auto denied = log_.Count(200, ", result=0x5");
    logger.Start();
    ASSERT_TRUE(logger.is_running());
    ASSERT_TRUE(platform::etw::test::WaitForConsumers(kSession));
    Feed(1000, 1);
    ASSERT_TRUE(recorder->WaitFor(1));
    EXPECT_EQ(recorder->priority(), c.priority);
    EXPECT_EQ(log_.Count(200, "unable to set priority to thread="), refused + c.refused);
    EXPECT_EQ(log_.Count(200, ", result=0x5"), denied + c.refused);
    logger.Stop();
  }
}

TEST_F(EtwKernelLoggerTest, StopWithoutAStartedSessionLeavesItAlone) {
  EtwKernelLogger logger(kSession, Folder());
  logger.Stop();
  EXPECT_EQ(log_.Count(500, "EtwKernellLogger cancelling periodic operation"), 1u);
  EXPECT_EQ(log_.Count(400, "stopped. status="), 0u);
  // The timer is gone: its callback never runs on a stopped logger.
  clock_->Advance(10000ms);
  EXPECT_EQ(log_.Count(500, "Trace Info"), 0u);
}

}  // namespace
}  // namespace VELTA::BL
