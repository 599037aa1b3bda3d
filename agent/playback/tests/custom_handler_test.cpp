#include "agent/playback/custom_handler.h"

#include <gtest/gtest.h>

#include "agent/playback/tests/playback_fixture.h"
#include "platform/base/text.h"
#include "velta/etw/relogger.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/messages/ummon_messages.h"
#include "velta/messages/wel_messages.h"

namespace VELTA::Shell::Playback::testing {
namespace {

namespace M = VELTA::Messages;

// The payload layout of the recorded events: numbers little-endian, texts
// UTF-16LE with their 0 character.
class RecordedPayload {
 public:
  RecordedPayload& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  RecordedPayload& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  RecordedPayload& text(const std::wstring& t) {
    const auto units = platform::Utf16LeEncode(t, true);
    bytes_.insert(bytes_.end(), units.begin(), units.end());
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

struct RecordedEvent {
  RecordedEvent(std::uint16_t id, std::vector<std::uint8_t> payload) : data(std::move(payload)) {
    record.EventHeader.ProviderId = BL::kReloggerProviderGuid;
    record.EventHeader.EventDescriptor.Id = id;
    record.UserData = data.data();
    record.UserDataLength = static_cast<USHORT>(data.size());
  }
  std::vector<std::uint8_t> data;
  EVENT_RECORD record{};
};

// 2021-03-07T10:00:00Z in 100-ns units since 1970.
constexpr std::uint64_t kRecordedTime = 1615111200ull * 10000000ull;

TEST(PayloadCursor, ReadsFieldsAndRefusesShortOnes) {
  RecordedPayload p;
  p.u32(0x01020304).u64(0x1122334455667788ull).text(L"line\n").text(L"x\n\n");
  PayloadCursor cursor(p.bytes_.data(), p.bytes_.size());
  EXPECT_EQ(cursor.U32(), 0x01020304u);
  EXPECT_EQ(cursor.U64(), 0x1122334455667788ull);
  EXPECT_EQ(cursor.Text(), L"line");
  EXPECT_EQ(cursor.Text(), L"x\n");  // only one line feed goes
  EXPECT_EQ(cursor.U32(), std::nullopt);

  const std::uint8_t unterminated[] = {'a', 0, 'b', 0, 0};  // odd last byte
  PayloadCursor open(unterminated, sizeof unterminated);
  EXPECT_EQ(open.Text(), std::nullopt);
  const std::uint8_t three[] = {1, 2, 3};
  PayloadCursor short_number(three, 3);
  EXPECT_EQ(short_number.U32(), std::nullopt);
  EXPECT_EQ(short_number.U64(), std::nullopt);
}

class CustomHandlerTest : public PlaybackTest {
 protected:
  telemetry::broker::RecordingEventProcessor recorder_;
  CustomHandler handler_{nullptr, recorder_};

  template <class T>
  std::vector<std::shared_ptr<const T>> Sent() {
    return recorder_.Of<T>();
  }
  void Deliver(std::uint16_t id, std::vector<std::uint8_t> payload) {
    RecordedEvent event(id, std::move(payload));
    handler_.OnEvent(event.record);
  }
};

TEST_F(CustomHandlerTest, ConsoleInputAndLogonOfTheServiceRecorderReadBack) {
  // Written by the service's own recorder.
  M::ConsoleKeyboardInputInfo info;
  info.text = L"whoami\n";
  auto typed = std::make_shared<M::ConsoleKeyboardInput>(MakeProcess(7, 0x77, L"C:\\cmd.exe"),
                                                         nullptr, nullptr, 2, info);
  typed->SetTimeStamp(kRecordedTime);
  Deliver(101, BL::ReloggerPayload(*typed));

  M::AccountLogon::Data logon;
  logon.TargetLogonId = 0x3E7;
  logon.SessionId = 2;
  logon.TargetDomainName = L"CORP";
  logon.TargetUserName = L"alice";
  logon.Administrator = true;
  logon.LogonType = 10;
  Deliver(103, BL::ReloggerPayload(M::AccountLogon(kRecordedTime, nullptr, logon)));

  const auto inputs = Sent<M::ConsoleKeyboardInput>();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0]->process()->unique_pid(), 0x77u);
  EXPECT_EQ(inputs[0]->process()->pid(), 0u);
  EXPECT_EQ(inputs[0]->inputType(), 2);
  EXPECT_EQ(inputs[0]->info().text, L"whoami");
  EXPECT_EQ(inputs[0]->TimeStamp(), kRecordedTime);

