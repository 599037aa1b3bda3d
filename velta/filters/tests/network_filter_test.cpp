#include "velta/filters/network_filter.h"
#include "velta/tests/reputation_only_service.h"

#include <gtest/gtest.h>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "tool/system/velta_error.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/qel_lazy_init.h"
#include "velta/filters/tests/filters_test_support.h"
#include "velta/messages/network_messages.h"

namespace VELTA::BL::Filters {
namespace {

using Messages::NetworkConnection;
using Settings::NetworkConnectionMatchRule;
using Settings::NetworkConnectionNotificationSettings;

class NetworkFilterTest : public testing::RuleDocumentTest {
 protected:
  // Takes a bare file name, since the directory is put in front here. The document must already be
  // written, and it is read against the same schema path on each call.
  static NetworkRules Load(const wchar_t* name) {
    return NetworkOperationsFilter::LoadRules(std::wstring(L"C:\\data\\") + name,
                                              L"C:\\data\\filters.xsd");
  }
};

NetworkConnectionFacts Connection(std::uint16_t local_port, std::uint16_t remote_port,
                                  std::wstring remote = L"10.0.0.2", std::int32_t direction = 2) {
  NetworkConnectionFacts facts;
  facts.direction = direction;
  facts.localAddress = L"192.168.1.5";
  facts.localPort = local_port;
  facts.remoteAddress = std::move(remote);
  facts.remotePort = remote_port;
  facts.path = L"C:\\Apps\\client.exe";
  return facts;
}

// The arguments are minimum and maximum for the local port, then for the remote port. A minimum of
// 0 leaves that side without a condition, so (0, 0, 1000, 2000) restricts the remote port only.
std::shared_ptr<NetworkConnectionMatchRule> PortRule(std::uint32_t local_min,
                                                     std::uint32_t local_max,
                                                     std::uint32_t remote_min,
                                                     std::uint32_t remote_max) {
  auto rule = std::make_shared<NetworkConnectionMatchRule>();
  rule->Id = L"ports";
  rule->LocalPort = Settings::PortRange(local_min, local_max);
  rule->RemotePort = Settings::PortRange(remote_min, remote_max);
  return rule;
}

TEST_F(NetworkFilterTest, PortConditions) {
  // SourcePort is compared with the local port: local 80 to remote 5 matches, while local 443 to
  // remote 80 does not.
  WriteDocument(L"network.include.filters.xml", "<NetworkConnection Id='web' SourcePort='80'/>");
  const NetworkOperationsFilter document(Load(L"network.include.filters.xml"), L"Doc");
  // Both bounds belong to the range: remote ports 1000 and 2000 match, 999 and 2001 do not.
  const NetworkOperationsFilter range({PortRule(0, 0, 1000, 2000)}, L"Range");
  // Equal bounds name a single port, here local port 80.
  const NetworkOperationsFilter same({PortRule(80, 80, 0, 0)}, L"Same");
  const NetworkOperationsFilter upper_only({PortRule(0, 1024, 0, 0)}, L"UpperOnly");
  const struct {
    // The rows refer to the filters instead of copying them, so the filters must be declared
    // before the table and outlive it.
    const NetworkOperationsFilter& network;
    std::uint16_t local_port, remote_port;
    bool matched;
  } cases[] = {
      {document, 80, 5, true}, {document, 8080, 5, false},   {document, 443, 80, false},
      {range, 1, 1000, true},  {range, 1, 2000, true},       {range, 1, 1500, true},
      {range, 1, 999, false},  {range, 1, 2001, false},      {same, 80, 1, true},
      {same, 443, 1, false},   {upper_only, 5000, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.network.IsMatched(Connection(c.local_port, c.remote_port)), c.matched)
        << c.network.Name() << " " << c.local_port << " " << c.remote_port;
  }
  // MinPort 0 tests nothing, whatever MaxPort holds: no condition, no production.
  EXPECT_EQ(upper_only.ProductionCount(), 0u);
}

// A rule with address lists becomes one production for each pair of a local and a remote pattern,
// so two local and three remote patterns give 2 x 3 = 6.
TEST_F(NetworkFilterTest, AddressListsMultiplyProductions) {
  auto rule = std::make_shared<NetworkConnectionMatchRule>();
  rule->Id = L"pairs";
  rule->LocalAddressRange = {L"192.168.*", L"10.*"};
  rule->RemoteAddressRange = {L"10.0.0.*", L"*.2", L"8.8.8.8"};
  const auto pairs =
      NetworkOperationsFilter::AddressPairs(rule->LocalAddressRange, rule->RemoteAddressRange);
  ASSERT_EQ(pairs.size(), 6u);
  // The remote pattern varies fastest: index 0 pairs the first of both lists, and index 5 the last
  // of both.
  EXPECT_EQ(pairs[0], std::make_pair(std::wstring(L"192.168.*"), std::wstring(L"10.0.0.*")));
  EXPECT_EQ(pairs[5], std::make_pair(std::wstring(L"10.*"), std::wstring(L"8.8.8.8")));
  // An empty list counts as one blank entry, not as zero. Otherwise the product would be 0, and a
  // rule that names addresses on one side only would lose its productions.
  EXPECT_EQ(NetworkOperationsFilter::AddressPairs({}, {}).size(), 1u);
  EXPECT_EQ(NetworkOperationsFilter::AddressPairs({L"a"}, {}).size(), 1u);

  const NetworkOperationsFilter network({rule}, L"CustomExclude");
  EXPECT_EQ(network.ProductionCount(), 6u);
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  EXPECT_TRUE(network.IsMatched(Connection(1, 2)));
  EXPECT_EQ(capture->Count("matched rule=pairs"), 2u);
}

TEST_F(NetworkFilterTest, DocumentRulesAndDirections) {
  // Copies the document from the test data into the directory that Load reads, so the checks below
  // depend on the contents of that data file.
  testing::WriteText(L"C:\\data\\network.exclude.filters.xml",
                     testing::ReadSourceFile(FILTERS_TEST_DATA "/network.exclude.filters.xml"));
  const NetworkRules rules = Load(L"network.exclude.filters.xml");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]->Id, L"dns");
  EXPECT_EQ(rules[0]->RemoteAddressRange, std::vector<std::wstring>{L"10.*"});
  EXPECT_EQ(rules[0]->LocalAddressRange, std::vector<std::wstring>{L"*"});
  EXPECT_EQ(rules[0]->RemotePort.MinPort, 53u);
  // A minimum of 0 means that this rule sets no condition on the local port.
  EXPECT_EQ(rules[0]->LocalPort.MinPort, 0u);
  EXPECT_EQ(rules[0]->Direction, 2);
  EXPECT_EQ(rules[0]->HttpUrl, L"http://*.example/*");
  EXPECT_EQ(rules[0]->Process.CmdLine, L"*-k NetworkService*");
  EXPECT_EQ(rules[0]->Process.UserSid, L"S-1-5-20");

