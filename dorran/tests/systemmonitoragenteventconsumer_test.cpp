#include "dorran/systemmonitoragenteventconsumer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "dorran/dorran_log.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/os_identity.h"
#include "platform/etw/test_control.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tests/layer_fixture.h"

namespace VELTA::ETW::Consumers {
namespace {

using namespace std::chrono_literals;

const wchar_t kSession[] = L"VELTA-7586D046-929F-47AD-8404-704F7BAF8D0E";
const char kProduct[] = "{9A86DA82-584E-4E16-92CB-F2BF6AF6298F}";
const char kVariants[] = "{5C2C1D0E-1111-4A2B-9C3D-0123456789AB}";

// What the subscribers saw, one line per signal, and on which threads.
class Seen {
 public:
  void Add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    threads_.insert(std::this_thread::get_id());
    changed_.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::set<std::thread::id> threads_;
};

std::string Narrow(const std::wstring& w) {
  return std::string(w.begin(), w.end());
}

std::vector<Signals::Connection> SubscribeAll(SystemMonitorAgentEventConsumer& consumer,
                                              Seen& seen) {
  std::vector<Signals::Connection> c;
  c.push_back(consumer.Connect([&](const Events::ProductStarted& e) {
    seen.Add("started " + std::to_string(e.localTime) + " '" + Narrow(e.userName) + "'");
  }));
  c.push_back(consumer.Connect([&](const Events::ProductStopped& e) {
    seen.Add("stopped " + std::to_string(e.localTime) + " '" + Narrow(e.userName) + "'");
  }));
  c.push_back(consumer.Connect([&](const Events::SettingsChanged& e) {
    seen.Add("settings " + std::to_string(e.section) + " " + std::to_string(e.localTime) + " " +
             Narrow(e.userName));
  }));
  c.push_back(consumer.Connect([&](const Events::PolicyActivated& e) {
    seen.Add("policy " + std::to_string(e.section) + " " + std::to_string(e.localTime) + " " +
             Narrow(e.userName));
  }));
  c.push_back(consumer.Connect([&](const Events::TaskStateChanged& e) {
    seen.Add("task " + Narrow(e.ptid) + " " + Narrow(e.rtid) + " " + Narrow(e.taskName) + " " +
             std::to_string(e.taskState) + "/" + std::to_string(e.prevTaskState) + " type " +
             std::to_string(e.taskType) + " cat " + std::to_string(e.taskCategory) + " reason " +
             std::to_string(e.reason) + " v " + std::to_string(e.settingsVersion) + " " +
             std::to_string(e.localTime) + " " + Narrow(e.userName));
  }));
  return c;
}

class ConsumerTest : public etw::testing::EtwLayerTest {
 protected:
  void SetUp() override {
    EtwLayerTest::SetUp();
    // The channel is taken once, applying the configuration; the capture comes after.
    dorran::LogEnabled(500);
    log_ = std::make_unique<logging::testing::ScopedCapture>("dorran");
  }
  void TearDown() override {
    tracer_.reset();
    consumer_.reset();
    log_.reset();
    EtwLayerTest::TearDown();
  }

  // The consumer as the gate agent attaches it: a tracer on the product
  // session, subscribed to the product provider found by name.
  void Attach() {
    consumer_ = std::make_shared<SystemMonitorAgentEventConsumer>();
    etw::provider_list::instance().load_from_manifest(
        (std::filesystem::path(DORRAN_TEST_DATA) / "product_variants.man").wstring());
    tracer_ = std::make_unique<etw::tracer>(kSession, etw::tracer_mode::both);
    for (const wchar_t* name : {L"Lumetrica-Security-Velta", L"Velta-Test-ProductVariants"}) {
      etw::subscription s(etw::provider_list::instance().find_provider_uuid(name));
      s.consumers.push_back(consumer_);
      tracer_->turn_on(s);
    }
    tracer_->start();
    ASSERT_TRUE(platform::etw::test::WaitForConsumers(kSession, 1));
  }