  const auto logons = Sent<M::AccountLogon>();
  ASSERT_EQ(logons.size(), 1u);
  EXPECT_EQ(logons[0]->data().TargetDomainName, L"CORP");
  EXPECT_EQ(logons[0]->data().TargetUserName, L"alice");
  EXPECT_TRUE(logons[0]->data().Administrator);
  EXPECT_EQ(logons[0]->data().TargetLogonId, 0x3E7u);
  EXPECT_EQ(logons[0]->data().SessionId, 2u);
  EXPECT_EQ(logons[0]->data().LogonType, 10u);
  EXPECT_EQ(logons[0]->TimeStamp(), kRecordedTime);
}

TEST_F(CustomHandlerTest, LogonNameWithoutBackslashIsTheDomainAndOtherTypesAreNoAccount) {
  for (std::uint32_t type : {0u, 2u, 3u}) {
    RecordedPayload p;
    p.text(L"2021-03-07T10:00:00Z").u64(1).u32(1).text(L"WORKGROUP").u32(type).u32(2);
    Deliver(103, p.bytes_);
  }
  const auto logons = Sent<M::AccountLogon>();
  ASSERT_EQ(logons.size(), 3u);
  for (const auto& logon : logons) {
    EXPECT_EQ(logon->data().TargetDomainName, L"WORKGROUP");
    EXPECT_EQ(logon->data().TargetUserName, L"");
    EXPECT_FALSE(logon->data().Administrator);
  }
}

TEST_F(CustomHandlerTest, ShortPayloadsAndOtherIdsSendNothing) {
  RecordedPayload input;
  input.text(L"2021-03-07T10:00:00Z").u64(1).u64(2).u64(3);
  Deliver(101, input.bytes_);
  RecordedPayload logon;
  logon.text(L"2021-03-07T10:00:00Z").u64(1).u32(1);
  Deliver(103, logon.bytes_);
  RecordedPayload any;
  any.text(L"2021-03-07T10:00:00Z").u64(1).u64(2).u64(3).u32(1).text(L"dir");
  Deliver(102, any.bytes_);
  Deliver(106, any.bytes_);
  EXPECT_EQ(recorder_.Count(), 0u);
}

std::vector<std::uint8_t> FileChangePayload(std::uint64_t upid) {
  RecordedPayload p;
  p.text(L"2021-03-07T10:00:00Z").u64(upid).text(L"00112233").u32(2).text(L"").u32(0).u32(1);
  p.text(L"C:\\Data\\report.docx").u64(4096).u32(0x20).u64(0x01D0000000000000ull);
  p.u64(0x01D0000000000001ull).text(L"Office").text(L"16.0.1").text(L"Vendor").text(L"Report");
  p.text(L"16.0");
  p.text(L"00112233445566778899aabbccddeeff").text(std::wstring(64, L'a')).u32(3).u64(5);
  p.text(L"chain").u32(3).text(L"report.docx").text(L"C:\\Data\\old.docx").text(L"Report");
  return p.bytes_;
}

TEST_F(CustomHandlerTest, FileChangeOfAKnownProcessIsSentAndOfAnUnknownOneSkipped) {
  const auto writer = CachedProcess(9, 0x99, L"C:\\Tools\\writer.exe");
  Deliver(105, FileChangePayload(0x99));
  Deliver(105, FileChangePayload(0x98));
  auto cut = FileChangePayload(0x99);
  cut.resize(cut.size() - 4);  // into the last text
  Deliver(105, cut);

  const auto changes = Sent<M::FileChanged>();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]->process(), writer);
  EXPECT_EQ(changes[0]->operation(), 2);
  EXPECT_EQ(changes[0]->file().file_path(), L"C:\\Data\\report.docx");
  EXPECT_EQ(changes[0]->file().file_size(), 4096u);
  EXPECT_EQ(changes[0]->file().zone_id(), 3);
  EXPECT_EQ(changes[0]->file().file_description(), L"Report");
  EXPECT_EQ(changes[0]->previous_path(), L"C:\\Data\\old.docx");
  EXPECT_EQ(changes[0]->TimeStamp(), kRecordedTime);
}

