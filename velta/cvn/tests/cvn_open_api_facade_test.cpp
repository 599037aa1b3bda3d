/*
 * Runs the web API client against a Python peer on loopback that answers over TLS and reports what
 * it receives as one JSON line per request. A scenario text tells the peer its account, hosts,
 * group tasks and the paths it should fail. The suite shares one certificate set, and each test
 * puts the root into its own host's ROOT store, without which the client refuses the peer. Request
 * records queue up in sending order, so a test has to read or skip each of them before it can look
 * at a later one. Log lines are compared as a level followed by the text.
 */
#include "velta/cvn/cvn_open_api_facade.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/crypto/wintrust.h"
#include "platform/etw/tests/child_process.h"
#include "platform/net/tests/tls_peer.h"
#include "platform/registry/registry.h"
#include "settings/tasks/scan_task_settings.h"
#include "settings/tasks/task_info.h"
#include "tool/system/tests/bl_log_capture.h"
#include "tool/system/winreg.h"

namespace VELTA::BL {
namespace {

namespace json = web::json;
using platform::net::tls_testing::TlsPki;

// The "bl" lines of a test, with a look-up of one line.
class LogCapture : public testing::BlLogCapture {
 public:
  // Compares whole lines, level included. On a miss it records a failure listing the captured
  // lines itself, because the EXPECT_TRUE around the call would only say "false".
  bool Has(const std::string& line) {
    std::string all;
    for (const auto& l : lines()) {
      if (l == line) return true;
      all += "[" + l + "] ";
    }
    ADD_FAILURE() << "not among the lines: " << all;
    return false;
  }
};

// The fake management server on loopback with a scenario of its own.
class FakeServer {
 public:
  // The scenario goes to the peer as a file, whose path is the last argument of its command line.
  // The chain is a parameter, while the key is fixed to server.key, so a chain passed here has to
  // begin with the certificate of that key.
  FakeServer(const TlsPki& pki, const std::string& scenario, const std::string& chain)
      : scenario_(pki.Path("scenario_" + std::to_string(++count_) + ".json")) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // peer is started on it.
    std::ofstream(scenario_) << scenario;
    child_ = std::make_unique<platform::etw::testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/env", "python3", CVN_PEER, pki.Path(chain), pki.Path("server.key"), scenario_});
    // The peer's first line announces its port: "port 40123" gives 40123 from the sixth character
    // on. Another line, or 30 seconds of silence, leaves port_ at 0, which Serve reports.
    const auto line = child_->ReadLine(std::chrono::seconds(30));
    if (line && line->starts_with("port ")) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  }
  // Stays 0 when the peer did not announce a port.
  std::uint16_t port() const { return port_; }
  // The next request the server received.
  json::value Next() {
    // Blocks for up to 30 seconds. With no line the result is a JSON null, on which the callers'
    // at() throws, so a request that was never sent fails the test instead of hanging it.
    const auto line = child_->ReadLine(std::chrono::seconds(30));
    if (!line) return json::value::null();
    try {
      return json::value::parse(*line);
    } catch (const std::exception& e) {
      // The raw line goes into the failure text, since a Python traceback or other stray output
      // would otherwise show up only as a parse error.
      ADD_FAILURE() << e.what() << ": " << *line;
      return json::value::null();
    }
  }
  // The paths of the next n requests.
  std::vector<std::string> Paths(int n) {
    // Consumes the records, so it also serves to skip requests a test has no interest in.
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) paths.push_back(Next().at("path").as_string());
    return paths;
  }

