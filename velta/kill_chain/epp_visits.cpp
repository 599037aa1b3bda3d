/*
 * Turns endpoint protection messages into rows of the event database, one Visit overload for each
 * message type. Most overloads log the message, convert its paths, hex digests, SIDs and addresses
 * through the helpers here, and insert one or two rows. The two threat messages work as a pair: a
 * processing message stores an action under its threat id, and a later detect result collects
 * those actions. The detect result stores no row itself; it throws a build request that carries
 * the description of the detection, and the type thrown selects the kind of chain. Callers must
 * therefore tell such a request from the std::runtime_error thrown for messages that lack a needed
 * field or have an unsupported object type.
 */
#include "velta/kill_chain/epp_visits.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/crypto/string_encoding.h"
#include "platform/module/module.h"
#include "platform/net/winsock.h"
#include "platform/security/sid.h"
#include "tool/system/winreg.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/kill_chain/build_requests.h"
#include "velta/kill_chain/event_lookups.h"
#include "velta/kill_chain/event_tables.h"
#include "velta/kill_chain/event_text.h"
#include "velta/kill_chain/event_writer.h"
#include "velta/kill_chain/log.h"
#include "velta/messages/hx_messages.h"
#include "velta/messages/threat_messages.h"
#include "velta/registry_const_provider.h"

namespace VELTA::kill_chain {

// The id is the SHA-256 of the path's UTF-16LE bytes, so it depends on the path and not on the
// content. A file rewritten in place keeps its id, and a renamed one gets a new id. The path is
// hashed as it comes, so two spellings that differ in case give two ids.
std::vector<std::uint8_t> MakeEppFileId(const std::wstring& path) {
  const std::vector<std::uint8_t> bytes = platform::Utf16LeEncode(path);
  auto hash =
      tool::crypt::get_hash_provider()->create_hash_provider(tool::crypt::hash_provider::sha256);
  hash->update(bytes);
  return hash->finish();
}

// Turns hex text into bytes, for example "44d8" into 0x44 0xd8. Text that can't be decoded gives
// an empty result and no exception, so a message with a bad digest is still stored, just without
// that digest.
std::vector<std::uint8_t> EppHexBytes(std::string_view text) {
  namespace crypto = platform::crypto;
  // Windows' CryptStringToBinaryA takes a length of 0 to mean that the text ends at a terminator,
  // which a string_view need not have.
  if (text.empty()) return {};
  DWORD size = 0;
  // The first call has no buffer and just asks for the size; the second one fills the buffer of
  // that size.
  if (!crypto::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()),
                                    crypto::CRYPT_STRING_HEXRAW, nullptr, &size, nullptr,
                                    nullptr)) {
    return {};
  }
  std::vector<std::uint8_t> bytes(size);
  if (!crypto::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()),
                                    crypto::CRYPT_STRING_HEXRAW, bytes.data(), &size, nullptr,
                                    nullptr)) {
    return {};
  }
  // The second call puts the number of bytes it wrote into size, and the result is trimmed to
  // that.
  bytes.resize(size);
  return bytes;
}

// Gives the S-1-... form of a binary SID, or an empty text if the bytes aren't a whole SID.
std::string EppSidText(const std::vector<std::uint8_t>& sid) {
  // The binary form: revision, count, 6-byte authority, count sub-authorities.
  if (sid.size() < 8 || sid.size() != 8 + 4 * static_cast<std::size_t>(sid[1])) return {};
  platform::security::Sid parsed;
  // Zero means success here, as with Windows error codes.
  if (platform::security::SidFromBinary(sid.data(), sid.size(), &parsed) != 0) return {};
  return platform::WideToUtf8(platform::security::ConvertSidToStringSid(parsed));
}

