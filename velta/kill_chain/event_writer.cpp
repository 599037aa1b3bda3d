/*
 * Turns telemetry events into rows of the event database. Write passes the writer to the event,
 * whose Accept calls back the Visit for its type; that visit gets the process record through Of,
 * converts wide texts with Utf8, shifts the event time with RowTime, logs the outcome and hands
 * the filled tables to the one shared database_. Some visits return without a row, as for deleted
 * files and filtered registry changes. Rows refer to each other by value, through the process's
 * upid or a request id. Exceptions of a visit leave through Write, apart from a missing image
 * entry and a failed owner row, which are caught on the spot.
 */
#include "velta/kill_chain/event_writer.h"

#include <exception>
#include <ios>
#include <sstream>

#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "tool/system/path_pattern.h"
#include "tool/system/winreg.h"
#include "tool/system_audit/image_info_cache.h"
#include "tool/system_audit/not_found_error.h"
#include "velta/kill_chain/event_tables.h"
#include "velta/kill_chain/event_text.h"
#include "velta/kill_chain/log.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/hx_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/messages/threat_messages.h"
#include "velta/messages/ummon_messages.h"

namespace VELTA::kill_chain {

namespace {

using Process = system_audit::runtime_process_info;

// A message without its process record reads as the placeholder record.
const Process& Of(const std::shared_ptr<Process>& process) {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // outlives the call. A real record is only borrowed: no share of ownership is taken here, so the
  // reference is good only as long as something else, such as the event, holds the record.
  static const Process kNone;
  return process ? *process : kNone;
}

void LogDiscarded(const telemetry::events::BaseEvent& event) {
  VELTA_KILL_CHAIN_LOG(500) << "Message discarded: name = " << event.TypeName();
}

// Serves the log lines only, where an empty name would leave a gap; the stored row keeps the empty
// string.
std::string ValueName(const std::wstring& name) {
  return name.empty() ? "<none>" : Utf8(name);
}

}  // namespace

// The image cache may be null: the process visit then stores its rows without the extended image
// attributes.
EventWriter::EventWriter(const std::string& folder, std::uint32_t timeout_hours,
                         std::shared_ptr<system_audit::caches::image_info_cache> image_cache)
    : database_(folder, timeout_hours), image_cache_(std::move(image_cache)) {}

EventWriter::~EventWriter() = default;

void EventWriter::Write(const std::shared_ptr<telemetry::events::BaseEvent>& event) {
  // A null event is dropped without a log record.
  if (!event) return;
  // Accept must stand first, since it does the work; the log level matters only once it has
  // returned false. Visit returns void, so a visit that skips its event, such as a deleted file,
  // cannot show up here as discarded.
  if (!event->Accept(*this) && log_enabled(500)) LogDiscarded(*event);
}

// Stores two rows for one event, first the image and then the start. Both carry the same timestamp
// and upid, which is how they can be brought together again. If the first insert throws, the
// second is not attempted.
void EventWriter::Visit(const Messages::ProcessCreation& event) {
  const Process& p = Of(event.process());
  const std::uint64_t time = RowTime(event.TimeStamp());
  VELTA_KILL_CHAIN_LOG(500) << "Message accepted: create process, PID = " << p.pid()
                            << ", UPID = " << p.unique_pid()
                            << ", cmd = " << Utf8(p.command_line());

  process_image_table image;
  image.timestamp = time;
  image.upid = p.unique_pid();
  // The same hash is the key of the cache look-up below, so the attributes found there belong to
  // the image this row names.
  image.unique_id = p.image_hash();
  image.name = Utf8(p.image_path());
  image.md5 = p.image_hash_md5();
  image.sha256 = p.image_hash_sha256();
  // The fields above come from the process record and are set before anything here can throw. An
  // image unknown to the cache therefore still gets its row, with name and hashes but with the
  // extended fields left as the table's defaults.
  try {
    // A missing cache is reported as a missing entry, so both cases share the one handler below.
    if (!image_cache_) throw system_audit::not_found_error("image not found");
    const system_audit::image_info info = image_cache_->find(p.image_hash());
    image.type = info.pe_type();
    image.created = info.creation_time();
    image.modified = info.last_write_time();
    image.size = info.file_size();
    image.attributes = info.file_attributes();
    image.vendor_name = Utf8(info.vendor_name());
    image.signature_flags = info.sigflags();
    image.zone_id = static_cast<std::uint32_t>(info.zone_id());
    image.last_modifier_name = Utf8(info.modifier_file_name());
    image.executions_count = info.execution_count();
    image.first_execution = info.first_exec_time();
  } catch (const system_audit::not_found_error&) {
    VELTA_KILL_CHAIN_LOG(400) << "Extended image attributes are unavailable: PID = " << p.pid()
                              << ", UPID = " << p.unique_pid() << ", image = " << image.name
                              << ", hash = " << HexText(p.image_hash());
  }
  // Stands outside the try block, so that a failing insert reaches the caller and is not taken for
  // missing attributes.
  database_.Insert(image);

  // The parent's record may be absent and serves the log alone; the parent columns of the start
  // row are filled from the new process's own record.
  if (event.parent()) {
    VELTA_KILL_CHAIN_LOG(500) << "parent: PID = " << event.parent()->pid()
                              << ", UPID = " << event.parent()->unique_pid();
  }

  process_start_table start;
  start.timestamp = time;
  start.pid = p.pid();
  start.upid = p.unique_pid();
  start.flags = static_cast<std::uint32_t>(p.process_flags());
  start.dynamic_flags = p.dynamic_flags();
  start.user = Utf8(p.user_sid());
  start.command_line = Utf8(p.command_line());
  start.current_directory = Utf8(p.current_directory());
  // Taken over as the record gives it: only the event time goes through RowTime.
  start.start_time = p.start_time();
  start.usn = static_cast<std::uint64_t>(p.image_usn());
  start.integrity_level = static_cast<std::uint32_t>(p.integrity_level());
  start.terminal_session_id = static_cast<std::uint32_t>(p.session_id());
  start.logon_session_id = static_cast<std::uint64_t>(p.logon_id());
  start.logon_session_type = static_cast<std::uint32_t>(p.logon_type());
  start.parent_pid = p.parent_pid();
  start.parent_upid = p.parent_unique_pid();
  start.parent_image_name = Utf8(p.parent_image_path());
  start.parent_command_line = Utf8(p.parent_command_line());
  start.parent_image_sha256 = p.parent_sha256();
  // The grandparent is stored along with the parent, so two generations can be read from this row
  // without looking up theirs.
  start.grandparent_upid = p.grandparent_unique_pid();
  start.grandparent_image_name = Utf8(p.grandparent_image_path());
  start.grandparent_command_line = Utf8(p.grandparent_command_line());
  start.grandparent_image_sha256 = p.grandparent_sha256();
  start.is_critical = p.is_critical();
  database_.Insert(start);
}

// Created and modified files leave the switch by break and share the file_change row below. A
// rename has its own table and returns early; deletions and unknown operations are logged and
// store nothing.
void EventWriter::Visit(const Messages::FileChanged& event) {
  const Process& p = Of(event.process());
  const system_audit::image_info& file = event.file();
  const std::uint64_t time = RowTime(event.TimeStamp());
  const std::int32_t operation = event.operation();
  switch (operation) {
    case Messages::kFileCreated:
      VELTA_KILL_CHAIN_LOG(500) << "Message accepted: file created, PID = " << p.pid()
                                << ", name = " << Utf8(file.file_path())
                                << ", attributes = " << ShowbaseHex(file.file_attributes());
      // The owner row is an extra: if it cannot be stored, the failure is logged and the
      // file_change row is still written. A failure of that later insert, by contrast, reaches the
      // caller.
      try {
        file_attributes_table owner;
        owner.timestamp = time;
        owner.upid = p.unique_pid();
        // The owner is the user of the process that created the file; it is not read from the file
        // itself.
        owner.owner = Utf8(p.user_sid());
        database_.Insert(owner);
      } catch (const std::exception&) {
        VELTA_KILL_CHAIN_LOG(300) << "Failed to store file's owner: PID = " << p.pid()
                                  << ", SID = " << Utf8(p.user_sid())
                                  << ", name = " << Utf8(file.file_path());
      }
      break;
    case Messages::kFileModified:
      VELTA_KILL_CHAIN_LOG(500) << "Message accepted: file modified, PID = " << p.pid()
                                << ", name = " << Utf8(file.file_path())
                                << ", attributes = " << ShowbaseHex(file.file_attributes());
      break;
    // The braces are required: without them the later case labels would jump past the
    // initialization of rename, which C++ does not allow.
    case Messages::kFileRenamed: {
      VELTA_KILL_CHAIN_LOG(500) << "Message accepted: file renamed, PID = " << p.pid()
                                << ", name = " << Utf8(file.file_path())
                                << ", ex-name = " << Utf8(event.previous_path());
      file_rename_table rename;
      rename.timestamp = time;
      rename.upid = p.unique_pid();
      rename.name = Utf8(file.file_path());
      // The identity belongs to the file under its new name; the old path survives only in
      // ex_name.
      rename.unique_id = file.image_hash();
      rename.ex_name = Utf8(event.previous_path());
      database_.Insert(rename);
      // Returning here keeps a rename out of the file_change table.
      return;
    }
    case Messages::kFileDeleted:
      VELTA_KILL_CHAIN_LOG(500) << "Message skipped: file deleted, PID = " << p.pid()
                                << ", name = " << Utf8(file.file_path());
      return;
    default:
      VELTA_KILL_CHAIN_LOG(500) << "Message skipped: file operation = " << operation
                                << " unsupported, PID = " << p.pid();
      return;
  }

  file_change_table change;
  change.timestamp = time;
  change.upid = p.unique_pid();
  // Only the created and modified codes get this far, so the column never holds another operation.
  change.change = static_cast<std::uint8_t>(operation);
  // Tests a single bit: flags of 3 give true, flags of 4 give false, whatever the other bits say.
  change.ntfs_stream = (event.file_flags() & 2) != 0;
  change.name = Utf8(file.file_path());
  change.unique_id = file.image_hash();
  change.md5 = file.image_hash_md5();
  change.sha256 = file.image_hash_sha256();
  change.vhs = file.image_hash_vhs();
  change.size = file.file_size();
  change.type = file.pe_type();
  change.product_version = file.product_version();
  change.file_version = file.file_version();
  change.product_name = Utf8(file.product_name());
  change.vendor_name = Utf8(file.vendor_name());
  change.description = Utf8(file.file_description());
  change.origin_file_name = Utf8(file.original_file_name());
  change.signature = Utf8(file.signer_organization());
  change.product_version_string = Utf8(file.product_version_string());
  change.file_version_string = Utf8(file.file_version_string());
  change.signature_time = file.signature_time();
  change.signature_flags = file.sigflags();
  change.creation_time = file.creation_time();
  // The file's times are kept apart, each from its own source. Here modification_time comes from
  // last_modify_time, while the process visit fills the image row's modified field from
  // last_write_time, so the two columns should not be compared as if they were one.
  change.modification_time = file.last_modify_time();
  change.change_time = file.change_time();
  change.last_write_time = file.last_write_time();
  change.first_execution_time = file.first_exec_time();
  change.attributes = file.file_attributes();
  change.execution_count = file.execution_count();
  // The modifier comes from the file's information and need not be the process of this event,
  // which is recorded by upid.
  change.modifier_unique_id = file.modifier_image_hash();
  change.modifier_name = Utf8(file.modifier_file_name());
  change.zone_id = static_cast<std::uint32_t>(file.zone_id());
  change.sent = file.sent();
  database_.Insert(change);
}

void EventWriter::Visit(const Messages::NetworkConnection& event) {
  const Process& p = Of(event.process());
  const Messages::NetworkConnectionData& c = event.connection();
  network_connection_table row;
  row.timestamp = RowTime(event.TimeStamp());
  row.upid = p.unique_pid();
  row.protocol = static_cast<std::uint16_t>(c.protocol);
  row.direction = static_cast<std::uint8_t>(c.direction);
  row.connection_id = c.connectionId;
  row.ipv6 = c.ipv6;
  row.local_address = Utf8(c.localAddress);
  row.remote_address = Utf8(c.remoteAddress);
  row.local_port = c.localPort;
  row.remote_port = c.remotePort;
  // The tracker keeps counting while the event waits: one atomic read each.
  row.inbound_count = static_cast<std::uint32_t>(c.inCount.load());
  // Each load is atomic but the group is not: traffic arriving between two loads can make the
  // counts, sizes and times of one row belong to slightly different moments.
  row.outbound_count = static_cast<std::uint32_t>(c.outCount.load());
  row.inbound_size = static_cast<std::uint32_t>(c.inBytes.load());
  row.outbound_size = static_cast<std::uint32_t>(c.outBytes.load());
  row.last_update_time = c.lastUpdate.load();
  row.last_send_time = c.lastSend.load();
  // Logged after the row is filled, so that the addresses already converted to UTF-8 are used
  // again; the ports and the IPv6 flag come straight from the connection.
  VELTA_KILL_CHAIN_LOG(500) << "Message accepted: network connection, ID = " << c.connectionId
                            << ", PID = " << p.pid() << ", UPID = " << p.unique_pid()
                            << ", direction = " << c.direction << ", protocol = " << c.protocol
                            << ", destination address = "
                            << FormatEndpoint(row.remote_address, c.remotePort, c.ipv6)
                            << ", source address = "
                            << FormatEndpoint(row.local_address, c.localPort, c.ipv6);
  database_.Insert(row);
}

void EventWriter::Visit(const Messages::HttpRequest& event) {
  const Process& p = Of(event.process());
  const Messages::HttpRequestInfo& r = event.request();
  http_request_table row;
  row.timestamp = RowTime(event.TimeStamp());
  row.upid = p.unique_pid();
  // The response visit stores the same request id as request_id with the same cast, so a response
  // can be matched to its request by value. The connection id goes to the log only.
  row.id = static_cast<std::uint64_t>(r.requestId);
  row.protocol = static_cast<std::uint16_t>(r.protocol);
  row.ipv6 = r.ipv6;
  row.local_address = Utf8(r.localAddress);
  row.remote_address = Utf8(r.remoteAddress);
  row.local_port = r.localPort;
  row.remote_port = r.remotePort;
  row.host = Utf8(r.host);
  // Kept in a variable because the row has no path column of its own, while both the URL and the
  // log line need it.
  const std::string path = Utf8(r.path);
  // The scheme is fixed and the port is always written out, even when it is 80. The path is
  // appended as it stands and has to bring its own leading slash: host "srv", port 8080 and path
  // "/a" give "srv:8080/a" after the scheme.
  row.url = "http://" + row.host + ":" + std::to_string(r.remotePort) + path;
  row.method = Utf8(r.method);
  row.referrer = Utf8(r.referer);
  row.user_agent = Utf8(r.userAgent);
  VELTA_KILL_CHAIN_LOG(500) << "Message accepted: HTTP request, ID = " << r.requestId
                            << ", PID = " << p.pid() << ", UPID = " << p.unique_pid()
                            << ", connection ID = " << r.connectionId << ", method = " << row.method
                            << ", referrer = " << row.referrer
                            << ", user-agent = " << row.user_agent << ", [host = " << row.host
                            << ", path = " << path << ", destination address = "
                            << FormatEndpoint(row.remote_address, r.remotePort, r.ipv6)
                            << ", source address = "
                            << FormatEndpoint(row.local_address, r.localPort, r.ipv6) << "]";
  database_.Insert(row);
}

void EventWriter::Visit(const Messages::HttpResponse& event) {
  const Process& p = Of(event.process());
  const Messages::HttpResponseInfo& r = event.response();
  http_response_table row;
  row.timestamp = RowTime(event.TimeStamp());
  row.upid = p.unique_pid();
  // Must stay the same conversion as the id of the request row, or the two rows no longer match.
  row.request_id = static_cast<std::uint64_t>(r.requestId);
  row.content_type = Utf8(r.contentType);
  row.content_size = r.contentSize;
  // The row takes the digests as bytes; HexText is needed only for the log line, which shows the
  // MD5 and leaves out the SHA-256.
  row.content_md5 = r.bodyMd5;
  row.content_sha256 = r.bodySha256;
  VELTA_KILL_CHAIN_LOG(500) << "Message accepted: HTTP response, request ID = " << row.request_id
                            << ", PID = " << p.pid() << ", UPID = " << p.unique_pid()
                            << ", connection ID = " << r.connectionId
                            << ", [content: type = " << row.content_type
                            << ", size = " << r.contentSize << ", md5 = " << HexText(r.bodyMd5)
                            << "]";
  database_.Insert(row);
}

// All three tests must hold, so another program writing the same value, or the same program
// writing another value below this key, is still recorded. The && chain stops at the first
// mismatch, which spares nearly unrelated changes both the pattern match and the expansion of the
// environment variable.
bool IsFilteredRegistryChange(const std::wstring& image_path, const std::wstring& key,
                              const std::wstring& value_name) {
  // The cheap tests first; the pattern match is linear and never recurses.
  return platform::EqualsNoCase(value_name, L"LanguageList") &&
         tool::wildcard_match(
             L"\\REGISTRY\\USER\\.DEFAULT\\Software\\Classes\\Local Settings\\MuiCache\\*\\*", key,
             false) &&
         platform::EqualsNoCase(image_path, platform::ExpandEnvironmentStrings(
                                                L"%SystemRoot%\\system32\\services.exe"));
}

void EventWriter::Visit(const Messages::WindowsRegistryOperation& event) {
  const Process& p = Of(event.process());
  const Messages::RegistryOperationInfo& info = event.info();
  // Runs before the operation is looked at, so a matching change is dropped whatever its
  // operation, and the log says that the filter did it.
  if (IsFilteredRegistryChange(p.image_path(), info.KeyPath, info.ValueName)) {
    VELTA_KILL_CHAIN_LOG(500) << "Message skipped(filtered): registry modified, PID = " << p.pid()
                              << ", key = " << Utf8(info.KeyPath)
                              << ", value = " << ValueName(info.ValueName)
                              << ", data type = " << info.NewValueType;
    return;
  }
  // Only creation and modification go on to the row; every other operation returns from inside the
  // switch after its log record.
  switch (info.Operation) {
    case Messages::kRegistryCreated:
    case Messages::kRegistryModified:
      VELTA_KILL_CHAIN_LOG(500) << "Message accepted: registry "
                                << (info.Operation == Messages::kRegistryCreated ? "create"
                                                                                 : "modified")
                                << ", PID = " << p.pid() << ", key = " << Utf8(info.KeyPath)
                                << ", value = " << ValueName(info.ValueName)
                                << ", data type = " << info.NewValueType;
      break;
    case Messages::kRegistryDeleted:
      VELTA_KILL_CHAIN_LOG(500) << "Message skipped: registry deleted, PID = " << p.pid()
                                << ", key = " << Utf8(info.KeyPath);
      return;
    case Messages::kRegistryRenamed:
      VELTA_KILL_CHAIN_LOG(500) << "Message skipped: registry renamed, PID = " << p.pid()
                                << ", key = " << Utf8(info.KeyPath);
      return;
    case Messages::kRegistrySecurityDescriptorModified:
      VELTA_KILL_CHAIN_LOG(500) << "Message skipped: registry security descriptor modified, PID = "
                                << p.pid() << ", key = " << Utf8(info.KeyPath);
      return;
    default:
      VELTA_KILL_CHAIN_LOG(500) << "Message skipped: registry operation = " << info.Operation
                                << " unsupported, PID = " << p.pid();
      return;
  }
  registry_table row;
  row.timestamp = RowTime(event.TimeStamp());
  row.upid = p.unique_pid();
  row.operation = static_cast<std::uint8_t>(info.Operation);
  row.key = Utf8(info.KeyPath);
  row.value = Utf8(info.ValueName);
  // The standard REG_ types run from REG_NONE, 0, to REG_QWORD, 11, and so fit the one-byte
  // column.
  row.data_type = static_cast<std::uint8_t>(info.NewValueType);
  // The value is rendered by its type, so each value must travel with its own: new with new here,
  // old with old below. A change of type would otherwise turn one of the two texts into nonsense.
  row.data = winreg::value_to_string(info.NewValue, info.NewValueType);
  row.previous_data_type = static_cast<std::uint8_t>(info.OldValueType);
  row.previous_data = winreg::value_to_string(info.OldValue, info.OldValueType);
  database_.Insert(row);
}

// Two processes take part: the plain columns describe the calling one, the subject columns the
// target.
void EventWriter::Visit(const Messages::CodeInjection& event) {
  const Process& a = Of(event.callingProcess());
  const Process& s = Of(event.targetProcess());
  const Messages::CodeInjectionInfo& info = event.info();
  // These numbers come from the two process records, so with a record absent the log shows the
  // placeholder's values while the row below still has those of the injection data.
  VELTA_KILL_CHAIN_LOG(500) << "Message accepted: inject, PID = " << a.pid()
                            << ", UPID = " << a.unique_pid() << ", type = " << info.functionType
                            << ", [subject: PID = " << s.pid() << ", UPID = " << s.unique_pid()
                            << "]";
  // The row comes from the injection data, not from the two records.
  inject_table row;
  row.timestamp = RowTime(event.TimeStamp());
  row.terminal_session_id = info.callingSessionId;
  row.injection_type = static_cast<std::uint8_t>(info.functionType);
  row.thread_id = info.callingThreadId;
  row.pid = info.callingProcessId;
  row.upid = static_cast<std::uint64_t>(info.callingUniqueProcessId);
  // Stored beside the pid for both processes: Windows reuses process ids, so a pid alone does not
  // name one process over time.
  row.start_time = info.callingProcessCreateTime;
  row.subject_pid = info.targetProcessId;
  row.subject_upid = static_cast<std::uint64_t>(info.targetUniqueProcessId);
  row.subject_start_time = info.targetProcessCreateTime;
  // Address, size and protection describe the section in the target and are stored as numbers,
  // without being interpreted here.
  row.subject_section_address = info.sectionAddress;
  row.subject_section_size = info.sectionSize;
  row.subject_section_protection = info.sectionProtect;
  database_.Insert(row);
}

}  // namespace VELTA::kill_chain
