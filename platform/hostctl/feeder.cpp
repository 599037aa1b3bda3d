// velta-feeder SCRIPT|-: writes ETW events from outside, as any provider and
// process, for tests and demonstrations. One JSON object per line:
//   {"provider": "{GUID}", "pid": 4, "tid": 8, "id": 4624, "version": 2,
//    "level": 0, "opcode": 0, "task": 12544, "keyword": 9007199254740992,
//    "fields": [{"sid": "S-1-5-18"}, {"wstring": "SYSTEM"}, {"u64": 999},
//               {"u32": 5}, {"u16": 1}, {"u8": 1}, {"string": "x"},
//               {"guid": "{...}"}, {"hex": "0a0b"}, {"i8": -1}, {"i64": -2}],
//    "repeat": 1}
// A line with "channel" is an event-log record instead, written from outside
// to that channel (a Security record of an installed provider also as its ETW
// event); "provider" is the provider's or source's name there:
//   {"channel": "Security", "provider": "Microsoft-Windows-Security-Auditing",
//    "id": 4624, "version": 2, "level": 0, "task": 12544, "keyword": 9232379236109516800,
//    "pid": 4, "tid": 8, "sid": "S-1-5-18", "computer": "HOST", "time": FILETIME,
//    "classic": false, "type": 8, "qualifiers": 0, "data": "0a0b",
//    "values": [{"name": "TargetUserName", "wstring": "alice"}, {"name": "LogonType", "u32": 2}]}
// Blank lines and lines starting with '#' are skipped. Exit status 0 when every
// event was written, 1 with the failing line on stderr otherwise.
#include <cpprest/json.h>

#include <fstream>
#include <iostream>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/etw/test_control.h"
#include "platform/eventlog/test_control.h"
#include "platform/security/sid.h"