 private:
  // Counts across the whole process, because the scenario files of the suite share one folder:
  // scenario_1.json, scenario_2.json and so on.
  static inline int count_ = 0;
  std::string scenario_;
  std::unique_ptr<platform::etw::testing::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

std::string Header(const json::value& request, const std::string& name) {
  const auto& headers = request.at("headers").as_object();
  for (const auto& [key, value] : headers) {
    if (platform::EqualsNoCase(platform::Utf8ToWide(key), platform::Utf8ToWide(name))) {
      return value.as_string();
    }
  }
  return "<none>";
}

// Encodes the bytes as they stand. The expected Authorization items are built with it: they are
// quoted, and the quote inside the test password would end its item early if it were sent plain.
std::string B64(const std::string& text) {
  return utility::conversions::to_base64(std::vector<unsigned char>(text.begin(), text.end()));
}

// The default scenario. Two hosts share the name DESK1, so a search has to choose between groups
// 17 and 4, and t1 and t3 share a name, so tasks can be told apart only by id. The address
// 167838211 is 0x0A010203, that is 10.1.2.3. Tests add a member by inserting it with a trailing
// comma at index 1, so the text must begin with the brace and hold at least one member.
const char* const kHosts = R"({"user": "alice", "pass": "p\"w d",
  "hosts": [
    {"QVHST_WKS_DN": "Desk 1", "QVHST_WKS_WINHOSTNAME": "DESK1", "QVHST_WKS_GROUPID": 17,
     "QVHST_WKS_HOSTNAME": "6f1c-uuid", "QVHST_WKS_IP_LONG": {"type": "long", "value": 167838211}},
    {"QVHST_WKS_DN": "Desk 1 again", "QVHST_WKS_WINHOSTNAME": "DESK1", "QVHST_WKS_GROUPID": 4,
     "QVHST_WKS_HOSTNAME": "other", "QVHST_WKS_IP_LONG": {"type": "long", "value": 1}}],
  "tasks": [{"id": "t1", "name": "scan A", "group": 17}, {"id": "t2", "name": "scan B", "group": 17},
            {"id": "t3", "name": "scan A", "group": 17}, {"id": "t9", "name": "x", "group": 5}]})";

// Certificates are made once per suite, while the ROOT store that trusts them is filled anew for
// each test, so a test may empty the store without touching the others.
class CvnOpenApiFacadeTest : public platform::testing::HostRootTest {
 protected:
  static void SetUpTestSuite() {
    // The process id in the folder name keeps test processes that run side by side out of each
    // other's files.
    pki_ = new TlsPki(std::filesystem::temp_directory_path() /
                      ("cvn_pki_" + std::to_string(::getpid())));
    // The server's own certificate comes first and its issuer second, the order TLS expects. The
    // root is not sent: the client has to find it in the ROOT store.
    std::ofstream chain(pki_->Path("chain.pem"));
    chain << std::ifstream(pki_->Path("server.pem")).rdbuf()
          << std::ifstream(pki_->Path("issuing.pem")).rdbuf();
  }
  static void TearDownTestSuite() {
    // The folder's path is read from pki_, so the removal comes before the delete.
    std::filesystem::remove_all(pki_->folder);
    delete pki_;
  }
  void SetUp() override {
    HostRootTest::SetUp();
    // The store lies under the host root, so the base class has to set that up first.
    platform::crypto::crypto_testing::AddStoreCertificate(L"ROOT", pki_->Der("root"));
  }

  // Starts a peer of its own for the caller, so sessions, deleted tasks and added tasks do not
  // carry over between servers.
  std::unique_ptr<FakeServer> Serve(const std::string& scenario = kHosts) {
    auto server = std::make_unique<FakeServer>(*pki_, scenario, "chain.pem");
    // An EXPECT and not an ASSERT, since a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_NE(server->port(), 0);
    return server;
  }
  // A logged-in client; the server's records of the login are read.
  std::unique_ptr<CvnOpenApiFacade> LoggedIn(FakeServer& server) {
    auto client = std::make_unique<CvnOpenApiFacade>(L"127.0.0.1", server.port());
    client->Login("alice", "p\"w d");
    // Login sends two requests, the liveness check and the login itself. With both records taken
    // here, the caller's first Next() is the first request it causes itself.
    server.Paths(2);
    return client;
  }

  static inline TlsPki* pki_ = nullptr;
};

