// The server's settings actions as section updates: the rule readers of the
// three settings types against golden section files written by hand, the
// refusals that post nothing, and the dispatch of deletes and updates.
#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dorran/dorran_log.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/tests/settings_updates.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "settings/store/default_holders.h"
#include "settings/store/section_table.h"
#include "tool/system/velta_error.h"

namespace VELTA::Agents {
namespace {

using testing::GoldenSection;
using testing::SectionFileText;
using testing::SectionRecorder;

// Malformed text makes parse throw json_exception, so a mistyped fixture ends the test instead of
// passing as an empty reply.
web::json::value Json(const std::string& text) {
  return web::json::value::parse(text);
}

// One reply updating one settings object of the type at the revision.
web::json::value UpdateReply(const std::string& settings, std::uint64_t revision) {
  // The settings text is spliced in as it stands, so it must be one complete JSON value. Revision
  // 42 with {"settingsType":1} gives an update list of one element whose settingsVersion is 42 and
  // whose settings member is that object; the revision stays outside the settings object.
  return Json(R"({"settingsActions":{"update":[{"settingsVersion":)" + std::to_string(revision) +
              R"(,"settings":)" + settings + "}]}}");
}

// The structure an update holds; std::bad_cast for another one.
template <class S>
const S& Held(const SettingActions::UpdateSettings& update) {
  // The cast is to a reference, which is why a wrong structure throws instead of giving null. The
  // result is read through the holder the update points to, so callers keep the drained updates in
  // a local while they look at it.
  return dynamic_cast<const Settings::SettingsHolder<S>&>(*update.settings).Get();
}

// Each test gets a fresh proxy with default-constructed known versions and a recorder attached to
// it. Tests feed replies to the proxy and read what it raised from the recorder, either as section
// file text through Sections() or as structures through Drain() and Held().
class SettingsRulesTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // Done before a test opens its ScopedCapture, so that the log channel already exists when the
    // capture is put on it.
    dorran::LogEnabled(200);
    // Fixed answers stand in for the host's identity, so nothing in these tests depends on the
    // machine they run on.
    HostIdentity host;
    host.refresh_sensor_id = [] { return std::wstring(L"sensor-1"); };
    host.user_agent = L"OrsaServer/4.0";
    host.agent_json = [] { return std::string("{}"); };
    // The identity is moved into the proxy; host must not be used after this line.
    proxy_ = std::make_unique<OrsaServerProxy>(std::move(host),
                                               OrsaServerProxy::KnownSettingsVersions{});
    // The recorder is built on a reference to the proxy, so the proxy has to exist first and
    // outlive it.
    recorder_ = std::make_unique<SectionRecorder>(*proxy_);
  }
  void TearDown() override {
    // Reverse order of SetUp: the recorder refers to the proxy and goes first, and both are gone
    // before the base fixture takes its part down.
    recorder_.reset();
    proxy_.reset();
    HostRootTest::TearDown();
  }
  // The section file texts of what one reply raised, in raising order.
  std::vector<std::string> Sections(const web::json::value& reply) {
    // A refused settings object throws from here, and the helper passes the exception on. There is
    // no wait before the drain below, so updates count only if they were raised by the time this
    // call returns.
    proxy_->ProcessSettingsActions(reply);
    std::vector<std::string> texts;
    // Draining also empties the recorder, so a second reply in the same test is judged on its own
    // updates alone.
    for (const auto& update : recorder_->Drain()) {
      // The id announced with an update and the id its holder reports are separate values; a
      // mismatch would put one section's content under another's id.
      EXPECT_EQ(update.settings->GetSectionId(), update.section);
      texts.push_back(SectionFileText(*update.settings));
    }
    return texts;
  }

  std::unique_ptr<OrsaServerProxy> proxy_;
  // Declared after proxy_, so the recorder is also destroyed before it when the members are
  // released without TearDown.
  std::unique_ptr<SectionRecorder> recorder_;
};

// ---- prevention and network isolation ---------------------------------------------------------

