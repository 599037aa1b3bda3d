#include "velta/broker/office_antivirus_publisher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/text/codecs.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/ipc/named_pipe.h"
#include "velta/broker/office_antivirus_report.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/tests/sensor_process_fakes.h"

namespace VELTA::BL {
namespace {

using platform::testing::WaitUntil;
using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

constexpr std::uint64_t kStart = 133000000000000000ull;
constexpr std::uint32_t kPid = 4321;

ProcessPtr MakeProcess(std::uint32_t pid, std::uint64_t start) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, 77, L"C:\\Program Files\\Office\\WINWORD.EXE", L"S-1-5-18",
      std::vector<std::uint8_t>(16, 0xAB), std::vector<std::uint8_t>(32, 2), L"winword", start, 0,
      std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 4, 0, L"", L"", std::vector<std::uint8_t>{}, 0,
      0, L"", L"", std::vector<std::uint8_t>{}, L"");
}

std::string Base64(const std::string& text) {
  return cctool::text::Base64Encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A report as the provider library writes it.
std::string Report(const std::string& path, const std::string& url = "https://example.test/f",
                   std::uint32_t pid = kPid, std::uint64_t create_time = kStart + 10) {
  return "{\"DownloadPath\":\"" + Base64(path) + "\",\"DownloadUrl\":\"" + Base64(url) +
         "\",\"AppName\":\"WINWORD.EXE\",\"PID\":" + std::to_string(pid) +
         ",\"Session\":1,\"ImagePath\":\"C:\\\\Program Files\\\\Office\\\\WINWORD.EXE\""
         ",\"CreateTime\":" +
         std::to_string(create_time) + "}";
}

class FakeSensor : public testing::StubSensor {
 public:
  ProcessPtr QueryProcessInformation(DWORD) override { return answer; }
  ProcessPtr answer;
};

class TestContext : public OfficeAntivirusContext {
 public:
  explicit TestContext(std::wstring folder) : folder_(std::move(folder)) {}
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  Kernel::ISensorProcess* Sensor() override { return &sensor; }
  unsigned ResolveTimerMs() override { return 0; }  // the test drives the unresolved step
  unsigned ExtractRetryMs() override { return 10; }
  std::wstring ServiceFolder() override { return folder_; }

  telemetry::broker::RecordingEventProcessor broker;
  system_audit::runtime_process_cache cache;
  FakeSensor sensor;

 private:
  std::wstring folder_;
};

Settings::AutoStartEntriesNotificationSettings Section27(bool enable) {
  Settings::AutoStartEntriesNotificationSettings settings;
  settings.Enable.Local = enable;
  return settings;
}

class OfficeAntivirusTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    udex_log();  // taken before the captures, which taking it would drop
    std::filesystem::create_directories(drive_c() / "Service");
    std::filesystem::create_directories(drive_c() / "Windows" / "apppatch" / "apppatch64");
    std::filesystem::create_directories(drive_c() / "Users" / "u" / "Downloads");
    setenv("SystemRoot", "C:\\Windows", 1);
    context_ = std::make_unique<TestContext>(L"C:\\Service\\");
  }
  void TearDown() override {
    context_.reset();
    HostRootTest::TearDown();
  }
  // A downloaded file under C:\Users\u\Downloads; its Windows path.
  std::string Download(const std::string& name, const std::string& bytes) {
    std::ofstream(drive_c() / "Users" / "u" / "Downloads" / name, std::ios::binary) << bytes;
    return "C:\\Users\\u\\Downloads\\" + name;
  }
  void Publish(OfficeAntivirusPublisher& publisher, const std::string& report) {
    publisher.PublishMessage(std::vector<std::uint8_t>(report.begin(), report.end()));
  }
  // The Python client writing these messages to the pipe in another process;
  // its one line of output.
  std::string SendThroughPipe(const std::vector<std::string>& messages) {
    std::vector<std::string> args = {"/usr/bin/python3", ClientScript(),
                                     platform::ipc::PipeSocketPath(kOfficeAntivirusPipe)->string()};
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto file = host_root() / ("message" + std::to_string(i));
      std::ofstream(file, std::ios::binary) << messages[i];
      args.push_back(file.string());
    }
    platform::testing::ChildProcess client(args, true);
    auto line = client.ReadLine(std::chrono::seconds(20));
    client.Stop();
    return line.value_or("<nothing>");
  }
  static std::string ClientScript() {
    const char* data = std::getenv("VELTA_TEST_DATA");
    return std::string(data ? data : "velta/broker/tests/data") + "/oav_client.py";
  }

  std::unique_ptr<TestContext> context_;
};