// An empty service pack is written as "N/A". "Win32" stands in both texts, and only the last item
// of the bracket, x64 or x86, tells the machine's width.
TEST(CvnUserAgentTest, TheTextNamesTheSystemTheMachineAndTheProduct) {
  EXPECT_EQ(CvnUserAgent(10, 0, 19041, L"", true, L"3.12.1.399"),
            L"EDR/4.0 (10.0.19041 N/A Build 19041; Win32; x64) VELTA/3.12.1.399");
  EXPECT_EQ(CvnUserAgent(6, 1, 7601, L"Service Pack 1", false, L"3.12.1.399"),
            L"EDR/4.0 (6.1.7601 Service Pack 1 Build 7601; Win32; x86) VELTA/3.12.1.399");
}

// The account is split at its first separator, backslash or slash. The name after it goes out as
// the first user item and the domain before it as a second user item. So "corp\sub\alice" gives
// the user "sub\alice" and the domain "corp", an account the peer refuses.
TEST_F(CvnOpenApiFacadeTest, TheLoginSplitsTheAccountAndSendsItsItemsInOrder) {
  auto server = Serve();
  const struct {
    const char* account;
    std::string authorization;
    bool accepted;
  } cases[] = {
      {"alice", "CvnBasic user=\"" + B64("alice") + "\",pass=\"" + B64("p\"w d") + "\",internal=\"1\"",
       true},
      {"corp\\alice", "CvnBasic user=\"" + B64("alice") + "\",user=\"" + B64("corp") + "\",pass=\"" +
                          B64("p\"w d") + "\",internal=\"1\"",
       true},
      {"corp/alice", "CvnBasic user=\"" + B64("alice") + "\",user=\"" + B64("corp") + "\",pass=\"" +
                         B64("p\"w d") + "\",internal=\"1\"",
       true},
      {"corp\\sub\\alice", "CvnBasic user=\"" + B64("sub\\alice") + "\",user=\"" + B64("corp") +
                               "\",pass=\"" + B64("p\"w d") + "\",internal=\"1\"",
       false},
  };
  // One server handles the whole table, but each case has a new client and so no session cookie.
  // That makes each login carry the account.
  for (const auto& c : cases) {
    LogCapture log;
    CvnOpenApiFacade client(L"127.0.0.1", server->port());
    if (c.accepted) {
      EXPECT_NO_THROW(client.Login(c.account, "p\"w d")) << c.account;
    } else {
      try {
        client.Login(c.account, "p\"w d");
        ADD_FAILURE() << c.account;
      } catch (const std::runtime_error& e) {
        // The caller gets a fixed text. The server's own reason, "wrong account", goes to the log
        // only.
        EXPECT_STREQ(e.what(), "unable to logon to cvn: http response return error");
      }
      EXPECT_TRUE(log.Has("200 \r\nPOST /api/v1.0/login HTTP/1.1, code=403\r\nwrong account"));
    }
    // Login checks the session before it logs in, and that first request must not carry the
    // account. Both records are read in refused cases too, or the next case would start on a
    // leftover.
    const auto alive = server->Next();
    EXPECT_EQ(alive.at("path").as_string(), "/api/v1.0/TestApi.TestError");
    EXPECT_EQ(Header(alive, "Authorization"), "<none>");
    EXPECT_EQ(Header(alive, "User-Agent"), platform::WideToUtf8(client.UserAgent()));
    // Compressed answers are asked for (the server then sends them gzipped).
    EXPECT_NE(Header(alive, "Accept-Encoding").find("gzip"), std::string::npos);
    const auto login = server->Next();
    EXPECT_EQ(login.at("path").as_string(), "/api/v1.0/login") << c.account;
    EXPECT_EQ(Header(login, "Authorization"), c.authorization) << c.account;
    EXPECT_EQ(Header(login, "Content-Type"), "application/json");
    // The account travels in the header alone; the body is an empty object.
    EXPECT_EQ(login.at("body"), json::value::object());
    // The liveness check failed without a session: a 300-free 200 line.
    EXPECT_TRUE(log.Has("200 POST /api/v1.0/TestApi.TestError HTTP/1.1, code=401\r\nno session"));
    // The password must not reach the log, neither plain nor in the Base64 form of the header.
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.find("p\"w d"), std::string::npos) << line;
      EXPECT_EQ(line.find(B64("p\"w d")), std::string::npos) << line;
    }
    if (c.accepted) {
      EXPECT_TRUE(log.Has("400 Successfully logged to https://127.0.0.1:" +
                          std::to_string(server->port())));
    }
  }
}

