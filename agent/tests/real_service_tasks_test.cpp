// The quarantine command against the main service's own control-interface
// server, its task manager running the real quarantine tasks over a real
// quarantine store: what the utility adds is stored, listed, restored and
// deleted by the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/dispatch.h"
#include "agent/tests/command_line.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "velta/control/tests/control_fixture.h"
#include "velta/tasks/autostart_scan_task.h"
#include "velta/tasks/quarantine_tasks.h"
#include "velta/tasks/task_services.h"

namespace agent::testing {
namespace {

namespace bl = VELTA::BL;

// The tasks are given a writer by reference, so one has to exist; this one drops every event, as
// the tests judge by the console, the files and the store.
class NoAuditEvents final : public bl::TaskAuditEventWriter {
 public:
  void WriteObjectRemoved(const bl::ObjectRecord&) override {}
  void WriteObjectNotRemoved(const bl::ObjectRecord&) override {}
  void WriteObjectNeedReboot(const bl::ObjectRecord&) override {}
  void WriteObjectRemovingSkipped(const bl::ObjectRecord&) override {}
  void WriteObjectGet(const bl::ObjectRecord&) override {}
  void WriteObjectGetFailed(const bl::ObjectRecord&) override {}
  void WriteProcessTerminated(const bl::ProcessRecord&) override {}
  void WriteProcessTerminateFailed(const bl::ProcessRecord&) override {}
  void WriteProcessTerminationSkipped(const bl::ProcessRecord&) override {}
  void WriteCommandExecuted(const bl::CommandRecord&) override {}
  void WriteCommandExecuteFailed(const bl::CommandRecord&) override {}
};

// The task manager's view of the agent with the quarantine store for the
// response tasks.
class QuarantineTaskHost final : public bl::TaskManagerAgent, public bl::ResponseTaskServices {
 public:
  // The four arguments are kept as references and not owned, so they must outlive the host. The
  // queue is started here, so it is running before a task manager is built over the host.
  QuarantineTaskHost(bl::TaskStore& store, bl::SettingsSignalCommutator& hub, bl::QBStorage& qb,
                     bl::QuarantineEventWriter& events)
      : store_(store), hub_(hub), qb_(qb), events_(events) {
    queue_.start();
  }
  // Stops the queue while the members its work may use still exist; work that has not begun is
  // dropped.
  ~QuarantineTaskHost() override { queue_.stop(WorkQueue::StopMode::kDiscard); }
  bl::TaskStore& GetTaskStore() override { return store_; }
  bl::SettingsSignalCommutator& GetTaskSignalCommutator() override { return hub_; }
  WorkQueue& GetTaskWorkQueue() override { return queue_; }
  bl::TaskEventWriter* GetTaskEventWriter() override { return nullptr; }
  // Copies the bytes unchanged, so within these tests sealed task data is simply its plain form.
  tool::secure_buffer Decrypt(const std::vector<std::uint8_t>& sealed) override {
    return tool::secure_buffer(sealed.data(), sealed.size());
  }
  // The host plays both roles itself, so the tasks get their stores and event writers from this
  // same object.
  bl::ResponseTaskServices* GetResponseTaskServices() override { return this; }
  bl::QBStorage& GetQuarantineStorage() override { return qb_; }
  // Backup and quarantine are one store here, so an object put in either would appear in the
  // quarantine listing.
  bl::QBStorage& GetBackupStorage() override { return qb_; }
  bl::ISystemCriticalObjectsVerifier* GetScoVerifier() override { return nullptr; }
  bl::TaskAuditEventWriter& GetTaskAuditEvents() override { return audit_; }
  bl::QuarantineEventWriter& GetQuarantineEvents() override { return events_; }

