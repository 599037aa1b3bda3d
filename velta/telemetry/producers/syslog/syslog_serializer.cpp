#include "velta/telemetry/producers/syslog/syslog_serializer.h"

#include <string>
#include <utility>

#include "tool/system/util.h"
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

namespace VELTA::BL::Syslog {

namespace {

// CEF severities (0-10): what happened on the host, what was stopped, what
// was detected.
constexpr int kActivity = 3;
constexpr int kBlocked = 6;
constexpr int kDetection = 8;

using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

std::wstring Number(std::int64_t value) {
  return std::to_wstring(value);
}

std::wstring Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

std::wstring Utf8ToWide(const std::string& text) {
  // Only the byte values matter here: the format layer writes U+FFFD for
  // what is no character, so a byte-wise widening of ASCII-range text and
  // a plain decode of the rest do.
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t code = 0xFFFD;
    std::size_t length = 1;
    if (c < 0x80) {
      code = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      length = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
      code = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      length = 3;
    } else if ((c & 0xF8) == 0xF0 && i + 3 < text.size()) {
      code = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
             ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
      length = 4;
    }
    out.push_back(static_cast<wchar_t>(code));
    i += length;
  }
  return out;
}

std::wstring ProtocolName(std::int32_t protocol) {
  switch (protocol) {
    case 6:
      return L"TCP";
    case 17:
      return L"UDP";
    default:
      return Number(protocol);
  }
}

}  // namespace

RecordBuilder::~RecordBuilder() = default;

bool RecordBuilder::Build(const telemetry::events::BaseEvent& event, Record& record) {
  record = Record{};
  record_ = &record;
  const bool built = event.Accept(*this) && record.code != 0;
  record_ = nullptr;
  return built;
}

void RecordBuilder::Begin(const telemetry::events::BaseEvent& event, std::int32_t code,
                          const char* name, int severity) {
  record_->code = code;
  record_->name = name;
  record_->severity = severity;
  record_->time_stamp = event.TimeStamp();
}

void RecordBuilder::Add(const char* key, std::wstring value, const char* leef_key) {
  record_->fields.push_back(Field{key, leef_key, std::move(value)});
}

void RecordBuilder::AddLabelled(int slot, const char* label, std::wstring value) {
  static constexpr const char* kLabels[] = {"cs1Label", "cs2Label", "cs3Label",
                                            "cs4Label", "cs5Label", "cs6Label"};
  static constexpr const char* kValues[] = {"cs1", "cs2", "cs3", "cs4", "cs5", "cs6"};
  Add(kLabels[slot - 1], Utf8ToWide(label));
  // LEEF has no labels: the label itself names the value there.
  Add(kValues[slot - 1], std::move(value), label);
}

void RecordBuilder::AddNumberLabelled(int slot, const char* label, std::int64_t value) {
  static constexpr const char* kLabels[] = {"cn1Label", "cn2Label", "cn3Label"};
  static constexpr const char* kValues[] = {"cn1", "cn2", "cn3"};
  Add(kLabels[slot - 1], Utf8ToWide(label));
  Add(kValues[slot - 1], Number(value), label);
}

// The acting process of an event, as the source of what it did.
void RecordBuilder::AddSource(const std::shared_ptr<system_audit::runtime_process_info>& process) {
  if (!process) return;
  Add("spid", Number(process->pid()), "srcPid");
  Add("sproc", process->image_path(), "srcProc");
}

void RecordBuilder::Visit(const Messages::ProcessCreation& event) {
  Begin(event, 3, "ProcessCreation", kActivity);
  const auto& process = event.process();
  if (!process) return;
  Add("dpid", Number(process->pid()), "pid");
  Add("dproc", process->image_path(), "proc");
  AddLabelled(1, "commandLine", process->command_line());
  Add("spid", Number(process->parent_pid()), "srcPid");
  Add("sproc", process->parent_image_path(), "srcProc");
  Add("suid", process->user_sid(), "usrSid");
  Add("fileHash", Hex(process->image_hash_sha256()));
  AddNumberLabelled(1, "uniqueProcessId", static_cast<std::int64_t>(process->unique_pid()));
  AddNumberLabelled(2, "terminalSessionId", process->session_id());
}