  // The third element is the invalid one, as 70000 exceeds the 16-bit maximum of 65535. The valid
  // fourth one shows whether reading goes on after it.
  WriteDocument(L"network.include.filters.xml",
                "<NetworkConnection Id='in' Direction='inbound'/>"
                "<NetworkConnection Id='both' Direction='Both'/>"
                "<NetworkConnection Id='bad' SourcePort='70000'/>"
                "<NetworkConnection Id='after' Direction='Outbound'/>");
  const NetworkRules read = Load(L"network.include.filters.xml");
  // The rules read before the bad element are kept and the load does not throw, but 'after' is
  // lost with it.
  ASSERT_EQ(read.size(), 2u);  // the port out of range ends the document
  // The lower-case 'inbound' is accepted and reads as 1.
  EXPECT_EQ(read[0]->Direction, 1);
  // 'Both' reads as 2, the same value that the outbound facts in these tests carry, so it has no
  // number of its own.
  EXPECT_EQ(read[1]->Direction, 2);
}

// Custom rules "ci" and "ce", one per pattern, each pattern set by `field`;
// a list in use when it is not empty.
NetworkConnectionNotificationSettings PatternSettings(
    EventTransferMode mode, const std::vector<std::wstring>& include_patterns,
    const std::vector<std::wstring>& exclude_patterns,
    void (*field)(NetworkConnectionMatchRule&, const std::wstring&)) {
  NetworkConnectionNotificationSettings settings;
  settings.TransferMode = mode;
  // The flags follow from the lists, so an empty list means that the custom filter is off, not
  // that it is on without rules.
  settings.UseIncludeFilter = !include_patterns.empty();
  settings.UseExcludeFilter = !exclude_patterns.empty();
  // Makes one rule per pattern instead of one rule with many patterns. The rules of a list share
  // their id and differ only in what `field` sets.
  auto rules = [field](const std::vector<std::wstring>& patterns, const wchar_t* id) {
    Settings::RecordList<NetworkConnectionMatchRule> list;
    for (const auto& pattern : patterns) {
      auto rule = std::make_shared<NetworkConnectionMatchRule>();
      rule->Id = id;
      field(*rule, pattern);
      list.push_back(rule);
    }
    return list;
  };
  settings.IncludeFilterRules = rules(include_patterns, L"ci");
  settings.ExcludeFilterRules = rules(exclude_patterns, L"ce");
  return settings;
}

