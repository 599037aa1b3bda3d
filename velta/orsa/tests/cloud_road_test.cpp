// The cloud reputation service of the running agent, on the simulated
// machine: the service program in the foreground loads the cloud-client
// modules beside it and asks the fake cloud server, whose client, key and
// helper files lie in the product's cloud folder. A process started through
// the kernel host is asked about by the central-server producer's process
// filter, through the forwarding service over the agent's current service; a
// trusted answer keeps the process from the central server. With the
// agreement withdrawn the agent's stand-by answers from the offline database
// of the bases in use, and the cloud is asked nothing more.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "settings/settings_ser/qel_settings.h"
#include "velta/orsa/tests/road_fixture.h"

namespace {

using namespace velta::road_testing;

// The kernel's names of the second image, a copy of road.exe with one byte
// more, so that the cloud knows the two by different digests.
constexpr char kOtherImage[] = "\\Device\\HarddiskVolume1\\Tools\\other.exe";

class CloudRoadTest : public CentralServerRoadTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CentralServerRoadTest::SetUp());
    const fs::path tools = drive_c() / "Tools";
    fs::copy_file(image_, tools / "other.exe");
    std::ofstream(tools / "other.exe", std::ios::binary | std::ios::app) << '\0';
    road_md5_ = Md5Of(tools / "road.exe");
    other_md5_ = Md5Of(tools / "other.exe");
    ASSERT_EQ(road_md5_.size(), 32u);
    ASSERT_NE(road_md5_, other_md5_);
    ASSERT_NO_FATAL_FAILURE(StartCloud());
  }

  void TearDown() override {
    // The service first: the cloud server ends only once its connections
    // are gone, and a failed test leaves the service running.
    service_.reset();
    if (cloud_) cloud_->Stop();
    CentralServerRoadTest::TearDown();
  }

  static std::string Md5Of(const fs::path& file) {
    const std::string out = Output("md5sum " + Quoted(file.string()));
    return out.substr(0, out.find(' '));
  }

  fs::path ProductData() const {
    return drive_c() / "ProgramData" / "Lumetrica Lab" / "Ostrel Agent" / "4.0";
  }

  // The fake cloud server, which knows road.exe's digest as trusted, and
  // the product's cloud folder: the client file and the key file, which lead
  // to it and pin its key, and the helper file.
  void StartCloud() {
    cloud_folder_ = peer_ / "cloud";
    fs::create_directories(cloud_folder_);
    const std::string base = (cloud_folder_ / "cloud").string();
    ASSERT_EQ(
        std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 "
                     "-keyout " +
                     Quoted(base + ".key") + " -out " + Quoted(base + ".pem") + " 2>/dev/null")
                        .c_str()),
        0);
    const std::string spki = Output("openssl x509 -in " + Quoted(base + ".pem") +
                                    " -pubkey -noout | openssl pkey -pubin -outform DER | "
                                    "od -An -v -tx1 | tr -d ' \\n'");
    ASSERT_GT(spki.size(), 100u) << spki;
    std::ofstream(cloud_folder_ / "keys.json")
        << R"([{"type": 1, "keyId": 7, "ctime": 0, "ttl": 0, "pubKeys": [{"format": 1, "data": ")"
        << spki << R"("}], "privKeys": []}])";
    const fs::path qel = ProductData() / "Qel";
    fs::create_directories(qel);
    ASSERT_EQ(Output("python3 " + std::string(CLOUD_FIXTURES) + " write-keys " +
                     Quoted((qel / "qelcliwin32keys.dat").string()) + " " +
                     Quoted((cloud_folder_ / "keys.json").string()) + " && echo done"),
              "done\n");
    std::ofstream(cloud_folder_ / "script.json")
        << R"({"cert": ")" << base << R"(.pem", "key": ")" << base << R"(.key", "out": ")"
        << cloud_folder_.string() << R"(", "udp_key": "00", "reputation": {")" << road_md5_
        << R"(": [0, 3600]}})";
    cloud_ = std::make_unique<platform::testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", CLOUD_SERVER, (cloud_folder_ / "script.json").string()});
    const auto ports = cloud_->ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(ports.has_value());
    const auto at = ports->find("\"direct\": ");
    ASSERT_NE(at, std::string::npos) << *ports;
    std::ofstream(qel / "kc_velta39.xml") << "<client><endpoint host=\"127.0.0.1\" port=\""
                                          << std::stoi(ports->substr(at + 10)) << "\"/></client>";
    // The helper file lets the agreement statistics go.
    std::ofstream(qel / "kh_velta39.xml")
        << "<helper><statistic name=\"0x1413ab69\" enabled=\"1\"/></helper>";
  }

  // The trace lines of the cloud service and its components, for a
  // failure's message.
  std::string CloudTrace(std::initializer_list<const char*> parts = {"QEL", "Qel", "qel", "AGR",
                                                                     "Statistic", "[sl]"}) const {
    std::istringstream trace(Trace());
    std::string out;
    for (std::string line; std::getline(trace, line);)
      for (const char* part : parts)
        if (line.find(part) != std::string::npos) {
          out += line + "\n";
          break;
        }
    return out.substr(out.size() > 30000 ? out.size() - 30000 : 0);
  }

  // What the fake cloud server was asked, one request a line.
  std::string CloudRequests() const { return ReadAll(cloud_folder_ / "requests.log"); }

  // The offline database of the bases in use: digest -> the cloud's status.
  void WriteOfflineBases(const std::vector<std::pair<std::string, int>>& entries) {
    const fs::path current = ProductData() / "Bases" / "Current";
    fs::create_directories(current);
    std::string table = "[";
    for (const auto& [digest, status] : entries)
      table +=
          (table.size() > 1 ? ", [\"" : "[\"") + digest + "\", " + std::to_string(status) + "]";
    std::ofstream(cloud_folder_ / "offline.json") << table << "]";
    ASSERT_EQ(Output("python3 " + std::string(CLOUD_FIXTURES) + " write-offline " +
                     Quoted((current / "qvsrl.dat").string()) + " " +
                     Quoted((cloud_folder_ / "offline.json").string()) + " && echo done"),
              "done\n");
  }

  // Section 3 as the console would change it; waits until the agent built
  // the service the change asks for (`done` names its last trace line).
  void ChangeAgreement(bool agreed, const std::string& done) {
    const std::size_t before = Count(Trace(), done);
    ChangeSection<VELTA::Settings::QelServiceSettings>(3, [&](auto& service) {
      service.Enable = VELTA::Settings::LockableValue<bool>(true);
      service.ConfirmTermsAndConditions = VELTA::Settings::LockableValue<bool>(agreed);
    });
    ASSERT_TRUE(platform::testing::WaitUntil([&] { return Count(Trace(), done) > before; },
                                             std::chrono::seconds(120)))
        << CloudTrace();
  }

  // Starts `hidden` and then `sent`; once the second one's process event
  // reached the central server, the first was filtered out before it.
  void ExpectOnlySecondProcessSent(const std::string& hidden_image, const std::string& hidden,
                                   const std::string& sent_image, const std::string& sent) {
    const long long hidden_pid = StartProcess(hidden, hidden_image);
    const long long sent_pid = StartProcess(sent, sent_image);
    ASSERT_GT(hidden_pid, 0);
    ASSERT_GT(sent_pid, 0);
    const Records records =
        WaitForRecords([&](const Records& r) { return !r.processes(sent_pid).empty(); });
    ASSERT_EQ(records.processes(sent_pid).size(), 1u) << TraceTail();
    EXPECT_TRUE(records.processes(hidden_pid).empty()) << hidden;
  }

  fs::path cloud_folder_;
  std::string road_md5_;
  std::string other_md5_;
  std::unique_ptr<platform::testing::ChildProcess> cloud_;
};

