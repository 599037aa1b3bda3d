// The connector across processes, as installed: the real main service of
// build/<preset>/bin over a booted host root, orsalink.dll loaded by
// nodrel-host, and the fake management console of peers/management_server
// driving it over the host's control socket. Every test ends with the
// plug-in unloaded and its reference counts checked.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/etw/etw.h"
#include "platform/mgmtsdk/host/json_document.h"
#include "velta/tests/kill_chain_road.h"

namespace {

namespace fs = std::filesystem;
using nodrel::host::Json;
using platform::testing::WaitUntil;

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The output of a shell command.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The product's event 65 ("a kill chain was generated") for the id, as the
// main service writes it.
void AnnounceKillChain(const std::string& id) {
  const GUID product = {
      0x9A86DA82, 0x584E, 0x4E16, {0x92, 0xCB, 0xF2, 0xBF, 0x6A, 0xF6, 0x29, 0x8F}};
  REGHANDLE provider = 0;
  ASSERT_EQ(EventRegister(&product, nullptr, nullptr, &provider), 0u);
  EVENT_DESCRIPTOR generated{};
  generated.Id = 65;
  generated.Version = 1;
  generated.Level = 4;
  generated.Task = 11;
  generated.Keyword = 0x200;
  EVENT_DATA_DESCRIPTOR data{};
  EventDataDescCreate(&data, id.c_str(), static_cast<ULONG>(id.size() + 1));
  EXPECT_EQ(EventWrite(provider, &generated, 1, &data), 0u);
  EventUnregister(provider);
}

Json Parse(const std::string& text) {
  std::string error;
  auto document = nodrel::host::ParseDocument(text, nodrel::host::DocumentLimits{}, &error);
  return document ? *document : Json();
}

class ConsoleRoadTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    work_ = host_root() / "console";
    fs::create_directories(work_);
    const std::string hostctl = std::string(VELTA_BIN_DIR) + "/hostctl";
    ASSERT_EQ(std::system((hostctl + " init > " + Quoted((work_ / "init.txt").string())).c_str()),
              0);
    ASSERT_EQ(std::system(
                  (hostctl + " boot > " + Quoted((work_ / "boot.txt").string()) + " 2>&1").c_str()),
              0);
    ASSERT_NO_FATAL_FAILURE(StartVelta());
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_TRUE(Ok(Console("start-integration")));
    // The connector hears the running service.
    const Json running = Console(
        "follow-events --call OnApplicationStateChanged --match '{\"running\":true}' --timeout "
        "120000");
    ASSERT_TRUE(Ok(running)) << WriteDocument(running);
  }

  void TearDown() override {
    if (host_pid_ > 0) {
      // The plug-in unloads with every reference it handed out given back.
      const Json report = Console("unload");
      EXPECT_EQ(WriteDocument(report),
                R"({"result":{"connector_release":0,"callback_references":1,"live_objects":0,)"
                R"("faults":0,"clean":true}})");
      // The program runs under a shell of its own: its end is its pid gone.
      const bool ended =
          WaitUntil([&] { return ::kill(host_pid_, 0) != 0; }, std::chrono::seconds(60));
      if (!ended) ::kill(host_pid_, SIGKILL);
      EXPECT_TRUE(ended);
      EXPECT_NE(ReadText(work_ / "nodrel.out").find(R"(unload {"connector_release":0)"),
                std::string::npos)
          << ReadText(work_ / "nodrel.out");
      host_pid_ = -1;
    }
    if (velta_pid_ > 0) {
      ::kill(velta_pid_, SIGINT);
      WaitUntil([&] { return ::kill(velta_pid_, 0) != 0; }, std::chrono::seconds(120));
      velta_pid_ = -1;
    }
    std::system((std::string(VELTA_BIN_DIR) + "/hostctl shutdown > /dev/null 2>&1").c_str());
    EndProgramsOfTheRoot();
    HostRootTest::TearDown();
  }

  // A command a task started lives on when the task is stopped: programs
  // whose image lies in this root end with the test.
  void EndProgramsOfTheRoot() {
    const std::string root = fs::weakly_canonical(host_root()).string() + "/";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_error;
      const std::string image = fs::read_symlink(entry.path() / "exe", link_error).string();
      if (!link_error && image.rfind(root, 0) == 0) ::kill(std::stoi(name), SIGKILL);
    }
  }

  pid_t Spawn(const std::string& command, const fs::path& output) {
    const std::string out =
        Shell("(" + command + " > " + Quoted(output.string()) + " 2>&1 & echo $!)");
    return static_cast<pid_t>(std::stoi(out));
  }

  void StartVelta() {
    const fs::path log = work_ / "velta.log";
    velta_pid_ = Spawn(Quoted(std::string(VELTA_BIN_DIR) + "/velta") + " --foreground", log);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return ReadText(log).find("System monitor agent completed initialization") !=
                 std::string::npos;
        },
        std::chrono::seconds(180)))
        << ReadText(log);
  }

  void StartHost() {
    socket_ = host_root() / "run" / "nodrel" / "control";
    const fs::path out = work_ / "nodrel.out";
    host_pid_ = Spawn(Quoted(std::string(VELTA_BIN_DIR) + "/nodrel-host") +
                          " --plugin orsalink.dll --control " + Quoted(socket_.string()),
                      out);
    ASSERT_TRUE(WaitUntil([&] { return ReadText(out).find("control ") != std::string::npos; },
                          std::chrono::seconds(60)))
        << ReadText(out);
  }

  // One command of the fake console; its one line of output as a document.
  Json Console(const std::string& arguments) {
    const std::string command = "python3 " + Quoted(CONSOLE_PY) + " --socket " +
                                Quoted(socket_.string()) + " --store " +
                                Quoted((work_ / "console.db").string()) + " " + arguments + " 2>&1";
    const std::string out = Shell(command);
    Json answer = Parse(out);
    if (answer.is_null()) ADD_FAILURE() << command << "\n" << out;
    return answer;
  }
  static bool Ok(const Json& answer) { return answer.Find("result") != nullptr; }
  static const Json& Result(const Json& answer) {
    static const Json none;
    const Json* result = answer.Find("result");
    return result != nullptr ? *result : none;
  }

  fs::path DataFolder() const {
    return drive_c() / "ProgramData" / "Lumetrica Lab" / "Ostrel Agent" / "4.0";
  }

  // The section pulled by the console with one member replaced, in a file.
  fs::path ChangedSection(const std::string& section, const std::string& member,
                          const std::string& value) {
    const Json pulled = Console("pull-section " + section);
    EXPECT_TRUE(Ok(pulled)) << WriteDocument(pulled);
    Json changed = Json::Object();
    for (const auto& [name, old] : Result(pulled).members()) {
      changed.Add(name, name == member ? Parse(value) : old);
    }
    const fs::path file = work_ / (section + ".json");
    WriteText(file, WriteDocument(changed));
    return file;
  }

  fs::path work_;
  fs::path socket_;
  pid_t velta_pid_ = -1;
  pid_t host_pid_ = -1;
};