// Login sends its request even when the liveness check succeeds, but then leaves the Authorization
// header out and relies on the session cookie.
TEST_F(CvnOpenApiFacadeTest, ALiveSessionLogsInAgainWithoutCredentials) {
  auto server = Serve();
  auto client = LoggedIn(*server);
  EXPECT_TRUE(client->IsConnectionAlive());
  // The cookie was set by an earlier answer; the client keeps it and returns it with later
  // requests.
  EXPECT_NE(Header(server->Next(), "Cookie"), "<none>");
  client->Login("alice", "p\"w d");
  EXPECT_EQ(server->Next().at("path").as_string(), "/api/v1.0/TestApi.TestError");
  const auto login = server->Next();
  EXPECT_EQ(Header(login, "Authorization"), "<none>");
  // A new client has no session: its check fails and the login needs the account.
  CvnOpenApiFacade fresh(L"127.0.0.1", server->port());
  EXPECT_FALSE(fresh.IsConnectionAlive());
  // Other operations do not log in on their own: without a session the server refuses the search
  // and the call throws.
  EXPECT_THROW(fresh.FindHostGroupId(L"DESK1"), std::runtime_error);
}

// A search takes two requests: FindHosts answers with the number of matches, and GetItemsChunk
// then fetches that many from index 0. Of the two DESK1 hosts the first one's group counts, so the
// result is 17 and not 4.
TEST_F(CvnOpenApiFacadeTest, TheHostSearchGivesTheFirstHostsGroupOrMinusOne) {
  auto server = Serve();
  auto client = LoggedIn(*server);
  LogCapture log;
  EXPECT_EQ(client->FindHostGroupId(L"DESK1"), 17);
  const auto search = server->Next();
  EXPECT_EQ(search.at("path").as_string(), "/api/v1.0/HostGroup.FindHosts");
  // The body is compared as parsed JSON, so member order and spacing do not matter, but an added
  // or missing member fails. The filter leaves out unassigned hosts and quotes the name.
  EXPECT_EQ(search.at("body"), json::value::parse(R"js({
      "wstrFilter": "(&(QVHST_WKS_FROM_UNASSIGNED = 0)(QVHST_WKS_WINHOSTNAME = \"DESK1\"))",
      "vecFieldsToReturn": ["QVHST_WKS_DN", "QVHST_WKS_WINHOSTNAME", "QVHST_WKS_GROUPID",
                            "QVHST_WKS_IP_LONG", "QVHST_WKS_HOSTNAME"],
      "vecFieldsToOrder": null, "lMaxLifeTime": 7200})js"));
  EXPECT_EQ(Header(search, "User-Agent"), platform::WideToUtf8(client->UserAgent()));
  const auto chunk = server->Next();
  EXPECT_EQ(chunk.at("path").as_string(), "/api/v1.0/ChunkAccessor.GetItemsChunk");
  EXPECT_EQ(chunk.at("body").at("nStart"), json::value::number(0));
  // The count is the one FindHosts answered, here the two hosts named DESK1.
  EXPECT_EQ(chunk.at("body").at("nCount"), json::value::number(2));
  // Only the first host is logged. Its address arrives as the number 167838211 and is written with
  // the most significant octet first.
  EXPECT_TRUE(log.Has("500 Found managed by Cvn host: \r\n"
                      "Display Name      : Desk 1\r\n"
                      "Group Id          : 17\r\n"
                      "Unique Host Name  : 6f1c-uuid\r\n"
                      "Host Name         : DESK1\r\n"
                      "Host Address      : 10.1.2.3\r\n"));

  // No host of that name: the chunk request still goes out, with a count of 0.
  EXPECT_EQ(client->FindHostGroupId(L"NOBODY"), -1);
  // Skips the FindHosts record to reach the chunk request.
  server->Next();
  EXPECT_EQ(server->Next().at("body").at("nCount"), json::value::number(0));
}