// One row: settings, the two predefined documents, one connection and the decision.
struct NetworkDecisionCase {
  const char* what;
  EventTransferMode transfer_mode;
  // An empty list turns the custom filter of that side off, and an empty document string stands
  // for no predefined rules.
  std::vector<std::wstring> include_remote;  // custom include rules by remote pattern
  std::vector<std::wstring> exclude_remote;
  std::string include_document;
  std::string exclude_document;
  std::wstring remote;
  bool filtered;
};

// For connections, a custom include that names the connection settles the matter unless a custom
// exclude also matches. The predefined exclude is then not asked, which is where HTTP requests
// differ below.
TEST_F(NetworkFilterTest, NetworkConnectionDecisions) {
  const auto kAll = EventTransferMode::All;
  const auto kFiltered = EventTransferMode::Filtered;
  const std::string lan_include = "<NetworkConnection Id='lan' RemoteAddress='10.*'/>";
  // Matches in all rows that use it, because the loop sends each connection to port 53.
  const std::string dns_exclude = "<NetworkConnection Id='dns' RemotePort='53'/>";
  const NetworkDecisionCase cases[] = {
      {"nothing keeps everything", kAll, {}, {}, "", "", L"8.8.8.8", false},
      {"predefined include drops the unnamed", kAll, {}, {}, lan_include, "", L"8.8.8.8", true},
      {"predefined include keeps the named", kAll, {}, {}, lan_include, "", L"10.1.1.1", false},
      {"predefined exclude drops", kAll, {}, {}, "", dns_exclude, L"8.8.8.8", true},
      {"an include document of Id-only rules never matches",
       kAll,
       {},
       {},
       "<NetworkConnection Id='x'/>",
       "",
       L"8.8.8.8",
       true},
      {"Filtered custom include drops the unnamed",
       kFiltered,
       {L"10.*"},
       {},
       "",
       "",
       L"8.8.8.8",
       true},
      {"Filtered custom include keeps the named",
       kFiltered,
       {L"10.*"},
       {},
       "",
       dns_exclude,
       L"10.1.1.1",
       false},
      {"Filtered custom exclude after include",
       kFiltered,
       {L"10.*"},
       {L"10.1.*"},
       "",
       "",
       L"10.1.1.1",
       true},
      {"Filtered custom exclude only keeps the rest",
       kFiltered,
       {},
       {L"10.1.*"},
       "",
       "",
       L"8.8.8.8",
       false},
      {"Filtered custom exclude only drops its match",
       kFiltered,
       {},
       {L"8.8.*"},
       lan_include,
       "",
       L"8.8.8.8",
       true},
      {"Filtered custom exclude only: predefined exclude decides",
       kFiltered,
       {},
       {L"1.1.*"},
       "",
       dns_exclude,
       L"8.8.8.8",
       true},
  };
  for (const auto& c : cases) {
    // Both documents are rewritten for each row, even with empty text, so that rules from the row
    // before cannot leak in.
    WriteDocument(L"network.include.filters.xml", c.include_document);
    WriteDocument(L"network.exclude.filters.xml", c.exclude_document);
    const auto settings =
        PatternSettings(c.transfer_mode, c.include_remote, c.exclude_remote,
                        [](NetworkConnectionMatchRule& rule, const std::wstring& remote) {
                          rule.RemoteAddressRange = {remote};
                        });
    const NetworkConnectionFilter filter(settings, L"network.include.filters.xml",
                                         L"network.exclude.filters.xml", L"C:\\data\\");
    Messages::NetworkConnectionData data;
    data.direction = 2;
    data.localAddress = L"192.168.1.5";
    data.localPort = 50000;
    data.remoteAddress = c.remote;
    // Must stay 53, or the rows that expect the predefined DNS exclude to drop the connection
    // would fail.
    data.remotePort = 53;
    const NetworkConnection message(testing::MakeProcess(L"C:\\Apps\\client.exe"), data);
    EXPECT_EQ(filter.IsFiltered(message), c.filtered) << c.what;
  }
  // A message without process is kept.
  WriteDocument(L"network.exclude.filters.xml", dns_exclude);
  // No test writes none.xml, so this filter has no include rules and the exclude document decides
  // alone.
  const NetworkConnectionFilter filter(NetworkConnectionNotificationSettings{}, L"none.xml",
                                       L"network.exclude.filters.xml", L"C:\\data\\");
  Messages::NetworkConnectionData data;
  data.remotePort = 53;
  // The same data is kept without a process and dropped with one, so the missing process alone
  // makes the difference.
  EXPECT_FALSE(filter.IsFiltered(NetworkConnection(nullptr, data)));
  EXPECT_TRUE(filter.IsFiltered(NetworkConnection(testing::MakeProcess(L"C:\\a.exe"), data)));
}