namespace {

// The product's trusted-status codes of a process image.
constexpr std::uint32_t kEppTrusted = 0xD0000068;
constexpr std::uint32_t kEppUntrusted = 0xD0000069;

using InetNtop = const char* (*)(int, const void*, char*, std::size_t);
using AddressToStringA = int (*)(const platform::net::SOCKADDR*, DWORD, const void*, char*, DWORD*);

// A null member means that the function couldn't be found, and FormatAddress tests each pointer
// before calling it.
struct Winsock {
  InetNtop inet_ntop = nullptr;
  AddressToStringA address_to_string = nullptr;
};

// Looked up for every address: inet_ntop exists from Windows Vista on.
Winsock Ws2() {
  Winsock w;
  // A module that is already loaded is used as it is, and loaded only if it isn't there. The
  // reference taken by LoadLibrary isn't released here, so the function pointers stay valid after
  // the return.
  platform::HMODULE module = platform::GetModuleHandle(L"ws2_32.dll");
  if (!module) module = platform::LoadLibrary(L"ws2_32.dll");
  if (module) {
    w.inet_ntop = platform::GetProcAddressAs<InetNtop>(module, "inet_ntop");
    w.address_to_string =
        platform::GetProcAddressAs<AddressToStringA>(module, "WSAAddressToStringA");
  }
  return w;
}

// inet_ntop's text, else WSAAddressToStringA's of a socket address of the
// family with port 0 (which the text then leaves out); empty on failure.
std::string FormatAddress(int family, const void* address, std::size_t address_size,
                          std::size_t buffer_size) {
  const Winsock ws2 = Ws2();
  std::string buffer(buffer_size, '\0');
  if (ws2.inet_ntop) {
    // If inet_ntop exists but fails, the result is empty at once. The second function stands in
    // for a missing inet_ntop, not for a failing one.
    if (!ws2.inet_ntop(family, address, buffer.data(), buffer.size())) return {};
    // Going through c_str() ends the text at its terminator. Returning the buffer itself would
    // keep the zero bytes after it, up to buffer_size.
    return buffer.c_str();
  }
  if (!ws2.address_to_string) return {};
  // On input the size of the buffer, on output the length of the text written.
  DWORD length = static_cast<DWORD>(buffer.size());
  int result = -1;
  if (family == platform::net::AF_INET6_WS) {
    // Zeroed, so that port and scope id are 0 and don't show up in the text.
    platform::net::SOCKADDR_IN6 in6{};
    in6.sin6_family = static_cast<platform::net::ADDRESS_FAMILY>(family);
    // Copies address_size bytes without a check, so the caller's size must fit the family: 16 for
    // IPv6, 4 for IPv4.
    std::memcpy(in6.sin6_addr.Byte, address, address_size);
    result = ws2.address_to_string(reinterpret_cast<const platform::net::SOCKADDR*>(&in6),
                                   sizeof in6, nullptr, buffer.data(), &length);
  } else {
    platform::net::SOCKADDR_IN in{};
    in.sin_family = static_cast<platform::net::ADDRESS_FAMILY>(family);
    std::memcpy(&in.sin_addr.S_addr, address, address_size);
    result = ws2.address_to_string(reinterpret_cast<const platform::net::SOCKADDR*>(&in), sizeof in,
                                   nullptr, buffer.data(), &length);
  }
  return result == 0 ? std::string(buffer.c_str()) : std::string();
}

}  // namespace

// Accepts a vector of any length: a shorter one is filled up with zero bytes and a longer one is
// cut to 16. An empty vector thus becomes the all-zero address "::" and not the invalid text,
// which stands for a failed conversion.
std::string EppIpv6Text(const std::vector<std::uint8_t>& address) {
  std::uint8_t bytes[16] = {};
  // The data() of an empty vector may be null, and memcpy must not be given a null pointer even
  // for zero bytes.
  if (!address.empty())
    std::memcpy(bytes, address.data(), std::min<std::size_t>(address.size(), sizeof bytes));
  std::string text = FormatAddress(platform::net::AF_INET6_WS, bytes, sizeof bytes, 46);
  return text.empty() ? "<invalid IPv6>" : text;
}

