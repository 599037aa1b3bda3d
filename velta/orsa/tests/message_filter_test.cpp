#include "velta/orsa/message_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/filters/file_change_filter.h"
#include "velta/filters/process_creation_filter.h"
#include "velta/messages/detect_messages.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/threat_messages.h"
#include "velta/messages/ummon_messages.h"
#include "velta/messages/wel_messages.h"
#include "velta/orsa/tests/producer_fixture.h"
#include "velta/orsa/tests/serializer_fixture.h"

namespace VELTA::BL {
namespace {

using Messages::OrsaServer::testing::MakeImage;
using Messages::OrsaServer::testing::MakeProcess;
using EventPtr = std::shared_ptr<telemetry::events::BaseEvent>;

const std::wstring kData = L"C:\\data\\";

class MessageFilterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    detail::SettingsLogger();
    testing::WriteEmptyRuleDocuments(kData);
    // Processes below C:\Drop and the file C:\Secret.txt are not for the
    // central server.
    testing::WriteRuleDocument(kData, L"process.exclude.filters.xml",
                               "<Image Id='drop' Path='C:\\Drop\\*'/>");
    testing::WriteRuleDocument(kData, L"file.exclude.filters.xml",
                               "<File Id='secret' FilePath='C:\\SECRET.TXT'/>");
    loaded_.Set(std::make_shared<const Filters::ProcessCreationFilter>(
        Settings::CreateProcessNotificationSettings{}, L"process.include.filters.xml",
        L"process.exclude.filters.xml", nullptr, nullptr, nullptr, kData));
    loaded_.Set(std::make_shared<const Filters::FileChangedFilter>(
        Settings::FileChangeNotificationSettings{}, L"file.include.filters.xml",
        L"file.exclude.filters.xml", kData));
  }

  OrsaFilterSlots loaded_;  // the process and file filters
  OrsaFilterSlots empty_;
};

EventPtr FileOf(const std::shared_ptr<system_audit::runtime_process_info>& process,
                const wchar_t* path) {
  system_audit::image_info file;
  file.set_file_path(path);
  return std::make_shared<Messages::FileChanged>(1, 2, 0, 0, process, file);
}

EventPtr Connection(const std::shared_ptr<system_audit::runtime_process_info>& process,
                    Messages::NetworkConnectionAction action) {
  Messages::NetworkConnectionData data;
  data.action = action;
  return std::make_shared<Messages::NetworkConnection>(process, data);
}

EventPtr Wel(std::int32_t producers) {
  auto event = std::make_shared<Messages::WelEvent>();
  event->Producers = producers;
  return event;
}

TEST_F(MessageFilterTest, EachClassIsDecidedByItsRowOfTheTable) {
  const auto keep = MakeProcess(1, 100, MakeImage(1, L"C:\\Apps\\keep.exe"));
  const auto drop = MakeProcess(2, 200, MakeImage(2, L"C:\\Drop\\drop.exe"));
  Messages::ListenPortInfo port;
  Messages::ConsoleKeyboardInputInfo input;
  const struct {
    const char* what;
    const OrsaFilterSlots* slots;
    EventPtr event;
    bool dropped;
  } cases[] = {
      {"a kept process start", &loaded_, std::make_shared<Messages::ProcessCreation>(keep), false},
      {"a dropped process exit", &loaded_, std::make_shared<Messages::ProcessExit>(1, drop, 0, 0),
       true},
      {"a kept process's exit", &loaded_, std::make_shared<Messages::ProcessExit>(1, keep, 0, 0),
       false},
      {"a file change of a dropped process", &loaded_, FileOf(drop, L"C:\\a.txt"), true},
      {"a kept process's file the file filter drops", &loaded_, FileOf(keep, L"C:\\secret.txt"),
       true},
      {"a kept process's other file", &loaded_, FileOf(keep, L"C:\\a.txt"), false},
      {"a port of a kept process, never the network filter", &loaded_,
       std::make_shared<Messages::ListenPort>(keep, port), false},
      {"a port of a dropped process", &loaded_, std::make_shared<Messages::ListenPort>(drop, port),
       true},
      {"an established connection", &loaded_, Connection(keep, Messages::kConnectionEstablished),
       false},
      {"a periodic report", &loaded_, Connection(keep, Messages::kConnectionPeriodic), true},
      {"a closed connection", &loaded_, Connection(keep, Messages::kConnectionClosed), true},
      {"a data report", &loaded_, Connection(keep, Messages::kConnectionData), true},
      {"an event-log record for the telemetry", &loaded_, Wel(Messages::WelEvent::kTelemetry),
       false},
      {"an event-log record for both", &loaded_, Wel(3), false},
      {"an event-log record for managed detection only", &loaded_,
       Wel(Messages::WelEvent::kManagedDetection), true},
      {"a detection without a threat filter", &loaded_,
       std::make_shared<Messages::ThreatDetect>(Messages::ThreatDetectRecord{}), false},
      {"a silent detection without a threat filter", &loaded_,
       std::make_shared<Messages::SilentDetect>(Messages::ThreatDetectRecord{}), false},
      {"a detection result", &loaded_,
       std::make_shared<Messages::ThreatDetectResult>(Messages::ThreatDetectResultRecord{}), false},
      {"a blocked start", &loaded_,
       std::make_shared<Messages::CreateProcessBlocked>(1, drop, nullptr), false},
      {"console input without its filter", &loaded_,
       std::make_shared<Messages::ConsoleKeyboardInput>(drop, 1, input), false},
      {"an AMSI scan without a threat filter", &loaded_,
       std::make_shared<Messages::AmsiScan>(drop, Messages::AmsiInfo{}, 2), false},
      {"a class without a visit", &loaded_,
       std::make_shared<Messages::HttpResponse>(keep, Messages::HttpResponseInfo{}), true},
      {"nothing loaded: a file change", &empty_, FileOf(keep, L"C:\\a.txt"), true},
      {"nothing loaded: a port", &empty_, std::make_shared<Messages::ListenPort>(keep, port), true},
      {"nothing loaded: a detection", &empty_,
       std::make_shared<Messages::ThreatDetect>(Messages::ThreatDetectRecord{}), false},
  };
  for (const auto& c : cases) {
    MessageFilter filter(*c.slots, true);
    EXPECT_EQ(filter.IsFiltered(*c.event), c.dropped) << c.what;
  }
}

