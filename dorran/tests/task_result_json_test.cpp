#include "dorran/task_result_json.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace VELTA::Agents::TaskResultJson {
namespace {

using Ioc = Settings::IocScannerResult;
using Yara = Settings::YaraScannerResult;
using web::json::value;

constexpr std::int64_t kMay1At080309_1234567 = 133590241891234567;
constexpr std::int64_t kMay1At080309_12 = 133590241891200000;

// The golden document, parsed and written again: objects of the library keep
// their members sorted by name, so equal documents give equal texts.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(DORRAN_TEST_DATA) + "/payloads/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return value::parse(text.str()).serialize();
}

template <class R>
std::shared_ptr<R> Make(R record) {
  return std::make_shared<R>(std::move(record));
}

// Every kind, listed in a scrambled order, with network and browser items
// that the document leaves out.
Ioc::IocInfo EveryKind() {
  Ioc::IocInfo r;
  r.Uuid = L"9d0c4a1e-5b7f-4c3a-8e21-0f6a2b9c7d31";
  r.IndicatorIds = {L"indicator-1", L"indicator-2"};
  r.VolumeItems.push_back(Make(Ioc::VolumeItem{L"System", L"C:", L"Fixed"}));
  r.UserItems.push_back(Make(Ioc::UserItem{L"alice"}));
  r.ServiceItems.push_back(
      Make(Ioc::ServiceItem{L"EvilSvc", L"Evil Service", L"C:\\Windows\\evil.dll",
                            L"svchost.exe -k evil", 900, L"Win32", L"Running", L"Auto"}));
  r.ServiceItems.push_back(Make(Ioc::ServiceItem{L"Plain", L"", L"", L"", 0, L"", L"", L""}));
  r.RegistryItems.push_back(Make(
      Ioc::RegistryItem{L"HKLM", L"HKLM\\SOFTWARE\\Run", L"drop", L"C:\\Temp\\drop.exe", 1, 2}));
  r.ProcessItems.push_back(Make(Ioc::ProcessItem{L"drop.exe", L"-q", L"C:\\Temp\\drop.exe", 4242, 4,
                                                 L"alice", L"2024-05-01T08:00:00Z", 77}));
  r.PortItems.push_back(Make(Ioc::PortItem{L"203.0.113.7", 443, L"10.0.0.2", 49152, L"TCP", 4242}));
  r.FileItems.push_back(
      Make(Ioc::FileItem{L"drop.exe", L"C:\\Temp\\drop.exe", L"0123456789abcdef0123456789abcdef",
                         L"ab", 5000000000, 4242, 77, L"yesterday"}));
  r.EventLogItems.push_back(Make(
      Ioc::EventLogItem{4624, L"Security", L"Security", L"CORP\\alice", L"2024-05-01T08:03:09Z"}));
  r.DnsItems.push_back(Make(Ioc::DnsItem{L"evil.example", L"A", L"203.0.113.7", L"evil.example"}));
  r.ArpItems.push_back(Make(Ioc::ArpItem{L"10.0.0.1", L"00-11-22-33-44-55"}));
  r.SystemInfoItem = {L"ws-one", L"CORP", L"Microsoft Windows 10", L"10.0.19045", L"aa-bb"};
  r.Documents = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  r.NetworkItems.push_back(Make(Ioc::NetworkItem{L"evil.example", L"/x", L"agent", 1, 2, L""}));
  r.BrowserHistoryItems.push_back(Make(Ioc::UrlHistoryItem{L"Edge", L"1", L"now", L"u", L"alice"}));
  return r;
}

Yara::Rule Rule(const std::wstring& name, std::vector<std::int64_t> offsets = {}) {
  Yara::Rule rule;
  rule.Name = name;
  rule.Origin = L"rules.yar";
  for (auto offset : offsets) rule.Matches.push_back(Make(Yara::Match{offset, L"data"}));
  return rule;
}

AuxProcesses TwoProcesses() {
  return {Make(Yara::AuxMemory{L"C:\\p1.exe", 4096, L"q-1"}),
          Make(Yara::AuxMemory{L"C:\\p2.exe", 8192, L"q-2"})};
}

Settings::ForensicAutorunPoint Autorun(std::wstring type, std::wstring key) {
  Settings::ForensicAutorunPoint point;
  point.Type = std::move(type);
  point.RegistryKey = std::move(key);
  return point;
}

struct DocumentCase {
  const char* golden;
  std::function<value()> write;
};