 private:
  bl::TaskStore& store_;
  bl::SettingsSignalCommutator& hub_;
  bl::QBStorage& qb_;
  bl::QuarantineEventWriter& events_;
  NoAuditEvents audit_;
  WorkQueue queue_;
};

// Swaps the fixture's task manager for one that runs the real tasks, then runs the utility in this
// process. The agent, the host and the manager refer to one another, so the order of building and
// of tearing down matters.
class RealServiceTaskTest : public bl::control_testing::ControlInterfaceTest {
 protected:
  void SetUp() override {
    ControlInterfaceTest::SetUp();
    // The store must be created and started first, because the host built below keeps a reference
    // to it.
    agent_.quarantine =
        std::make_unique<bl::QBStorage>(bl::QBStorage::kQuarantine, agent_.quarantine_host);
    agent_.quarantine->Start();
    // The service's quarantine tasks in place of the fixture's own.
    agent_.tasks->Shutdown();
    // The old manager is shut down before it is destroyed, and it is gone before its replacement
    // is made.
    agent_.tasks.reset();
    host_ =
        std::make_unique<QuarantineTaskHost>(agent_.manager->Tasks(), agent_.GetSignalCommutator(),
                                             *agent_.quarantine, agent_.quarantine_host.events);
    // The manager is given only these classes: the three quarantine tasks and the autostart scan
    // that the last test starts.
    bl::TaskClassTable classes;
    bl::AddTaskClass<bl::QuarantineAddTask>(classes);
    bl::AddTaskClass<bl::QuarantineRestoreTask>(classes);
    bl::AddTaskClass<bl::QuarantineDeleteTask>(classes);
    bl::AddTaskClass<bl::AutoStartScanTask>(classes);
    agent_.tasks = std::make_unique<bl::TaskManagerImpl>(*host_, classes);
    agent_.tasks->SetReleasePeriod(std::chrono::milliseconds(100));
    agent_.tasks->Initialize();
    agent_.tasks->CompleteInitialization();
    agent::LogEnabled(200);
    log_ = std::make_unique<logging::testing::ScopedCapture>("agent");
    // From here on the utility prints into console_, which TearDown has to undo before the stream
    // is destroyed.
    agent::testing::SetConsoleStream(&console_);
  }
  void TearDown() override {
    // The utility is detached from the stream first, then the log capture ends. The manager goes
    // before the host it refers to, and the host before the base class, which still holds the
    // store and the event writer behind the host's references.
    agent::testing::SetConsoleStream(nullptr);
    log_.reset();
    // The pointer can be null if SetUp ended between dropping the old manager and making the new
    // one.
    if (agent_.tasks) agent_.tasks->Shutdown();
    agent_.tasks.reset();
    host_.reset();
    ControlInterfaceTest::TearDown();
  }
  int Run(std::initializer_list<const char*> arguments) {
    // Emptied before each run, so Console() holds the text of the latest command only and can be
    // compared whole.
    console_.str("");
    return RunUtf8CommandLine(arguments);
  }
  // The console and the utility's log, for the messages of failed checks.
  std::string Output() const {
    // The log is appended to the text, so this suits failure messages; checks use Console()
    // instead.
    std::string text = console_.str() + "--- log:\n";
    for (const std::string& line : (*log_)->lines()) text += line + "\n";
    return text;
  }
  std::string Console() const { return console_.str(); }
  static std::filesystem::path Host(const wchar_t* path) { return platform::fs::ToHostPath(path); }
  void WriteFile(const wchar_t* path, const std::string& text) {
    std::filesystem::create_directories(Host(path).parent_path());
    // Binary mode keeps the bytes as given, which the size and content checks depend on.
    std::ofstream(Host(path), std::ios::binary) << text;
  }

