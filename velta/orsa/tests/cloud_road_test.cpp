// The cloud reputation service of the running agent, on the simulated
// machine: the service program in the foreground loads the cloud-client
// modules beside it and asks the fake cloud server, whose client, key and
// helper files lie in the product's cloud folder. A process started through
// the kernel host is asked about by the central-server producer's process
// filter, through the forwarding service over the agent's current service; a
// trusted answer keeps the process from the central server. With the
// agreement withdrawn the agent's stand-by answers from the offline database
// of the bases in use, and the cloud is asked nothing more. A library loaded
// into a process is asked about by the image-load handler directly over the
// agent's current service, the connected one or the stand-by: a trusted one
// is spared the hijacking check, and the producer holds its load back.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/wfp/test_control.h"
#include "settings/settings_ser/mdr_settings.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "velta/isolation/tests/net_probe_client.h"
#include "velta/orsa/tests/road_fixture.h"
#include "velta/tests/fake_cloud.h"

namespace {

using namespace velta::road_testing;

// The kernel's names of the second image, a copy of road.exe with one byte
// more, so that the cloud knows the two by different digests.
constexpr char kOtherImage[] = "\\Device\\HarddiskVolume1\\Tools\\other.exe";
// Two copies of one unsigned library, the second with one byte more: the
// cloud knows the first as trusted and the second not at all.
constexpr char kTrustedLibrary[] = "\\Device\\HarddiskVolume1\\Tools\\trusted.dll";
constexpr char kUnknownLibrary[] = "\\Device\\HarddiskVolume1\\Tools\\unknown.dll";

// Where the libraries are mapped in the process that loads them.
constexpr std::uint64_t kLibraryBase = 0x7FF800000000ull;

// One entry of the trace: the thread that wrote it and its text, with the
// lines that continue it.
struct TraceEntry {
  std::string thread;
  std::string text;
};

std::vector<TraceEntry> TraceEntries(const std::string& trace) {
  std::vector<TraceEntry> entries;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string time, process, thread;
    fields >> time >> process >> thread;
    if (time.size() == 12 && time[2] == ':' && time[5] == ':' && time[8] == '.')
      entries.push_back({thread, line});
    else if (!entries.empty())
      entries.back().text += "\n" + line;
  }
  return entries;
}

// What the image-load handler wrote while it handled the load of `file`
// into process `pid`: its entries on the handling thread from the load's
// own up to the next load that thread handled.
std::string HandledLoad(const std::string& trace, long long pid, const std::string& file) {
  const std::string load = "LoadImageNotify: PID = " + std::to_string(pid) + ",";
  const std::vector<TraceEntry> entries = TraceEntries(trace);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].text.find(load) == std::string::npos ||
        entries[i].text.find("\nName      : " + file + "\r") == std::string::npos)
      continue;
    std::string out = entries[i].text + "\n";
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[j].thread != entries[i].thread) continue;
      if (entries[j].text.find("LoadImageNotify: PID = ") != std::string::npos) break;
      out += entries[j].text + "\n";
    }
    return out;
  }
  return std::string();
}

class CloudRoadTest : public CentralServerRoadTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CentralServerRoadTest::SetUp());
    const fs::path tools = drive_c() / "Tools";
    fs::copy_file(image_, tools / "other.exe");
    std::ofstream(tools / "other.exe", std::ios::binary | std::ios::app) << '\0';
    const fs::path library = std::string(TAVSEN_TEST_DATA) + "/pe/lib64.dll";
    fs::copy_file(library, tools / "trusted.dll");
    fs::copy_file(library, tools / "unknown.dll");
    std::ofstream(tools / "unknown.dll", std::ios::binary | std::ios::app) << '\0';
    // The file is the image as mapped.
    library_size_ = fs::file_size(library);
    road_md5_ = Md5Of(tools / "road.exe");
    other_md5_ = Md5Of(tools / "other.exe");
    trusted_md5_ = Md5Of(tools / "trusted.dll");
    unknown_md5_ = Md5Of(tools / "unknown.dll");
    ASSERT_EQ(road_md5_.size(), 32u);
    ASSERT_NE(road_md5_, other_md5_);
    ASSERT_NE(trusted_md5_, unknown_md5_);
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

  // The fake cloud server, which knows the digests of road.exe and
  // trusted.dll as trusted, and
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
        << R"(": [0, 3600], ")" << trusted_md5_ << R"(": [0, 3600]})" << CloudMembers() << "}";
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

  // More members of the cloud server's script, each with its leading comma.
  virtual std::string CloudMembers() { return std::string(); }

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

  // Section 6: image loads reported; waits until the notification runs.
  void EnableImageLoads() {
    const std::size_t before = Count(Trace(), "LoadedImageNotification started");
    ChangeSection<VELTA::Settings::LoadImageNotificationSettings>(
        6, [](auto& images) { images.Enable = VELTA::Settings::LockableValue<bool>(true); });
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] { return Count(Trace(), "LoadedImageNotification started") > before; },
        std::chrono::seconds(120)))
        << TraceTail();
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
  std::uintmax_t library_size_ = 0;
  std::string road_md5_;
  std::string other_md5_;
  std::string trusted_md5_;
  std::string unknown_md5_;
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

