#include "velta/kill_chain/event_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/esent/test_control.h"
#include "tool/system_audit/image_info_cache.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/tests/golden_dump.h"
#include "velta/kill_chain/tests/writer_fixture.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/messages/ummon_messages.h"

namespace VELTA::kill_chain::testing {
namespace {

namespace msg = VELTA::Messages;
namespace test = platform::esent::test;
using system_audit::caches::image_info_cache;

const char* const kMuiKey =
    "\\REGISTRY\\USER\\.DEFAULT\\Software\\Classes\\Local Settings\\MuiCache\\1\\2";

class WriterTest : public KillChainTest {
 protected:
  void SetUp() override {
    KillChainTest::SetUp();
    cache_ = std::make_shared<image_info_cache>(L"C:\\Cache\\");
  }
  void TearDown() override {
    storage_.reset();
    cache_.reset();
    KillChainTest::TearDown();
  }
  EventStorage& Storage() {
    if (!storage_) storage_ = std::make_unique<EventStorage>(kFolder, 168, cache_);
    return *storage_;
  }
  void Write(std::shared_ptr<telemetry::events::BaseEvent> event) {
    Storage().Write(std::move(event));
  }
  // The database's rows once the storage is gone.
  std::string Dump() {
    storage_.reset();
    return test::DumpDatabaseJson(kPath);
  }

  ProcessPtr Cmd() {
    auto p = std::make_shared<system_audit::runtime_process_info>(
        100, 4097, L"C:\\Windows\\System32\\cmd.exe", L"S-1-5-18", bytes{0xAA}, bytes{0xCC},
        L"cmd /c x", 5000, 77, bytes{}, 12288, 1, 999, 2, 0x100000005ull, 50, 4000, L"C:\\p.exe",
        L"p", bytes{0x01}, 3000, 30, L"C:\\g.exe", L"g", bytes{0x02}, L"C:\\");
    system_audit::image_info image = FileInfo(L"C:\\Windows\\System32\\cmd.exe", {0x11, 0x22});
    image.set_image_hash_md5({0xAA});
    image.set_image_hash_sha256({0xCC});
    p->set_image(image);
    p->set_dynamic_flags(8);
    p->set_is_critical(true);
    return p;
  }
  ProcessPtr Other() { return MakeProcess(200, 8193, L"C:\\x.exe", {0x33}, {0x34}, {0x35}); }
  ProcessPtr Services() {
    return MakeProcess(300, 12289,
                       platform::ExpandEnvironmentStrings(L"%SystemRoot%\\System32\\SERVICES.EXE"),
                       {0x36});
  }
  void CacheCmdImage() {
    system_audit::image_info info = FileInfo(L"C:\\Windows\\System32\\cmd.exe", {0x11, 0x22});
    info.set_pe_type(267);
    info.set_creation_time(std::uint64_t{1});
    info.set_last_write_time(std::uint64_t{2});
    info.set_file_size(3);
    info.set_file_attributes(0x20);
    info.set_vendor_name(L"Vendor");
    info.set_sigflags(4);
    info.set_zone_id(3);
    info.set_modifier_file_name(L"m.exe");
    info.set_execution_count(5);
    info.set_first_exec_time(std::uint64_t{6});
    ASSERT_TRUE(cache_->update(info));
  }
  system_audit::image_info CreatedFile() {
    system_audit::image_info file = FileInfo(L"C:\\f.txt", {0x44});
    file.set_image_hash_md5({0x55});
    file.set_image_hash_sha256({0x66});
    file.set_image_hash_vhs({0x77});
    file.set_file_size(10);
    file.set_product_version(11);
    file.set_file_version(12);
    file.set_product_name(L"PN");
    file.set_vendor_name(L"VN");
    file.set_file_description(L"D");
    file.set_original_file_name(L"O");
    file.set_signer_organization(L"S");
    file.set_product_version_string(L"1.0");
    file.set_file_version_string(L"2.0");
    file.set_signature_time(std::uint64_t{13});
    file.set_sigflags(0x40);
    file.set_creation_time(std::uint64_t{14});
    file.set_last_modify_time(std::uint64_t{15});
    file.set_change_time(std::uint64_t{16});
    file.set_last_write_time(std::uint64_t{17});
    file.set_first_exec_time(std::uint64_t{18});
    file.set_file_attributes(0x20);
    file.set_execution_count(19);
    file.set_modifier_image_hash({0x88});
    file.set_modifier_file_name(L"mod.exe");
    file.set_zone_id(3);
    file.set_sent(true);
    return file;
  }
  std::shared_ptr<msg::WindowsRegistryOperation> Registry(
      std::uint64_t offset, ProcessPtr process, std::int32_t operation, const std::string& key,
      const std::wstring& value, std::uint32_t type, bytes data, std::uint32_t old_type = 0,
      bytes old_data = {}) {
    msg::RegistryOperationInfo info;
    info.Operation = operation;
    info.KeyPath = platform::Utf8ToWide(key);
    info.ValueName = value;
    info.NewValueType = type;
    info.NewValue = std::move(data);
    info.OldValueType = old_type;
    info.OldValue = std::move(old_data);
    return std::make_shared<msg::WindowsRegistryOperation>(EventTime(offset), std::move(process),
                                                           info);
  }

