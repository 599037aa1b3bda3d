// Each family of events against a document written by hand from the wire
// tables (tests/data), compared as parsed trees by Python's json module.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/text.h"
#include "velta/messages/detect_messages.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/messages/threat_messages.h"
#include "velta/messages/wel_messages.h"
#include "velta/orsa/tests/json_peer.h"
#include "velta/orsa/tests/serializer_fixture.h"

namespace VELTA::Messages::OrsaServer::testing {
namespace {

using system_audit::image_info;

// Copies by length, not up to a zero byte. A plain literal still ends at its first zero, so text
// with an embedded zero must come as a std::string built with its size.
std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

class GoldenTest : public SerializerTest {};

TEST_F(GoldenTest, AProcessCreationDescribesItsScriptsItselfItsImageAndItsMarkedParent) {
  const auto scripts = std::vector<image_info>{MakeImage(0x0b, L"C:\\s\\a.ps1", 0),
                                               MakeImage(0x0c, L"C:\\s\\b.vbs", 0)};
  auto process =
      MakeProcess(501, 50, MakeImage(0x0a, L"C:\\Windows\\System32\\cmd.exe"), 0, scripts);
  // The fourth argument marks the parent, while the process above passes 0 there, so one document
  // shows both a marked and an unmarked process.
  auto parent = MakeProcess(401, 40, MakeImage(0x0d, L"C:\\Windows\\explorer.exe"),
                            system_audit::kDynamicReadded);
  const auto document =
      Serialize({std::make_shared<ProcessCreation>(kEventTime, process, parent, nullptr)});
  // An empty string means the parsed trees agree, so white space in the document does not matter.
  // The raw document is printed on failure.
  EXPECT_EQ(GoldenDifference(document, "process_creation.json"), "") << document;
}

TEST_F(GoldenTest, ABlockedStartWithAScriptAndBlockKind5) {
  auto process = MakeProcess(601, 60, MakeImage(0x1a, L"C:\\Tools\\wscript.exe"));
  BlockedScript script;
  script.path = L"C:\\s\\evil.js";
  // Gives the bytes 00, 01, up to 0f. As all sixteen differ, a digest cut short or written in
  // another order would show.
  for (std::uint8_t i = 0; i < 16; ++i) script.md5.push_back(i);
  script.attributes = 0x21;
  script.size = 77;
  auto event = std::make_shared<CreateProcessBlocked>(5, process, nullptr, script,
                                                      std::vector<std::uint8_t>{0x5c, 0x22});
  const auto document = Serialize({event});
  EXPECT_EQ(GoldenDifference(document, "blocked_start.json"), "") << document;
}

TEST_F(GoldenTest, ADriverAndAModuleLoad) {
  auto driver = MakeImage(0x2d, L"C:\\Windows\\System32\\drivers\\x.sys", 0x1102);
  driver.set_original_file_name(L"x.sys");
  // Each extras object fills one member: the service goes with the driver, the hijacking path with
  // the module. The driver's load also has no process, the module's has one.
  LoadedImageExtras service;
  service.service = LoadedImageExtras::Service{L"xdrv", L"X Driver", L""};
  LoadedImageExtras hijack;
  hijack.hijacking_path = L"C:\\app\\version.dll";
  const auto document =
      Serialize({std::make_shared<LoadedImage>(kEventTime, nullptr, driver, service),
                 std::make_shared<LoadedImage>(
                     kEventTime, MakeProcess(701, 70, MakeImage(0x2f, L"C:\\app\\app.exe")),
                     MakeImage(0x2e, L"C:\\app\\m.dll", 0x2102), hijack)});
  EXPECT_EQ(GoldenDifference(document, "image_loads.json"), "") << document;
}

TEST_F(GoldenTest, ARenameOfAnUnreportedFileDescribesBothNames) {
  // The new name travels in the image, the old one as a separate path, with the file's id bytes
  // last.
  const auto document = Serialize({std::make_shared<FileChanged>(
      kEventTime, kFileRenamed, 0, 0, MakeProcess(801, 80, MakeImage(0x40, L"C:\\w.exe")),
      MakeImage(0x3f, L"C:\\d\\new.txt", 0), L"C:\\d\\old.txt",
      std::vector<std::uint8_t>{0x3e, 0x11})});
  EXPECT_EQ(GoldenDifference(document, "file_rename.json"), "") << document;
}

// Lays out a TOKEN_PRIVILEGES block with one entry as four 32-bit words: the count, the low and
// high halves of the LUID, and the attributes. The words are copied in the host's byte order, so
// on a little-endian host OnePrivilege(20, 0x80000003) gives 01 00 00 00, 14 00 00 00, 00 00 00
// 00, 03 00 00 80. The vector's 16 bytes must match the size of `words`.
std::vector<std::uint8_t> OnePrivilege(std::uint32_t luid, std::uint32_t attributes) {
  std::vector<std::uint8_t> bytes(16);
  const std::uint32_t words[] = {1, luid, 0, attributes};
  std::memcpy(bytes.data(), words, sizeof words);
  return bytes;
}

TEST_F(GoldenTest, TokenChangeAttributesAreSignedWhenNewAndUnsignedWhenPrevious) {
  TokenChangeInfo info;
  info.unique_process_id = 901;
  info.original_logon_session_id = 0x1111;
  info.new_logon_session_id = 0x2222;
  info.original_integrity_level = 0x2000;
  info.new_integrity_level = 0x4000;
  // Both attribute values have the top bit set, without which signed and unsigned would print
  // alike. Signed, 0x80000003 is -2147483645; unsigned, 0x80000000 is 2147483648.
  info.new_token_privileges = OnePrivilege(20, 0x80000003);
  info.original_token_privileges = OnePrivilege(20, 0x80000000);
  // The token change is given no process object; its process is named only by the id in `info`.
  const auto document =
      Serialize({std::make_shared<ProcessTokenChanged>(kEventTime, nullptr, info),
                 std::make_shared<ProcessExit>(
                     kEventTime, MakeProcess(501, 50, MakeImage(1, L"C:\\a.exe")), 0, 0)});
  EXPECT_EQ(GoldenDifference(document, "token_change.json"), "") << document;
}

TEST_F(GoldenTest, IPv4AndIPv6EndpointsHttpAndListen) {
  auto process = MakeProcess(1001, 100, MakeImage(1, L"C:\\b.exe"), system_audit::kDynamicReadded);
  NetworkConnectionData v4;
  v4.protocol = 6;
  v4.direction = 2;
  v4.localAddress = L"10.0.0.5";
  // Above 32767, so a port passed through a signed 16-bit number would come out as -16384.
  v4.localPort = 49152;
  v4.remoteAddress = L"93.184.216.34";
  v4.remotePort = 443;
  NetworkConnectionData v6;
  // The address family is a flag of its own beside the address text; `v4` leaves it at its
  // default.
  v6.ipv6 = true;
  v6.protocol = 17;
  v6.direction = 1;
  v6.localAddress = L"fe80::1";
  v6.localPort = 53;
  v6.remoteAddress = L"fe80::2";
  v6.remotePort = 5353;
  HttpRequestInfo http;
  http.localAddress = L"10.0.0.5";
  http.localPort = 49153;
  http.remoteAddress = L"93.184.216.34";
  http.remotePort = 80;
  http.protocol = 6;
  http.method = L"GET";
  http.path = L"/a?b=1";
  http.host = L"example.com";
  // Host is given twice, as a field of its own and among the headers.
  http.headers = {{L"Host", L"example.com"}, {L"User-Agent", L"curl/8"}, {L"Accept", L"*/*"}};
  ListenPortInfo listen;
  listen.isIPv6 = true;
  listen.localAddress = L"::";
  listen.localPort = 8080;
  const auto document = Serialize({std::make_shared<NetworkConnection>(process, v4),
                                   std::make_shared<NetworkConnection>(process, v6),
                                   std::make_shared<HttpRequest>(process, http),
                                   std::make_shared<ListenPort>(process, listen)});
  EXPECT_EQ(GoldenDifference(document, "network.json"), "") << document;
}

TEST_F(GoldenTest, RegistryValuesOfEveryTypeAndThePreviousOnes) {
  auto process = MakeProcess(1101, 110, MakeImage(1, L"C:\\c.exe"));
  // Adds no terminator: L"ab" becomes the four bytes 61 00 62 00. Rows that need a terminator
  // spell it out.
  const auto utf16 = [](std::wstring_view text) { return platform::Utf16LeEncode(text); };
  // One row for each registry type from 1 to 11. The explicit lengths 4 and 5 keep the zeros
  // inside and at the end of the strings, which a plain literal would lose. Type 4 is
  // little-endian, so ff 00 00 00 is 255; type 5 is big-endian, so 00 00 01 00 is 256, where the
  // other order would give 65536. Types 9 and 11 have no data at all.
  const struct {
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  } values[] = {
      {1, utf16(L"ab")},
      {2, utf16(std::wstring(L"%x%\0", 4))},
      {3, {0, 1, 2, 0xff}},
      {4, {0xff, 0, 0, 0}},
      {5, {0, 0, 1, 0}},
      {6, utf16(L"L")},
      {7, utf16(std::wstring(L"a\0b\0\0", 5))},
      {8, {1, 2, 3}},
      {9, {}},
      {10, {0xfb}},
      {11, {}},
  };
  EventBatch batch;
  const auto add = [&](const RegistryOperationInfo& info) {
    batch.push_back(std::make_shared<WindowsRegistryOperation>(kEventTime, process, info));
  };
  for (const auto& value : values) {
    RegistryOperationInfo info;
    info.KeyPath = L"\\REGISTRY\\MACHINE\\SOFTWARE\\X";
    // Names each value after its type, such as v4, so a difference in the document points to its
    // row.
    info.ValueName = L"v" + std::to_wstring(value.type);
    info.NewValueType = value.type;
    info.NewValue = value.data;
    add(info);
  }
  RegistryOperationInfo modified;
  // The loop above leaves Operation at its default. This event carries old and new data of the
  // same type, going from 1 to 2.
  modified.Operation = kRegistryModified;
  modified.KeyPath = L"\\REGISTRY\\MACHINE\\SOFTWARE\\X";
  modified.ValueName = L"v4";
  modified.NewValueType = 4;
  modified.NewValue = {2, 0, 0, 0};
  modified.OldValueType = 4;
  modified.OldValue = {1, 0, 0, 0};
  add(modified);
  RegistryOperationInfo renamed;
  renamed.Operation = kRegistryRenamed;
  renamed.KeyPath = L"\\REGISTRY\\MACHINE\\SOFTWARE\\X";
  renamed.PrevKeyPath = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Old";
  renamed.HasPrevKeyPath = true;
  renamed.ValueName = L"v0";
  add(renamed);
  // Operation 4 has no wire value: dropped without a trace, the rest stays.
  RegistryOperationInfo security = renamed;
  // A copy of the rename, so the operation is the only thing that can cause the drop.
  security.Operation = kRegistrySecurityDescriptorModified;
  add(security);
  // A string whose data ends in half a character loses that byte.
  RegistryOperationInfo odd;
  odd.KeyPath = L"\\REGISTRY\\MACHINE\\SOFTWARE\\X";
  odd.ValueName = L"odd";
  odd.NewValueType = 1;
  // Three bytes make one whole UTF-16 unit, 61 00, and a stray 62: the text left is "a".
  odd.NewValue = {0x61, 0x00, 0x62};
  add(odd);
  // A rename from an empty name still names its previous key; an event that
  // names none writes no member even when the text is set.
  RegistryOperationInfo from_empty = renamed;
  from_empty.PrevKeyPath.clear();
  add(from_empty);
  RegistryOperationInfo unflagged = renamed;
  unflagged.HasPrevKeyPath = false;
  add(unflagged);
  // All the events share one batch: 17 are added and 16 remain once the security change is
  // dropped. An event added in between has to be added to the golden document at the same place.
  const auto document = Serialize(batch);
  EXPECT_EQ(GoldenDifference(document, "registry.json"), "") << document;
}

TEST_F(GoldenTest, LogonsAndAWindowsEventWithAnIdAbove32767) {
  AccountLogon::Data admin;
  admin.Administrator = true;
  admin.TargetUserName = L"alice";
  admin.TargetDomainName = L"CORP";
  admin.TargetLogonId = 0x12345;
  admin.SessionId = 2;
  admin.LogonType = 10;
  // A copy that differs only in the administrator flag and the session, so both logons share one
  // logon id.
  AccountLogon::Data user = admin;
  user.Administrator = false;
  user.SessionId = 3;
  auto wel = std::make_shared<WelEvent>();
  // In a signed 16-bit number 40000 would turn into -25536.
  wel->EventId = 40000;
  wel->Xml = "<Event/>";
  const auto document = Serialize({std::make_shared<AccountLogon>(kEventTime, nullptr, admin),
                                   std::make_shared<AccountLogon>(kEventTime, nullptr, user), wel});
  EXPECT_EQ(GoldenDifference(document, "logon_wel.json"), "") << document;
}

TEST_F(GoldenTest, AmsiTextBase64AndInvalidUtf8) {
  // The id goes to the event as well as to the process, so a scan without a process still carries
  // it. An empty optional means the member is absent, which differs from empty content.
  const auto scan = [](std::uint64_t upid, std::optional<std::vector<std::uint8_t>> content,
                       std::optional<std::wstring> type, bool with_process = true) {
    AmsiInfo info{std::move(content), std::move(type)};
    return std::make_shared<AmsiScan>(
        with_process ? MakeProcess(upid, 1, MakeImage(1, L"C:\\ps.exe")) : nullptr, info, upid);
  };
  // The length 3 keeps the zero byte after "MZ". The bytes ff fe are not valid UTF-8, and the
  // literal is split after them because "A" is a hex digit and would be read into the escape. Scan
  // 1204 has content of length zero, whereas 1205 has none. Of the six scans, the last two leave
  // nothing on the wire.
  const auto document = Serialize({
      scan(1201, Bytes("Write-Host \xc3\xa9"), L"text.ps"),
      scan(1202, Bytes(std::string("MZ\0", 3)), L"application/octet", false),
      scan(1203,
           Bytes("\xff\xfe"
                 "A"),
           L"text.ps"),
      scan(1204, std::vector<std::uint8_t>{}, L"text.plain"),
      scan(1205, std::nullopt, L"text.ps"),  // no content: no wire event
      scan(1206, Bytes("x"), std::nullopt),  // no type: none either
  });
  EXPECT_EQ(GoldenDifference(document, "amsi.json"), "") << document;
}

TEST_F(GoldenTest, ThreatEventsWriteTheOptionalMembersByTheirTable) {
  // Several members are set to zero or to empty text rather than left alone, so the golden
  // document settles for each whether such a value is written or left out.
  ThreatDetectRecord detect;
  detect.verdictName = L"EICAR-Test-File";
  auto& object = detect.object;
  object.processingMode = 0xd0000014;
  object.objectType = kThreatObjectFile;
  object.objectName = L"C:\\eicar.com";
  object.recordId = 12345;
  object.databaseTimestamp = 132500000000000000ull;
  object.md5 = "";
  object.sha256 = "abc\xe9";  // narrow digest text, widened as Latin-1
  object.uniquePid = 0;
  object.nativePid = 0;
  object.commandLine = L"";
  object.downloaderUniqueFileId = L"";
  object.downloadUrl = L"http://x";
  detect.network.localNetworkAddress = L"10.0.0.5";
  detect.network.networkProtocol = 0;
  detect.amsiInfo = AmsiInfo{Bytes("x"), L"text.js"};
  ThreatDetectResultRecord result;
  // Assigns only the ThreatRecord part that both types share. It is a copy, so `detect` must be
  // complete by now; the members set next belong to the result alone.
  static_cast<ThreatRecord&>(result) = detect;
  result.threatStatus = 0xd000002a;
  result.untreatedReason = 0xd0000032;
  // Sets far fewer members than `detect`, so the document also shows an event where most optional
  // members were never assigned.
  ThreatDetectRecord sparse;
  sparse.verdictName = L"V";
  sparse.object.processingMode = 0xd0000012;
  sparse.object.objectType = 0x7;
  sparse.object.recordId = 0;
  sparse.object.uniquePid = 0;
  sparse.object.md5 = "";
  sparse.network.networkProtocol = 6;
  sparse.network.attackerNetworkAddress = L"1.2.3.4";
  // The same `detect` goes out as ThreatDetect and as SilentDetect, so any difference between
  // those two entries comes from the event type.
  const auto document = Serialize(
      {std::make_shared<ThreatDetect>(detect), std::make_shared<SilentDetect>(detect),
       std::make_shared<ThreatDetectResult>(result), std::make_shared<SilentDetect>(sparse)});
  EXPECT_EQ(GoldenDifference(document, "threats.json"), "") << document;
}

}  // namespace
}  // namespace VELTA::Messages::OrsaServer::testing