TEST_F(SettingsRulesTest, PreventionObjectsBecomeTheRulesOfTheGoldenSection) {
  logging::testing::ScopedCapture log("dorran");
  // The fifth object has a numeric md5 and a null sha256 but no string criterion, and the reply is
  // still accepted; the same kind of md5 beside a string sha256 refuses the whole reply in the
  // cases further down. The last pattern holds Cyrillic letters and a character that needs a
  // surrogate pair in UTF-16, so the path to the file must keep both intact.
  const auto sections = Sections(UpdateReply(R"({"settingsType":1,"objects":[
      {"file":{"md5":"aa"}},
      {"notifyUser":true,"file":{"sha256":"bb","pathPattern":"C:\\x\\*.exe"}},
      {"notifyUser":false,"file":{"md5":"cc","fileType":"Script"}},
      {"notifyUser":true,"file":{"md5":"dd","pathPattern":"p*","fileType":"executable",
                                 "caseSensitive":true}},
      {"notifyUser":true,"file":{"fileType":"script","md5":7,"sha256":null}},
      {"notifyUser":true,"file":{"sha256":"ee","fileType":"document"}},
      {"notifyUser":false,"file":{"pathPattern":"C:\\Пользователи\\𝄞*.js","fileType":"script",
                                  "caseSensitive":false}}]})",
                                             42));
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0], GoldenSection("prevention_rules.xml"));
  // Count matches part of a line, so each expected text holds enough to single out one rule. Here
  // "executable" has become type 2.
  EXPECT_EQ(log->Count("500 Add MD5 prevention rule: hash(dd), type(2)"), 1u);
  // This object names no fileType, which shows as type 0 and does not stop the rule.
  EXPECT_EQ(log->Count("500 Add pattern prevention rule: pattern(C:\\x\\*.exe), type(0)"), 1u);
  // Two of the objects give caseSensitive, one true and one false, and each is logged once. The
  // pattern rule without the member logs neither value, so a missing flag is not treated like an
  // explicit false.
  EXPECT_EQ(log->Count("500 Add case sensitive prevention rule: true"), 1u);
  EXPECT_EQ(log->Count("500 Add case sensitive prevention rule: false"), 1u);
  EXPECT_EQ(log->Count("hash(aa)"), 0u) << "an element without notifyUser is passed over";
}

// A missing list and an empty one differ: without "objects" there is no section and no error,
// while an empty array still produces a section.
TEST_F(SettingsRulesTest, PreventionWithoutObjectsPostsNothingAndEmptyObjectsAnEnabledSection) {
  EXPECT_TRUE(Sections(UpdateReply(R"({"settingsType":1})", 42)).empty());
  // Revision 43 is part of the golden file, which the delete-and-update test below shares; both
  // replies must keep that number.
  const auto sections = Sections(UpdateReply(R"({"settingsType":1,"objects":[]})", 43));
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0], GoldenSection("prevention_empty.xml"));
}

// The random part of each isolation rule name, replaced for the comparison.
std::string WithoutRuleIds(const std::string& text, std::set<std::string>& ids) {
  // Static, so the pattern is compiled once. It accepts lower-case hexadecimal in groups of
  // 8-4-4-4-12 and needs the "<" of the closing tag right after, so an id of another form stays in
  // the text and fails the golden comparison.
  static const std::regex kName(
      "ORSA_NetworkIsolationRule_([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
      "[0-9a-f]{4}-[0-9a-f]{12})<");
  std::string out;
  // Marks the end of what has been copied so far. Each match copies the text between this point
  // and the match, appends the fixed name, then moves the mark behind the match; text must stay
  // unchanged meanwhile because these are iterators into it.
  auto from = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), kName), end; it != end; ++it) {
    // A repeated id collapses in the set, so the set's size tells the caller how many different
    // names there were.
    ids.insert((*it)[1].str());
    out.append(from, (*it)[0].first);
    // The "<" belongs to the match and would be lost if the replacement did not put it back.
    out += "ORSA_NetworkIsolationRule_UUID<";
    from = (*it)[0].second;
  }
  // The tail after the last match; without any match this copies the whole text.
  out.append(from, text.cend());
  return out;
}

