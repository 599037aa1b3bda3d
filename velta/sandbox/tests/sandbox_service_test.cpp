/*
 * Covers the sandbox service from the conversion of verdicts up to the running object. The verdict
 * tests work on JSON, name tables and the stored image without a service; the others use
 * SandboxServiceTest and mostly keep one order: StartServer where requests are needed, Configure,
 * changes to agent_.settings, StartService, then calls on service_. Results are read back from the
 * recorded requests, from the events and health records in agent_, and from the service's status.
 * Periodic work is mostly driven by hand through PeriodicOperation, so that runs can be counted.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/registry/registry.h"
#include "tool/system/winreg.h"
#include "velta/sandbox/tests/service_fixture.h"

namespace sandbox_testing {
namespace {

using VELTA::BL::SandboxDetects;

// SEVERITY is a mark that Document replaces with raw JSON, so a test can put a number, null or a
// quoted string there. RecordID is 2^32, one more than 32 bits can hold, so a narrowed field would
// show up as 0.
constexpr char kVerdict[] =
    R"({"Behavior": 1, "Confidence": 2, "Curability": 3, "Danger": 1, "QelOnly": 0,)"
    R"( "Name": "HEUR:Trojan", "RecordID": 4294967296, "RecordType": 5, "RecordVersion": "7",)"
    R"( "Severity": SEVERITY, "Type": 2})";

std::string Document(const std::string& severity) {
  // The search is case-sensitive and passes over the key "Severity"; 8 is the length of the mark.
  std::string verdict = kVerdict;
  verdict.replace(verdict.find("SEVERITY"), 8, severity);
  return R"({"ZORRecordCount": 1, "ZORBaseVersion": "z", "SandboxRecordCount": 2,)"
         R"( "SandboxBaseVersion": "s", "ScannerVersion": "v", "Verdicts": [)" +
         verdict + "]}";
}

TEST(SandboxVerdictJson, EveryKeyIsRequiredAndSeverityMayBeNull) {
  SandboxDetects detects;
  VELTA::BL::ConvertSandboxVerdict(web::json::value::parse(Document("null")), detects);
  ASSERT_EQ(detects.Decision.size(), 1u);
  const auto& d = detects.Decision[0];
  // A null severity is no error and reads as 100.
  EXPECT_EQ(d.Severity, 100u);
  EXPECT_EQ(d.RecordID, 4294967296u);
  EXPECT_EQ(d.Name, L"HEUR:Trojan");
  EXPECT_EQ(d.Curability, 3u);
  EXPECT_EQ(detects.VDBBaseVersion, L"z");
  EXPECT_EQ(detects.SandboxRecordCount, 2u);

  // Erases 15 characters, from the leading space through the comma, so the rest is still valid
  // JSON and the throw comes from the absent key and not from the parser. The second text has a
  // severity of the wrong type, and the third lacks the outer keys.
  std::string without = Document("4");
  without.erase(without.find(R"( "Severity": 4,)"), 15);
  for (const std::string& bad :
       {without, Document("\"high\""), std::string(R"({"Verdicts": []})")}) {
    SandboxDetects broken;
    EXPECT_ANY_THROW(VELTA::BL::ConvertSandboxVerdict(web::json::value::parse(bad), broken)) << bad;
  }
}

TEST(SandboxVerdictNames, EnumerationsAndTheirFallbacks) {
  // The numbers have gaps: 8 lies below the known 20 and 5 below the known 6, yet both get the
  // fallback text, so a check against the highest value would not be enough.
  EXPECT_STREQ(VELTA::BL::SandboxVerdictTypeName(20), "Xfiles");
  EXPECT_STREQ(VELTA::BL::SandboxVerdictTypeName(8), "Invalid Verdict Type");
  EXPECT_STREQ(VELTA::BL::SandboxDangerName(3), "Informational");
  EXPECT_STREQ(VELTA::BL::SandboxDangerName(4), "Invalid Danger Type");
  EXPECT_STREQ(VELTA::BL::SandboxConfidenceName(6), "Silent");
  EXPECT_STREQ(VELTA::BL::SandboxConfidenceName(5), "Invalid Confidence Type");
}

TEST(SandboxVerdictStore, OnlyMajorVersionOneIsRead) {
  SandboxDetects detects;
  VELTA::BL::ConvertSandboxVerdict(web::json::value::parse(Document("1")), detects);
  const auto image = VELTA::BL::StoreDetects(detects);
  EXPECT_EQ(VELTA::BL::LoadDetects(image), detects);
  // Builds an image that holds nothing but the version array, with the major number in slot 0. The
  // values 0 and 2 are the neighbours of the accepted 1, so neither a lower nor a higher major
  // version is read.
  for (std::uint32_t major : {0u, 2u}) {
    auto container = cctool::Serialization::StlDTree::CreateContainer();
    auto version = container->CreateArray(cctool::Serialization::VersionInfoTag, 2);
    version->Put(0, major);
    version->Put(1, std::uint32_t{0});
    cctool::Serialization::ByteVector bytes;
    ASSERT_TRUE(cctool::Serialization::GetBinary(*container, bytes, false));
    EXPECT_ANY_THROW(VELTA::BL::LoadDetects(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  }
}

TEST_F(SandboxServiceTest, TheTimerRunsThePeriodicOperation) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Configure();
  SandboxService::Timing timing;
  // With these delays run 4 is due after about 10 + 3 * 20 = 70 ms; the 30 seconds below are a
  // ceiling for slow machines.
  timing.first_run_ms = 10;
  timing.period_ms = 20;
  StartService(timing);
  // Runs 1 and 4 ask for the cluster status.
  EXPECT_TRUE(platform::testing::WaitUntil(
      [&] { return RequestsTo("GET", "/ssb/v1/status").size() >= 2; }, std::chrono::seconds(30)));
  service_->Shutdown();
  // Status is asked on one run in three, so three further calls hold one such turn at most: of
  // runs 5 to 7 that is run 7. The bound is therefore one request more than before, wherever the
  // timer stopped.
  const auto asked = RequestsTo("GET", "/ssb/v1/status").size();
  service_->PeriodicOperation();
  service_->PeriodicOperation();
  service_->PeriodicOperation();
  EXPECT_LE(RequestsTo("GET", "/ssb/v1/status").size(), asked + 1);
}

TEST_F(SandboxServiceTest, StoppingCancelsTheEntryPoints) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Configure();
  StartService();
  agent_.stopping = true;
  // Three runs cover a status turn, so the empty request list at the end cannot be put down to
  // runs that would not have asked anyway.
  for (int i = 0; i < 3; ++i) service_->PeriodicOperation();
  ASSERT_TRUE(WritePackage(drive_c() / "in" / "p.tar", {{"sandbox_config.json", "{}"}}));
  const PackageHandle package(L"C:\\in\\p.tar");
  service_->SubmitMultitask(1, L"u", std::vector<std::uint8_t>(16), package.get(), L"C:\\in\\p.tar",
                            true);
  // A cancelled submission leaves the package where it was, and the query below reports the
  // cancellation as code 11.
  EXPECT_TRUE(std::filesystem::exists(drive_c() / "in" / "p.tar"));
  EXPECT_EQ(CodeOf([&] { service_->QueryDetectsByLocalCache(std::vector<std::uint8_t>(16)); }),
            11u);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SandboxServiceTest, AFailedPeriodicStepIsReportedAndTheNextRunGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Configure();
  StartService();
  VELTA::BL::Sandbox::Db::SubmittedTask task;
  task.taskId = "mt-1";
  task.state = 1;
  {
    // The row stands for a multitask submitted earlier. The scope gives the database lock back
    // before the service runs.
    std::lock_guard<std::recursive_mutex> guard(service_->database().lock());
    service_->database().WithTable<VELTA::BL::Sandbox::Db::SubmittedTask>(
        [&](auto& t) { t.Insert(task); });
  }
  // The server has a result for mt-1 but is told to answer with 503, so the failure comes from the
  // status and not from an unknown task.
  Control("set", R"({"results": {"mt-1": {"state": "running", "multitaskID": "mt-1"}}})");
  Control("force", R"({"route": "get_multitasks", "status": 503, "body": "busy"})");
  service_->PeriodicOperation();
  ASSERT_EQ(agent_.events.Of("21").size(), 1u);
  EXPECT_EQ(agent_.events.Of("21")[0].rfind("21|1406|", 0), 0u);
  service_->PeriodicOperation();  // the multitask is asked for again and waits on
  // One request per run: the failed first run neither dropped the row nor ended the polling, and
  // as the task is still running it stays pending.
  EXPECT_EQ(RequestsTo("GET", "/ssb/v1/multitasks").size(), 2u);
  EXPECT_EQ(service_->ListPendingMultitasks().size(), 1u);
}

TEST_F(SandboxServiceTest, AFullQueueIsReported) {
  Configure(true, {1});
  agent_.settings.MaxRequestQueueSize.Local = 10;
  SandboxService::Timing timing = ManualTiming();
  // With a zero interval the second report, made right after the first, is not held back.
  timing.queue_information_interval = std::chrono::seconds(0);
  StartService(timing);
  const auto queue = drive_c() / "data" / "Sandbox" / "Queue";
  // The stream is a temporary that closes at the end of the statement, so the six bytes are
  // written before the queue is measured. It creates no folder, so Queue has to exist once the
  // service has started.
  std::ofstream(queue / "a").write("123456", 6);
  service_->LogQueueInformation();
  EXPECT_TRUE(agent_.events.Of("25").empty());
  std::ofstream(queue / "b").write("7890", 4);  // exactly the limit
  // 6 + 4 = 10, and reaching the limit is enough for the event. Its two tens are the size and the
  // limit, and 2 is the number of files.
  service_->LogQueueInformation();
  ASSERT_EQ(agent_.events.Of("25").size(), 1u);
  // Two requests: the folder's "." and ".." are not counted.
  EXPECT_EQ(agent_.events.Of("25")[0], "25|10|10|2|C:\\data\\Sandbox\\Queue\\");
}

// A sandbox.db the engine cannot open is set aside and a new one made.
TEST_F(SandboxServiceTest, ADamagedDatabaseIsSetAsideAndMadeAnew) {
  const auto folder = drive_c() / "data" / "Sandbox";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "sandbox.db") << "not a database";
  Configure(true, {1});
  ASSERT_NO_THROW(StartService());
  EXPECT_TRUE(service_->ListPendingMultitasks().empty());
  // The name goes on after the prefix with a part the test does not fix, so the folder is
  // searched.
  bool set_aside = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    set_aside |= entry.path().filename().string().rfind("sandbox.db.damaged-", 0) == 0;
  EXPECT_TRUE(set_aside);
}

TEST_F(SandboxServiceTest, TheStatusWithoutTheCompanionService) {
  // Port 1 is configured and no server is started, so the service has to start and answer without
  // a peer: enabled follows the settings while connected stays false.
  Configure(true, {1});
  StartService();
  const auto status = service_->GetStatus();
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.connected);
  EXPECT_FALSE(status.tiburnInstalled);
  EXPECT_FALSE(status.tiburnRunning);
  EXPECT_EQ(status.serverUri, L"http://127.0.0.1:1/");
}

}  // namespace
}  // namespace sandbox_testing

namespace sandbox_testing {
namespace {

TEST_F(SandboxServiceTest, TheDropLimitComesFromTheRegistry) {
  struct Case {
    // An absent value and 0 both give 24. The absent case has to come first, since a value written
    // to the registry is still there for the cases after it.
    std::optional<DWORD> value;
    std::uint32_t limit;
  } cases[] = {{std::nullopt, 24}, {0, 24}, {3, 3}};
  for (const auto& c : cases) {
    if (c.value) {
      HKEY key = winapi::reg_create_key(HKEY_LOCAL_MACHINE,
                                        L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
                                        platform::registry::KEY_ALL_ACCESS);
      ASSERT_EQ(platform::registry::SetDwordValue(key, L"NumberOfDrops", *c.value), 0);
      platform::registry::RegCloseKey(key);
    }
    SandboxService service(agent_, ManualTiming());
    EXPECT_EQ(service.status().dropLimit, c.limit);
  }
}

TEST_F(SandboxServiceTest, HealthStatisticsNameTheMachineOfTheCachedConfiguration) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Configure();
  StartService();
  VELTA::BL::Sandbox::Db::SubmittedTask record;
  record.md5 = std::vector<std::uint8_t>(3, 1);  // not an MD5: zeros go instead
  record.error = "one;two";
  // No configuration has been fetched yet, so this record carries the machine name Win7x64 and a
  // base date of 0. The error text is split at the semicolon into two entries.
  service_->SendHealthStatistics(record);
  service_->GetSandboxConfig();  // caches {"vms": [{"vm_id": "Win10x64"}]}
  service_->SetCachedBaseVersion(L"2024-03-05T07:08:09Z");
  record.md5 = std::vector<std::uint8_t>(16, 7);
  // Fetched again after the base version is set: the record sent next must show both the cached
  // machine and the date.
  service_->GetSandboxConfig();
  service_->SendHealthStatistics(record);
  std::lock_guard<std::mutex> guard(agent_.mutex);
  ASSERT_EQ(agent_.health.size(), 2u);
  EXPECT_EQ(agent_.health[0].vmId, L"Win7x64");
  EXPECT_EQ(agent_.health[0].fileInfos.at(0), (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(agent_.health[0].errors, (std::vector<std::wstring>{L"one", L"two"}));
  EXPECT_EQ(agent_.health[0].lastBaseUpdateDate, 0u);
  EXPECT_EQ(agent_.health[1].vmId, L"Win10x64");
  // The date below counts 100 ns steps from 1601, which lies 11644473600 seconds before 1970:
  // (1709622489 + 11644473600) * 10000000 = 133540960890000000.
  EXPECT_EQ(agent_.health[1].fileInfos.at(0)[15], 7);
  // 2024-03-05T07:08:09Z as a FILETIME.
  EXPECT_EQ(agent_.health[1].lastBaseUpdateDate, (1709622489ull + 11644473600ull) * 10000000ull);
}

}  // namespace
}  // namespace sandbox_testing