std::string EppIpv4Text(std::uint32_t address) {
  // The value's bytes as they lie in memory are the address in network order.
  std::string text = FormatAddress(platform::net::AF_INET_WS, &address, sizeof address, 16);
  return text.empty() ? "<invalid IPv4>" : text;
}

// The calling process goes into pid and upid, the target into the subject fields. The chain walk
// reads the direction of the injection from this, so the two sets must not be exchanged.
void EventWriter::Visit(const Messages::HXCodeInject& event) {
  const auto& m = event.record();
  VELTA_KILL_CHAIN_LOG(500) << "Message accepted: [EPP] code inject, PID = " << m.callingProcessId
                            << ", UPID = " << m.callingUniqueProcessId
                            << ", type = " << m.injectionType
                            << ", [subject: PID = " << m.targetProcessId
                            << ", UPID = " << m.targetUniqueProcessId << "]";
  inject_table row;
  // Already on the FILETIME scale.
  row.timestamp = m.operationTime;
  row.terminal_session_id = m.callingSessionId;
  // The column holds one byte, so the low 8 bits are kept: 0x102 would be stored as 2.
  row.injection_type = static_cast<std::uint8_t>(m.injectionType & 0xFF);
  row.pid = m.callingProcessId;
  row.upid = m.callingUniqueProcessId;
  row.start_time = m.callingProcessCreateTime;
  row.subject_pid = m.targetProcessId;
  row.subject_upid = m.targetUniqueProcessId;
  row.subject_start_time = m.targetProcessCreateTime;
  database_.Insert(row);
}

// Stores one row for a connection, with both ends as text. The addresses are formatted before the
// second log line, which shows the same text that goes into the row.
void EventWriter::Visit(const Messages::HXConnectionOperation& event) {
  const auto& m = event.record();
  VELTA_KILL_CHAIN_LOG(500) << "Message accepted: [EPP] connection, PID = " << m.processId
                            << ", UPID = " << m.uniqueProcessId << ", protocol = " << m.protocol
                            << ", IP version = " << static_cast<unsigned>(m.sourceIpVersion);
  // The source's version decides the form of both ends.
  const bool ipv6 = m.sourceIpVersion == 6;
  const std::string local = ipv6 ? EppIpv6Text(m.sourceIPv6) : EppIpv4Text(m.sourceIPv4);
  const std::string remote = ipv6 ? EppIpv6Text(m.destinationIPv6) : EppIpv4Text(m.destinationIPv4);
  const auto local_port = static_cast<std::uint16_t>(m.sourcePort);
  const auto remote_port = static_cast<std::uint16_t>(m.destinationPort);
  VELTA_KILL_CHAIN_LOG(500) << "local address = " << FormatEndpoint(local, local_port, ipv6)
                            << ", remote address = " << FormatEndpoint(remote, remote_port, ipv6);
  network_connection_table row;
  row.timestamp = m.requestTime;
  row.upid = m.uniqueProcessId;
  row.protocol = static_cast<std::uint16_t>(m.protocol & 0xFFFF);
  row.ipv6 = ipv6;
  row.local_address = local;
  row.remote_address = remote;
  row.local_port = local_port;
  row.remote_port = remote_port;
  database_.Insert(row);
}

namespace {

// Builds the row for both kinds of change that are stored: 1 for a created file, 3 for a renamed
// one. The id is made from the wide path of the record, so a caller that wants another file
// described must change the record's name before the call.
file_change_table EppFileChange(const Messages::HXFileOperationRecord& m, std::uint8_t change) {
  file_change_table row;
  row.timestamp = m.operationTime;
  row.upid = m.uniqueProcessId;
  row.change = change;
  row.name = Utf8(m.fileName);
  row.unique_id = MakeEppFileId(m.fileName);
  row.md5 = EppHexBytes(m.md5);
  row.sha256 = EppHexBytes(m.sha256);
  row.size = m.fileSize;
  row.creation_time = m.creationTime;
  row.last_write_time = m.changeTime;
  return row;
}

}  // namespace