TEST_F(SettingsRulesTest, IsolationRulesBecomeOneProfileAndABadDirectionDropsOnlyItsRule) {
  logging::testing::ScopedCapture log("dorran");
  // Four rules go in. "in" is not a known direction, so the second is dropped, while the third and
  // fourth have no direction at all and are kept, which leaves three. The last protocol is 2^32 +
  // 6, more than 32 bits can hold, and 90.7 seconds tests a fractional timeout.
  const auto sections = Sections(UpdateReply(R"({"settingsType":2,
      "autoTurnoffTimeoutInSec":90.7,"notifyUser":false,"excludedRules":[
      {"direction":"inbound","protocol":6,"remoteIpv4Address":"10.0.0.1",
       "remoteIpv6Address":"::1","remotePortRange":{"to":443},
       "process":{"image":{"path":"C:\\a.exe"}}},
      {"direction":"in","protocol":17},
      {"localIpv6Address":"fe80::1","localPortRange":{"from":80,"to":81},
       "process":{"image":{}}},
      {"protocol":4294967302,"remoteIpv6Address":"::2","process":{}}]})",
                                             7));
  ASSERT_EQ(sections.size(), 1u);
  // Rule names carry a random id, so the section can only be compared after the ids are replaced;
  // the set collects them for the uniqueness check.
  std::set<std::string> ids;
  EXPECT_EQ(WithoutRuleIds(sections[0], ids), GoldenSection("isolation_rules.xml"));
  EXPECT_EQ(ids.size(), 3u) << "every rule has a name of its own";
  EXPECT_EQ(log->Count("200 Failed to parse network rule: cannot recognize direction, code = 6"),
            1u);
  // The count here is of profiles, not rules: the three surviving rules sit in one profile, hence
  // 1. The timeout of 90.7 is cut to 90, not rounded to 91.
  EXPECT_EQ(log->Count("500 Updating: network isolation settings: enable = 1, timeout = 90, "
                       "exclusion rules = 1, revision = 7"),
            1u);
}

// A timeout of 0 is a valid value here, whereas a missing timeout refuses the settings. A
// notifyUser of the wrong type is tolerated for isolation but is an error in a prevention object.
TEST_F(SettingsRulesTest, IsolationKeepsItsDefaultsWhereTheServerSaysNothingUsable) {
  // A notifyUser that is no boolean is not taken; no rules, no profile.
  auto sections = Sections(
      UpdateReply(R"({"settingsType":2,"autoTurnoffTimeoutInSec":0,"notifyUser":"no"})", 8));
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0], GoldenSection("isolation_plain.xml"));
  // Every rule refused: the section goes without a profile.
  logging::testing::ScopedCapture log("dorran");
  // The reply goes to the proxy directly because this part checks the structure and not the file
  // text.
  proxy_->ProcessSettingsActions(UpdateReply(
      R"({"settingsType":2,"autoTurnoffTimeoutInSec":5,"excludedRules":[
          {"direction":"in"},{"direction":"Both"}]})",
      9));
  const auto updates = recorder_->Drain();
  // The section is still posted although both of its rules were refused, so the timeout and the
  // revision reach the settings even then.
  ASSERT_EQ(updates.size(), 1u);
  const auto& isolation = Held<Settings::NetworkIsolationSettings>(updates[0]);
  EXPECT_TRUE(isolation.Exclusions.Local.empty());
  // Direction names are matched exactly: neither the short form "in" nor the capitalised "Both" is
  // accepted, and each rule logs its own failure.
  EXPECT_EQ(log->Count("Failed to parse network rule: cannot recognize direction"), 2u);
  EXPECT_EQ(log->Count("exclusion rules = 0, revision = 9"), 1u);
}

// ---- notification filter rules -----------------------------------------------------------------

