#include "velta/telemetry/producers/syslog/syslog_serializer.h"

#include <string>
#include <typeinfo>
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
      return std::to_wstring(protocol);
  }
}

}  // namespace

RecordBuilder::~RecordBuilder() = default;

namespace {

using Thunk = void (*)(RecordBuilder&, const telemetry::events::BaseEvent&);

template <class T>
void VisitAs(RecordBuilder& builder, const telemetry::events::BaseEvent& event) {
  builder.Visit(static_cast<const T&>(event));
}

template <class... T>
struct ThunkTable {
  static constexpr std::size_t kSize = sizeof...(T);
  const std::type_info* types[kSize] = {&typeid(T)...};
  Thunk thunks[kSize] = {&VisitAs<T>...};
};

const ThunkTable<Messages::ProcessCreation, Messages::ProcessExit, Messages::ProcessTokenChanged,
                 Messages::WindowsRegistryOperation, Messages::LoadedImage,
                 Messages::NetworkConnection, Messages::ListenPort, Messages::WelEvent,
                 Messages::AccountLogon, Messages::FileChanged, Messages::HttpRequest,
                 Messages::ThreatDetect, Messages::ThreatDetectResult, Messages::SilentDetect,
                 Messages::CreateProcessBlocked, Messages::ConsoleKeyboardInput, Messages::AmsiScan>
    kThunks;

// The visit of an event's exact class, or null when its class is none of
// the visited ones (a class derived from one goes through Accept). Each
// thread remembers its last answers: the event's Accept is a run-time cast
// over the builder's seventeen bases, which on a batch of thousands of
// events costs more than writing them.
Thunk ThunkOf(const telemetry::events::BaseEvent& event) {
  struct Answer {
    const std::type_info* type = nullptr;
    Thunk thunk = nullptr;
  };
  constexpr std::size_t kRemembered = 8;
  thread_local Answer answers[kRemembered];
  thread_local std::size_t next = 0;
  const std::type_info* type = &typeid(event);
  for (const Answer& answer : answers)
    if (answer.type == type) return answer.thunk;
  Thunk thunk = nullptr;
  for (std::size_t i = 0; i < kThunks.kSize; ++i)
    if (*kThunks.types[i] == *type) thunk = kThunks.thunks[i];
  answers[next] = {type, thunk};
  next = (next + 1) % kRemembered;
  return thunk;
}

}  // namespace

bool RecordBuilder::Build(const telemetry::events::BaseEvent& event, Record& record) {
  // The record's fields are reused: their texts keep their room from one
  // event to the next.
  record.code = 0;
  record.name = "";
  record_ = &record;
  count_ = 0;
  bool visited = true;
  if (Thunk thunk = ThunkOf(event)) {
    thunk(*this, event);
  } else {
    visited = event.Accept(*this);
  }
  const bool built = visited && record.code != 0;
  record.fields.resize(count_);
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

Field& RecordBuilder::Next(const char* key, const char* leef_key) {
  auto& fields = record_->fields;
  if (count_ == fields.size()) fields.emplace_back();
  Field& field = fields[count_++];
  field.key = key;
  field.leef_key = leef_key;
  return field;
}

void RecordBuilder::Add(const char* key, std::wstring_view value, const char* leef_key) {
  Next(key, leef_key).value.assign(value);
}

void RecordBuilder::AddAscii(const char* key, const char* value, const char* leef_key) {
  std::wstring& text = Next(key, leef_key).value;
  text.clear();
  for (const char* c = value; *c != 0; ++c) text.push_back(static_cast<wchar_t>(*c));
}

void RecordBuilder::AddHex(const char* key, const std::vector<std::uint8_t>& bytes) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring& text = Next(key, nullptr).value;
  text.resize(bytes.size() * 2);
  wchar_t* at = text.data();
  for (std::uint8_t b : bytes) {
    *at++ = kDigits[b >> 4];
    *at++ = kDigits[b & 15];
  }
}

void RecordBuilder::AddNumber(const char* key, std::int64_t value, const char* leef_key) {
  std::wstring& text = Next(key, leef_key).value;
  text.clear();
  wchar_t digits[24];
  std::size_t n = 0;
  const bool negative = value < 0;
  auto magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) text.push_back(L'-');
  while (n > 0) text.push_back(digits[--n]);
}

void RecordBuilder::AddLabelled(int slot, const char* label, std::wstring_view value) {
  static constexpr const char* kLabels[] = {"cs1Label", "cs2Label", "cs3Label",
                                            "cs4Label", "cs5Label", "cs6Label"};
  static constexpr const char* kValues[] = {"cs1", "cs2", "cs3", "cs4", "cs5", "cs6"};
  AddAscii(kLabels[slot - 1], label);
  // LEEF has no labels: the label itself names the value there.
  Add(kValues[slot - 1], value, label);
}