// With the managed-protection channel in use (section 3: the network, its
// terms and the channel), the broker has the "Ytm" topic: a started process
// reaches the cloud as one acknowledged message of the channel's statistics
// id, the process's document behind the channel's head.
TEST_F(CloudRoadTest, WithTheManagedProtectionChannelAStartedProcessReachesTheCloudAsItsMessage) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConfigureTrace());
  ASSERT_NO_FATAL_FAILURE(ChangeSection<VELTA::Settings::MessageBrokerSettings>(4, [](auto& broker) {
    broker.SendPacketPeriod = VELTA::Settings::LockableValue<std::uint32_t>(1);
  }));
  const std::size_t before = Count(Trace(), "CreateQELService: end 1");
  ASSERT_NO_FATAL_FAILURE(ChangeSection<VELTA::Settings::QelServiceSettings>(3, [](auto& service) {
    service.Enable = VELTA::Settings::LockableValue<bool>(true);
    service.ConfirmTermsAndConditions = VELTA::Settings::LockableValue<bool>(true);
    service.UseYtmService = VELTA::Settings::LockableValue<bool>(true);
    service.ConfirmYtmTermsAndConditions = VELTA::Settings::LockableValue<bool>(true);
  }));
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] {
        const std::string trace = Trace();
        const std::size_t created = trace.find("QelMessageProducer was created");
        return Count(trace, "CreateQELService: end 1") > before && created != std::string::npos &&
               trace.find("CreateProcessNotification started", created) != std::string::npos;
      },
      std::chrono::seconds(120)))
      << CloudTrace();

  const long long pid = StartProcess("road.exe --managed");
  ASSERT_GT(pid, 0);
  const fs::path messages = cloud_folder_ / "stat_59544d45_0x59544d45.bin";
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return ReadAll(messages).find("road.exe --managed") != std::string::npos; },
      std::chrono::seconds(120)))
      << CloudRequests() << CloudTrace();
  // The file holds whole messages one after another: "YTM1", the identity,
  // the flag, the user id and the document, lengths little-endian.
  const std::string all = ReadAll(messages);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(all[at + i]);
    return static_cast<std::size_t>(v);
  };
  std::size_t with_process = 0;
  for (std::size_t at = 0; at < all.size();) {
    ASSERT_LE(at + 25, all.size());
    ASSERT_EQ(all.substr(at, 4), "YTM1");
    EXPECT_EQ(all[at + 20], '\0');  // no managed detection: the flag is off
    const std::size_t user = u32(at + 21);
    ASSERT_LE(at + 29 + user, all.size());
    const std::size_t size = u32(at + 25 + user);
    const std::size_t body = at + 29 + user;
    ASSERT_LE(body + size, all.size());
    const std::string document = all.substr(body, size);
    JsonNode root;
    ASSERT_EQ(VELTA::Messages::OrsaServer::ReadJson(platform::Utf8ToWide(document), root, 64),
              VELTA::Messages::OrsaServer::JsonReadResult::kRead)
        << document;
    if (const JsonNode* events = MemberOf(root, "events"))
      for (const JsonNode& event : events->items)
        with_process += Number(MemberOf(event, "messageType")) == 3 &&
                        Number(MemberOf(event, "systemProcessId")) == pid &&
                        Text(MemberOf(event, "commandLine")) == "road.exe --managed";
    at = body + size;
  }
  EXPECT_EQ(with_process, 1u);
  EXPECT_GE(Count(CloudRequests(), "statistics 59544d45 0x59544d45"), 1u);
  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

// The image paths of the libraries whose loads into the process of this
// unique id reached the central server, in arrival order.
std::vector<std::string> LoadedLibraries(const Records& records, long long upid) {
  std::map<std::string, std::string> files;
  for (const JsonNode* event : records.events())
    if (Number(MemberOf(*event, "messageType")) == 1)
      files[Text(MemberOf(*event, "uniqueFileId"))] = Text(MemberOf(*event, "imagePath"));
  std::vector<std::string> loaded;
  for (const JsonNode* event : records.events())
    if (Number(MemberOf(*event, "messageType")) == 7 &&
        Number(MemberOf(*event, "uniqueProcessId")) == upid) {
      const auto file = files.find(Text(MemberOf(*event, "uniqueFileId")));
      loaded.push_back(file == files.end() ? "<no file event>" : file->second);
    }
  return loaded;
}