TEST_F(SettingsRulesTest, NotificationKindsBecomeTheEightGoldenSectionsInTableOrder) {
  // All eight kinds are given at once with different rule shapes. An empty rule {} is accepted for
  // file changes, interactive input and AMSI scans, while a module rule without its module is
  // refused in the cases below.
  const auto sections = Sections(UpdateReply(R"({"settingsType":3,
      "processCreate":{"processExcludeRules":[
        {"image":{"md5":"m1","certificate":{"issuerName":"I","subjectName":"S"}},
         "cmdLine":"c /x","accountType":3,"logonType":13}]},
      "fileChange":{"fileIncludeRules":[
        {"path":"C:\\f\\*","process":{"image":{"path":"C:\\p.exe"},"accountType":2,
                                      "logonType":0}},
        {},
        {"process":{"image":{"path":"q"},"accountType":1,"logonType":14}}]},
      "processModuleLoad":{},
      "networkConnection":{
        "connectionExcludeRules":[{"direction":"outbound",
          "remoteAddressRange":["10.0.0.0/8","192.168.0.1"],"localAddressRange":[],
          "remotePortRange":{"from":80},"remoteHttpUrl":"http://x/"}],
        "connectionIncludeRules":[{"localPortRange":{"from":1,"to":2},
                                   "process":{"image":{"sha256":"s2"}}}]},
      "registryChange":{"registryIncludeRules":[{"path":"HKLM\\S","valueName":"v",
        "valueData":"d","process":{"image":{"path":"r.exe"},"cmdLine":"r"}}]},
      "eventLog":{"eventLogExcludeRules":[{"eventId":4624,"providerName":"P",
        "dataFieldFilters":[{"fieldName":"F","value":"V","operator":"not_eq"},
                            {"fieldName":"G","value":"W","operator":"eq"}]}]},
      "processInteractiveInput":{"processExcludeRules":[{},{"cmdLine":"x"}]},
      "amsiScan":{"amsiIncludeRules":[{},{"maxObjectContentSize":4096.9,
                                          "objectContentType":1}]}})",
                                             12));
  // The files are named by section id, and their order here is part of the check: index i must
  // hold the section that is raised as number i.
  const char* const kGolden[] = {"notification_2.xml",  "notification_19.xml", "notification_6.xml",
                                 "notification_7.xml",  "notification_5.xml",  "notification_8.xml",
                                 "notification_29.xml", "notification_30.xml"};
  // Fatal on purpose: the loop below runs over the sections and indexes kGolden with the same i,
  // so a surplus section would read past the array.
  ASSERT_EQ(sections.size(), std::size(kGolden));
  for (std::size_t i = 0; i < sections.size(); ++i)
    EXPECT_EQ(sections[i], GoldenSection(kGolden[i])) << kGolden[i];
}

TEST_F(SettingsRulesTest, AnEmptyKindKeepsItsStartAndAnEmptyArrayStillTurnsTheFilterOn) {
  proxy_->ProcessSettingsActions(UpdateReply(R"({"settingsType":3,"processCreate":{},
      "processInteractiveInput":{"processIncludeRules":[]}})",
                                             3));
  const auto updates = recorder_->Drain();
  // Eight updates although the reply names two kinds: the others arrive as default sections. The
  // fixed order is what lets the test pick process creation at index 0 and interactive input at
  // index 6.
  ASSERT_EQ(updates.size(), 8u);
  const auto& process = Held<Settings::CreateProcessNotificationSettings>(updates[0]);
  // A kind given as {} stays enabled, transfers everything and has no filter on.
  EXPECT_TRUE(process.Enable.Local);
  EXPECT_EQ(process.TransferMode.Local, EventTransferMode::All);
  EXPECT_FALSE(process.UseExcludeFilter.Local || process.UseIncludeFilter.Local);
  const auto& input = Held<Settings::InteractiveInputNotificationSettings>(updates[6]);
  // The presence of the array turns the include filter on and switches the transfer mode to
  // Filtered, even with no rule in it. Treating an empty array like a missing one would leave the
  // mode at All.
  EXPECT_TRUE(input.UseIncludeFilter.Local);
  EXPECT_FALSE(input.UseExcludeFilter.Local);
  EXPECT_EQ(input.TransferMode.Local, EventTransferMode::Filtered);
  EXPECT_TRUE(input.IncludeFilterRules.Local.empty());
  EXPECT_FALSE(input.Enable.Locked || input.TransferMode.Locked) << "only local values are set";
}