// Filters whose custom rules name urls; the documents are written first.
struct UrlRules {
  // The default lets a table row write {} for no custom rules at all.
  EventTransferMode transfer_mode = EventTransferMode::All;
  std::vector<std::wstring> include_url;  // custom include rules by url pattern
  std::vector<std::wstring> exclude_url;
};

NetworkConnectionNotificationSettings UrlSettings(const UrlRules& rules) {
  return PatternSettings(
      rules.transfer_mode, rules.include_url, rules.exclude_url,
      [](NetworkConnectionMatchRule& rule, const std::wstring& url) { rule.HttpUrl = url; });
}

// The filter of the url rules with the two predefined documents written first.
class NetworkMessageFilterTest : public NetworkFilterTest {
 protected:
  // A null reputation is enough for HTTP requests, but the download tests have to pass a service.
  // Both documents are overwritten on each call, so a filter built earlier should be used before
  // the next call.
  static std::unique_ptr<NetworkConnectionFilter> UrlFilter(
      const UrlRules& rules, const std::string& include_document,
      const std::string& exclude_document, std::shared_ptr<IQelService> reputation = nullptr) {
    WriteDocument(L"network.include.filters.xml", include_document);
    WriteDocument(L"network.exclude.filters.xml", exclude_document);
    return std::make_unique<NetworkConnectionFilter>(
        UrlSettings(rules), L"network.include.filters.xml", L"network.exclude.filters.xml",
        L"C:\\data\\", std::move(reputation));
  }
};

// The info gets no direction here; the filter has to supply it when it creates the facts. Without
// with_process the message carries a null process.
Messages::HttpRequest Request(std::wstring host, std::wstring path, bool with_process = true) {
  Messages::HttpRequestInfo info;
  info.localAddress = L"192.168.1.5";
  info.localPort = 50000;
  info.remoteAddress = L"10.0.0.2";
  info.remotePort = 80;
  info.method = L"GET";
  info.host = std::move(host);
  info.path = std::move(path);
  return Messages::HttpRequest(
      with_process ? testing::MakeProcess(L"C:\\Apps\\browser.exe") : nullptr, info);
}

