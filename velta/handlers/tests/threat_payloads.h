// Payloads of the protection product's provider laid out as the test
// manifest (platform/etw/manifests/wbx-security.man) declares its events.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/security/sid.h"
#include "velta/handlers/tests/queued_handler_fixture.h"
#include "velta/messages/threat_messages.h"

namespace VELTA::BL::testing {

namespace tmsg = VELTA::Messages;

// Deliver stamps this id into the record header, where TDH takes it, with the event id and
// version, to find the manifest's layout. The text has to parse, because the result is
// dereferenced unchecked.
inline const GUID kWbxProvider =
    *platform::ParseGuid(std::string_view("6c1a2e3b-9d47-4f58-8b1c-3a7e5d9f0b24"));
inline const std::filesystem::path kWbxManifest =
    std::filesystem::path(THREATS_TEST_DATA) / "wbx-security.man";
// This pid and upid pair is also what CacheActor puts into the process cache, so a default
// ObjectInput resolves once that has run.
inline constexpr std::uint32_t kActorPid = 910;
inline constexpr std::uint64_t kActorUpid = 0x9100;
inline const std::string kMd5 = "00112233445566778899aabbccddeeff";
// As hex this is 32 bytes of 0xAA, the value the image store test builds its file key from.
inline const std::string kSha = std::string(64, 'a');

// Writes UTF-16 units and a zero unit; an empty text still takes two bytes, so the fields after it
// keep their place.
inline void Wz(Payload& p, const std::wstring& text) {
  for (char16_t c : platform::ToUtf16(text)) p.u16(static_cast<std::uint16_t>(c));
  p.u16(0);
}
inline void Az(Payload& p, const std::string& text) {
  p.raw(text.data(), text.size());
  p.u8(0);
}
inline void Sid(Payload& p, std::uint32_t rid) {
  p.bytes(platform::security::SidToBinary(platform::security::Sid{1, 5, {21, 7, rid}}));
}
// The id a handler should decode from ThreatIdBytes with the same first byte: Tid(0xA0) holds the
// 16 bytes A0 to AF.
inline tmsg::ThreatId Tid(std::uint8_t first) {
  tmsg::ThreatId id{};
  const auto bytes = Filled(first, 16);
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}
// A size other than 16 makes a malformed id on purpose; one test sends 12 bytes.
inline void ThreatIdBytes(Payload& p, std::uint8_t first, std::size_t size = 16) {
  p.binary(Filled(first, size));
}

// The object part the detection events share.
struct ObjectInput {
  std::uint64_t record_id = 77;
  std::uint64_t timestamp = T;
  std::uint32_t mode = 0xd0000014;
  std::uint32_t type = tmsg::kThreatObjectFile;
  std::wstring name = L"C:\\Users\\u\\evil.exe";
  std::string md5 = kMd5;
  std::string sha256 = kSha;
  std::wstring command = L"evil.exe /run";
  // Zero here makes the handler look the process up by pid instead.
  std::uint64_t upid = kActorUpid;
  std::uint32_t pid = kActorPid;
  std::vector<std::uint8_t> attributes = {9, 8, 7};
};
// The strings vary in length and no offsets are written, so order and integer widths must match
// the manifest exactly; one slip shifts every later field.
inline void Object(Payload& p, const ObjectInput& o) {
  p.u64(o.record_id).u64(o.timestamp).u32(o.mode).u32(o.type);
  Wz(p, o.name);
  Az(p, o.md5);
  Az(p, o.sha256);
  Wz(p, o.command);
  p.u64(o.upid).u32(o.pid).binary(o.attributes);
}

struct AmsiInput {
  std::wstring type = L"PowerShell";
  std::vector<std::uint8_t> blob = {'W', 'r', 'i', 't', 'e'};
};
inline void Amsi(Payload& p, const AmsiInput& a) {
  Wz(p, a.type);
  p.binary(a.blob);
}

// Event 2, version 2. Version 1 has just the verdict and the object part, without technology,
// silent flag, AMSI part or threat id.
inline std::vector<std::uint8_t> DetectV2(const std::wstring& verdict, bool silent,
                                          const ObjectInput& o, const AmsiInput& a = {},
                                          std::uint8_t threat = 0xA0) {
  Payload p;
  Wz(p, verdict);
  p.u32(0xd0000070).u32(silent ? 1 : 0);
  Amsi(p, a);
  Object(p, o);
  ThreatIdBytes(p, threat);
  return p.data();
}

inline std::vector<std::uint8_t> ResultV2(const ObjectInput& o, std::uint8_t threat = 0xA0,
                                          std::size_t threat_size = 16) {
  Payload p;
  Wz(p, L"HEUR:Trojan.Win32.Generic");
  // The threat status, then the untreated reason. Version 1 of event 3 puts this pair after the
  // object part instead.
  p.u32(0xd0000027).u32(0xd0000032);
  Object(p, o);
  ThreatIdBytes(p, threat, threat_size);
  return p.data();
}

inline std::vector<std::uint8_t> Ids(bool silent, std::uint32_t status) {
  Payload p;
  p.u32(silent ? 1 : 0);
  Wz(p, L"Intrusion.Win.MS17-010");
  // T + 5 comes out as the database timestamp and 6 as the network protocol.
  p.u64(T + 5).u32(0xd0000011).u32(6);
  Wz(p, L"10.0.0.9:445");
  Wz(p, L"10.0.0.2:50000");
  p.u32(status);
  Wz(p, L"10.0.0.2");
  Wz(p, L"");
  // The local port follows the local address; the attacker's address, MAC and port 445 come after
  // it.
  p.u32(50000);
  Wz(p, L"10.0.0.9");
  Wz(p, L"");
  Wz(p, L"00-11-22-33-44-55");
  p.u32(445);
  ThreatIdBytes(p, 0xB0);
  return p.data();
}

inline std::vector<std::uint8_t> Web(bool silent, std::uint32_t type, std::uint32_t status) {
  Payload p;
  p.u32(silent ? 1 : 0);
  Wz(p, L"HEUR:Phishing.URL");
  p.u32(type);
  Wz(p, L"http://bad.example/x");
  Wz(p, L"");
  // The unique pid is 0, so the handler can get it from the process cache alone, by kActorPid.
  p.u32(kActorPid).u64(0).u32(status);
  ThreatIdBytes(p, 0xC0);
  return p.data();
}

struct ProcessInput {
  std::uint32_t pid = 1200;
  std::uint64_t upid = 0x1200;
  std::string md5 = "aa" + std::string(30, '1');
  std::string sha256 = "bb" + std::string(62, '2');
};
// Shared by events 100, 108 and 109. The parent is 600/0x600, T + 1 is the start time, and 0x3E7
// the logon session.
inline void HxProcess(Payload& p, const ProcessInput& in) {
  p.u32(in.pid).u64(in.upid).u32(600).u64(0x600).u64(T + 1);
  Wz(p, L"payload.exe -s");
  p.u32(1).u64(0x3E7).u32(0x2000);
  Sid(p, 1001);
  Wz(p, L"C:\\Users\\u\\Downloads\\payload.exe");
  Az(p, in.md5);
  Az(p, in.sha256);
  p.u64(4096).u64(T + 2).u64(T + 3);
  Sid(p, 1002);
}

inline std::vector<std::uint8_t> ProcessCreate(const ProcessInput& in, std::uint8_t threat = 0xA0,
                                               std::size_t threat_size = 16) {
  Payload p;
  HxProcess(p, in);
  // Becomes trustedStatus. The download events have no such field, and their messages report 0.
  p.u32(5);
  ThreatIdBytes(p, threat, threat_size);
  return p.data();
}

inline std::vector<std::uint8_t> EmailDownload(std::uint64_t investigated, const std::wstring& from,
                                               std::uint8_t threat = 0xA0) {
  Payload p;
  // The unique pid of the investigated process, matched later against the images of event 100. It
  // differs from 0x1100, the process embedded below.
  p.u64(investigated);
  Wz(p, from);
  Wz(p, L"me@example.com");
  p.u64(T + 9);
  ThreatIdBytes(p, threat);
  HxProcess(p, ProcessInput{1100, 0x1100});
  return p.data();
}

// Event 107, an e-mail transmission with an attachment.
inline std::vector<std::uint8_t> EmailTransmission(std::uint8_t threat = 0xA0) {
  // Laid out in full, so that the failure the handler reports is its own "not implemented" and not
  // a decoding error.
  Payload p;
  p.u32(5).u64(6);
  Wz(p, L"a@example");
  Wz(p, L"b@example");
  p.u64(T);
  Wz(p, L"doc.pdf");
  p.u64(T).u64(T).u64(10);
  Az(p, kMd5);
  Az(p, kSha);
  ThreatIdBytes(p, threat);
  return p.data();
}

}  // namespace VELTA::BL::testing