// What the service's recorder writes for a file change reads back whole.
TEST_F(CustomHandlerTest, AFileChangeTheRecorderWroteReadsBackFieldByField) {
  const auto writer = CachedProcess(9, 0x99, L"C:\\Tools\\writer.exe");
  system_audit::image_info image;
  image.set_file_path(L"C:\\Data\\tool.dll");
  image.set_image_hash({0xAB, 0xCD});
  image.set_pe_type(2);
  image.set_file_size(4096);
  image.set_file_attributes(0x20);
  image.set_creation_time(std::uint64_t{0x01D8000000000001});
  image.set_last_write_time(std::uint64_t{0x01D8000000000002});
  image.set_product_name(L"Prod");
  image.set_file_version_string(L"2.4.1.0");
  image.set_vendor_name(L"Vendor");
  image.set_file_description(L"Desc");
  image.set_product_version_string(L"9.9");
  image.set_image_hash_md5(std::vector<std::uint8_t>(16, 0x22));
  image.set_image_hash_sha256(std::vector<std::uint8_t>(32, 0x11));
  image.set_sigflags(0x8);
  image.set_signature_time(std::uint64_t{77});
  image.set_certificate_chains(L"chain");
  image.set_zone_id(3);
  image.set_original_file_name(L"orig.dll");
  Deliver(105, BL::ReloggerPayload(M::FileChanged(kRecordedTime, 3, 0, 0, writer, image,
                                                  L"C:\\Data\\old.dll",
                                                  std::vector<std::uint8_t>{0x01})));
  const auto changes = Sent<M::FileChanged>();
  ASSERT_EQ(changes.size(), 1u);
  const system_audit::image_info& read = changes[0]->file();
  EXPECT_EQ(changes[0]->operation(), 3);
  EXPECT_EQ(read.file_path(), L"C:\\Data\\tool.dll");
  EXPECT_EQ(read.image_hash(), image.image_hash());
  EXPECT_EQ(read.pe_type(), 2u);
  EXPECT_EQ(read.product_name(), L"Prod");
  EXPECT_EQ(read.file_version_string(), L"2.4.1.0");
  EXPECT_EQ(read.vendor_name(), L"Vendor");
  EXPECT_EQ(read.file_description(), L"Desc");
  EXPECT_EQ(read.product_version_string(), L"9.9");
  EXPECT_EQ(read.image_hash_md5(), image.image_hash_md5());
  EXPECT_EQ(read.image_hash_sha256(), image.image_hash_sha256());
  EXPECT_EQ(read.sigflags(), 0x8u);
  EXPECT_EQ(read.signature_time(), 77u);
  EXPECT_EQ(read.certificate_chains(), L"chain");
  EXPECT_EQ(read.zone_id(), 3);
  EXPECT_EQ(read.original_file_name(), L"orig.dll");
  EXPECT_EQ(changes[0]->previous_path(), L"C:\\Data\\old.dll");
  EXPECT_EQ(changes[0]->previous_id(), std::vector<std::uint8_t>{0x01});
}

TEST_F(CustomHandlerTest, EventLogRecordCarriesTheFirstMatchingRule) {
  WriteFilter(
      "wel.filters.xml",
      "<?xml version=\"1.0\"?>\n<Events>"
      "<Event Name=\"b\" Id=\"4624\" Channel=\"Security\" Provider=\"*\" OsType=\"Vista+\"/>"
      "<Event Name=\"a\" Id=\"4624\" Channel=\"Security\" Provider=\"*\" OsType=\"Vista+\"/>"
      "<Event Name=\"c\" Id=\"4625\" Channel=\"Other\" Provider=\"*\" OsType=\"Vista+\"/>"
      "</Events>\n");
  // The replay's processor, keeping what it is given.
  struct Keeping : EventProcessor {
    using EventProcessor::EventProcessor;
    bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override {
      kept.push_back(event);
      return EventProcessor::Process(event);
    }
    std::vector<std::shared_ptr<telemetry::broker::Event>> kept;
  };
  cache_ = std::make_shared<system_audit::caches::image_info_cache>(L"C:\\cache");
  Keeping processor(L"C:\\filters\\", cache_, nullptr, L"C:\\out");
  CustomHandler handler(cache_, processor);
  const auto deliver = [&](std::uint32_t id, const std::wstring& channel) {
    RecordedPayload p;
    p.text(L"2021-03-07T10:00:00Z").u32(id);
    p.text(L"{\"ostype\":\"Vista+\",\"channel\":\"" + channel + L"\",\"evtid\":\"" +
           std::to_wstring(id) + L"\",\"provider\":\"Microsoft-Windows-Security-Auditing\"}");
    p.text(L"<Event/>");
    RecordedEvent event(104, p.bytes_);
    handler.OnEvent(event.record);
  };
  deliver(4624, L"Security");  // matches b and a
  deliver(4625, L"Security");  // known id, no rule matches
  deliver(4688, L"Security");  // unknown id
  const auto files = OutputFiles();
  ASSERT_EQ(files, std::vector<std::string>{"00000000000000000001.WelEvent.json"});
  ASSERT_EQ(processor.kept.size(), 1u);
  const auto* wel = dynamic_cast<const M::WelEvent*>(processor.kept[0].get());
  ASSERT_NE(wel, nullptr);
  EXPECT_EQ(wel->RuleName, L"a");
  EXPECT_EQ(wel->EventId, 4624);
  EXPECT_EQ(wel->Xml, "<Event/>");
  EXPECT_EQ(wel->TimeStamp(), kRecordedTime);

  // A deeply nested pattern is refused whole, although its fields match, instead
  // of being read by recursion as deep as the recording likes; a shallow one is kept.
  const auto nested = [&](std::size_t depth) {
    RecordedPayload p;
    p.text(L"2021-03-07T10:00:00Z").u32(4624);
    p.text(
        L"{\"ostype\":\"Vista+\",\"channel\":\"Security\",\"evtid\":\"4624\","
        L"\"provider\":\"Microsoft-Windows-Security-Auditing\",\"deep\":" +
        std::wstring(depth, L'[') + std::wstring(depth, L']') + L"}");
    p.text(L"<Event/>");
    RecordedEvent event(104, p.bytes_);
    handler.OnEvent(event.record);
  };
  nested(3);
  EXPECT_EQ(processor.kept.size(), 2u);
  nested(14000);
  EXPECT_EQ(processor.kept.size(), 2u);
}

}  // namespace
}  // namespace VELTA::Shell::Playback::testing