std::string QuarantineSizeLimit(const std::string& xml) {
  const std::string open = "<SizeLimit>";
  std::size_t at = xml.find(open);
  // The lockable value's plain value is its first element that holds a number.
  for (; at != std::string::npos; at = xml.find(open, at + 1)) {
    const std::size_t start = at + open.size();
    const std::size_t end = xml.find('<', start);
    const std::string text = xml.substr(start, end - start);
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return text;
  }
  return {};
}

TEST_F(ConsoleRoadTest, ASectionPushedFromTheConsoleReachesTheServiceAndComesBackAsAChange) {
  const fs::path file = ChangedSection("QuarantineSettings", "SizeLimit", R"({"int":321})");
  const Json pushed = Console("push-section QuarantineSettings " + Quoted(file.string()));
  ASSERT_TRUE(Ok(pushed)) << WriteDocument(pushed);
  // The service stored it...
  EXPECT_TRUE(WaitUntil([&] {
    return QuarantineSizeLimit(ReadText(DataFolder() / "Settings" / "Quarantine.xml")) == "321";
  }));
  // ...announced the change, which the connector hands to the agent...
  const Json change = Console(
      "follow-events --call OnSettingsChanged --match '{\"sections\":[\"QuarantineSettings\"]}' "
      "--timeout 60000");
  ASSERT_TRUE(Ok(change)) << WriteDocument(change);
  // ...and gives it back.
  const Json pulled = Console("pull-section QuarantineSettings");
  EXPECT_EQ(WriteDocument(*Result(pulled).Find("SizeLimit")), R"({"int":321})");
}

