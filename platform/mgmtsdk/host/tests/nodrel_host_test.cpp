// nodrel-host as a console drives it: the real plug-in loaded in another
// process, its interfaces called over the owner-only control socket, the
// SDK's errors and the host's refusals told apart, callbacks recorded and
// waited for, the agent's clock moved past the 60-second rule, the
// reference counts checked at unload, and the agent's service answering a
// connector's registration.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/mgmtsdk/host/registration_watch.h"
#include "platform/mgmtsdk/host/testing/control_client.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/threading/sync.h"

extern char** environ;

namespace nodrel::host {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using testing::ControlClient;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class NodrelHostTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    platform::scm::testing::StopAllServices();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    HostRootTest::TearDown();
  }

  // Starts the program and waits until its socket answers.
  void Start(std::vector<std::string> extra = {}, const std::string& plugin = "orsalink.dll") {
    socket_ = host_root() / "run" / "nodrel" / "control";
    output_ = host_root() / "nodrel.out";
    // By its bare name the plug-in is found beside the program, as the
    // agent finds its connectors.
    std::vector<std::string> args = {NODREL_HOST_PATH, "--plugin", plugin, "--control",
                                     socket_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] {
          return ReadText(output_).find("control ") != std::string::npos ||
                 ::waitpid(pid_, &status, WNOHANG) == pid_;
        },
        std::chrono::seconds(60)));
    ASSERT_NE(ReadText(output_).find("control "), std::string::npos) << "exit status " << status;
  }

  // The program's exit code once it ends.
  int Wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  fs::path socket_;
  fs::path output_;
};

TEST_F(NodrelHostTest, TheSocketIsTheOwnersOnly) {
  ASSERT_NO_FATAL_FAILURE(Start());
  struct stat info {};
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(socket_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Another user gets nothing: not even a connection. The child makes
  // system calls only, as a child forked from a threaded process must.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  static const char kRequest[] = "{\"object\":\"host\",\"op\":\"counts\"}\n";
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(0);
    char answer[64];
    if (::write(fd, kRequest, sizeof kRequest - 1) < 0) ::_exit(0);
    ::_exit(::read(fd, answer, sizeof answer) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(NodrelHostTest, RequestsAreAnsweredRefusedOrGiveTheSdkError) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ControlClient client(socket_);
  ASSERT_TRUE(client.connected());

  // Outside input the host does not take: refused, and the connection goes on.
  struct Refused {
    const char* line;
    const char* reason;
  };
  const Refused refused[] = {
      {"{", "not a document"},
      {"[1]", "a request is an object"},
      {R"({"object":"settings"})", "are names of at most 64 bytes"},
      {R"({"object":"settings","op":"NoSuchOp"})", "unknown operation"},
      {R"({"object":"settings","op":"GetSection","args":[]})", "is an object"},
      {R"({"object":"settings","op":"GetSection","args":{}})", "missing argument"},
      {R"({"object":"settings","op":"GetSection","args":{"section":5}})", "a text expected"},
      {R"({"object":"settings","op":"PutSection","args":{"section":"S","data":{"A":1}}})",
       "a value is an object"},
      {R"({"object":"file","op":"GetFileInfo","args":{"file":99}})", "no such item file"},
  };
  for (const Refused& r : refused) {
    const std::string answer = client.Line(r.line);
    EXPECT_NE(answer.find(R"("ok":false,"refused":)"), std::string::npos) << r.line << answer;
    EXPECT_NE(answer.find(r.reason), std::string::npos) << r.line << answer;
  }

  // The plug-in's own answers.
  Json found = client.Request("connector", "QueryInterface", R"({"name":"QVCONN::NetworkList3"})");
  EXPECT_EQ(WriteDocument(found), R"({"id":1,"ok":true,"result":true})");
  found = client.Request("connector", "QueryInterface", R"({"name":"QVCONN::Nothing"})");
  EXPECT_EQ(WriteDocument(found), R"({"id":1,"ok":true,"result":false})");
  // An SDK error the plug-in raised reaches the console with its module and code.
  const Json error = client.Request("tasks", "GetTaskStatus", R"({"id":""})");
  ASSERT_NE(error.Find("error"), nullptr) << WriteDocument(error);
  EXPECT_EQ(error.Find("error")->Find("module")->string(), "QVSTD");
  EXPECT_EQ(error.Find("error")->Find("code")->integer(), 1187);

  // A line beyond the limit is refused and ends the connection.
  const std::string huge(9u << 20, ' ');
  const std::string answer = client.Line(huge);
  EXPECT_NE(answer.find("line too long"), std::string::npos) << answer.substr(0, 200);
  EXPECT_TRUE(client.Line(R"({"object":"host","op":"counts"})").empty());

  ControlClient second(socket_);
  const Json report = second.Request("host", "unload");
  EXPECT_EQ(WriteDocument(*report.Find("result")),
            R"({"connector_release":0,"callback_references":1,"live_objects":0,"faults":0,)"
            R"("clean":true})");
  EXPECT_EQ(Wait(), 0) << ReadText(output_);
  EXPECT_NE(ReadText(output_).find(R"(unload {"connector_release":0)"), std::string::npos);
}

// The 60-second rule of the application properties, met by moving the
// agent's clock instead of waiting a minute; the callback's records carry
// their sequence, thread and arguments.
TEST_F(NodrelHostTest, TheAgentsClockDrivesThePropertiesNotification) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ControlClient client(socket_);
  const Json before = client.Request("host", "clock");
  ASSERT_EQ(WriteDocument(client.Request("connector", "StartIntegration")),
            R"({"id":1,"ok":true,"result":null})");
  const Json after = client.Request("host", "clock", R"({"advance_seconds":61})");
  EXPECT_GE(after.Find("result")->Find("seconds")->integer(),
            before.Find("result")->Find("seconds")->integer() + 61);
  const Json record = client.Request(
      "host", "wait", R"({"call":"OnApplicationPropertiesChanged","timeout_ms":60000})");
  const Json* found = record.Find("result");
  ASSERT_TRUE(found != nullptr && !found->is_null()) << WriteDocument(record);
  EXPECT_GT(found->Find("seq")->integer(), 0);
  EXPECT_GT(found->Find("thread")->integer(), 0);
  EXPECT_NE(found->Find("thread")->integer(), pid_);
  EXPECT_GE(found->Find("args")->Find("time")->Find("seconds")->integer(),
            before.Find("result")->Find("seconds")->integer() + 61);
  // A wait for what does not come answers null at its time-out.
  const Json none =
      client.Request("host", "wait", R"({"call":"OnTasksListChanged","timeout_ms":50})");
  EXPECT_TRUE(none.Find("result")->is_null());
  const Json records = client.Request("host", "records", R"({"after":0})");
  EXPECT_FALSE(records.Find("result")->elements().empty());

  // A stop of the program unloads the plug-in as the unload request does.
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0) << ReadText(output_);
  EXPECT_NE(ReadText(output_).find(R"("clean":true)"), std::string::npos) << ReadText(output_);
}

