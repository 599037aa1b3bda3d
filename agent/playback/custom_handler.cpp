#include "agent/playback/custom_handler.h"

#include <cpprest/asyncrt_utils.h>
#include <cstring>
#include <sstream>

#include "agent/playback/event_processor.h"
#include "agent/playback/playback_log.h"
#include "platform/base/hex.h"
#include "platform/base/text.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/system_audit/wel/event_record.h"
#include "tool/system_audit/wel/wel_event_filter.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/ummon_messages.h"
#include "velta/messages/wel_messages.h"
#include "velta/orsa/json_reader.h"

namespace VELTA::Shell::Playback {
namespace {

namespace M = VELTA::Messages;
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
// An event-log pattern is a flat object of the record's fields.
constexpr int kMaxPatternDepth = 16;

// A field the payload lacks: its name goes into the event's error line.
struct MissingField {
  const char* name;
};

template <class T>
T Need(std::optional<T> value, const char* name) {
  if (!value) throw MissingField{name};
  return *value;
}

// An ISO 8601 text as 100-ns units since 1970.
std::uint64_t ParseTime(const std::wstring& text) {
  const auto time =
      utility::datetime::from_string(platform::WideToUtf8(text), utility::datetime::ISO_8601);
  const std::uint64_t interval = time.to_interval();
  return interval > kFileTimeOf1970 ? interval - kFileTimeOf1970 : 0;
}

void Fail(const char* prefix, const MissingField& field) {
  PlaybackLog(200, std::string(prefix) + field.name);
}

}  // namespace

std::optional<std::uint32_t> PayloadCursor::U32() {
  if (left_ < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | data_[i];
  data_ += 4;
  left_ -= 4;
  return value;
}

std::optional<std::uint64_t> PayloadCursor::U64() {
  if (left_ < 8) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | data_[i];
  data_ += 8;
  left_ -= 8;
  return value;
}

std::optional<std::wstring> PayloadCursor::Text() {
  std::size_t units = 0;
  while (true) {
    if ((units + 1) * 2 > left_) return std::nullopt;
    if (data_[units * 2] == 0 && data_[units * 2 + 1] == 0) break;
    ++units;
  }
  std::wstring text = platform::Utf16LeDecode(data_, units * 2);
  if (!text.empty() && text.back() == L'\n') text.pop_back();
  data_ += (units + 1) * 2;
  left_ -= (units + 1) * 2;
  return text;
}

void CustomHandler::OnEvent(const EVENT_RECORD& record) {
  const std::uint16_t id = record.EventHeader.EventDescriptor.Id;
  if (id != 101 && id != 103 && id != 104 && id != 105) return;
  PayloadCursor cursor(static_cast<const std::uint8_t*>(record.UserData),
                       record.UserData ? record.UserDataLength : 0);
  try {
    switch (id) {
      case 101:
        ConsoleKeyboardInput(cursor);
        break;
      case 103:
        AccountLogon(cursor);
        break;
      case 104:
        WindowsEventLog(cursor);
        break;
      default:
        FileChanged(cursor);
        break;
    }
  } catch (const std::exception& e) {
    PlaybackLog(200, std::string("CustomHandler failed: ") + e.what());
  }
}

void CustomHandler::ConsoleKeyboardInput(PayloadCursor& cursor) {
  std::wstring timestamp, buffer;
  std::uint64_t upid = 0;
  std::uint32_t input_type = 0;
  try {
    timestamp = Need(cursor.Text(), "timestamp");
    upid = Need(cursor.U64(), "uniqueProcessId");
    Need(cursor.U64(), "uniqueProcessParentId");
    Need(cursor.U64(), "uniqueProcessGrandParentId");
    input_type = Need(cursor.U32(), "inputType");
    buffer = Need(cursor.Text(), "consoleBuffer");
  } catch (const MissingField& field) {
    return Fail("ProcessConsoleKeyboardInput failed: Unable to extract ", field);
  }
  M::ConsoleKeyboardInputInfo info;
  info.uniqueProcessId = static_cast<std::int64_t>(upid);
  info.text = buffer;
  const std::uint64_t time = ParseTime(timestamp);
  info.receiveTime = static_cast<std::int64_t>(time / 10000000ull);
  // The acting process as the recording names it: its unique id only.
  const std::vector<std::uint8_t> none;
  auto process = std::make_shared<system_audit::runtime_process_info>(
      0, upid, L"", L"", none, none, L"", 0, 0, none, 0, 0, 0, 0, 0, 0, 0, L"", L"", none, 0, 0,
      L"", L"", none, L"");
  auto message = std::make_shared<M::ConsoleKeyboardInput>(
      process, static_cast<std::int32_t>(input_type), info);
  message->SetTimeStamp(time);
  processor_.Process(message);
}

void CustomHandler::AccountLogon(PayloadCursor& cursor) {
  std::wstring timestamp, user;
  M::AccountLogon::Data data;
  std::uint32_t account_type = 0;
  try {
    timestamp = Need(cursor.Text(), "timestamp");
    data.TargetLogonId = Need(cursor.U64(), "targetLogonId");
    data.SessionId = Need(cursor.U32(), "targetTerminalSessionId");
    user = Need(cursor.Text(), "targetUserName");
    account_type = Need(cursor.U32(), "accountType");
    data.LogonType = Need(cursor.U32(), "logonType");
  } catch (const MissingField& field) {
    return Fail("ProcessAccountLogon failed: Unable to extruct ", field);
  }
  const auto slash = user.find(L'\\');
  if (slash == std::wstring::npos) {
    data.TargetDomainName = user;
  } else {
    data.TargetDomainName = user.substr(0, slash);
    const auto next = user.find(L'\\', slash + 1);
    data.TargetUserName =
        user.substr(slash + 1, next == std::wstring::npos ? next : next - slash - 1);
  }
  data.Administrator = account_type == 1;
  processor_.Process(std::make_shared<M::AccountLogon>(ParseTime(timestamp), nullptr, data));
}

void CustomHandler::WindowsEventLog(PayloadCursor& cursor) {
  std::wstring timestamp, pattern, xml;
  std::uint32_t event_id = 0;
  try {
    timestamp = Need(cursor.Text(), "timestamp");
    event_id = Need(cursor.U32(), "eventId");
    pattern = Need(cursor.Text(), "jsonPattern");
    xml = Need(cursor.Text(), "xml");
  } catch (const MissingField& field) {
    return Fail("ProcessWindwosEventLog failed: Unable to extract ", field);
  }
  // The pattern comes from the recording: read under a nesting bound, so that
  // a deeply nested one cannot exhaust the stack.
  Messages::OrsaServer::JsonNode tree;
  switch (Messages::OrsaServer::ReadJson(pattern, tree, kMaxPatternDepth)) {
    case Messages::OrsaServer::JsonReadResult::kRead:
      break;
    case Messages::OrsaServer::JsonReadResult::kTooDeep:
      throw std::runtime_error("jsonPattern nests too deeply");
    case Messages::OrsaServer::JsonReadResult::kNotJson:
      throw std::runtime_error("jsonPattern is no JSON");
  }

  const auto* playback = dynamic_cast<EventProcessor*>(&processor_);
  if (!playback) return;
  const auto filter = playback->WindowsEventLogFilter();
  if (!filter || !filter->has_event_id(event_id)) return;
  system_audit::wel::event_record record;
  // The pattern's top-level members: a string member gives its text, a
  // number or literal its literal text, an object or array nothing.
  for (const auto& member : tree.members) {
    const auto& value = member.value;
    const bool plain = value.kind != Messages::OrsaServer::JsonNode::kObject &&
                       value.kind != Messages::OrsaServer::JsonNode::kArray;
    const std::string text = value.kind == Messages::OrsaServer::JsonNode::kNull ? "null"
                             : plain                                             ? value.text
                                                                                 : "";
    record.add(platform::Utf8ToWide(member.name), platform::Utf8ToWide(text));
  }
  const auto rules = filter->match(record);
  if (rules.empty()) return;

  auto message = std::make_shared<M::WelEvent>();
  message->RuleName = *rules.begin();
  message->EventId = static_cast<std::uint16_t>(event_id);
  message->Xml = platform::WideToUtf8(xml);
  message->SetTimeStamp(ParseTime(timestamp));
  processor_.Process(message);
}

void CustomHandler::FileChanged(PayloadCursor& cursor) {
  std::wstring timestamp, file_id, previous_id, previous_name;
  std::uint64_t upid = 0;
  std::uint32_t operation = 0, delete_after_reboot = 0, file_type = 0;
  system_audit::image_info image;
  try {
    timestamp = Need(cursor.Text(), "timestamp");
    upid = Need(cursor.U64(), "uniqueProcessId");
    file_id = Need(cursor.Text(), "uniqueFileId");
    operation = Need(cursor.U32(), "operationType");
    previous_id = Need(cursor.Text(), "previousUniqueFileId");
    delete_after_reboot = Need(cursor.U32(), "deleteAfterReboot");
    file_type = Need(cursor.U32(), "fileType");
    image.set_file_path(Need(cursor.Text(), "imageName"));
    image.set_file_size(Need(cursor.U64(), "imageSize"));
    image.set_file_attributes(Need(cursor.U32(), "fileAttributes"));
    image.set_creation_time(Need(cursor.U64(), "creationTime"));
    image.set_last_write_time(Need(cursor.U64(), "lastWriteTime"));
    // The recorder writes the version texts around the vendor and the
    // description, and the description once more at the end.
    image.set_product_name(Need(cursor.Text(), "imageProductName"));
    image.set_file_version_string(Need(cursor.Text(), "imageFileVersion"));
    image.set_vendor_name(Need(cursor.Text(), "imageVendorName"));
    image.set_file_description(Need(cursor.Text(), "imageDescription"));
    image.set_product_version_string(Need(cursor.Text(), "imageProductVersion"));
    image.set_image_hash_md5(platform::HexToBytes(Need(cursor.Text(), "imageMd5")));
    image.set_image_hash_sha256(platform::HexToBytes(Need(cursor.Text(), "imageSha256")));
    image.set_sigflags(Need(cursor.U32(), "imageSignFlags"));
    image.set_signature_time(Need(cursor.U64(), "signatureTimestamp"));
    image.set_certificate_chains(Need(cursor.Text(), "imageCertificateChain"));
    image.set_zone_id(static_cast<std::int32_t>(Need(cursor.U32(), "imageZoneId")));
    image.set_original_file_name(Need(cursor.Text(), "imageOrignFileName"));
    previous_name = Need(cursor.Text(), "previousFileName");
    image.set_file_description(Need(cursor.Text(), "imageDescription"));
  } catch (const MissingField& field) {
    return Fail("ProcessFileChanged failed: Unable to extract ", field);
  }
  const auto process = system_audit::runtime_process_cache::instance().find_by_unique_pid(upid);
  if (!process) {
    PlaybackLog(300, "ProcessFileChanged: notification skipped upid=" + std::to_string(upid) +
                         " not found");
    return;
  }
  image.set_image_hash(platform::HexToBytes(file_id));
  image.set_pe_type(file_type);
  processor_.Process(std::make_shared<M::FileChanged>(
      ParseTime(timestamp), static_cast<std::int32_t>(operation), delete_after_reboot, 0u, process,
      image, previous_name, platform::HexToBytes(previous_id)));
}

}  // namespace VELTA::Shell::Playback