// A null body counts as a failure just like an HTTP error and throws the same text, which names
// the step that failed. The log differs: an HTTP error leaves a line with its code and body, a
// null answer leaves none.
TEST_F(CvnOpenApiFacadeTest, FailedAndNullAnswersThrowTheRequestsText) {
  const struct {
    const char* scenario_part;
    const char* expected;
    const char* line;  // nullptr: a null answer logs nothing
  } cases[] = {
      {R"("status": {"/api/v1.0/HostGroup.FindHosts": [500, "db down"]})",
       "unable to find group: http response return error",
       "200 \r\nPOST /api/v1.0/HostGroup.FindHosts HTTP/1.1, code=500\r\ndb down"},
      {R"("null": ["/api/v1.0/HostGroup.FindHosts"])",
       "unable to find group: http response return error", nullptr},
      {R"("status": {"/api/v1.0/ChunkAccessor.GetItemsChunk": [503, "busy"]})",
       "unable to get hosts: http response return error",
       "200 POST /api/v1.0/ChunkAccessor.GetItemsChunk HTTP/1.1, code=503\r\nbusy"},
      {R"("null": ["/api/v1.0/ChunkAccessor.GetItemsChunk"])",
       "unable to get hosts: http response return error", nullptr},
  };
  for (const auto& c : cases) {
    // The extra member goes in right after the opening brace. The peer gets its scenario at its
    // start, so each case needs its own server.
    std::string scenario = kHosts;
    scenario.insert(1, std::string(c.scenario_part) + ",");
    auto server = Serve(scenario);
    auto client = LoggedIn(*server);
    // Made after the login, whose failed liveness check writes a line of its own that would break
    // the check for an empty log.
    LogCapture log;
    try {
      client->FindHostGroupId(L"DESK1");
      ADD_FAILURE() << c.scenario_part;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
    if (c.line) {
      EXPECT_TRUE(log.Has(c.line)) << c.line;
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// A listing takes three requests: one sets up the filtered view for the group, one asks for the
// record count, and one fetches the range, whose end is that count. A deletion is a single
// request.
TEST_F(CvnOpenApiFacadeTest, GroupTasksAreListedInTheServersOrderAndDeleted) {
  auto server = Serve();
  auto client = LoggedIn(*server);
  const auto tasks = client->GetIocScanGroupTasks(17);
  // Task t9 belongs to group 5 and must not appear. The assertion is fatal because the lines below
  // index into the list.
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].taskId, L"t1");
  EXPECT_EQ(tasks[0].name, L"scan A");
  EXPECT_EQ(tasks[2].taskId, L"t3");
  EXPECT_EQ(tasks[2].name, L"scan A");
  const auto reset = server->Next();
  // The view holds a group's tasks of other products too, so the filter names product, version and
  // task type, and the group goes in as a parameter.
  EXPECT_EQ(reset.at("body"), json::value::parse(R"js({
      "wstrViewName": "GroupTasksSrvView",
      "wstrFilter": "(&(TASKID_PRODUCT_NAME = \"VELTA\")(TASKID_PRODUCT_VERSION = \"4.0.0.0\")(TASK_NAME = \"ioc-scan\"))",
      "vecFieldsToReturn": ["strTask", "txtDisplayName", "nState", "nGroupTaskId", "strGroupTaskId"],
      "vecFieldsToOrder": null, "pParams": {"nGroupId": 17}, "lifetimeSec": 30})js"));
  const std::string iterator = reset.at("body").is_null() ? "" : "it";
  const auto count = server->Next();
  EXPECT_EQ(count.at("path").as_string(), "/api/v1.0/SrvView.GetRecordCount");
  EXPECT_EQ(Header(count, "User-Agent"), platform::WideToUtf8(client->UserAgent()));
  const auto range = server->Next();
  EXPECT_EQ(range.at("path").as_string(), "/api/v1.0/SrvView.GetRecordRange");
  EXPECT_EQ(range.at("body").at("nEnd"), json::value::number(3));
  // The range request does not carry the client's own User-Agent text, although the count request
  // before it does.
  EXPECT_FALSE(Header(range, "User-Agent").starts_with("EDR/"));

  // A group without tasks: the range asks 0..0 and the list is empty.
  EXPECT_TRUE(client->GetIocScanGroupTasks(99).empty());
  const auto paths = server->Paths(2);
  // The two records before this one are the view's set-up and the count. A count of 0 does not cut
  // the sequence short.
  EXPECT_EQ(server->Next().at("body").at("nEnd"), json::value::number(0));

  LogCapture log;
  client->DeleteIocScanTask(L"t1");
  const auto deleted = server->Next();
  EXPECT_EQ(deleted.at("body"), json::value::parse(R"({"strTask": "t1"})"));
  EXPECT_FALSE(Header(deleted, "User-Agent").starts_with("EDR/"));
  EXPECT_TRUE(log.Has("500 IocScan task taskId=t1 was deleted"));
  // The task is gone by now, so the peer answers 404. Deleting a task twice is therefore an error
  // to the caller and not a silent success.
  try {
    client->DeleteIocScanTask(L"t1");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unable to delete ioc-scan task: http response return error");
  }
  EXPECT_TRUE(log.Has("200 \r\nPOST /api/v1.0/Tasks.DeleteTask HTTP/1.1, code=404\r\nno task t1"));
  // Tasks t2 and t3 are left, so the refused second deletion removed nothing more.
  ASSERT_EQ(client->GetIocScanGroupTasks(17).size(), 2u);
}

// The notifications, identity and layout of an added task, as the tables give them.
const char* const kAddTaskDocument = R"({"pData": {
  "TASKID_COMPONENT_NAME": "Connector", "TASKID_PRODUCT_NAME": "VELTA",
  "TASKID_VERSION": "4.0.0.0", "TASK_NAME": "ioc-scan", "TASKSCH_TYPE": 0,
  "TASK_INFO_PARAMS": {"type": "params", "value": {
    "DisplayName": "Scan \"Ω\" 1", "qvprts-TaskScheduleSubtype": 256, "PRTS_TASK_GROUPID": 17,
    "QVPRSS_EVPNotifications": {"type": "params", "value": {
      "ERR": [{"type": "params", "value": {"QVEVP_ND_DAYS_TO_STORE_EVENT": 7,
        "QVEVP_ND_EVETN_TYPE": "QVPRCI_TaskState", "QVEVP_ND_STORE_AT_CLIENT_LOG": false,
        "QVEVP_ND_STORE_AT_CLIENT_PRES": false, "QVEVP_ND_STORE_AT_SERVER_LOG": false}}],
      "INF": [
        {"type": "params", "value": {
          "QVEVP_ND_BODY_FILTER": {"type": "params", "value": {"QVPRCI_newState": 2}},
          "QVEVP_ND_DAYS_TO_STORE_EVENT": -1, "QVEVP_ND_EVETN_TYPE": "QVPRCI_TaskState",
          "QVEVP_ND_STORE_AT_CLIENT_LOG": false, "QVEVP_ND_STORE_AT_CLIENT_PRES": false,
          "QVEVP_ND_STORE_AT_SERVER_LOG": false}},
        {"type": "params", "value": {"QVEVP_ND_DAYS_TO_STORE_EVENT": -1,
          "QVEVP_ND_EVETN_TYPE": "QVEVP_GroupTaskSyncState", "QVEVP_ND_STORE_AT_CLIENT_LOG": false,
          "QVEVP_ND_STORE_AT_CLIENT_PRES": false, "QVEVP_ND_STORE_AT_SERVER_LOG": false}},
        {"type": "params", "value": {
          "QVEVP_ND_BODY_FILTER": {"type": "params", "value": {"QVPRCI_newState": 4}},
          "QVEVP_ND_DAYS_TO_STORE_EVENT": 7, "QVEVP_ND_EVETN_TYPE": "QVPRCI_TaskState",
          "QVEVP_ND_STORE_AT_CLIENT_LOG": false, "QVEVP_ND_STORE_AT_CLIENT_PRES": false,
          "QVEVP_ND_STORE_AT_SERVER_LOG": false}},
        {"type": "params", "value": {
          "QVEVP_ND_BODY_FILTER": {"type": "params", "value": {"QVPRCI_newState": 1}},
          "QVEVP_ND_DAYS_TO_STORE_EVENT": -1, "QVEVP_ND_EVETN_TYPE": "QVPRCI_TaskState",
          "QVEVP_ND_STORE_AT_CLIENT_LOG": false, "QVEVP_ND_STORE_AT_CLIENT_PRES": false,
          "QVEVP_ND_STORE_AT_SERVER_LOG": false}}],
      "WRN": [{"type": "params", "value": {"QVEVP_ND_DAYS_TO_STORE_EVENT": 7,
        "QVEVP_ND_EVETN_TYPE": "QVPRCI_TaskState", "QVEVP_ND_STORE_AT_CLIENT_LOG": false,
        "QVEVP_ND_STORE_AT_CLIENT_PRES": false, "QVEVP_ND_STORE_AT_SERVER_LOG": false}}],
      "CRT": [{"type": "params", "value": {"QVEVP_ND_DAYS_TO_STORE_EVENT": 7,
        "QVEVP_ND_EVETN_TYPE": "QVPRCI_TaskState", "QVEVP_ND_STORE_AT_CLIENT_LOG": false,
        "QVEVP_ND_STORE_AT_CLIENT_PRES": false, "QVEVP_ND_STORE_AT_SERVER_LOG": false}}]}}}},
  "TASK_ADDITIONAL_PARAMS": {"type": "params", "value": {
    "Schedule": {"type": "params", "value": "@SCHEDULE@"},
    "Settings": {"type": "params", "value": "@SETTINGS@"}}}}})";

