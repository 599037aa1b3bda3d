#include "logging/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iomanip>
#include <thread>
#include <vector>

#include "logging/configurator.h"
#include "logging/rw_mutex.h"
#include "logging/sink.h"
#include "platform/base/testing/wait.h"
#include "logging_test_util.h"

namespace logging {
namespace {

using testing::LoggingTest;

// Counts the records that reach it.
class counting_sink : public logger_sink {
 public:
  explicit counting_sink(std::wstring name) : name_(std::move(name)) {}
  void set_filter(std::shared_ptr<log_filter>) override {}
  std::shared_ptr<log_filter> filter() const override { return nullptr; }
  std::wstring name() const override { return name_; }
  void write(const log_event& e) override {
    std::lock_guard lock(mutex_);
    texts.emplace_back(e.text);
  }
  std::mutex mutex_;
  std::vector<std::string> texts;

 private:
  std::wstring name_;
};

logger get(const char* name) {
  return log_manager::default_manager().get_logger(name);
}

TEST_F(LoggingTest, NothingIsEnabledBeforeAConfiguration) {
  EXPECT_FALSE(log_manager::enabled());
  const logger lg = get("fresh_channel");
  for (int level : {-5, 0, 200, 500, 600}) EXPECT_FALSE(lg.enabled(level));
  EXPECT_EQ(lg.level(), priority::notset);
}

TEST_F(LoggingTest, EnabledComparesWithTheChannelLevel) {
  logger lg = get("levels");
  lg.set_level(0);
  EXPECT_TRUE(lg.enabled(-5));
  EXPECT_TRUE(lg.enabled(0));
  EXPECT_FALSE(lg.enabled(1));
  lg.set_level(200);
  EXPECT_TRUE(lg.enabled(200));
  EXPECT_FALSE(lg.enabled(500));
  lg.set_level(600);
  EXPECT_FALSE(lg.enabled(0));
}

TEST_F(LoggingTest, ChannelsAreFoundByExactName) {
  logger a = get("bl");
  logger b = get("bl");
  logger c = get("BL");
  EXPECT_EQ(a.impl(), b.impl());
  EXPECT_NE(a.impl(), c.impl());
}

TEST_F(LoggingTest, RecordsReachTheSinkOnlyWhenActiveAndNotEmpty) {
  ASSERT_TRUE(configurator::default_configurator().configure(
      std::wstring(L"logging=on;sink=dbg;level=error;sub-system=rec")));
  logger lg = get("rec");
  { auto s = lg.stream(priority::error); }                      // nothing inserted
  lg.stream(priority::debug) << "above the channel level";      // inactive record
  lg.stream(priority::error) << "value " << 42 << ' ' << true;  // written
  lg.stream(priority::error) << std::hex << 255 << std::dec << ' ' << 10;
  lg.stream(priority::error) << static_cast<const char*>(nullptr) << L"wide "
                             << std::wstring(L"text");
  const auto records = debug_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find("[rec]       value 42 1\r\n"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("ff 10\r\n"), std::string::npos) << records[1];
  EXPECT_NE(records[2].find("wide text\r\n"), std::string::npos) << records[2];
}

TEST_F(LoggingTest, InactiveRecordIsLevel600) {
  logger lg = get("inactive");
  lg.set_level(200);
  EXPECT_EQ(lg.stream(500).level(), priority::notset);
  EXPECT_EQ(lg.stream(100).level(), 100);
}

TEST_F(LoggingTest, GuardedMacroSkipsFormattingWhenDisabled) {
  logger lg = get("macro");
  int evaluated = 0;
  auto side_effect = [&] { return ++evaluated; };
  LOGGING_STREAM(lg, priority::error) << side_effect();
  EXPECT_EQ(evaluated, 0);
  ASSERT_TRUE(configurator::default_configurator().configure(
      std::wstring(L"logging=on;sink=dbg;level=error;sub-system=macro")));
  LOGGING_STREAM(lg, priority::error) << side_effect();
  LOGGING_STREAM(lg, priority::info) << side_effect();
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(debug_records().size(), 1u);
}

TEST_F(LoggingTest, AddSinkKeepsOneSinkPerName) {
  logger lg = get("sinks");
  lg.set_level(500);
  auto first = std::make_shared<counting_sink>(L"same");
  auto second = std::make_shared<counting_sink>(L"same");
  lg.add_sink(first);
  lg.add_sink(second);
  lg.info("one");
  EXPECT_EQ(first->texts.size(), 1u);
  EXPECT_TRUE(second->texts.empty());
  lg.remove_sink("same");
  lg.info("two");
  EXPECT_EQ(first->texts.size(), 1u);
}

// A thread reuses its record stream: nothing of one record (text, base, fill,
// width, precision) reaches the next, and a record opened while another is
// still open on the thread gets its own text.
// A sink the program hands the configurator itself (the console's) stays on
// its channel when a part of the program looks the channel up later; one
// added to the channel directly is dropped by that look-up, which applies the
// configuration again.
TEST_F(LoggingTest, AProgramsOwnSinkSurvivesALaterLookUpOnlyThroughTheConfigurator) {
  auto given = std::make_shared<counting_sink>(L"given");
  configurator::default_configurator().configure(given, {"own_sink"}, 400);
  EXPECT_TRUE(log_manager::enabled());
  get("own_sink").stream(400) << "before";
  get("own_sink").stream(500) << "above the level";
  get("own_sink").stream(300) << "after";
  EXPECT_FALSE(get("other_channel").enabled(priority::fatal));
  {
    std::lock_guard lock(given->mutex_);
    EXPECT_EQ(given->texts, (std::vector<std::string>{"before", "after"}));
  }

  auto direct = std::make_shared<counting_sink>(L"direct");
  logger lg = get("direct_sink");
  lg.set_level(400);
  lg.add_sink(direct);
  get("direct_sink").stream(400) << "lost";
  EXPECT_TRUE(direct->texts.empty());

  configurator::default_configurator().configure(nullptr, {"own_sink"}, 400);
  EXPECT_FALSE(log_manager::enabled());
  EXPECT_FALSE(get("own_sink").enabled(priority::fatal));
}

TEST_F(LoggingTest, RecordsOfAThreadShareNoStateOrText) {
  logger lg = get("reuse");
  lg.set_level(500);
  auto sink = std::make_shared<counting_sink>(L"reuse");
  lg.add_sink(sink);
  lg.stream(priority::info) << std::hex << std::uppercase << std::showbase << 255;
  lg.stream(priority::info) << 255 << ' ' << 1.0 / 3;
  {
    log_stream outer = lg.stream(priority::info);
    outer << "outer ";
    lg.stream(priority::info) << "inner";
    outer << 7;
  }
  lg.stream(priority::info) << 42;
  ASSERT_EQ(sink->texts.size(), 5u);
  EXPECT_EQ(sink->texts[0], "0XFF");
  EXPECT_EQ(sink->texts[1], "255 0.333333");
  EXPECT_EQ(sink->texts[2], "inner");
  EXPECT_EQ(sink->texts[3], "outer 7");
  EXPECT_EQ(sink->texts[4], "42");
}

// A static object's destructor logs after the main thread's thread-local
// objects are gone, as the service's process cache does at exit: the record
// is written and nothing freed is touched (the address sanitizer aborts the
// child otherwise).
TEST_F(LoggingTest, ARecordOfAStaticDestructorAtExitIsWritten) {
  EXPECT_EXIT(
      {
        static std::shared_ptr<counting_sink> sink = std::make_shared<counting_sink>(L"exit");
        static logger lg = get("exit");
        struct LogsAtExit {
          ~LogsAtExit() {
            lg.stream(priority::info) << "at exit";
            std::_Exit(sink->texts.size() == 2 && sink->texts[1] == "at exit" ? 0 : 3);
          }
        };
        lg.set_level(500);
        lg.add_sink(sink);
        static LogsAtExit logs_at_exit;
        lg.stream(priority::info) << "before exit";  // the thread's spare stream in use
        std::exit(5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggingTest, ConcurrentRecordsAllArrive) {
  logger lg = get("threads");
  lg.set_level(500);
  auto sink = std::make_shared<counting_sink>(L"count");
  lg.add_sink(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) lg.stream(priority::info) << "r" << i;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink->texts.size(), 2000u);
}

TEST(RwMutex, GuardMisuseIsReported) {
  detail::rw_mutex m;
  detail::write_guard w(m);
  EXPECT_THROW(w.lock(), std::runtime_error);
  w.unlock();
  EXPECT_THROW(w.unlock(), std::runtime_error);
  detail::read_guard r(m);
  EXPECT_THROW(r.lock(), std::runtime_error);
}

TEST(RwMutex, WaitingWriterGoesBeforeNewReaders) {
  detail::rw_mutex m;
  m.lock_shared();
  std::atomic<int> order{0};
  std::atomic<int> writer_at{0}, reader_at{0};
  std::thread writer([&] {
    m.lock();
    writer_at = ++order;
    m.unlock();
  });
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return m.writer_pending(); }));
  std::atomic<bool> reader_started{false};
  std::thread reader([&] {
    reader_started = true;
    m.lock_shared();
    reader_at = ++order;
    m.unlock_shared();
  });
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return reader_started.load(); }));
  // However long it is given, the new reader does not get past the writer.
  EXPECT_FALSE(platform::testing::WaitUntil([&] { return reader_at.load() != 0; },
                                            std::chrono::milliseconds(50)));
  m.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_LT(writer_at, reader_at);
}

// Readers on the lock-free path and several writers at once: a reader never
// sees a writer's half-done change, and no writer or reader is left waiting.
TEST(RwMutex, WritersExcludeReadersAndEachOtherUnderLoad) {
  detail::rw_mutex m;
  long first = 0, second = 0;  // equal whenever no writer holds the lock
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        detail::write_guard w(m);
        ++first;
        ++second;
      }
    });
  }
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        detail::read_guard r(m);
        if (first != second) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(first, 6000);
  EXPECT_EQ(second, 6000);
}

}  // namespace
}  // namespace logging