// A plug-in that raises what is not an SDK error, keeps the agent's
// callback and a container: each escape is answered and recorded as a fault,
// the unload names what was kept and the program says it was not clean.
TEST_F(NodrelHostTest, WhatEscapesThePluginIsAFaultAndWhatItKeepsFailsTheUnload) {
  // What the plug-in keeps is its leak, not the host's: the sanitizer's leak
  // report would take the program's exit code.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string previous = sanitizer != nullptr ? sanitizer : "";
  ::setenv("ASAN_OPTIONS", (previous + (previous.empty() ? "" : ":") + "detect_leaks=0").c_str(),
           1);
  Start({}, "nodrel_test_plugin.dll");
  if (sanitizer != nullptr) {
    ::setenv("ASAN_OPTIONS", previous.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  ASSERT_FALSE(HasFatalFailure());
  ControlClient client(socket_);
  EXPECT_EQ(WriteDocument(client.Request("settings", "GetSectionsList")),
            R"({"id":1,"ok":false,"fault":"the section list is broken"})");
  EXPECT_EQ(WriteDocument(client.Request("settings", "GetSection", R"({"section":"A"})")),
            R"({"id":1,"ok":false,"fault":"unknown exception"})");
  // An SDK error is the plug-in's answer, not a fault.
  const Json error = client.Request("settings", "DeleteSection", R"({"section":"A"})");
  EXPECT_EQ(error.Find("error")->Find("code")->integer(), 1186) << WriteDocument(error);
  EXPECT_EQ(error.Find("error")->Find("argument")->string(), "pszwSection");
  const Json faults = client.Request("host", "records");
  ASSERT_EQ(faults.Find("result")->elements().size(), 2u) << WriteDocument(faults);
  EXPECT_EQ(WriteDocument(*faults.Find("result")->elements()[0].Find("args")),
            R"({"where":"settings.GetSectionsList","what":"the section list is broken"})");
  EXPECT_EQ(faults.Find("result")->elements()[1].Find("call")->string(), "fault");

  ASSERT_TRUE(client.Request("settings", "PutSection", R"({"section":"A","data":{"X":{"int":1}}})")
                  .Find("result"));
  ASSERT_TRUE(client.Request("connector", "StartIntegration").Find("result"));
  ASSERT_TRUE(client.Request("connector", "StopIntegration").Find("result"));
  // Left alive: the kept container with its value, and the kept callback.
  const Json report = client.Request("host", "unload");
  EXPECT_EQ(WriteDocument(*report.Find("result")),
            R"({"connector_release":0,"callback_references":2,"live_objects":3,"faults":2,)"
            R"("clean":false})");
  EXPECT_EQ(Wait(), 3) << ReadText(output_);
}

DWORD ReadDword(const wchar_t* name) {
  HKEY key = nullptr;
  DWORD value = 0xFFFFFFFF;
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kAgentComponentKey, 0, reg::KEY_READ, &key) ==
      ERROR_SUCCESS) {
    reg::QueryDwordValue(key, name, &value);
    reg::RegCloseKey(key);
  }
  return value;
}

