// Task synchronisation against the fake central server: the task list it
// reads, the actions of its scripted replies as the action queue hands them
// on, and the failed creations it gets back as reports.
#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dorran/agent_folders.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/systemmonitoragentproxy.h"
#include "dorran/tests/central_server_fixture.h"
#include "dorran/tests/rule_files.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "settings/tasks/task_settings_holder.h"

namespace VELTA::Agents {
namespace {

using web::json::value;

// The actions the proxy's signals hand on, one line each, in their order,
// with the thread they came on.
class PostedActions {
 public:
  explicit PostedActions(OrsaServerProxy& proxy) {
    connections_.push_back(proxy.Connect([this](const TaskActions::CreateTask& a) {
      char type[16];
      std::snprintf(type, sizeof type, "%#x", a.settings->GetTaskType());
      const std::string word = Narrow(a.name.substr(0, a.name.find(L'@')));
      Add("create " + Narrow(a.ptid) + " " + type + " " + word +
          " rev=" + std::to_string(a.settings->GetRevision()) + (a.startNow ? " now" : ""));
    }));
    connections_.push_back(proxy.Connect([this](const TaskActions::UpdateTask& a) {
      Add("update " + Narrow(a.ptid) + " rev=" + std::to_string(a.settings->GetRevision()));
    }));
    connections_.push_back(proxy.Connect(
        [this](const TaskActions::DeleteTask& a) { Add("delete " + Narrow(a.ptid)); }));
    connections_.push_back(
        proxy.Connect([this](const TaskActions::StartTask& a) { Add("start " + Narrow(a.ptid)); }));
    connections_.push_back(
        proxy.Connect([this](const TaskActions::StopTask& a) { Add("stop " + Narrow(a.ptid)); }));
  }
  // Waits for the count of actions; what came by then.
  std::vector<std::string> Wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= count; });
    return lines_;
  }
  // Every action posted before `marker`, which the test posts last.
  std::vector<std::string> UpTo(OrsaServerProxy& proxy) {
    proxy.Raise(TaskActions::StartTask{L"marker"});
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20),
                      [&] { return !lines_.empty() && lines_.back() == "start marker"; });
    std::vector<std::string> out = lines_;
    if (!out.empty() && out.back() == "start marker") out.pop_back();
    lines_.clear();
    return out;
  }
  bool AllOffThread(std::thread::id caller) {
    std::lock_guard lock(mutex_);
    for (const auto& id : threads_)
      if (id == caller) return false;
    return true;
  }

 private:
  static std::string Narrow(const std::wstring& text) { return platform::WideToUtf8(text); }
  // Notifies under the lock: a waiter that sees the last action may destroy
  // this object as soon as it has the lock again.
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
  std::vector<Signals::Connection> connections_;
};

class TaskSyncTest : public OrsaServerProxyWireTest {
 protected:
  void Start(OrsaServerProxy::KnownSettingsVersions known = {}, bool compressed = true) {
    // Reports spool their bodies in the Tasks folder, which the installation makes.
    std::filesystem::create_directories(platform::fs::ToHostPath(GetTasksFolder()));
    Make(L"sensor-1", std::move(known));
    auto broker = Broker();
    broker->OrsaServer.Local.UseCompression = compressed;
    proxy_->ApplySettings(broker, nullptr, nullptr);
    posted_ = std::make_unique<PostedActions>(*proxy_);
  }
  void TearDown() override {
    posted_.reset();
    OrsaServerProxyWireTest::TearDown();
  }
  // One synchronisation whose reply is `reply`; the actions it posted.
  std::vector<std::string> Sync(const std::string& reply,
                                const std::vector<TaskSyncEntry>& tasks = {}) {
    Control("/taskActions", reply);
    proxy_->SyncTasks(tasks);
    return posted_->UpTo(*proxy_);
  }
  value Records() { return value::parse(Control("/records")); }
  // The task state documents of the reports, by ptid.
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    const value records = Records();
    for (const value& r : records.at("reports").as_array())
      out.push_back(r.at("ptid").as_string() + " " + r.at("meta").at("task").serialize());
    return out;
  }

  std::unique_ptr<PostedActions> posted_;
};

