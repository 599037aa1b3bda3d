// A per-test host root, the "bl" log lines of the test and an agent of our own
// around the settings manager.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "logging/sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "tool/system/velta_error.h"
#include "tool/system/winreg.h"
#include "tool/system/work_queue.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager_agent.h"
#include "velta/detail/settings_signals.h"
#include "velta/detail/storage_api.h"

namespace VELTA::BL::testing {

struct LogLine {
  int level;
  std::string text;
};

class CapturingSink : public logging::logger_sink {
 public:
  void set_filter(std::shared_ptr<logging::log_filter>) override {}
  std::shared_ptr<logging::log_filter> filter() const override { return nullptr; }
  std::wstring name() const override { return L"test-capture"; }
  void write(const logging::log_event& event) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({event.level, std::string(event.text)});
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Lines containing the text.
  std::vector<LogLine> Matching(const std::string& text) const {
    std::vector<LogLine> out;
    for (const auto& line : lines())
      if (line.text.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

class RecordingNotifier : public SettingsEventNotifier {
 public:
  void WriteSettingsChangedEvent(const SettingsChangeRecord& r) override { Add(3, r); }
  void WritePolicyActivatedEvent(const SettingsChangeRecord& r) override { Add(5, r); }
  void WritePolicyActivationFailedEvent(const SettingsChangeRecord& r) override { Add(6, r); }
  void WritePolicyDeactivatedEvent(const SettingsChangeRecord& r) override { Add(7, r); }
  void WritePolicyDeactivationFailedEvent(const SettingsChangeRecord& r) override { Add(8, r); }
  std::vector<std::pair<int, SettingsChangeRecord>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void Add(int event, const SettingsChangeRecord& r) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, r);
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<int, SettingsChangeRecord>> events_;
};

class TestAgent : public SettingsManagerAgent {
 public:
  TestAgent() {
    queue_.start();
    connection_ = commutator_.Subscribe([this](const ApplicationSettingsChangedSignal& s) {
      std::lock_guard lock(mutex_);
      signals_.push_back(s);
    });
  }
  ~TestAgent() override { queue_.stop(WorkQueue::StopMode::kDiscard); }

  std::unique_ptr<ImpersonationScope> ImpersonateServiceToken() override {
    if (!has_token)
      throw ProductError(17, __FILE__, __LINE__, "Service Access Token not initialized");
    return std::make_unique<ImpersonationScope>();
  }
  SettingsSignalCommutator& GetSignalCommutator() override { return commutator_; }
  WorkQueue& GetWorkQueue() override { return queue_; }
  SettingsEventNotifier& GetEventNotifier() override {
    if (!has_notifier) throw ProductError(17, __FILE__, __LINE__, "Event Notifier not initialized");
    return notifier;
  }

  // Every signal posted so far, after the queue ran them.
  std::vector<ApplicationSettingsChangedSignal> DeliveredSignals() {
    queue_.stop(WorkQueue::StopMode::kDrain);
    std::lock_guard lock(mutex_);
    return signals_;
  }

  bool has_token = true;
  bool has_notifier = true;
  RecordingNotifier notifier;

 private:
  SettingsSignalCommutator commutator_;
  WorkQueue queue_;
  SignalConnection connection_;
  std::mutex mutex_;
  std::vector<ApplicationSettingsChangedSignal> signals_;
};

class StoreTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    sink_ = std::make_shared<CapturingSink>();
    // The channel takes the process configuration when first made; make it
    // before choosing the level of this test.
    detail::SettingsLogger();
    logger_ = logging::log_manager::default_manager().get_logger("bl");
    logger_.set_level(logging::priority::debug);
    logger_.add_sink(sink_);
    logging::log_manager::enable();
  }
  void TearDown() override {
    logger_.remove_sink(std::string("test-capture"));
    HostRootTest::TearDown();
  }

  static std::filesystem::path Host(const std::wstring& windows_path) {
    return platform::fs::ToHostPath(windows_path);
  }
  static std::string ReadText(const std::wstring& windows_path) {
    std::ifstream in(Host(windows_path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A string value under the product's Environment key of the registry.
  static void SetEnvironmentValue(const std::wstring& name, const std::wstring& text) {
    winapi::scoped_reg_key key(winapi::reg_create_key(
        HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
        platform::registry::KEY_ALL_ACCESS));
    ASSERT_TRUE(winapi::reg_write_string(key, name, text));
  }
  static void WriteText(const std::wstring& windows_path, const std::string& text) {
    const auto path = Host(windows_path);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::vector<std::string> FolderEntries(const std::wstring& windows_folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(Host(windows_folder), ec))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  CapturingSink& log() { return *sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_;
  logging::logger logger_;
};

}  // namespace VELTA::BL::testing
