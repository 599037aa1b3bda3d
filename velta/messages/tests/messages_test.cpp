// The process and detection messages over the shared event model: visitors,
// type names, the constructors' checks and the detection record's copy and
// move rules.
#include <gtest/gtest.h>

#include <stdexcept>

#include "velta/messages/detect_messages.h"
#include "velta/messages/hx_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/recording_event_processor.h"

namespace VELTA::Messages {
namespace {

ProcessPtr MakeProcess(std::uint32_t pid) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, pid * 16ull, L"C:\\app.exe", L"S-1-5-18", std::vector<std::uint8_t>(16, 1),
      std::vector<std::uint8_t>(32, 2), L"app", 0, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 4,
      64, L"C:\\parent.exe", L"parent", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"");
}

struct CreationVisitor : telemetry::events::EventVisitor<ProcessCreation> {
  void Visit(const ProcessCreation& e) override { seen = &e; }
  const ProcessCreation* seen = nullptr;
};

TEST(EventModelTest, AcceptCallsOnlyAVisitorOfTheClass) {
  ProcessCreation creation(5, MakeProcess(1));
  ProcessExit exit(6, MakeProcess(1), 0, 0);
  CreationVisitor visitor;
  EXPECT_FALSE(exit.Accept(visitor));
  EXPECT_EQ(visitor.seen, nullptr);
  EXPECT_TRUE(creation.Accept(visitor));
  EXPECT_EQ(visitor.seen, &creation);
}

TEST(EventModelTest, TypeNameIsTheQualifiedClassName) {
  EXPECT_EQ(ProcessCreation(1, MakeProcess(1)).TypeName(), "VELTA::Messages::ProcessCreation");
  EXPECT_EQ(ThreatDetect(ThreatDetectRecord{}).TypeName(), "VELTA::Messages::ThreatDetect");
  EXPECT_EQ(HXURLRequest(HXURLRequestRecord{}).TypeName(), "VELTA::Messages::HXURLRequest");
}

TEST(EventModelTest, TypeNameUnwrapsTheTypeIndexWrapper) {
  struct Case {
    const char* raw;
    const char* readable;
  } cases[] = {
      {"VELTA::Messages::OpenLsass", "VELTA::Messages::OpenLsass"},
      {"boost::typeindex::detail::cvr_saver<VELTA::Messages::OpenLsass>",
       "VELTA::Messages::OpenLsass"},
      {"boost::typeindex::detail::cvr_saver< VELTA::Messages::OpenLsass >",
       "VELTA::Messages::OpenLsass"},
      {"boost::typeindex::detail::cvr_saver<a::B<int> >", "a::B<int>"},
  };
  for (const auto& c : cases) EXPECT_EQ(telemetry::events::ReadableTypeName(c.raw), c.readable);
}

TEST(EventModelTest, ExplicitAndDefaultTimeStamps) {
  EXPECT_EQ(ProcessCreation(12345, MakeProcess(1)).TimeStamp(), 12345u);
  AutoStartEntry entry;
  EXPECT_GT(entry.TimeStamp(), 0u);
  EXPECT_EQ(FileTimeToMessageTime(116444736000000000ull + 7), 7u);
  EXPECT_EQ(FileTimeToMessageTime(3), 0u);
}