constexpr char kNow[] = R"("schedule":{"startNow":true})";

std::string Create(const std::string& id, int version, const std::string& settings) {
  return R"({"id":")" + id + R"(","settingsVersion":)" + std::to_string(version) +
         R"(,"settings":{)" + settings + "}}";
}

TEST_F(TaskSyncTest, TheTaskListGoesWithStateNamesAndVersionsAsTheLoggedText) {
  Start();
  std::vector<TaskSyncEntry> tasks;
  for (std::int32_t state = 0; state <= 10; ++state)
    tasks.push_back({L"t-" + std::to_wstring(state), state, static_cast<std::uint64_t>(state)});
  tasks.push_back({L"t-big", 3, 0x8000000000000001ull});
  logging::testing::ScopedCapture log("dorran");
  Sync(R"({"taskActions":{}})", tasks);

  const value records = Records();
  ASSERT_EQ(records.at("tasks").size(), 1u);
  // Written from the state table: 1-2 starting, 3/6/7 started, 4-5 stopped,
  // 8 failed, 9 completed, anything else inactive; versions signed 64-bit.
  const value expected = value::parse(std::string(R"({"agent":)") + kAgent + R"(,"tasks":[
      {"id":"t-0","state":"inactive","settingsVersion":0},
      {"id":"t-1","state":"starting","settingsVersion":1},
      {"id":"t-2","state":"starting","settingsVersion":2},
      {"id":"t-3","state":"started","settingsVersion":3},
      {"id":"t-4","state":"stopped","settingsVersion":4},
      {"id":"t-5","state":"stopped","settingsVersion":5},
      {"id":"t-6","state":"started","settingsVersion":6},
      {"id":"t-7","state":"started","settingsVersion":7},
      {"id":"t-8","state":"failed","settingsVersion":8},
      {"id":"t-9","state":"completed","settingsVersion":9},
      {"id":"t-10","state":"inactive","settingsVersion":10},
      {"id":"t-big","state":"started","settingsVersion":-9223372036854775807}]})");
  const std::string text = records.at("tasks").at(0).at("text").as_string();
  EXPECT_EQ(value::parse(text), expected);
  EXPECT_EQ(records.at("violations").size(), 0u) << records.at("violations").serialize();
  // What the server inflated is the text of the log.
  const std::vector<std::string> lines = log->lines();
  const auto at = std::find(lines.begin(), lines.end(), "500 Synchronizing tasks...");
  ASSERT_NE(at, lines.end());
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "500 " + text);
  EXPECT_EQ(log->Count("500 Server returned task actions: {\"taskActions\":{}}"), 1u);
  for (const value& r : records.at("headers").as_array()) {
    if (r.at("route").as_string() != "tasks") continue;
    EXPECT_EQ(r.at("wireStart").as_string(), "1f8b");
    EXPECT_EQ(r.at("headers").at("Content-Encoding").as_string(), "gzip");
    EXPECT_EQ(r.at("headers").at("Content-Length").as_string(),
              std::to_string(r.at("wireLength").as_number().to_uint64()));
    EXPECT_LT(r.at("wireLength").as_number().to_uint64(), text.size());
    // The reply comes gzipped to a client that asks for it; the empty
    // action set read above was inflated.
    EXPECT_NE(r.at("headers").at("Accept-Encoding").as_string().find("gzip"), std::string::npos);
  }
}

