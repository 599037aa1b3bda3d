// Test support for the file and quarantine tasks: a host root with a real
// quarantine store behind a real storage object, the agent's services as the
// tasks see them (events recorded, a stand-in verifier naming critical files),
// and a run of one task to its end.
#pragma once

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"
#include "qb/qbapi.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/velta_error.h"
#include "velta/detail/storage_api.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/quarantine/tests/recording_quarantine_events.h"
#include "velta/sco_verifier.h"
#include "velta/tasks/task_services.h"
#include "velta/tasks/tests/recording_signal_sink.h"

namespace VELTA::BL::testing {

class StorageAgent final : public QBStorageAgent {
 public:
  bool ReadQuarantineSettings(Settings::QuarantineSettings& out) override {
    out.StorePath = std::wstring(L"C:\\store\\");
    out.RestorePath = std::wstring(L"C:\\restore\\");
    return true;
  }
  SettingsSignalCommutator& GetSettingsSignals() override { return signals; }
  QuarantineEventWriter& GetQuarantineEvents() override { return events; }

  SettingsSignalCommutator signals;
  RecordingQuarantineEvents events;
};

// Names the files (compared without regard to case) and processes it was
// told are critical.
class CriticalFiles final : public ISystemCriticalObjectsVerifier {
 public:
  int CheckProcess(std::uint32_t flags, const ScoProcess& process) override {
    std::lock_guard lock(mutex_);
    return (flags & kScoAskComponent) && critical_pids_.count(process.pid) ? kScoCritical
                                                                           : kScoNotCritical;
  }
  int CheckFile(std::uint32_t flags, const ScoFile& file) override {
    std::lock_guard lock(mutex_);
    return (flags & kScoAskComponent) && critical_.count(Upper(file.path)) ? kScoCritical
                                                                           : kScoNotCritical;
  }
  void Add(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    critical_.insert(Upper(path));
  }
  void AddProcess(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    critical_pids_.insert(pid);
  }

 private:
  static std::wstring Upper(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
  }
  std::mutex mutex_;
  std::set<std::wstring> critical_;
  std::set<std::uint32_t> critical_pids_;
};

class AuditEvents final : public TaskAuditEventWriter {
 public:
  void WriteObjectRemoved(const ObjectRecord& r) override { Add("46", r); }
  void WriteObjectNotRemoved(const ObjectRecord& r) override { Add("47", r); }
  void WriteObjectNeedReboot(const ObjectRecord& r) override { Add("48", r); }
  void WriteObjectRemovingSkipped(const ObjectRecord& r) override { Add("90", r); }
  void WriteObjectGet(const ObjectRecord& r) override { Add("53", r); }
  void WriteObjectGetFailed(const ObjectRecord& r) override { Add("54", r); }
  void WriteProcessTerminated(const ProcessRecord& r) override { Add("49", r); }
  void WriteProcessTerminateFailed(const ProcessRecord& r) override { Add("50", r); }
  void WriteProcessTerminationSkipped(const ProcessRecord& r) override { Add("91", r); }
  // "51 <pid> <executable>|<arguments>|<folder> <exit code>", "52 ... <error>".
  void WriteCommandExecuted(const CommandRecord& r) override { Add("51", r); }
  void WriteCommandExecuteFailed(const CommandRecord& r) override { Add("52", r); }
  // "<event> <path> <code>" each.
  std::vector<std::wstring> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void Add(const char* id, const ObjectRecord& r) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::wstring(id, id + 2) + L" " + r.object_path + L" " +
                     std::to_wstring(r.error_code));
  }
  // "<event> <pid> <code>".
  void Add(const char* id, const ProcessRecord& r) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::wstring(id, id + 2) + L" " + std::to_wstring(r.pid) + L" " +
                     std::to_wstring(r.error_code));
  }
  void Add(const char* id, const CommandRecord& r) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::wstring(id, id + 2) + L" " + std::to_wstring(r.pid) + L" " +
                     r.executable + L"|" + r.arguments + L"|" + r.working_directory + L" " +
                     std::to_wstring(r.code));
  }
  std::mutex mutex_;
  std::vector<std::wstring> lines_;
};