// Compares the whole request with the fixed document, so a changed notification, identity or type
// wrapper shows up as a difference.
TEST_F(CvnOpenApiFacadeTest, AnAddedTaskCarriesTheFixedIdentityNotificationsAndBothRecords) {
  auto server = Serve();
  auto client = LoggedIn(*server);
  Settings::IocScannerSettings settings;
  settings.RowLimit = 7;
  Settings::TaskSchedule schedule;
  // The quote needs escaping in JSON and the Greek letter needs UTF-8, so the name shows that both
  // survive the way out and, at the end, the way back.
  const std::wstring name = L"Scan \"\u03A9\" 1";
  const std::wstring id = client->AddIocScanTask(17, name, settings, schedule);
  EXPECT_EQ(id.substr(0, 5), L"task-");
  auto request = server->Next();
  EXPECT_EQ(request.at("path").as_string(), "/api/v1.0/Tasks.AddTask");
  EXPECT_FALSE(Header(request, "User-Agent").starts_with("EDR/"));
  auto body = request.at("body");
  // References into the copied body, so the two records can be read without repeating the path.
  auto& additional = body["pData"]["TASK_ADDITIONAL_PARAMS"]["value"];
  const auto written_settings = additional["Settings"]["value"];
  const auto written_schedule = additional["Schedule"]["value"];
  // The two records are only sampled here: their version fields, and the row limit of 7 set above,
  // which shows that the caller's settings reach the request.
  EXPECT_EQ(written_settings.at("__VersionInfo"), json::value::parse("[1, 3]"));
  EXPECT_EQ(written_settings.at("RowLimit"), json::value::number(7));
  EXPECT_TRUE(written_schedule.has_field("__VersionInfo"));
  auto expected = json::value::parse(kAddTaskDocument);
  auto& expected_additional = expected["pData"]["TASK_ADDITIONAL_PARAMS"]["value"];
  // The placeholders give way to the records as sent. The comparison below therefore covers what
  // surrounds them and says nothing about their contents.
  expected_additional["Settings"]["value"] = written_settings;
  expected_additional["Schedule"]["value"] = written_schedule;
  EXPECT_EQ(body, expected) << body.serialize();
  // The new task is in the group's view.
  const auto tasks = client->GetIocScanGroupTasks(17);
  // Three tasks from the scenario and the new one, which the peer lists last.
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[3].name, name);
  EXPECT_EQ(tasks[3].taskId, id);
}