TEST_F(MessageFilterTest, ADroppedProcessStartMarksItsRecordAndAKeptOneDoesNot) {
  const auto keep = MakeProcess(1, 100, MakeImage(1, L"C:\\Apps\\keep.exe"), 0x1);
  const auto drop = MakeProcess(2, 200, MakeImage(2, L"C:\\Drop\\drop.exe"), 0x1);
  EXPECT_TRUE(MessageFilter(loaded_, true).IsFiltered(Messages::ProcessCreation(drop)));
  EXPECT_EQ(drop->dynamic_flags(), 0x11u);
  EXPECT_FALSE(MessageFilter(loaded_, true).IsFiltered(Messages::ProcessCreation(keep)));
  EXPECT_EQ(keep->dynamic_flags(), 0x1u);
}

TEST_F(MessageFilterTest, DetectionsAndConsoleInputLogTheirDecision) {
  logging::testing::ScopedCapture capture("bl");
  const auto keep = MakeProcess(1, 100, MakeImage(1, L"C:\\Apps\\keep.exe"));
  Messages::ConsoleKeyboardInputInfo input;
  MessageFilter(empty_, true).IsFiltered(Messages::ThreatDetect(Messages::ThreatDetectRecord{}));
  MessageFilter(empty_, true).IsFiltered(Messages::ConsoleKeyboardInput(keep, 1, input));
  EXPECT_EQ(capture->Count("500 MessageFilter::IsFiltered ThreatDetect: false"), 2u);
  EXPECT_EQ(capture->Count("500 MessageFilter::IsFiltered ConsoleKeyboardInput: false"), 2u);
}

TEST_F(MessageFilterTest, AnEventWithoutItsProcessRecordFailsTheDecision) {
  Messages::ListenPortInfo port;
  MessageFilter filter(loaded_, true);
  EXPECT_THROW(filter.IsFiltered(Messages::ListenPort(nullptr, port)), std::invalid_argument);
}

// The rule documents these tests and the producer's write are documents of
// the schema, as xmllint reads them.
TEST_F(MessageFilterTest, TheRuleDocumentsOfTheTestsAreValidForTheSchema) {
  testing::WriteRuleDocument(kData, L"dll.exclude.filters.xml",
                             "<Image Id='cmd' Path='%SYSTEM32%\\cmd.dll'/>");
  const std::string schema = platform::fs::ToHostPath(kData + L"filters.xsd").string();
  for (const wchar_t* name : {L"process.exclude.filters.xml", L"file.exclude.filters.xml",
                              L"dll.exclude.filters.xml", L"detects.include.filters.xml"}) {
    const std::string document = platform::fs::ToHostPath(kData + name).string();
    const std::string command =
        "xmllint --noout --nonet --schema '" + schema + "' '" + document + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
}

}  // namespace
}  // namespace VELTA::BL
