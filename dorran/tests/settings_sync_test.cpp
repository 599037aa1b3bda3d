// The settings exchange against the fake central server over real HTTPS:
// the body the server read, its compression, the scripted actions raised as
// section updates, and the failures that end an exchange with one line.
#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <string>
#include <vector>

#include "dorran/systemmonitoragentproxy.h"
#include "dorran/tests/central_server_fixture.h"
#include "dorran/tests/settings_updates.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/text.h"

namespace VELTA::Agents {
namespace {

using testing::GoldenSection;
using testing::SectionFileText;
using testing::SectionRecorder;

const std::vector<LocalSettingsState> kLocalStates = {
    {LocalSettingsState::kPrevention, LocalSettingsState::kEnabled, 5},
    {LocalSettingsState::kNetworkIsolation, LocalSettingsState::kDisabled, 0},
    {LocalSettingsState::kEventNotifications, 0, 7},
    {LocalSettingsState::kPrevention, LocalSettingsState::kFailed, 0}};

// The "settings" member the server must have read for kLocalStates.
constexpr char kSentStates[] = R"([{"settingsType":1,"settingsVersion":5,"state":"enabled"},)"
                               R"({"settingsType":2,"settingsVersion":0,"state":"disabled"},)"
                               R"({"settingsType":3,"settingsVersion":7,"state":"disabled"},)"
                               R"({"settingsType":1,"settingsVersion":0,"state":"failed"}])";

class SettingsSyncTest : public OrsaServerProxyWireTest {
 protected:
  void Start(bool compress) {
    Make();
    auto broker = Broker();
    broker->OrsaServer.Local.UseCompression = compress;
    proxy_->ApplySettings(broker, nullptr, nullptr);
    recorder_ = std::make_unique<SectionRecorder>(*proxy_);
  }
  void TearDown() override {
    recorder_.reset();
    OrsaServerProxyWireTest::TearDown();
  }
  void Script(const std::string& reply) { Control("/settingsActions", reply); }
  web::json::value Records() { return web::json::value::parse(Control("/records")); }

  std::unique_ptr<SectionRecorder> recorder_;
};

// The one settings request the server recorded, with the headers it came with.
struct SentRequest {
  web::json::value settings;  // the records' entry of the settings family
  web::json::value headers;   // the entry of the request in "headers"
};

SentRequest OnlySettingsRequest(const web::json::value& records) {
  const auto& sent = records.at("settings").as_array();
  EXPECT_EQ(sent.size(), 1u);
  SentRequest request{sent.size() ? sent.at(0) : web::json::value::null(),
                      web::json::value::null()};
  for (const auto& entry : records.at("headers").as_array())
    if (entry.at("route").as_string() == "settings") request.headers = entry;
  return request;
}

TEST_F(SettingsSyncTest, ACompressedBodyInflatesToTheLoggedTextWithItsCompressedLength) {
  Start(true);
  logging::testing::ScopedCapture log("dorran");
  proxy_->SyncSettings(kLocalStates);
  const web::json::value records = Records();
  const SentRequest sent = OnlySettingsRequest(records);
  EXPECT_EQ(records.at("violations").serialize(), "[]");
  EXPECT_EQ(sent.settings.at("body").at("settings").serialize(), kSentStates);
  EXPECT_EQ(sent.settings.at("contentEncoding").as_string(), "gzip");
  EXPECT_EQ(sent.settings.at("contentType").as_string(), "application/json");
  const std::string text = sent.settings.at("text").as_string();
  EXPECT_EQ(log->Count("500 " + text), 1u) << "the logged body is what the server inflated";
  EXPECT_EQ(log->Count("500 Synchronizing settings..."), 1u);
  EXPECT_EQ(sent.headers.at("wireStart").as_string(), "1f8b") << "the gzip magic";
  EXPECT_EQ(std::to_string(sent.headers.at("wireLength").as_integer()),
            sent.settings.at("contentLength").as_string());
  EXPECT_NE(sent.settings.at("contentLength").as_string(), std::to_string(text.size()));
  EXPECT_EQ(log->Count("500 Server returned settings actions: {\"settingsActions\":{}}"), 1u);
  EXPECT_TRUE(recorder_->Drain().empty());
}

TEST_F(SettingsSyncTest, WithoutCompressionTheBodyGoesAsTextWithoutContentEncoding) {
  Start(false);
  proxy_->SyncSettings(kLocalStates);
  const SentRequest sent = OnlySettingsRequest(Records());
  EXPECT_TRUE(sent.settings.at("contentEncoding").is_null());
  EXPECT_EQ(sent.settings.at("body").at("settings").serialize(), kSentStates);
  EXPECT_EQ(sent.settings.at("contentLength").as_string(),
            std::to_string(sent.settings.at("text").as_string().size()));
  EXPECT_EQ(sent.headers.at("headers").at("User-Agent").as_string(),
            "OrsaServer/4.0 (10.0; Win32; x64) VELTA/1.0");
}

TEST_F(SettingsSyncTest, ScriptedActionsBecomeTheSectionUpdatesInTheirOrder) {
  Start(true);
  Script(R"({"settingsActions":{
      "update":[{"settingsVersion":43,"settings":{"settingsType":1,"objects":[]}}],
      "delete":[{"settingsType":1},{"settingsType":3}]}})");
  proxy_->SyncSettings(kLocalStates);
  const auto updates = recorder_->Drain();
  const std::uint32_t kOrder[] = {22, 2, 19, 6, 5, 7, 8, 29, 30, 22};
  ASSERT_EQ(updates.size(), std::size(kOrder));
  for (std::size_t i = 0; i < updates.size(); ++i) EXPECT_EQ(updates[i].section, kOrder[i]);
  for (std::size_t i = 1; i + 1 < updates.size(); ++i)
    EXPECT_NE(SectionFileText(*updates[i].settings).find("<Revision>0</Revision>"),
              std::string::npos)
        << updates[i].section;
  EXPECT_EQ(SectionFileText(*updates.back().settings), GoldenSection("prevention_empty.xml"))
      << "section 22 is left as the update built it";
}

