// The agent over a real settings manager, task store and registry below a
// test host root; the cloud answer, the transfers, the backup store and the
// sensor's processes are the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "component/ozu/exception.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "tool/system_audit/not_found_error.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/tests/store_fixture.h"
#include "velta/mdr/mdr_agent.h"
#include "velta/mdr/mdr_log.h"
#include "velta/messages/recording_event_processor.h"

namespace VELTA::BL::testing {

namespace task = Messages::MDR::task;

// The cloud service answers the trusted task request with the test's text, or
// fails it the test's way.
class ScriptedQelService : public IQelService {
 public:
  std::int32_t GetFileReputation(const std::wstring&, const std::vector<std::uint8_t>&) override {
    return 1;
  }
  void SendRawDataStatistics(const qel::stat::ProtoRawDataStatistics&) override {}
  void SendHealthStatistics(const qel::sandbox::HealthStat&) override {}
  std::string SerializeRawDataStatistics(const qel::stat::ProtoRawDataStatistics&) override {
    return {};
  }
  bool DeserializeRawDataStatistics(const std::string&,
                                    qel::stat::ProtoRawDataStatistics&) override {
    return false;
  }
  void SendRawData(const std::string&) override {}
  std::string FetchSignedMdrTasks(const MdrRequestKey&, void*) override {
    throw std::logic_error("not the managed-detection request");
  }
  std::string FetchMdrTasks(const MdrRequestKey&) override {
    throw std::logic_error("not the managed-detection request");
  }
  std::string FetchTrustedMdrTasks(const MdrRequestKey& key) override {
    keys.push_back(key);
    if (fail) fail();
    return answer;
  }
  std::uint8_t GetExtendedState() override { return 0; }
  void SetTransportNotification(QEL::TransportNotification*) override {}
  bool IsPrivateQel() override { return false; }

  std::string answer = "[]";
  std::function<void()> fail;
  std::vector<MdrRequestKey> keys;
};

struct Transfer {
  std::string path;
  std::string verdict;
  bool async = false;
  task::Md5 md5{};
  std::string content;
};

class TestHost : public MdrAgentHost {
 public:
  explicit TestHost(TestAgent& agent) : agent_(agent), manager_(&agent, false) {}

