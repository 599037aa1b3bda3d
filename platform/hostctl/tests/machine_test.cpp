#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/eventlog/store.h"
#include "platform/fs/path.h"
#include "platform/hostctl/machine.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/wfp/capture/capture_queue.h"

namespace platform::hostctl {
namespace {

// The kernel host's requests, as its control socket reads them.
TEST(MachineRequestTest, VerbsBecomeTheKernelHostsRequests) {
  const struct {
    const char* verb;
    Arguments args;
    const char* request;  // nullptr: refused
  } cases[] = {
      {"start-process",
       {"4", "C:\\Tools\\a.exe", "a.exe -x"},
       "start-process\t4\t\\??\\C:\\Tools\\a.exe\ta.exe -x"},
      {"start-process",
       {"4", "\\Device\\HarddiskVolume1\\a.exe", "a.exe", "uid=1000"},
       "start-process\t4\t\\Device\\HarddiskVolume1\\a.exe\ta.exe\tuid=1000"},
      {"start-process", {"4", "C:\\a.exe"}, nullptr},
      // A tab would smuggle another field into the request.
      {"start-process", {"4", "C:\\a.exe", "a.exe\tuid=0"}, nullptr},
      {"start-process", {"4", "C:\\a.exe", "a.exe\n"}, nullptr},
      {"end-process", {"1234"}, "exit-process\t1234\t0"},
      {"end-process", {"1234", "0xC0000022"}, "exit-process\t1234\t0xC0000022"},
      {"load-image",
       {"8", "C:\\b.dll", "0x10000000", "0x2000"},
       "load-image\t8\t\\??\\C:\\b.dll\t0x10000000\t0x2000"},
      {"set-value",
       {"4", "\\REGISTRY\\MACHINE\\SOFTWARE\\X", "V", "REG_DWORD", "42"},
       "set-value\t4\t\\REGISTRY\\MACHINE\\SOFTWARE\\X\tV\t4\t2A000000"},
      {"set-value", {"4", "K", "V", "REG_SZ", "ab"}, "set-value\t4\tK\tV\t1\t610062000000"},
      {"set-value", {"4", "K", "V", "REG_BINARY", "00ff"}, "set-value\t4\tK\tV\t3\t00ff"},
      {"set-value", {"4", "K", "V", "11", "0102"}, "set-value\t4\tK\tV\t11\t0102"},
      {"set-value", {"4", "K", "V", "REG_DWORD", "0x100000000"}, nullptr},
      {"set-value", {"4", "K", "V", "REG_BINARY", "0g"}, nullptr},
      {"delete-value", {"4", "K", "V"}, "delete-value\t4\tK\tV"},
      {"logon", {"2", "alice"}, "add-logon\t2\talice"},
      {"logon", {"2"}, nullptr},
      {"write-file",
       {"8", "C:\\Temp\\a.txt", "hi\t!"},
       "write-file-hex\t8\tC:\\Temp\\a.txt\t686909"
       "21"},
      {"write-file", {"8", "C:\\Temp\\a.txt", ""}, "write-file-hex\t8\tC:\\Temp\\a.txt\t"},
      {"write-file", {"8", "C:\\Temp\\a.txt", std::string(16 * 1024 + 1, 'x')}, nullptr},
      {"write-file", {"8", "C:\\Temp\\a.txt", "@/nonexistent/file"}, nullptr},
      {"write-file", {"8", "C:\\Temp\\a.txt"}, nullptr},
      {"connect", {"8", "203.0.113.9:443"}, "query-process\t8"},
      {"connect", {"8", "203.0.113.9:443", "local=10.1.2.3:50000"}, "query-process\t8"},
      {"connect", {"8", "203.0.113.9:443", "10.1.2.3:50000"}, nullptr},
      {"connect", {"8", "203.0.113.9"}, nullptr},
      {"connect", {"8", "example.com:80"}, nullptr},
      {"connect", {"x", "203.0.113.9:443"}, nullptr},
  };
  for (const auto& c : cases) {
    std::string request;
    const DWORD rc = MachineRequest(c.verb, c.args, &request);
    if (c.request == nullptr) {
      EXPECT_EQ(rc, ERROR_INVALID_PARAMETER) << c.verb << " " << c.args.back();
    } else {
      EXPECT_EQ(rc, ERROR_SUCCESS) << c.verb;
      EXPECT_EQ(request, c.request);
    }
  }
}

class MachineVerbTest : public platform::testing::HostRootTest {};

TEST_F(MachineVerbTest, RefusesARootHostctlDidNotPrepare) {
  std::ostringstream out;
  EXPECT_EQ(RunMachineVerb("logon", {"2", "alice"}, out), ERROR_NOT_READY);
  EXPECT_NE(out.str().find("was not prepared by hostctl init"), std::string::npos) << out.str();

  // A marker that is a link to someone's file is not init's.
  std::FILE* other = std::fopen((host_root() / "elsewhere").c_str(), "w");
  ASSERT_NE(other, nullptr);
  std::fclose(other);
  std::filesystem::create_symlink(host_root() / "elsewhere", host_root() / "hostctl-init");
  EXPECT_EQ(CheckInitialised(), ERROR_NOT_READY);
  std::filesystem::remove(host_root() / "hostctl-init");

  ASSERT_EQ(MarkInitialised(), ERROR_SUCCESS);
  EXPECT_EQ(CheckInitialised(), ERROR_SUCCESS);
  // Prepared but not booted: no kernel host answers.
  out.str("");
  EXPECT_EQ(RunMachineVerb("logon", {"2", "alice"}, out), ERROR_SERVICE_NOT_ACTIVE);
}

// A command's standard output and exit code; the words are quoted for the shell.
struct Ran {
  std::string out;
  int exit = -1;
};
Ran RunCommand(const std::string& program, const std::vector<std::string>& words) {
  std::string command = program;
  for (const auto& word : words) command += " '" + word + "'";
  Ran ran;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) ran.out += buffer;
    const int status = ::pclose(pipe);
    ran.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return ran;
}

// The verbs against the kernel host of a booted root, as the README's first
// session drives them: each prints the kernel's answer, and fails on an
// error status; the registry the process changed is the one regtool reads.
class MachineLiveTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The kernel host boot starts keeps the output it was given: not a pipe
    // that would then never end.
    ASSERT_EQ(std::system(HOSTCTL_PATH " init > /dev/null"), 0);
    ASSERT_EQ(std::system(HOSTCTL_PATH " boot > /dev/null 2>&1"), 0);
  }
  void TearDown() override {
    scm::testing::StopAllServices();
    HostRootTest::TearDown();
  }
};