TEST_F(TaskSyncTest, ActionsGoInTheFixedOrderOnTheActionQueueWhateverTheReplysOrder) {
  Start({{L"u-1", 4}, {L"d-1", 2}});
  logging::testing::ScopedCapture log("dorran");
  const std::vector<std::string> posted = Sync(
      std::string(R"({"taskActions":{"stop":[{"id":"c-1"}],"start":[{"id":"c-1"}],)") +
      R"("update":[{"id":"u-1","settingsVersion":5,"settings":{"taskType":1,"filePath":"C:\\g"}},)" +
      R"({"id":"d-1","settingsVersion":3,"settings":{"taskType":1,"filePath":"C:\\g"}}],)" +
      R"("delete":[{"id":"d-1"}],"create":[)" +
      Create("c-1", 11, R"("taskType":1,"version":3,"filePath":"C:\\f",)" + std::string(kNow)) +
      "]}}");
  // The update of d-1 comes after its delete and finds it unknown.
  EXPECT_EQ(posted, (std::vector<std::string>{"create c-1 0x100c get-file rev=11 now", "delete d-1",
                                              "update u-1 rev=5", "start c-1", "stop c-1"}));
  EXPECT_TRUE(posted_->AllOffThread(std::this_thread::get_id()));
  EXPECT_EQ(proxy_->known_settings_versions(),
            (OrsaServerProxy::KnownSettingsVersions{{L"c-1", 11}, {L"u-1", 5}}));
  for (const char* line : {"500 Task action request...", "500 Processing task action: create",
                           "500 Creating task: id = c-1, type = 1, version = 3",
                           "500 Deleting task: ptid = d-1", "500 Updating task: id = u-1, type = 1",
                           "500 Starting task: ptid = c-1", "500 Stopping task(s): ptid = c-1"})
    EXPECT_EQ(log->Count(line), 1u) << line;
  EXPECT_EQ(log->Count("200 Failed to update task: id = d-1, type = 1, error: "), 1u);
}

TEST_F(TaskSyncTest, CreationsThatCannotBeMadeAreReportedFailedWithTheirCode) {
  Start();
  logging::testing::ScopedCapture log("dorran");
  const std::vector<std::string> posted = Sync(
      R"({"taskActions":{"create":[)" + Create("u-12", 7, R"("taskType":12)") + "," +
      R"({"settingsVersion":1,"settings":{"taskType":1}},)" +
      Create("p-1", 8, R"("taskType":1,)" + std::string(kNow)) + "," +
      Create("p-10", 9, R"("taskType":10,)" + std::string(kNow)) + "," +
      Create("p-11", 10,
             R"("taskType":11,"serviceName":"s","operationType":"Bogus",)" + std::string(kNow)) +
      "," + Create("ok", 12, R"("taskType":9,"execCommand":"cmd.exe",)" + std::string(kNow)) +
      "]}}");
  // Every element was tried; only the good one is posted.
  EXPECT_EQ(posted, std::vector<std::string>{"create ok 0x1004 run-process rev=12 now"});
  EXPECT_EQ(log->Count("200 Unsupported task: id = u-12, type = 12"), 1u);
  EXPECT_EQ(log->Count("200 Unable to create task: "), 1u);
  EXPECT_EQ(log->Count("200 Failed to create task: id = p-1, type = 1, error: "), 1u);
  EXPECT_EQ(log->Count("200 Failed to create task: id = p-10, type = 10, error: neither "
                       "'processes' nor 'files' nor 'autoruns' specified"),
            1u);
  EXPECT_EQ(log->Count("200 Failed to create task: id = p-11, type = 11, error: "), 1u);
  // Type 12 with 50; the JSON error and the standard one with 1287; the
  // parser's refusal (subcode 111) with 160.
  const auto t = [](const char* ptid, int version, int code) {
    return std::string(ptid) + R"( {"resultDatetime":")" + "X" + R"(","settingsVersion":)" +
           std::to_string(version) + R"(,"state":"failed","systemErrorCode":)" +
           std::to_string(code) + "}";
  };
  std::vector<std::string> reports = Reports();
  for (std::string& r : reports) {
    const std::size_t at = r.find("\"resultDatetime\":\"") + 18;
    r.replace(at, r.find('"', at) - at, "X");
  }
  EXPECT_EQ(reports, (std::vector<std::string>{t("u-12", 7, 50), t("p-1", 8, 1287),
                                               t("p-10", 9, 160), t("p-11", 10, 1287)}));
  EXPECT_EQ(proxy_->known_settings_versions(),
            (OrsaServerProxy::KnownSettingsVersions{{L"ok", 12}}))
      << "failed and unsupported creations leave the known versions";
}

