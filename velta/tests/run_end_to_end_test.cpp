// The whole agent as scripts/run brings it up on a new host root, with the
// programs of build/<preset>/bin: hostctl init (the product laid out as its
// installation leaves it) and boot (the sensor driver loaded in tavsen-host),
// the local receiver, the service in the foreground with its central-server
// producer enabled by the console utility, then the README's first session
// run from the README's own text, then Ctrl-C (SIGINT to the script's whole
// process group, as a terminal sends it) and the root's shutdown. The service
// connects both of the driver's ports; the receiver's file holds the
// session's process start, registry change and logon; the log holds the
// driver's load and unload and the service's connection to the sensor, and,
// up to the first heartbeat and its product-start event (the periodic check
// half a minute after the start), at level 200 or below only the lines the
// README lists.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cvn/source/connector/tests/connector_testing.h"
#include "platform/base/guid.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/kernelhost/control_client.h"
#include "platform/mgmtsdk/qvconn.h"
#include "platform/module/module.h"
#include "tool/etw/tracer.h"
#include "velta/etw/product_session.h"
#include "velta/tests/kill_chain_reading.h"
#include "velta/tests/kill_chain_road.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The backticked line starts of the README's list of a clean start's level-200 lines.
std::vector<std::string> ListedLines() {
  std::ifstream in(fs::path(VELTA_SOURCE_ROOT) / "README.md");
  std::vector<std::string> listed;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.find("A clean start of `scripts/run` logs these lines at level 200") !=
        std::string::npos) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (!line.empty() && line[0] != ' ') break;  // the next item of the section
    for (std::size_t at = line.find("`velta ["); at != std::string::npos;
         at = line.find("`velta [", at)) {
      const std::size_t end = line.find('`', at + 1);
      if (end == std::string::npos) break;
      listed.push_back(line.substr(at + 1, end - at - 1));
      at = end + 1;
    }
  }
  return listed;
}

// The code block of the README's first session.
std::string FirstSession() {
  const std::string readme = ReadAll(fs::path(VELTA_SOURCE_ROOT) / "README.md");
  const std::size_t section = readme.find("### A first session");
  if (section == std::string::npos) return {};
  const std::size_t open = readme.find("\n```\n", section);
  if (open == std::string::npos) return {};
  const std::size_t close = readme.find("\n```\n", open + 5);
  if (close == std::string::npos) return {};
  return readme.substr(open + 5, close - open - 4);
}

// Polls for a condition every 50 ms until it holds or the time-out passes.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The service program among the script's children.
pid_t ServiceOf(pid_t script) {
  std::ifstream children("/proc/" + std::to_string(script) + "/task/" + std::to_string(script) +
                         "/children");
  pid_t child = 0;
  while (children >> child) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) ==
        fs::path(VELTA_BIN_DIR) / "velta")
      return child;
  }
  return 0;
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// The connector plug-in loaded by name from the program's folder, as the
// network agent loads it (and keeps it loaded for the process's life), asked
// "get_killchain" for the id by the console's connection; what went wrong,
// or the empty text.
std::string GetKillchain(const std::string& id, VELTA::CVN::testing::RecordingResult* result) {
  const platform::HMODULE module = platform::LoadLibrary(L"orsalink.dll");
  if (module == nullptr) return "orsalink.dll was not loaded";
  const auto init = platform::GetProcAddressAs<QVCONN_InitFn>(module, "QVCONN_Init");
  const auto deinit = platform::GetProcAddressAs<QVCONN_DeinitFn>(module, "QVCONN_Deinit");
  const auto create =
      platform::GetProcAddressAs<QVCONN_CreateConnectorFn>(module, "QVCONN_CreateConnector");
  if (init == nullptr || deinit == nullptr || create == nullptr) return "an export is missing";
  if (!init(nullptr)) return "QVCONN_Init failed";
  QVCONN::Connector* connector = nullptr;
  create(nullptr, nullptr, &connector, nullptr);
  if (connector == nullptr) return "QVCONN_CreateConnector gave no connector";
  std::string failure;
  void* found = nullptr;
  if (!connector->QueryInterface("QVCONN::AppGuiCalls", &found) || found == nullptr) {
    failure = "the connector has no application calls";
  } else {
    QVSTD::AutoPtr<QVCONN::AppGuiCalls> calls(static_cast<QVCONN::AppGuiCalls*>(found));
    try {
      calls->Call(
          L"get_killchain", L"console-1", result,
          VELTA::CVN::testing::DetectParams(std::wstring(id.begin(), id.end()).c_str()).get());
    } catch (QVERR::Error* raised) {
      QVSTD::AutoPtr<QVERR::Error> held(raised);
      failure = "get_killchain raised SDK error " + std::to_string(held->code());
    }
  }
  const long left = connector->Release();
  if (left != 0) failure += " the connector kept " + std::to_string(left) + " reference(s)";
  deinit();
  return failure;
}

