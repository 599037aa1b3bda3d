// The capture driver's stand-in as a service: its queue entries, the run
// folder it never leaves, and the program velta-capture started and stopped
// through the service manager.
#include "platform/wfp/capture/capture_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/base/testing/host_root_test.h"
#include "platform/etw/tests/etw_fixture.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/wfp/capture/capture_test_control.h"

namespace platform::wfp::capture {
namespace {

const std::filesystem::path kRecordings = CAPTURE_TEST_DATA;

TEST(CaptureQueue, AnEntryWrittenByHandIsRead) {
  const std::optional<QueueEntry> entry = ParseQueueEntry(
      "capture web.pcapng\n"
      "flow tcp 10.0.0.1 40000 7 4103 \\Device\\HarddiskVolume1\\Program Files\\Web.exe\n"
      "listen udp fe80::1 5353 4 4\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->capture, "web.pcapng");
  ASSERT_EQ(entry->side.size(), 2u);
  const SideEntry& flow = entry->side[0];
  EXPECT_FALSE(flow.listen);
  EXPECT_EQ(flow.ip_version, 4);
  EXPECT_EQ(flow.endpoint, (LocalEndpoint{kProtocolTcp, {10, 0, 0, 1}, 40000}));
  EXPECT_EQ(flow.owner.pid, 7u);
  EXPECT_EQ(flow.owner.unique_pid, 4103u);
  EXPECT_EQ(flow.owner.image, L"\\Device\\HarddiskVolume1\\Program Files\\Web.exe");
  const SideEntry& listen = entry->side[1];
  EXPECT_TRUE(listen.listen);
  EXPECT_EQ(listen.ip_version, 6);
  EXPECT_EQ(listen.endpoint.address[0], 0xfe);
  EXPECT_EQ(listen.endpoint.address[15], 1);
  EXPECT_TRUE(listen.owner.image.empty()) << "a process without an image";
  EXPECT_EQ(ParseQueueEntry(FormatQueueEntry(*entry))->side[0].owner.image, flow.owner.image);
}

TEST(CaptureQueue, RefusesEntriesNotOfTheForm) {
  std::string many = "capture x.pcap\n";
  for (std::size_t i = 0; i <= kMaxSideEntries; ++i) many += "flow tcp 1.2.3.4 1 1 1\n";
  const std::string cases[] = {
      "",
      "flow tcp 10.0.0.1 40000 7 7\n",  // no recording
      "capture a.pcap\ncapture b.pcap\n",
      "capture a.pcap",  // the line does not end
      "capture a.pcap\nroute tcp 10.0.0.1 1 1 1\n",
      "capture a.pcap\nflow icmp 10.0.0.1 1 1 1\n",
      "capture a.pcap\nflow tcp 10.0.0.300 1 1 1\n",
      "capture a.pcap\nflow tcp 10.0.0.1 65536 1 1\n",
      "capture a.pcap\nflow tcp 10.0.0.1 80 -1 1\n",
      "capture a.pcap\nflow tcp 10.0.0.1 80 1\n",
      "capture a.pcap\nflow tcp 10.0.0.1 80 1 1 \xff\xfe\n",  // not UTF-8
      many,
      "capture " + std::string(kMaxEntryBytes, 'a') + "\n",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(ParseQueueEntry(text)) << text.substr(0, 60);
  }
  EXPECT_EQ(ParseReplayResult("rc=0 packets=8 ignored=0 malformed=1 events=6\n")->events, 6u);
  EXPECT_FALSE(ParseReplayResult("rc=0 packets=8\n"));
}

class CaptureRunFolder : public platform::testing::HostRootTest {};

// Outside input names the recording: only a regular file of the run folder
// itself is opened, never one a name or a link leads elsewhere.
TEST_F(CaptureRunFolder, OnlyItsOwnRegularFilesAreOpened) {
  ASSERT_TRUE(CreateCaptureRunDir());
  struct stat st {};
  ASSERT_EQ(::stat(CaptureRunDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(CaptureQueueDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::filesystem::path outside = host_root() / "outside.pcap";
  std::filesystem::copy_file(kRecordings / "ethernet.pcap", outside);
  std::filesystem::copy_file(kRecordings / "ethernet.pcap", CaptureRunDir() / "inside.pcap");
  std::filesystem::create_symlink(outside, CaptureRunDir() / "link.pcap");
  std::filesystem::create_directory(CaptureRunDir() / "sub");
  std::filesystem::copy_file(kRecordings / "ethernet.pcap", CaptureRunDir() / "sub" / "deep.pcap");
  struct Case {
    std::string name;
    DWORD expected;
  };
  const Case cases[] = {
      {"inside.pcap", ERROR_SUCCESS},
      {"missing.pcap", ERROR_FILE_NOT_FOUND},
      {"link.pcap", ERROR_ACCESS_DENIED},
      {"../../outside.pcap", ERROR_ACCESS_DENIED},
      {outside.string(), ERROR_ACCESS_DENIED},
      {"sub/deep.pcap", ERROR_ACCESS_DENIED},
      {"sub\\deep.pcap", ERROR_ACCESS_DENIED},
      {"sub", ERROR_ACCESS_DENIED},
      {"..", ERROR_ACCESS_DENIED},
      {".", ERROR_ACCESS_DENIED},
      {"", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    int fd = -1;
    EXPECT_EQ(OpenQueuedCapture(c.name, &fd), c.expected) << c.name;
    if (fd >= 0) ::close(fd);
  }
}

// The program of the driver service, started through the service manager
// as hostctl registers it, with a real-time session reading its provider.
class CaptureServiceTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(RegisterCaptureService(), 0u);
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager_), 0u);
    ASSERT_EQ(scm::OpenService(manager_, kCaptureServiceName, scm::SERVICE_ALL_ACCESS, &service_),
              0u);
  }
  void TearDown() override {
    scm::testing::StopAllServices();
    HostRootTest::TearDown();
  }
  DWORD State() {
    scm::ServiceStatus status;
    EXPECT_EQ(scm::QueryServiceStatus(service_, &status), 0u);
    return status.dwCurrentState;
  }
  scm::ScManager manager_;
  scm::ScService service_;
};

TEST_F(CaptureServiceTest, RunsAsTheDriverServiceAndServesItsQueueUntilStopped) {
  scm::QueryServiceConfigW config;
  ASSERT_EQ(scm::QueryServiceConfig(service_, &config), 0u);
  EXPECT_EQ(config.dwServiceType, scm::SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(config.dwStartType, scm::SERVICE_DEMAND_START);
  EXPECT_EQ(config.lpBinaryPathName, L"System32\\drivers\\qvncap.sys");
  // A second registration keeps the one service.
  EXPECT_EQ(RegisterCaptureService(), 0u);

  // Queued before the start: served once it runs.
  const std::string early = test::QueueCapture(kRecordings / "ethernet.pcap");
  ASSERT_EQ(scm::StartService(service_), 0u);
  EXPECT_EQ(State(), scm::SERVICE_RUNNING);
  std::optional<ReplayResult> replayed = test::WaitForReplay(early);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->rc, 0u);
  EXPECT_EQ(replayed->counters.packets, 8u);
  EXPECT_EQ(replayed->counters.malformed, 1u);
  // No callout of the driver's is registered: nothing is reported.
  EXPECT_EQ(replayed->events, 0u);
  // The recording went with its entry.
  for (const auto& file : std::filesystem::directory_iterator(CaptureRunDir()))
    EXPECT_EQ(file.path().filename(), "queue");

  // Entries that name what they should not are answered, never followed.
  const std::filesystem::path outside = host_root() / "outside.pcap";
  std::filesystem::copy_file(kRecordings / "ethernet.pcap", outside);
  struct Case {
    std::string text;
    DWORD expected;
  };
  const Case cases[] = {
      {"capture ../../outside.pcap\n", ERROR_ACCESS_DENIED},
      {"capture " + outside.string() + "\n", ERROR_ACCESS_DENIED},
      {"capture missing.pcap\n", ERROR_FILE_NOT_FOUND},
      {"capture queue\n", ERROR_ACCESS_DENIED},  // a folder, not a recording
      {"nonsense\n", ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    replayed = test::WaitForReplay(test::QueueEntryText(c.text));
    ASSERT_TRUE(replayed) << c.text;
    EXPECT_EQ(replayed->rc, c.expected) << c.text;
    EXPECT_EQ(replayed->counters.packets, 0u) << c.text;
  }
  EXPECT_TRUE(std::filesystem::exists(outside)) << "only the folder's own recordings go";
  EXPECT_TRUE(std::filesystem::is_directory(CaptureQueueDir()));

  scm::ServiceStatus status;
  ASSERT_EQ(scm::ControlService(service_, scm::SERVICE_CONTROL_STOP, &status), 0u);
  EXPECT_EQ(status.dwCurrentState, scm::SERVICE_STOPPED);
  // After the stop nothing serves the queue.
  const std::string late = test::QueueCapture(kRecordings / "ethernet.pcap");
  EXPECT_TRUE(test::Queued(late));
}

}  // namespace
}  // namespace platform::wfp::capture

namespace platform::wfp::capture {
namespace {

// The service ends with the run folder it serves (its host root taken away).
TEST_F(CaptureServiceTest, EndsWhenItsRunFolderGoes) {
  ASSERT_EQ(scm::StartService(service_), 0u);
  ASSERT_EQ(State(), scm::SERVICE_RUNNING);
  std::filesystem::remove_all(CaptureRunDir());
  EXPECT_TRUE(scm::testing::WaitForServiceState(kCaptureServiceName, scm::SERVICE_STOPPED));
}

}  // namespace
}  // namespace platform::wfp::capture