TEST(TaskSyncCodes, CreationFailuresMapTheirSubcodes) {
  const std::pair<std::uint32_t, std::uint32_t> table[] = {
      {5, 5},   {6, 87},    {10, 1168}, {11, 1115},  {14, 1223},
      {15, 86}, {111, 160}, {4, 1287},  {104, 1287}, {0, 1287}};
  for (const auto& [subcode, code] : table)
    EXPECT_EQ(OrsaServerProxy::CreationFailureCode(subcode), code) << subcode;
}

TEST_F(TaskSyncTest, UpdatesOfUnknownOrUnchangedTasksPostNothing) {
  Start({{L"k-1", 6}, {L"k-2", 6}});
  logging::testing::ScopedCapture log("dorran");
  const std::string gf = R"("taskType":1,"filePath":"C:\\g")";
  const std::vector<std::string> posted =
      Sync(R"({"taskActions":{"update":[)" + Create("k-1", 6, gf) + "," + Create("n-1", 6, gf) +
           "," + Create("k-2", 6, R"("taskType":12)") + "," + Create("k-2", 7, gf) + "]}}");
  EXPECT_EQ(posted, std::vector<std::string>{"update k-2 rev=7"});
  EXPECT_EQ(log->Count("500 Task is up to date: ptid = k-1, type = 1"), 1u);
  EXPECT_EQ(log->Count("200 Failed to update task: id = n-1, type = 1, error: "), 1u);
  EXPECT_EQ(log->Count("200 Unsupported task: id = k-2, type = 12"), 1u);
  EXPECT_EQ(Records().at("reports").size(), 0u) << "updates report nothing";
  EXPECT_EQ(proxy_->known_settings_versions(),
            (OrsaServerProxy::KnownSettingsVersions{{L"k-1", 6}, {L"k-2", 7}}));
}

struct ReplyCase {
  const char* name;
  const char* reply;  // scripted reply, or null for a forced 500
  std::vector<std::string> posted;
  std::vector<const char*> lines;
};

TEST_F(TaskSyncTest, EmptyMissingAndMalformedRepliesEndWhereTheyMust) {
  Start({}, false);
  const std::vector<ReplyCase> cases = {
      {"an empty create", R"({"taskActions":{"create":[]}})", {}, {"500 Task action request..."}},
      {"no task actions", R"({"tasks":[]})", {}, {"200 Request has no field 'taskActions'"}},
      {"status 500", nullptr, {}, {"200 \r\nPOST ", "200 Request is empty."}},
      // A malformed delete ends the reply: the start after it never comes.
      {"a malformed delete",
       R"({"taskActions":{"delete":[{"id":"d-1"},{"id":7}],"start":[{"id":"s-1"}]}})",
       {"delete d-1"},
       {"200 Unable to synchronize tasks with ORSA Server: "}},
      {"an action that is no array",
       R"({"taskActions":{"stop":{"id":"s-1"}}})",
       {},
       {"200 Unable to synchronize tasks with ORSA Server: "}},
      {"task actions that are no object",
       R"({"taskActions":[{"stop":[{"id":"s-1"}]}]})",
       {},
       {"200 Unable to synchronize tasks with ORSA Server: "}},
      {"a task type of another JSON type",
       R"({"taskActions":{"update":[{"id":"u","settingsVersion":1,"settings":{"taskType":"1"}}],
           "stop":[{"id":"s-1"}]}})",
       {},
       {"200 Unable to synchronize tasks with ORSA Server: "}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::ScopedCapture log("dorran");
    if (c.reply) {
      EXPECT_EQ(Sync(c.reply), c.posted);
    } else {
      Control("/force", R"({"route":"tasks","status":500,"body":"down","count":1})");
      proxy_->SyncTasks({});
      EXPECT_EQ(posted_->UpTo(*proxy_), c.posted);
    }
    for (const char* line : c.lines) EXPECT_EQ(log->Count(line), 1u) << line;
    EXPECT_EQ(log->Count("Processing task action: create"), 0u);
  }
  // Without compression the client asks for no compressed reply either.
  const value records = Records();
  for (const value& r : records.at("headers").as_array()) {
    const auto& headers = r.at("headers");
    if (headers.has_field("Accept-Encoding")) {
      EXPECT_EQ(headers.at("Accept-Encoding").as_string().find("gzip"), std::string::npos);
    }
  }
}