// Two of the operations reach the database. A creation inserts two rows and a rename one; changes,
// deletions and unknown codes are logged and dropped.
void EventWriter::Visit(const Messages::HXFileOperation& event) {
  const auto& m = event.record();
  switch (m.operationType) {
    case 0:
      VELTA_KILL_CHAIN_LOG(500) << "Message skipped: [EPP] file changed, PID = " << m.processId
                                << ", name = " << Utf8(m.fileName);
      return;
    case 1: {
      VELTA_KILL_CHAIN_LOG(500) << "Message accepted: [EPP] file created, PID = " << m.processId
                                << ", name = " << Utf8(m.fileName);
      file_attributes_table owner;
      owner.timestamp = m.operationTime;
      owner.upid = m.uniqueProcessId;
      database_.Insert(owner);
      database_.Insert(EppFileChange(m, 1));
      return;
    }
    case 2: {
      VELTA_KILL_CHAIN_LOG(500) << "Message accepted: [EPP] file renamed, PID = " << m.processId
                                << ", name = " << Utf8(m.targetFileName)
                                << ", ex-name = " << Utf8(m.fileName);
      // The new name alone is kept, as a change of the target file.
      Messages::HXFileOperationRecord target = m;
      // The copy is needed because the event's record is const. Name, size and digests are
      // replaced by those of the target, while the operation time, the process and the file times
      // stay those of the event. Since the name is set before EppFileChange runs, the id is that
      // of the new path and differs from the id stored under the old one.
      target.fileName = m.targetFileName;
      target.fileSize = m.targetFileSize;
      target.md5 = m.targetMd5;
      target.sha256 = m.targetSha256;
      database_.Insert(EppFileChange(target, 3));
      return;
    }
    case 3:
      VELTA_KILL_CHAIN_LOG(500) << "Message skipped: [EPP] file deleted, PID = " << m.processId
                                << ", name = " << Utf8(m.fileName);
      return;
    default:
      VELTA_KILL_CHAIN_LOG(500) << "Message skipped: [EPP] file operation = " << m.operationType
                                << " unsupported, PID = " << m.processId;
      return;
  }
}

// One message becomes two rows, the image file and the process start, joined by the same upid and
// the same timestamp.
void EventWriter::Visit(const Messages::HXProcessCreate& event) {
  const auto& m = event.record();
  // The message has no time of its own.
  const std::uint64_t time = RowTime(event.TimeStamp());
  VELTA_KILL_CHAIN_LOG(500) << "Message accepted: [EPP] create process, PID = " << m.processId
                            << ", UPID = " << m.uniqueProcessId
                            << ", cmd = " << Utf8(m.commandLine);
  process_image_table image;
  image.timestamp = time;
  image.upid = m.uniqueProcessId;
  image.name = Utf8(m.fileName);
  image.md5 = EppHexBytes(m.md5);
  image.sha256 = EppHexBytes(m.sha256);
  image.created = m.creationTime;
  image.modified = m.modificationTime;
  image.size = m.fileSize;
  // A status that is neither of the two known codes sets no flag, so an unknown status is kept
  // apart from an untrusted one.
  image.signature_flags = m.trustedStatus == kEppTrusted     ? kTrustedFlag
                          : m.trustedStatus == kEppUntrusted ? kUntrustedFlag
                                                             : 0;
  // Without a SID the field keeps its default value. A SID that is present but malformed stores
  // the empty text from EppSidText.
  if (!m.ownerSID.empty()) image.owner = EppSidText(m.ownerSID);
  database_.Insert(image);

  VELTA_KILL_CHAIN_LOG(500) << "parent: PID = " << m.parentProcessId
                            << ", UPID = " << m.uniqueParentProcessId;
  process_start_table start;
  start.timestamp = time;
  start.pid = m.processId;
  start.upid = m.uniqueProcessId;
  if (!m.userSID.empty()) start.user = EppSidText(m.userSID);
  start.command_line = Utf8(m.commandLine);
  start.start_time = m.startTime;
  start.integrity_level = m.integrityLevel;
  start.terminal_session_id = m.sessionId;
  start.logon_session_id = m.logonSessionId;
  start.parent_pid = m.parentProcessId;
  // This is the link the chain follows from a process to its parent and children. It uses the
  // unique id because Windows reuses plain process ids.
  start.parent_upid = m.uniqueParentProcessId;
  database_.Insert(start);
}