// Both a refusal and a null answer must throw, since neither gives an id that could be returned.
TEST_F(CvnOpenApiFacadeTest, AnAddRefusedOrAnsweredNullThrows) {
  for (const char* part : {R"("status": {"/api/v1.0/Tasks.AddTask": [500, "no"]})",
                           R"("null": ["/api/v1.0/Tasks.AddTask"])"}) {
    std::string scenario = kHosts;
    scenario.insert(1, std::string(part) + ",");
    auto server = Serve(scenario);
    auto client = LoggedIn(*server);
    try {
      client->AddIocScanTask(17, L"x", Settings::IocScannerSettings(), Settings::TaskSchedule());
      ADD_FAILURE() << part;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unable to add new ioc-scan task: http response return error");
    }
  }
}

// Compressed on the wire, 17 MiB once decoded: refused before it is parsed.
TEST_F(CvnOpenApiFacadeTest, AnAnswerPastTheSizeBoundIsRefused) {
  std::string scenario = kHosts;
  scenario.insert(1, R"("big": ["/api/v1.0/HostGroup.FindHosts"],)");
  auto server = Serve(scenario);
  auto client = LoggedIn(*server);
  try {
    client->FindHostGroupId(L"DESK1");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The size error reaches the caller with its own text and is not replaced by "unable to find
    // group".
    EXPECT_STREQ(e.what(), "management server answer too large");
  }
}