using platform::kernel::PortConnections;

// scripts/run in a process group of its own, as a shell's foreground job
// runs it, its output in the log; `central` is VELTA_CENTRAL_SERVER's value
// (nullptr: unset).
class ScriptRun {
 public:
  ScriptRun(const fs::path& log, const fs::path& receiver, const char* central,
            const char* certificate = nullptr) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("VELTA_PRESET", VELTA_PRESET_NAME, 1);
      ::setenv("VELTA_RUN_BUILD", "0", 1);
      ::setenv("VELTA_RECEIVER_DIR", receiver.c_str(), 1);
      if (central)
        ::setenv("VELTA_CENTRAL_SERVER", central, 1);
      else
        ::unsetenv("VELTA_CENTRAL_SERVER");
      if (certificate)
        ::setenv("VELTA_CENTRAL_CERTIFICATE", certificate, 1);
      else
        ::unsetenv("VELTA_CENTRAL_CERTIFICATE");
      const std::string program = std::string(VELTA_SOURCE_ROOT) + "/scripts/run";
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // whichever of the two runs first
  }
  pid_t pid() const { return pid_; }
  // Whether the script has ended (and was reaped).
  bool ended() {
    reaped_ = reaped_ || ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return reaped_;
  }
  // Ctrl-C when asked (the terminal signals the foreground job's whole
  // group), then waits for the end; killed when it does not come. Whether
  // it ended by itself.
  bool Stop(bool interrupt = true) {
    if (interrupt) ::kill(-pid_, SIGINT);
    const bool stopped = WaitFor([&] { return ended(); }, std::chrono::seconds(120));
    if (!stopped) ::kill(pid_, SIGKILL), ::waitpid(pid_, &status_, 0);
    return stopped;
  }
  bool ExitedWithZero() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

class RunEndToEndTest : public platform::testing::HostRootTest {};