// Setting a value and creating are stored, while renaming, deleting and unknown operations return
// before a row is made.
void EventWriter::Visit(const Messages::HXRegistryOperation& event) {
  const auto& m = event.record();
  // Zero is also the code for "created", so this initial value isn't a mark for "unknown". That
  // does no harm because the cases that don't set it return from the switch.
  std::uint8_t operation = 0;
  switch (m.operationType) {
    case 0:
    case 1:
      VELTA_KILL_CHAIN_LOG(500) << "Message accepted: [EPP] registry "
                                << (m.operationType == 0 ? "modified" : "created")
                                << ", PID = " << m.processId << ", key = " << Utf8(m.regKeyPath)
                                << ", value = "
                                << (m.regValueName.empty() ? "<none>" : Utf8(m.regValueName))
                                << ", data type = " << m.newValueType;
      // The codes of the agent's own registry events: 2 set, 0 created.
      operation = m.operationType == 0 ? 2 : 0;
      break;
    case 2:
    case 3:
      VELTA_KILL_CHAIN_LOG(500) << "Message skipped: [EPP] registry "
                                << (m.operationType == 2 ? "renamed" : "deleted")
                                << ", PID = " << m.processId << ", key = " << Utf8(m.regKeyPath);
      return;
    default:
      VELTA_KILL_CHAIN_LOG(500) << "Message skipped: [EPP] registry operation = " << m.operationType
                                << " unsupported, PID = " << m.processId;
      return;
  }
  registry_table row;
  row.timestamp = m.operationTime;
  row.upid = m.uniqueProcessId;
  row.operation = operation;
  row.key = Utf8(m.regKeyPath);
  row.value = Utf8(m.regValueName);
  row.data_type = static_cast<std::uint8_t>(m.newValueType & 0xFF);
  // The text is made with the full type from the message, whereas data_type above keeps just its
  // low 8 bits.
  row.data = winreg::value_to_string(m.newValue, m.newValueType);
  database_.Insert(row);
}

// One message describes both directions, so it's split into a request row and a response row.
void EventWriter::Visit(const Messages::HXURLRequest& event) {
  const auto& m = event.record();
  // One clock reading links the request and its response.
  const std::uint64_t id = platform::GetSystemTimeAsFileTime();
  VELTA_KILL_CHAIN_LOG(500) << "Message accepted: [EPP] URL request/response, ID = " << id
                            << ", PID = " << m.processId << ", URL = " << Utf8(m.url)
                            << ", [payload: md5 = " << m.md5 << ", size = " << m.fileSize << "]";
  http_request_table request;
  request.timestamp = m.requestTime;
  request.upid = m.uniqueProcessId;
  request.id = id;
  request.url = Utf8(m.url);
  request.method = Utf8(m.method);
  request.referrer = Utf8(m.referrer);
  request.user_agent = Utf8(m.userAgent);
  database_.Insert(request);

  http_response_table response;
  // The message brings a single time, so the response gets the time of the request.
  response.timestamp = m.requestTime;
  response.upid = m.uniqueProcessId;
  response.request_id = id;
  response.content_size = m.fileSize;
  // Stored as bytes, not as text. A download is traced to its URL by comparing the detected file's
  // MD5 with this column.
  response.content_md5 = EppHexBytes(m.md5);
  response.content_sha256 = EppHexBytes(m.sha256);
  database_.Insert(response);
}