TEST_F(TaskSyncTest, AServerThatIsOffIsSkippedWithAWarning) {
  Start();
  proxy_->ApplySettings(nullptr, nullptr, nullptr);
  logging::testing::ScopedCapture log("dorran");
  proxy_->SyncTasks({{L"t", 3, 1}});
  EXPECT_EQ(log->Count("300 Tasks synchronization is skipped: ORSA is disabled or not configured"),
            1u);
  EXPECT_EQ(log->Count("Synchronizing tasks..."), 0u);
  EXPECT_EQ(Records().at("tasks").size(), 0u);
}

// Scan tasks fetch their rule files through the proxy's download cache; the
// indicator documents are checked against the schemas.
class ScanTaskTest : public TaskSyncTest {
 protected:
  void SetUp() override {
    TaskSyncTest::SetUp();
    dorran_testing::InstallIocSchemas(drive_c());
    const std::string ioc =
        ReadFile(std::string(DORRAN_TEST_DATA) + "/ioc/file_hashes_versions.ioc");
    for (const char* id : {"ioc-a", "ioc-b", "..\\x"}) Script(id, ioc);
    Script("y-1", "rule r { condition: true }");
    Script("bad", "bad file", 400);
  }
  void Script(const std::string& id, const std::string& content, int status = 200) {
    value file = value::object();
    file["id"] = value::string(id);
    file["status"] = value::number(status);
    file["text"] = value::string(content);
    Control("/files", file.serialize());
  }
  void UseApi(const char* version) {
    Control("/api", std::string(R"({"apiVersion":")") + version + "\"}");
    proxy_->ApplySettings(Broker(), nullptr, nullptr);
  }
  // The file ids the server was asked for, in order.
  std::vector<std::string> Downloads() {
    std::vector<std::string> out;
    const value records = Records();
    for (const value& d : records.at("downloads").as_array())
      out.push_back(d.at("task").as_string() + ":" + d.at("file").as_string());
    return out;
  }
  static std::string Scan(const std::string& id, const std::string& members) {
    return R"({"taskActions":{"create":[)" +
           Create(id, 20, R"("taskType":4,)" + members + "," + kNow) + "]}}";
  }
};

constexpr char kYara[] = R"("yara":{"scanMemory":true})";