// The installer's side of the registration: "ConnInstalled" written, then a
// wait for any change under the agent's key; the agent's service answers
// within a second, each time it is written.
TEST_F(NodrelHostTest, TheServiceAnswersEachRegistrationWithinASecond) {
  ASSERT_NO_FATAL_FAILURE(Start({"--service"}));
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kAgentComponentKey, 0,
                              reg::KEY_WRITE | reg::KEY_NOTIFY | reg::KEY_READ, &key),
            ERROR_SUCCESS);
  HANDLE changed = platform::threading::CreateEvent(false, false);
  for (DWORD round = 1; round <= 3; ++round) {
    ASSERT_EQ(
        reg::RegNotifyChangeKeyValue(key, false, reg::REG_NOTIFY_CHANGE_LAST_SET, changed, true),
        ERROR_SUCCESS);
    ASSERT_EQ(reg::SetDwordValue(key, L"ConnInstalled", 1), ERROR_SUCCESS);
    // The first change seen may be our own write; the answer follows it.
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return ReadDword(L"ConnAnswered") == round; },
                                             std::chrono::seconds(1)))
        << "round " << round;
    EXPECT_EQ(ReadDword(L"ConnInstalled"), 0u);
    EXPECT_EQ(platform::threading::WaitForSingleObject(changed, 0),
              platform::threading::WAIT_OBJECT_0);
  }
  platform::CloseHandle(changed);
  reg::RegCloseKey(key);
  ControlClient client(socket_);
  const Json record =
      client.Request("host", "wait", R"({"call":"ConnInstalled","match":{"answer":3}})");
  EXPECT_FALSE(record.Find("result")->is_null()) << WriteDocument(record);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(), 0) << ReadText(output_);
}

// The agent's service as the service manager runs it: started, answering a
// registration, stopped, and the plug-in unloaded clean on the way out.
TEST_F(NodrelHostTest, TheServiceManagerStartsAndStopsTheAgentsService) {
  namespace scm = platform::scm;
  const fs::path folder = drive_c() / "Program Files" / "Lumetrica Nodrel";
  fs::create_directories(folder);
  fs::create_symlink(NODREL_HOST_PATH, folder / "nodrel-host.exe");
  socket_ = host_root() / "run" / "nodrel" / "control";
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
            ERROR_SUCCESS);
  scm::QueryServiceConfigW config;
  config.lpBinaryPathName =
      L"\"C:\\Program Files\\Lumetrica Nodrel\\nodrel-host.exe\" --plugin orsalink.dll --service "
      L"--control \"" +
      socket_.wstring() + L"\"";
  config.lpServiceStartName = L"LocalSystem";
  scm::ScService service;
  ASSERT_EQ(scm::CreateService(manager, L"qvnodrel", config, scm::SERVICE_ALL_ACCESS, &service),
            ERROR_SUCCESS);
  ASSERT_EQ(scm::StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(scm::testing::WaitForServiceState(L"qvnodrel", scm::SERVICE_RUNNING));

  HKEY key = nullptr;
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    return reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kAgentComponentKey, 0,
                             reg::KEY_WRITE | reg::KEY_READ, &key) == ERROR_SUCCESS;
  }));
  ASSERT_EQ(reg::SetDwordValue(key, L"ConnInstalled", 1), ERROR_SUCCESS);
  reg::RegCloseKey(key);
  EXPECT_TRUE(platform::testing::WaitUntil([&] { return ReadDword(L"ConnAnswered") == 1; },
                                           std::chrono::seconds(1)));
  ControlClient client(socket_);
  EXPECT_EQ(WriteDocument(
                client.Request("connector", "QueryInterface", R"({"name":"QVCONN::AppGuiCalls"})")),
            R"({"id":1,"ok":true,"result":true})");

  scm::ServiceStatus status;
  ASSERT_EQ(scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status), ERROR_SUCCESS);
  ASSERT_TRUE(scm::testing::WaitForServiceState(L"qvnodrel", scm::SERVICE_STOPPED));
  ASSERT_EQ(scm::QueryServiceStatus(service, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
}

}  // namespace
}  // namespace nodrel::host