namespace {

// The first three fields of a GUID are little-endian in memory, so the bytes 3d 2c 1b 0a at the
// start read "0a1b2c3d" in the text. This text is the key of the stored actions and also names the
// archive, so both threat messages must form it in the same way.
std::string ThreatIdText(const Messages::ThreatId& id) {
  return platform::FormatGuidA(platform::GuidFromBytes(id.data()),
                               platform::GuidFormat::kPlainLower);
}

template <class T>
std::string OrNone(const std::optional<T>& value) {
  if (!value) return "<none>";
  // The choice must be made at compile time, because std::to_string has no overload for strings
  // and a plain if would not compile.
  if constexpr (std::is_same_v<T, std::wstring>) {
    return Utf8(*value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return *value;
  } else {
    return std::to_string(*value);
  }
}

template <class T>
std::string HexOrNone(const std::optional<T>& value) {
  return value ? ShowbaseHex(*value) : "<none>";
}

// The descriptive records both threat events begin with.
void LogThreatProcess(const Messages::ThreatRecord& r) {
  VELTA_KILL_CHAIN_LOG(500) << "Detect: PID = " << OrNone(r.object.nativePid)
                            << ", UPID = " << OrNone(r.object.uniquePid)
                            << ", cmd = " << OrNone(r.object.commandLine);
  VELTA_KILL_CHAIN_LOG(500) << "Detect: md5 = " << OrNone(r.object.md5)
                            << ", sha256 = " << OrNone(r.object.sha256);
}

// A message that names no technology counts as kDefaultTechnology. Both callers ask this before
// they check the threat id, so an unsupported message is dropped quietly even if its id is
// missing, and doesn't end in an exception.
bool SupportedTechnology(const Messages::ThreatRecord& r) {
  if (r.detectTechnology.value_or(kDefaultTechnology) == kSupportedTechnology) return true;
  VELTA_KILL_CHAIN_LOG(500) << "Message discarded: technology not supported.";
  return false;
}

// Windows' machine GUID, read once for the life of the process.
const std::string& MachineGuidText() {
  // Initialization of a local static is thread-safe, and if the reading throws, the next call
  // tries again.
  static const std::string text = Utf8(VELTA::GetMachineGuidString());
  return text;
}

}  // namespace

// Stores one action taken on a threat. The row has to be in the database before the detect result
// of the same threat arrives, since that is when the actions are collected.
void EventWriter::Visit(const Messages::ThreatProcessing& event) {
  const auto& r = event.record();
  VELTA_KILL_CHAIN_LOG(500) << "Message accepted: [EPP] threat processing.";
  const std::optional<std::string> id =
      r.threatId ? std::optional<std::string>(ThreatIdText(*r.threatId)) : std::nullopt;
  VELTA_KILL_CHAIN_LOG(500) << "Detect: threat id = " << OrNone(id)
                            << ", object = " << Utf8(r.object.objectName)
                            << ", verdict = " << Utf8(r.verdictName)
                            << ", technology = " << HexOrNone(r.detectTechnology)
                            << ", action = " << HexOrNone(r.objectAction);
  LogThreatProcess(r);
  if (!SupportedTechnology(r)) return;
  if (!id) throw std::runtime_error("no threat id provided");
  // Thrown before the row is filled, so nothing is stored for an incomplete message.
  if (!r.objectAction) throw std::runtime_error("no threat processing action provided");
  threat_processing row;
  row.timestamp = RowTime(event.TimeStamp());
  row.threat_id = *id;
  // The action is cut to its low 32 bits to fit the column.
  row.action = static_cast<std::uint32_t>(*r.objectAction & 0xFFFFFFFF);
  database_.Insert(row);
}

// Once the technology is accepted, this method ends in a throw on all paths: a build request on
// success, a std::runtime_error otherwise. A normal return means that the message was discarded,
// so code placed after the switch would never run.
void EventWriter::Visit(const Messages::ThreatDetectResult& event) {
  const auto& r = event.record();
  const Messages::ThreatObject& d = r.object;
  VELTA_KILL_CHAIN_LOG(500) << "Message accepted: [EPP] detect (threat processing finished).";
  const std::optional<std::string> id =
      r.threatId ? std::optional<std::string>(ThreatIdText(*r.threatId)) : std::nullopt;
  VELTA_KILL_CHAIN_LOG(500) << "Detect: threat id = " << OrNone(id)
                            << ", object = " << Utf8(d.objectName)
                            << ", verdict = " << Utf8(r.verdictName);
  VELTA_KILL_CHAIN_LOG(500) << "Detect: object type = " << ShowbaseHex(d.objectType)
                            << ", processing mode = " << ShowbaseHex(d.processingMode)
                            << ", technology = " << HexOrNone(r.detectTechnology)
                            << ", status = " << ShowbaseHex(r.threatStatus)
                            << ", reason = " << ShowbaseHex(r.untreatedReason);
  LogThreatProcess(r);
  if (!SupportedTechnology(r)) return;
  if (!id) throw std::runtime_error("no threat id provided");

  // The process id is left out here on purpose of the cases below, which set it where the chain
  // starts from or includes a process named by the message.
  DetectDescription request;
  request.detect_time = RowTime(event.TimeStamp());
  request.threat_id = *id;
  request.machine_guid = MachineGuidText();
  request.sha256 = d.sha256;
  request.md5 = d.md5;
  request.verdict_name = Utf8(r.verdictName);
  request.processing_mode = d.processingMode;
  request.threat_status = r.threatStatus;
  request.untreated_reason = r.untreatedReason;
  request.object_name = Utf8(d.objectName);
  request.object_type = d.objectType;
  // Reads the actions stored up to this moment. One that arrives later is not part of this
  // request.
  request.actions = GetThreatActions(*id);

  const std::string type = ObjectTypeName(d.objectType);
  const std::string mode = ProcessingModeName(d.processingMode);
  switch (d.objectType) {
    case 0xD0000002:  // file
      VELTA_KILL_CHAIN_LOG(500) << "Detect: object is a " << type << ".";
      // A file found in this mode gets the URL chain in place of the file chain. The process id is
      // passed on even when it's absent, because the URL can also be found by the file's MD5.
      if (d.processingMode == 0xD0000016) {
        VELTA_KILL_CHAIN_LOG(500) << "Detected " << mode << ".";
        request.unique_pid = d.uniquePid;
        throw build_URL_kill_chain(std::move(request));
      }
      // The process id isn't passed on for a plain file, even if the message has one. The builder
      // finds the processes through the file's own rows.
      throw build_file_kill_chain(std::move(request));
    case 0xD0000005:  // system memory
      VELTA_KILL_CHAIN_LOG(500) << "Detect: object is a " << type << ".";
      VELTA_KILL_CHAIN_LOG(500) << "Detected " << mode << ".";
      throw build_memory_kill_chain(std::move(request));
    case 0xD0000006:  // memory process
      VELTA_KILL_CHAIN_LOG(500) << "Detect: object is a " << type << ".";
      // The process is the starting point of this chain, so its id is required here, unlike in the
      // URL and email cases.
      if (!d.uniquePid) throw std::runtime_error("no process id provided");
      request.unique_pid = d.uniquePid;
      throw build_process_kill_chain(std::move(request));
    case 0xD000000B:  // mail message attach
      VELTA_KILL_CHAIN_LOG(500) << "Detected " << mode << ".";
      // May be empty: nothing here requires an email detection to name a process.
      request.unique_pid = d.uniquePid;
      throw build_email_kill_chain(std::move(request));
    default:
      // The names of both type and mode go into the text, so the log shows which combination was
      // refused.
      throw std::runtime_error("object type = " + type +
                               ": not supported [processing mode = " + mode + "]");
  }
}

}  // namespace VELTA::kill_chain