TEST_F(ScanTaskTest, TheApiVersionChoosesTheScanAndEachFileIsFetchedOnce) {
  Start();
  const struct {
    const char* api;
    std::string members;
    const char* posted;
  } cases[] = {
      // Before v1.2 a scan is an IoC scan by file ids, "yara" or not.
      {"v1.1", std::string(kYara) + R"(,"fileIds":["ioc-a"],"iocFiles":[])",
       "create s 0x1006 scan-ioc rev=20 now"},
      {"v1.2", std::string(kYara) + R"(,"iocFiles":[{"fileType":"yara","fileId":"y-1"}])",
       "create s 0x1007 scan-yara rev=20 now"},
      {"v1.2", R"("fileIds":["ioc-a"],"iocFiles":[{"fileType":"ioc","fileId":"ioc-b"}])",
       "create s 0x1006 scan-ioc-v2 rev=20 now"},
      // The same files again: every one from the cache.
      {"v1.1", R"("fileIds":["ioc-a"])", "create s 0x1006 scan-ioc rev=20 now"},
      {"v1.2", R"("iocFiles":[{"fileType":"ioc","fileId":"ioc-b"}])",
       "create s 0x1006 scan-ioc-v2 rev=20 now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.api) + " " + c.members);
    UseApi(c.api);
    EXPECT_EQ(Sync(Scan("s", c.members)), std::vector<std::string>{c.posted});
  }
  EXPECT_EQ(Downloads(), (std::vector<std::string>{"s:ioc-a", "s:y-1", "s:ioc-b"}));
  EXPECT_EQ(TasksFiles(), (std::vector<std::string>{"ioc-a", "ioc-b", "y-1"}));
}

TEST_F(ScanTaskTest, AFailedDownloadFailsTheCreationAndALeftOutFileForcesTheSettingsAgain) {
  Start();
  UseApi("v1.2");
  logging::testing::ScopedCapture log("dorran");
  const std::string one = R"("iocFiles":[{"fileType":"ioc","fileId":")";
  EXPECT_TRUE(Sync(Scan("s-404", one + R"(missing"}])")).empty());
  EXPECT_TRUE(Sync(Scan("s-400", one + R"(bad"}])")).empty());
  EXPECT_EQ(log->Count("200 Failed to create task: id = s-404, type = 4, error: file download "
                       "retry needed"),
            1u);
  EXPECT_EQ(log->Count("200 Failed to create task: id = s-400, type = 4, error: bad file"), 1u);
  // A scan's failed report carries its three state members only.
  std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].substr(0, 6), "s-404 ");
  EXPECT_EQ(reports[1].find("systemErrorCode"), std::string::npos) << reports[1];
  EXPECT_NE(reports[1].find(R"("state":"failed")"), std::string::npos) << reports[1];

  // One of two files missing: the task goes without it and without a
  // version, so that the next synchronisation brings its settings again.
  EXPECT_EQ(Sync(Scan("s-f", one + R"(ioc-b"},{"fileType":"ioc","fileId":"missing"}])")),
            std::vector<std::string>{"create s-f 0x1006 scan-ioc-v2 rev=0 now"});
  EXPECT_EQ(log->Count("300 Task settings version discarded: id = s-f"), 1u);
  EXPECT_EQ(log->Count("500 Going to force settings update: id = s-f"), 1u);
  EXPECT_EQ(proxy_->known_settings_versions(),
            (OrsaServerProxy::KnownSettingsVersions{{L"s-f", 0}}));
}

TEST_F(ScanTaskTest, AnIdThatLeavesTheTasksFolderIsDownloadedButNeverStored) {
  Start();
  UseApi("v1.1");
  EXPECT_EQ(Sync(Scan("s-1", R"("fileIds":["..\\x"])")),
            std::vector<std::string>{"create s-1 0x1006 scan-ioc rev=20 now"});
  EXPECT_EQ(Sync(Scan("s-2", R"("fileIds":["..\\x"])")),
            std::vector<std::string>{"create s-2 0x1006 scan-ioc rev=20 now"});
  EXPECT_EQ(Downloads(), (std::vector<std::string>{"s-1:..\\x", "s-2:..\\x"}));
  EXPECT_TRUE(TasksFiles().empty());
  EXPECT_FALSE(std::filesystem::exists(platform::fs::ToHostPath(GetAgentDataFolder() + L"x")));
}

}  // namespace
}  // namespace VELTA::Agents