  std::unique_ptr<logging::testing::ScopedCapture> log_;
  std::unique_ptr<QuarantineTaskHost> host_;
  std::ostringstream console_;
};

TEST_F(RealServiceTaskTest, AFileQuarantinedByTheUtilityIsListedRestoredAndDeleted) {
  WriteFile(L"C:\\data\\evil.exe", "MZ payload");
  ASSERT_EQ(Run({"--quarantine", "add", "--file", "C:\\data\\evil.exe"}), 0) << Output();
  std::smatch id;
  // The match refers into this string and does not copy it, so the text is kept in a variable that
  // lives to the end of the test; later runs replace the console but not this copy.
  const std::string added = Console();
  ASSERT_TRUE(std::regex_search(added, id, std::regex("OUID: (\\d+)\n"))) << added;
  EXPECT_NE(added.find("name: evil.exe\n"), std::string::npos) << added;
  // "MZ payload" is 2 + 1 + 7 = 10 bytes, and the listing below must give the same size.
  EXPECT_NE(added.find("size: 10\n"), std::string::npos) << added;
  // The service has taken the file away from its place, which also clears the way for the restore
  // to the original path.
  EXPECT_FALSE(std::filesystem::exists(Host(L"C:\\data\\evil.exe")));

  ASSERT_EQ(Run({"--quarantine", "show"}), 0);
  EXPECT_NE(Console().find("\tOUID: " + id[1].str() + "\n\tObject: evil.exe\n"), std::string::npos)
      << Output();
  EXPECT_NE(Console().find("\tPath: C:\\data\\\n\tSize (B): 10\n"), std::string::npos);
  ASSERT_EQ(Run({"--quarantine", "limits"}), 0);
  // Only the start is checked, since the values come from the service's settings and not from this
  // test.
  EXPECT_EQ(Console().rfind("Check size limit: ", 0), 0u);

  const std::string ouid = id[1].str();
  ASSERT_EQ(Run({"--quarantine", "restore", "--ouid", ouid.c_str(), "--path-type", "original"}), 0)
      << Output();
  EXPECT_NE(Console().find("restored: "), std::string::npos);
  std::ifstream restored(Host(L"C:\\data\\evil.exe"), std::ios::binary);
  // The file is back under its old name with the same bytes, so the store returned the content and
  // not just an entry.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "MZ payload");

  // This succeeds after the restore, which shows that restoring leaves the object in the store
  // until it is deleted.
  ASSERT_EQ(Run({"--quarantine", "delete", "--ouid", ouid.c_str()}), 0) << Output();
  ASSERT_EQ(Run({"--quarantine", "show"}), 0);
  EXPECT_EQ(Console(), "Quarantine contains no objects\n");
  // An object that is gone: the task fails, its comment is shown.
  EXPECT_EQ(Run({"--quarantine", "delete", "--ouid", ouid.c_str()}), 2) << Output();
  EXPECT_NE(Console().find(std::string(52, '=')), std::string::npos);
}

TEST_F(RealServiceTaskTest, ClearEmptiesTheStore) {
  WriteFile(L"C:\\data\\a.exe", "a");
  // An object is stored first, so that the empty listing at the end is the work of clear and not
  // the initial state.
  ASSERT_EQ(Run({"--quarantine", "add", "--file", "C:\\data\\a.exe"}), 0) << Output();
  ASSERT_EQ(Run({"--quarantine", "clear"}), 0);
  EXPECT_EQ(Console(), "Quarantine cleared\n");
  ASSERT_EQ(Run({"--quarantine", "show"}), 0);
  EXPECT_EQ(Console(), "Quarantine contains no objects\n");
}

TEST_F(RealServiceTaskTest, AnAutostartScanOfTheServiceIsFollowedToItsCounters) {
  ASSERT_EQ(Run({"--scan-autostart"}), 0) << Output();
  // rfind with position 0 tests only how the text begins. The comparison stops before the number
  // of items, as that depends on what the scan finds.
  EXPECT_EQ(
      Console().rfind(
          "Error  : 0\nComment: scan completed\n" + std::string(89, '=') + "\nFind items: ", 0),
      0u)
      << Output();
}

}  // namespace
}  // namespace agent::testing