class CloudImageRoadTest : public CloudRoadTest {
 protected:
  struct Library {
    const char* image;  // the kernel's name
    const char* file;   // the handler's
  };
  static constexpr Library kTrusted = {kTrustedLibrary, "C:\\Tools\\trusted.dll"};
  static constexpr Library kUnknown = {kUnknownLibrary, "C:\\Tools\\unknown.dll"};

  // Starts a process the cloud does not know and loads `held_back` and then
  // `sent` into it. The handler takes loads one at a time in their order, so
  // once the second one's load reached the central server the first one was
  // decided: the server then has that load alone.
  void LoadLibraries(const std::string& command_line, const Library& held_back,
                     const Library& sent) {
    pid_ = StartProcess(command_line, kOtherImage);
    ASSERT_GT(pid_, 0);
    for (const Library* library : {&held_back, &sent}) {
      ASSERT_TRUE(LoadImage(pid_, library->image, next_base_, library_size_));
      next_base_ += 0x100000;
    }
    long long upid = -1;
    const Records records = WaitForRecords([&](const Records& r) {
      const auto processes = r.processes(pid_);
      if (processes.empty()) return false;
      upid = Number(MemberOf(*processes[0], "uniqueProcessId"));
      return !LoadedLibraries(r, upid).empty();
    });
    EXPECT_EQ(LoadedLibraries(records, upid), std::vector<std::string>{sent.file}) << TraceTail();
    EXPECT_TRUE(records.violations().empty()) << ::testing::PrintToString(records.violations());
  }

  // The handler asked the agent's current service about the library itself
  // (`state` names the answer's line) and looked for it on the process's
  // search path only when the answer was not trusted.
  void ExpectHandled(const Library& library, const std::string& state, bool checked) {
    const std::string handled = HandledLoad(Trace(), pid_, library.file);
    ASSERT_FALSE(handled.empty()) << library.file << "\n" << TraceTail();
    EXPECT_NE(handled.find(state + ", for file '" + library.file + "'"), std::string::npos)
        << handled;
    EXPECT_EQ(handled.find("LoadImageNotify: hijackingPath: <none>") != std::string::npos, checked)
        << handled;
  }

  long long pid_ = -1;
  std::uint64_t next_base_ = kLibraryBase;
};

TEST_F(CloudImageRoadTest,
       TheImageHandlerAsksTheCurrentServiceAndSparesATrustedLibraryTheHijackingCheck) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConfigureTrace());
  ASSERT_NO_FATAL_FAILURE(ChangeAgreement(true, "CreateQELService: end 1"));
  ASSERT_NO_FATAL_FAILURE(ConfigureProducer());
  ASSERT_NO_FATAL_FAILURE(WaitForProcessNotification());
  ASSERT_NO_FATAL_FAILURE(EnableImageLoads());

  // Online: the cloud knows trusted.dll as trusted and unknown.dll not at
  // all; the producer holds the trusted one's load back on its answer.
  ASSERT_NO_FATAL_FAILURE(LoadLibraries("other.exe --online", kTrusted, kUnknown));
  ExpectHandled(kTrusted, "qel state: [trusted|---|---|---]", false);
  ExpectHandled(kUnknown, "qel state: [---|---|neutral|---]", true);
  const std::string asked = CloudRequests();
  EXPECT_NE(asked.find("reputation " + trusted_md5_), std::string::npos) << asked;
  EXPECT_NE(asked.find("reputation " + unknown_md5_), std::string::npos) << asked;

  // The agreement withdrawn: the handler asks the stand-by that took the
  // cloud service's place, whose offline bases say the opposite.
  ASSERT_NO_FATAL_FAILURE(WriteOfflineBases({{unknown_md5_, 0}, {trusted_md5_, 3}}));
  ASSERT_NO_FATAL_FAILURE(ChangeAgreement(false, "QelServiceWithOutAgreement was created"));
  const std::size_t questions = Count(CloudRequests(), "reputation ");
  ASSERT_NO_FATAL_FAILURE(LoadLibraries("other.exe --offline", kUnknown, kTrusted));
  ExpectHandled(kUnknown, "offline qel state: [trusted|---|---|---]", false);
  ExpectHandled(kTrusted, "offline qel state: [---|untrusted|---|---]", true);
  EXPECT_EQ(Count(CloudRequests(), "reputation "), questions) << CloudRequests();

  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