TEST(DownloadFileTypeTest, HeadersThenThePeTypeThenTheNamesDecide) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes mz = {'M', 'Z', 0x90, 0};
  const Bytes zip = {0x50, 0x4B, 0x03, 0x04};
  const Bytes macho = {0xCF, 0xFA, 0xED, 0xFE};
  const Bytes text = {'t', 'e', 'x', 't'};
  struct Case {
    Bytes header;
    std::uint32_t pe_type;
    const wchar_t* path;
    const wchar_t* url;
    std::uint32_t type;
  };
  const Case cases[] = {
      {mz, 0, L"C:\\d\\readme.txt", L"", 1},
      {zip, 0, L"C:\\d\\a.docx", L"", 2},
      {macho, 0, L"C:\\d\\tool", L"", 3},
      {text, 0x10000, L"C:\\d\\a.bin", L"", 1},
      {{}, 0, L"C:\\d\\x.PS1", L"", 6},
      {text, 0, L"C:\\d\\x.ps1", L"", 6},
      {{}, 0, L"C:\\d\\setup.exe", L"", 1},
      {{}, 0, L"C:\\d\\image.dmg", L"", 4},
      {{}, 0, L"C:\\d\\wpad.dat", L"", 5},
      {{}, 0, L"C:\\d\\proxy", L"http://x/Wpad.Dat", 5},
      {{}, 0, L"C:\\d\\run.cmd", L"", 7},
      {{}, 0, L"C:\\d\\build.csproj", L"", 7},
      {{'M'}, 0, L"C:\\d\\short.txt", L"", 0},
      {{}, 0, L"C:\\d\\..", L"", 0},
      {{}, 0, L"C:\\d\\archive.tar", L"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownloadFileType(c.header, c.pe_type, c.path, c.url), c.type)
        << platform::WideToUtf8(c.path);
  }
}

TEST(OfficeAntivirusReportTest, EveryKeyMustBeThereOfItsKindAndThePathLocal) {
  const std::string good = Report("C:\\Users\\u\\Downloads\\a.txt");
  EXPECT_EQ(ParseOfficeAntivirusReport(good).download_path, L"C:\\Users\\u\\Downloads\\a.txt");
  const std::string too_long_url(kMaxDownloadUrl + 1, 'u');
  const std::string refused[] = {
      "not json",
      "[1,2]",
      "{\"DownloadPath\":\"" + Base64("C:\\a") + "\"}",                     // keys missing
      Report("\\\\server\\share\\a.exe"),                                  // UNC
      Report("\\\\?\\C:\\a.exe"),                                          // long-path form
      Report("\\\\.\\PhysicalDrive0"),                                     // device
      Report("Downloads\\a.exe"),                                          // relative
      Report("C:a.exe"),                                                   // drive-relative
      Report("C:\\Users\\..\\Windows\\a.exe"),                             // climbs out
      Report("C:\\Users\\u\\a.exe:stream"),                                // a stream
      Report("C:\\d\\a.exe", too_long_url),
      "{\"DownloadPath\":\"!!!\",\"DownloadUrl\":\"\",\"AppName\":\"a\",\"PID\":1,"
      "\"Session\":1,\"ImagePath\":\"a\",\"CreateTime\":1}",              // not Base64
      "{\"DownloadPath\":\"" + Base64("C:\\d\\a") + "\",\"DownloadUrl\":\"\",\"AppName\":1,"
      "\"PID\":1,\"Session\":1,\"ImagePath\":\"a\",\"CreateTime\":1}",     // AppName a number
      "{\"DownloadPath\":\"" + Base64("C:\\d\\a") + "\",\"DownloadUrl\":\"\",\"AppName\":\"a\","
      "\"PID\":\"1\",\"Session\":1,\"ImagePath\":\"a\",\"CreateTime\":1}", // PID a text
      Report(std::string("C:\\d\\\xff\xfe.exe")),                          // not UTF-8
  };
  for (const std::string& report : refused) {
    EXPECT_THROW(ParseOfficeAntivirusReport(report), std::runtime_error) << report;
  }
}

