// The HIPS requester asks the fake cloud server over TLS on loopback, with the
// server's key pinned by the key file; failed and refused connections reach a
// registered transport notifier.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "component/ozu/object.h"
#include "component/ozu_utils/services.h"
#include "component/sco/interfaces.h"
#include "component/statistics/records.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "qel/interfaces/client_services.h"
#include "qel/interfaces/cloud.h"
#include "qel/interfaces/ids.h"
#include "qel/modules/tests/requester_support.h"
#include "qel/qel_env/data_cache.h"
#include "qel/qel_env/environment_objects.h"
#include "qel/qel_env/servicelocatorfactry.h"

namespace {

using ozu::objptr;
namespace result = ozu::result;
namespace fs = std::filesystem;

// Returns what the command printed, not its exit status. Without output to return it yields
// "<failed>", so callers detect trouble by comparing or measuring the text.
std::string Shell(const std::string& command) {
  return platform::testing::CommandOutput(command.c_str()).value_or("<failed>");
}

// The port of `name` in the server's first line.
int Port(const std::string& line, const std::string& name) {
  // The searched mark is the name in quotes, a colon and a space, hence four characters more than
  // the name. For "direct" the number starts 10 characters after the match, and stoi stops at the
  // first character that is not a digit. A name that is not in the line gives 0, which StartServer
  // refuses as a port.
  const auto at = line.find("\"" + name + "\": ");
  return at == std::string::npos ? 0 : std::stoi(line.substr(at + name.size() + 4));
}

class Notifier : public ozu::Object<Notifier, tp::ITransportNotifier> {
 public:
  ozu::result_t on_succeeded_connect(const ozu::types::string_t& address) override {
    return Note("connected " + std::string(address.view()));
  }
  ozu::result_t on_succeeded_reconnect(const ozu::types::string_t& address) override {
    return Note("reconnected " + std::string(address.view()));
  }
  ozu::result_t on_failed_connect(const ozu::types::string_t& address) override {
    return Note("failed " + std::string(address.view()));
  }
  // Returns a copy made under the lock, so the caller can compare it while further notes are being
  // added.
  std::vector<std::string> Notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  ozu::result_t Note(std::string text) {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(text));
    return result::kOk;
  }
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

// Keeps the ping events in their order of arrival. The test polls Saw while the client's ping
// thread may be adding notes, so both sides take the mutex.
class PingSink : public ozu::Object<PingSink, qel::IQelPingEvents> {
 public:
  ozu::result_t OnPingStarted() override { return Note("started"); }
  ozu::result_t OnPingFinished(bool ok) override {
    return Note(ok ? "finished true" : "finished false");
  }
  // Looks for the run as neighbouring notes, not merely as notes in that order. In started,
  // finished true, started, finished false, the run {started, finished false} is found at the
  // third note; {started, finished true, finished false} is not found.
  bool Saw(const std::vector<std::string>& run) {
    std::lock_guard lock(mutex_);
    return std::search(notes_.begin(), notes_.end(), run.begin(), run.end()) != notes_.end();
  }

 private:
  ozu::result_t Note(std::string text) {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(text));
    return result::kOk;
  }
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

// Gives each test its own drive, key file and service locator, while the certificates are shared
// by the suite. The order of calls matters: StartServer first, because it learns the ports and
// writes the client file, then UseProxies or RegisterDiscovery, and Ask last, because the first
// Ask creates the requester from what is registered by then.
class CloudRequestTest : public platform::testing::HostRootTest {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    folder_ = new fs::path(fs::temp_directory_path() /
                           ("cloud_request_test." + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    // Two unrelated self-signed pairs: the key of "server" is the one that gets pinned, and
    // "other" is what the server can present instead. The keys are stored without a passphrase
    // (-nodes), so the server can load them unattended.
    for (const char* name : {"server", "other"}) {
      const std::string base = (*folder_ / name).string();
      // The result of openssl is not looked at here. If it fails, the hex text read from the
      // certificate below comes out too short and SetUp stops the test.
      Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " +
            base + ".key -out " + base + ".pem 2>/dev/null");
    }
    // The SubjectPublicKeyInfo (DER) of the server's certificate, in hex.
    *spki_hex_ = Shell("openssl x509 -in " + (*folder_ / "server.pem").string() +
                       " -pubkey -noout | openssl pkey -pubin -outform DER | od -An -v -tx1 | "
                       "tr -d ' \\n'");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
  }

  void SetUp() override {
    HostRootTest::SetUp();
    // Tells a real key from a failed command: the public key of a 2048-bit RSA pair takes several
    // hundred hex digits, while "<failed>" has 8 characters and a broken pipeline prints nothing.
    // The text itself is shown on failure.
    ASSERT_EQ(spki_hex_->size() > 100, true) << *spki_hex_;
    qel_ = drive_c() / "data" / "Qel";
    fs::create_directories(qel_);
    fs::create_directories(drive_c() / "bases");
    out_ = drive_c() / "out";
    fs::create_directories(out_);
    // The key file pins the server's key.
    std::ofstream(drive_c() / "keys.json")
        << "[{\"type\": 1, \"keyId\": 7, \"ctime\": 0, \"ttl\": 0, \"pubKeys\": [{\"format\": 1, "
           "\"data\": \""
        << *spki_hex_ << "\"}], \"privKeys\": []}]";
    // Turns the JSON into the key file the client reads. Since Shell hides the exit status, "&&
    // echo done" makes success visible: the output equals "done\n" only if the script succeeded
    // and printed nothing itself. The JSON is complete by now because the temporary stream above
    // closed at the end of its statement.
    ASSERT_EQ(Shell(std::string("python3 ") + FIXTURES_PY + " write-keys " +
                    (qel_ / "pqel_keys.dat").string() + " " + (drive_c() / "keys.json").string() +
                    " && echo done"),
              "done\n");
    MakeLocator();
  }