class Services final : public ResponseTaskServices {
 public:
  explicit Services(QBStorage& storage, StorageAgent& agent) : storage_(storage), agent_(agent) {}
  QBStorage& GetQuarantineStorage() override { return storage_; }
  QBStorage& GetBackupStorage() override { return storage_; }
  ISystemCriticalObjectsVerifier* GetScoVerifier() override { return &sco; }
  TaskAuditEventWriter& GetTaskAuditEvents() override {
    if (no_event_notifier)
      throw ProductError(17, __FILE__, __LINE__, "Event Notifier not initialized");
    return audit;
  }
  QuarantineEventWriter& GetQuarantineEvents() override { return agent_.events; }
  std::shared_ptr<Kernel::ISensorProcess> GetSensorApi() override { return sensor; }

  CriticalFiles sco;
  std::shared_ptr<Kernel::ISensorProcess> sensor;
  AuditEvents audit;
  // The agent without its event notifier.
  std::atomic<bool> no_event_notifier{false};

 private:
  QBStorage& storage_;
  StorageAgent& agent_;
};

// What a coreutils digest tool prints for a file of the host, upper-cased.
inline std::wstring ToolDigest(const char* tool, const std::wstring& windows_path) {
  const std::string command =
      std::string(tool) + " '" + platform::fs::ToHostPath(windows_path).string() + "'";
  std::string out = platform::testing::CommandOutput(command.c_str()).value_or("");
  out = out.substr(0, out.find(' '));
  std::wstring text = platform::Utf8ToWide(out);
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// What a run ended with.
template <class Result>
struct Outcome {
  int state = 0;  // the last state signalled
  Result result;
};

class ResponseTaskTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // OpenSSL's one-time set-up keeps error state on the thread that runs it:
    // run it here, not on a task's pool thread that is still alive at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    platform::security::testing::SetCurrentProcessIdentity(
        platform::security::Identity{0, 0, {}, 1});
    QB::EnableBackupRestorePrivileges();
    SetProductDataFolderVariable();
    std::filesystem::create_directories(drive_c() / "src");
    storage_ = std::make_unique<QBStorage>(QBStorage::kQuarantine, agent_);
    storage_->Start();
    services_ = std::make_unique<Services>(*storage_, agent_);
  }
  void TearDown() override {
    services_.reset();
    storage_.reset();
    platform::security::RevertToSelf();
    platform::security::testing::SetCurrentProcessIdentity(std::nullopt);
    HostRootTest::TearDown();
  }

  template <class TaskClass>
  std::shared_ptr<TaskClass> Make(std::shared_ptr<Settings::TaskSettingsHolderBase> settings,
                                  std::int32_t category = 2) {
    sink_ = std::make_shared<RecordingSink>();
    return std::make_shared<TaskClass>(TaskCreation{
        category, L"11111111-2222-3333-4444-555555555555", L"11111111-2222-3333-4444-555555555555",
        L"test task", std::move(settings), sink_, services_.get()});
  }
  template <class ResultType>
  Outcome<ResultType> Finish(Task& task) {
    Outcome<ResultType> outcome;
    auto holder = task.GetResult();
    outcome.result = dynamic_cast<Settings::TaskResultHolder<ResultType>&>(*holder).GetResult();
    const auto states = sink_->States();
    if (!states.empty()) outcome.state = states.back().first;
    return outcome;
  }
  // Runs one task of the class with the settings to its end.
  template <class TaskClass, class ResultType, class SettingsType>
  Outcome<ResultType> RunTask(const SettingsType& settings, std::int32_t category = 2) {
    auto holder = std::make_shared<Settings::TaskSettingsHolder<SettingsType>>();
    holder->GetSettings() = settings;
    auto task = Make<TaskClass>(holder, category);
    task->Start();
    return Finish<ResultType>(*task);
  }

  void Write(const std::wstring& path, const std::string& contents) {
    ASSERT_EQ(platform::fs::WriteFileBytes(path, contents.data(), contents.size()), ERROR_SUCCESS)
        << platform::WideToUtf8(path);
  }
  bool Exists(const std::wstring& path) { return platform::fs::PathExists(path); }
  std::string Contents(const std::wstring& path) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(platform::fs::ReadFileBytes(path, &bytes), ERROR_SUCCESS);
    return std::string(bytes.begin(), bytes.end());
  }
  // The quarantine database as the sqlite3 shell reads it.
  std::string Shell(const std::string& sql) const {
    const std::string line =
        "sqlite3 -separator '|' '" +
        platform::fs::ToHostPath(storage_->GetStorePath() + L"quarantine.db").string() + "' \"" +
        sql + "\" 2>&1";
    return platform::testing::CommandOutput(line.c_str()).value_or("<failed: " + line + ">");
  }

  StorageAgent agent_;
  std::unique_ptr<QBStorage> storage_;
  std::unique_ptr<Services> services_;
  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace VELTA::BL::testing