// A policy: each value with its lock flag, the whole wrapped once more.
TEST_F(ConsoleRoadTest, APolicyPushedFromTheConsoleIsTheServicesPolicy) {
  const Json pulled = Console("pull-policy QuarantinePolicy");
  ASSERT_TRUE(Ok(pulled)) << WriteDocument(pulled);
  const std::string locked = R"({"array":[{"int":444},{"bool":true}]})";
  std::string text = WriteDocument(Result(pulled));
  const std::string old = R"("SizeLimit":{"params":{"QVPRSS_Val":)";
  const std::size_t at = text.find(old);
  ASSERT_NE(at, std::string::npos) << text;
  const std::size_t value = at + old.size();
  const std::size_t end = text.find("]}", value) + 2;
  text.replace(value, end - value, locked);
  const fs::path file = work_ / "policy.json";
  WriteText(file, text);
  ASSERT_TRUE(Ok(Console("push-policy QuarantinePolicy " + Quoted(file.string()))));
  const std::string again = WriteDocument(Console("pull-policy QuarantinePolicy"));
  EXPECT_NE(again.find(old + locked), std::string::npos) << again;
}

// A section whose value has the wrong type is not the section: the service's
// section stays and the console hears the SDK's error 1186.
TEST_F(ConsoleRoadTest, AMalformedSectionLeavesTheServicesSectionAndAnswers1186) {
  const std::string before = ReadText(DataFolder() / "Settings" / "Quarantine.xml");
  const fs::path file = ChangedSection("QuarantineSettings", "SizeLimit", R"({"str":"abc"})");
  const Json pushed = Console("push-section QuarantineSettings " + Quoted(file.string()));
  ASSERT_NE(pushed.Find("error"), nullptr) << WriteDocument(pushed);
  const Json* error = pushed.Find("error")->Find("error");
  ASSERT_NE(error, nullptr) << WriteDocument(pushed);
  EXPECT_EQ(error->Find("code")->integer(), 1186);
  EXPECT_EQ(ReadText(DataFolder() / "Settings" / "Quarantine.xml"), before);
}