  // Builds a locator with everything the requester needs. Besides SetUp, the tests that loop over
  // cases call it after ShutLocator, so it must leave no state of the former locator in the
  // members it sets.
  void MakeLocator() {
    locator_ = qel_env::CreateServiceLocator();
    locator_->AddRef();  // the environment takes this reference over
    // Maps the placeholders to the folders and file names the fixture uses. C:\bases and
    // C:\data\Qel are the folders SetUp made below drive_c(), so a file a test writes there
    // through the host path is the one the modules open.
    environment_ =
        qel_env::CreateEnvironment(locator_.get(), {{L"%Bases%", L"C:\\bases"},
                                                    {L"%Data%", L"C:\\data\\Qel\\"},
                                                    {L"%QelClntConfigName%", L"pqel_kc.xml"},
                                                    {L"%QelClntPackedConfigName%", L"pqel_kc.xms"},
                                                    {L"%QelClntKeysFileName%", L"pqel_keys.dat"},
                                                    {L"%QelHlpFileName%", L"pqel_kh.xml"}});
    ASSERT_EQ(ozu_utils::AddServices(locator_.get(), qel::ids::kEnvironmentClass,
                                     {ozu::IEnvironment::kIid}, environment_.get(), 0, false, ""),
              result::kOk);
    ASSERT_EQ(ozu_utils::AddServicesFromFunction(locator_.get(), qel::ids::kFileFactoryClass,
                                                 {ozu::IFileFactory::kIid}, nullptr, 0, false, "",
                                                 qel_env::GetFileFactoryFactory),
              result::kOk);
    ASSERT_EQ(ozu_utils::AddServicesFromFunction(locator_.get(), qel::ids::kDataCacheClass,
                                                 {qel::IDataCache::kIid}, nullptr, 0, false, "",
                                                 qel_env::GetDataCacheFactory),
              result::kOk);
    // A new notifier for each locator, so the notes start empty again after MakeLocator and a
    // looping test sees just the reports of its current case.
    notifier_ = objptr<Notifier>::Attach(new Notifier);
    ASSERT_EQ(ozu_utils::AddServices(locator_.get(), tp::ITransportNotifier::kClass,
                                     {tp::ITransportNotifier::kIid}, notifier_.get(), 0, false, ""),
              result::kOk);
    ASSERT_EQ(ozu_utils::AddServicesFromModule(locator_.get(), qel::cloud::ids::kHipsRequesterClass,
                                               {vrd::IHipsRequester::kIid}, nullptr, 0, false, "",
                                               L"vrd"),
              result::kOk);
    // The offline database resolves to C:\bases\qvsrl.dat. SetUp does not create that file; a test
    // that wants offline answers writes it before its first Ask.
    vrd::HipsRequesterSettings settings;
    settings.offline_base_path = u"%Bases%\\qvsrl.dat";
    ASSERT_EQ((ozu_utils::AddClassConstructor<vrd::IHipsRequesterConstruct>(
                  locator_.get(), qel::cloud::ids::kHipsRequesterClass, settings)),
              result::kOk);
  }

  // Undoes the set-up in reverse: the services go first, while their server still runs, then the
  // server, and the base fixture with its drive last. The server is tested for null because a test
  // may end before StartServer created it.
  void TearDown() override {
    ShutLocator();
    if (server_) server_->Stop();
    HostRootTest::TearDown();
  }

  // Drops the fixture's own references before the locator is shut down. Clearing requester_ also
  // makes the next Ask fetch a new requester from the locator of that time instead of using one
  // from the old locator.
  void ShutLocator() {
    requester_.reset();
    environment_.reset();
    qel_module::testing::ShutDown(locator_);
  }