  // One event per line: provider, id and the fields as velta-feeder takes them.
  void Feed(const std::vector<std::string>& events) {
    const auto path = host_root() / "feed.jsonl";
    std::ofstream out(path);
    for (const auto& e : events) out << e << "\n";
    out.close();
    ASSERT_EQ(std::system((std::string(FEEDER_PATH) + " " + path.string()).c_str()), 0);
    ASSERT_TRUE(platform::etw::test::Drain());
  }
  static std::string Event(const char* provider, int id, const std::string& fields) {
    return std::string(R"({"provider": ")") + provider + R"(", "pid": 4, "id": )" +
           std::to_string(id) + R"(, "version": 1, "level": 4, "fields": [)" + fields + "]}";
  }
  static std::string TaskFields(std::uint32_t category, bool with_rtid = true) {
    return std::string(R"({"wstring": "svc"}, {"u64": 77}, {"u32": 3}, )") +
           (with_rtid ? R"({"wstring": "{rt}"}, )" : "") +
           R"({"wstring": "{pt}"}, {"wstring": "Get file"}, {"u32": 4108}, {"u32": 9}, )"
           R"({"u32": 2}, {"u32": )" +
           std::to_string(category) + R"(}, {"u64": 4294967298})";
  }

  std::unique_ptr<logging::testing::ScopedCapture> log_;
  std::shared_ptr<SystemMonitorAgentEventConsumer> consumer_;
  std::unique_ptr<etw::tracer> tracer_;
};

TEST_F(ConsumerTest, ProductEventsReachSubscribersInOrderOnOneThread) {
  ASSERT_NO_FATAL_FAILURE(Attach());
  Seen seen;
  const auto connections = SubscribeAll(*consumer_, seen);
  ASSERT_NO_FATAL_FAILURE(Feed({
      Event(kProduct, 1, ""),
      Event(kProduct, 2, ""),
      Event(kProduct, 3, R"({"u32": 23}, {"wstring": "alice"}, {"u64": 5})"),
      Event(kProduct, 4, TaskFields(3)),
      Event(kProduct, 4, TaskFields(4)),
      Event(kProduct, 5, R"({"u32": 20}, {"wstring": "bob"}, {"u64": 6})"),
      Event(kProduct, 6, R"({"u32": 20}, {"wstring": "bob"}, {"u64": 6})"),
      Event(kProduct, 1, ""),
  }));
  ASSERT_TRUE(seen.WaitFor(6)) << seen.lines().size();
  EXPECT_EQ(seen.lines(),
            (std::vector<std::string>{
                "started 0 ''", "stopped 0 ''", "settings 23 5 alice",
                "task {pt} {rt} Get file 9/2 type 4108 cat 4 reason 3 v 4294967298 77 svc",
                "policy 20 6 bob", "started 0 ''"}));
  const auto threads = seen.threads();
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ((*log_)->Count("400 ETW: event processing id = "), 8u);
  EXPECT_EQ((*log_)->Count("500 ETW: event skipped, id = 6"), 1u);
  EXPECT_EQ((*log_)->Count("200 "), 0u);
  EXPECT_EQ((*log_)->Count("400 load manifest: '"), 1u);
}

TEST_F(ConsumerTest, UndecodableEventsAreLoggedAndTheNextIsHandled) {
  ASSERT_NO_FATAL_FAILURE(Attach());
  Seen seen;
  const auto connections = SubscribeAll(*consumer_, seen);
  ASSERT_NO_FATAL_FAILURE(Feed({
      Event(kVariants, 4, TaskFields(4, false)),
      Event(kProduct, 1, ""),
      Event(kVariants, 3, R"({"u64": 23}, {"wstring": "alice"}, {"u64": 5})"),
      Event(kProduct, 4, R"({"wstring": "svc"})"),  // cut short
      Event(kProduct, 2, ""),
  }));
  ASSERT_TRUE(seen.WaitFor(2));
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{"started 0 ''", "stopped 0 ''"}));
  EXPECT_EQ((*log_)->Count("200 ETW: event processing failed, id = "), 3u);
  EXPECT_EQ((*log_)->Count("200 ETW: event processing failed, id = 4, reason = Property with the "
                           "given name 'rtid' does not exist"),
            1u);
  EXPECT_EQ((*log_)->Count("200 ETW: event processing failed, id = 3, reason = Attempt to read "
                           "property 'settingsSection' type "),
            1u);
}

TEST_F(ConsumerTest, ThrowingSubscriberIsLoggedAndTheNextEventArrives) {
  ASSERT_NO_FATAL_FAILURE(Attach());
  Seen seen;
  auto thrower = consumer_->Connect(
      [](const Events::ProductStarted&) { throw std::runtime_error("subscriber broke"); });
  auto strange = consumer_->Connect([](const Events::SettingsChanged&) { throw 42; });
  const auto connections = SubscribeAll(*consumer_, seen);
  ASSERT_NO_FATAL_FAILURE(Feed({Event(kProduct, 1, ""),
                                Event(kProduct, 3, R"({"u32": 4}, {"wstring": "a"}, {"u64": 1})"),
                                Event(kProduct, 2, "")}));
  ASSERT_TRUE(seen.WaitFor(1));
  // The thrower runs first and stops that signal's other slots; the job ends
  // there, logged, and the queue goes on with the next.
  EXPECT_EQ((*log_)->Count("200 ETW: signal handler failed: subscriber broke"), 1u);
  EXPECT_EQ((*log_)->Count("200 ETW: signal handler failed: unknown exception"), 1u);
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{"stopped 0 ''"}));
}