TEST_F(OfficeAntivirusTest, AReportForACachedProcessBecomesAFileDownloadWithHashesAndItsType) {
  context_->cache.add(MakeProcess(kPid, kStart));
  OfficeAntivirusPublisher publisher(*context_);
  publisher.Configure(Section27(true));
  ASSERT_TRUE(publisher.serving());
  const std::string path = Download("readme.txt", "MZ\x90\x01 not really text");
  EXPECT_EQ(SendThroughPipe({Report(path, "https://example.test/readme.txt")}), "sent");
  ASSERT_TRUE(WaitUntil([&] { return context_->broker.Count() == 1; }));
  const auto downloads = context_->broker.Of<Messages::FileDownload>();
  ASSERT_EQ(downloads.size(), 1u);
  const auto& message = *downloads[0];
  EXPECT_EQ(message.process()->unique_pid(), 77u);
  EXPECT_EQ(message.download().DownloadPath, platform::Utf8ToWide(path));
  EXPECT_EQ(message.download().DownloadUrl, L"https://example.test/readme.txt");
  EXPECT_EQ(message.download().FileType, 1u);
  EXPECT_GT(message.download().ReceiveTime, 0);
  EXPECT_EQ(message.image().image_hash_md5().size(), 16u);
  EXPECT_EQ(message.image().image_hash_sha256().size(), 32u);
  EXPECT_EQ(message.image().downloader_image_path(), L"C:\\Program Files\\Office\\WINWORD.EXE");
  EXPECT_EQ(message.image().downloader_image_md5(), std::vector<std::uint8_t>(16, 0xAB));
}

TEST_F(OfficeAntivirusTest, AProcessTheCacheLearnsLaterIsPublishedByTheUnresolvedStep) {
  logging::testing::ScopedCapture capture("udex");
  OfficeAntivirusPublisher publisher(*context_);
  Publish(publisher, Report(Download("x.PS1", "Write-Host hi")));
  EXPECT_EQ(publisher.unresolved(), 1u);
  EXPECT_EQ(context_->broker.Count(), 0u);
  EXPECT_EQ(capture->Count("File downloading message delayed: process not found pid=4321"), 1u);

  publisher.ResolveUnresolved();  // still unknown: kept
  EXPECT_EQ(publisher.unresolved(), 1u);
  EXPECT_EQ(capture->Count("Unresolved File downloading message result: target process was not "
                           "found"),
            1u);

  context_->cache.add(MakeProcess(kPid, kStart));  // the cache learns it
  publisher.ResolveUnresolved();
  EXPECT_EQ(publisher.unresolved(), 0u);
  ASSERT_EQ(context_->broker.Count(), 1u);
  EXPECT_EQ(capture->Count("FileDownload(Resolved):\r\n"), 1u);
  const auto downloads = context_->broker.Of<Messages::FileDownload>();
  EXPECT_EQ(downloads[0]->process()->unique_pid(), 77u);
  EXPECT_EQ(downloads[0]->download().FileType, 6u);
}

TEST_F(OfficeAntivirusTest, ADriverProcessStartedAfterTheReportedTimeIsNeverTakenForIt) {
  context_->sensor.answer = MakeProcess(kPid, kStart + 1000);  // a later process with the pid
  OfficeAntivirusPublisher publisher(*context_);
  Publish(publisher, Report(Download("setup.exe", "")));
  EXPECT_EQ(publisher.unresolved(), 1u);
  publisher.ResolveUnresolved();
  EXPECT_EQ(publisher.unresolved(), 1u);
  EXPECT_EQ(context_->broker.Count(), 0u);

  context_->sensor.answer = MakeProcess(kPid, kStart);  // the driver knows the right one
  publisher.ResolveUnresolved();
  ASSERT_EQ(context_->broker.Count(), 1u);
  EXPECT_EQ(context_->broker.Of<Messages::FileDownload>()[0]->download().FileType, 1u);
}