  // Starts the server with the failure switches and writes the client file
  // naming its direct endpoint (`closed`: its port that closes at once).
  void StartServer(const std::string& fail, const std::string& client_extra = "",
                   bool closed = false) {
    const auto script = drive_c() / "script.json";
    // The fail text is pasted between the brackets of a JSON list, so a caller supplies the
    // quotes: "\"replay\"" becomes ["replay"], and an empty text gives an empty list. Each
    // reputation row holds the answer and its time to live; the third digest has a time to live of
    // 0. The delay of 2000 for late answers is far above the time-outs the tests configure.
    std::ofstream(script) << "{\"cert\": \"" << (*folder_ / "server.pem").string()
                          << "\", \"key\": \"" << (*folder_ / "server.key").string()
                          << "\", \"other_cert\": \"" << (*folder_ / "other.pem").string()
                          << "\", \"other_key\": \"" << (*folder_ / "other.key").string()
                          << "\", \"out\": \"" << out_.string() << "\", \"reputation\": {"
                          << "\"" << kDigests[0] << "\": [0, 3600], \"" << kDigests[1]
                          << "\": [3, 60], \"" << kDigests[2] << "\": [9, 0]}, \"fail\": [" << fail
                          << "], \"late_ms\": 2000, \"udp_key\": \"" << kUdpKeyHex
                          << "\", \"services\": {\"MDR\": {\"result\": 1, \"value_file\": \""
                          << (drive_c() / "mdr.json").string() << "\"}}}";
    server_ = std::make_unique<platform::testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", CLOUD_SERVER_PY, script.string()});
    // The server reports its ports in its first line, so nothing can be configured before that
    // line is read. The wait is bounded to 20 seconds, so a server that does not start fails the
    // test instead of hanging it.
    const auto read = server_->ReadLine(std::chrono::seconds(20));
    ASSERT_TRUE(read);
    const std::string line = *read;
    ports_ = line;
    // From here on Address() names the port written to the client file, which with `closed` is the
    // one that refuses service, not the direct one.
    port_ = Port(line, closed ? "closed" : "direct");
    ASSERT_NE(port_, 0) << line;
    // "{discovery}" and "{closed}" in the extra settings stand for those ports.
    std::string extra = client_extra;
    for (const std::string name : {"discovery", "closed"}) {
      const std::string mark = "{" + name + "}";
      if (const auto at = extra.find(mark); at != std::string::npos) {
        extra.replace(at, mark.size(), std::to_string(Port(line, name)));
      }
    }
    // The extra settings land inside the root element, after the endpoint. The file is rewritten
    // by each StartServer, which is why a looping test gets a new port with each case.
    std::ofstream(qel_ / "pqel_kc.xml") << "<client><endpoint host=\"127.0.0.1\" port=\"" << port_
                                        << "\"/>" << extra << "</client>";
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Returns the result code together with the answer; the failing tests expect -1 as the answer.
  // The requester is fetched at the first call and then kept, so services registered later may
  // come too late for it. A failed fetch is an EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  std::pair<ozu::result_t, int> Ask(const char* hex) {
    if (!requester_) {
      EXPECT_EQ(locator_->GetService(vrd::IHipsRequester::kIid, 0,
                                     reinterpret_cast<void**>(requester_.Receive())),
                result::kOk);
    }
    return qel_module::testing::Ask(requester_.get(), hex);
  }

  // Counts the questions that really reached the server, which is how the tests tell a cached or
  // offline answer from a fresh one. The log also holds lines of other kinds, such as uploads, so
  // just those beginning with "reputation " count. A log that does not exist yet gives 0.
  int ServerRequests() {
    std::ifstream log(out_ / "requests.log");
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line.rfind("reputation ", 0) == 0;
    return n;
  }

  // The order is part of the tests: StartServer gives the first two digests a time to live and the
  // third none. Use the third where a repeated question must go out to the server again.
  static constexpr const char* kDigests[] = {"00112233445566778899aabbccddeeff",
                                             "ffeeddccbbaa99880011223344556677",
                                             "0123456789abcdef0123456789abcdef"};
  static fs::path* folder_;
  static inline std::string spki_hex_storage_;
  static inline std::string* spki_hex_ = &spki_hex_storage_;
  // Registers the Qel client with its proxy entries: (protocol, port name of
  // the server's line, key bytes); with none it uses the direct endpoints.
  void UseProxies(const std::vector<std::tuple<const char*, const char*, std::string>>& entries) {
    qel::QelSettings settings;
    // An empty list still registers the client, but with proxies off, so it connects to the
    // endpoints of the client file. Tests use this form when they need the client's own services
    // and no proxy.
    settings.use_proxies = entries.empty() ? 0 : 1;
    for (const auto& [protocol, port_name, key] : entries) {
      qel::QelProxyEntry entry;
      entry.protocol = protocol;
      entry.address = "127.0.0.1";
      // The port is looked up in the line StartServer stored; called before it, this would find
      // nothing and store 0.
      entry.port = static_cast<std::uint16_t>(Port(ports_, port_name));
      settings.proxies.push_back(entry);
      qel::QelKeyRecord record;
      qel::QelKeyData data;
      // The key is taken as raw bytes, not as hex text. Each entry adds one proxy and one key
      // record in the same pass, so both lists stay equally long and position i of one belongs to
      // position i of the other.
      for (char c : key) data.data.push_back(static_cast<std::uint8_t>(c));
      record.data.push_back(data);
      settings.proxy_keys.push_back(record);
    }
    const auto& row12 = qel::cloud::ids::kQelClientClass;
    ASSERT_EQ(ozu_utils::AddServicesFromModule(locator_.get(), row12,
                                               {0xAAC11FE1u, 0xC439CE7Au, 0xD5505930u, 0xA4F12C26u,
                                                0x32DE8FE2u, 0x3B2D210Du, 0xECE6FD16u},
                                               nullptr, 0, false, "", L"qel_facade"),
              result::kOk);
    ASSERT_EQ((ozu_utils::AddClassConstructor<qel::IQelConstruct>(locator_.get(), row12, settings)),
              result::kOk);
  }