struct FailureCase {
  const char* name;
  const char* forced;  // forced answer of the settings route, or null
  const char* reply;   // scripted reply, or null
  bool enabled;
  std::vector<std::string> lines;  // each expected once
  std::size_t failure_lines;       // lines at level 200
};

class SettingsSyncFailureTest : public SettingsSyncTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SettingsSyncFailureTest, EndsTheExchangeWithItsLinesAndRaisesNothing) {
  const FailureCase& c = GetParam();
  Make();
  auto broker = Broker();
  broker->EnableOrsa.Local = c.enabled;
  proxy_->ApplySettings(broker, nullptr, nullptr);
  recorder_ = std::make_unique<SectionRecorder>(*proxy_);
  if (c.forced) Control("/force", c.forced);
  if (c.reply) Script(c.reply);
  logging::testing::ScopedCapture log("dorran");
  proxy_->SyncSettings(kLocalStates);
  for (const std::string& line : c.lines) EXPECT_EQ(log->Count(line), 1u) << line;
  std::size_t failures = 0;
  for (const std::string& line : log->lines()) failures += line.rfind("200 ", 0) == 0;
  EXPECT_EQ(failures, c.failure_lines) << "no other failure line";
  EXPECT_TRUE(recorder_->Drain().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsSyncFailureTest,
    ::testing::Values(FailureCase{"ServerOff",
                                  nullptr,
                                  nullptr,
                                  false,
                                  {"200 Unable to synchronize settings with ORSA Server: ",
                                   "ORSA is disabled or not configured"},
                                  1},
                      FailureCase{"StatusFiveHundred",
                                  R"({"route":"settings","status":500,"body":"down for a while"})",
                                  nullptr,
                                  true,
                                  {" HTTP/1.1, code=500, size = 16\r\ndown for a while",
                                   "200 Response is empty."},
                                  2},
                      FailureCase{"ATypeAsText",
                                  nullptr,
                                  R"({"settingsActions":{"delete":[{"settingsType":"1"}]}})",
                                  true,
                                  {"200 Unable to synchronize settings with ORSA Server: "},
                                  1},
                      FailureCase{"AnUnknownOperand",
                                  nullptr,
                                  R"({"settingsActions":{"update":[{"settingsVersion":2,"settings":{
                        "settingsType":3,"eventLog":{"eventLogIncludeRules":[{"eventId":1,
                        "providerName":"P","dataFieldFilters":[{"fieldName":"F","value":"V",
                        "operator":"EQ"}]}]}}}]}})",
                                  true,
                                  {"200 Unable to synchronize settings with ORSA Server: ",
                                   "cannot recognize operand"},
                                  1}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace VELTA::Agents