  SettingsManager& GetSettingsManager() override { return manager_; }
  SettingsSignalCommutator& GetSignalCommutator() override { return agent_.GetSignalCommutator(); }
  void AddToBackup(const std::wstring& user, const std::wstring& path) override {
    if (backup_fails) throw ProductError(17, __FILE__, __LINE__, "Backup Storage not initialized");
    backups.push_back({user, path, Read(path)});
  }
  std::uint64_t SendFileP2P(ozu::IServiceLocator*, const std::string& path,
                            const std::string& verdict) override {
    return Send(path, verdict, false, {});
  }
  std::uint64_t SendFileP2PAsync(ozu::IServiceLocator*, const std::string& path,
                                 const std::string& verdict, const task::Md5& md5) override {
    return Send(path, verdict, true, md5);
  }
  MdrCachedProcess FindProcessByUniqueId(std::uint64_t unique_pid) override {
    auto it = cached.find(unique_pid);
    if (it == cached.end())
      throw system_audit::not_found_error("process not found in runtime cache: unique_pid=" +
                                          std::to_string(unique_pid));
    return it->second;
  }
  std::vector<DWORD> EnumerateProcesses(const std::optional<std::wstring>& path) override {
    enumerated_paths.push_back(path);
    auto lower = [](std::wstring text) {
      for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
      return text;
    };
    std::vector<DWORD> out;
    for (const auto& [pid, process] : processes) {
      if (path && lower(platform::Utf8ToWide(process.image_path)) != lower(*path)) continue;
      out.push_back(pid);
    }
    return out;
  }
  ProcessEntryInfo QueryProcessEntry(DWORD pid) override {
    if (gone.count(pid)) throw std::runtime_error("cannot create sensor connection");
    return processes.at(pid).entry();
  }
  void DumpProcessMemory(DWORD pid, DWORD dump_type, const std::wstring& path) override {
    dump_types.push_back(dump_type);
    if (dump_fails.count(pid)) throw std::runtime_error("process has exited");
    const auto host = platform::fs::ToHostPath(path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << std::string(dump_size, 'D');
    dumps.push_back(path);
  }
  std::wstring GetTempFolder() override { return L"C:\\ProgramData\\Velta\\Temp\\"; }

  static std::string Read(const std::wstring& path) {
    std::ifstream in(platform::fs::ToHostPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  struct Process {
    std::string image_path;
    std::uint64_t unique_pid = 0;
    std::string md5;
    std::string sha256;
    ProcessEntryInfo entry() const { return {unique_pid, image_path, md5, sha256}; }
  };
  struct Backup {
    std::wstring user;
    std::wstring path;
    std::string content;
  };

  std::vector<Transfer> transfers;
  std::function<void()> transfer_fails;
  std::int64_t transfer_shortfall = 0;
  bool backup_fails = false;
  std::vector<Backup> backups;
  std::map<std::uint64_t, MdrCachedProcess> cached;
  std::map<DWORD, Process> processes;  // listed in pid order
  std::set<DWORD> gone;
  std::set<DWORD> dump_fails;
  std::size_t dump_size = 1000;
  std::vector<std::wstring> dumps;
  std::vector<DWORD> dump_types;
  std::vector<std::optional<std::wstring>> enumerated_paths;

 private:
  std::uint64_t Send(const std::string& path, const std::string& verdict, bool async,
                     const task::Md5& md5) {
    if (transfer_fails) transfer_fails();
    Transfer t{path, verdict, async, md5, Read(platform::Utf8ToWide(path))};
    transfers.push_back(t);
    return t.content.size() - static_cast<std::uint64_t>(transfer_shortfall);
  }

  TestAgent& agent_;
  SettingsManager manager_;
};

inline std::string TaskJson(const std::string& id, int type, const std::string& parameters,
                            const std::string& extra = "") {
  return "{\"task_id\":\"" + id + "\",\"task_type\":" + std::to_string(type) +
         (parameters.empty() ? "" : ",\"task_parameters\":" + parameters) + extra + "}";
}

class MdrAgentTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    clock_ = std::make_shared<platform::ManualClock>(platform::UnixSecondsToFileTime(kStart));
    platform::SetClock(clock_);
    sink_ = std::make_shared<CapturingSink>();
    MdrLogger();
    logger_ = logging::log_manager::default_manager().get_logger("mdr");
    logger_.set_level(logging::priority::debug);
    logger_.add_sink(sink_);
    logging::log_manager::enable();
    std::filesystem::create_directories(platform::fs::ToHostPath(platform::Utf8ToWide(kTasks)));
    std::filesystem::create_directories(
        platform::fs::ToHostPath(L"C:\\ProgramData\\Velta\\Temp\\"));
    agent_ = std::make_unique<TestAgent>();
    host_ = std::make_unique<TestHost>(*agent_);
    mdr_ = std::make_unique<MdrAgent>(broker_, kTasks, *host_);
  }
  void TearDown() override {
    mdr_.reset();
    host_.reset();
    agent_.reset();
    logger_.remove_sink(std::string("test-capture"));
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }

  // One pass over the list; what ends the pass reaches the test.
  void Pass(const std::string& list) {
    qel_.answer = list;
    mdr_->ProcessResponse(nullptr, qel_, kMachine);
  }
  void Advance(std::int64_t seconds) { clock_->Advance(std::chrono::seconds(seconds)); }
  // The type names of the events published so far, in order.
  std::vector<std::string> Published() const {
    std::vector<std::string> names;
    for (const auto& e : broker_.Events()) {
      auto* event = dynamic_cast<const telemetry::events::BaseEvent*>(e.get());
      std::string name = event ? event->TypeName() : "?";
      const std::string prefix = "VELTA::Messages::MDR::task::";
      if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
      names.push_back(name);
    }
    return names;
  }
  template <class T>
  std::shared_ptr<const T> Last() const {
    auto all = broker_.Of<T>();
    return all.empty() ? nullptr : all.back();
  }
  std::vector<LogLine> Lines(const std::string& text) const { return sink_->Matching(text); }
  bool Logged(int level, const std::string& text) const {
    for (const auto& line : sink_->lines())
      if (line.level == level && line.text == text) return true;
    return false;
  }
  static std::filesystem::path TaskFile(const std::string& name) {
    return platform::fs::ToHostPath(platform::Utf8ToWide(kTasks + name));
  }
  static void WriteFile(const std::wstring& path, const std::string& content) {
    const auto host = platform::fs::ToHostPath(path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << content;
  }
  Settings::NetworkIsolationSettings Isolation() {
    Settings::NetworkIsolationSettings settings;
    EXPECT_TRUE(host_->GetSettingsManager().GetSettings(settings));
    return settings;
  }

  static constexpr std::int64_t kStart = 1700000000;
  static inline const std::string kTasks = "C:\\ProgramData\\Velta\\Qel\\tasks\\";
  static constexpr MdrRequestKey kMachine = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<CapturingSink> sink_;
  logging::logger logger_;
  telemetry::broker::RecordingEventProcessor broker_;
  ScriptedQelService qel_;
  std::unique_ptr<TestAgent> agent_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<MdrAgent> mdr_;
};

}  // namespace VELTA::BL::testing