  // Registers discovery with default settings, so the address it asks must come from the client
  // file. A test therefore passes a <discovery> element to StartServer as well.
  void RegisterDiscovery() {
    ASSERT_EQ(ozu_utils::AddServicesFromModule(locator_.get(), qel::cloud::ids::kDiscoveryClass,
                                               {qel::IDiscovery::kIid}, nullptr, 0, false, "",
                                               L"qel_facade"),
              result::kOk);
    ASSERT_EQ((ozu_utils::AddClassConstructor<qel::IDiscoveryConstruct>(
                  locator_.get(), qel::cloud::ids::kDiscoveryClass, qel::DiscoverySettings{})),
              result::kOk);
  }

  // Turns two hex digits into one byte, so "0f" becomes 15 and the 32 digits give 16 bytes. The
  // result may hold zero bytes, so its length has to be taken from the string's size and not from
  // a C string function.
  static std::string UdpKey() {
    std::string key;
    for (std::size_t i = 0; i < std::strlen(kUdpKeyHex); i += 2)
      key.push_back(static_cast<char>(std::stoi(std::string(kUdpKeyHex + i, 2), nullptr, 16)));
    return key;
  }
  // The same key that the key file pins, here as the raw DER bytes that UseProxies expects for a
  // TCP entry.
  static std::string ServerKey() {
    std::string key;
    for (std::size_t i = 0; i < spki_hex_->size(); i += 2)
      key.push_back(static_cast<char>(std::stoi(spki_hex_->substr(i, 2), nullptr, 16)));
    return key;
  }
  std::string ProxyAddress(const char* name) const {
    return "127.0.0.1:" + std::to_string(Port(ports_, name));
  }

