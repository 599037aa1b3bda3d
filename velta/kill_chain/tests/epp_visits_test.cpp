/*
 * Checks how endpoint messages become table rows, from the small converters for hex text, SIDs,
 * file ids and addresses up to whole messages. The converter tests call their functions directly,
 * with OpenSSL and Python as independent references. The writer tests fill a record with distinct
 * values, write it through the storage, close the storage and compare complete rows, so a value
 * taken from the wrong field shows. Skipped messages leave no row and are checked through the
 * captured log. The last test compares a dump of the whole database with a golden file.
 */
#include "velta/kill_chain/epp_visits.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/testing/child_process.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "velta/kill_chain/tests/fixture.h"
#include "velta/kill_chain/tests/golden_dump.h"
#include "velta/messages/hx_messages.h"

namespace VELTA::kill_chain::testing {
namespace {

namespace msg = VELTA::Messages;
using bytes = std::vector<std::uint8_t>;

// The high half of each byte comes first and leading zeros are kept, so 0x0F gives "0f". Python's
// fromhex relies on two digits per byte.
std::string Hex(const bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (auto c : b) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// Computes the expected file id with OpenSSL directly, without the function under test.
bytes Sha256OfUtf16(const std::wstring& text) {
  const bytes data = platform::Utf16LeEncode(text);
  bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

// Text is converted whole or not at all: "12 g4" gives no bytes, not the 0x12 it starts with. An
// empty result therefore stands for both empty and malformed text.
TEST(EppHexBytes, ReadsRawHexAndRefusesAnythingElse) {
  const std::pair<std::string, bytes> cases[] = {
      {"00ff10", {0x00, 0xFF, 0x10}},
      {"ABcd", {0xAB, 0xCD}},
      {"", {}},
      {"abc", {}},
      {"zz", {}},
      {"12 g4", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(EppHexBytes(text), expected) << text;
}

// A binary SID has a revision byte, a count byte, six authority bytes and four little-endian bytes
// for each counted part. Here the count is 2, so 8 + 2 * 4 = 16 bytes are needed, and the parts 21
// and 1 give "S-1-5-21-1". One byte fewer or more must give empty text.
TEST(EppSidText, ConvertsOnlyASidWhoseLengthAgreesWithItsCount) {
  // S-1-5-21-1-2 in the binary layout.
  const bytes sid = {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0};
  bytes longer = sid;
  longer.push_back(0);
  bytes revision2 = sid;
  revision2[0] = 2;
  // The length does agree with the count, 8 + 16 * 4 = 72 bytes, so the case can fail only on the
  // count itself: a SID holds at most 15 parts.
  bytes too_many = {1, 16, 0, 0, 0, 0, 0, 5};
  too_many.resize(8 + 64);
  const std::pair<bytes, std::string> cases[] = {
      {sid, "S-1-5-21-1"},
      {{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}, "S-1-5-18"},
      {bytes(sid.begin(), sid.end() - 1), ""},
      {longer, ""},
      {revision2, ""},
      {too_many, ""},
      {{1}, ""},
      {{}, ""},
  };
  for (const auto& [binary, text] : cases) EXPECT_EQ(EppSidText(binary), text) << binary.size();
}

// The empty path has an id as well, the hash of no bytes. The last path holds U+1F600, which
// UTF-16 stores as the surrogate pair D83D DE00, so hashing the wide characters as they lie in
// memory would not do where they are 32 bits wide.
TEST(MakeEppFileId, IsTheSha256OfTheUtf16Path) {
  for (const std::wstring path : {L"C:\\a.txt", L"", L"C:\\\u00E4\U0001F600"}) {
    EXPECT_EQ(MakeEppFileId(path), Sha256OfUtf16(path));
  }
}

// Python's ipaddress module formats the same bytes.
TEST(EppAddressText, MatchesPythonsIpaddressTexts) {
  // The shapes that shorten differently: all zeros, one long zero run, two zero runs of equal
  // length of which only one may become "::", an IPv4-mapped address, and one with no zero group
  // to shorten.
  const bytes v6[] = {
      bytes(16, 0),
      {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 2},
      {0x20, 0x01, 0x0D, 0xB8, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4},
  };
  const std::uint32_t v4[] = {0, 0x0100007F, 0xFFFFFFFF, 0x0201A8C0};
  // The child answers one line for each hex line and tells the families apart by length, 16 bytes
  // for IPv6. Mapped addresses are put together in the script to get the dotted form, such as
  // ::ffff:192.168.1.2. Without the flush Python would hold its output back in the pipe and
  // ReadLine would wait in vain.
  platform::testing::ChildProcess python(
      {"/usr/bin/python3", "-c",
       "import ipaddress,sys\n"
       "for l in sys.stdin:\n"
       " b=bytes.fromhex(l.strip())\n"
       " a=ipaddress.IPv6Address(b) if len(b)==16 else ipaddress.IPv4Address(b)\n"
       " m=getattr(a,'ipv4_mapped',None)\n"
       " print('::ffff:'+str(m) if m else str(a), flush=True)\n"});
  // Ends the test here if the child did not start, before anything waits for its answers.
  ASSERT_NE(python.pid(), -1);
  for (const bytes& address : v6) {
    ASSERT_TRUE(python.Send(Hex(address)));
    EXPECT_EQ(python.ReadLine(std::chrono::seconds(20)), EppIpv6Text(address)) << Hex(address);
  }
  for (std::uint32_t address : v4) {
    // Shifting out the lowest byte first gives the same bytes on any host: 0x0100007F is sent as
    // "7f000001".
    const bytes memory = {
        static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
    ASSERT_TRUE(python.Send(Hex(memory)));
    EXPECT_EQ(python.ReadLine(std::chrono::seconds(20)), EppIpv4Text(address)) << address;
  }
  python.Stop();
}

// Missing bytes count as zero and bytes after the sixteenth are ignored, so the property's length
// cannot lead to a read outside it.
TEST(EppAddressText, ShortAndLongIpv6PropertiesAreBoundedTo16Bytes) {
  EXPECT_EQ(EppIpv6Text({}), "::");
  EXPECT_EQ(EppIpv6Text({0xFE, 0x80}), "fe80::");
  bytes longer(16, 0);
  longer[15] = 1;
  longer.insert(longer.end(), {0xAA, 0xBB, 0xCC});
  EXPECT_EQ(EppIpv6Text(longer), "::1");
}

// Adds typed writing to the open storage of the base fixture.
class EppWriterTest : public OpenStorageTest {
 protected:
  // Only the message type M is named at the call; the record type R is deduced from the argument.
  template <class M, class R>
  void Write(R record) {
    storage_->Write(std::make_shared<M>(std::move(record)));
  }
  // The rows of one table once the storage is closed.
  template <class T>
  std::vector<T> Stored() {
    // The reset comes first because the rows are read from the closed database; nothing can be
    // written through storage_ afterwards.
    storage_.reset();
    return Rows<T>();
  }
};

// Name, size and hashes differ between the plain and the target fields, so a row shows which set
// it was built from.
msg::HXFileOperationRecord FileOperation(std::uint32_t type) {
  msg::HXFileOperationRecord m;
  // Differs from kNow, so a row's timestamp shows that the operation's own time was used.
  m.operationTime = kNow + 7;
  m.processId = 12;
  m.uniqueProcessId = 4096;
  m.operationType = type;
  m.fileName = L"C:\\old.txt";
  m.fileSize = 10;
  m.md5 = "00112233445566778899aabbccddeeff";
  // Not hexadecimal on purpose; the target's hash is valid and stands for 32 bytes of 0xAA.
  m.sha256 = "zz";
  m.creationTime = 5;
  m.changeTime = 6;
  m.targetFileName = L"C:\\new.txt";
  m.targetFileSize = 20;
  m.targetMd5 = "ffeeddccbbaa99887766554433221100";
  m.targetSha256 = std::string(64, 'a');
  return m;
}

// The records of the tests below: one event of each kind, with values every
// stored column shows.
msg::HXProcessCreateRecord ProcessCreate() {
  // PIDs and UPIDs differ for the process and its parent, so no column can pass with a neighbour's
  // value.
  msg::HXProcessCreateRecord m;
  m.processId = 40;
  m.uniqueProcessId = 400;
  m.parentProcessId = 4;
  m.uniqueParentProcessId = 44;
  m.startTime = 123;
  m.commandLine = L"app.exe /x";
  m.sessionId = 2;
  m.logonSessionId = 0x3E7;
  m.integrityLevel = 0x2000;
  m.userSID = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  m.fileName = L"C:\\app.exe";
  m.md5 = "0102";
  m.sha256 = "0304";
  m.fileSize = 99;
  m.creationTime = 7;
  m.modificationTime = 8;
  m.trustedStatus = 0xD0000069;
  return m;
}

// IPv4 source, IPv6 destination.
msg::HXConnectionOperationRecord Connection() {
  msg::HXConnectionOperationRecord m;
  m.requestTime = kNow + 1;
  m.processId = 5;
  m.uniqueProcessId = 50;
  // The high part is set on purpose: the log prints the full 65542, while the row is expected to
  // hold 6.
  m.protocol = 0x10006;
  m.sourceIpVersion = 4;
  m.sourceIPv4 = 0x0100007F;
  m.sourcePort = 5000;
  m.destinationIpVersion = 6;
  m.destinationIPv6 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Filled in although the destination version says 6, so the stored row tells which of the two
  // forms was chosen.
  m.destinationIPv4 = 0x0201A8C0;
  m.destinationPort = 443;
  return m;
}

// An unnamed DWORD 1 under key K; the operation is the caller's.
msg::HXRegistryOperationRecord Registry() {
  msg::HXRegistryOperationRecord r;
  r.operationTime = kNow + 2;
  r.processId = 6;
  r.uniqueProcessId = 60;
  r.regKeyPath = L"\\REGISTRY\\MACHINE\\SOFTWARE\\K";
  // Type 4 is a DWORD, whose four little-endian bytes 1, 0, 0, 0 are the number 1.
  r.newValueType = 4;
  r.newValue = {1, 0, 0, 0};
  return r;
}

msg::HXCodeInjectRecord Inject() {
  msg::HXCodeInjectRecord i;
  i.operationTime = kNow + 3;
  i.callingProcessId = 7;
  i.callingUniqueProcessId = 70;
  i.callingSessionId = 1;
  i.callingProcessCreateTime = 11;
  // 0x102 is 258, which the log shows in full; the row is expected to hold 2.
  i.injectionType = 0x102;
  i.targetProcessId = 8;
  i.targetUniqueProcessId = 80;
  i.targetProcessCreateTime = 12;
  return i;
}

msg::HXURLRequestRecord UrlRequest() {
  msg::HXURLRequestRecord u;
  u.requestTime = kNow + 4;
  u.processId = 9;
  u.uniqueProcessId = 90;
  u.url = L"http://example.test/a";
  u.referrer = L"http://ref.test/";
  u.userAgent = L"UA";
  u.method = L"GET";
  // Size and hashes describe the payload and end up in the response row, not in the request row.
  u.fileSize = 321;
  u.md5 = "aabb";
  u.sha256 = "ccdd";
  return u;
}

TEST_F(EppWriterTest, ARenameStoresOneChangeOfTheTarget) {
  Write<msg::HXFileOperation>(FileOperation(2));
  storage_.reset();
  const auto changes = Rows<file_change_table>();
  ASSERT_EQ(changes.size(), 1u);
  file_change_table expected;
  expected.timestamp = kNow + 7;
  expected.upid = 4096;
  // The message's type 2 is stored as change code 3; the two numberings are not the same.
  expected.change = 3;
  expected.name = "C:\\new.txt";
  // The id is hashed from the new name, so later events on the renamed file share it.
  expected.unique_id = Sha256OfUtf16(L"C:\\new.txt");
  expected.md5 = EppHexBytes("ffeeddccbbaa99887766554433221100");
  expected.sha256 = bytes(32, 0xAA);
  expected.size = 20;
  // The record has no separate times for the target, so creation and change time are used for it;
  // the change time 6 lands in last_write_time.
  expected.creation_time = 5;
  expected.last_write_time = 6;
  // Whole rows are compared, so columns not assigned above must have kept their defaults.
  EXPECT_EQ(changes[0], expected);
  EXPECT_TRUE(Rows<file_rename_table>().empty());
  EXPECT_EQ(log().Count("Message accepted: [EPP] file renamed, PID = 12, name = C:\\new.txt, "
                        "ex-name = C:\\old.txt"),
            1u);
}

TEST_F(EppWriterTest, ACreatedFileStoresAnOwnerlessAttributesRowFirst) {
  Write<msg::HXFileOperation>(FileOperation(1));
  // These three operations must be logged and store nothing.
  for (std::uint32_t skipped : {0u, 3u, 9u}) Write<msg::HXFileOperation>(FileOperation(skipped));
  // The owner row is inserted before the change row.
  std::vector<std::string> inserts;
  for (const auto& line : log().lines()) {
    if (line.find("ESE: record inserted, table = ") != std::string::npos) inserts.push_back(line);
  }
  // The exact list also proves that the three skipped operations inserted no row of any kind.
  EXPECT_EQ(inserts,
            (std::vector<std::string>{"500 ESE: record inserted, table = file_attributes_table",
                                      "500 ESE: record inserted, table = file_change_table"}));
  storage_.reset();
  const auto owners = Rows<file_attributes_table>();
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].timestamp, kNow + 7);
  EXPECT_EQ(owners[0].upid, 4096u);
  // The record carries no owner, yet the row is written with the name left empty.
  EXPECT_EQ(owners[0].owner, "");
  const auto changes = Rows<file_change_table>();
  ASSERT_EQ(changes.size(), 1u);
  // Creation keeps its code 1 and is built from the plain fields; the target fields, though filled
  // in, are ignored.
  EXPECT_EQ(changes[0].change, 1);
  EXPECT_EQ(changes[0].name, "C:\\old.txt");
  EXPECT_EQ(changes[0].unique_id, Sha256OfUtf16(L"C:\\old.txt"));
  // 32 hexadecimal digits make 16 bytes.
  EXPECT_EQ(changes[0].md5.size(), 16u);
  // "zz" is no hexadecimal text.
  EXPECT_TRUE(changes[0].sha256.empty());
  for (const char* line : {"Message skipped: [EPP] file changed, PID = 12, name = C:\\old.txt",
                           "Message skipped: [EPP] file deleted, PID = 12, name = C:\\old.txt",
                           "Message skipped: [EPP] file operation = 9 unsupported, PID = 12"}) {
    EXPECT_EQ(log().Count(line), 1u) << line;
  }
}

// Three creations with UPIDs 400, 401 and 402 cover the signature flags: status 0xD0000069 gives
// 0x40, 0xD0000068 gives 0x4 and the unlisted 7 gives none.
TEST_F(EppWriterTest, ProcessCreationStoresTheImageAndTheStart) {
  msg::HXProcessCreateRecord m = ProcessCreate();
  Write<msg::HXProcessCreate>(m);
  m.uniqueProcessId = 401;
  m.trustedStatus = 0xD0000068;
  m.ownerSID = {1, 1, 0, 0, 0, 0, 0, 5, 19, 0, 0, 0};
  // A damaged user SID is stored as no user.
  m.userSID = {1, 3, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // The count byte 3 calls for 8 + 3 * 4 = 20 bytes but the array has 12, so the conversion yields
  // empty text and the row is still stored.
  Write<msg::HXProcessCreate>(m);
  m.uniqueProcessId = 402;
  m.trustedStatus = 7;
  Write<msg::HXProcessCreate>(m);
  storage_.reset();
  const auto images = Rows<process_image_table>();
  ASSERT_EQ(images.size(), 3u);
  process_image_table image;
  // The record has no operation time, so the row carries kNow; the start time 123 goes to a column
  // of its own.
  image.timestamp = kNow;
  image.upid = 400;
  image.name = "C:\\app.exe";
  image.md5 = {1, 2};
  image.sha256 = {3, 4};
  image.created = 7;
  image.modified = 8;
  image.size = 99;
  image.signature_flags = 0x40;
  EXPECT_EQ(images[0], image);
  EXPECT_EQ(images[1].signature_flags, 0x4u);
  // The owner SID goes to the image row, the user SID to the start row.
  EXPECT_EQ(images[1].owner, "S-1-5-19");
  EXPECT_EQ(images[2].signature_flags, 0u);
  const auto starts = Rows<process_start_table>();
  ASSERT_EQ(starts.size(), 3u);
  process_start_table start;
  start.timestamp = kNow;
  start.pid = 40;
  start.upid = 400;
  start.user = "S-1-5-18";
  start.command_line = "app.exe /x";
  start.start_time = 123;
  start.integrity_level = 0x2000;
  start.terminal_session_id = 2;
  start.logon_session_id = 0x3E7;
  start.parent_pid = 4;
  start.parent_upid = 44;
  EXPECT_EQ(starts[0], start);
  EXPECT_EQ(starts[1].user, "");
  EXPECT_EQ(log().Count("Message accepted: [EPP] create process, PID = 40, UPID = 400, "
                        "cmd = app.exe /x"),
            1u);
  // All three messages reuse the same parent fields.
  EXPECT_EQ(log().Count("parent: PID = 4, UPID = 44"), 3u);
}

// The destination version stays 6 throughout. With source version 4 the row still takes the IPv4
// destination, and only the switch of the source to 6 brings in both IPv6 addresses.
TEST_F(EppWriterTest, ConnectionsTakeBothAddressFormsFromTheSourceVersion) {
  msg::HXConnectionOperationRecord m = Connection();
  Write<msg::HXConnectionOperation>(m);
  m.sourceIpVersion = 6;
  m.sourceIPv6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Write<msg::HXConnectionOperation>(m);
  storage_.reset();
  const auto rows = Rows<network_connection_table>();
  ASSERT_EQ(rows.size(), 2u);
  network_connection_table v4;
  v4.timestamp = kNow + 1;
  v4.upid = 50;
  v4.protocol = 6;
  v4.local_address = "127.0.0.1";
  v4.remote_address = "192.168.1.2";
  v4.local_port = 5000;
  v4.remote_port = 443;
  EXPECT_EQ(rows[0], v4);
  // Copied from the first row, so protocol, ports, UPID and time must be the same for both
  // versions.
  network_connection_table v6 = v4;
  v6.ipv6 = true;
  v6.local_address = "::1";
  v6.remote_address = "fe80::1";
  EXPECT_EQ(rows[1], v6);
  EXPECT_EQ(log().Count("Message accepted: [EPP] connection, PID = 5, UPID = 50, protocol = "
                        "65542, IP version = 4"),
            1u);
  EXPECT_EQ(log().Count("local address = 127.0.0.1:5000, remote address = 192.168.1.2:443"), 1u);
  // IPv6 addresses are put in brackets so that the port can be told from the last group.
  EXPECT_EQ(log().Count("local address = [::1]:5000, remote address = [fe80::1]:443"), 1u);
}

TEST_F(EppWriterTest, WithoutInetNtopTheAddressesComeFromWsaAddressToString) {
  // With this export hidden the converters must take the fallback; removing the fallback's export
  // as well leaves just the placeholder text.
  platform::module_testing::SetExportHidden(L"ws2_32.dll", "inet_ntop", true);
  const std::string v6 = EppIpv6Text({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const std::string v4 = EppIpv4Text(0x0100007F);
  platform::module_testing::RemoveExport(L"ws2_32.dll", "WSAAddressToStringA");
  const std::string none = EppIpv4Text(0x0100007F);
  // The module state is restored before the checks, so a failed expectation cannot leave later
  // tests without the exports.
  platform::module_testing::ResetModules();
  EXPECT_EQ(v6, "fe80::1");
  EXPECT_EQ(v4, "127.0.0.1");
  EXPECT_EQ(none, "<invalid IPv4>");
}

TEST_F(EppWriterTest, RegistryCodesInjectionsAndUrlRequests) {
  msg::HXRegistryOperationRecord r = Registry();
  // Five codes are written and two rows result; the log lines below account for the other three,
  // of which 9 is the unsupported one.
  for (std::uint16_t operation : {1, 0, 2, 3, 9}) {
    r.operationType = operation;
    Write<msg::HXRegistryOperation>(r);
  }
  Write<msg::HXCodeInject>(Inject());
  Write<msg::HXURLRequest>(UrlRequest());
  storage_.reset();

  const auto registry = Rows<registry_table>();
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry[0].operation, 0);
  EXPECT_EQ(registry[1].operation, 2);
  // The value is stored as text next to its type, which is what a later read needs to rebuild it.
  EXPECT_EQ(registry[0].data, "1");
  EXPECT_EQ(registry[0].data_type, 4);
  EXPECT_EQ(registry[0].previous_data, "");
  EXPECT_EQ(log().Count("Message accepted: [EPP] registry created, PID = 6, key = "
                        "\\REGISTRY\\MACHINE\\SOFTWARE\\K, value = <none>, data type = 4"),
            1u);
  EXPECT_EQ(log().Count("Message skipped: [EPP] registry renamed, PID = 6"), 1u);
  EXPECT_EQ(log().Count("Message skipped: [EPP] registry deleted, PID = 6"), 1u);
  EXPECT_EQ(log().Count("Message skipped: [EPP] registry operation = 9 unsupported, PID = 6"), 1u);

  const auto injections = Rows<inject_table>();
  ASSERT_EQ(injections.size(), 1u);
  inject_table injection;
  injection.timestamp = kNow + 3;
  injection.terminal_session_id = 1;
  // The calling process fills the plain columns and the target the subject columns; 0x102 has
  // become 2.
  injection.injection_type = 2;
  injection.pid = 7;
  injection.upid = 70;
  injection.start_time = 11;
  injection.subject_pid = 8;
  injection.subject_upid = 80;
  injection.subject_start_time = 12;
  EXPECT_EQ(injections[0], injection);
  EXPECT_EQ(log().Count("Message accepted: [EPP] code inject, PID = 7, UPID = 70, type = 258, "
                        "[subject: PID = 8, UPID = 80]"),
            1u);

  const auto requests = Rows<http_request_table>();
  const auto responses = Rows<http_response_table>();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(responses.size(), 1u);
  // One message yields two rows. The request takes kNow as its id and the response repeats it,
  // which is the only link between them.
  EXPECT_EQ(requests[0].id, kNow);
  EXPECT_EQ(responses[0].request_id, requests[0].id);
  EXPECT_EQ(requests[0].url, "http://example.test/a");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].referrer, "http://ref.test/");
  EXPECT_EQ(requests[0].user_agent, "UA");
  EXPECT_EQ(responses[0].content_size, 321u);
  EXPECT_EQ(responses[0].content_md5, (bytes{0xAA, 0xBB}));
  EXPECT_EQ(responses[0].content_sha256, (bytes{0xCC, 0xDD}));
  EXPECT_EQ(
      log().Count("Message accepted: [EPP] URL request/response, ID = " + std::to_string(kNow) +
                  ", PID = 9, URL = http://example.test/a, [payload: md5 = aabb, size = 321]"),
      1u);
}

// One event of each stored kind, read back by the ESENT substitute's own dump
// rather than through the table wrapper: every column of every row. The
// threat action column is a signed 32-bit ESENT long, so 0xD0000003 reads
// back as -805306365.
TEST_F(EppWriterTest, EveryStoredKindGivesExactlyTheGoldenRows) {
  Write<msg::HXFileOperation>(FileOperation(1));
  auto rename = FileOperation(2);
  // One later than the creation above, so the two change rows can be told apart by time.
  rename.operationTime = kNow + 8;
  Write<msg::HXFileOperation>(rename);

  msg::HXProcessCreateRecord p = ProcessCreate();
  // Fills the owner column, which would otherwise be empty in the golden rows.
  p.ownerSID = {1, 1, 0, 0, 0, 0, 0, 5, 19, 0, 0, 0};
  Write<msg::HXProcessCreate>(p);
  Write<msg::HXConnectionOperation>(Connection());
  msg::HXRegistryOperationRecord r = Registry();
  r.operationType = 1;
  Write<msg::HXRegistryOperation>(r);
  r.operationTime = kNow + 6;
  r.operationType = 0;
  r.regValueName = L"V";
  r.newValueType = 1;
  // Type 1 is a string: the two bytes are the UTF-16 letter "a" with no terminating null after it.
  r.newValue = {'a', 0};
  Write<msg::HXRegistryOperation>(r);
  Write<msg::HXCodeInject>(Inject());
  Write<msg::HXURLRequest>(UrlRequest());

  msg::ThreatProcessingRecord t;
  t.verdictName = L"EICAR";
  t.detectTechnology = 0xD000005F;
  t.threatId = msg::ThreatId{0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0xCD, 0xAB,
                             0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  t.object.objectName = L"C:\\eicar.com";
  // Wider than the 32-bit column, so the golden row holds only the low half.
  t.objectAction = 0x1D0000003ull;
  Write<msg::ThreatProcessing>(t);

  // The dump reads the database file itself, so the storage has to be closed first.
  storage_.reset();
  const auto rows = Json(platform::esent::test::DumpDatabaseJson(kPath));
  const auto golden = GoldenRows("epp_rows.json");
  // Both sides are printed in full, so a mismatch can be compared directly from the test's output.
  EXPECT_EQ(rows, golden) << rows.serialize() << "\n" << golden.serialize();
}

}  // namespace
}  // namespace VELTA::kill_chain::testing
