// The simulated machine of the road tests: a host root prepared by hostctl,
// the sensor driver in tavsen-host, the service program in the foreground
// and the fake central server, with the settings sections changed over the
// control interface as a trusted client and the trace read from C:\Logs.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "ipcclient/systemmonitoragentcontroller.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/loopback_port.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/kernelhost/control_client.h"
#include "platform/registry/registry.h"
#include "settings/status/product_status.h"
#include "settings/store/section_table.h"
#include "velta/control/blob.h"
#include "velta/orsa/json_reader.h"
#include "velta/orsa/tests/rule_documents.h"

namespace velta::road_testing {

namespace fs = std::filesystem;
using VELTA::Messages::OrsaServer::JsonNode;
using VELTA::Messages::OrsaServer::MemberOf;

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

inline std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One HTTP/1.1 exchange with the fake server's control listener.
using platform::testing::HttpExchange;

inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

inline std::string Text(const JsonNode* node) {
  return node != nullptr && node->kind == JsonNode::kString ? node->text : std::string();
}

inline long long Number(const JsonNode* node) {
  return node != nullptr && node->kind == JsonNode::kNumber ? std::stoll(node->text) : -1;
}

// The fake central server's records, read whole.
struct Records {
  JsonNode root;
  const JsonNode* list(const char* name) const {
    const JsonNode* node = MemberOf(root, name);
    return node != nullptr && node->kind == JsonNode::kArray ? node : nullptr;
  }
  std::size_t count(const char* name) const {
    const JsonNode* node = list(name);
    return node == nullptr ? 0 : node->items.size();
  }
  // Every wire event of every posted document, in arrival order.
  std::vector<const JsonNode*> events() const {
    std::vector<const JsonNode*> out;
    if (const JsonNode* documents = list("documents"))
      for (const JsonNode& document : documents->items)
        if (const JsonNode* events = MemberOf(document, "events"))
          for (const JsonNode& event : events->items) out.push_back(&event);
    return out;
  }
  // The process events of this process id, in arrival order.
  std::vector<const JsonNode*> processes(long long pid) const {
    std::vector<const JsonNode*> out;
    for (const JsonNode* event : events())
      if (Number(MemberOf(*event, "messageType")) == 3 &&
          Number(MemberOf(*event, "systemProcessId")) == pid)
        out.push_back(event);
    return out;
  }
  std::vector<std::string> violations() const {
    std::vector<std::string> out;
    if (const JsonNode* list = this->list("violations"))
      for (const JsonNode& item : list->items) out.push_back(item.text);
    return out;
  }
};

// The service program run in the foreground with its output in a log file.
class ForegroundService {
 public:
  explicit ForegroundService(const fs::path& log) : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with a test that crashes
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string program = std::string(VELTA_BIN_DIR) + "/velta";
      ::execl(program.c_str(), program.c_str(), "--foreground", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ForegroundService() { Stop(); }
  pid_t pid() const { return pid_; }
  std::string log() const { return ReadAll(log_); }
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }
  // SIGINT as Ctrl-C sends it; the wait status, -1 when it had to be killed.
  int Stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGINT);
    if (!platform::testing::WaitUntil([&] { return !running(); }, std::chrono::seconds(120))) {
      Kill();
      return -1;
    }
    return status_;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

using platform::kernel::PortConnections;

// The image as the kernel names it, on the volume of drive C:.
inline constexpr char kImage[] = "\\Device\\HarddiskVolume1\\Tools\\road.exe";

class CentralServerRoadTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    peer_ = host_root() / "peer";
    fs::create_directories(peer_);
    // The server's certificate and another one for the same address.
    for (const char* name : {"server", "other"})
      ASSERT_EQ(std::system(("cd " + Quoted(peer_.string()) +
                             " && openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name +
                             ".key -out " + name +
                             ".pem -subj /CN=127.0.0.1"
                             " -addext subjectAltName=IP:127.0.0.1 -days 2 2>/dev/null")
                                .c_str()),
                0);
    StartServer(0);
    ASSERT_GT(https_, 0);

