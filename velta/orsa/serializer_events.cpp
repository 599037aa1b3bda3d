// The visits of the serializer: one per message class, each appending the
// wire events of one telemetry event.
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/base/text.h"
#include "tool/system/util.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/detect_messages.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/messages/threat_messages.h"
#include "velta/messages/ummon_messages.h"
#include "velta/messages/wel_messages.h"
#include "velta/orsa/serializer.h"
#include "velta/orsa/serializer_internal.h"

namespace VELTA::Messages::OrsaServer {

namespace convertor = system_audit::convertor;
using namespace detail;

namespace {

std::string Utf8(const std::wstring& text) {
  std::string out;
  AppendUtf8(out, text);
  return out;
}

std::int64_t UniquePid(const std::shared_ptr<system_audit::runtime_process_info>& process) {
  return process ? static_cast<std::int64_t>(process->unique_pid()) : 0;
}

std::int32_t DynamicState(const std::shared_ptr<system_audit::runtime_process_info>& process) {
  return process ? static_cast<std::int32_t>(process->dynamic_flags()) : 0;
}

// "10.0.0.5:443", "[fe80::1]:53".
std::wstring EndpointText(const std::wstring& address, bool ipv6, std::uint32_t port) {
  std::wstring text;
  text.reserve(address.size() + 8);
  if (ipv6) text.push_back(L'[');
  text += address;
  if (ipv6) text.push_back(L']');
  text.push_back(L':');
  text += std::to_wstring(port);
  return text;
}

// The wire's operationType of a file operation code.
std::uint32_t FileOperationType(std::int32_t operation) {
  switch (operation) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 3;
    case 4:
    case 5:
      return 5;
    case 6:
      return 4;
    case 7:
      return 6;
    default:
      throw std::logic_error("file operation not supported");
  }
}

// objectContent and objectContentType of AMSI content.
void ConvertAmsiObjectContent(JsonWriter& writer, const std::vector<std::uint8_t>& content,
                              const std::wstring& content_type) {
  std::int32_t code = ContentTypeCode(content_type);
  const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
  LOGGING_STREAM(Log(), 500) << "ORSA: amsi content: kind = " << code
                             << ", length = " << content.size();
  if (code == 1 && !content.empty()) {
    if (platform::TryUtf8ToWide(bytes)) {
      writer.Key("objectContent");
      writer.Utf8String(bytes);
      writer.MemberInt("objectContentType", 1);
      return;
    }
    LOGGING_STREAM(Log(), 300)
        << "ConvertAmsiObjectContentFromUtf8: cannot convert amsi content. its not in utf8 "
           "codepage";
    code = 3;
  }
  if (code == 3) {
    writer.MemberAscii("objectContent", convertor::to_base64_string(content));
  } else {
    writer.Member("objectContent", std::wstring());
  }
  writer.MemberInt("objectContentType", code);
}

}  // namespace

void Serializer::DescribeProcess(std::uint64_t time_stamp,
                                 const system_audit::runtime_process_info& process,
                                 const char* missing_warning) {
  for (const auto& file : process.interpreted_files()) MakeFileEvent(time_stamp, file);
  MakeProcessEvent(time_stamp, process);
  ReportStoredImage(time_stamp, process.image(), process.image_path(), missing_warning);
}

void Serializer::Visit(const ProcessCreation& event) {
  const auto time = event.TimeStamp();
  DescribeProcess(time, *event.process(), "ORSA: process_create/v1: image not found, name = ");
  const auto& parent = event.parent();
  if (parent && (parent->dynamic_flags() & system_audit::kDynamicReadded)) {
    LOGGING_STREAM(Log(), 300) << "ORSA: process_create/v1: [extended] parent image: name = "
                               << Utf8(parent->image_path())
                               << ", id = " << IdentityText(parent->image_hash());
    DescribeProcess(time, *parent, "ORSA: process_create/v1: parent image not found: name = ");
  }
}

