// What the prevention service reports of a deny, an audit or a skipped
// system-critical object: product events, the blocked-process and
// process-creation telemetry, and the message box in the user's session.
#include <exception>

#include "logging/logger.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/module/module.h"
#include "platform/security/wts.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/image_info_provider.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/detail/settings_log.h"
#include "velta/event_processor.h"
#include "velta/eventnotifier/message_table.h"
#include "velta/eventnotifier/product_event_writer.h"
#include "velta/handlers/process_event_context.h"
#include "velta/messages/detect_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/prevention/preventionservice.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {

namespace {
namespace reports {

// The agent's own "bl" channel, taken once for the whole service: taking a
// channel again applies its configuration again.
const logging::logger& Log() {
  return detail::SettingsLogger();
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::wstring LowerHex(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return std::wstring();
  return system_audit::convertor::to_hex_wstring(bytes);
}

// Both kinds of slash count: C:\a/b.exe gives b.exe. A path without a slash is returned whole.
std::wstring FileNameOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

constexpr DWORD kApplicationBlockedTitle = 126;
constexpr DWORD kDocumentBlockedTitle = 130;
constexpr DWORD kBlockedText = 215;
constexpr DWORD kMessageBoxStop = 0x10;
constexpr DWORD kMessageTimeoutSeconds = 60;

// A text of the program's message table with its inserts, without the one
// trailing line end; empty when it cannot be formatted.
std::wstring ProductMessage(DWORD id, const std::vector<std::wstring>& inserts) {
  // The array holds bare pointers into inserts, so inserts must stay alive and unchanged until the
  // text has been formatted.
  std::vector<const wchar_t*> arguments;
  for (const auto& insert : inserts) arguments.push_back(insert.c_str());
  std::wstring buffer(4096, L'\0');
  // Without inserts the system is told to leave placeholders such as %1 as they are; otherwise it
  // would look for arguments that were not passed.
  const DWORD flags = platform::FORMAT_MESSAGE_FROM_HMODULE |
                      (arguments.empty() ? platform::FORMAT_MESSAGE_IGNORE_INSERTS
                                         : platform::FORMAT_MESSAGE_ARGUMENT_ARRAY);
  // The result is the number of characters without the terminator, and 0 on failure. A text that
  // does not fit the 4096 characters is a failure too, so the resize then leaves an empty string
  // instead of a cut one.
  const DWORD length = platform::FormatMessageW(
      flags, platform::GetModuleHandle(kVeltaModuleName), id, 0, buffer.data(),
      static_cast<DWORD>(buffer.size()), arguments.empty() ? nullptr : arguments.data());
  buffer.resize(length);
  // A text of 12 characters ending in a line break comes back with 10; a line break inside the
  // text stays.
  if (buffer.size() >= 2 && buffer.compare(buffer.size() - 2, 2, L"\r\n") == 0)
    buffer.resize(buffer.size() - 2);
  return buffer;
}

}  // namespace reports
}  // namespace

#define REPORT_LOG(level) LOGGING_STREAM(reports::Log(), level)

// Audit and deny write the same record and differ in the event id alone. CheckCreateProcess calls
// this with audit set before it turns the verdict into an allow.
void PreventionService::ReportProcessEvent(const ProcessData& process, bool audit) {
  PreventionRecord record;
  record.process_id = process.ProcessId;
  record.process_image_path = process.ProcessImagePath;
  record.process_md5 = reports::LowerHex(process.MD5);
  record.process_sha256 = reports::LowerHex(process.SHA256);
  record.user_name = host_.AccountName(process.UserSid);
  record.original_file_name = process.OriginalFilename;
  host_.WriteEvent(
      audit ? PreventionCodes::kApplicationLockAuditEvent : PreventionCodes::kApplicationLockEvent,
      record);
}

// The digests are those of the interpreter process, while the file appears only by its path. Kind
// 2 selects the document events; other kinds share the application events with blocked processes,
// and there the filled blocked_file_path tells a script from a process.
void PreventionService::ReportFileEvent(std::uint32_t kind, const FileData& file, bool audit) {
  PreventionRecord record;
  record.process_id = file.ProcessId;
  record.process_image_path = file.NativeImagePath;
  record.blocked_file_path = file.FileDosPath;
  record.process_md5 = reports::LowerHex(file.ProcessMD5);
  record.process_sha256 = reports::LowerHex(file.ProcessSHA256);
  record.user_name = host_.AccountName(file.UserSid);
  if (kind == 2) {
    host_.WriteEvent(
        audit ? PreventionCodes::kDocumentLockAuditEvent : PreventionCodes::kDocumentLockEvent,
        record);
  } else {
    host_.WriteEvent(audit ? PreventionCodes::kApplicationLockAuditEvent
                           : PreventionCodes::kApplicationLockEvent,
                     record);
  }
}

void PreventionService::ReportSkippedFile(const FileData& file) {
  PreventionRecord record;
  record.process_id = file.ProcessId;
  record.process_image_path = file.NativeImagePath;
  record.blocked_file_path = file.FileDosPath;
  record.process_md5 = reports::LowerHex(file.FileMD5);
  record.process_sha256 = reports::LowerHex(file.FileSHA256);
  record.user_name = host_.AccountName(file.UserSid);
  host_.WriteEvent(PreventionCodes::kSkipObjectEvent, record);
}

// Reached when a rule matched but IsProcessPreventable refused the block, so the event records a
// deny that was not carried out.
void PreventionService::ReportSkippedProcess(const ProcessData& process) {
  PreventionRecord record;
  record.process_id = process.ProcessId;
  record.process_image_path = process.ProcessImagePath;
  record.process_md5 = reports::LowerHex(process.MD5);
  record.process_sha256 = reports::LowerHex(process.SHA256);
  record.user_name = host_.AccountName(process.UserSid);
  host_.WriteEvent(PreventionCodes::kSkipObjectEvent, record);
}

// Builds the process description used in telemetry. The image details come from the image cache if
// it knows the image hash, and otherwise from the file on disk. The prefix only marks the log
// lines with the caller.
std::shared_ptr<system_audit::runtime_process_info> PreventionService::ProcessInformation(
    const ProcessData& process, const char* prefix) {
  // An empty carried_bytes is replaced by sixteen zero bytes, so that the field has content even
  // when the request brought none.
  auto info = std::make_shared<system_audit::runtime_process_info>(
      process.ProcessId, process.UniqueProcessId, process.ProcessImagePath, process.UserSid,
      process.MD5, process.SHA256, process.Arguments, process.CreationTime, 0,
      process.carried_bytes.empty() ? std::vector<std::uint8_t>(16, 0) : process.carried_bytes,
      static_cast<std::int32_t>(process.carried_word2),
      static_cast<std::int32_t>(process.SessionId), 0, 0, process.Flags, process.ParentProcessId,
      process.UniqueParentProcessId, process.ParentImagePath, std::wstring(),
      std::vector<std::uint8_t>(), 0, 0, std::wstring(), std::wstring(),
      std::vector<std::uint8_t>(), process.CurrentDirectory);
  const std::string name = reports::Narrow(reports::FileNameOf(process.ProcessImagePath));
  const std::string hash =
      reports::Narrow(system_audit::convertor::to_hex_wstring(info->image_hash()));
  // A working copy for the cache lookup to fill. It goes back into info on a hit alone, so a miss
  // leaves the image as the constructor made it.
  system_audit::image_info image = info->image();
  ImageTrackChangesStore* cache = host_.ImageCache();
  // The host may have no cache; that counts as a miss and leads to reading the file.
  if (cache != nullptr && cache->GetImageInfo(info->image_hash(), image)) {
    REPORT_LOG(300) << prefix << "target image info was found: name='" << name << "', hash=0x"
                    << hash;
    info->set_image(std::move(image));
    return info;
  }
  REPORT_LOG(300) << prefix << "target image info was not found: name='" << name << "', hash=0x"
                  << hash;
  // Reading the image can fail, for example when the file is gone or locked. The failure is logged
  // and info is still returned, so a block is reported even without image details.
  try {
    info->set_image(system_audit::image_info_provider::get_image_info_with_hashes(
        process.ProcessImagePath, info->image_hash(), process.MD5, process.SHA256));
    REPORT_LOG(300) << prefix << "target image info was got: name='" << name << "', hash=0x"
                    << hash;
  } catch (const std::exception& e) {
    REPORT_LOG(200) << "Prevention: cannot get image info for file: "
                    << reports::Narrow(process.ProcessImagePath) << ", error: " << e.what();
  }
  return info;
}

// A null file means the process itself was blocked. Otherwise the message describes the process
// and, beside it, the script or document that caused the block.
std::shared_ptr<telemetry::broker::Event> PreventionService::CreateMessage(
    const ProcessData& process, const FileData* file) {
  auto info = ProcessInformation(process, "Prevention: ");
  if (file == nullptr) {
    return std::make_shared<Messages::CreateProcessBlocked>(
        static_cast<std::uint32_t>(Settings::PreventionTarget::Process), std::move(info), nullptr);
  }
  Messages::BlockedScript script;
  script.path = file->FileDosPath;
  script.md5 = file->FileMD5;
  script.sha256 = file->FileSHA256;
  const DWORD attributes = platform::fs::GetFileAttributes(file->FileDosPath);
  // The attributes are set only when they could be read; the error value is a bit pattern that
  // would otherwise pass for real attributes.
  if (attributes != platform::fs::INVALID_FILE_ATTRIBUTES) script.attributes = attributes;
  // The identifier is derived from both the path and the content digest, so the same path with
  // changed content gets another one.
  std::vector<std::uint8_t> unique_id =
      tool::crypt::get_hash_provider()->salted_sha256(file->FileDosPath, file->FileSHA256);
  REPORT_LOG(400) << "Prevention:[CreateMessage] fileuniqueid: "
                  << reports::Narrow(system_audit::convertor::to_hex_wstring(unique_id));
  const auto target =
      file->Kind == 2 ? Settings::PreventionTarget::Document : Settings::PreventionTarget::Process;
  return std::make_shared<Messages::CreateProcessBlocked>(static_cast<std::uint32_t>(target),
                                                          std::move(info), nullptr,
                                                          std::move(script), std::move(unique_id));
}

// Announces the process to the broker, preceded by its parent if the sensor can describe it.
// Without a sensor or a known parent, the process is sent alone with a null parent.
void PreventionService::NotifyCreateProcess(const ProcessData& process) {
  std::shared_ptr<system_audit::runtime_process_info> parent;
  if (const auto sensor = host_.Sensor())
    parent = sensor->QueryProcessInformation(process.ParentProcessId);
  if (parent) {
    REPORT_LOG(400) << "Prevention: send parent process information";
    SendToBroker(std::make_shared<Messages::ProcessCreation>(parent));
  }
  // Made after the parent has been sent, so the broker sees the parent's creation before the event
  // that refers to it.
  auto info = ProcessInformation(process, "Prevention:[NotifyCreateProcess] ");
  SendToBroker(std::make_shared<Messages::ProcessCreation>(std::move(info), parent, nullptr));
}

void PreventionService::SendToBroker(const std::shared_ptr<telemetry::broker::Event>& event) {
  host_.BrokerProxy().Process(event);
}

// Shows the message box if the service setting or the matching rule asks for it; the callers
// combine the two into notify. Kind 2 picks the document title, other kinds the application title.
void PreventionService::NotifyUser(std::uint32_t session, const std::wstring& path,
                                   std::int32_t kind, bool notify) {
  REPORT_LOG(400) << "Prevention: notify user:" << (notify ? "true" : "false")
                  << " session: " << session;
  // Session 0 belongs to services and has no user at a desktop to read the box.
  if (!notify || session == 0) return;
  namespace wts = platform::security;
  const std::wstring title = reports::ProductMessage(
      kind == 2 ? reports::kDocumentBlockedTitle : reports::kApplicationBlockedTitle, {});
  const std::wstring text = reports::ProductMessage(reports::kBlockedText, {path});
  DWORD response = 0;
  // The lengths are in bytes, not characters: a title of 10 characters is passed as 20. The final
  // false makes the call return without waiting for an answer, so the check that led here is not
  // held up while the box is open; response therefore carries nothing of use.
  wts::WTSSendMessageW(wts::WTS_CURRENT_SERVER_HANDLE, session, title.c_str(),
                       static_cast<DWORD>(title.size() * sizeof(wchar_t)), text.c_str(),
                       static_cast<DWORD>(text.size() * sizeof(wchar_t)), reports::kMessageBoxStop,
                       reports::kMessageTimeoutSeconds, &response, false);
}

#undef REPORT_LOG

}  // namespace VELTA::BL
