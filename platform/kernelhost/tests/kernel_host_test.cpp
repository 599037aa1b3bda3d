/*
 * Runs the kernel host in three ways and checks its answers and what it leaves behind. One group
 * of tests spawns the host with Host, waits for its first stderr line and then talks to its
 * control socket through Control. Another hands the same kind of request strings straight to
 * ControlServer::Execute, on a Kernel inside the test process. The last starts the host as a
 * driver service with FilterLoad and FilterUnload. Requests are tab-separated fields, and single
 * values are picked out of the answers with FieldOf.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/host_root.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/etw/tests/etw_fixture.h"
#include "platform/fltmgr/fltkernel.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/fs/operations.h"
#include "platform/kernel/process.h"
#include "platform/kernelhost/control_server.h"
#include "platform/kernelhost/tests/host_process.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/token.h"

namespace platform::kernel {
namespace {

// Host hands this fixture's host root to the child in VELTA_HOST_ROOT, so the test and the spawned
// host see the same drive C: and the same control socket path.
class KernelHostTest : public platform::testing::HostRootTest {};

TEST_F(KernelHostTest, ServesTestControlAndPortsAndUnloadsOnSigterm) {
  Host host("velta-testfilter");
  // Reading this line is also the synchronisation: Line() blocks until the host reports the load,
  // so the socket checks and the connection below do not race the start-up.
  ASSERT_EQ(host.Line(), "tavsen-host: driver velta-testfilter loaded");

  // Owner-only: the folder and the socket are closed to group and others.
  struct stat folder {};
  struct stat socket {};
  ASSERT_EQ(::stat(ControlServer::DefaultPath().parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(ControlServer::DefaultPath().c_str(), &socket), 0);
  // 0077 keeps just the group and other bits: a mode of 0700 gives 0, while 0750 would give 050
  // and fail.
  EXPECT_EQ(folder.st_mode & 0077, 0u);
  EXPECT_EQ(socket.st_mode & 0077, 0u);

  Control control;
  ASSERT_TRUE(control.connected());
  const std::string started =
      control.Ask("start-process\t4\t\\Device\\HarddiskVolume1\\Windows\\notepad.exe\tnotepad.exe");
  // The prefix is checked apart from the status: "ok" says that the request was understood and
  // carried out, while the kernel's own result is in the status field.
  EXPECT_EQ(started.substr(0, 3), "ok\t") << started;
  EXPECT_EQ(FieldOf(started, "status"), "0x00000000") << started;
  const std::string pid = FieldOf(started, "pid");
  // FieldOf gives an empty string for a missing field, so this stops the test before an empty pid
  // is built into the requests that follow.
  ASSERT_NE(pid, "");
  EXPECT_NE(pid, "0");

  // A file written as that process lands on drive C: of the host root.
  const std::string written = control.Ask("write-file\t" + pid + "\tC:\\out.txt\thello");
  EXPECT_EQ(FieldOf(written, "status"), "0x00000000") << written;
  EXPECT_EQ(FieldOf(written, "blocked"), "0") << written;
  std::ifstream file(platform::HostDriveRoot() / "out.txt");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "hello");

  // The last field is the new leaf name and not a full path; the file stays in its folder and
  // becomes C:\moved.txt.
  const std::string renamed = control.Ask("rename-file\t" + pid + "\tC:\\out.txt\tmoved.txt");
  EXPECT_EQ(FieldOf(renamed, "status"), "0x00000000") << renamed;
  EXPECT_TRUE(std::filesystem::exists(platform::HostDriveRoot() / "moved.txt"));
  const std::string deleted = control.Ask("delete-file\t" + pid + "\tC:\\moved.txt");
  EXPECT_EQ(FieldOf(deleted, "status"), "0x00000000") << deleted;
  EXPECT_FALSE(std::filesystem::exists(platform::HostDriveRoot() / "moved.txt"));
  // The second delete finds nothing: 0xC0000034 is STATUS_OBJECT_NAME_NOT_FOUND. The request
  // itself is still well formed, so the failure comes back in the status field.
  EXPECT_EQ(FieldOf(control.Ask("delete-file\t" + pid + "\tC:\\moved.txt"), "status"),
            "0xC0000034");

  // The driver's own callback refuses this one.
  const std::string denied = control.Ask("write-file\t" + pid + "\tC:\\denied.txt\tx");
  // 0xC0000022 is STATUS_ACCESS_DENIED. The blocked field is what tells a refusal by the filter
  // from a failure further down, and the file must not have been created.
  EXPECT_EQ(FieldOf(denied, "status"), "0xC0000022") << denied;
  EXPECT_EQ(FieldOf(denied, "blocked"), "1") << denied;
  EXPECT_FALSE(std::filesystem::exists(platform::HostDriveRoot() / "denied.txt"));

  EXPECT_EQ(FieldOf(control.Ask("exit-process\t" + pid + "\t0"), "status"), "0x00000000");
  // A process can exit once; after that its pid is no longer known and the status is 0xC000000B,
  // STATUS_INVALID_CID.
  EXPECT_EQ(FieldOf(control.Ask("exit-process\t" + pid + "\t0"), "status"), "0xC000000B");

  // The driver's port is served to this process; the host counts the
  // connections it holds, and the closed one is let go.
  EXPECT_EQ(control.Ask("port-connections\t\\VeltaTestPort"), "ok\tconnections=0");
  HANDLE port = nullptr;
  ASSERT_EQ(platform::fltuser::FilterConnectCommunicationPort(L"\\VeltaTestPort", 0, nullptr, 0,
                                                              nullptr, &port),
            S_OK);
  // The port is asked for in lower case on purpose: port names are matched without regard to case,
  // so this counts the connection made to \VeltaTestPort.
  EXPECT_EQ(control.Ask("port-connections\t\\veltatestport"), "ok\tconnections=1");
  platform::CloseHandle(port);
  // The host hears of the close on the port's socket, after the close returned.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string left;
  // The close and this question travel on different sockets, so the count may still be 1 for a
  // moment. The loop asks again every 5 ms until it reads 0 or 20 seconds are over, and the last
  // answer stays in left for the check below.
  while ((left = control.Ask("port-connections\t\\VeltaTestPort")) != "ok\tconnections=0" &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(left, "ok\tconnections=0");
  EXPECT_EQ(control.Ask("port-connections\t\\NoSuchPort"), "error\tno such port");

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Exit(), 0);
  // The line can be read after the process is gone, because the pipe keeps what was written and
  // Host still owns the read end.
  EXPECT_EQ(host.Line(), "tavsen-host: driver velta-testfilter unloaded");
  EXPECT_FALSE(std::filesystem::exists(ControlServer::DefaultPath()));
}

// The sensor driver itself, started by name as its service would be: its
// service key as hostctl init writes it, a system folder for its system
// volume; DriverEntry runs all its stages, SIGTERM unloads it.
// A bug check ends the host at once with its line: the machine crashed, so
// nothing of the driver runs after it, its unload least of all.
TEST_F(KernelHostTest, ABugCheckEndsTheHostWithItsLineAndWithoutTheUnload) {
  Host host("velta-testfilter");
  ASSERT_EQ(host.Line(), "tavsen-host: driver velta-testfilter loaded");
  Control control;
  ASSERT_TRUE(control.connected());
  const std::string started =
      control.Ask("start-process\t4\t\\Device\\HarddiskVolume1\\Windows\\notepad.exe\tnotepad.exe");
  const std::string pid = FieldOf(started, "pid");
  ASSERT_NE(pid, "") << started;
  // The host dies while it handles this write, so no answer is sent; Ask reports the ended
  // connection as "closed".
  EXPECT_EQ(control.Ask("write-file\t" + pid + "\tC:\\crash.txt\tx"), "closed");
  // Exit() turns death by a signal into 128 plus its number, so SIGABRT (6) gives 134. An orderly
  // unload would give 0 here.
  EXPECT_EQ(host.Exit(), 128 + SIGABRT);
  EXPECT_EQ(host.Line(), "kernel: bug check 0x000000E2 (0x0, 0x0, 0x0, 0x0)");
  // With the host dead the pipe is at its end, so Line() returns empty at once instead of waiting
  // for its time-out.
  EXPECT_EQ(host.Line(), "");  // nothing after it: no unload
}

// A control client that sends requests and never reads the answers is
// dropped; it never holds up another client.
TEST_F(KernelHostTest, AControlClientThatDoesNotReadItsAnswersHoldsUpNobody) {
  Host host("velta-testfilter");
  ASSERT_EQ(host.Line(), "tavsen-host: driver velta-testfilter loaded");
  Control greedy;
  ASSERT_TRUE(greedy.connected());
  // A bare socket is needed here, because Control::Ask waits for an answer to each request and
  // this client must leave them unread.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = ControlServer::DefaultPath().string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Far more answers than its socket holds.
  const std::string request = "counts";
  // MSG_DONTWAIT makes a full queue end the loop instead of blocking the test, and MSG_NOSIGNAL
  // turns a connection the host has dropped into an error instead of a SIGPIPE that would kill the
  // test process. Either way the loop may stop well before 20,000.
  for (int i = 0; i < 20'000; ++i) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
  }
  Control other;
  ASSERT_TRUE(other.connected());
  // If the flood held up the host, Ask would give "no answer" after 20 seconds and this prefix
  // check would fail.
  EXPECT_EQ(other.Ask("counts").substr(0, 3), "ok\t");
  ::close(fd);
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Exit(), 0);
}

TEST_F(KernelHostTest, LoadsAndUnloadsTheSensorDriver) {
  using namespace platform::registry;
  // These keys have to exist before the host starts: DriverEntry registers the filter during the
  // load and fails when the instance is missing, as ADriverWhoseEntryFailsIsNotStarted shows.
  const std::wstring service = L"SYSTEM\\CurrentControlSet\\Services\\tavsen";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, service, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(SetDwordValue(key, L"Type", 2), ERROR_SUCCESS);
  RegCloseKey(key);
  // The one key variable is reused for three handles, so each is closed before the next create
  // overwrites it.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, service + L"\\Instances", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(SetStringValue(key, L"DefaultInstance", L"Tavsen Instance"), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, service + L"\\Instances\\Tavsen Instance", 0,
                           KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(SetStringValue(key, L"Altitude", L"328700"), ERROR_SUCCESS);
  RegCloseKey(key);
  std::filesystem::create_directories(drive_c() / "Windows" / "System32");

  Host host("tavsen");
  ASSERT_EQ(host.Line(), "tavsen-host: driver tavsen loaded");
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Exit(), 0);
  EXPECT_EQ(host.Line(), "tavsen-host: driver tavsen unloaded");
}

// The loaded driver's WMI trace provider, enabled from this process: the
// driver's callback answers the enable with an event carrying the level and
// flags it was given, which the session's consumer here receives.
TEST_F(KernelHostTest, DriverTraceProviderIsBridgedToEtwSessions) {
  // The session and its consumer are running before the provider is enabled, so the event that the
  // driver writes from its enable callback has somewhere to go.
  const std::wstring name = L"Velta Driver Trace";
  TRACEHANDLE session = 0;
  ASSERT_EQ(etw::testing::StartSession(name, &session), ERROR_SUCCESS);
  etw::testing::RealTimeConsumer consumer(name);
  ASSERT_TRUE(consumer.Start());
  Host host("velta-testfilter");
  ASSERT_EQ(host.Line(), "tavsen-host: driver velta-testfilter loaded");

  constexpr GUID kTraceProvider{
      0x6d1c2b3a, 0x5e4f, 0x4a7b, {0x8c, 0x9d, 0x0e, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d}};
  // Control code 1 enables the provider, at level 4. The any-keyword is 64 bits wide with
  // something in both halves, so that the data check below can tell which part reaches the driver.
  ASSERT_EQ(EnableTraceEx2(session, &kTraceProvider, 1, 4, 0x9'00000012ull, 0, 5000, nullptr),
            ERROR_SUCCESS);
  // Events are counted by the process that wrote them, here the host. The pid has to be taken
  // while the host runs, since Exit() resets it to -1.
  ASSERT_TRUE(consumer.WaitForCount(static_cast<DWORD>(host.pid()), 1));
  const auto events = consumer.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].provider, kTraceProvider);
  EXPECT_EQ(events[0].level, 4);
  EXPECT_EQ(events[0].opcode, 1);
  // The driver sees the low 32 bits of the keyword as its flags: 0x9'00000012 becomes 0x00000012,
  // stored little-endian as 12 00 00 00. The 9 in the upper half is dropped.
  EXPECT_EQ(events[0].data, std::vector<std::uint8_t>({0x12, 0, 0, 0}));

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Exit(), 0);
  etw::testing::StopSession(name);
}

TEST_F(KernelHostTest, MalformedRequestsAreRefusedAndUnloadStopsTheHost) {
  Host host("VELTA-TESTFILTER");  // service names are case-insensitive
  // The driver is found whatever the case, but the host's lines repeat the name as it was given on
  // the command line.
  ASSERT_EQ(host.Line(), "tavsen-host: driver VELTA-TESTFILTER loaded");
  Control control;
  ASSERT_TRUE(control.connected());
  // (An empty packet reads like the end of the connection, so it ends it.)
  for (const char* request :
       {"start-process", "start-process\tx\ta\tb", "exit-process\t1", "write-file\t4\tC:\\a.txt",
        "delete-file\t4", "rename-file\t4\tC:\\a.txt", "unload\tnow", "reboot"}) {
    // All of these go over one connection, so a refused request must neither end the connection
    // nor stop the host. The list covers missing fields, a parent pid that is no number, a surplus
    // field after unload and an unknown verb.
    EXPECT_EQ(control.Ask(request), "error\tbad request") << request;
  }
  // The answer comes before the host goes down; Exit() then waits for the end, which is as orderly
  // as the one after SIGTERM.
  EXPECT_EQ(control.Ask("unload"), "ok");
  EXPECT_EQ(host.Exit(), 0);
  EXPECT_EQ(host.Line(), "tavsen-host: driver VELTA-TESTFILTER unloaded");
}

TEST_F(KernelHostTest, UnknownDriverFailsToStart) {
  Host host("no-such-driver");
  // The status is that of a name not found. The host exits with 1 and leaves no control socket, so
  // a client cannot mistake a failed start for a running host.
  EXPECT_EQ(host.Line(), "tavsen-host: driver no-such-driver failed to load: 0xC0000034");
  EXPECT_EQ(host.Exit(), 1);
  EXPECT_FALSE(std::filesystem::exists(ControlServer::DefaultPath()));
}

// Test-control requests as the host answers them, on a machine of this process.
class ControlRequestTest : public KernelHostTest {
 protected:
  void SetUp() override {
    KernelHostTest::SetUp();
    // A new Kernel for each test keeps counts, the version and injected failures from leaking into
    // the next one. It is made after the host root is set up and destroyed before that root is
    // torn down.
    kernel_ = std::make_unique<Kernel>();
  }
  void TearDown() override {
    kernel_.reset();
    KernelHostTest::TearDown();
  }
  // Calls the request handler directly, with no socket and no second process. Execute reports a
  // wish to unload through the flag; none of the requests sent this way may set it.
  static std::string Ask(const std::string& request) {
    bool unload = false;
    std::string answer = ControlServer::Execute(request, &unload);
    EXPECT_FALSE(unload);
    return answer;
  }
  std::unique_ptr<Kernel> kernel_;
};

TEST_F(ControlRequestTest, ProcessesThreadsAndImages) {
  // The first fields go by position: parent pid, image path and command line. The rest are
  // optional name=value fields; the value of env has an equals sign of its own.
  const std::string started = Ask(
      "start-process\t4\t\\Device\\HarddiskVolume1\\a.exe\ta.exe -x\tsession=2\twow64=1\tuid=1000"
      "\tdir=C:\\work\tenv=A=1");
  ASSERT_EQ(FieldOf(started, "status"), "0x00000000") << started;
  const std::string pid = FieldOf(started, "pid");
  PEPROCESS process = nullptr;
  ASSERT_EQ(PsLookupProcessByProcessId(KsimIdToHandle(std::stoul(pid)), &process), STATUS_SUCCESS);
  EXPECT_EQ(PsGetProcessSessionId(process), 2u);
  EXPECT_NE(PsGetProcessWow64Process(process), nullptr);
  // The lookup returned a referenced object. Without this release the references count checked at
  // the end of the test would not be 0.
  ObDereferenceObject(process);

  const std::string thread = Ask("create-thread\t" + pid + "\t4");
  EXPECT_EQ(FieldOf(thread, "status"), "0x00000000") << thread;
  EXPECT_EQ(FieldOf(Ask("exit-thread\t" + FieldOf(thread, "tid")), "status"), "0x00000000");
  // There is no process 99999, so no thread is made and the answer carries tid 0.
  EXPECT_EQ(FieldOf(Ask("create-thread\t99999"), "tid"), "0");
  EXPECT_EQ(
      FieldOf(Ask("load-image\t" + pid + "\t\\Device\\HarddiskVolume1\\b.dll\t0x10000000\t0x2000"),
              "status"),
      "0x00000000");
  // Where a 64-bit process maps its images, above 4 GB.
  EXPECT_EQ(FieldOf(Ask("load-image\t" + pid +
                        "\t\\Device\\HarddiskVolume1\\c.dll\t0x7FF800000000\t0x2000"),
                    "status"),
            "0x00000000");
  EXPECT_EQ(FieldOf(Ask("exit-process\t" + pid + "\t0"), "status"), "0x00000000");
  const std::string counts = Ask("counts\tSMAv");
  EXPECT_EQ(counts.substr(0, 3), "ok\t");
  // The process has exited and the reference taken above was given back, so anything other than 0
  // here is something that the requests themselves left behind.
  for (const char* field : {"references", "handles", "file-names", "pool"})
    EXPECT_EQ(FieldOf(counts, field), "0") << field << " in " << counts;
  EXPECT_NE(FieldOf(counts, "objects"), "0") << counts;  // the System process at least
}

// A host that changes keys for ever holds no more kernel objects for it: each
// change opens a key object that goes with its handle.
TEST_F(ControlRequestTest, RegistryChangesLeaveTheMachinesObjectsWhereTheyWere) {
  const std::string key = "\\Registry\\Machine\\Software\\Churn";
  // The key and its value are made before the count is taken, so the baseline already includes
  // whatever they cost.
  ASSERT_EQ(FieldOf(Ask("create-key\t4\t" + key), "status"), "0x00000000");
  ASSERT_EQ(FieldOf(Ask("set-value\t4\t" + key + "\tV\t4\t2A000000"), "status"), "0x00000000");
  const std::string objects = FieldOf(Ask("counts"), "objects");
  // Each round ends in the state it began with: the child is created, renamed and deleted under
  // its new name, and the value is set, deleted and set again. One object kept per change would
  // show up as hundreds over 100 rounds.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(FieldOf(Ask("create-key\t4\t" + key + "\\Child"), "status"), "0x00000000");
    ASSERT_EQ(FieldOf(Ask("rename-key\t4\t" + key + "\\Child\tMoved"), "status"), "0x00000000");
    ASSERT_EQ(FieldOf(Ask("delete-key\t4\t" + key + "\\Moved"), "status"), "0x00000000");
    ASSERT_EQ(FieldOf(Ask("set-value\t4\t" + key + "\tV\t4\t2A000000"), "status"), "0x00000000");
    ASSERT_EQ(FieldOf(Ask("delete-value\t4\t" + key + "\tV"), "status"), "0x00000000");
    ASSERT_EQ(FieldOf(Ask("set-value\t4\t" + key + "\tV\t4\t2A000000"), "status"), "0x00000000");
  }
  const std::string counts = Ask("counts");
  EXPECT_EQ(FieldOf(counts, "objects"), objects) << counts;
  EXPECT_EQ(FieldOf(counts, "handles"), "0") << counts;
}

// With no device registered for it, a shutdown reaches nobody.
TEST_F(ControlRequestTest, AShutdownWithoutRegisteredDevicesDeliversNothing) {
  EXPECT_EQ(Ask("shutdown"), "ok\tdelivered=");
}

TEST_F(ControlRequestTest, RegistryLogonsFilesAndFailures) {
  const std::string key = "\\Registry\\Machine\\Software\\Tst";
  const std::string created = Ask("create-key\t4\t" + key);
  EXPECT_EQ(FieldOf(created, "status"), "0x00000000") << created;
  // Disposition 1 means that the key was created and 2 that an existing one was opened, so the
  // same request gives 1 and then 2.
  EXPECT_EQ(FieldOf(created, "disposition"), "1");
  EXPECT_EQ(FieldOf(Ask("create-key\t4\t" + key), "disposition"), "2");
  // Type 4 is REG_DWORD and the data is given as hex bytes in memory order: 2A000000 is 2A 00 00
  // 00, the number 42.
  EXPECT_EQ(FieldOf(Ask("set-value\t4\t" + key + "\tV\t4\t2A000000"), "status"), "0x00000000");
  EXPECT_EQ(FieldOf(Ask("delete-value\t4\t" + key + "\tV"), "status"), "0x00000000");
  EXPECT_EQ(FieldOf(Ask("delete-value\t4\t" + key + "\tV"), "status"), "0xC0000034");
  EXPECT_EQ(FieldOf(Ask("delete-key\t4\t" + key), "status"), "0x00000000");

  const std::string logon = Ask("add-logon\t2\tbob");
  const std::string luid = FieldOf(logon, "luid");
  ASSERT_NE(luid.find(':'), std::string::npos) << logon;
  // The luid is handed back exactly as add-logon printed it, with its colon. Ending a logon that
  // is already gone is no error; it reports 0 ended.
  EXPECT_EQ(Ask("end-logon\t" + luid), "ok\tended=1");
  EXPECT_EQ(Ask("end-logon\t" + luid), "ok\tended=0");

  ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\d"), ERROR_SUCCESS);
  EXPECT_EQ(FieldOf(Ask("write-file\t4\tC:\\d\\f.txt\tx"), "status"), "0x00000000");
  EXPECT_EQ(FieldOf(Ask("set-file-times\t4\tC:\\d\\f.txt\t132000000000000000"), "status"),
            "0x00000000");
  EXPECT_EQ(FieldOf(Ask("map-file\t4\tC:\\d\\f.txt\t0x10"), "status"), "0x00000000");

  // The injected status stays in force until a status of 0 clears it. The same create-key fails in
  // between and succeeds afterwards, which shows that the failure came from the injection and not
  // from the key.
  EXPECT_EQ(Ask("fail-routine\tZwCreateKey\t0xC0000022"), "ok");
  EXPECT_EQ(FieldOf(Ask("create-key\t4\t" + key), "status"), "0xC0000022");
  EXPECT_EQ(Ask("fail-routine\tZwCreateKey\t0"), "ok");
  EXPECT_EQ(FieldOf(Ask("create-key\t4\t" + key), "status"), "0x00000000");
  EXPECT_EQ(Ask("routine-available\tFltCreateFileEx\t0"), "ok");
  // A routine marked as not available is resolved to null, which is what a driver sees when it
  // probes for a function that its system lacks.
  EXPECT_EQ(FltGetRoutineAddress("FltCreateFileEx"), nullptr);
  EXPECT_EQ(Ask("fail-next-name-query"), "ok");
}

TEST_F(ControlRequestTest, SetsTheKernelsVersion) {
  EXPECT_EQ(Ask("set-version\t6\t1\t7601\t1\tService Pack 1"), "ok");
  KernelVersion version = Kernel::Current().version();
  EXPECT_EQ(version.major, 6u);
  EXPECT_EQ(version.minor, 1u);
  EXPECT_EQ(version.build, 7601u);
  EXPECT_EQ(version.servicePackMajor, 1u);
  EXPECT_EQ(version.csdVersion, u"Service Pack 1");
  // The service pack fields may be left out, and then they are reset to 0 and an empty string;
  // Service Pack 1 from the request before does not carry over.
  EXPECT_EQ(Ask("set-version\t5\t1\t2600"), "ok");
  version = Kernel::Current().version();
  EXPECT_EQ(version.build, 2600u);
  EXPECT_EQ(version.servicePackMajor, 0u);
  EXPECT_EQ(version.csdVersion, u"");
  // The build number is required. In the next request the service pack of 70000 is refused, being
  // larger than the 65535 that 16 bits can hold.
  EXPECT_EQ(Ask("set-version\t5\t1"), "error\tbad request");
  EXPECT_EQ(Ask("set-version\t5\t1\t2600\t70000\tx"), "error\tbad request");
  EXPECT_EQ(Kernel::Current().version().build, 2600u);
}

TEST_F(ControlRequestTest, MalformedRequestsAreRefused) {
  // Value data must be whole hex bytes, so "0" (half a byte) and "zz" both fail. Options must be
  // known and in range, a luid needs its colon, and a load-image needs its size. The empty request
  // can be tested here because no socket is involved.
  for (const char* request :
       {"set-value\t4\tk\tn\t4\t0", "set-value\t4\tk\tn\t4\tzz", "start-process\t4\ta\tb\tbogus",
        "start-process\t4\ta\tb\twow64=2", "counts\tTOOLONG", "end-logon\t12", "create-thread",
        "load-image\t4\tx\t1", "fail-routine\tX\tnope", "shutdown\tnow", ""}) {
    EXPECT_EQ(Ask(request), "error\tbad request") << request;
  }
}

// FilterLoad and FilterUnload run the driver service in the kernel host
// through the service manager.
class FilterLoadTest : public KernelHostTest {
 protected:
  void SetUp() override {
    KernelHostTest::SetUp();
    // The service manager looks for the host program in this folder, so it has to be set before a
    // test starts a service.
    scm::testing::SetProgramDir(std::filesystem::path(TAVSEN_HOST_PATH).parent_path());
    scm::ScManager manager;
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
              ERROR_SUCCESS);
    scm::QueryServiceConfigW config;
    config.dwServiceType = scm::SERVICE_FILE_SYSTEM_DRIVER;
    config.lpBinaryPathName = L"System32\\drivers\\velta-testfilter.sys";
    ASSERT_EQ(scm::CreateService(manager, L"velta-testfilter", config), ERROR_SUCCESS);
    // FilterLoad and FilterUnload are refused unless the privilege is enabled in the token. The
    // setting belongs to the whole process, so TearDown turns it off again.
    ASSERT_TRUE(SetLoadDriverPrivilege(true));
  }
  void TearDown() override {
    SetLoadDriverPrivilege(false);
    // Services are stopped while the host root still exists, so a host that a test left running is
    // gone before its folders are.
    scm::testing::StopAllServices();
    scm::testing::SetProgramDir({});
    KernelHostTest::TearDown();
  }
};

TEST_F(FilterLoadTest, LoadsAndUnloadsTheDriverThroughItsService) {
  using platform::fltuser::FilterLoad;
  using platform::fltuser::FilterUnload;
  // HRESULT_FROM_WIN32 puts the Win32 code under 0x80070000: ERROR_SERVICE_NOT_ACTIVE is 1062
  // (0x426), so this is 0x80070426.
  EXPECT_EQ(FilterUnload(L"velta-testfilter"), HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE));
  // The start returns once DriverEntry has run: the port and the control
  // socket are there at once.
  ASSERT_EQ(FilterLoad(L"velta-testfilter"), S_OK);
  EXPECT_TRUE(Control().connected());
  EXPECT_EQ(FilterLoad(L"velta-testfilter"), HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING));

  HANDLE port = nullptr;
  ASSERT_EQ(platform::fltuser::FilterConnectCommunicationPort(L"\\VeltaTestPort", 0, nullptr, 0,
                                                              nullptr, &port),
            S_OK);
  platform::CloseHandle(port);

  // The unload returns after the host has cleaned up, so the socket can be checked at once,
  // without a retry loop.
  ASSERT_EQ(FilterUnload(L"velta-testfilter"), S_OK);
  // The host removed its control socket on the way out.
  EXPECT_FALSE(std::filesystem::exists(ControlServer::DefaultPath()));
  EXPECT_EQ(FilterUnload(L"velta-testfilter"), HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE));
}

TEST_F(FilterLoadTest, LoadAndUnloadNeedTheLoadDriverPrivilegeEnabled) {
  using platform::fltuser::FilterLoad;
  using platform::fltuser::FilterUnload;
  const HRESULT notHeld = HRESULT_FROM_WIN32(ERROR_PRIVILEGE_NOT_HELD);
  // Held but not enabled.
  ASSERT_TRUE(SetLoadDriverPrivilege(false));
  EXPECT_EQ(FilterLoad(L"velta-testfilter"), notHeld);
  // The privilege is checked before the name is looked up: an unknown filter gives the same error
  // here, whereas UnknownFilterIsNotLoaded, with the privilege enabled, gets the service error.
  EXPECT_EQ(FilterLoad(L"no-such-filter"), notHeld);
  EXPECT_EQ(FilterUnload(L"velta-testfilter"), notHeld);
  // A plain user does not hold it at all.
  platform::security::testing::SetCurrentProcessIdentity(
      platform::security::Identity{1000, 1000, {}, 0});
  // Enabling a privilege that the token lacks changes nothing, and SetLoadDriverPrivilege reports
  // this as false through notAll.
  EXPECT_FALSE(SetLoadDriverPrivilege(true));
  EXPECT_EQ(FilterLoad(L"velta-testfilter"), notHeld);
  // Puts the process's real identity back, since the override would otherwise still apply in
  // TearDown and in later tests.
  platform::security::testing::SetCurrentProcessIdentity(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(ControlServer::DefaultPath()));
}

// A driver whose entry fails is not started: the start gives the entry's
// status as Windows gives it, and the service reads stopped with that code.
TEST_F(FilterLoadTest, ADriverWhoseEntryFailsIsNotStarted) {
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
            ERROR_SUCCESS);
  scm::QueryServiceConfigW config;
  config.dwServiceType = scm::SERVICE_FILE_SYSTEM_DRIVER;
  config.lpBinaryPathName = L"System32\\drivers\\no-such-driver.sys";
  ASSERT_EQ(scm::CreateService(manager, L"no-such-driver", config), ERROR_SUCCESS);
  // The host knows no such driver: STATUS_OBJECT_NAME_NOT_FOUND.
  EXPECT_EQ(platform::fltuser::FilterLoad(L"no-such-driver"),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  scm::ScService service;
  ASSERT_EQ(scm::OpenService(manager, L"no-such-driver", scm::SERVICE_QUERY_STATUS, &service),
            ERROR_SUCCESS);
  scm::ServiceStatus status;
  ASSERT_EQ(scm::QueryServiceStatus(service, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, scm::SERVICE_STOPPED);
  // The entry's 0xC0000034 is mapped to the Win32 code ERROR_FILE_NOT_FOUND (2). The service keeps
  // the plain 2, while FilterLoad returned it as 0x80070002.
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(std::filesystem::exists(ControlServer::DefaultPath()));
  // The sensor driver without its filter instance: its DriverEntry runs and
  // fails registering the filter (STATUS_OBJECT_NAME_NOT_FOUND).
  config.lpBinaryPathName = L"System32\\drivers\\tavsen.sys";
  ASSERT_EQ(scm::CreateService(manager, L"tavsen", config), ERROR_SUCCESS);
  // The system folder is provided so that the missing instance is the one thing that differs from
  // the sensor driver's successful load in LoadsAndUnloadsTheSensorDriver.
  std::filesystem::create_directories(drive_c() / "Windows" / "System32");
  EXPECT_EQ(platform::fltuser::FilterLoad(L"tavsen"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(scm::OpenService(manager, L"tavsen", scm::SERVICE_QUERY_STATUS, &service),
            ERROR_SUCCESS);
  ASSERT_EQ(scm::QueryServiceStatus(service, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, scm::SERVICE_STOPPED);
  EXPECT_FALSE(std::filesystem::exists(ControlServer::DefaultPath()));
  // A driver that loads afterwards is not disturbed by the failed start.
  ASSERT_EQ(platform::fltuser::FilterLoad(L"velta-testfilter"), S_OK);
  EXPECT_TRUE(Control().connected());
}

TEST_F(FilterLoadTest, UnknownFilterIsNotLoaded) {
  // No service has this name, so nothing is started: the code is 1060 (0x424), giving 0x80070424.
  // An empty name is an invalid parameter instead.
  EXPECT_EQ(platform::fltuser::FilterLoad(L"no-such-filter"),
            HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(platform::fltuser::FilterLoad(L""), HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace platform::kernel