TEST_F(MachineLiveTest, VerbsPrintTheKernelsAnswersAndChangeTheMachine) {
  const Ran started = RunCommand(
      HOSTCTL_PATH, {"start-process", "4", "C:\\Windows\\System32\\notepad.exe", "notepad.exe /a"});
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      started.out, match,
      std::regex("ok status=0x00000000 pid=(\\d+) tid=\\d+ terminated=0 exit=0x00000000\n")))
      << started.out;
  EXPECT_EQ(started.exit, 0);
  const std::string pid = match[1];

  const std::string key = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  const std::string hklm = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
  const std::string changed = "ok status=0x00000000 blocked=0 disposition=0";
  const struct {
    std::vector<std::string> verb;
    std::string answer;  // a pattern of the whole line
    int exit;
    std::vector<std::string> regtool;  // run afterwards when given
    const char* read;                  // what it prints; nullptr: it finds nothing
  } cases[] = {
      {{"load-image", pid, "C:\\Windows\\System32\\kernel32.dll", "0x7FF800000000", "0x1000"},
       "ok status=0x00000000",
       0,
       {},
       nullptr},
      {{"load-image", "99999", "C:\\Windows\\System32\\kernel32.dll", "0x10000000", "0x1000"},
       "ok status=0xC000000B",
       1,
       {},
       nullptr},
      {{"set-value", pid, key, "Demo", "REG_DWORD", "3"}, changed, 0, {"get", hklm, "Demo"}, "3\n"},
      {{"set-value", pid, key, "Note", "REG_SZ", "hello"},
       changed,
       0,
       {"get", hklm, "Note"},
       "hello\n"},
      {{"delete-value", pid, key, "Demo"}, changed, 0, {"get", hklm, "Demo"}, nullptr},
      {{"delete-value", pid, key, "Demo"},
       "ok status=0xC0000034 blocked=0 disposition=0",
       1,
       {},
       nullptr},
      {{"end-process", pid, "0xC000013A"}, "ok status=0x00000000", 0, {}, nullptr},
      {{"end-process", pid}, "ok status=0xC000000B", 1, {}, nullptr},
      {{"logon", "2", "alice"}, "ok luid=\\d+:\\d+", 0, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb[0] + " " + c.verb[1]);
    const Ran ran = RunCommand(HOSTCTL_PATH, c.verb);
    EXPECT_TRUE(std::regex_match(ran.out, std::regex(c.answer + "\n"))) << ran.out;
    EXPECT_EQ(ran.exit, c.exit);
    if (c.regtool.empty()) continue;
    const Ran read = RunCommand(REGTOOL_PATH, c.regtool);
    if (c.read == nullptr) {
      EXPECT_NE(read.exit, 0) << read.out;
    } else {
      EXPECT_EQ(read.out, c.read);
      EXPECT_EQ(read.exit, 0);
    }
  }
  // The logon's record in the Security log, as the security authority writes
  // it: the account-logon notification of the service reads these.
  const auto records = eventlog::Store::Current()->Read(u"Security", 0, true, 10);
  bool audited = false;
  for (const auto& r : records) {
    if (r.event_id != 4624 || r.provider != u"Microsoft-Windows-Security-Auditing") continue;
    for (const auto& value : r.values)
      audited = audited || value == eventlog::EventValue::String(u"TargetUserName", u"alice");
  }
  EXPECT_TRUE(audited) << records.size() << " records";
}