// The default section of an id with only its revision changed.
std::string DefaultSectionText(std::uint32_t id, std::uint64_t revision) {
  // The expected text is built from the store's own defaults instead of a golden file, so a
  // changed default needs no edit here.
  auto holder = BL::detail::CreateDefaultSettingsHolder(id);
  std::string text = SectionFileText(*holder);
  const std::string zero = "<Revision>0</Revision>";
  // The default text has to contain revision 0. If it does not, the expectation records that and
  // replace then throws std::out_of_range, so the test cannot go on with an unchanged text. For
  // revision 0, as in the delete tests, the replacement gives the same text back.
  const auto at = text.find(zero);
  EXPECT_NE(at, std::string::npos);
  return text.replace(at, zero.size(), "<Revision>" + std::to_string(revision) + "</Revision>");
}

// Naming no kind does not mean leaving the kinds alone: all eight are sent again as defaults, and
// each carries the revision of the update, here 77, instead of 0.
TEST_F(SettingsRulesTest, KindsTheServerDoesNotNameGetTheirDefaultSectionsWithTheRevision) {
  proxy_->ProcessSettingsActions(UpdateReply(R"({"settingsType":3})", 77));
  const auto updates = recorder_->Drain();
  const std::uint32_t kTableOrder[] = {2, 19, 6, 7, 5, 8, 29, 30};
  ASSERT_EQ(updates.size(), std::size(kTableOrder));
  for (std::size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i].section, kTableOrder[i]);
    EXPECT_EQ(SectionFileText(*updates[i].settings), DefaultSectionText(kTableOrder[i], 77));
  }
}

// Supplies the readable test name for both parameterised suites. GoogleTest requires such names to
// be unique within a suite and made of letters and digits, so a new case's name must follow that.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// One settings object that must be refused. The pointers refer to string literals, so copying a
// case into GoogleTest's parameter list is harmless.
struct RefusedCase {
  const char* name;
  const char* settings;
  const char* product_error;  // null: the JSON library's error
};

class RefusedSettingsTest : public SettingsRulesTest,
                            public ::testing::WithParamInterface<RefusedCase> {};

// Nothing of a refused settings object is posted, for type 3 not even the
// kinds before the failing one.
TEST_P(RefusedSettingsTest, RaisesItsErrorAndPostsNoSection) {
  const RefusedCase& c = GetParam();
  const auto reply = UpdateReply(c.settings, 5);
  // Two error types are possible: the product's own error for values the readers reject
  // themselves, and the JSON library's exception for a member that is missing or has the wrong
  // type.
  if (c.product_error) {
    try {
      proxy_->ProcessSettingsActions(reply);
      // Reached only if the call returned normally. It records a failure without throwing, so the
      // check for posted sections still runs.
      ADD_FAILURE() << "no error";
    } catch (const ProductError& e) {
      // Fatal, because the next line goes through the context pointer.
      ASSERT_TRUE(e.context());
      EXPECT_EQ(e.context()->description(), c.product_error);
      EXPECT_EQ(e.area(), 4u);
      EXPECT_EQ(e.code(), 6u);
    }
  } else {
    EXPECT_THROW(proxy_->ProcessSettingsActions(reply), web::json::json_exception);
  }
  // Checked after the exception: a section posted before the failing member was read would still
  // be in the recorder.
  EXPECT_TRUE(recorder_->Drain().empty());
}