void RecordBuilder::Visit(const Messages::ProcessExit& event) {
  Begin(event, 4, "ProcessTermination", kActivity);
  const auto& process = event.process();
  if (process) {
    Add("dpid", Number(process->pid()), "pid");
    Add("dproc", process->image_path(), "proc");
  }
  AddNumberLabelled(1, "exitStatus", static_cast<std::int64_t>(event.exit_status()));
  if (process)
    AddNumberLabelled(2, "uniqueProcessId", static_cast<std::int64_t>(process->unique_pid()));
}

void RecordBuilder::Visit(const Messages::ProcessTokenChanged& event) {
  Begin(event, 14, "ProcessTokenChange", kActivity);
  const auto& info = event.info();
  Add("dpid", Number(info.process_id), "pid");
  if (event.process()) Add("dproc", event.process()->image_path(), "proc");
  AddNumberLabelled(1, "integrityLevel", info.new_integrity_level);
  AddNumberLabelled(2, "previousIntegrityLevel", info.original_integrity_level);
  AddNumberLabelled(3, "logonSessionId", static_cast<std::int64_t>(info.new_logon_session_id));
}

void RecordBuilder::Visit(const Messages::WindowsRegistryOperation& event) {
  Begin(event, 21, "WindowsRegistryOperation", kActivity);
  const auto& info = event.info();
  AddSource(event.process());
  AddLabelled(1, "keyName", info.KeyPath);
  AddLabelled(2, "valueName", info.ValueName);
  AddNumberLabelled(1, "operationType", info.Operation);
  std::wstring data;
  try {
    data = util::FormatRegistryValue(info.NewValueType, info.NewValue);
  } catch (const std::exception&) {
    // A value the text form cannot show is left out.
  }
  AddLabelled(3, "valueData", std::move(data));
  if (info.HasPrevKeyPath) AddLabelled(4, "prevKeyName", info.PrevKeyPath);
}

void RecordBuilder::Visit(const Messages::LoadedImage& event) {
  const auto& image = event.image();
  if (image.pe_type() & 0x1000) {
    Begin(event, 19, "SystemModuleLoad", kActivity);
  } else {
    Begin(event, 7, "LoadedImage", kActivity);
    AddSource(event.process());
  }
  Add("filePath", image.file_path());
  Add("fileHash", Hex(image.image_hash_sha256()));
}

void RecordBuilder::Visit(const Messages::NetworkConnection& event) {
  Begin(event, 8, "NetworkConnection", kActivity);
  const auto& connection = event.connection();
  AddSource(event.process());
  Add("src", connection.localAddress);
  Add("spt", Number(connection.localPort), "srcPort");
  Add("dst", connection.remoteAddress);
  Add("dpt", Number(connection.remotePort), "dstPort");
  Add("proto", ProtocolName(connection.protocol));
  // CEF: 0 inbound, 1 outbound.
  Add("deviceDirection", connection.direction == 1 ? L"0" : L"1");
}

void RecordBuilder::Visit(const Messages::HttpRequest& event) {
  Begin(event, 8, "NetworkConnection", kActivity);
  const auto& request = event.request();
  AddSource(event.process());
  Add("requestMethod", request.method);
  Add("request", request.host + request.path, "url");
  Add("src", request.localAddress);
  Add("spt", Number(request.localPort), "srcPort");
  Add("dst", request.remoteAddress);
  Add("dpt", Number(request.remotePort), "dstPort");
  Add("proto", ProtocolName(request.protocol));
  Add("deviceDirection", L"1");
  Add("requestClientApplication", request.userAgent, "userAgent");
}