void RecordBuilder::AddNumberLabelled(int slot, const char* label, std::int64_t value) {
  static constexpr const char* kLabels[] = {"cn1Label", "cn2Label", "cn3Label"};
  static constexpr const char* kValues[] = {"cn1", "cn2", "cn3"};
  AddAscii(kLabels[slot - 1], label);
  AddNumber(kValues[slot - 1], value, label);
}

// The acting process of an event, as the source of what it did.
void RecordBuilder::AddSource(const std::shared_ptr<system_audit::runtime_process_info>& process) {
  if (!process) return;
  AddNumber("spid", process->pid(), "srcPid");
  Add("sproc", process->image_path(), "srcProc");
}

void RecordBuilder::Visit(const Messages::ProcessCreation& event) {
  Begin(event, 3, "ProcessCreation", kActivity);
  const auto& process = event.process();
  if (!process) return;
  AddNumber("dpid", process->pid(), "pid");
  Add("dproc", process->image_path(), "proc");
  AddLabelled(1, "commandLine", process->command_line());
  AddNumber("spid", process->parent_pid(), "srcPid");
  Add("sproc", process->parent_image_path(), "srcProc");
  Add("suid", process->user_sid(), "usrSid");
  AddHex("fileHash", process->image_hash_sha256());
  AddNumberLabelled(1, "uniqueProcessId", static_cast<std::int64_t>(process->unique_pid()));
  AddNumberLabelled(2, "terminalSessionId", process->session_id());
}

void RecordBuilder::Visit(const Messages::ProcessExit& event) {
  Begin(event, 4, "ProcessTermination", kActivity);
  const auto& process = event.process();
  if (process) {
    AddNumber("dpid", process->pid(), "pid");
    Add("dproc", process->image_path(), "proc");
  }
  AddNumberLabelled(1, "exitStatus", static_cast<std::int64_t>(event.exit_status()));
  if (process)
    AddNumberLabelled(2, "uniqueProcessId", static_cast<std::int64_t>(process->unique_pid()));
}

void RecordBuilder::Visit(const Messages::ProcessTokenChanged& event) {
  Begin(event, 14, "ProcessTokenChange", kActivity);
  const auto& info = event.info();
  AddNumber("dpid", info.process_id, "pid");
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
  AddLabelled(3, "valueData", data);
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
  AddHex("fileHash", image.image_hash_sha256());
}

void RecordBuilder::Visit(const Messages::NetworkConnection& event) {
  Begin(event, 8, "NetworkConnection", kActivity);
  const auto& connection = event.connection();
  AddSource(event.process());
  Add("src", connection.localAddress);
  AddNumber("spt", connection.localPort, "srcPort");
  Add("dst", connection.remoteAddress);
  AddNumber("dpt", connection.remotePort, "dstPort");
  Add("proto", ProtocolName(connection.protocol));
  // CEF: 0 inbound, 1 outbound.
  AddAscii("deviceDirection", connection.direction == 1 ? "0" : "1");
}

void RecordBuilder::Visit(const Messages::HttpRequest& event) {
  Begin(event, 8, "NetworkConnection", kActivity);
  const auto& request = event.request();
  AddSource(event.process());
  Add("requestMethod", request.method);
  Add("request", request.host + request.path, "url");
  Add("src", request.localAddress);
  AddNumber("spt", request.localPort, "srcPort");
  Add("dst", request.remoteAddress);
  AddNumber("dpt", request.remotePort, "dstPort");
  Add("proto", ProtocolName(request.protocol));
  AddAscii("deviceDirection", "1");
  Add("requestClientApplication", request.userAgent, "userAgent");
}

void RecordBuilder::Visit(const Messages::ListenPort& event) {
  Begin(event, 20, "NetworkPortListen", kActivity);
  const auto& info = event.info();
  AddSource(event.process());
  Add("src", info.localAddress);
  AddNumber("spt", info.localPort, "srcPort");
  AddAscii("proto", "TCP");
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
  AddHex("fileHash", event.file().image_hash_sha256());
}

void RecordBuilder::AddThreat(const Messages::ThreatRecord& record) {
  const auto& object = record.object;
  Add("cat", record.verdictName, "cat");
  Add("fname", object.objectName, "resource");
  if (object.nativePid) AddNumber("dpid", *object.nativePid, "pid");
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
  AddNumber("dpid", target->pid(), "pid");
  Add("dproc", target->image_path(), "proc");
  AddLabelled(1, "commandLine", target->command_line());
  AddAscii("act", "blocked");
}

void RecordBuilder::Visit(const Messages::ConsoleKeyboardInput& event) {
  Begin(event, 42, "ConsoleInteractiveInput", kActivity);
  const auto& info = event.info();
  AddNumber("spid", info.processId, "srcPid");
  Add("sproc", info.imagePath, "srcProc");
  Add("msg", info.text);
}

void RecordBuilder::Visit(const Messages::AmsiScan& event) {
  Begin(event, 1000, "AmsiScan", kActivity);
  AddSource(event.process());
  if (event.amsiInfo().contentType) AddLabelled(1, "contentType", *event.amsiInfo().contentType);
}

}  // namespace VELTA::BL::Syslog
