/*
 * Runs the utility's sandbox commands against a scripted control server. A test sets the answers
 * of single procedures, runs a command, then checks the exit code, the printed text, the log and
 * the calls the server recorded. A scripted answer stays in force until another replaces it, and
 * recorded calls and written settings pile up over a test, so later checks pick them by index.
 * Submitting also uses the real file system: the package is built in the temporary folder and has
 * to be gone when the command ends.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/sandbox_package.h"
#include "agent/tests/agent_fixture.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/crypto/testing/signing.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "settings/settings_ser/sandbox_settings.h"
#include "settings/status/product_status.h"
#include "tool/system_audit/convertor.h"
#include "velta/records/verdict_records.h"

namespace agent::testing {
namespace {

namespace vs = VELTA::Settings;
namespace st = platform::crypto::signing_testing;
using VELTA::BL::SandboxVerdictDetail;
using VELTA::BL::SandboxVerdictRecord;

// A detection as the verdict blob carries it.
SandboxVerdictDetail Detection(const wchar_t* name, std::uint32_t type, std::uint32_t danger,
                               std::uint32_t confidence, std::uint32_t behavior,
                               std::uint32_t severity) {
  SandboxVerdictDetail d;
  d.text1 = L"C:\\x\\object.exe";
  d.text2 = name;
  // The arguments do not fill neighbouring slots: type, danger and confidence go to 1 to 3,
  // behavior and severity to 5 and 6. The other slots hold fixed values that the tests do not
  // vary.
  d.values = {9, type, danger, confidence, 0, behavior, severity, 0};
  d.text13 = L"md5text";
  d.text14 = L"sha256text";
  return d;
}

class SandboxTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Gives the commands a section of default values to read. A test that needs others calls Serve
    // again, which replaces this answer.
    Serve(vs::SandBoxServerSettings());
    std::filesystem::create_directories(platform::fs::ToHostPath(L"C:\\samples"));
  }
  // The document is sent as raw bytes with result 0, just as the text stands.
  void Config(const std::string& json) {
    cr::BytesArg config;
    config.bytes.assign(json.begin(), json.end());
    server_->Answer<cr::GetSandboxConfigJson>(0, config);
  }
  // Scripts a cache hit: result 0 with the record in its binary form. Tests that want a miss set
  // the result 10 instead.
  void Verdict(const SandboxVerdictRecord& verdict) {
    cr::BytesArg blob;
    blob.bytes = VELTA::BL::SandboxVerdictToBinary(verdict);
    server_->Answer<cr::GetSandboxVerdictBySandboxCache>(0, blob);
  }
  // Counts the .tar files left in the temporary folder, by adding the comparison as 0 or 1. The
  // tests use it to show that a command cleaned up after itself.
  std::size_t Packages() {
    std::size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(platform::fs::ToHostPath(platform::fs::GetTempPath())))
      count += entry.path().extension() == ".tar";
    return count;
  }
  // Keeps the order in which the calls came in, so index 1 is the second call of that procedure
  // since the server was made.
  std::vector<RecordedCall> Calls(std::uint16_t procedure) {
    std::vector<RecordedCall> out;
    for (const RecordedCall& call : server_->calls())
      if (call.procedure == procedure) out.push_back(call);
    return out;
  }
};

TEST_F(SandboxTest, ShowStateAndConfig) {
  vs::SandBoxServerSettings settings;
  settings.Enable.Local = true;
  // A locked value wins over the local one: the output below must show the enforced 9000.
  settings.Timeout.Locked = true;
  settings.Timeout.Enforced = 9000;
  settings.Servers.Local.push_back(
      std::make_shared<vs::ServerAddress>(vs::ServerAddress{L"sb", 8443}));
  // 42 matches no action. It has to be printed as an invalid type, not dropped and not an error.
  settings.Remediation.Local.Actions = {vs::SandboxActionType::QuarantineObject,
                                        static_cast<vs::SandboxActionType>(42)};
  Serve(settings);
  // The capitals show that the action word is matched without regard to case.
  EXPECT_EQ(Run({"--sandbox", "SHOW"}), 0);
  EXPECT_EQ(Output(),
            "sandbox.enable=true\nsandbox.timeout=9000\nsandbox.tls=true\n"
            "sandbox.servers=sb:8443;\nsandbox.actions=QuarantineObject;Invalid Sandbox Action "
            "Type;\n");
  // An empty list prints nothing after the equals sign, not even the semicolon that follows each
  // entry.
  settings.Remediation.Local.Actions.clear();
  Serve(settings);
  EXPECT_EQ(Run({"--sandbox", "show"}), 0);
  EXPECT_NE(Output().find("sandbox.servers=sb:8443;\nsandbox.actions=\n"), std::string::npos);

  // Only three fields are set; the connected and malfunctioned flags keep their defaults and must
  // come out as false.
  vs::ProductAggregatedStatus status;
  status.SandboxStatus.Enabled = true;
  status.SandboxStatus.IntegrationStarted = true;
  status.SandboxStatus.Node = L"node-1";
  // The service sends the status as a serialized tree, so the answer is built with the same
  // serialization and not from text.
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  vs::Serialize(status, *container);
  cr::BytesArg blob;
  cctool::Serialization::GetBinary(*container, blob.bytes, false);
  server_->Answer<cr::GetProductAggregatedStatus>(0, blob);
  EXPECT_EQ(Run({"--sandbox", "state"}), 0);
  EXPECT_EQ(Output(),
            "sandbox.status.enable=true\nsandbox.status.connected=false\n"
            "sandbox.status.integration_started=true\nsandbox.status.malfunctioned=false\n"
            "sandbox.status.node=node-1\n");
  // The console gets a general message and exit code 2, while the log keeps the exact status.
  server_->Answer<cr::GetProductAggregatedStatus>(4);
  EXPECT_EQ(Run({"--sandbox", "state"}), 2);
  EXPECT_EQ(Output(), "Unable to query sandbox settings\n");
  EXPECT_TRUE(Logged("200 Unable to product aggregated statistics: status=0x4"));

  Config(R"({"vms":[{"vm_id":"w10"}]})");
  EXPECT_EQ(Run({"--sandbox", "config"}), 0);
  EXPECT_EQ(Output(), "{\"vms\":[{\"vm_id\":\"w10\"}]}\n");
  server_->Answer<cr::GetSandboxConfigJson>(-3);
  EXPECT_EQ(Run({"--sandbox", "config"}), 2);
  EXPECT_EQ(Output(), "unable to query config: result=-3\n");
  // Covers the whole test: showing settings, state and configuration must not write anything.
  EXPECT_EQ(WriteCount(), 0u);
}

TEST_F(SandboxTest, SubmitOfANewFileHandsThePackageToTheServiceAndDeletesIt) {
  // Two machines are offered and the first is used, as "current vm=w10-x64" shows below.
  Config(R"({"vms":[{"vm_id":"w10-x64"},{"vm_id":"other"}]})");
  // 10 means that the cache has no entry. For submit this is no failure but the reason to go on
  // and hand over the package.
  server_->Answer<cr::GetSandboxVerdictBySandboxCache>(10);
  st::WriteFile(platform::fs::ToHostPath(L"C:\\samples\\doc.pdf"), st::Bytes{'%', 'P', 'D', 'F'});
  // The service reads the package while the call runs.
  std::mutex mutex;
  std::string config_seen;
  // The package has to be read inside the call, since the utility deletes it once the call is
  // over. The handler holds references to mutex and config_seen, so both must outlive its last
  // call.
  server_->OnCall([&](const RecordedCall& call) {
    if (call.procedure != cr::SubmitSandboxMultiTask) return;
    // Field 3 is the path of the package. Fields 1 and 2, checked below, are the user's SID and
    // the task hash.
    const auto digests = sandboxlib::read_multitask(std::get<std::wstring>(call.fields[3]));
    std::lock_guard lock(mutex);
    config_seen = system_audit::convertor::to_hex_string(digests.at("sandbox_config.json").first);
  });
  EXPECT_EQ(Run({"--sandbox", "submit", "--path", "C:\\samples\\doc.pdf"}), 0) << Output();
  const auto submits = Calls(cr::SubmitSandboxMultiTask);
  ASSERT_EQ(submits.size(), 1u);
  const auto& fields = submits[0].fields;
  const auto hash = std::get<std::vector<std::uint8_t>>(fields[2]);
  // 16 bytes, the size of an MD5.
  ASSERT_EQ(hash.size(), 16u);
  const std::string hex = system_audit::convertor::to_hex_string(hash);
  {
    std::lock_guard lock(mutex);
    // Ties the two sides together: the hash sent with the call is the MD5 of the configuration
    // that the service finds in the package.
    EXPECT_EQ(config_seen, hex);
  }
  EXPECT_EQ(std::get<std::wstring>(fields[1]).rfind(L"S-1-", 0), 0u);
  EXPECT_EQ(Output(),
            "current vm=w10-x64\nunable to query sandbox cahce: not found\nsubmit task: hash=" +
                hex + "\n");
  // The cache was asked for the same hash, and the package is gone.
  const auto queries = Calls(cr::GetSandboxVerdictBySandboxCache);
  // The query must come out exactly once here; the cache command below adds the second one, read
  // at index 1.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(queries[0].fields[0]), hash);
  EXPECT_EQ(Packages(), 0u);

  // "cache" with the printed hash asks the same entry.
  EXPECT_EQ(Run({"--sandbox", "cache", "--hash", hex.c_str()}), 5);
  EXPECT_EQ(
      std::get<std::vector<std::uint8_t>>(Calls(cr::GetSandboxVerdictBySandboxCache)[1].fields[0]),
      hash);

  // A dropped call leaves no copy of the sample behind either.
  server_->Fault(cr::SubmitSandboxMultiTask, 1726);
  // A call that breaks off gives -5, unlike a result sent by the service, which gives 2 further
  // down. The package is deleted on both paths.
  EXPECT_EQ(Run({"--sandbox", "submit", "--path", "C:\\samples\\doc.pdf"}), -5);
  EXPECT_EQ(Packages(), 0u);

  // A fresh server drops the scripted fault, the handler and the recorded calls. It also drops all
  // answers, so the settings, the configuration and the cache miss have to be scripted again.
  server_ = std::make_unique<ScriptedControlServer>();
  Serve(vs::SandBoxServerSettings());
  Config(R"({"vms":[{"vm_id":"w10-x64"}]})");
  server_->Answer<cr::GetSandboxVerdictBySandboxCache>(10);
  server_->Answer<cr::SubmitSandboxMultiTask>(-12);
  EXPECT_EQ(Run({"--sandbox", "submit", "--path", "C:\\samples\\doc.pdf"}), 2);
  EXPECT_NE(Output().find("unable to submit task: result=-12\n"), std::string::npos);
  EXPECT_EQ(Packages(), 0u);
}

TEST_F(SandboxTest, SubmitOfAnAnalysedFilePrintsTheCachedVerdictAndSubmitsNothing) {
  Config(R"({"vms":[{"vm_id":"w10"}]})");
  st::WriteFile(platform::fs::ToHostPath(L"C:\\samples\\a.exe"), st::BuildPe(false, 1));
  SandboxVerdictRecord verdict;
  // "worst" must be picked although it comes second and has the lower severity, 3 against 5. The
  // log text below shows its numbers resolved: type 2 as TrojanPrograms, danger 0 as High,
  // confidence 0 as Detect.
  verdict.details = {Detection(L"mild", 6, 2, 0, 1, 5), Detection(L"worst", 2, 0, 0, 77, 3)};
  Verdict(verdict);
  // The cached verdict gives the exit code 7 and ends the command before a package is handed over.
  EXPECT_EQ(Run({"--sandbox", "submit", "--path", "C:\\samples\\a.exe"}), 7);
  EXPECT_EQ(Output(),
            "current vm=w10\nObject: C:\\x\\object.exe\nName  : worst\nMd5   : md5text\n"
            "sha256: sha256text\n");
  EXPECT_TRUE(Calls(cr::SubmitSandboxMultiTask).empty());
  EXPECT_EQ(Packages(), 0u);
  // The line is matched in two pieces because the task id between them is not fixed by the test.
  bool logged = false;
  for (const std::string& line : Log())
    logged =
        logged || (line.find("Sandbox multitask best verdict: taskId=") != std::string::npos &&
                   line.find(", ignored=false\r\nobject    : C:\\x\\object.exe\r\nname      : "
                             "worst\r\ntype      : TrojanPrograms\r\ndanger    : High\r\n"
                             "confidence: Detect\r\nbehavior  : 77\r\nseverity  : 3\r\n"
                             "md5       : md5text\r\nsha256    : sha256text") != std::string::npos);
  EXPECT_TRUE(logged);
}

TEST_F(SandboxTest, CacheResults) {
  // The first three rows differ in the confidence value alone, apart from the name: 6 and 3 give
  // exit code 6, 1 gives 7. A record without detections also gives 6 but prints nothing, which is
  // why the output is checked separately from the code.
  struct Case {
    std::vector<SandboxVerdictDetail> details;
    int code;
    bool printed;
  } cases[] = {
      {{Detection(L"silent", 1, 0, 6, 0, 0)}, 6, true},
      {{Detection(L"suspicion", 1, 0, 3, 0, 0)}, 6, true},
      {{Detection(L"warning", 1, 0, 1, 0, 0)}, 7, true},
      {{}, 6, false},
  };
  for (const Case& c : cases) {
    SandboxVerdictRecord verdict;
    verdict.details = c.details;
    Verdict(verdict);
    EXPECT_EQ(Run({"--sandbox", "cache", "--hash", "00ff10"}), c.code);
    EXPECT_EQ(!Output().empty(), c.printed) << Output();
  }
  // "00ff10" becomes the bytes 0, 255 and 16, two digits each. The leading zero byte must survive.
  EXPECT_EQ(
      std::get<std::vector<std::uint8_t>>(Calls(cr::GetSandboxVerdictBySandboxCache)[0].fields[0]),
      (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
  // A missing entry has an exit code of its own, 5. The other failure result tried below, 3, falls
  // under the general code 2 and is printed with its number.
  server_->Answer<cr::GetSandboxVerdictBySandboxCache>(10);
  EXPECT_EQ(Run({"--sandbox", "cache", "--hash", "00"}), 5);
  EXPECT_EQ(Output(), "unable to query sandbox cahce: not found\n");
  server_->Answer<cr::GetSandboxVerdictBySandboxCache>(3);
  EXPECT_EQ(Run({"--sandbox", "cache", "--hash", "00"}), 2);
  EXPECT_EQ(Output(), "unable to query sandbox cache: result=3\n");
}

TEST_F(SandboxTest, RefusalsAndMissingInputs) {
  // A null output means that only the exit code is checked for that row.
  struct Case {
    std::vector<const char*> args;
    int code;
    const char* output;
  } cases[] = {
      {{"--sandbox", "start"}, 4, "Invalid argument\n"},
      {{"--sandbox", "submit"}, 1, "path to file is missed\n"},
      {{"--sandbox", "cache"}, 1, "hash is missed\n"},
      {{"--sandbox", "enable", "--use-proxy", "sometimes"},
       4,
       "Invalid argument: use-proxy must be one of <yes, no>\n"},
      {{"--sandbox", "enable", "--servers", "a:port"}, 2, "Unexpected result.\nbad lexical cast: source type value could not be interpreted as target\n"},
      {{"--sandbox", "enable", "--servers", "a:1;b:-1"}, 2, "Unexpected result.\nbad lexical cast: source type value could not be interpreted as target\n"},
      {{"--sandbox", "show", "--pinned-certificate", "C:\\absent.pem"}, 3, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << c.args[1];
    if (c.output != nullptr) {
      EXPECT_EQ(Output(), c.output);
    }
  }
  // Also proves that a bad entry stops the whole command: for "a:1;b:-1" the valid first server
  // must not be stored on its own.
  EXPECT_EQ(WriteCount(), 0u);

  // The sample does not exist either, but the empty machine list is what gets reported, so the
  // configuration is checked before the file is opened.
  Config(R"({"vms":[]})");
  EXPECT_EQ(Run({"--sandbox", "submit", "--path", "C:\\samples\\none"}), 2);
  EXPECT_EQ(Output(), "invalid config: vms is empty\n");
  server_->Answer<cr::PurgeSandboxLocalCache>(0);
  EXPECT_EQ(Run({"--sandbox", "reset"}), 0);
  server_->Answer<cr::PurgeSandboxLocalCache>(17);
  EXPECT_EQ(Run({"--sandbox", "reset"}), 2);
  EXPECT_EQ(Output(), "unable to purge sandbox local cache: result=17\n");
  // From here the settings read itself fails, so "show" has nothing to print but the error.
  Refuse<vs::SandBoxServerSettings>(5);
  EXPECT_EQ(Run({"--sandbox", "show"}), 2);
  EXPECT_EQ(Output(), "Unable to query sandbox settings\n");
  EXPECT_TRUE(Logged("200 Unable to get settings: status=0x5"));
}

TEST_F(SandboxTest, EnableAndDisableChangeOnlyTheFieldsGiven) {
  // Fills fields that "disable" does not mention, so that a command writing a fresh section
  // instead of the changed one would be caught.
  vs::SandBoxServerSettings settings;
  settings.Enable.Local = true;
  settings.UseTls.Local = true;
  settings.UsePinnedCertificate.Local = true;
  settings.PinnedCertificate.Local = {'P'};
  settings.Servers.Local.push_back(std::make_shared<vs::ServerAddress>(vs::ServerAddress{L"s", 1}));
  settings.RequestQueuePath.Local = L"D:\\queue\\";
  Serve(settings);
  EXPECT_EQ(Run({"--sandbox", "disable"}), 0);
  // Holds every section written so far, oldest first. It is fetched again after the next command,
  // whose section is then at index 1.
  auto written = Written<vs::SandBoxServerSettings>();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0].Enable.Local);
  EXPECT_TRUE(written[0].UseTls.Local);
  EXPECT_TRUE(written[0].UsePinnedCertificate.Local);
  EXPECT_EQ(written[0].PinnedCertificate.Local, (std::vector<std::uint8_t>{'P'}));
  ASSERT_EQ(written[0].Servers.Local.size(), 1u);
  EXPECT_EQ(written[0].RequestQueuePath.Local, L"D:\\queue\\");

  // A pinned certificate turns TLS on whatever "tls" says.
  const auto folder = platform::fs::ToHostPath(L"C:\\pki");
  std::filesystem::create_directories(folder);
  // Makes a self-signed certificate. Only the .pem is given to the command; the key is a
  // by-product.
  st::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=sandbox -keyout " +
          (folder / "sb.key").string() + " -out " + (folder / "sb.pem").string() +
          " -addext extendedKeyUsage=serverAuth 2>/dev/null");
  EXPECT_EQ(Run({"--sandbox", "enable", "--tls", "no", "--pinned-certificate", "C:\\pki\\sb.pem",
                 "--timeout", "1234", "--max-queue-size", "4096", "--servers", "x:9;y:10",
                 "--use-proxy", "Yes"}),
            0)
      << Output();
  written = Written<vs::SandBoxServerSettings>();
  ASSERT_EQ(written.size(), 2u);
  const auto& s = written[1];
  EXPECT_TRUE(s.Enable.Local);
  EXPECT_TRUE(s.UseTls.Local);
  EXPECT_TRUE(s.UsePinnedCertificate.Local);
  // The one-byte certificate from the start must be replaced by the content of the file.
  EXPECT_NE(s.PinnedCertificate.Local, (std::vector<std::uint8_t>{'P'}));
  EXPECT_EQ(s.Timeout.Local, 1234u);
  EXPECT_EQ(s.MaxRequestQueueSize.Local, 4096u);
  // "x:9;y:10" replaces the old server "s" and is not added to it: two entries, not three.
  ASSERT_EQ(s.Servers.Local.size(), 2u);
  EXPECT_EQ(s.Servers.Local[1]->Address, L"y");
  EXPECT_EQ(s.Servers.Local[1]->Port, 10u);
  EXPECT_TRUE(s.UseProxy.Local);
  EXPECT_TRUE(Logged("500 sandbox enabled=true"));

  // Scripted only now, since the two commands above needed their writes to succeed. The log below
  // repeats the status 8, and the console shows just the general message.
  server_->AnswerWhen<cr::SetSettings>(Field(std::int64_t{13}), 8);
  EXPECT_EQ(Run({"--sandbox", "enable"}), 2);
  EXPECT_EQ(Output(), "Unable to apply sandbox settings\n");
  EXPECT_TRUE(Logged("200 Unable to set settings: status=0x8"));
}

}  // namespace
}  // namespace agent::testing