// The fake cloud's "MDR" service, signing what it serves with a key of a
// test root that the product's root in the data folder vouches for.
class MdrRoadTest : public CloudRoadTest {
 protected:
  std::string CloudMembers() override {
    const std::string sign =
        velta::cloud_testing::InstallMdrSigningRoots(ProductData() / "Data", cloud_folder_ / "mdr");
    return R"(, "services": {"MDR": {"result": 1, "value_file": ")" + TaskList().string() +
           "\"" + sign + "}}";
  }
  fs::path TaskList() const { return cloud_folder_ / "mdr.bin"; }
};

// A managed-detection task list from the cloud, signed under the test root:
// the running agent takes it on its first synchronisation (a minute after
// its start) and its isolate_host task stores the isolation section with the
// task's profile. The isolation is then in force for every program (another
// program reaches the excluded address and loopback, no other remote-standing
// host), and the task was reported accepted and then completed.
TEST_F(MdrRoadTest, ASignedIsolationTaskFromTheCloudIsolatesTheHost) {
  namespace iso = VELTA::isolation_testing;
  using VELTA::Settings::LockableValue;
  ASSERT_TRUE(platform::wfp::test::DeclareRemoteStanding({"127.0.10.0/24"}));
  iso::Listener excluded("127.0.10.7");
  iso::Listener other("127.0.10.8");
  iso::Listener local("127.0.0.1");
  const std::vector<std::string> targets = {excluded.target, other.target, local.target};
  std::ofstream(TaskList()) << R"([{"task_id": "road-iso-1", "task_type": 2, "task_parameters":
      {"excludedRules": [{"direction": "outbound", "remoteIpv4Address": "127.0.10.7"}]}}])";
  ASSERT_EQ(iso::ConnectFromAnotherProgram(NET_PROBE_PATH, targets),
            (std::vector<std::string>{"0", "0", "0"}));

  ASSERT_NO_FATAL_FAILURE(StartService());
  ASSERT_NO_FATAL_FAILURE(ConfigureTrace());
  ASSERT_NO_FATAL_FAILURE(ChangeSection<VELTA::Settings::MdrServiceSettings>(28, [](auto& mdr) {
    mdr.Enable = LockableValue<bool>(true);
    mdr.UserId = LockableValue<std::wstring>(L"road-customer");
  }));
  ASSERT_NO_FATAL_FAILURE(ChangeAgreement(true, "CreateQELService: end 1"));
  const std::string completed = "Task completed: id = road-iso-1";
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return Count(Trace(), completed) > 0; },
                                           std::chrono::seconds(240)))
      << CloudRequests() << CloudTrace({"MDR", "Mdr", "Task", "QEL"});
  const std::string trace = Trace();
  const std::size_t accepted = trace.find("Task accepted: id = road-iso-1");
  ASSERT_NE(accepted, std::string::npos) << CloudTrace({"MDR", "Task"});
  EXPECT_LT(accepted, trace.find(completed));
  EXPECT_EQ(Count(trace, completed), 1u);
  EXPECT_NE(CloudRequests().find("service MDR "), std::string::npos) << CloudRequests();

  // The stored section: on, one profile named for the task, its rule.
  VELTA::SystemMonitorAgentController admin;
  ASSERT_EQ(admin.RegisterTrustedClient(), 0);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(admin.GetSettings(20, bytes), 0);
  VELTA::Settings::NetworkIsolationSettings section;
  VELTA::Settings::DeserializeFull(section,
                                   *cctool::Serialization::StlDTree::CreateContainer(bytes));
  EXPECT_TRUE(section.Enable.Get());
  ASSERT_EQ(section.Exclusions.Get().size(), 1u);
  EXPECT_EQ(section.Exclusions.Get()[0]->Name, L"MDR_Network_Isolation_Profile_road-iso-1");
  ASSERT_EQ(section.Exclusions.Get()[0]->Rules.size(), 1u);
  EXPECT_EQ(section.Exclusions.Get()[0]->Rules[0]->RemoteAddress, L"127.0.10.7");

  // In force for another program.
  EXPECT_TRUE(platform::testing::WaitUntil(
      [&] {
        return iso::ConnectFromAnotherProgram(NET_PROBE_PATH, targets) ==
               std::vector<std::string>{"0", "10013", "0"};
      },
      std::chrono::seconds(60)))
      << ::testing::PrintToString(iso::ConnectFromAnotherProgram(NET_PROBE_PATH, targets));
  const int stopped = service_->Stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << TraceTail();
}

}  // namespace