// The type 3 cases put valid kinds before the broken one, for example three empty kinds before
// networkConnection, to show that earlier kinds are held back too. An unknown direction refuses
// the whole object here, though in an isolation rule it drops that rule alone; an isolation rule
// that is no object at all refuses everything. Operators are case-sensitive: "EQ" fails where "eq"
// is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSettingsTest,
    ::testing::Values(
        RefusedCase{"NumericMd5BesideAStringCriterion",
                    R"({"settingsType":1,"objects":[{"notifyUser":true,
                        "file":{"md5":5,"sha256":"x"}}]})",
                    nullptr},
        RefusedCase{"ObjectsNoArray", R"({"settingsType":1,"objects":{}})", nullptr},
        RefusedCase{"NotifyUserNoBoolean",
                    R"({"settingsType":1,"objects":[{"notifyUser":1,"file":{"md5":"a"}}]})",
                    nullptr},
        RefusedCase{"CaseSensitiveText",
                    R"({"settingsType":1,"objects":[{"notifyUser":true,
                        "file":{"md5":"a","caseSensitive":"yes"}}]})",
                    nullptr},
        RefusedCase{"NumericFileType",
                    R"({"settingsType":1,"objects":[{"notifyUser":true,
                        "file":{"md5":"a","fileType":2}}]})",
                    nullptr},
        RefusedCase{"IsolationWithoutTimeout", R"({"settingsType":2})", nullptr},
        RefusedCase{"ExcludedRulesNoArray",
                    R"({"settingsType":2,"autoTurnoffTimeoutInSec":1,"excludedRules":1})", nullptr},
        RefusedCase{"PortRangeNoObject",
                    R"({"settingsType":2,"autoTurnoffTimeoutInSec":1,
                        "excludedRules":[{"remotePortRange":80}]})",
                    nullptr},
        RefusedCase{"OperatorInCapitals",
                    R"({"settingsType":3,"processCreate":{"processIncludeRules":[]},
                        "eventLog":{"eventLogIncludeRules":[{"eventId":1,"providerName":"P",
                        "dataFieldFilters":[{"fieldName":"F","value":"V","operator":"EQ"}]}]}})",
                    "cannot recognize operand"},
        RefusedCase{"ImageWithoutAnyCriterionInTheFourthKind",
                    R"({"settingsType":3,"processCreate":{},"fileChange":{},
                        "processModuleLoad":{},"networkConnection":{"connectionIncludeRules":[
                        {"process":{"image":{"cmdLine":"x"}}}]}})",
                    "property 'file' has no required field"},
        RefusedCase{"ConnectionDirectionUnknown",
                    R"({"settingsType":3,"networkConnection":{"connectionExcludeRules":[
                        {"direction":"in"}]}})",
                    "cannot recognize direction"},
        RefusedCase{"CertificateWithoutSubject",
                    R"({"settingsType":3,"processCreate":{"processIncludeRules":[
                        {"image":{"certificate":{"issuerName":"I"}}}]}})",
                    nullptr},
        RefusedCase{"ProcessWithoutImage",
                    R"({"settingsType":3,"amsiScan":{"amsiIncludeRules":[
                        {"process":{"cmdLine":"x"}}]}})",
                    nullptr},
        RefusedCase{"ModuleRuleWithoutModule",
                    R"({"settingsType":3,"processModuleLoad":{"moduleIncludeRules":[{}]}})",
                    nullptr},
        RefusedCase{"EventLogRuleWithoutEventId",
                    R"({"settingsType":3,"eventLog":{"eventLogIncludeRules":[
                        {"providerName":"P"}]}})",
                    nullptr},
        RefusedCase{"KindNoObject", R"({"settingsType":3,"amsiScan":[]})", nullptr},
        RefusedCase{"IsolationRuleNoObject",
                    R"({"settingsType":2,"autoTurnoffTimeoutInSec":1,"excludedRules":[5]})",
                    nullptr},
        RefusedCase{"FilterRuleNoObject",
                    R"({"settingsType":3,"fileChange":{"fileExcludeRules":["C:\\"]}})", nullptr},
        RefusedCase{"SettingsTypeText", R"({"settingsType":"1","objects":[]})", nullptr}),
    CaseName<RefusedCase>);

// ---- the dispatch of a reply -------------------------------------------------------------------

TEST_F(SettingsRulesTest, DeleteAndUpdateOfPreventionLeaveTheSectionAsTheUpdateBuiltIt) {
  // The text lists the update before the delete on purpose, so the result shows an order fixed by
  // the dispatch and not by the reply. In the other order the default section would overwrite the
  // one just built.
  const auto reply = Json(R"({"settingsActions":{
      "update":[{"settingsVersion":43,"settings":{"settingsType":1,"objects":[]}}],
      "delete":[{"settingsType":1}]}})");
  const auto sections = Sections(reply);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0], DefaultSectionText(22, 0)) << "the delete comes first";
  EXPECT_EQ(sections[1], GoldenSection("prevention_empty.xml"));
}