TEST(TaskResultJsonTest, DocumentsEqualTheirGoldenFiles) {
  const DocumentCase cases[] = {
      // Kind order, nested DNS data, "serviceDLL" only when set, item 9 by Documents.
      {"ioc_every_kind.json", [] { return IocPayload(EveryKind()); }},
      {"ioc_without_system_information.json",
       [] {
         Ioc::IocInfo r;
         r.Uuid = L"u-2";
         r.IndicatorIds = {L"i"};
         r.UserItems.push_back(Make(Ioc::UserItem{L"bob"}));
         r.SystemInfoItem = {L"ws", L"CORP", L"Windows", L"10", L""};
         r.Documents = {8, 10};
         return IocPayload(r);
       }},
      {"yara_file_scan.json",
       [] {
         return YaraFileScanPayload(
             Rule(L"Rule_A"), {Make(Yara::AuxFile{L"C:\\a.exe", 10, {0x00, 0xFF, 0x10, 0xAB}, {}}),
                               Make(Yara::AuxFile{L"C:\\b.exe", 0, {}, {0xDE, 0xAD, 0xBE, 0xEF}})});
       }},
      {"yara_memory_scan_without_match.json",
       [] { return YaraMemoryScanPayload(Rule(L"Mem_Rule"), TwoProcesses()); }},
      {"yara_memory_scan_first_match.json",
       [] {
         return YaraMemoryScanPayload(Rule(L"Mem_Rule", {0x180000000, 16}), TwoProcesses());
       }},
      {"forensic_autoruns.json",
       [] {
         Settings::RecordList<Settings::ForensicAutorunPoint> list;
         list.push_back(Make(Autorun(L"Run", L"HKLM\\Run")));
         auto full = Autorun(L"Service", L"HKLM\\Services\\Upd");
         full.Name = L"Updater";
         full.CMD = L"upd.exe /s";
         full.AutorunFile = {L"C:\\upd.exe", L"upd.exe", kMay1At080309_1234567, 1, {0x0A, 0x0B},
                             {0xFF},         L"Updater", L"Example CA"};
         list.push_back(Make(full));
         return ForensicAutoruns(list);
       }},
      {"forensic_processes.json",
       [] {
         Settings::RecordList<Settings::ForensicProcess> list;
         list.push_back(Make(Settings::ForensicProcess{
             L"C:\\x.exe", L"", L"", 7, 1, 0x0123456789ABCDEFull, 2, 0, {}, {}}));
         list.push_back(Make(Settings::ForensicProcess{
             L"C:\\y.exe", L"y.exe", L"-v", 0xFFFFFFFFu, 0, 0, 0, kMay1At080309_12, {1}, {2}}));
         return ForensicProcesses(list);
       }},
      {"forensic_files_all_failed.json",
       [] {
         Settings::RecordList<Settings::ForensicFile> list;
         list.push_back(
             Make(Settings::ForensicFile{L"C:\\locked.sys", L"locked.sys", 9, 1, 2, 3, 32}));
         list.push_back(Make(Settings::ForensicFile{L"C:\\gone.txt", L"gone.txt", 0, 0, 0, 0, 2}));
         return ForensicFiles(list);
       }},
      {"forensic_files.json",
       [] {
         Settings::RecordList<Settings::ForensicFile> list;
         list.push_back(Make(
             Settings::ForensicFile{L"C:\\a.txt", L"a.txt", 12, 32, kMay1At080309_1234567, 0, 0}));
         list.push_back(Make(Settings::ForensicFile{L"C:\\b.txt", L"b.txt", 1, 1, 1, 1, 5}));
         return ForensicFiles(list);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    EXPECT_EQ(c.write().serialize(), Golden(c.golden));
  }
}

TEST(TaskResultJsonTest, EmptyListsGiveEmptyArraysAndNoErrorFiles) {
  EXPECT_EQ(ForensicFiles({}).serialize(), R"({"files":[]})");
  EXPECT_EQ(ForensicProcesses({}).serialize(), R"({"processes":[]})");
  EXPECT_EQ(ForensicAutoruns({}).serialize(), R"({"autoruns":[]})");
  EXPECT_EQ(IocFoundItems(Ioc::IocInfo{}).serialize(), "[]");
}

TEST(TaskResultJsonTest, TextFormsOfTimesDigestsAndEndpoints) {
  struct TimeCase {
    std::uint64_t file_time;
    const wchar_t* text;
  };
  const TimeCase times[] = {
      {0, L"1601-01-01T00:00:00.000000000Z"},
      {1, L"1601-01-01T00:00:00.000000100Z"},
      {kMay1At080309_1234567, L"2024-05-01T08:03:09.123456700Z"},
      {kMay1At080309_12, L"2024-05-01T08:03:09.120000000Z"},
  };
  for (const auto& t : times) EXPECT_EQ(FileTimeText(t.file_time), t.text) << t.file_time;
  EXPECT_EQ(DigestText({}), L"");
  EXPECT_EQ(DigestText({0x00, 0x0f, 0xA0, 0xff}), L"000fa0ff");
  EXPECT_EQ(Endpoint(L"10.0.0.1", 0), L"10.0.0.1:0");
  EXPECT_EQ(Endpoint(L"::1", 65535), L"::1:65535");
}

}  // namespace
}  // namespace VELTA::Agents::TaskResultJson