TEST_F(RunEndToEndTest, ScriptsRunInstallsSendsToTheReceiverRunsTheFirstSessionAndStopsOnCtrlC) {
  const std::string session = FirstSession();
  ASSERT_NE(session.find("hostctl start-process"), std::string::npos) << session;
  const fs::path log = host_root().parent_path() / (host_root().filename().string() + ".log");
  const fs::path receiver =
      host_root().parent_path() / (host_root().filename().string() + ".receiver");
  const fs::path events = receiver / "events.jsonl";
  ScriptRun script(log, receiver, nullptr);
  ASSERT_GT(script.pid(), 0);
  auto ended = [&] { return script.ended(); };

  const bool started = WaitFor(
      [&] {
        return ended() || ReadAll(log).find("System monitor agent completed initialization") !=
                              std::string::npos;
      },
      std::chrono::seconds(180));
  const pid_t service = ServiceOf(script.pid());
  // The service registers its endpoint, which connects the message port, once it runs.
  long command_port = -1;
  long message_port = -1;
  WaitFor(
      [&] {
        command_port = PortConnections("\\TavsenCommandPort");
        message_port = PortConnections("\\TavsenMessagePort");
        return ended() || (command_port > 0 && message_port > 0);
      },
      std::chrono::seconds(60));
  // The console utility enabled the producer through the service's control interface.
  const bool enabled = WaitFor(
      [&] {
        return ended() ||
               ReadAll(log).find("scripts/run: the service sends its telemetry to 127.0.0.1:") !=
                   std::string::npos;
      },
      std::chrono::seconds(120));

  // The producer starts on the settings change after the utility has
  // returned: what the sensor reports before it runs is not sent, and its
  // start restarts every notification, which loses what happens meanwhile.
  // The session waits for the producer and for the process and registry
  // notifications to have settled.
  constexpr VELTA::BL::testing::NotificationName kNotifications[] = {
      {"CreateProcessNotification", "CreateProcessNotification"},
      {"WindowsRegistryOperationNotification", "WindowsRegistryOperationNotification3"}};
  WaitFor(
      [&] {
        const std::string text = ReadAll(log);
        return ended() ||
               (text.find("OrsaServerMessageProducer: ProcessCreationFilter was loaded") !=
                    std::string::npos &&
                VELTA::BL::testing::NotificationsSettled(text, kNotifications));
      },
      std::chrono::seconds(120));

  // The first session as the README writes it, from the tree's top folder.
  const fs::path script_file = receiver / "first-session.sh";
  {
    std::ofstream out(script_file);
    out << session;
  }
  const auto session_started = std::chrono::steady_clock::now();
  const std::string answer =
      Output("cd '" + std::string(VELTA_SOURCE_ROOT) +
             "' && VELTA_PRESET=" VELTA_PRESET_NAME " VELTA_RECEIVER_DIR='" + receiver.string() +
             "' bash -e '" + script_file.string() + "' 2>&1; echo \"session-exit=$?\"");
  const auto session_took = std::chrono::steady_clock::now() - session_started;
  // The receiver's file gets the session's events with the broker's next
  // send (scripts/run sets its period to 2 s): the session itself waits for
  // them at most 10 s after its last verb, and fails without them. The
  // service runs on until its first heartbeat has made its product-start
  // event; the stop waits for a periodic check under way, so whatever the
  // heartbeat logs is in the log.
  const auto session_events_arrived = [&] {
    const std::string received = ReadAll(events);
    return received.find("\"commandLine\": \"demo64.exe /a\"") != std::string::npos &&
           received.find("\"valueName\": \"Demo\"") != std::string::npos &&
           received.find("alice") != std::string::npos;
  };
  WaitFor([&] { return ended() || session_events_arrived(); }, std::chrono::seconds(120));
  WaitFor([&] { return ended() || ReadAll(log).find("Ping (heartbeat):") != std::string::npos; },
          std::chrono::seconds(120));
  // Ctrl-C: the terminal signals the foreground job's whole group.
  const bool stopped = script.Stop(service > 0);
  const std::string text = ReadAll(log);
  ASSERT_TRUE(started && service > 0) << text;
  ASSERT_TRUE(stopped) << text;
  EXPECT_TRUE(script.ExitedWithZero()) << text;
  EXPECT_TRUE(enabled) << text;
  EXPECT_NE(text.find("Ping (heartbeat):"), std::string::npos) << text;
  EXPECT_NE(text.find("scripts/run: local receiver on https://127.0.0.1:"), std::string::npos)
      << text;

  // Every command of the session succeeded, each as the README shows it.
  EXPECT_NE(answer.find("session-exit=0"), std::string::npos) << answer;
  EXPECT_NE(answer.find("ok status=0x00000000 pid="), std::string::npos) << answer;
  EXPECT_NE(answer.find("terminated=0"), std::string::npos) << answer;
  EXPECT_NE(answer.find("ok status=0x00000000 blocked=0 disposition=0"), std::string::npos)
      << answer;
  EXPECT_NE(answer.find("ok luid="), std::string::npos) << answer;
  EXPECT_NE(answer.find("Service 'velta' is running and stoppable"), std::string::npos) << answer;
  EXPECT_NE(answer.find("orsa.enable=true"), std::string::npos) << answer;
  EXPECT_NE(answer.find("orsa.use_pinned_certificate=true"), std::string::npos) << answer;
  EXPECT_NE(answer.find("general.transmission_period=2\n"), std::string::npos) << answer;
  // The receiver's file: the process start, the registry change and the
  // logon, sent within 10 s of the verbs (the session's wait).
  const std::string received = ReadAll(events);
  EXPECT_NE(received.find("\"commandLine\": \"demo64.exe /a\""), std::string::npos)
      << received << "\n--- service log ---\n"
      << text;
  EXPECT_NE(received.find("\"valueName\": \"Demo\""), std::string::npos) << received;
  EXPECT_NE(received.find("alice"), std::string::npos) << received;
  EXPECT_LT(session_took, std::chrono::seconds(60)) << answer;

  // The service connected both of the driver's ports.
  EXPECT_GT(command_port, 0);
  EXPECT_GT(message_port, 0);
  // The driver loaded at boot, before the service, which reached its command port.
  const std::size_t loaded = text.find("tavsen-host: driver tavsen loaded");
  const std::size_t sensor = text.find("velta [400] SensorApi: sensor information");
  EXPECT_NE(loaded, std::string::npos) << text;
  EXPECT_NE(sensor, std::string::npos) << text;
  EXPECT_LT(loaded, sensor);
  EXPECT_EQ(text.find("unable to connect"), std::string::npos) << text;
  EXPECT_EQ(text.find("Load Sensor failed"), std::string::npos) << text;
  // The service stopped on SIGINT, then the driver's kernel host with the root's shutdown.
  EXPECT_NE(text.find("tavsen-host: driver tavsen unloaded"), std::string::npos) << text;
  EXPECT_NE(text.find("shutdown: drivers done"), std::string::npos) << text;

  const std::vector<std::string> listed = ListedLines();
  ASSERT_FALSE(listed.empty());
  const std::regex urgent(R"(^velta \[(\d+)\] )");
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> unlisted;
  while (std::getline(lines, line)) {
    std::smatch level;
    if (!std::regex_search(line, level, urgent) || std::stoi(level[1]) > 200) continue;
    bool known = false;
    for (const auto& start : listed) known = known || line.rfind(start, 0) == 0;
    if (!known) unlisted.push_back(line);
  }
  EXPECT_TRUE(unlisted.empty()) << ::testing::PrintToString(unlisted);
  fs::remove(log);
  fs::remove_all(receiver);
}

