// The process and detection messages over the shared event model: visitors,
// type names, the constructors' checks and the detection record's copy and
// move rules.
#include <gtest/gtest.h>

#include <stdexcept>

#include "velta/messages/detect_messages.h"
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
  r.name = L"threat";
  r.group = std::array<std::uint32_t, 4>{1, 2, 3, 4};
  r.detection.process = MakeProcess(1);
  r.detection.parent = MakeProcess(2);
  r.detection.image = system_audit::image_info();
  r.detection.data = std::vector<std::uint8_t>{1, 2};
  r.tail.text = L"tail";
  return r;
}

TEST(DetectMessagesTest, DefaultRecordIsEmpty) {
  ThreatDetectRecord r;
  EXPECT_TRUE(r.name.empty());
  EXPECT_FALSE(r.group.has_value());
  EXPECT_FALSE(r.detection.image.has_value());
  EXPECT_EQ(r.detection.process, nullptr);
  EXPECT_EQ(r.detection.parent, nullptr);
  EXPECT_EQ(r.mode, 0u);
  EXPECT_FALSE(r.tail.value.has_value());
}

TEST(DetectMessagesTest, MovingIntoTheMessageEmptiesTheCallersObjects) {
  ThreatDetectRecord record = FilledRecord();
  auto process = record.detection.process;
  ThreatDetect detect(std::move(record));
  EXPECT_EQ(record.detection.process, nullptr);
  EXPECT_EQ(record.detection.parent, nullptr);
  EXPECT_EQ(detect.record().detection.process, process);
  EXPECT_EQ(detect.record().name, L"threat");
  EXPECT_EQ(detect.record().tail.text, L"tail");
}

TEST(DetectMessagesTest, ACopyKeepsSharingTheObjects) {
  ThreatDetectRecord record = FilledRecord();
  SilentDetect silent(record);  // copied
  EXPECT_EQ(record.detection.process, silent.record().detection.process);
  EXPECT_EQ(record.detection.process.use_count(), 2);  // the record and the message
  EXPECT_EQ(silent.record().group, record.group);
  EXPECT_EQ(silent.record().detection.data, record.detection.data);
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