TEST(ProcessMessagesTest, EmptyTargetsAreRefusedWithTheirTexts) {
  auto text = [](auto make) -> std::string {
    try {
      make();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(text([] { ProcessCreation(1, nullptr); }),
            "ProcessCreation failed: target process info is invalid");
  EXPECT_EQ(text([] { ProcessExit(1, nullptr, 0, 0); }),
            "ProcessExit failed: target process info is invalid");
  EXPECT_EQ(text([] { OpenLsass(1, nullptr, MakeProcess(2), 0x10); }),
            "OpenLsass failed: target process info is invalid");
  ProcessTokenChanged changed(1, nullptr, TokenChangeInfo{});
  EXPECT_EQ(changed.process(), nullptr);
  EXPECT_EQ(changed.info().process_id, 0xFFFFFFFFu);
}

TEST(DetectMessagesTest, BlockedWithoutRuleHasNoFileId) {
  CreateProcessBlocked blocked(2, MakeProcess(1), nullptr);
  EXPECT_TRUE(blocked.file_unique_id().empty());
  auto rule = std::make_shared<Settings::PreventionRule>();
  rule->PathPattern = L"C:\\x.exe";
  rule->Sha256 = std::wstring(64, L'a');
  CreateProcessBlocked with_rule(5, MakeProcess(1), rule);
  EXPECT_EQ(with_rule.file_unique_id().size(), 32u);
  EXPECT_EQ(with_rule.file_unique_id(), CreateProcessBlocked::RuleFileUniqueId(*rule));
  EXPECT_EQ(with_rule.rule(), rule);
}

ThreatDetectRecord FilledRecord() {
  ThreatDetectRecord r;
  r.verdictName = L"threat";
  r.threatId = ThreatId{1, 2, 3, 4};
  r.object.process = MakeProcess(1);
  r.object.parentProcess = MakeProcess(2);
  r.object.fileImageInfo = system_audit::image_info();
  r.object.fileAttributesData = std::vector<std::uint8_t>{1, 2};
  r.amsiInfo.content = std::vector<std::uint8_t>{'a'};
  r.amsiInfo.contentType = L"tail";
  return r;
}

TEST(DetectMessagesTest, DefaultRecordIsEmpty) {
  ThreatDetectResultRecord r;
  EXPECT_TRUE(r.verdictName.empty());
  EXPECT_FALSE(r.threatId.has_value());
  EXPECT_FALSE(r.detectTechnology.has_value());
  EXPECT_FALSE(r.object.fileImageInfo.has_value());
  EXPECT_EQ(r.object.process, nullptr);
  EXPECT_EQ(r.object.parentProcess, nullptr);
  EXPECT_EQ(r.object.processingMode, 0u);
  EXPECT_FALSE(r.network.networkProtocol.has_value());
  EXPECT_EQ(r.untreatedReason, 0u);
}

TEST(DetectMessagesTest, MovingIntoTheMessageEmptiesTheCallersObjects) {
  ThreatDetectRecord record = FilledRecord();
  auto process = record.object.process;
  ThreatDetect detect(std::move(record));
  EXPECT_EQ(record.object.process, nullptr);
  EXPECT_EQ(record.object.parentProcess, nullptr);
  EXPECT_EQ(detect.record().object.process, process);
  EXPECT_EQ(detect.record().verdictName, L"threat");
  EXPECT_EQ(detect.record().amsiInfo.contentType, L"tail");
}

TEST(DetectMessagesTest, ACopyKeepsSharingTheObjects) {
  ThreatDetectRecord record = FilledRecord();
  SilentDetect silent(record);  // copied
  ThreatDetect shown(record);
  EXPECT_EQ(record.object.process, silent.record().object.process);
  EXPECT_EQ(record.object.process.use_count(), 3);  // the record and the two messages
  EXPECT_EQ(silent.record().threatId, record.threatId);
  EXPECT_EQ(silent.record().object.fileAttributesData, record.object.fileAttributesData);
  // Only the class differs.
  EXPECT_EQ(shown.record().verdictName, silent.record().verdictName);
  EXPECT_EQ(shown.record().amsiInfo.content, silent.record().amsiInfo.content);
  EXPECT_EQ(silent.TypeName(), "VELTA::Messages::SilentDetect");
}

TEST(DetectMessagesTest, CodeNamesFollowTheProductsTables) {
  const struct {
    const char* (*name)(std::uint32_t);
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {ThreatObjectTypeText, 0xd0000002, "File"},
      {ThreatObjectTypeText, 0xd000000f, "URL"},
      {ThreatObjectTypeText, 0xd0000010, "AmsiStream"},
      {ThreatObjectTypeText, 0xd0000011, "Unknown"},
      {ThreatObjectTypeText, 0xd0000001, "Unknown"},
      {ProcessingModeText, 0xd0000020, "OnAmsiScan"},
      {ProcessingModeText, 0xd0000021, "OnMsOfficeAvScan"},
      {ProcessingModeText, 7, "Default"},
      {ThreatStatusText, 0xd0000025, "Disinfected"},
      {ThreatStatusText, 0xd000002a, "Unknown"},  // a gap in the product's codes
      {ThreatStatusText, 0xd000002f, "RolledBack"},
      {UntreatedReasonText, 0, "None"},
      {UntreatedReasonText, 0xd0000043, "WriteProtect"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.name(c.code), c.text) << std::hex << c.code;
}

TEST(DetectMessagesTest, ContentKindsAndInputKindsHaveTheirCodesAndNames) {
  EXPECT_EQ(ContentTypeCode(L"text.powershell"), 1);
  EXPECT_EQ(ContentTypeCode(L"application/text."), 1);
  EXPECT_EQ(ContentTypeCode(L"text"), 3);
  EXPECT_EQ(ContentTypeCode(L""), 3);
  const std::pair<std::int32_t, const char*> inputs[] = {
      {0, "Unknown"}, {1, "Console"}, {2, "Pipe"}, {3, "Amsi"}, {4, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [kind, text] : inputs) EXPECT_STREQ(InputTypeText(kind), text) << kind;
}

TEST(RecordingEventProcessorTest, KeepsEventsInOrderWhateverTheFlag) {
  telemetry::broker::RecordingEventProcessor processor(false);
  EXPECT_FALSE(processor.IsActive());
  EXPECT_FALSE(processor.Process(std::make_shared<ProcessCreation>(1, MakeProcess(1))));
  processor.SetActive(true);
  EXPECT_TRUE(processor.Process(std::make_shared<ProcessExit>(2, MakeProcess(1), 0, 0)));
  ASSERT_EQ(processor.Count(), 2u);
  EXPECT_EQ(processor.Of<ProcessCreation>().size(), 1u);
  EXPECT_EQ(processor.Of<ProcessExit>().size(), 1u);
  processor.SetConsumers({5});
  EXPECT_TRUE(processor.IsSubscribed(5));
  EXPECT_FALSE(processor.IsSubscribed(4));
}

}  // namespace
}  // namespace VELTA::Messages

namespace VELTA::Messages {
namespace {

TEST(ProcessMessagesTest, CreationFormsWithoutTimeTakeNowAndKeepTheirRecords) {
  const ProcessPtr target = MakeProcess(1), second = MakeProcess(2), creator = MakeProcess(3);
  ProcessCreation alone(target);
  EXPECT_EQ(alone.process(), target);
  EXPECT_EQ(alone.parent(), nullptr);
  EXPECT_EQ(alone.creator(), nullptr);
  EXPECT_GT(alone.TimeStamp(), 0u);
  ProcessCreation three(target, second, creator);
  EXPECT_EQ(three.parent(), second);
  EXPECT_EQ(three.creator(), creator);
}

TEST(ProcessMessagesTest, RefusedCreationReleasesTheRecordsMovedIn) {
  ProcessPtr second = MakeProcess(2);
  std::weak_ptr<system_audit::runtime_process_info> watch = second;
  EXPECT_THROW(ProcessCreation(nullptr, std::move(second), MakeProcess(3)), std::invalid_argument);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace VELTA::Messages