// VELTA_CENTRAL_SERVER=host:port sends to that server, pinned to
// VELTA_CENTRAL_CERTIFICATE, and starts no local receiver; =none turns the
// producer off. Each a run of scripts/run up to the console utility's
// settings, then Ctrl-C.
TEST_F(RunEndToEndTest, CentralServerNamesAnotherServerOrNone) {
  const fs::path work = host_root().parent_path() / (host_root().filename().string() + ".central");
  fs::create_directories(work);
  const fs::path receiver = work / "receiver";
  const fs::path log = work / "run.log";
  // The other server: the fake central server with a certificate of its own.
  const VELTA::BL::testing::CentralReceiver server(VELTA_SOURCE_ROOT, work / "other");
  ASSERT_GT(server.port(), 0);
  const fs::path pem = server.certificate();
  const fs::path events = server.events();
  const std::string other = "127.0.0.1:" + std::to_string(server.port());

  const std::string agent = std::string(VELTA_BIN_DIR) + "/agent";
  const std::string hostctl = std::string(VELTA_BIN_DIR) + "/hostctl";
  const struct {
    std::string central;
    const char* certificate;
    std::string said;   // the script's line once the settings are written
    const char* shown;  // in `agent --message-broker show`
  } cases[] = {
      {other, pem.c_str(), "scripts/run: the service sends its telemetry to " + other,
       "orsa.enable=true"},
      {"none", nullptr, "scripts/run: telemetry to the central server is off", "orsa.enable=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.central);
    ScriptRun script(log, receiver, c.central.c_str(), c.certificate);
    ASSERT_GT(script.pid(), 0);
    auto ended = [&] { return script.ended(); };
    auto have_said = [&] { return ReadAll(log).find(c.said) != std::string::npos; };
    WaitFor([&] { return ended() || have_said(); }, std::chrono::seconds(240));
    const bool said = have_said();
    std::string shown;
    bool sent = false;
    if (said && !ended()) {
      shown = Output("'" + agent + "' --message-broker show 2>&1");
      if (c.central != "none") {
        // The producer starts after the utility returned: an event once it runs.
        WaitFor(
            [&] {
              return ended() || ReadAll(log).find(
                                    "OrsaServerMessageProducer: ProcessCreationFilter "
                                    "was loaded") != std::string::npos;
            },
            std::chrono::seconds(120));
        Output("'" + hostctl +
               "' start-process 4 'C:\\Program Files\\Velta Demo\\demo64.exe' "
               "'demo64.exe /other-server' 2>&1");
        auto arrived = [&] {
          return ReadAll(events).find("demo64.exe /other-server") != std::string::npos;
        };
        WaitFor([&] { return ended() || arrived(); }, std::chrono::seconds(60));
        sent = arrived();
      }
    }
    const bool ran = !ended();  // the service still ran when the checks were done
    script.Stop();
    const std::string text = ReadAll(log);
    ASSERT_TRUE(said) << text;
    EXPECT_TRUE(ran) << text;
    EXPECT_TRUE(script.ExitedWithZero()) << text;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    // No local receiver beside another server or none.
    EXPECT_EQ(text.find("scripts/run: local receiver on"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(receiver / "events.jsonl"));
    if (c.central != "none") {
      EXPECT_NE(shown.find("orsa.servers=" + other + ";"), std::string::npos) << shown;
      EXPECT_NE(shown.find("orsa.use_pinned_certificate=true"), std::string::npos) << shown;
      EXPECT_TRUE(sent) << ReadAll(events) << "\n--- service log ---\n" << text;
    }
  }
  fs::remove_all(work);
}

// The kill chain through the real programs: on the root scripts/run boots,
// the road of kill_chain_road.h (a parent and a child that writes a file and
// opens a connection, then a detection of the child). The service leaves
// "<threat id>.zip" in the detects folder, whose JSON, read by Python's
// zipfile and json, holds the child, its parent, the file and the
// connection with the edges between them and the detection, and writes
// event 65 with that id. The connector plug-in, loaded by name from the
// program's folder as the network agent loads it, answers "get_killchain"
// for that id with the archive's bytes.
TEST_F(RunEndToEndTest, ADetectedChildThatWroteAFileAndConnectedBecomesAKillChainArchive) {
  const fs::path work = host_root().parent_path() / (host_root().filename().string() + ".chain");
  fs::create_directories(work);
  const fs::path log = work / "run.log";
  ScriptRun script(log, work / "receiver", nullptr);
  ASSERT_GT(script.pid(), 0);
  VELTA::BL::testing::KillChainRoad road(
      VELTA_BIN_DIR, drive_c(), work, work / "receiver" / "events.jsonl",
      [&] { return ReadAll(log); }, [&] { return script.ended(); });
  const std::string id = VELTA::BL::testing::KillChainRoad::kThreatId;
  std::string failure;
  std::string reading;
  std::string archive_bytes;
  std::vector<std::string> ids;
  VELTA::CVN::testing::RecordingResult fetched;
  [&] {
    if (!(failure = road.WaitForProducer()).empty()) return;
    if (!(failure = road.EnableNotifications()).empty()) return;
    // The product session of the test's own, before the detection.
    auto events = std::make_shared<VELTA::BL::testing::KillChainEvents>();
    etw::tracer session(L"RunKillChainTest", platform::NewGuid(), etw::tracer_mode::both);
    etw::subscription subscription(VELTA::BL::kProductProviderGuid);
    subscription.level = 5;
    subscription.MatchAnyKeyword = ~0ull;
    subscription.consumers.push_back(events);
    session.turn_on(subscription);
    session.start();
    if (!(failure = road.StartTree()).empty()) return;
    if (!(failure = road.DetectChild()).empty()) return;
    if (!(failure = road.WaitForArchive()).empty()) return;
    WaitFor([&] { return script.ended() || !events->ids().empty(); }, std::chrono::seconds(60));
    ids = events->ids();
    reading = road.ReadArchive();
    archive_bytes = ReadAll(road.archive());
    failure = GetKillchain(id, &fetched);
  }();
  const bool ran = !script.ended();
  script.Stop();
  const std::string text = ReadAll(log);
  ASSERT_TRUE(failure.empty()) << failure << "\n--- service log ---\n" << text;
  EXPECT_TRUE(ran) << text;
  EXPECT_TRUE(script.ExitedWithZero()) << text;
  EXPECT_EQ(road.MissingFromChain(reading), std::vector<std::string>{}) << reading;
  EXPECT_EQ(ids, std::vector<std::string>{id});
  EXPECT_EQ(fetched.calls, 1);
  EXPECT_EQ(fetched.code, 0);
  EXPECT_FALSE(fetched.has_error) << fetched.error_code;
  ASSERT_FALSE(archive_bytes.empty());
  EXPECT_TRUE(std::string(fetched.data.begin(), fetched.data.end()) == archive_bytes)
      << fetched.data.size() << " of " << archive_bytes.size() << " byte(s)";
  fs::remove_all(work);
}

}  // namespace