  static constexpr const char* kUdpKeyHex = "000102030405060708090a0b0c0d0e0f";
  std::string ports_;
  fs::path qel_, out_;
  int port_ = 0;
  std::unique_ptr<platform::testing::ChildProcess> server_;
  objptr<ozu::IServiceLocator> locator_;
  objptr<ozu::IEnvironment> environment_;
  objptr<Notifier> notifier_;
  objptr<vrd::IHipsRequester> requester_;
};

fs::path* CloudRequestTest::folder_ = nullptr;

TEST_F(CloudRequestTest, ThreeDigestsAreAnsweredByTheServersTableOverTlsAndCachedByTheirTtl) {
  StartServer("");
  EXPECT_EQ(Ask(kDigests[0]), std::make_pair(result::kOk, 0));
  EXPECT_EQ(Ask(kDigests[1]), std::make_pair(result::kOk, 3));
  EXPECT_EQ(Ask(kDigests[2]), std::make_pair(result::kOk, 9));
  EXPECT_EQ(ServerRequests(), 3);
  // Three notes for three questions: each question made its own connection, and none of them was
  // reported as a reconnect.
  EXPECT_EQ(notifier_->Notes(), std::vector<std::string>(3, "connected " + Address()));
  // The first two came with a time to live: the data cache answers them now;
  // the third had none and is asked again.
  EXPECT_EQ(Ask(kDigests[0]), std::make_pair(result::kOk, 0));
  EXPECT_EQ(Ask(kDigests[1]), std::make_pair(result::kOk, 3));
  EXPECT_EQ(Ask(kDigests[2]), std::make_pair(result::kOk, 9));
  EXPECT_EQ(ServerRequests(), 4);
}

// The offline table says 8 for this digest while the server's table says 9, so the answer itself
// shows where it came from. The empty request log and notifier confirm that no connection was
// tried.
TEST_F(CloudRequestTest, ADigestOfTheOfflineDatabaseIsAnsweredWithoutAskingTheServer) {
  std::ofstream(drive_c() / "table.json") << "[[\"" << kDigests[2] << "\", 8]]";
  ASSERT_EQ(Shell(std::string("python3 ") + FIXTURES_PY + " write-offline " +
                  (drive_c() / "bases" / "qvsrl.dat").string() + " " +
                  (drive_c() / "table.json").string() + " && echo done"),
            "done\n");
  StartServer("");
  EXPECT_EQ(Ask(kDigests[2]), std::make_pair(result::kOk, 8));
  EXPECT_EQ(ServerRequests(), 0);
  EXPECT_TRUE(notifier_->Notes().empty());
}

TEST_F(CloudRequestTest, NoAnswerOfAnUnauthenticatedOrMisbehavingPeerIsTaken) {
  const struct {
    const char* what;
    const char* fail;
    bool closed_port;
  } cases[] = {
      {"another certificate", "\"other_cert\"", false},
      {"an oversize frame", "\"oversize\"", false},
      {"a port that closes at once", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer(c.fail, "", c.closed_port);
    // A new digest question per case ends without an answer. The result is the same for a wrong
    // certificate, a broken frame and a closed port, so the caller cannot tell these apart by the
    // code.
    EXPECT_EQ(Ask(kDigests[0]), std::make_pair(qel::cloud::kNoEndpoint, -1));
    const auto notes = notifier_->Notes();
    ASSERT_FALSE(notes.empty());
    // Just the last note is compared, so a case may report other things before its failure. The
    // assertion above guards back(), which must not be called on an empty vector.
    EXPECT_EQ(notes.back(), "failed " + Address());
    server_->Stop();
    // A fresh locator's requester reads the next client file.
    ShutLocator();
    MakeLocator();
  }
}

TEST_F(CloudRequestTest, ThroughAUdpProxyEntryTheAnswerComesAsATaggedDatagram) {
  StartServer("");
  // The key given here is the one the server's script names as udp_key; both sides need the same
  // bytes for the tags to match.
  UseProxies({{"udp", "proxy_udp", UdpKey()}});
  EXPECT_EQ(Ask(kDigests[0]), std::make_pair(result::kOk, 0));
  EXPECT_EQ(Ask(kDigests[2]), std::make_pair(result::kOk, 9));
  EXPECT_EQ(ServerRequests(), 2);
  // The notes carry the proxy's address although the client file still names the direct endpoint,
  // which shows that the proxy entry was used in its place.
  EXPECT_EQ(notifier_->Notes(),
            std::vector<std::string>(2, "connected " + ProxyAddress("proxy_udp")));
}

TEST_F(CloudRequestTest, ATcpProxyEntryIsPinnedByItsKeyRecordAndAClosedOneIsReported) {
  StartServer("");
  // The entries are tried in the order given. The closed port stands first, so its failure must be
  // reported and the second entry must then supply the answer within the same Ask.
  UseProxies({{"tcp", "closed", ServerKey()}, {"tcp", "proxy_tcp", ServerKey()}});
  EXPECT_EQ(Ask(kDigests[1]), std::make_pair(result::kOk, 3));
  EXPECT_EQ(notifier_->Notes(),
            (std::vector<std::string>{"failed " + ProxyAddress("closed"),
                                      "connected " + ProxyAddress("proxy_tcp")}));
}

TEST_F(CloudRequestTest, ADatagramWithABadTagOrAReplayedOneIsNeverTaken) {
  const struct {
    const char* what;
    const char* fail;
    int good_first;  // answers taken before the bad one
    std::string key;
    ozu::result_t code;
  } cases[] = {
      {"a bad tag", "\"bad_tag\"", 0, UdpKey(), qel::cloud::kNoEndpoint},
      {"a replayed answer", "\"replay\"", 1, UdpKey(), qel::cloud::kNoEndpoint},
      // The proxy drops what it cannot authenticate: no answer comes.
      {"another key at the proxy", "", 0, "another key", qel::cloud::kAnswerTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The short time-out matters for the row in which no answer comes at all: that request ends by
    // running out of time.
    StartServer(c.fail, "<test request_timeout=\"300\"/>");
    UseProxies({{"udp", "proxy_udp", c.key}});
    // A replay needs an earlier answer to repeat, so that row first asks for the second digest and
    // gets 3. The question after it uses another digest, so the data cache cannot answer in place
    // of the network.
    if (c.good_first) {
      EXPECT_EQ(Ask(kDigests[1]), std::make_pair(result::kOk, 3));
    }
    EXPECT_EQ(Ask(kDigests[0]), std::make_pair(c.code, -1));
    const auto notes = notifier_->Notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), "failed " + ProxyAddress("proxy_udp"));
    server_->Stop();
    ShutLocator();
    MakeLocator();
  }
}

TEST_F(CloudRequestTest, AnMdrRequestReturnsTheServersResponseRecord) {
  std::ofstream(drive_c() / "mdr.json") << "[{\"task\": 1}]";
  StartServer("");
  // Registers the client without proxies. The sender interface fetched next is one of the client's
  // services and would not be found without this call.
  UseProxies({});
  objptr<qel::ISyncSerializableSender> sender;
  ASSERT_EQ(locator_->GetService(qel::ISyncSerializableSender::kIid, 0,
                                 reinterpret_cast<void**>(sender.Receive())),
            result::kOk);
  qel::simple::service::Request request;
  // Fills the key with the 16 bytes 0xA0 to 0xAF; with the 0xFF added below it has 17. The
  // response must bring back the same length and last byte, so a key cut to 16 bytes would be
  // noticed.
  for (int i = 0; i < 16; ++i) request.key.push_back(static_cast<std::uint8_t>(0xA0 + i));
  request.key.push_back(0xFF);
  qel::simple::service::Response response;
  // The two descriptors tell the sender how to write the request and read the response, so each
  // must belong to the type of the object passed before it.
  ASSERT_EQ(sender->Send("MDR", 0, &request,
                         ozu::GetSerObjDescriptor<qel::simple::service::Request>(), &response,
                         ozu::GetSerObjDescriptor<qel::simple::service::Response>(), nullptr, 0),
            result::kOk);
  EXPECT_EQ(response.result, 1u);
  EXPECT_EQ(std::string(response.value.begin(), response.value.end()), "[{\"task\": 1}]");
  ASSERT_EQ(response.key.size(), 17u);
  EXPECT_EQ(response.key[16], 0xFF);
  // A service the server does not have answers an error frame: no response.
  EXPECT_EQ(sender->Send("XYZ", 0, &request,
                         ozu::GetSerObjDescriptor<qel::simple::service::Request>(), &response,
                         ozu::GetSerObjDescriptor<qel::simple::service::Response>(), nullptr, 0),
            qel::cloud::kNoEndpoint);
}

// Follows one statistic from the helper file's permission to the file the server stores. The
// helper file is written before the checker is first requested, so that its entries are there to
// be read.
TEST_F(CloudRequestTest,
       StatisticsReachTheServersFolderWithTheirIdAndNameWhenTheHelperEnablesThem) {
  std::ofstream(qel_ / "pqel_kh.xml") << "<helper><statistic name=\"0x5a54c8d6\" enabled=\"1\"/>"
                                         "<statistic name=\"0x1413ab69\" enabled=\"0\"/></helper>";
  StartServer("");
  const std::vector<ozu::iid_t> checker_ids = {0xA791CE78u, 0x87E475ABu, 0x4C28270Du, 0x6B8F57FDu,
                                               0xCCB43873u};
  ASSERT_EQ(ozu_utils::AddServicesFromModule(locator_.get(), qel::cloud::ids::kQelCheckerClass,
                                             checker_ids, nullptr, 0, false, "", L"qel_facade"),
            result::kOk);
  ASSERT_EQ(ozu_utils::AddServicesFromModule(locator_.get(), qel::cloud::ids::kStatSenderClass,
                                             {0x7A28F295u, 0x4093CB38u}, nullptr, 0, false, "",
                                             L"qel_facade"),
            result::kOk);
  objptr<qel::IQelChecker> checker;
  ASSERT_EQ(
      locator_->GetService(qel::IQelChecker::kIid, 0, reinterpret_cast<void**>(checker.Receive())),
      result::kOk);
  // The three names cover an entry that is on, one that is off, and one the helper file does not
  // mention. The last two give the same result: a statistic has to be enabled explicitly.
  EXPECT_EQ(checker->IsStatisticEnabled(u"0x5a54c8d6"), result::kOk);
  EXPECT_EQ(checker->IsStatisticEnabled(u"0x1413ab69"), result::kFalse);
  EXPECT_EQ(checker->IsStatisticEnabled(u"0x45807187"), result::kFalse);
  objptr<IQelSendInfoUpdater> updater;
  ASSERT_EQ(checker->QueryInterface(IQelSendInfoUpdater::kIid,
                                    reinterpret_cast<void**>(updater.Receive())),
            result::kOk);
  EXPECT_EQ(updater->OnSent(u"0x5a54c8d6"), result::kOk);

  objptr<IQelStatSenderBuff2> sender;
  ASSERT_EQ(locator_->GetService(IQelStatSenderBuff2::kIid, 0,
                                 reinterpret_cast<void**>(sender.Receive())),
            result::kOk);
  // The buffer is binary, with two control bytes after the word, and is sent with its size of 8,
  // so the terminator does not travel along.
  const std::string buffer = "health\x01\x02";
  EXPECT_EQ(sender->SendBuffer(0x5A54C8D6u, buffer.data(),
                               static_cast<std::uint32_t>(buffer.size()), u"0x5a54c8d6"),
            result::kOk);
  // The server's file name joins the numeric id and the name passed to SendBuffer, so finding the
  // file checks both. It is read without waiting, hence the buffer must have arrived when
  // SendBuffer returns.
  std::ifstream got(out_ / "stat_5a54c8d6_0x5a54c8d6.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), buffer);
}

TEST_F(CloudRequestTest, P2pUploadsArriveByteForByteInChunksSynchronouslyAndOnThePool) {
  StartServer("");
  ASSERT_EQ(ozu_utils::AddServicesFromModule(locator_.get(), qel::cloud::ids::kP2pSenderClass,
                                             {qel::IP2PSender::kIid, qel::IP2PSenderAsync::kIid},
                                             nullptr, 0, false, "", L"qel_facade"),
            result::kOk);
  ASSERT_EQ((ozu_utils::AddClassConstructor<qel::IP2pConstruct>(
                locator_.get(), qel::cloud::ids::kP2pSenderClass, qel::P2pSettings{})),
            result::kOk);
  // Over one chunk of 256 KiB, so that the upload takes two.
  std::string content;
  // Makes 307200 bytes, which split into chunks of 262144 and 45056. The term i / 251 keeps the
  // pattern from repeating every 256 bytes: the content starts with 0, but the byte at 262144 is
  // 20, so chunks that were swapped or written at the wrong offset change the result.
  for (int i = 0; i < 300 * 1024; ++i)
    content.push_back(static_cast<char>((i * 7 + i / 251) & 0xFF));
  std::ofstream(drive_c() / "up.bin", std::ios::binary) << content;
  EXPECT_EQ(qel_env::SendFileToP2P(locator_.get(), "C:\\up.bin", "sample.bin"), content.size());
  auto uploaded = [this](const char* name) {
    std::ifstream got(out_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(got), {});
  };
  EXPECT_EQ(uploaded("upload_sample.bin"), content);

  // Compares whole lines, so a digest after the last number makes a line differ from the one
  // without it. After the file name come the chunk's offset and a flag that is 1 for the last
  // chunk.
  auto logged = [this](const std::string& wanted) {
    std::ifstream log(out_ / "requests.log");
    for (std::string line; std::getline(log, line);) {
      if (line == wanted) return true;
    }
    return false;
  };
  // The synchronous form carries no digest.
  EXPECT_TRUE(logged("upload sample.bin 0 0"));
  EXPECT_TRUE(logged("upload sample.bin 262144 1"));

  // The asynchronous one carries its digest in every chunk.
  const std::uint8_t digest[16] = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE};
  EXPECT_EQ(qel_env::SendFileToP2PAsync(locator_.get(), "C:\\up.bin", "later.bin", digest),
            content.size());
  const std::string hex = "010203000000000000000000000000fe";
  // The call above returns before the upload has to be finished, so the test waits for the line of
  // the last chunk. Once that is there, the first chunk's line and the complete file can be
  // checked without waiting again.
  EXPECT_TRUE(
      platform::testing::WaitUntil([&] { return logged("upload later.bin 262144 1 " + hex); }));
  EXPECT_TRUE(logged("upload later.bin 0 0 " + hex));
  EXPECT_EQ(uploaded("upload_later.bin"), content);
}

TEST_F(CloudRequestTest, PingsReachTheSinkAsStartedThenFinishedWithTheirResultUntilShutdown) {
  // The sink is registered before the client is first requested, so it is in the locator when the
  // client begins to ping.
  auto sink = objptr<PingSink>::Attach(new PingSink);
  ASSERT_EQ(ozu_utils::AddServices(locator_.get(), qel::IQelPingEvents::kClass,
                                   {qel::IQelPingEvents::kIid}, sink.get(), 0, false, ""),
            result::kOk);
  // The interval of 20 makes pings frequent enough to wait for, and the time-out of 300 limits how
  // long a ping can hang once the server is gone.
  StartServer("", "<ping interval=\"20\"/><test request_timeout=\"300\"/>");
  UseProxies({});
  // The client starts when first asked for.
  objptr<qel::ISyncSerializableSender> client;
  ASSERT_EQ(locator_->GetService(qel::ISyncSerializableSender::kIid, 0,
                                 reinterpret_cast<void**>(client.Receive())),
            result::kOk);
  EXPECT_TRUE(platform::testing::WaitUntil([&] {
    return sink->Saw({"started", "finished true"});
  }));
  // Stops the server while the client keeps running, so a later ping must fail. A ping may be
  // under way at this moment, which is why the test waits for a matching pair of notes instead of
  // checking the next one.
  server_->Stop();
  EXPECT_TRUE(platform::testing::WaitUntil([&] {
    return sink->Saw({"started", "finished false"});
  }));
  // The locator's shutdown ends the pings (TearDown joins the thread).
}

TEST_F(CloudRequestTest, DiscoveryNamesTheEndpointsOverHttpsAndItsDelegateWantsChangedFiles) {
  StartServer("", "<discovery address=\"https://127.0.0.1:{discovery}/discovery\"/>");
  RegisterDiscovery();
  objptr<qel::IDiscovery> discovery;
  ASSERT_EQ(
      locator_->GetService(qel::IDiscovery::kIid, 0, reinterpret_cast<void**>(discovery.Receive())),
      result::kOk);
  ozu::types::vector_t<ozu::types::string_t> endpoints;
  ASSERT_EQ(discovery->Discover(&endpoints), result::kOk);
  ASSERT_EQ(endpoints.size(), 1u);
  // The one endpoint found is the server's direct port, written as host and port like the
  // addresses the notifier gets.
  EXPECT_EQ(std::string(endpoints[0].view()), Address());

  objptr<esm::IUpdateDelegate> update;
  // The delegate is asked of the same discovery object, not fetched as a separate service, so it
  // reports on the configuration this object has taken in.
  ASSERT_EQ(discovery->QueryInterface(esm::IUpdateDelegate::kIid,
                                      reinterpret_cast<void**>(update.Receive())),
            result::kOk);
  const esm::FileGroupList groups = qel_module::testing::OneFileGroup(u"pqel_kc.xml");
  // Nothing taken in yet: handling is due; once handled, not until a file changes.
  EXPECT_EQ(update->VerifyUpdate(groups), qel::cloud::kUpdateHandlingDue);
  EXPECT_EQ(update->HandleUpdate(groups), result::kOk);
  EXPECT_EQ(update->VerifyUpdate(groups), result::kOk);
  // Appends after the root element, where XML still allows a comment. The file stays well formed
  // and its settings stay the same, yet the changed bytes alone make handling due again.
  std::ofstream(qel_ / "pqel_kc.xml", std::ios::app) << "<!-- changed -->";
  EXPECT_EQ(update->VerifyUpdate(groups), qel::cloud::kUpdateHandlingDue);
}

// In the first row the client file names the closed port, so reaching the direct one proves that
// the endpoint came from discovery. In the second row discovery itself fails, and the client
// file's endpoint has to serve the request.
TEST_F(CloudRequestTest, RequestsGoToTheDiscoveredEndpointsFirstAndToTheClientFilesWithout) {
  const struct {
    const char* what;
    const char* discovery;           // the discovery address's port
    bool client_closed;              // the client file names the port that closes at once
    std::vector<std::string> notes;  // "discovery", "direct", "closed" for their addresses
  } cases[] = {
      {"discovered", "{discovery}", true, {"connected discovery", "connected direct"}},
      {"discovery unreachable", "{closed}", false, {"failed closed", "connected direct"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartServer(
        "", std::string("<discovery address=\"https://127.0.0.1:") + c.discovery + "/discovery\"/>",
        c.client_closed);
    RegisterDiscovery();
    EXPECT_EQ(Ask(kDigests[1]), std::make_pair(result::kOk, 3));
    std::vector<std::string> wanted;
    for (const std::string& note : c.notes) {
      const auto space = note.find(' ');
      wanted.push_back(note.substr(0, space + 1) + ProxyAddress(note.substr(space + 1).c_str()));
    }
    EXPECT_EQ(notifier_->Notes(), wanted);
    server_->Stop();
    ShutLocator();
    MakeLocator();
  }
}

TEST_F(CloudRequestTest, DiscoveryRunsOnceUntilTheConfigurationFilesAreHandledAgain) {
  // The client file names the closed port, so the answers below can come just through the endpoint
  // that discovery found.
  StartServer("", "<discovery address=\"https://127.0.0.1:{discovery}/discovery\"/>", true);
  RegisterDiscovery();
  const std::string discovered = "connected " + ProxyAddress("discovery");
  const std::string direct = "connected " + ProxyAddress("direct");
  EXPECT_EQ(Ask(kDigests[1]), std::make_pair(result::kOk, 3));
  EXPECT_EQ(Ask(kDigests[2]), std::make_pair(result::kOk, 9));
  // Two questions but one connection to discovery: the second question reuses the endpoints found
  // for the first.
  EXPECT_EQ(notifier_->Notes(), (std::vector<std::string>{discovered, direct, direct}));
  objptr<esm::IUpdateDelegate> update;
  // The class id selects the discovery object's delegate; handling the files through it is what
  // makes the next question run discovery again.
  ASSERT_EQ(locator_->GetService(esm::IUpdateDelegate::kIid, qel::cloud::ids::kDiscoveryClass,
                                 reinterpret_cast<void**>(update.Receive())),
            result::kOk);
  const esm::FileGroupList groups = qel_module::testing::OneFileGroup(u"pqel_kc.xml");
  EXPECT_EQ(update->HandleUpdate(groups), result::kOk);
  update.reset();
  // The digest without a time to live is used again, because a cached answer would open no
  // connection and show nothing about discovery.
  EXPECT_EQ(Ask(kDigests[2]), std::make_pair(result::kOk, 9));
  EXPECT_EQ(notifier_->Notes(),
            (std::vector<std::string>{discovered, direct, direct, discovered, direct}));
}

TEST_F(CloudRequestTest, WithoutThePlainClientFileItsPackedFormIsReadThroughPackedIo) {
  StartServer("");
  ASSERT_EQ(ozu_utils::AddServicesFromModule(locator_.get(), sco::kPackedIoClass,
                                             {0x5FD84AFFu, 0xDA859BD3u}, nullptr, 0, false, "",
                                             L"packed_io"),
            result::kOk);
  // Renaming leaves the packed name as the sole client file. Its content is still the plain XML,
  // so packed_io must also hand through a file that is not packed.
  fs::rename(qel_ / "pqel_kc.xml", qel_ / "pqel_kc.xms");
  EXPECT_EQ(Ask(kDigests[1]), std::make_pair(result::kOk, 3));
  // A packed form that packed_io does not read leaves the requester unconfigured.
  std::ofstream(qel_ / "pqel_kc.xms", std::ios::binary) << "VPK1 packed";
  // The same requester is asked again, so the replaced file must have been noticed without a new
  // locator. The digest differs from the first one, which the cache could answer. The count of 1
  // below shows that this question did not leave the machine.
  EXPECT_EQ(Ask(kDigests[2]), std::make_pair(qel::cloud::kNoEndpoint, -1));
  EXPECT_EQ(ServerRequests(), 1);
}

TEST_F(CloudRequestTest, ALateAnswerEndsTheRequestAtTheTestTimeOutOfTheClientFile) {
  // The server answers after 2000 and the client waits 50, so the time-out ends the request long
  // before the answer. The code differs from that of an unreachable endpoint, though the notifier
  // is told of a failure in both cases.
  StartServer("\"answer_late\"", "<test request_timeout=\"50\"/>");
  EXPECT_EQ(Ask(kDigests[0]), std::make_pair(qel::cloud::kAnswerTimedOut, -1));
  EXPECT_EQ(notifier_->Notes(), std::vector<std::string>{"failed " + Address()});
}

TEST_F(CloudRequestTest, WithoutAClientFileTheRequesterIsUnconfiguredAndItsRequestsFail) {
  StartServer("");
  // StartServer has just written the file, and no requester exists before the first Ask, so
  // removing it here means it is not read at all. The server keeps running, so the failure comes
  // from the absent configuration.
  fs::remove(qel_ / "pqel_kc.xml");
  EXPECT_EQ(Ask(kDigests[0]), std::make_pair(qel::cloud::kNoEndpoint, -1));
  EXPECT_EQ(ServerRequests(), 0);
}

}  // namespace