    const std::string hostctl = std::string(VELTA_BIN_DIR) + "/hostctl";
    ASSERT_EQ(std::system((hostctl + " init > " + Quoted((peer_ / "init.txt").string())).c_str()),
              0)
        << ReadAll(peer_ / "init.txt");
    WriteRuleDocuments();
    // The product's Environment key, as its installation leaves it: the
    // producer remembers the server's identity there across restarts.
    HKEY environment = nullptr;
    ASSERT_EQ(platform::registry::RegCreateKeyEx(
                  HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment", 0,
                  platform::registry::KEY_ALL_ACCESS, &environment, nullptr),
              ERROR_SUCCESS);
    platform::registry::RegCloseKey(environment);
    fs::create_directories(drive_c() / "Logs");
    // A real PE image, which the driver reads as Windows would.
    image_ = drive_c() / "Tools" / "road.exe";
    fs::create_directories(image_.parent_path());
    fs::copy_file(std::string(TAVSEN_TEST_DATA) + "/pe/app64.exe", image_);
    // The kernel host keeps boot's output open: never a pipe here.
    ASSERT_EQ(std::system(
                  (hostctl + " boot > " + Quoted((peer_ / "boot.txt").string()) + " 2>&1").c_str()),
              0)
        << ReadAll(peer_ / "boot.txt");
  }

  void TearDown() override {
    service_.reset();
    // The service's console output stays beside the root for a failed test.
    if (!HasFailure())
      for (int i = 1; i <= starts_; ++i) fs::remove(LogPath(i));
    std::system((std::string(VELTA_BIN_DIR) + "/hostctl shutdown > /dev/null 2>&1").c_str());
    StopServer();
    HostRootTest::TearDown();
  }

  // The fake server on this HTTPS port (0: any), keeping its state in a file
  // so that identity and records outlive a restart.
  void StartServer(int port) {
    StopServer();
    server_ = std::make_unique<platform::testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", CENTRAL_SERVER, "--cert", (peer_ / "server.pem").string(), "--key",
        (peer_ / "server.key").string(), "--port", std::to_string(port), "--state",
        (peer_ / "state.json").string()});
    const auto ports = server_->ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(ports.has_value());
    ASSERT_EQ(std::sscanf(ports->c_str(), "https=%d control=%d", &https_, &control_), 2) << *ports;
  }

  void StopServer() {
    if (!server_) return;
    server_->Kill();  // it serves until it is ended
    server_.reset();
  }

  // The data folder's eight pairs of predefined rule documents, empty, and
  // their schema.
  void WriteRuleDocuments() {
    VELTA::testing::WriteEmptyRuleDocuments(
        drive_c() / "ProgramData" / "Lumetrica Lab" / "Ostrel Agent" / "4.0" / "Data",
        FILTERS_SCHEMA);
  }

  fs::path LogPath(int start) const {
    return host_root().parent_path() /
           (host_root().filename().string() + "." + std::to_string(start) + ".log");
  }

  // Starts the service and waits until it runs with both of the driver's
  // ports connected.
  void StartService() {
    service_.reset();
    // A service of a root whose trace is on writes its start to the trace only.
    const auto started = [&] {
      return Count(service_->log() + Trace(), "System monitor agent completed initialization");
    };
    const std::size_t before = Count(Trace(), "System monitor agent completed initialization");
    service_ = std::make_unique<ForegroundService>(LogPath(++starts_));
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] { return !service_->running() || started() > before; }, std::chrono::seconds(180)))
        << service_->log();
    ASSERT_TRUE(service_->running()) << service_->log();
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] {
          return PortConnections("\\TavsenCommandPort") > 0 &&
                 PortConnections("\\TavsenMessagePort") > 0;
        },
        std::chrono::seconds(60)));
  }

  // Reads a settings section over the control interface as a trusted
  // client, lets `change` edit it and stores it.
  template <class Section, class Change>
  void ChangeSection(std::int32_t id, Change change) {
    VELTA::SystemMonitorAgentController admin;
    ASSERT_EQ(admin.RegisterTrustedClient(), 0);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(admin.GetSettings(id, bytes), 0);
    Section section;
    VELTA::Settings::DeserializeFull(section,
                                     *cctool::Serialization::StlDTree::CreateContainer(bytes));
    change(section);
    ASSERT_EQ(admin.SetSettings(id, VELTA::BL::BlobOf([&](auto& c) {
                                  VELTA::Settings::SerializeFull(section, c);
                                })),
              0);
  }

  // Section 12: the whole trace, every channel at every level, into files
  // under C:\Logs.
  void ConfigureTrace() {
    ChangeSection<VELTA::Settings::MaintenanceSettings>(12, [](auto& maintenance) {
      maintenance.EnableTrace = VELTA::Settings::LockableValue<bool>(true);
      maintenance.TraceFolder = VELTA::Settings::LockableValue<std::wstring>(L"C:\\Logs\\");
    });
  }

  // The trace files' text, in the order of their names.
  std::string Trace() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(drive_c() / "Logs", ec))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& file : files) text += ReadAll(file);
    return text;
  }

  // The end of the trace, for a failure's message.
  std::string TraceTail() const {
    const std::string trace = Trace();
    return trace.substr(trace.size() > 20000 ? trace.size() - 20000 : 0);
  }

  // Section 4 over the control interface: the "Orsa" topic for the fake
  // server over TLS with its certificate pinned, batches every second.
  void ConfigureProducer(const std::string& pinned = "server") {
    const std::string pem = ReadAll(peer_ / (pinned + ".pem"));
    ChangeSection<VELTA::Settings::MessageBrokerSettings>(4, [&](auto& broker) {
      VELTA::Settings::OrsaServerSettings orsa = broker.OrsaServer.Get();
      auto address = std::make_shared<VELTA::Settings::ServerAddress>();
      address->Address = L"127.0.0.1";
      address->Port = static_cast<std::uint32_t>(https_);
      orsa.Servers.clear();
      orsa.Servers.push_back(address);
      orsa.UseTls = true;
      orsa.UseCompression = true;
      orsa.UsePinnedCertificate = true;
      orsa.PinnedCertificate.assign(pem.begin(), pem.end());
      broker.OrsaServer = VELTA::Settings::LockableValue<VELTA::Settings::OrsaServerSettings>(orsa);
      broker.EnableOrsa = VELTA::Settings::LockableValue<bool>(true);
      broker.SendPacketPeriod = VELTA::Settings::LockableValue<std::uint32_t>(1);
    });
  }

  // The broker starts the process notification once the producer exists
  // (its trace line `created_line`); a process started before that start
  // would not be seen.
  void WaitForProcessNotification(
      const std::string& created_line = "OrsaServer producer was created",
      const std::string& context = {}) {
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] {
          const std::string trace = Trace();
          const std::size_t created = trace.find(created_line);
          return created != std::string::npos &&
                 trace.find("CreateProcessNotification started", created) != std::string::npos;
        },
        std::chrono::seconds(120)))
        << context << TraceTail();
  }

  // Waits until every process started so far went to the topic's
  // persistent queue instead of the server. The handler takes the sensor's
  // events one after another and hands each to the broker before it takes
  // the next, so a marker process started last is handled after the others
  // were queued in memory; a batch that begins after the marker's handling
  // holds them all, and its end has stored them (those the broker's spill
  // wrote to the queue before were stored earlier still).
  void WaitForQueued(const std::string& topic = "Orsa") {
    const long long marker = StartProcess("road.exe --marker");
    ASSERT_GT(marker, 0);
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] {
          const std::string trace = Trace();
          const std::size_t seen =
              trace.find("CreateProcessNotify: PID = " + std::to_string(marker) + ",");
          if (seen == std::string::npos) return false;
          const std::size_t begun = trace.find("Begin processing queue for topic=" + topic, seen);
          return begun != std::string::npos &&
                 trace.find("End processing queue for topic=" + topic, begun) !=
                     std::string::npos;
        },
        std::chrono::seconds(120)))
        << TraceTail();
    markers_.push_back(marker);
  }

  // Starts `count` processes, each with its own command line; their pids in
  // start order.
  std::vector<long long> StartProcesses(int count, const std::string& tag) {
    std::vector<long long> pids;
    for (int i = 0; i < count; ++i)
      pids.push_back(StartProcess("road.exe --" + tag + std::to_string(i)));
    return pids;
  }

  // Waits until every one of these processes arrived; then each arrived
  // once, in start order.
  void ExpectArrivedOnceInOrder(const std::vector<long long>& pids) {
    const Records records = WaitForRecords([&](const Records& r) {
      for (long long pid : pids)
        if (r.processes(pid).empty()) return false;
      return true;
    });
    const auto events = records.events();
    std::vector<std::size_t> places;
    for (long long pid : pids) {
      const auto arrived = records.processes(pid);
      ASSERT_EQ(arrived.size(), 1u) << "process " << pid << "\n" << TraceTail();
      places.push_back(static_cast<std::size_t>(
          std::find(events.begin(), events.end(), arrived[0]) - events.begin()));
    }
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << ::testing::PrintToString(places);
    EXPECT_TRUE(records.violations().empty()) << ::testing::PrintToString(records.violations());
  }

  // The service up with the producer configured and the process
  // notification running.
  void StartConfiguredService() {
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(ConfigureTrace());
    ASSERT_NO_FATAL_FAILURE(ConfigureProducer());
    ASSERT_NO_FATAL_FAILURE(WaitForProcessNotification());
  }

  std::optional<Records> ReadRecords() {
    const auto body = HttpExchange(control_, "GET", "/records", "");
    if (!body) return std::nullopt;
    Records records;
    if (VELTA::Messages::OrsaServer::ReadJson(platform::Utf8ToWide(*body), records.root, 64) !=
        VELTA::Messages::OrsaServer::JsonReadResult::kRead)
      return std::nullopt;
    return records;
  }

  // Waits until the server holds what `done` asks of its records.
  template <class Done>
  Records WaitForRecords(Done done, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    Records last;
    platform::testing::WaitUntil(
        [&] {
          auto records = ReadRecords();
          if (!records) return false;
          last = std::move(*records);
          return done(last);
        },
        timeout);
    return last;
  }

  void Control(const std::string& path, const std::string& body = "{}") {
    EXPECT_TRUE(HttpExchange(control_, "POST", path, body).has_value()) << path;
  }

  // Starts the image (road.exe unless told) as a child of the system
  // process; its pid.
  long long StartProcess(const std::string& command_line, const std::string& image = kImage) {
    const std::string answer = Output(std::string(VELTA_BIN_DIR) + "/hostctl start-process 4 " +
                                      Quoted(image) + " " + Quoted(command_line) + " 2>&1");
    const std::string field = "ok status=0x00000000 pid=";
    EXPECT_EQ(answer.rfind(field, 0), 0u) << answer;
    if (answer.rfind(field, 0) != 0) return -1;
    return std::stoll(answer.substr(field.size()));
  }

  // Maps the image into the process at `base` through the kernel host, as
  // its loader would; false when the kernel host refused.
  bool LoadImage(long long pid, const std::string& image, std::uint64_t base, std::uint64_t size) {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, " 0x%llX 0x%llX", static_cast<unsigned long long>(base),
                  static_cast<unsigned long long>(size));
    const std::string answer =
        Output(std::string(VELTA_BIN_DIR) + "/hostctl load-image " + std::to_string(pid) + " " +
               Quoted(image) + numbers + " 2>&1");
    EXPECT_EQ(answer, "ok status=0x00000000\n") << image;
    return answer == "ok status=0x00000000\n";
  }

  std::string Digest(const char* tool) {
    const std::string out = Output(std::string(tool) + " " + Quoted(image_.string()));
    return out.substr(0, out.find(' '));
  }

  fs::path peer_;
  fs::path image_;
  int https_ = 0;
  int control_ = 0;
  std::unique_ptr<platform::testing::ChildProcess> server_;
  std::unique_ptr<ForegroundService> service_;
  int starts_ = 0;
  std::vector<long long> markers_;  // started by WaitForQueued
};

}  // namespace velta::road_testing