TEST_F(ConsoleRoadTest, ATaskPutStartedAndStoppedFromTheConsoleRunsInTheService) {
  fs::create_directories(drive_c() / "evidence");
  WriteText(drive_c() / "evidence" / "a.txt", "evidence bytes\n");
  const std::string id = "11111111-2222-3333-4444-555555555555";
  const fs::path task = work_ / "task.json";
  WriteText(task, R"({"params": {"Settings": {"params": {
    "__VersionInfo": {"array": [{"int": 1}, {"int": 1}]},
    "BaseSettings": {"params": {"__VersionInfo": {"array": [{"int": 1}, {"int": 1}]},
                                "Timestamp": {"long": 0}, "AutoGenerated": {"bool": false}}},
    "Path": {"str": "C:\\evidence\\a.txt"}, "HashAlgorithm": {"int": 0}, "Hash": {"str": ""},
    "MaxFileSize": {"long": 0}}},
  "Schedule": {"params": {"__VersionInfo": {"array": [{"int": 1}, {"int": 0}]},
    "Enable": {"bool": true}, "ActivateTime": {"long": 0}, "EnableDeactivate": {"bool": false},
    "DeactivateTime": {"long": 0}, "Frequency": {"int": 0}, "UnitCount": {"int": 1},
    "DaysOfWeek": {"int": 0}, "StartTime": {"int": 0}, "EnableDurationLimit": {"bool": false},
    "DurationLimit": {"int": 30}, "EnableSuspend": {"bool": false}, "SuspendFrom": {"int": 0},
    "SuspendTill": {"int": 0}, "RunMissedTasks": {"bool": false},
    "EnableRandomizationPeriod": {"bool": false}, "RandomizationPeriod": {"int": 0}}}},
 "info": {"DisplayName": {"str": "collect a.txt"}, "PRTS_TASK_CREATION_DATE": {"time": 1700000000}},
 "schedule": {"type": 1}})");
  const Json put = Console("put-task " + id + " get-file " + Quoted(task.string()));
  ASSERT_TRUE(Ok(put)) << WriteDocument(put);
  const Json list = Console("list-tasks");
  EXPECT_NE(WriteDocument(list).find(id), std::string::npos) << WriteDocument(list);
  const Json got = Console("get-task " + id);
  EXPECT_EQ(Result(got).Find("type")->string(), "get-file") << WriteDocument(got);

  ASSERT_TRUE(Ok(Console("task-action " + id + " start")));
  // The service runs it: started, then completed, each state the service's.
  const Json started = Console("follow-events --call OnTaskStateChanged --match '{\"task_id\":\"" +
                               id + "\",\"state\":1}' --timeout 60000");
  ASSERT_TRUE(Ok(started)) << WriteDocument(started);
  const Json done = Console("follow-events --call OnTaskStateChanged --match '{\"task_id\":\"" +
                            id + "\",\"state\":4}' --timeout 60000");
  ASSERT_TRUE(Ok(done)) << WriteDocument(done);
  EXPECT_NE(WriteDocument(done).find(R"("GNRL_EA_PARAM_4":{"str":"Completed"})"), std::string::npos)
      << WriteDocument(done);
  // The ended run reads as finished (4) until the service releases it, then
  // as inactive (7): when the release comes is the service's own timing.
  const auto ended = [](long state) { return state == 4 || state == 7; };
  const Json status = Console("task-status " + id);
  EXPECT_TRUE(ended(Result(status).Find("state")->integer())) << WriteDocument(status);
  // A stop of a task that has ended is taken and starts nothing.
  EXPECT_TRUE(Ok(Console("task-action " + id + " stop")));
  const Json after = Console("task-status " + id);
  EXPECT_TRUE(ended(Result(after).Find("state")->integer())) << WriteDocument(after);
}

// A command that runs until stopped: the console's stop ends it in the
// service, which reports the task stopped, not completed.
TEST_F(ConsoleRoadTest, ARunningTaskIsStoppedFromTheConsole) {
  fs::create_directories(drive_c() / "tools");
  fs::copy_file("/bin/sleep", drive_c() / "tools" / "sleep.exe");
  const std::string id = "22222222-3333-4444-5555-666666666666";
  const fs::path task = work_ / "command.json";
  WriteText(task, R"({"params": {"Settings": {"params": {
    "__VersionInfo": {"array": [{"int": 1}, {"int": 0}]},
    "BaseSettings": {"params": {"__VersionInfo": {"array": [{"int": 1}, {"int": 1}]},
                                "Timestamp": {"long": 0}, "AutoGenerated": {"bool": false}}},
    "Executable": {"str": "C:\\tools\\sleep.exe"}, "Arguments": {"str": "300"},
    "WorkingDirectory": {"str": ""}}}},
 "info": {"DisplayName": {"str": "wait"}, "PRTS_TASK_CREATION_DATE": {"time": 1700000000}},
 "schedule": {"type": 1}})");
  const Json put = Console("put-task " + id + " execute-command " + Quoted(task.string()));
  ASSERT_TRUE(Ok(put)) << WriteDocument(put);
  ASSERT_TRUE(Ok(Console("task-action " + id + " start")));
  const Json started = Console("follow-events --call OnTaskStateChanged --match '{\"task_id\":\"" +
                               id + "\",\"state\":1}' --timeout 60000");
  ASSERT_TRUE(Ok(started)) << WriteDocument(started);
  ASSERT_TRUE(Ok(Console("task-action " + id + " stop")));
  const std::int64_t after = Result(started).elements().back().Find("seq")->integer();
  const Json ended = Console("follow-events --call OnTaskStateChanged --match '{\"task_id\":\"" +
                             id + "\"}' --after " + std::to_string(after) + " --timeout 60000");
  ASSERT_TRUE(Ok(ended)) << WriteDocument(ended);
  const Json& state = *Result(ended).elements().back().Find("args");
  EXPECT_EQ(state.Find("state")->integer(), 7) << WriteDocument(state);
  EXPECT_EQ(WriteDocument(*state.Find("data")->Find("GNRL_EA_PARAM_4")), R"({"str":"Stopped"})");
  EXPECT_EQ(Result(Console("task-status " + id)).Find("state")->integer(), 7);
}