// CreateFacts fills the struct it is given from the message alone, so a filter without rules is
// enough here.
TEST_F(NetworkMessageFilterTest, HttpRequestFactsAreOutboundWithTheUrlFromHostAndPath) {
  const NetworkConnectionFilter filter(NetworkConnectionNotificationSettings{}, L"none.xml",
                                       L"none.xml", L"C:\\data\\");
  const struct {
    std::wstring host, path, url;
  } cases[] = {
      {L"host", L"/a", L"http://host/a"},
      {L"host", L"http://other/b?x=1", L"http://other/b?x=1"},  // absolute target as sent
      {L"host", L"", L""},
  };
  for (const auto& c : cases) {
    NetworkConnectionFacts facts;
    filter.CreateFacts(facts, Request(c.host, c.path));
    EXPECT_EQ(facts.url, c.url) << platform::WideToUtf8(c.path);
    // The request has no direction of its own, so 2 is set by the filter for all requests.
    EXPECT_EQ(facts.direction, 2);
    EXPECT_EQ(facts.localPort, 50000);
    EXPECT_EQ(facts.remoteAddress, L"10.0.0.2");
    EXPECT_EQ(facts.remotePort, 80);
    EXPECT_EQ(facts.path, L"C:\\Apps\\browser.exe");
  }
}

struct HttpDecisionCase {
  const char* what;
  UrlRules rules;
  std::string include_document;
  std::string exclude_document;
  std::wstring path;  // on host "files"
  bool filtered;
};

// For requests, each side is decided separately: in Filtered mode a custom list in use replaces
// the predefined document of its side, and a side without one falls back to its document. The
// request must pass the include side and then not match the exclude side.
TEST_F(NetworkMessageFilterTest, HttpRequestDecisions) {
  const auto kFiltered = EventTransferMode::Filtered;
  const std::string files_include = "<NetworkConnection Id='files' Url='http://files/*'/>";
  const std::string secret_exclude = "<NetworkConnection Id='secret' Url='*/secret*'/>";
  // With only a custom exclude in use, a request has to be named by the predefined include to be
  // kept, and an empty include document names nothing. So "/a" is dropped with no include document
  // and kept with files_include. A connection in the same position is kept.
  const HttpDecisionCase cases[] = {
      {"nothing keeps everything", {}, "", "", L"/a", false},
      {"predefined include drops the unnamed", {}, files_include, "", L"http://web/a", true},
      {"predefined include keeps the named", {}, files_include, "", L"/a", false},
      {"predefined exclude drops", {}, "", secret_exclude, L"/secret/a", true},
      {"Filtered custom include keeps the named", {kFiltered, {L"*/a"}, {}}, "", "", L"/a", false},
      {"Filtered custom include drops the unnamed", {kFiltered, {L"*/a"}, {}}, "", "", L"/b", true},
      {"Filtered: the custom include stands in for the predefined one",
       {kFiltered, {L"*/a"}, {}},
       files_include,
       "",
       L"/b",
       true},
      {"Filtered: the predefined exclude decides while no custom exclude is in use",
       {kFiltered, {L"*/secret*"}, {}},
       "",
       secret_exclude,
       L"/secret/a",
       true},
      {"Filtered custom exclude drops what the include names",
       {kFiltered, {L"*"}, {L"*/secret*"}},
       "",
       "",
       L"/secret/a",
       true},
      {"Filtered custom exclude only: an unmatched request without predefined include is dropped",
       {kFiltered, {}, {L"*/secret*"}},
       "",
       "",
       L"/a",
       true},
      {"Filtered custom exclude only: the predefined include keeps it",
       {kFiltered, {}, {L"*/secret*"}},
       files_include,
       "",
       L"/a",
       false},
      {"Filtered custom exclude only: the predefined exclude no longer counts",
       {kFiltered, {}, {L"*/other*"}},
       files_include,
       secret_exclude,
       L"/secret/a",
       false},
  };
  for (const auto& c : cases) {
    const auto filter = UrlFilter(c.rules, c.include_document, c.exclude_document);
    EXPECT_EQ(filter->IsFiltered(Request(L"files", c.path)), c.filtered) << c.what;
  }
  // A request without process is kept, as the other network kinds.
  WriteDocument(L"network.exclude.filters.xml", secret_exclude);
  // The last row left an include document behind, but this filter names none.xml and does not read
  // it. Only the exclude document just written applies.
  const NetworkConnectionFilter filter(NetworkConnectionNotificationSettings{}, L"none.xml",
                                       L"network.exclude.filters.xml", L"C:\\data\\");
  EXPECT_FALSE(filter.IsFiltered(Request(L"files", L"/secret/a", false)));
  // Shows that the exclude rule does match this url, so the request before it was kept only for
  // its missing process.
  EXPECT_TRUE(filter.IsFiltered(Request(L"files", L"/secret/a")));
}