TEST_F(OfficeAntivirusTest, OnlyRegularFilesAreHashedAndTheUnresolvedQueueKeepsItsNewest10000) {
  logging::testing::ScopedCapture capture("udex");
  context_->cache.add(MakeProcess(kPid, kStart));
  OfficeAntivirusPublisher publisher(*context_);
  std::filesystem::create_directories(drive_c() / "Users" / "u" / "Downloads" / "folder.exe");
  Publish(publisher, Report("C:\\Users\\u\\Downloads\\folder.exe"));
  ASSERT_EQ(context_->broker.Count(), 1u);
  const auto download = context_->broker.Of<Messages::FileDownload>()[0];
  EXPECT_TRUE(download->image().image_hash_sha256().empty());
  EXPECT_EQ(download->download().FileType, 1u);  // by its name
  EXPECT_EQ(capture->Count("' is not a regular file"), 1u);

  const std::string unknown = Report("C:\\Users\\u\\Downloads\\gone.bin", "u", kPid + 1);
  for (std::size_t i = 0; i <= kUnresolvedLimit; ++i) Publish(publisher, unknown);
  EXPECT_EQ(publisher.unresolved(), kUnresolvedLimit);
  EXPECT_EQ(capture->Count("Unresolved file downloads full: dropped pid=4322"), 1u);
}

TEST_F(OfficeAntivirusTest, TogglingEnableStopsAndStartsThePipeAndAOneMebibyteReportIsDropped) {
  context_->cache.add(MakeProcess(kPid, kStart));
  logging::testing::ScopedCapture capture("udex");
  OfficeAntivirusPublisher publisher(*context_);
  EXPECT_FALSE(publisher.serving());
  publisher.Configure(Section27(true));
  publisher.Configure(Section27(true));  // the same value twice does nothing more
  EXPECT_EQ(capture->Count("Configured: 1 -> 1"), 1u);
  const std::string report = Report(Download("a.exe", "MZ.."));

  EXPECT_EQ(SendThroughPipe({std::string(1024 * 1024, ' '), report}), "sent");
  ASSERT_TRUE(WaitUntil([&] { return context_->broker.Count() == 1; }));
  EXPECT_EQ(publisher.dropped_reports(), 1u);
  EXPECT_EQ(capture->Count("300 Report dropped: 1048576 bytes"), 1u);

  publisher.Configure(Section27(false));
  EXPECT_FALSE(publisher.serving());
  EXPECT_NE(SendThroughPipe({report}), "sent");

  publisher.Configure(Section27(true));
  EXPECT_EQ(SendThroughPipe({report}), "sent");
  ASSERT_TRUE(WaitUntil([&] { return context_->broker.Count() == 2; }));
}

TEST_F(OfficeAntivirusTest, TheProviderLibraryIsCopiedWhenItDiffersAndAMissingOneTouchesNothing) {
  const auto installed = drive_c() / "Windows" / "apppatch" / "udex.dll";
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::ofstream(installed, std::ios::binary) << "installed";
  logging::testing::ScopedCapture capture("udex");
  {
    OfficeAntivirusPublisher missing(*context_);  // nothing shipped
  }
  EXPECT_EQ(read(installed), "installed");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(installed.parent_path()),
                          std::filesystem::directory_iterator()),
            2);  // udex.dll and apppatch64, no renamed copy
  EXPECT_EQ(capture->Count("is missing"), 2u);

  std::filesystem::create_directories(drive_c() / "Service" / "x64");
  std::ofstream(drive_c() / "Service" / "udex.dll", std::ios::binary) << "shipped";
  std::ofstream(drive_c() / "Service" / "x64" / "udex.dll", std::ios::binary) << "shipped64";
  {
    OfficeAntivirusPublisher copying(*context_);
  }
  EXPECT_EQ(read(installed), "shipped");
  EXPECT_EQ(read(drive_c() / "Windows" / "apppatch" / "apppatch64" / "udex.dll"), "shipped64");
  {
    OfficeAntivirusPublisher equal(*context_);
  }
  EXPECT_EQ(capture->Count(" is equal the src='"), 2u);
}

}  // namespace
}  // namespace VELTA::BL