TEST_F(ConsoleRoadTest, TheQuarantineListPagesTheServicesQuarantineAndItsItemFileComesBackWhole) {
  fs::create_directories(drive_c() / "evidence");
  std::string original(100'003, '\0');
  std::mt19937 random(7);
  for (char& c : original) c = static_cast<char>(random());
  WriteText(drive_c() / "evidence" / "q.bin", original);
  const std::string added =
      Shell(Quoted(std::string(VELTA_BIN_DIR) + "/agent") + " --quarantine add --file " +
            Quoted("C:\\evidence\\q.bin") + " 2>&1");
  ASSERT_NE(added.find("name: q.bin"), std::string::npos) << added;

  const Json page = Console("page-list Quarantine 0 10");
  ASSERT_EQ(WriteDocument(page), R"({"result":["1"]})");
  const Json item = Console("list-item Quarantine 1");
  EXPECT_EQ(WriteDocument(*Result(item).Find("szFileTitle")), R"({"str":"q.bin"})");
  // Chunks of an odd size too: the connector hands out whole multiples of 8.
  for (const char* chunk : {"65536", "1001"}) {
    const fs::path out = work_ / (std::string("q.") + chunk);
    const Json fetched =
        Console("fetch-item Quarantine 1 " + Quoted(out.string()) + " --chunk " + chunk);
    ASSERT_TRUE(Ok(fetched)) << WriteDocument(fetched);
    EXPECT_TRUE(ReadText(out) == original) << chunk;
  }
  // The packed form comes as it is: a cabinet (read by cabextract) holding
  // the object in the store's form, its bytes XORed with the store's key.
  const fs::path packed = work_ / "q.cab";
  const Json cab = Console("fetch-item Quarantine 1 " + Quoted(packed.string()) + " --packed");
  ASSERT_TRUE(Ok(cab)) << WriteDocument(cab);
  EXPECT_EQ(ReadText(packed).substr(0, 4), "MSCF");
  const fs::path unpacked = work_ / "unpacked";
  ASSERT_EQ(std::system(("cabextract -q -d " + Quoted(unpacked.string()) + " " +
                         Quoted(packed.string()) + " > /dev/null")
                            .c_str()),
            0);
  std::string stored;
  for (const auto& entry : fs::directory_iterator(unpacked)) {
    if (entry.path().extension() == ".qvq") stored = ReadText(entry.path());
  }
  const unsigned char kStoreKey[8] = {0x5A, 0xC3, 0x17, 0x9E, 0x64, 0xB1, 0x2D, 0xF8};
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] ^= static_cast<char>(kStoreKey[i % 8]);
  EXPECT_TRUE(stored == original) << stored.size();
}