// Answers one reputation and records what it was asked.
class RecordingReputation : public ::VELTA::BL::testing::ReputationOnlyService<> {
 public:
  explicit RecordingReputation(std::int32_t answer) : answer(answer) {}
  std::int32_t GetFileReputation(const std::wstring& path,
                                 const std::vector<std::uint8_t>& md5) override {
    // The count lets a test prove that one decision asks once, and the recorded arguments show
    // which file was asked about.
    ++calls;
    last_path = path;
    last_md5 = md5;
    return answer;
  }
  std::int32_t answer;
  int calls = 0;
  std::wstring last_path;
  std::vector<std::uint8_t> last_md5;
};

// Only the url and the presence of a process vary. Path and hash are fixed because the decision
// test checks that exactly these reach the reputation service.
Messages::FileDownload Download(std::wstring url, bool with_process = true) {
  system_audit::image_info file;
  file.set_file_path(L"C:\\Users\\u\\Downloads\\setup.exe");
  file.set_image_hash_md5(std::vector<std::uint8_t>(16, 0xAB));
  Messages::FileDownloadInfo info;
  info.DownloadPath = file.file_path();
  info.DownloadUrl = std::move(url);
  return Messages::FileDownload(
      with_process ? testing::MakeProcess(L"C:\\Apps\\browser.exe") : nullptr, file, info);
}

struct DownloadDecisionCase {
  const char* what;
  UrlRules rules;
  std::string include_document;
  std::string exclude_document;
  // The answer the service gives: 2 is trusted, 1 neutral, 0 untrusted and -1 no information.
  std::int32_t reputation;
  std::wstring url;
  bool filtered;
};

// For downloads, only the answer 2 drops a file by itself. A matching rule outranks the answer: an
// include keeps a trusted file, and an exclude drops an untrusted one.
TEST_F(NetworkMessageFilterTest, FileDownloadDecisions) {
  const auto kFiltered = EventTransferMode::Filtered;
  const std::string files_include = "<NetworkConnection Id='files' Url='http://files/*'/>";
  const std::string exe_exclude = "<NetworkConnection Id='exe' Url='*.exe'/>";
  // A download carries neither a remote address nor a direction. The pattern "*" accepts the
  // missing address and therefore matches, while the direction rule below finds nothing to compare
  // with and does not.
  const std::string any_remote = "<NetworkConnection Id='any' RemoteAddress='*'/>";
  const std::string inbound = "<NetworkConnection Id='in' Direction='Inbound'/>";
  const DownloadDecisionCase cases[] = {
      {"trusted is dropped", {}, "", "", 2, L"http://web/a.msi", true},
      {"neutral is kept", {}, "", "", 1, L"http://web/a.msi", false},
      {"no information is kept", {}, "", "", -1, L"http://web/a.msi", false},
      {"trusted named by the predefined include is kept",
       {},
       files_include,
       "",
       2,
       L"http://files/a.msi",
       false},
      {"untrusted named by the predefined exclude is dropped",
       {},
       "",
       exe_exclude,
       0,
       L"http://web/a.exe",
       true},
      {"\"*\" also accepts the missing address", {}, "", any_remote, 0, L"http://web/a", true},
      {"a direction never matches a download", {}, "", inbound, 0, L"http://web/a", false},
      {"Filtered: trusted is dropped",
       {kFiltered, {L"*.zip"}, {}},
       "",
       "",
       2,
       L"http://web/a",
       true},
      {"Filtered: trusted named by the custom include is kept",
       {kFiltered, {L"*.zip"}, {}},
       "",
       "",
       2,
       L"http://web/a.zip",
       false},
      {"Filtered: the custom exclude drops the untrusted",
       {kFiltered, {}, {L"*.exe"}},
       "",
       "",
       0,
       L"http://web/a.exe",
       true},
      {"Filtered: the predefined networks do not count",
       {kFiltered, {}, {L"*.zip"}},
       files_include,
       exe_exclude,
       2,
       L"http://files/a.exe",
       true},
  };
  for (const auto& c : cases) {
    // A new service for each row starts the call count at 0. The test keeps its own pointer to
    // read the record after the filter has used it.
    auto reputation = std::make_shared<RecordingReputation>(c.reputation);
    const auto filter = UrlFilter(c.rules, c.include_document, c.exclude_document, reputation);
    EXPECT_EQ(filter->IsFiltered(Download(c.url)), c.filtered) << c.what;
    // Asked once per decision, of the downloaded file.
    EXPECT_EQ(reputation->calls, 1) << c.what;
    EXPECT_EQ(reputation->last_path, L"C:\\Users\\u\\Downloads\\setup.exe");
    EXPECT_EQ(reputation->last_md5, std::vector<std::uint8_t>(16, 0xAB));
  }
}

