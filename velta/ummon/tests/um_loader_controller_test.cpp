#include "velta/ummon/um_loader_controller.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/rpc/server.h"
#include "platform/security/sid.h"
#include "velta/detail/settings_log.h"
#include "velta/ummon/tests/ummon_test_sensor.h"
#include "velta/ummon/ummon_log.h"

extern char** environ;

namespace VELTA::BL::detail {
namespace {

// Low byte first. The top byte is widened to unsigned before its shift, because a byte of 0x80 or
// more, promoted to int, would reach the sign bit. The caller must have checked that four bytes
// exist from `at`.
std::uint32_t ReadU32(const std::vector<std::uint8_t>& in, std::size_t at) {
  return in[at] | in[at + 1] << 8 | in[at + 2] << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

// The loader's own answer, sent in the reply low byte first. The handler's return value is
// separate and tells whether the call itself worked.
std::vector<std::uint8_t> Status(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Plays the loader program: serves its interface, records the calls and
// writes a placeholder dump.
class FakeLoader {
 public:
  // The handler is registered before Listen, so the first call already finds it.
  explicit FakeLoader(const std::wstring& endpoint) : server_(endpoint) {
    server_.RegisterInterface(
        kLoaderInterface,
        [this](const platform::rpc::CallContext& call, const std::vector<std::uint8_t>& in,
               std::vector<std::uint8_t>* out) -> DWORD {
          // Held for the whole call, so a test that takes the mutex sees a call either not at all
          // or completely recorded.
          std::lock_guard lock(mutex);
          if (call.procedure == 0 && in.size() == 8) {
            // The halves are joined as unsigned and only then read as signed, so eight bytes of
            // 0xFF come out as -1.
            injected.push_back(static_cast<std::int64_t>(
                ReadU32(in, 0) | static_cast<std::uint64_t>(ReadU32(in, 4)) << 32));
            *out = Status(0);
            return 0;
          }
          if (call.procedure == 1 && in.size() >= 12) {
            const std::uint32_t length = ReadU32(in, 8);
            // Twelve bytes of pid, type and character count, then two bytes per character. The
            // count is widened first: in 32 bits a length of 0x80000000 would double to 0 and a
            // bare 12-byte request would pass.
            if (in.size() != 12 + 2 * std::size_t{length}) return 1783;
            std::u16string path;
            for (std::uint32_t i = 0; i < length; ++i)
              path += static_cast<char16_t>(in[12 + 2 * i] | in[13 + 2 * i] << 8);
            dumps.push_back({ReadU32(in, 0), ReadU32(in, 4), platform::FromUtf16(path)});
            // Written at the decoded path, so the file's existence later also shows that the path
            // survived the encoding.
            std::ofstream(std::filesystem::path(dumps.back().path)) << "MDMP placeholder";
            *out = Status(0);
            return 0;
          }
          return 1783;
        });
    // ASSERT cannot be used in a constructor because it returns; a failure here is recorded and
    // the test goes on.
    EXPECT_EQ(server_.Listen(), 0u);
  }

  struct Dump {
    std::uint32_t pid;
    std::uint32_t type;
    std::wstring path;
  };
  std::mutex mutex;
  std::vector<std::int64_t> injected;
  std::vector<Dump> dumps;

 private:
  // Declared after the mutex and the vectors, so it is destroyed before them; its handler writes
  // to them.
  platform::rpc::Server server_;
};

class UmLoaderControllerTest : public platform::testing::HostRootTest {
 protected:
  // Where the controller looks for the loader program of the x64 service folder.
  std::filesystem::path LoaderProgram() {
    const auto program = drive_c() / "svc" / "x64" / "umloader.exe";
    std::filesystem::create_directories(program.parent_path());
    return program;
  }
  // The fake loader program in that place.
  std::filesystem::path InstallFakeLoader() {
    const auto program = LoaderProgram();
    std::filesystem::copy_file(FAKE_UMLOADER_PATH, program);
    return program;
  }
};

TEST_F(UmLoaderControllerTest, RequestsAreLaidOutAsTheLoaderReadsThem) {
  EXPECT_EQ(EncodeInjectRequest(-1), std::vector<std::uint8_t>(8, 0xFF));
  // A handle value with the top bit of 32 set arrives sign-extended.
  EXPECT_EQ(EncodeInjectRequest(static_cast<std::int32_t>(0x80000010)),
            (std::vector<std::uint8_t>{0x10, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Pid, type and character count take four bytes each, then four characters take two each: 12 + 2
  // * 4 = 20 bytes. No terminating NUL is counted or sent.
  EXPECT_EQ(EncodeDumpRequest(0x1234, 0x1826, L"C:\\d"),
            (std::vector<std::uint8_t>{0x34, 0x12, 0,   0, 0x26, 0x18, 0,    0, 4,   0,
                                       0,    0,    'C', 0, ':',  0,    '\\', 0, 'd', 0}));
}

TEST_F(UmLoaderControllerTest, StartsTheLoaderDumpsThroughItAndEndsIt) {
  VELTA::detail::UmmonLog();
  const auto program = LoaderProgram();
  // Stays alive but serves nothing, so the controller has a process to start and end while its
  // calls reach the in-process fake on the same endpoint.
  std::ofstream(program) << "#!/bin/sh\nexec sleep 60\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  FakeLoader fake(L"loader-1");
  const auto dump_path = (host_root() / "p.dmp").wstring();
  {
    UmLoaderController controller(L"loader-1", L"C:\\svc\\");
    ASSERT_TRUE(controller.LoaderStarted());
    EXPECT_EQ(controller.CommandLine(), L"\"C:\\svc\\x64\\umloader.exe\" --uuid loader-1");
    EXPECT_EQ(controller.DumpProcess(77, 0x1826, dump_path), 0u);
    platform::security::ProcessHandle self;
    ASSERT_EQ(
        platform::security::OpenProcess(0x400, platform::security::GetCurrentProcessId(), &self),
        0u);
    // This loader takes no duplicated handles, and nothing is ever inherited:
    // nothing is handed over.
    EXPECT_EQ(controller.Inject(self), 50u);
    // Declared after the controller, so it is released before the controller's destructor runs.
    // That destructor sends -1, and the handler for it needs this mutex.
    std::lock_guard lock(fake.mutex);
    EXPECT_TRUE(fake.injected.empty());
  }
  std::lock_guard lock(fake.mutex);
  ASSERT_EQ(fake.dumps.size(), 1u);
  EXPECT_EQ(fake.dumps[0].pid, 77u);
  EXPECT_EQ(fake.dumps[0].type, 0x1826u);
  EXPECT_EQ(fake.dumps[0].path, dump_path);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dump_path)));
  // Destruction sends -1 before ending the loader.
  EXPECT_EQ(fake.injected, std::vector<std::int64_t>{-1});
}

// The loader program started by the controller: reads back its calls.
std::vector<std::string> LoaderCalls(const std::filesystem::path& root) {
  // A file that does not exist yet gives no lines, so polling may start before the loader has
  // written anything.
  std::ifstream in(root / "umloader-calls.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool WaitForLoaderCalls(const std::filesystem::path& root, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The file is read anew on each round and only grows, so at least `count` lines will do.
  while (LoaderCalls(root).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(UmLoaderControllerTest, TheLoaderProgramGetsTheProcessHandleByDuplication) {
  SettingsLogger();  // the library's "bl" logger, taken before the capture
  logging::testing::ScopedCapture capture("bl");
  const auto program = InstallFakeLoader();

  platform::security::ProcessHandle target;
  ASSERT_EQ(platform::security::OpenProcess(
                platform::security::PROCESS_QUERY_INFORMATION | platform::security::SYNCHRONIZE,
                platform::security::GetCurrentProcessId(), &target),
            0u);
  const auto dump_path = (host_root() / "q.dmp").string();
  {
    UmLoaderController controller(L"loader-3", L"C:\\svc\\");
    ASSERT_TRUE(controller.LoaderStarted());
    // The first line is "ready", written once the program listens; a call made earlier could find
    // no endpoint.
    ASSERT_TRUE(WaitForLoaderCalls(host_root(), 1));
    EXPECT_EQ(controller.Inject(target), 0u);
    EXPECT_EQ(controller.DumpProcess(91, 0x1826, platform::Utf8ToWide(dump_path)), 0u);
    const auto calls = LoaderCalls(host_root());
    // "ready", the inject and the dump. The loader records a call before it answers, so nothing
    // needs to be awaited here.
    ASSERT_EQ(calls.size(), 3u);
    // A handle value of the loader's table that names our process there.
    EXPECT_EQ(calls[1].substr(calls[1].find(" pid=")),
              " pid=" + std::to_string(platform::security::GetCurrentProcessId()));
    // Skips the seven characters of "inject "; the conversion stops at the space before "pid=".
    const long long value = std::stoll(calls[1].substr(7));
    EXPECT_GT(value, 0);
    // 6182 is 0x1826 in decimal, the form the loader program records.
    EXPECT_EQ(calls[2], "dump 91 6182 " + dump_path);
    char hex[32];
    // The log has the handle in upper-case hexadecimal, the loader's file in decimal: 28 there is
    // 1C here.
    std::snprintf(hex, sizeof(hex), "%llX", value);
    EXPECT_EQ(capture->Count(std::string("400 Duplicated handle for inject handle=0x") + hex), 1u);
  }
  // Destruction sends -1 before ending the loader.
  const auto calls = LoaderCalls(host_root());
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], "inject -1 pid=0");
  // -1 is logged by the same line, as all 64 bits set.
  EXPECT_EQ(capture->Count("400 Duplicated handle for inject handle=0xFFFFFFFFFFFFFFFF"), 1u);
  EXPECT_EQ(capture->Count("Terminate umloader: result=true"), 1u);
  EXPECT_EQ(capture->Count("Unable to duplicate"), 0u);
}

// A loader program started directly, as an earlier run of the service (or a
// user) would have left it; `service` names the service it runs for.
class StrayLoader {
 public:
  StrayLoader(const std::filesystem::path& program, const std::string& endpoint,
              const char* service) {
    // The first item is the file to run; the command line of a real start follows it. The fake
    // program reads only the last two items.
    std::vector<std::string> args = {program.string(), "C:\\svc\\x64\\umloader.exe", "--uuid",
                                     endpoint};
    std::vector<char*> argv;
    // These point into `args`, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // A value inherited from the test's own environment is dropped, so `service` alone decides;
      // null leaves the variable unset. The prefix with its equals sign is 18 characters.
      if (std::strncmp(*e, "VELTA_SCM_SERVICE=", 18) != 0) env.emplace_back(*e);
    }
    if (service != nullptr) env.push_back(std::string("VELTA_SCM_SERVICE=") + service);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    // The descriptor becomes readable when the process ends, and polling it does not reap the
    // child.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~StrayLoader() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(pidfd_);
  }
  // A copy would kill the process and close the descriptor a second time.
  StrayLoader(const StrayLoader&) = delete;
  StrayLoader& operator=(const StrayLoader&) = delete;

  DWORD pid() const { return static_cast<DWORD>(pid_); }
  // A timeout of 0 only asks whether the process has ended by now.
  bool EndsWithin(int timeout_ms) const {
    pollfd p{pidfd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

TEST_F(UmLoaderControllerTest, OrphanedLoadersOfTheServiceAreEndedOthersAreLeftAlone) {
  SettingsLogger();  // the library's "bl" logger, taken before the capture
  logging::testing::ScopedCapture capture("bl");
  const auto program = InstallFakeLoader();

  StrayLoader orphan(program, "old-1", "velta");
  StrayLoader users(program, "old-2", nullptr);
  StrayLoader other_service(program, "old-3", "othersvc");
  // One "ready" line from each, so all three are listening when the controller looks for them.
  ASSERT_TRUE(WaitForLoaderCalls(host_root(), 3));

  ummon_testing::FlagSensor sensor;
  // The same path as the installed program but in other case, so the orphan is found only if case
  // is ignored.
  const std::wstring path_in_other_case = L"c:\\SVC\\x64\\UMLOADER.EXE";
  sensor.running = {
      ummon_testing::Record(orphan.pid(), 1, path_in_other_case,
                            L"\"C:\\svc\\x64\\umloader.exe\" --uuid old-1"),
      ummon_testing::Record(users.pid(), 2, path_in_other_case,
                            L"\"C:\\svc\\x64\\umloader.exe\" --uuid old-2"),
      ummon_testing::Record(other_service.pid(), 3, path_in_other_case,
                            L"\"C:\\svc\\x64\\umloader.exe\" --uuid old-3"),
      // Another program naming the endpoint is none of the loader's business.
      ummon_testing::Record(platform::security::GetCurrentProcessId(), 4, L"C:\\tools\\x.exe",
                            L"x.exe --uuid old-1"),
  };
  {
    UmLoaderController controller(L"loader-4", L"C:\\svc\\", &sensor);
    ASSERT_TRUE(controller.LoaderStarted());
    // The wait allows for a process that takes a moment to go after it has been ended.
    EXPECT_TRUE(orphan.EndsWithin(20'000));
  }
  EXPECT_FALSE(users.EndsWithin(0));
  EXPECT_FALSE(other_service.EndsWithin(0));
  // All three endpoints are reported as found; only old-1 goes on to be ended.
  for (const char* endpoint : {"old-1", "old-2", "old-3"}) {
    EXPECT_EQ(capture->Count(std::string("400 Found orphaned umloader: binding=ncalrpc:[") +
                             endpoint + "]: status=0x0"),
              1u)
        << endpoint;
  }
  const std::string service_sid = platform::WideToUtf8(
      platform::security::ConvertSidToStringSid(platform::security::ServiceSid(L"velta")));
  EXPECT_EQ(capture->Count("400 Terminate orphaned umloader: result=true, cmdline=\"C:\\svc\\x64"
                           "\\umloader.exe\" --uuid old-1: status=0x0\r\nAttributes=0x"),
            1u);
  EXPECT_EQ(capture->Count(", Sid=" + service_sid + "\r\n"), 1u);
  // Counted without an endpoint, so it covers all three loaders.
  EXPECT_EQ(capture->Count("Terminate orphaned umloader"), 1u);
  EXPECT_EQ(capture->Count("Unable to"), 0u);
}

TEST_F(UmLoaderControllerTest, WithoutALoaderCallsFailWithTheRpcStatus) {
  UmLoaderController controller(L"loader-2", L"C:\\nowhere\\");
  EXPECT_FALSE(controller.LoaderStarted());
  EXPECT_EQ(controller.DumpProcess(1, 0x1826, L"C:\\x.dmp"), 1722u);  // RPC_S_SERVER_UNAVAILABLE
  // No loader process to duplicate into.
  platform::security::ProcessHandle self;
  ASSERT_EQ(
      platform::security::OpenProcess(0x400, platform::security::GetCurrentProcessId(), &self), 0u);
  // Not the 50 of a loader that runs but takes no handles: here there is no process at all.
  EXPECT_EQ(controller.Inject(self), 6u);
}

}  // namespace
}  // namespace VELTA::BL::detail