// Takes away the root that SetUp installed, so the peer's chain no longer ends in a trusted
// certificate.
TEST_F(CvnOpenApiFacadeTest, AServerOutsideTheRootStoreIsNeverTrusted) {
  std::filesystem::remove_all(host_root() / "certstore" / "LocalMachine" / "ROOT");
  auto server = Serve();
  LogCapture log;
  CvnOpenApiFacade client(L"127.0.0.1", server->port());
  // The liveness check turns a failed connection into false and one log line of level 300. Login
  // does not swallow it and throws.
  EXPECT_FALSE(client.IsConnectionAlive());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("300 CvnOpenApiFacade::IsConnectionAlive failed:")) << lines[0];
  EXPECT_ANY_THROW(client.Login("alice", "p\"w d"));
}

// Goes through three states in turn: no key gives "" and a logged error, a key without the value
// gives "" silently, and a stored value is returned.
TEST_F(CvnOpenApiFacadeTest, TheServerAddressComesFromTheNetworkAgentsState) {
  LogCapture log;
  EXPECT_EQ(CvnOpenApiFacade::GetServerAddress(), L"");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("200 Unable to get from registry Cvn Server address: "));

  const std::wstring path =
      L"SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0\\Statistics\\AVState";
  // Creates the key without a value, which makes the second state.
  winapi::scoped_reg_key key(winapi::reg_create_key(HKEY_LOCAL_MACHINE, path,
                                                    platform::registry::KEY_ALL_ACCESS));
  EXPECT_EQ(CvnOpenApiFacade::GetServerAddress(), L"");
  // The capture covers the whole test, so a count that stays at 1 means nothing was added since
  // the first call.
  EXPECT_EQ(log.lines().size(), 1u);  // an absent value is silent
  ASSERT_TRUE(winapi::reg_write_string(key, L"Protection_AdmServer", L"ksc.corp.example"));
  EXPECT_EQ(CvnOpenApiFacade::GetServerAddress(), L"ksc.corp.example");
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace VELTA::BL