// The queue's behaviour, with records handed in directly.
class QueueTest : public etw::testing::EtwLayerTest {};

EVENT_RECORD Record(USHORT id) {
  EVENT_RECORD r{};
  r.EventHeader.EventDescriptor.Id = id;
  return r;
}

TEST_F(QueueTest, SubscriberConnectedBeforeTheJobRanReceivesTheEvent) {
  SystemMonitorAgentEventConsumer consumer;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto blocker = consumer.Connect([&](const Events::ProductStopped&) {
    entered.set_value();
    released.wait();
  });
  consumer.OnEvent(Record(2));
  entered.get_future().wait();
  consumer.OnEvent(Record(1));  // queued behind the blocked job
  Seen seen;
  auto late = consumer.Connect([&](const Events::ProductStarted&) { seen.Add("started"); });
  release.set_value();
  EXPECT_TRUE(seen.WaitFor(1));
}

// Tells the slow subscriber when destruction has begun.
class WatchedConsumer : public SystemMonitorAgentEventConsumer {
 public:
  explicit WatchedConsumer(std::promise<void>& destroying) : destroying_(destroying) {}
  ~WatchedConsumer() override { destroying_.set_value(); }

 private:
  std::promise<void>& destroying_;
};

TEST_F(QueueTest, DestructionWaitsForTheRunningSubscriberAndDropsTheQueued) {
  std::promise<void> destroying;
  auto destroyed = destroying.get_future();
  auto consumer = std::make_unique<WatchedConsumer>(destroying);
  std::promise<void> entered;
  std::atomic<int> stopped{0};
  std::atomic<bool> slow_finished{false};
  WatchedConsumer* raw = consumer.get();
  auto slow = consumer->Connect([&](const Events::ProductStarted&) {
    entered.set_value();
    destroyed.wait();
    // Until the hub refuses jobs the queue has not been stopped yet.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (raw->Raise(Events::PolicyActivated{}) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    slow_finished = true;
  });
  auto counted = consumer->Connect([&](const Events::ProductStopped&) { ++stopped; });
  consumer->OnEvent(Record(1));
  entered.get_future().wait();
  for (int i = 0; i < 3; ++i) consumer->OnEvent(Record(2));
  consumer.reset();
  EXPECT_TRUE(slow_finished);
  EXPECT_EQ(stopped, 0);
}

TEST_F(QueueTest, LegacyPlatformNeedsTheBinaryManifest) {
  UseLegacyPlatform();
  try {
    SystemMonitorAgentEventConsumer consumer;
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to load binary manifest: '"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("veltaetw.man.bin"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace VELTA::ETW::Consumers