// A kill-chain archive built by the running service's builder from a
// detection in this root (the road of kill_chain_road.h: a process tree
// started with hostctl, the child writing a file and connecting, its
// detection written by velta-feeder), announced by the service's event 65,
// reaches the console as a new item of the "KillChain" list and comes whole
// through "get_killchain". The producer's first connection to the central
// server on the way is the service's OrsaServerConnectionEstablished, which
// reaches the agent too (the telemetry keyword of the product-event
// consumer's subscription).
TEST_F(ConsoleRoadTest, AKillChainArchiveBuiltFromADetectionIsAnnouncedAndFetchedWithGetKillchain) {
  const VELTA::BL::testing::CentralReceiver receiver(VELTA_SOURCE_ROOT, work_ / "receiver");
  VELTA::BL::testing::KillChainRoad road(
      VELTA_BIN_DIR, drive_c(), work_ / "chain", receiver.events(),
      [&] { return ReadText(work_ / "velta.log"); }, [&] { return ::kill(velta_pid_, 0) != 0; });
  const std::string id = VELTA::BL::testing::KillChainRoad::kThreatId;
  ASSERT_EQ(road.EnableProducer(receiver), "");
  const Json connected = Console(
      "follow-events --call OnEvent --type OrsaServerConnectionEstablished --timeout 120000");
  EXPECT_TRUE(Ok(connected)) << WriteDocument(connected);
  ASSERT_EQ(road.WaitForProducer(), "") << ReadText(work_ / "velta.log");
  ASSERT_EQ(road.EnableNotifications(), "") << ReadText(work_ / "velta.log");
  ASSERT_EQ(road.StartTree(), "") << ReadText(work_ / "velta.log");
  ASSERT_EQ(road.DetectChild(), "");
  ASSERT_EQ(road.WaitForArchive(), "") << ReadText(work_ / "velta.log");
  EXPECT_EQ(road.MissingFromChain(road.ReadArchive()), std::vector<std::string>{})
      << road.ReadArchive();

  const Json announced =
      Console("follow-events --call OnEvent --type 'NLST: ItemAdded' --timeout 60000");
  ASSERT_TRUE(Ok(announced)) << WriteDocument(announced);
  EXPECT_NE(WriteDocument(announced).find(R"("ListItemId":{"str":")" + id + "\"}"),
            std::string::npos)
      << WriteDocument(announced);
  EXPECT_EQ(WriteDocument(Console("page-list KillChain 0 0")), R"({"result":[")" + id + "\"]}");
  const fs::path out = work_ / "fetched.zip";
  const Json fetched = Console("get-killchain " + id + " " + Quoted(out.string()));
  ASSERT_TRUE(Ok(fetched)) << WriteDocument(fetched);
  const std::string archive = ReadText(road.archive());
  ASSERT_FALSE(archive.empty());
  EXPECT_TRUE(ReadText(out) == archive) << ReadText(out).size() << " of " << archive.size();
  // An id the folder does not hold comes back as the call's failure.
  const Json missing = Console("get-killchain no-such-chain " + Quoted((work_ / "none").string()));
  ASSERT_NE(missing.Find("error"), nullptr) << WriteDocument(missing);
  EXPECT_NE(missing.Find("error")->Find("code"), nullptr) << WriteDocument(missing);
  EXPECT_NE(missing.Find("error")->Find("code")->integer(), 0) << WriteDocument(missing);
  EXPECT_FALSE(fs::exists(work_ / "none"));
}