void Serializer::Visit(const ProcessExit& event) {
  JsonWriter& writer = MakeEventHeader(1, event.TimeStamp(), 4);
  writer.MemberInt("uniqueProcessId", UniquePid(event.process()));
  AppendEvent();
}

void Serializer::Visit(const ProcessTokenChanged& event) {
  const auto& info = event.info();
  JsonWriter& writer = MakeEventHeader(1, event.TimeStamp(), 14);
  writer.MemberInt("uniqueProcessId", static_cast<std::int64_t>(info.unique_process_id));
  writer.MemberInt("logonSessionId", static_cast<std::int64_t>(info.new_logon_session_id));
  writer.MemberUInt("integrityLevel", info.new_integrity_level);
  writer.Key("tokenPrivileges");
  WritePrivileges(writer, info.new_token_privileges.data(), info.new_token_privileges.size(), true);
  writer.MemberInt("previousLogonSessionId",
                   static_cast<std::int64_t>(info.original_logon_session_id));
  writer.MemberUInt("previousIntegrityLevel", info.original_integrity_level);
  writer.Key("previousTokenPrivileges");
  WritePrivileges(writer, info.original_token_privileges.data(),
                  info.original_token_privileges.size(), false);
  AppendEvent();
}

void Serializer::Visit(const CreateProcessBlocked& event) {
  const auto time = event.TimeStamp();
  if (!event.target()) throw std::invalid_argument("blocked start without a process");
  const auto& process = *event.target();
  const auto& script = event.script();
  const auto& script_hash = event.script_hash();
  LOGGING_STREAM(Log(), 500) << "ORSA: application_lock/v1: PID = " << process.pid()
                             << ", UPID = " << process.unique_pid()
                             << ", image id = " << IdentityText(process.image_hash());
  JsonWriter& writer = MakeEventHeader(1, time, 16);
  writer.Key("processInfo");
  writer.BeginObject();
  WriteProcessIdentity(writer, process);
  writer.Key("interpretedFileIdList");
  writer.BeginArray();
  if (script) writer.Utf8String(IdentityText(script_hash));
  writer.EndArray();
  writer.MemberInt("processState", 0);
  writer.EndObject();
  AppendEvent();

  ReportStoredImage(time, process.image(), process.image_path(),
                    "ORSA: application_lock/v1: image not found, name = ");
  if (script) {
    const std::string name = Utf8(script->path);
    const std::string hash = IdentityText(script_hash);
    system_audit::image_info found;
    if (reports_->store().Find(script_hash, found)) {
      if (!found.sent() && reports_->Claim(found)) {
        scratch_->claims.push_back(script_hash);
        LOGGING_STREAM(Log(), 300)
            << "script image was send to ORSA: name='" << name << "', hash=0x" << hash;
        MakeFileEvent(time, found);
      }
    } else {
      LOGGING_STREAM(Log(), 300) << "script image info was not found: name='" << name
                                 << "', hash=0x" << hash;
      system_audit::image_info rebuilt(script->path, script_hash, script->size);
      rebuilt.set_image_hash_md5(script->md5);
      rebuilt.set_image_hash_sha256(script->sha256);
      rebuilt.set_file_attributes(script->attributes);
      LOGGING_STREAM(Log(), 300) << "new script image was send to ORSA: name='"
                                 << Utf8(rebuilt.file_path()) << "', hash=0x" << hash;
      MakeFileEvent(time, rebuilt);
    }
  }
  if (event.code() == 5) {
    JsonWriter& blocked = MakeEventHeader(1, time, 29);
    blocked.MemberInt("uniqueProcessId", static_cast<std::int64_t>(process.unique_pid()));
    blocked.MemberAscii("uniqueFileId", IdentityText(script_hash));
    AppendEvent();
  }
}