  std::shared_ptr<image_info_cache> cache_;
  std::unique_ptr<EventStorage> storage_;
};

TEST_F(WriterTest, EveryVisitedTypeAndOperationGivesExactlyTheGoldenRows) {
  CacheCmdImage();
  const ProcessPtr cmd = Cmd();
  const ProcessPtr other = Other();
  // Process creation, its image in the cache and not.
  Write(std::make_shared<msg::ProcessCreation>(EventTime(1), cmd, other, nullptr));
  Write(std::make_shared<msg::ProcessCreation>(EventTime(2), other));
  // File changes: created (a named stream), modified, renamed, deleted, unknown.
  ProcessPtr actor = cmd;
  Write(msg::MakeFileChanged(EventTime(3), msg::kFileCreated, 2, 0, actor, CreatedFile()));
  actor = cmd;
  Write(msg::MakeFileChanged(EventTime(4), msg::kFileModified, 0, 0, actor,
                             FileInfo(L"C:\\g.txt", {0x45})));
  actor = cmd;
  Write(msg::MakeFileChanged(EventTime(5), msg::kFileRenamed, 0, 0, actor,
                             FileInfo(L"C:\\new.txt", {0x46}), L"C:\\old.txt"));
  actor = cmd;
  Write(msg::MakeFileChanged(EventTime(6), msg::kFileDeleted, 0, 0, actor,
                             FileInfo(L"C:\\gone.txt", {0x47})));
  actor = cmd;
  Write(msg::MakeFileChanged(EventTime(7), 9, 0, 0, actor, FileInfo(L"C:\\odd.txt", {0x48})));
  // A connection: low 16 bits of the protocol, 8 of the direction, 32 of
  // each counter; the times unchanged.
  msg::NetworkConnectionData connection;
  connection.ipv6 = true;
  connection.protocol = 0x10006;
  connection.direction = 0x102;
  connection.localAddress = L"::1";
  connection.remoteAddress = L"fe80::1";
  connection.localPort = 1234;
  connection.remotePort = 443;
  connection.connectionId = 77;
  connection.inCount = 0x100000003ull;
  connection.outCount = 4;
  connection.inBytes = 5;
  connection.outBytes = 0xFFFFFFFF00000006ull;
  connection.lastUpdate = 1234567;
  connection.lastSend = -7654321;
  Write(std::make_shared<msg::NetworkConnection>(cmd, connection));
  msg::HttpRequestInfo request;
  request.localAddress = L"10.0.0.1";
  request.remoteAddress = L"10.0.0.2";
  request.localPort = 5000;
  request.remotePort = 8080;
  request.method = L"GET";
  request.host = L"H";
  request.path = L"X";
  request.connectionId = 77;
  request.protocol = 6;
  request.referer = L"R";
  request.userAgent = L"UA";
  request.requestId = 9;
  Write(std::make_shared<msg::HttpRequest>(cmd, request));
  msg::HttpResponseInfo response;
  response.connectionId = 77;
  response.contentType = L"text/html";
  response.contentSize = 100;
  response.bodyMd5 = {0xDE, 0xAD};
  response.bodySha256 = {0xBE};
  response.requestId = 9;
  Write(std::make_shared<msg::HttpResponse>(cmd, response));
  // Registry: created and modified are stored, the rest only logged.
  Write(Registry(10, cmd, msg::kRegistryCreated, "\\REGISTRY\\MACHINE\\SOFTWARE\\A", L"V", 4,
                 {1, 0, 0, 0}));
  Write(Registry(11, cmd, msg::kRegistryModified, "\\REGISTRY\\MACHINE\\SOFTWARE\\A", L"", 1,
                 {'a', 0}, 3, {0xFF}));
  for (std::int32_t operation : {1, 3, 4, 7})
    Write(Registry(12, cmd, operation, "\\REGISTRY\\MACHINE\\SOFTWARE\\B", L"W", 4, {1, 0, 0, 0}));
  // The filter: the services program writing LanguageList below MuiCache is
  // dropped; another program, or another value, is stored.
  Write(Registry(16, Services(), msg::kRegistryModified, kMuiKey, L"languagelist", 3, {1}));
  Write(Registry(17, cmd, msg::kRegistryModified, kMuiKey, L"languagelist", 3, {1}));
  Write(Registry(18, Services(), msg::kRegistryModified, kMuiKey, L"Other", 3, {2}));
  // An injection: the row from the injection data alone.
  msg::CodeInjectionInfo injection;
  injection.functionType = 0x103;
  injection.callingProcessId = 101;
  injection.callingThreadId = 102;
  injection.callingUniqueProcessId = 4098;
  injection.callingProcessCreateTime = 555;
  injection.targetProcessId = 201;
  injection.targetUniqueProcessId = 8194;
  injection.targetProcessCreateTime = 666;
  injection.sectionAddress = 4096;
  injection.sectionSize = 8192;
  injection.sectionProtect = 0x40;
  injection.callingSessionId = 1;
  Write(std::make_shared<msg::CodeInjection>(cmd, other, injection));
  // No visit: nothing stored.
  Write(std::make_shared<msg::ProcessExit>(EventTime(20), cmd, 0, 0));

  const auto golden = GoldenRows("writer_rows.json");
  const auto rows = Json(Dump());
  EXPECT_EQ(rows, golden) << rows.serialize() << "\n" << golden.serialize();
  // SQLite itself reads the same rows from a copy of the file.
  const auto copy = drive_c() / "copy.db";
  std::filesystem::copy_file(HostPath(), copy);
  EXPECT_EQ(Query(copy, "SELECT count(*) FROM \"t:registry_table\""),
            std::vector<std::string>{"4"});
  EXPECT_EQ(Query(copy, "SELECT count(*) FROM \"t:file_change_table\""),
            std::vector<std::string>{"2"});
  // The registry texts as SQLite reads them, column by column, in row order.
  std::string columns;
  for (const char* name : {"key", "value", "data", "previous_data"}) {
    const auto id = Query(copy, std::string("SELECT columnid FROM _jet_columns WHERE table_name = "
                                            "'registry_table' AND name = '") +
                                    name + "'");
    ASSERT_EQ(id.size(), 1u) << name;
    columns += (columns.empty() ? "c" : ", c") + id[0];
  }
  const std::string a = "\\REGISTRY\\MACHINE\\SOFTWARE\\A";
  const std::string mui = kMuiKey;
  EXPECT_EQ(Query(copy, "SELECT " + columns + " FROM \"t:registry_table\" ORDER BY _rowid"),
            (std::vector<std::string>{a + "|V|1|NULL", a + "|NULL|a|/w==",
                                      mui + "|languagelist|AQ==|NULL", mui + "|Other|Ag==|NULL"}));

  const std::string b = ", key = \\REGISTRY\\MACHINE\\SOFTWARE\\B";
  // Each record once, as written.
  const std::string records[] = {
      "500 Message accepted: create process, PID = 100, UPID = 4097, cmd = cmd /c x",
      "500 parent: PID = 200, UPID = 8193",
      "400 Extended image attributes are unavailable: PID = 200, UPID = 8193, "
      "image = C:\\x.exe, hash = 33",
      "500 Message accepted: file created, PID = 100, name = C:\\f.txt, "
      "attributes = 0x20",
      "500 Message accepted: file modified, PID = 100, name = C:\\g.txt, "
      "attributes = 0",
      "500 Message accepted: file renamed, PID = 100, name = C:\\new.txt, "
      "ex-name = C:\\old.txt",
      "500 Message skipped: file deleted, PID = 100, name = C:\\gone.txt",
      "500 Message skipped: file operation = 9 unsupported, PID = 100",
      "500 Message accepted: network connection, ID = 77, PID = 100, UPID = "
      "4097, direction = 258, protocol = 65542, destination address = "
      "[fe80::1]:443, source address = [::1]:1234",
      "500 Message accepted: HTTP request, ID = 9, PID = 100, UPID = 4097, "
      "connection ID = 77, method = GET, referrer = R, user-agent = UA, [host = "
      "H, path = X, destination address = 10.0.0.2:8080, source address = "
      "10.0.0.1:5000]",
      "500 Message accepted: HTTP response, request ID = 9, PID = 100, UPID = "
      "4097, connection ID = 77, [content: type = text/html, size = 100, md5 = "
      "dead]",
      "500 Message accepted: registry create, PID = 100, key = "
      "\\REGISTRY\\MACHINE\\SOFTWARE\\A, value = V, data type = 4",
      "500 Message accepted: registry modified, PID = 100, key = "
      "\\REGISTRY\\MACHINE\\SOFTWARE\\A, value = <none>, data type = 1",
      "500 Message skipped: registry deleted, PID = 100" + b,
      "500 Message skipped: registry renamed, PID = 100" + b,
      "500 Message skipped: registry security descriptor modified, PID = 100" + b,
      "500 Message skipped: registry operation = 7 unsupported, PID = 100",
      std::string("500 Message skipped(filtered): registry modified, PID = 300, "
                  "key = ") +
          kMuiKey + ", value = languagelist, data type = 3",
      "500 Message accepted: inject, PID = 100, UPID = 4097, type = 259, "
      "[subject: PID = 200, UPID = 8193]",
      "500 Message discarded: name = VELTA::Messages::ProcessExit",
  };
  for (const auto& record : records) EXPECT_EQ(log().Count(record), 1u) << record;
  EXPECT_EQ(log().Count("Extended image attributes are unavailable"), 1u);
  EXPECT_EQ(log().Count("failed to insert data"), 0u);
}

TEST_F(WriterTest, ADiscardedTypeLogsOnlyWithLevel500On) {
  Write(std::make_shared<msg::ProcessExit>(EventTime(1), Cmd(), 0, 0));
  logging::logger channel = logger();
  channel.set_level(400);
  Write(std::make_shared<msg::ProcessExit>(EventTime(2), Cmd(), 0, 0));
  channel.set_level(500);
  EXPECT_EQ(log().Count("Message discarded: name = VELTA::Messages::ProcessExit"), 1u);
  EXPECT_EQ(Rows<process_start_table>().size(), 0u);
}

TEST_F(WriterTest, AFailedImageInsertStillStoresTheProcessStart) {
  test::FailNextCall("JetUpdate", JET_errDiskIO);
  Write(std::make_shared<msg::ProcessCreation>(EventTime(1), Other()));
  storage_.reset();
  EXPECT_EQ(log().Count("300 ESE: failed to insert data: "), 1u);
  EXPECT_EQ(Rows<process_image_table>().size(), 0u);
  EXPECT_EQ(Rows<process_start_table>().size(), 1u);
}

TEST_F(WriterTest, AnUnpairedSurrogateInAKeyIsStoredAsTheReplacementCharacter) {
  msg::RegistryOperationInfo info;
  info.Operation = msg::kRegistryCreated;
  info.KeyPath = std::wstring(L"\\REGISTRY\\MACHINE\\K") + static_cast<wchar_t>(0xD800) + L"x";
  info.ValueName = L"V";
  Write(std::make_shared<msg::WindowsRegistryOperation>(EventTime(1), Cmd(), info));
  storage_.reset();
  const auto rows = Rows<registry_table>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "\\REGISTRY\\MACHINE\\K\xEF\xBF\xBDx");
}

TEST(RegistryFilter, MatchesThePatternWithoutRecursionWhateverTheKeyLength) {
  const std::wstring services =
      platform::ExpandEnvironmentStrings(L"%SystemRoot%\\system32\\services.exe");
  const std::wstring mui =
      L"\\REGISTRY\\USER\\.DEFAULT\\Software\\Classes\\Local Settings\\MuiCache\\";
  struct Case {
    const char* what;
    std::wstring image;
    std::wstring key;
    std::wstring value;
    bool filtered;
  };
  const Case cases[] = {
      {"two levels below", services, mui + L"a\\b", L"LanguageList", true},
      {"upper-cased program and key", L"C:\\WINDOWS\\SYSTEM32\\SERVICES.EXE",
       L"\\registry\\user\\.default\\software\\classes\\local settings\\muicache\\a\\b",
       L"LANGUAGELIST", true},
      {"deeper", services, mui + L"a\\b\\c\\d", L"LanguageList", true},
      {"one level below", services, mui + L"a", L"LanguageList", false},
      {"another program", L"C:\\Windows\\system32\\svchost.exe", mui + L"a\\b", L"LanguageList",
       false},
      {"another value", services, mui + L"a\\b", L"LanguageLists", false},
      {"another key", services, L"\\REGISTRY\\USER\\S-1-5-18\\MuiCache\\a\\b", L"LanguageList",
       false},
      {"a long key", services,
       mui + std::wstring(100000, L'a') + L"\\" + std::wstring(100000, L'b'), L"LanguageList",
       true},
      {"a long key of one level", services, mui + std::wstring(200000, L'a'), L"LanguageList",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsFilteredRegistryChange(c.image, c.key, c.value), c.filtered) << c.what;
}

}  // namespace
}  // namespace VELTA::kill_chain::testing