// The service stopped by the service manager (the console utility's
// --product stop) while the connector runs: the agent hears the application
// stop, and ProductStopped, the stopping service's own last event, reaches
// it as an event too through the product-state keyword of the product-event
// consumer's subscription (the service sends it before its session stops,
// and the consumer, stopped as the service is seen stopping, reads on until
// it has handled it).
TEST_F(ConsoleRoadTest, TheServiceStoppedByTheServiceManagerTellsTheAgentProductStopped) {
  const std::string stopped = Shell(Quoted(std::string(VELTA_BIN_DIR) + "/agent") +
                                    " --product stop 2>&1; echo exit=$?");
  EXPECT_NE(stopped.find("exit=0"), std::string::npos) << stopped;
  const Json state = Console(
      "follow-events --call OnApplicationStateChanged --match '{\"running\":false}' --timeout "
      "60000");
  const Json product = Console("follow-events --call OnEvent --type ProductStopped --timeout 60000");
  EXPECT_TRUE(WaitUntil([&] { return ::kill(velta_pid_, 0) != 0; }, std::chrono::seconds(120)));
  if (!Ok(state) || !Ok(product)) {
    const std::string log = ReadText(work_ / "velta.log");
    ADD_FAILURE() << WriteDocument(state) << "\n"
                  << WriteDocument(product) << "\n--- heard ---\n"
                  << WriteDocument(Console("raw host records '{\"after\":0}'"))
                  << "\n--- the service's last lines ---\n"
                  << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
}

// UpdateError from the running service: the console utility's update
// against an update source (peers/update_server) whose index for the
// updater itself, signed by a signer under a root the product trusts, names
// a file that does not match its digest. The service refuses the updater's
// update and reports it as UpdateError, which reaches the agent through the
// update keyword of the product-event consumer's subscription.
TEST_F(ConsoleRoadTest, AnUpdateTheServiceRefusesReachesTheAgentAsUpdateError) {
  const fs::path pki = work_ / "pki";
  fs::create_directories(pki);
  WriteText(pki / "signer.ext",
            "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=1.3.6.1.4.1.52718.1800.1.2.1\n");
  const std::string in = "cd " + Quoted(pki.string()) + " && ";
  ASSERT_EQ(std::system((in +
                         "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem "
                         "-days 2 -subj '/CN=Product Root' "
                         "-addext basicConstraints=critical,CA:TRUE "
                         "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
                         "openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr "
                         "-subj '/CN=Update Index Signer' 2>/dev/null && "
                         "openssl x509 -req -in signer.csr -CA root.pem -CAkey root.key "
                         "-CAcreateserial -days 2 -extfile signer.ext -out signer.pem 2>/dev/null && "
                         "openssl x509 -in root.pem -outform DER -out " +
                         Quoted((DataFolder() / "Data" / "3520p1.cer").string()))
                            .c_str()),
            0);
  const fs::path source = work_ / "source";
  fs::create_directories(source / "updaters");
  WriteText(source / "updaters" / "updater.xml",
            "<?xml version=\"1.0\"?><UpdateIndex><Component id=\"SUPD\">"
            "<File name=\"updater.qdl\" path=\"updaters/updater.qdl\" sha256=\"" +
                std::string(64, '0') + "\"/></Component></UpdateIndex>\n");
  WriteText(source / "updaters" / "updater.qdl", "not the file the index names\n");
  platform::testing::ChildProcess server(
      {"/usr/bin/python3",
       std::string(VELTA_SOURCE_ROOT) + "/peers/update_server/update_server.py", source.string(),
       "--sign", (pki / "signer.pem").string(), (pki / "signer.key").string()});
  const auto line = server.ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(line && line->rfind("port=", 0) == 0) << line.value_or("<none>");

  const std::string updated = Shell(Quoted(std::string(VELTA_BIN_DIR) + "/agent") +
                                    " --update bases --source " +
                                    Quoted("http://127.0.0.1:" + line->substr(5) + "/") + " 2>&1");
  const Json error = Console("follow-events --call OnEvent --type UpdateError --timeout 60000");
  EXPECT_TRUE(Ok(error)) << WriteDocument(error) << "\n"
                         << updated << "\n--- requests ---\n"
                         << ReadText(work_ / "requests.log");
}

// At most 20 kill chains a day reach the console; the count starts again
// once the agent's clock has passed a day.
TEST_F(ConsoleRoadTest, TheDailyCountOfKillChainsStartsAgainAfterADayOfTheAgentsClock) {
  const auto id = [](int n) { return "chain-" + std::to_string(n); };
  const fs::path detects = DataFolder() / "Data" / "killchain" / "detects";
  fs::create_directories(detects);
  // Empty archives: the end-of-directory record alone.
  const std::string empty_zip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  for (int n = 0; n < 22; ++n) WriteText(detects / (id(n) + ".zip"), empty_zip);
  for (int n = 0; n < 21; ++n) ASSERT_NO_FATAL_FAILURE(AnnounceKillChain(id(n)));
  const Json twenty =
      Console("follow-events --call OnEvent --type 'NLST: ItemAdded' --count 20 --timeout 60000");
  ASSERT_TRUE(Ok(twenty)) << WriteDocument(twenty);
  ASSERT_TRUE(Ok(Console("clock 86401")));
  ASSERT_NO_FATAL_FAILURE(AnnounceKillChain(id(21)));
  // Events are handled in order: the next one heard after the twenty is
  // the one sent after the day passed, not the one over the limit.
  const std::int64_t last = Result(twenty).elements().back().Find("seq")->integer();
  const Json next = Console("follow-events --call OnEvent --type 'NLST: ItemAdded' --after " +
                            std::to_string(last) + " --timeout 60000");
  ASSERT_TRUE(Ok(next)) << WriteDocument(next);
  EXPECT_NE(WriteDocument(next).find(R"("ListItemId":{"str":")" + id(21) + "\"}"),
            std::string::npos)
      << WriteDocument(next);
  const std::string heard = WriteDocument(Console("raw host records '{\"after\":0}'"));
  EXPECT_EQ(heard.find("\"" + id(20) + "\""), std::string::npos) << heard;
  EXPECT_NE(heard.find("\"" + id(19) + "\""), std::string::npos) << heard;
}

}  // namespace
