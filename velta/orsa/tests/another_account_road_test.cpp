// Another local account (uid 65534) against the running service of a booted
// root: stalled frames of 64 MiB and thousands of idle connections to its
// control endpoint cost the service little and leave its owner's calls
// answered, none of the product's files opens for that account, and its
// holding of the report pipes leaves a monitored process's report arriving.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fstream>
#include <string>
#include <utility>

#include "platform/base/testing/other_account_clients.h"
#include "platform/base/testing/wait.h"
#include "platform/fs/path.h"
#include "platform/ipc/named_pipe.h"
#include "platform/rpc/tests/raw_peer.h"
#include "platform/rpc/wire.h"
#include "velta/broker/office_antivirus_publisher.h"
#include "velta/orsa/tests/road_fixture.h"
#include "velta/ummon/ummon_channel.h"

namespace velta::road_testing {
namespace {

using platform::testing::kOtherAccount;
using platform::testing::OtherAccountClients;
using platform::testing::OtherAccountPlan;
namespace rpc = platform::rpc;
namespace wire = platform::rpc::wire;

// A value of /proc/<pid>/status ("VmRSS", in kB; "Threads").
long StatusValue(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// The service's resident memory once it holds still: a reading within 1 MB
// of the one half a second before (at most 30 s), so that what the service
// is still doing of its start does not count as the attack's.
long SettledResidentKb(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<Clock::time_point, long>> readings;
  long settled = -1;
  platform::testing::WaitUntil(
      [&] {
        const auto now = Clock::now();
        const long kb = StatusValue(pid, "VmRSS");
        readings.emplace_back(now, kb);
        for (const auto& [when, earlier] : readings) {
          if (now - when < std::chrono::milliseconds(500)) break;
          if (now - when < std::chrono::milliseconds(1000) && std::abs(kb - earlier) < 1024) {
            settled = kb;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30));
  return settled > 0 ? settled : StatusValue(pid, "VmRSS");
}

std::vector<std::uint8_t> FrameHeader(std::uint32_t length, std::uint8_t type) {
  std::vector<std::uint8_t> header(5);
  wire::StoreU32(length, header.data());
  header[4] = type;
  return header;
}

// A third account, for a monitored process that is neither the service's
// nor the attacker's.
constexpr uid_t kMonitoredAccount = 65533;

sockaddr_un SocketAddressOf(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  return address;
}

// What taking the name of a pipe as a server comes to: an existing socket
// removed (a server's name left behind), then one of ours bound in its
// place. 0 when the name was taken, else the errno of the step that failed.
int TakePipeName(const fs::path& socket) {
  const sockaddr_un address = SocketAddressOf(socket);
  if (::unlink(address.sun_path) != 0 && errno != ENOENT) return errno;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0) return errno;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
  return 0;
}

// One report of a monitored process, as its monitor module writes it: one
// pipe message naming the writer's process. The writer's pid goes between
// `before` and `after`; 0 once written, else the Win32 error of the open or
// the write.
int WriteReport(const fs::path& socket, const std::string& before, const std::string& after) {
  char message[1024];
  if (before.size() + after.size() + 16 > sizeof message) return ERROR_INVALID_PARAMETER;
  std::size_t length = 0;
  std::memcpy(message, before.data(), before.size());
  length += before.size();
  char digits[16];
  int count = 0;
  for (unsigned pid = static_cast<unsigned>(::getpid()); pid > 0 || count == 0; pid /= 10)
    digits[count++] = static_cast<char>('0' + pid % 10);
  while (count > 0) message[length++] = digits[--count];
  std::memcpy(message + length, after.data(), after.size());
  length += after.size();
  const sockaddr_un address = SocketAddressOf(socket);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  if (::send(fd, message, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
    return ERROR_BROKEN_PIPE;
  ::close(fd);
  return 0;
}

class AnotherAccountRoadTest : public CentralServerRoadTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      skipped_ = true;
      GTEST_SKIP() << "needs root to run a client under another account";
    }
    CentralServerRoadTest::SetUp();
    // The machine's folders above the endpoint are open to every account,
    // as the endpoint itself is (the product rights decide).
    for (const fs::path& folder : {host_root(), host_root() / "run"}) ::chmod(folder.c_str(), 0755);
    for (fs::path above = host_root().parent_path(); above != above.parent_path();
         above = above.parent_path()) {
      struct stat st {};
      if (::stat(above.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
        skipped_ = true;
        CentralServerRoadTest::TearDown();
        GTEST_SKIP() << above << " is closed to other accounts";
      }
    }
    // The service's memory is read as the kernel counts it. Under the
    // address sanitizer that count holds the sanitizer's quarantine of freed
    // blocks (256 MiB), which only the sanitizer build has, and the C
    // library keeps large freed blocks for reuse: the service of this test
    // gives both back at once.
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    saved_tunables_ = tunables != nullptr ? std::optional<std::string>(tunables) : std::nullopt;
    const std::string threshold = (tunables != nullptr ? std::string(tunables) + ":" : "") +
                                  "glibc.malloc.mmap_threshold=131072";
    ::setenv("GLIBC_TUNABLES", threshold.c_str(), 1);
    const char* options = std::getenv("ASAN_OPTIONS");
    saved_options_ = options != nullptr ? std::optional<std::string>(options) : std::nullopt;
    const std::string without_quarantine = (options != nullptr ? std::string(options) + ":" : "") +
                                           "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ::setenv("ASAN_OPTIONS", without_quarantine.c_str(), 1);
    StartService();
  }
  void TearDown() override {
    if (skipped_) return;
    CentralServerRoadTest::TearDown();
    if (saved_options_)
      ::setenv("ASAN_OPTIONS", saved_options_->c_str(), 1);
    else
      ::unsetenv("ASAN_OPTIONS");
    if (saved_tunables_)
      ::setenv("GLIBC_TUNABLES", saved_tunables_->c_str(), 1);
    else
      ::unsetenv("GLIBC_TUNABLES");
  }

  static OtherAccountPlan Plan(int connections) {
    return OtherAccountPlan(wire::EndpointPath(VELTA::ControlRpc::kEndpoint), SOCK_STREAM, connections);
  }
  // A control call of the service's owner: its result, and how long it took.
  static std::pair<std::int16_t, std::chrono::milliseconds> OwnerCall() {
    const auto start = std::chrono::steady_clock::now();
    VELTA::SystemMonitorAgentController admin;
    const std::int16_t result = admin.RegisterTrustedClient();
    return {result, std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)};
  }

  bool skipped_ = false;
  std::optional<std::string> saved_options_;
  std::optional<std::string> saved_tunables_;
};

TEST_F(AnotherAccountRoadTest, StalledLargeFramesHoldLittleOfTheServicesMemory) {
  const pid_t service = service_->pid();
  for (const bool bind_first : {false, true}) {
    SCOPED_TRACE(bind_first ? "bound" : "not bound");
    const long before = SettledResidentKb(service);
    ASSERT_GT(before, 0);
    auto plan = Plan(100);
    if (bind_first) {
      const auto bind = rpc::testing::RawPeer::BindBody(VELTA::ControlRpc::kInterfaceId, GUID_NULL,
                                                        rpc::ContextHandle{}, 0, 0);
      plan.prefix = FrameHeader(static_cast<std::uint32_t>(1 + bind.size()), wire::kBind);
      plan.prefix.insert(plan.prefix.end(), bind.begin(), bind.end());
    }
    const auto header = FrameHeader(wire::kMaxFrame, wire::kRequest);
    plan.prefix.insert(plan.prefix.end(), header.begin(), header.end());
    plan.fill = true;
    OtherAccountClients attacker(std::move(plan));
    ASSERT_EQ(attacker.Next(), 100);
    EXPECT_GE(attacker.Next(), 0);  // the attacker's socket buffers are full or closed
    const long grown = SettledResidentKb(service) - before;
    EXPECT_LT(grown, 64 * 1024) << grown << " kB";
    EXPECT_EQ(OwnerCall().first, 0);
    ASSERT_TRUE(service_->running()) << service_->log();
  }
}

TEST_F(AnotherAccountRoadTest, ThousandsOfIdleConnectionsLeaveTheOwnersCallsAnswered) {
  const pid_t service = service_->pid();
  const long threads = StatusValue(service, "Threads");
  ASSERT_GT(threads, 0);
  OtherAccountClients attacker(Plan(5000));
  ASSERT_EQ(attacker.Next(), 5000);
  for (int i = 0; i < 5; ++i) {
    const auto [result, took] = OwnerCall();
    EXPECT_EQ(result, 0);
    EXPECT_LT(took, std::chrono::seconds(1));
  }
  ASSERT_TRUE(service_->running()) << service_->log();
  // The connections cost no thread each: at most the pool's workers more.
  EXPECT_LE(StatusValue(service, "Threads"), threads + 128 + 8);
}

TEST_F(AnotherAccountRoadTest, NoFileOfTheProductOpensForAnotherAccount) {
  const auto data = platform::fs::TryToHostPath(L"C:\\ProgramData\\Lumetrica Lab\\Ostrel Agent\\4.0");
  ASSERT_TRUE(data);
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(*data))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // The running service has written its settings, rule documents and stores.
  ASSERT_GE(files.size(), 5u);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(platform::testing::OpenErrorAsOtherAccount(file), EACCES);
  }
  EXPECT_EQ(platform::testing::OpenErrorAsOtherAccount(*data / "Settings"), EACCES);
}

// The report pipes admit every account. Another one can neither take their
// names, before the service has them or while it serves them, nor keep the
// service's instances from the other accounts: holding every instance it can
// get, and keeping each busy with a message, it holds its share, and reports
// of monitored processes of the service's account and of a third one arrive.
TEST_F(AnotherAccountRoadTest, ReportsArriveWhileAnotherAccountHoldsThePipeInstances) {
  const auto ummon = platform::ipc::PipeSocketPath(VELTA::kUmmonPipeName);
  const auto office = platform::ipc::PipeSocketPath(VELTA::BL::kOfficeAntivirusPipe);
  ASSERT_TRUE(ummon && office);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return fs::exists(*ummon); },
                                           std::chrono::seconds(60)))
      << service_->log();
  // Before the service serves the names: the other account cannot lay a server there.
  service_->Stop();
  ASSERT_FALSE(fs::exists(*ummon));
  for (const fs::path& socket : {*ummon, *office}) {
    SCOPED_TRACE(socket.string());
    EXPECT_EQ(platform::testing::RunAsAccount(kOtherAccount, [&] { return TakePipeName(socket); }),
              EACCES);
    EXPECT_FALSE(fs::exists(socket));
  }
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConfigureTrace());
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return fs::exists(*ummon); },
                                           std::chrono::seconds(60)))
      << service_->log();
  struct stat served {};
  ASSERT_EQ(::stat(ummon->c_str(), &served), 0);
  // While it serves them: neither removed nor taken over.
  EXPECT_EQ(platform::testing::RunAsAccount(kOtherAccount, [&] { return TakePipeName(*ummon); }),
            EACCES);
  struct stat after {};
  ASSERT_EQ(::stat(ummon->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, served.st_ino);

  // Every instance the account can get, each sent a message at once so
  // that none is dropped as idle: it keeps a quarter, the rest is refused.
  constexpr int kInstances = static_cast<int>(VELTA::kUmmonPipeInstances);
  constexpr int kShare = kInstances / 4;
  std::vector<std::unique_ptr<OtherAccountClients>> attackers;
  for (const fs::path& socket : {*ummon, *office}) {
    SCOPED_TRACE(socket.string());
    ASSERT_TRUE(fs::exists(socket));  // both are served by default
    platform::testing::OtherAccountPlan plan(socket, SOCK_SEQPACKET, kInstances);
    const std::string busy = "{\"FuntionType\":0}";
    plan.prefix.assign(busy.begin(), busy.end());
    plan.expect_closed = kInstances - kShare;
    attackers.push_back(std::make_unique<OtherAccountClients>(std::move(plan)));
    ASSERT_EQ(attackers.back()->Next(), kInstances);
    const int closed = attackers.back()->Next();
    EXPECT_GE(closed, kInstances - kShare);
    EXPECT_LT(closed, kInstances);  // it does hold its share
  }

  // One report on each pipe, as the monitor module and the Office provider
  // library write them, from a process of each account; its image names
  // the writer.
  for (const uid_t account : {uid_t{0}, kMonitoredAccount}) {
    SCOPED_TRACE(account);
    const std::string tag = std::to_string(account);
    const struct {
      fs::path socket;
      std::string image;
      std::string before;  // the writer's pid goes between
      std::string after;
    } reports[] = {
        {*ummon, "C:\\\\Tools\\\\monitored-" + tag + ".exe",
         "{\"FuntionType\":1,\"CallingProcessId\":",
         ",\"CallingSessionId\":1,\"CallingProcessCreateTime\":0,\"CallingProcessImagePath\":"
         "\"C:\\\\Tools\\\\monitored-" + tag + ".exe\",\"ConsoleBuffer\":\"ZGly\"}"},
        {*office, "C:\\\\Office\\\\WINWORD-" + tag + ".EXE",
         "{\"DownloadPath\":\"QzpcVXNlcnNcdVxEb3dubG9hZHNcYS50eHQ=\","
         "\"DownloadUrl\":\"aHR0cHM6Ly9leGFtcGxlLnRlc3QvZg==\",\"AppName\":\"WINWORD.EXE\","
         "\"PID\":",
         ",\"Session\":1,\"ImagePath\":\"C:\\\\Office\\\\WINWORD-" + tag +
             ".EXE\",\"CreateTime\":0}"},
    };
    for (const auto& report : reports) {
      SCOPED_TRACE(report.socket.string());
      EXPECT_EQ(platform::testing::RunAsAccount(
                    account, [&] { return WriteReport(report.socket, report.before, report.after); }),
                0);
      EXPECT_TRUE(platform::testing::WaitUntil(
          [&] { return Trace().find(report.image) != std::string::npos; },
          std::chrono::seconds(30)))
          << TraceTail();
    }
  }
  ASSERT_TRUE(service_->running()) << service_->log();
}

}  // namespace
}  // namespace velta::road_testing