TEST_F(SettingsRulesTest, DeletesPutEachTypesSectionsBackToTheirDefaults) {
  // Entries are handled in list order: type 3 gives eight sections, type 2 gives section 20 and
  // type 1 section 22. The empty entry between them raises nothing and does not end the loop.
  proxy_->ProcessSettingsActions(Json(R"({"settingsActions":{"delete":[
      {"settingsType":3},{"settingsType":2},{},{"settingsType":1}]}})"));
  const auto updates = recorder_->Drain();
  // Not the same order as for updates: a delete raises 5 before 7, an update 7 before 5.
  const std::uint32_t kOrder[] = {2, 19, 6, 5, 7, 8, 29, 30, 20, 22};
  ASSERT_EQ(updates.size(), std::size(kOrder));
  for (std::size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i].section, kOrder[i]);
    // A delete has no revision of its own, so the defaults go out with revision 0.
    EXPECT_EQ(SectionFileText(*updates[i].settings), DefaultSectionText(kOrder[i], 0));
  }
}

// One whole reply with its expected log and section ids. An empty lines list is an expectation
// too: that reply must be handled silently.
struct DispatchCase {
  const char* name;
  const char* reply;
  std::vector<std::string> lines;  // every line after the reply, in order
  std::vector<std::uint32_t> sections;
};

class SettingsDispatchTest : public SettingsRulesTest,
                             public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(SettingsDispatchTest, LogsItsLinesAndRaisesItsSections) {
  const DispatchCase& c = GetParam();
  logging::testing::ScopedCapture log("dorran");
  proxy_->ProcessSettingsActions(Json(c.reply));
  EXPECT_EQ(recorder_->DrainIds(), c.sections);
  // The full list is compared, so an additional line fails the case just as a missing or reordered
  // one does.
  EXPECT_EQ(log->lines(), c.lines);
}

// An empty or null list logs nothing, while a list with elements logs its heading once, not once
// per element. The version appears in the log line when the settings carry one. In the last case
// the revision 6000000000.9 loses its fraction but keeps more than 32 bits, while the type
// 4294967297, which is 2^32 + 1, is reduced to its low 32 bits and handled as type 1, so section
// 22 is raised.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsDispatchTest,
    ::testing::Values(
        DispatchCase{"NullReply", "null", {"200 Response is empty."}, {}},
        DispatchCase{"NoActions", "{}", {"200 Response has no field 'settingsActions'"}, {}},
        DispatchCase{"NoMembers", R"({"settingsActions":{}})", {}, {}},
        DispatchCase{"EmptyNullAndNonArrayLists",
                     R"({"settingsActions":{"delete":[],"update":null}})",
                     {},
                     {}},
        DispatchCase{"UpdateWithoutVersionOrSettings",
                     R"({"settingsActions":{"update":[{"settings":{"settingsType":1,
                         "objects":[]}},{"settingsVersion":3}]}})",
                     {"500 Processing settings action: update"},
                     {}},
        DispatchCase{
            "UpdateWithoutType",
            R"({"settingsActions":{"update":[{"settingsVersion":3,"settings":{}}]}})",
            {"500 Processing settings action: update", "200 Skipped: settings type not specified."},
            {}},
        DispatchCase{
            "UnsupportedUpdateAndUnknownDelete",
            R"({"settingsActions":{"update":[{"settingsVersion":3,
                         "settings":{"settingsType":4,"version":2}}],
                         "delete":[{"settingsType":4}]}})",
            {"500 Processing settings action: delete", "300 Skipped: unknown settings, type = 4",
             "500 Processing settings action: update",
             "500 Modifying settings: type = 4, version = 2, revision = 3",
             "300 Skipped: unsupported settings, type = 4"},
            {}},
        DispatchCase{"VersionsAsFloatsAndBeyondThirtyTwoBits",
                     R"({"settingsActions":{"update":[{"settingsVersion":6000000000.9,
                         "settings":{"settingsType":4294967297,"objects":[]}}]}})",
                     {"500 Processing settings action: update",
                      "500 Modifying settings: type = 1, revision = 6000000000"},
                     {22}}),
    CaseName<DispatchCase>);

}  // namespace
}  // namespace VELTA::Agents