// A process writes a file and opens a connection: the file is written through
// the kernel (its filters see it) and the connection is queued for the
// capture service, replayed when it runs and taken back when nothing
// captures it.
TEST_F(MachineLiveTest, AProcessWritesAFileAndOpensAConnection) {
  const Ran started = RunCommand(
      HOSTCTL_PATH, {"start-process", "4", "C:\\Windows\\System32\\notepad.exe", "notepad.exe"});
  std::smatch match;
  ASSERT_TRUE(std::regex_search(started.out, match, std::regex("pid=(\\d+) "))) << started.out;
  const std::string pid = match[1];

  const std::string binary("a\tb\0c\n", 6);
  const std::filesystem::path data = host_root() / "data.bin";
  {
    std::FILE* f = std::fopen(data.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(binary.data(), 1, binary.size(), f);
    std::fclose(f);
  }
  auto read_back = [](const wchar_t* path) {
    std::string text;
    if (std::FILE* f = std::fopen(platform::fs::ToHostPath(path).c_str(), "rb")) {
      char buffer[64];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
      std::fclose(f);
    }
    return text;
  };
  const struct {
    std::vector<std::string> verb;
    const wchar_t* file;
    std::string content;
  } writes[] = {
      {{"write-file", pid, "C:\\note.txt", "hello"}, L"C:\\note.txt", "hello"},
      {{"write-file", pid, "C:\\data.bin", "@" + data.string()}, L"C:\\data.bin", binary},
  };
  for (const auto& w : writes) {
    const Ran ran = RunCommand(HOSTCTL_PATH, w.verb);
    EXPECT_EQ(ran.out, "ok status=0x00000000 blocked=0\n") << w.verb[2];
    EXPECT_EQ(ran.exit, 0);
    EXPECT_EQ(read_back(w.file), w.content) << w.verb[2];
  }
  const Ran gone = RunCommand(HOSTCTL_PATH, {"write-file", "99999", "C:\\x.txt", "x"});
  EXPECT_EQ(gone.exit, 1) << gone.out;

  namespace capture = wfp::capture;
  auto queue_is_empty = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(capture::CaptureQueueDir(), ec))
      if (entry.path().extension() == ".entry") return false;
    return true;
  };
  const std::string connected =
      "ok status=0x00000000 upid=0x[0-9A-F]{16} local=10\\.1\\.2\\.3:50000 "
      "remote=203\\.0\\.113\\.9:443 ";
  // No capture service runs: nothing captured it, and nothing is left queued.
  Ran ran = RunCommand(HOSTCTL_PATH, {"connect", pid, "203.0.113.9:443", "local=10.1.2.3:50000"});
  EXPECT_TRUE(std::regex_match(ran.out, std::regex(connected + "captured=0\n"))) << ran.out;
  EXPECT_EQ(ran.exit, 0);
  EXPECT_TRUE(queue_is_empty());

  scm::ScManager manager;
  scm::ScService service;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager), 0u);
  ASSERT_EQ(
      scm::OpenService(manager, capture::kCaptureServiceName, scm::SERVICE_ALL_ACCESS, &service),
      0u);
  ASSERT_EQ(scm::StartService(service), 0u);
  // The service replays it (no callout of the sensor's asks for its events here).
  ran = RunCommand(HOSTCTL_PATH, {"connect", pid, "203.0.113.9:443", "local=10.1.2.3:50000"});
  EXPECT_TRUE(std::regex_match(ran.out, std::regex(connected + "captured=1 events=0\n")))
      << ran.out;
  EXPECT_EQ(ran.exit, 0);
  // The sensor's id of the process: bit 63 set, the same for each connection.
  const Ran again = RunCommand(HOSTCTL_PATH, {"connect", pid, "203.0.113.9:80"});
  std::smatch first;
  std::smatch second;
  ASSERT_TRUE(std::regex_search(ran.out, first, std::regex("upid=(0x[0-9A-F]+)")));
  ASSERT_TRUE(std::regex_search(again.out, second, std::regex("upid=(0x[0-9A-F]+)"))) << again.out;
  EXPECT_EQ(first[1], second[1]);
  EXPECT_EQ(std::stoull(first[1].str(), nullptr, 16) >> 63, 1u);
  EXPECT_TRUE(std::regex_search(again.out, std::regex(" local=10\\.0\\.0\\.5:\\d+ "))) << again.out;

  ran = RunCommand(HOSTCTL_PATH, {"connect", "99999", "203.0.113.9:443"});
  EXPECT_EQ(ran.out, "ok status=0xC000000B\n");
  EXPECT_EQ(ran.exit, 1);
}

}  // namespace
}  // namespace platform::hostctl