void RecordBuilder::Visit(const Messages::ListenPort& event) {
  Begin(event, 20, "NetworkPortListen", kActivity);
  const auto& info = event.info();
  AddSource(event.process());
  Add("src", info.localAddress);
  Add("spt", Number(info.localPort), "srcPort");
  Add("proto", L"TCP");
}

void RecordBuilder::Visit(const Messages::WelEvent& event) {
  Begin(event, 28, "WindowsEvent", kActivity);
  AddNumberLabelled(1, "eventId", event.EventId);
  AddLabelled(1, "channel", event.Channel);
  Add("msg", Utf8ToWide(event.Xml));
}

void RecordBuilder::Visit(const Messages::AccountLogon& event) {
  Begin(event, 6, "LogonSession", kActivity);
  const auto& data = event.data();
  Add("duser", data.TargetDomainName + L"\\" + data.TargetUserName, "usrName");
  Add("duid", data.TargetUserSid, "usrSid");
  AddNumberLabelled(1, "logonType", data.LogonType);
  AddNumberLabelled(2, "terminalSessionId", data.SessionId);
  AddNumberLabelled(3, "logonSessionId", static_cast<std::int64_t>(data.TargetLogonId));
  Add("shost", data.WorkstationName, "srcHostName");
}

void RecordBuilder::Visit(const Messages::FileChanged& event) {
  Begin(event, 23, "FileChange", kActivity);
  AddSource(event.process());
  Add("filePath", event.file().file_path());
  AddNumberLabelled(1, "operationType", event.operation());
  if (!event.previous_path().empty()) Add("oldFilePath", event.previous_path());
  Add("fileHash", Hex(event.file().image_hash_sha256()));
}

void RecordBuilder::AddThreat(const Messages::ThreatRecord& record) {
  const auto& object = record.object;
  Add("cat", record.verdictName, "cat");
  Add("fname", object.objectName, "resource");
  if (object.nativePid) Add("dpid", Number(*object.nativePid), "pid");
  if (object.process) Add("dproc", object.process->image_path(), "proc");
  if (object.commandLine) Add("msg", *object.commandLine, "msg");
}

void RecordBuilder::Visit(const Messages::ThreatDetect& event) {
  Begin(event, 40, "ThreatDetect", kDetection);
  AddThreat(event.record());
}

void RecordBuilder::Visit(const Messages::SilentDetect& event) {
  Begin(event, 40, "ThreatDetect", kDetection);
  AddThreat(event.record());
  AddLabelled(1, "isSilent", L"true");
}

void RecordBuilder::Visit(const Messages::ThreatDetectResult& event) {
  Begin(event, 41, "ThreatProcessingResult", kDetection);
  AddThreat(event.record());
  AddNumberLabelled(1, "threatStatus", event.record().threatStatus);
}

void RecordBuilder::Visit(const Messages::CreateProcessBlocked& event) {
  Begin(event, 16, "ApplicationLocked", kBlocked);
  const auto& target = event.target();
  if (!target) return;
  Add("dpid", Number(target->pid()), "pid");
  Add("dproc", target->image_path(), "proc");
  AddLabelled(1, "commandLine", target->command_line());
  Add("act", L"blocked");
}

void RecordBuilder::Visit(const Messages::ConsoleKeyboardInput& event) {
  Begin(event, 42, "ConsoleInteractiveInput", kActivity);
  const auto& info = event.info();
  Add("spid", Number(info.processId), "srcPid");
  Add("sproc", info.imagePath, "srcProc");
  Add("msg", info.text);
}

void RecordBuilder::Visit(const Messages::AmsiScan& event) {
  Begin(event, 1000, "AmsiScan", kActivity);
  AddSource(event.process());
  if (event.amsiInfo().contentType) AddLabelled(1, "contentType", *event.amsiInfo().contentType);
}

}  // namespace VELTA::BL::Syslog