TEST_F(CloudRoadTest, TrustedDigestsSpareTheirEventsOnlineAndThenFromTheOfflineBases) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConfigureTrace());
  // The agreement given: the agent replaces its stand-by by the connected
  // service, which reports the agreement to the cloud at once.
  ASSERT_NO_FATAL_FAILURE(ChangeAgreement(true, "CreateQELService: end 1"));
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return Count(CloudRequests(), "statistics 1413ab69 ") == 1; },
      std::chrono::seconds(60)))
      << CloudRequests() << CloudTrace();
  ASSERT_NO_FATAL_FAILURE(ChangeSection<VELTA::Settings::CreateProcessNotificationSettings>(
      2, [](auto& process) { process.UseQel = VELTA::Settings::LockableValue<bool>(true); }));
  ASSERT_NO_FATAL_FAILURE(ConfigureProducer());
  ASSERT_NO_FATAL_FAILURE(WaitForProcessNotification());

  // Online: the cloud knows road.exe as trusted and other.exe not at all.
  ASSERT_NO_FATAL_FAILURE(ExpectOnlySecondProcessSent(kImage, "road.exe --trusted", kOtherImage,
                                                      "other.exe --unknown"));
  const std::string trace = Trace();
  EXPECT_NE(trace.find("qel state: [trusted|---|---|---], for file 'C:\\Tools\\road.exe'"),
            std::string::npos);
  EXPECT_NE(trace.find("qel state: [---|---|neutral|---], for file 'C:\\Tools\\other.exe'"),
            std::string::npos);
  const std::string asked = CloudRequests();
  EXPECT_NE(asked.find("reputation " + road_md5_), std::string::npos) << asked;
  EXPECT_NE(asked.find("reputation " + other_md5_), std::string::npos) << asked;

  // The agreement withdrawn: the agent reports it, lets the report go and
  // installs the stand-by, whose offline bases say the opposite of the cloud.
  ASSERT_NO_FATAL_FAILURE(WriteOfflineBases({{other_md5_, 0}, {road_md5_, 3}}));
  ASSERT_NO_FATAL_FAILURE(ChangeAgreement(false, "QelServiceWithOutAgreement was created"));
  EXPECT_EQ(Count(CloudRequests(), "statistics 1413ab69 "), 2u) << CloudRequests();
  const std::size_t questions = Count(CloudRequests(), "reputation ");
  ASSERT_NO_FATAL_FAILURE(ExpectOnlySecondProcessSent(kOtherImage, "other.exe --offline", kImage,
                                                      "road.exe --offline"));
  const std::string offline = Trace();
  EXPECT_EQ(Count(offline, "qvsrl database was successfully loaded"), 1u);
  EXPECT_NE(
      offline.find("offline qel state: [trusted|---|---|---], for file 'C:\\Tools\\other.exe'"),
      std::string::npos);
  EXPECT_NE(
      offline.find("offline qel state: [---|untrusted|---|---], for file 'C:\\Tools\\road.exe'"),
      std::string::npos);
  EXPECT_EQ(Count(CloudRequests(), "reputation "), questions) << CloudRequests();

  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

}  // namespace