void Serializer::Visit(const LoadedImage& event) {
  const auto time = event.TimeStamp();
  const auto& image = event.image();
  const auto& extras = event.extras();
  const std::string id = IdentityText(image.image_hash());
  JsonWriter* writer = nullptr;
  if (image.pe_type() & 0x1000) {
    LOGGING_STREAM(Log(), 500) << "ORSA: driver_load/v1: id = " << id;
    writer = &MakeEventHeader(2, time, 19);
    if (extras.service) {
      writer->Member("keyName", L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" +
                                    extras.service->name);
      writer->Member("serviceName", extras.service->name);
      writer->Member("serviceDisplayName", extras.service->display_name);
    }
  } else {
    LOGGING_STREAM(Log(), 500) << "ORSA: process_module_load/v2: id = " << id;
    writer = &MakeEventHeader(2, time, 7);
    writer->MemberInt("uniqueProcessId", UniquePid(event.process()));
  }
  writer->MemberAscii("uniqueFileId", id);
  if (extras.hijacking_path) writer->Member("hijackingPath", *extras.hijacking_path);
  AppendEvent();
  ReportStoredImage(time, image, image.file_path(), "ORSA: image not found, name = ");
}

void Serializer::Visit(const FileChanged& event) {
  const auto time = event.TimeStamp();
  const auto& file = event.file();
  const std::int32_t operation = event.operation();
  LOGGING_STREAM(Log(), 500) << "ORSA: file_change/v2: operation = " << operation;
  const std::uint32_t operation_type = FileOperationType(operation);
  JsonWriter& writer = MakeEventHeader(2, time, 23);
  writer.MemberInt("uniqueProcessId", UniquePid(event.process()));
  writer.MemberAscii("uniqueFileId", IdentityText(file.image_hash()));
  writer.MemberUInt("operationType", operation_type);
  if (operation == 3) writer.MemberAscii("previousUniqueFileId", IdentityText(event.previous_id()));
  if (operation == 5) writer.MemberBool("deleteAfterReboot", true);
  AppendEvent();
  if (ReportImageOnce(time, file) && operation == 3) {
    system_audit::image_info previous = file;
    previous.set_file_path(event.previous_path());
    previous.set_image_hash(event.previous_id());
    MakeFileEvent(time, previous);
  }
}

void Serializer::Visit(const NetworkConnection& event) {
  const auto& connection = event.connection();
  JsonWriter& writer = MakeEventHeader(1, event.TimeStamp(), 8);
  writer.MemberInt("uniqueProcessId", UniquePid(event.process()));
  writer.Member("local",
                EndpointText(connection.localAddress, connection.ipv6, connection.localPort));
  writer.MemberInt("protocol", connection.protocol);
  writer.MemberInt("dynamicProcessState", DynamicState(event.process()));
  writer.Member("remote",
                EndpointText(connection.remoteAddress, connection.ipv6, connection.remotePort));
  writer.MemberAscii("direction", connection.direction == 1 ? "inbound" : "outbound");
  AppendEvent();
}