namespace {

using web::json::value;

// Events written between two flushes: the writer's buffers go out one at a
// time, so a consumer's short datagram queue never overflows.
constexpr int kFlushEvery = 200;

void PutInt(std::vector<std::uint8_t>* out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool Field(const value& field, std::vector<std::uint8_t>* out, std::string* error) {
  if (!field.is_object() || field.size() != 1) {
    *error = "a field is an object with one member";
    return false;
  }
  const auto& [key, v] = *field.as_object().begin();
  const std::string type = key;
  struct Width {
    const char* name;
    int bytes;
  } widths[] = {{"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8}, {"ptr", 8},
                {"i8", 1}, {"i16", 2}, {"i32", 4}, {"i64", 8}};
  for (const auto& w : widths) {
    if (type == w.name) {
      if (!v.is_number()) break;
      // Signed fields keep their two's-complement bits.
      const std::uint64_t bits = w.name[0] == 'i'
                                     ? static_cast<std::uint64_t>(v.as_number().to_int64())
                                     : v.as_number().to_uint64();
      PutInt(out, bits, w.bytes);
      return true;
    }
  }
  if (!v.is_string()) {
    *error = "bad field " + type;
    return false;
  }
  const std::string text = v.as_string();
  if (type == "wstring") {
    auto bytes = platform::Utf16LeEncode(platform::Utf8ToWide(text), true);
    out->insert(out->end(), bytes.begin(), bytes.end());
  } else if (type == "string") {
    out->insert(out->end(), text.begin(), text.end());
    out->push_back(0);
  } else if (type == "sid") {
    platform::security::Sid sid;
    if (platform::security::ConvertStringSidToSid(platform::Utf8ToWide(text), &sid) != 0) {
      *error = "bad SID " + text;
      return false;
    }
    auto bytes = platform::security::SidToBinary(sid);
    out->insert(out->end(), bytes.begin(), bytes.end());
  } else if (type == "guid") {
    auto guid = platform::ParseGuid(std::string_view(text));
    if (!guid) {
      *error = "bad GUID " + text;
      return false;
    }
    auto bytes = platform::GuidToBytes(*guid);
    out->insert(out->end(), bytes.begin(), bytes.end());
  } else if (type == "hex") {
    if (text.size() % 2) {
      *error = "odd hex";
      return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
      out->push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
  } else {
    *error = "unknown field type " + type;
    return false;
  }
  return true;
}

std::uint64_t Number(const value& object, const char* name, std::uint64_t fallback) {
  if (!object.has_field(name) || !object.at(name).is_number()) return fallback;
  return object.at(name).as_number().to_uint64();
}

// One named value of an event-log record: the field types of ETW fields,
// stored with the value type they stand for.
bool RecordValue(const value& field, platform::eventlog::EventValue* out, std::string* error) {
  using namespace platform::eventlog;
  if (!field.is_object() || field.size() != 2 || !field.has_field("name") ||
      !field.at("name").is_string()) {
    *error = "a value is an object with a name and one typed member";
    return false;
  }
  out->name = platform::ToUtf16(platform::Utf8ToWide(field.at("name").as_string()));
  for (const auto& [key, v] : field.as_object()) {
    if (key == "name") continue;
    value single = value::object();
    single[key] = v;
    if (!Field(single, &out->bytes, error)) return false;
    struct Kind {
      const char* name;
      std::uint32_t type;
    } kinds[] = {
        {"u8", EvtVarTypeByte},           {"u16", EvtVarTypeUInt16}, {"u32", EvtVarTypeUInt32},
        {"u64", EvtVarTypeUInt64},        {"ptr", EvtVarTypeSizeT},  {"wstring", EvtVarTypeString},
        {"string", EvtVarTypeAnsiString}, {"sid", EvtVarTypeSid},    {"guid", EvtVarTypeGuid},
        {"hex", EvtVarTypeBinary},        {"i8", EvtVarTypeSByte},   {"i16", EvtVarTypeInt16},
        {"i32", EvtVarTypeInt32},         {"i64", EvtVarTypeInt64}};
    for (const auto& k : kinds) {
      if (key == k.name) out->type = k.type;
    }
    // Stored strings carry no terminator.
    const std::size_t terminator = out->type == EvtVarTypeString       ? 2
                                   : out->type == EvtVarTypeAnsiString ? 1
                                                                       : 0;
    if (out->bytes.size() >= terminator) {
      out->bytes.erase(out->bytes.end() - static_cast<std::ptrdiff_t>(terminator),
                       out->bytes.end());
    }
  }
  return true;
}

bool RunRecord(const value& v, int* written, std::string* error) {
  using namespace platform::eventlog;
  EventRecord r;
  auto text = [&](const char* name) {
    return v.has_field(name) && v.at(name).is_string()
               ? platform::ToUtf16(platform::Utf8ToWide(v.at(name).as_string()))
               : std::u16string();
  };
  r.channel = text("channel");
  r.provider = text("provider");
  r.event_id = static_cast<std::uint16_t>(Number(v, "id", 0));
  r.qualifiers = static_cast<std::uint16_t>(Number(v, "qualifiers", 0));
  r.version = static_cast<std::uint8_t>(Number(v, "version", 0));
  r.level = static_cast<std::uint8_t>(Number(v, "level", 0));
  r.task = static_cast<std::uint16_t>(Number(v, "task", Number(v, "category", 0)));
  r.opcode = static_cast<std::uint8_t>(Number(v, "opcode", 0));
  r.keywords = Number(v, "keyword", 0);
  r.pid = static_cast<std::uint32_t>(Number(v, "pid", 4));
  r.tid = static_cast<std::uint32_t>(Number(v, "tid", r.pid));
  r.time_created = Number(v, "time", platform::CurrentClock()->NowFileTime());
  r.computer =
      v.has_field("computer") ? text("computer") : platform::ToUtf16(platform::GetComputerName());
  r.classic = v.has_field("classic") && v.at("classic").is_boolean() && v.at("classic").as_bool();
  r.event_type = static_cast<WORD>(Number(v, "type", EventTypeOfLevel(r.level, r.keywords)));
  if (v.has_field("sid")) {
    value sid = value::object();
    sid["sid"] = v.at("sid");
    if (!Field(sid, &r.user_sid, error)) return false;
  }
  if (v.has_field("data")) {
    value data = value::object();
    data["hex"] = v.at("data");
    if (!Field(data, &r.data, error)) return false;
  }
  if (v.has_field("values")) {
    if (!v.at("values").is_array()) {
      *error = "values is a list";
      return false;
    }
    for (const auto& f : v.at("values").as_array()) {
      EventValue value;
      if (!RecordValue(f, &value, error)) return false;
      r.values.push_back(std::move(value));
    }
  }
  const auto repeat = Number(v, "repeat", 1);
  for (std::uint64_t i = 0; i < repeat; ++i) {
    EventRecord copy = r;
    if (DWORD rc = platform::eventlog::test::AddRecord(&copy); rc != ERROR_SUCCESS) {
      *error = "record refused (" + std::to_string(rc) + ")";
      return false;
    }
    if (++*written % kFlushEvery == 0) platform::etw::test::Drain();
  }
  return true;
}

bool RunLine(const std::string& line, int* written, std::string* error) {
  value v;
  try {
    v = value::parse(line);
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  if (v.is_object() && v.has_field("channel")) return RunRecord(v, written, error);
  if (!v.is_object() || !v.has_field("provider") || !v.at("provider").is_string()) {
    *error = "no provider";
    return false;
  }
  auto provider = platform::ParseGuid(std::string_view(v.at("provider").as_string()));
  if (!provider) {
    *error = "bad provider GUID";
    return false;
  }
  EVENT_DESCRIPTOR d;
  d.Id = static_cast<USHORT>(Number(v, "id", 0));
  d.Version = static_cast<UCHAR>(Number(v, "version", 0));
  d.Channel = static_cast<UCHAR>(Number(v, "channel", 0));
  d.Level = static_cast<UCHAR>(Number(v, "level", 0));
  d.Opcode = static_cast<UCHAR>(Number(v, "opcode", 0));
  d.Task = static_cast<USHORT>(Number(v, "task", 0));
  d.Keyword = Number(v, "keyword", 0);
  std::vector<std::uint8_t> data;
  if (v.has_field("fields")) {
    if (!v.at("fields").is_array()) {
      *error = "fields is a list";
      return false;
    }
    for (const auto& f : v.at("fields").as_array()) {
      if (!Field(f, &data, error)) return false;
    }
  }
  const auto pid = static_cast<DWORD>(Number(v, "pid", 4));
  const auto tid = static_cast<DWORD>(Number(v, "tid", pid));
  const auto repeat = Number(v, "repeat", 1);
  for (std::uint64_t i = 0; i < repeat; ++i) {
    ULONG rc = platform::etw::test::WriteAs(*provider, pid, tid, d, data);
    if (rc == ERROR_NOT_ENOUGH_MEMORY) {
      // Backlog full: let the writer send, then write again.
      platform::etw::test::Drain();
      rc = platform::etw::test::WriteAs(*provider, pid, tid, d, data);
    }
    if (rc != ERROR_SUCCESS) {
      *error = "write failed (" + std::to_string(rc) + ")";
      return false;
    }
    if (++*written % kFlushEvery == 0) platform::etw::test::Drain();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velta-feeder SCRIPT|-\n";
    return 2;
  }
  std::ifstream file;
  std::istream* in = &std::cin;
  if (std::string(argv[1]) != "-") {
    file.open(argv[1]);
    if (!file) {
      std::cerr << "velta-feeder: cannot read " << argv[1] << "\n";
      return 1;
    }
    in = &file;
  }
  std::string line;
  int number = 0, written = 0;
  while (std::getline(*in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::string error;
    if (!RunLine(line, &written, &error)) {
      std::cerr << "velta-feeder: line " << number << ": " << error << "\n";
      platform::etw::test::Drain();
      return 1;
    }
  }
  // Everything written leaves this process before it ends.
  return platform::etw::test::Drain() ? 0 : 1;
}