// The cloud service is asked for on every call; its absence is the agent's
// product error 17, which leaves the decision for the caller.
TEST_F(NetworkMessageFilterTest, FileDownloadWithoutTheCloudServiceRaisesProductError17) {
  // Returns the error code, or 0 when the filter reached a decision, whichever it was. Other
  // exception types are not caught and fail the test.
  auto code_of = [](const NetworkConnectionFilter& filter, const Messages::FileDownload& message) {
    try {
      filter.IsFiltered(message);
    } catch (const ProductError& e) {
      return static_cast<int>(e.code());
    }
    return 0;
  };
  // Building the filter without a service succeeds; the error comes only when a download is
  // checked.
  const NetworkConnectionFilter without(NetworkConnectionNotificationSettings{}, L"none.xml",
                                        L"none.xml", L"C:\\data\\");
  EXPECT_EQ(code_of(without, Download(L"http://web/a")), 17);

  // The callback below captures this by reference, so assigning a new service changes what the
  // existing filter gets on its next call.
  std::shared_ptr<IQelService> current;
  int asked = 0;
  const NetworkConnectionFilter lazy(
      NetworkConnectionNotificationSettings{}, L"none.xml", L"none.xml", L"C:\\data\\",
      std::make_shared<QelServiceLazyInit>([&]() -> std::shared_ptr<IQelService> {
        ++asked;
        // Raised inside the callback, this error must come through IsFiltered unchanged, not turn
        // into a keep or drop verdict.
        if (!current) throw ProductError(17, __FILE__, __LINE__, "Qel service not initialized");
        return current;
      }));
  EXPECT_EQ(code_of(lazy, Download(L"http://web/a")), 17);
  // Even a message without process asks first.
  EXPECT_EQ(code_of(lazy, Download(L"http://web/a", false)), 17);
  current = std::make_shared<RecordingReputation>(2);
  // The earlier failures are not remembered: once a service is there, the same filter decides, and
  // the answer 2 drops the download.
  EXPECT_TRUE(lazy.IsFiltered(Download(L"http://web/a")));
  EXPECT_FALSE(lazy.IsFiltered(Download(L"http://web/a", false)));  // kept without process
  current = std::make_shared<RecordingReputation>(1);
  // Replacing the service turns the verdict from dropped to kept, so the filter does not hold on
  // to the first one it received.
  EXPECT_FALSE(lazy.IsFiltered(Download(L"http://web/a")));
  // Two calls that failed and three that were answered, so neither an error nor a service found is
  // cached.
  EXPECT_EQ(asked, 5);
}

}  // namespace
}  // namespace VELTA::BL::Filters