void Serializer::Visit(const HttpRequest& event) {
  const auto& request = event.request();
  JsonWriter& writer = MakeEventHeader(2, event.TimeStamp(), 8);
  writer.MemberInt("uniqueProcessId", UniquePid(event.process()));
  writer.Member("local", EndpointText(request.localAddress, request.ipv6, request.localPort));
  writer.MemberInt("protocol", request.protocol);
  writer.MemberInt("dynamicProcessState", DynamicState(event.process()));
  writer.Member("remote", EndpointText(request.remoteAddress, request.ipv6, request.remotePort));
  writer.MemberAscii("direction", "outbound");
  writer.Key("http");
  writer.BeginObject();
  writer.Member("method", request.method);
  writer.Member("path", request.path);
  writer.Member("host", request.host);
  writer.Key("headers");
  writer.BeginArray();
  for (const auto& [name, value] : request.headers) {
    writer.BeginObject();
    writer.Member("name", name);
    writer.Member("value", value);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  AppendEvent();
}

void Serializer::Visit(const ListenPort& event) {
  const auto& info = event.info();
  JsonWriter& writer = MakeEventHeader(1, event.TimeStamp(), 20);
  writer.MemberInt("uniqueProcessId", UniquePid(event.process()));
  writer.Member("local", EndpointText(info.localAddress, info.isIPv6,
                                      static_cast<std::uint16_t>(info.localPort)));
  writer.MemberInt("protocol", 6);
  writer.MemberInt("dynamicProcessState", DynamicState(event.process()));
  AppendEvent();
}

void Serializer::Visit(const WindowsRegistryOperation& event) {
  const auto& info = event.info();
  // Everything that can fail comes before the first member: a failure drops
  // the event without a trace and leaves nothing half written.
  std::wstring value_data, previous_data;
  try {
    if (info.Operation < 0 || info.Operation > 3)
      throw std::logic_error("registry operation not supported");
    value_data = util::FormatRegistryValue(info.NewValueType, info.NewValue);
    if (!info.OldValue.empty())
      previous_data = util::FormatRegistryValue(info.OldValueType, info.OldValue);
  } catch (const std::exception&) {
    return;
  }
  JsonWriter& writer = MakeEventHeader(2, event.TimeStamp(), 21);
  writer.MemberInt("uniqueProcessId", UniquePid(event.process()));
  writer.Member("keyName", info.KeyPath);
  writer.Member("valueName", info.ValueName);
  writer.MemberUInt("valueType", info.NewValueType);
  writer.Member("valueData", value_data);
  writer.MemberUInt("operationType", static_cast<std::uint32_t>(info.Operation));
  if (info.HasPrevKeyPath) writer.Member("prevKeyName", info.PrevKeyPath);
  if (!info.OldValue.empty()) {
    writer.MemberUInt("prevValueType", info.OldValueType);
    writer.Member("prevValueData", previous_data);
  }
  AppendEvent();
}

void Serializer::Visit(const AccountLogon& event) {
  const auto& data = event.data();
  JsonWriter& writer = MakeEventHeader(1, event.TimeStamp(), 6);
  writer.MemberInt("logonSessionId", static_cast<std::int64_t>(data.TargetLogonId));
  writer.MemberInt("terminalSessionId", static_cast<std::int32_t>(data.SessionId));
  writer.Member("userName", data.TargetDomainName + L"\\" + data.TargetUserName);
  writer.MemberInt("accountType", data.Administrator ? 1 : 2);
  writer.MemberUInt("logonType", data.LogonType);
  AppendEvent();
}

void Serializer::Visit(const WelEvent& event) {
  JsonWriter& writer = MakeEventHeader(1, event.TimeStamp(), 28);
  writer.MemberInt("eventId", static_cast<std::int16_t>(event.EventId));
  const std::vector<std::uint8_t> data(event.Xml.begin(), event.Xml.end());
  writer.MemberAscii("data", convertor::to_base64_string(data));
  AppendEvent();
}

void Serializer::Visit(const ConsoleKeyboardInput& event) {
  const auto& info = event.info();
  // Keystrokes may be passwords: the log tells their kind and length only.
  LOGGING_STREAM(Log(), 500) << "ORSA: console_input/v2: kind = " << event.inputType()
                             << ", length = " << info.text.size();
  JsonWriter& writer = MakeEventHeader(2, event.TimeStamp(), 42);
  writer.MemberInt("uniqueProcessId", info.uniqueProcessId);
  writer.MemberAscii("inputType", InputTypeText(event.inputType()));
  writer.Member("interactiveInputText", info.text);
  AppendEvent();
}

void Serializer::Visit(const AmsiScan& event) {
  const auto& amsi = event.amsiInfo();
  if (!amsi.content || !amsi.contentType) return;
  JsonWriter& writer = MakeEventHeader(1, event.TimeStamp(), 1000);
  writer.MemberInt("uniqueProcessId", event.process()
                                          ? static_cast<std::int64_t>(event.process()->unique_pid())
                                          : static_cast<std::int64_t>(event.uniquePid()));
  ConvertAmsiObjectContent(writer, *amsi.content, *amsi.contentType);
  AppendEvent();
}

namespace {

enum class ThreatKind { kDetect, kSilent, kResult };

void WriteThreat(JsonWriter& writer, const ThreatRecord& record, const AmsiInfo* amsi,
                 ThreatKind kind) {
  const bool silent = kind == ThreatKind::kSilent;
  const auto& object = record.object;
  const auto& network = record.network;
  const auto text = [&writer](const char* name, const std::optional<std::wstring>& value) {
    if (value && !value->empty()) writer.Member(name, *value);
  };
  writer.Key("threatInfo");
  writer.BeginObject();
  writer.Member("verdictName", record.verdictName);
  writer.MemberAscii("processingMode", ProcessingModeText(object.processingMode));
  if (object.recordId && (!silent || *object.recordId != 0))
    writer.MemberInt("recordId", static_cast<std::int64_t>(*object.recordId));
  if (object.databaseTimestamp)
    writer.MemberAscii("databaseTimestamp", FileTimeText(*object.databaseTimestamp));
  writer.EndObject();

  writer.Key("threatedObject");
  writer.BeginObject();
  writer.MemberAscii("objectType", ThreatObjectTypeText(object.objectType));
  writer.Member("objectName", object.objectName);
  for (const auto& [name, digest] :
       {std::pair{"md5", &object.md5}, std::pair{"sha256", &object.sha256}}) {
    if (*digest && (!silent || !(*digest)->empty())) {
      writer.Key(name);
      writer.Latin1String(**digest);
    }
  }
  if (object.uniquePid && (!silent || *object.uniquePid != 0))
    writer.MemberInt("uniquePid", static_cast<std::int64_t>(*object.uniquePid));
  if (object.nativePid && (!silent || *object.nativePid != 0))
    writer.MemberInt("nativePid", static_cast<std::int32_t>(*object.nativePid));
  if (object.commandLine && (!silent || !object.commandLine->empty()))
    writer.Member("commandLine", *object.commandLine);
  text("downloaderUniqueFileId", object.downloaderUniqueFileId);
  text("downloadUrl", object.downloadUrl);
  text("attackerNetworkAddress", network.attackerNetworkAddress);
  text("localNetworkAddress", network.localNetworkAddress);
  if (network.networkProtocol && *network.networkProtocol != 0)
    writer.MemberUInt("networkProtocol", *network.networkProtocol);
  if (amsi && amsi->content && amsi->contentType)
    ConvertAmsiObjectContent(writer, *amsi->content, *amsi->contentType);
  writer.EndObject();
}

}  // namespace

void Serializer::Visit(const ThreatDetect& event) {
  JsonWriter& writer = MakeEventHeader(2, event.TimeStamp(), 40);
  WriteThreat(writer, event.record(), &event.record().amsiInfo, ThreatKind::kDetect);
  writer.MemberBool("isSilent", false);
  AppendEvent();
}

void Serializer::Visit(const SilentDetect& event) {
  JsonWriter& writer = MakeEventHeader(2, event.TimeStamp(), 40);
  WriteThreat(writer, event.record(), &event.record().amsiInfo, ThreatKind::kSilent);
  writer.MemberBool("isSilent", true);
  AppendEvent();
}

void Serializer::Visit(const ThreatDetectResult& event) {
  JsonWriter& writer = MakeEventHeader(1, event.TimeStamp(), 41);
  WriteThreat(writer, event.record(), nullptr, ThreatKind::kResult);
  writer.MemberAscii("threatStatus", ThreatStatusText(event.record().threatStatus));
  writer.MemberAscii("untreatedReason", UntreatedReasonText(event.record().untreatedReason));
  AppendEvent();
}

}  // namespace VELTA::Messages::OrsaServer
