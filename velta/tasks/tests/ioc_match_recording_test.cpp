// Completed matches become result entries: every matched host item read into
// the record of its kind, entries of one document merged, the pending list
// cleared of matched documents and the unmatched ones appended on a cancel.
#include "velta/tasks/ioc_match_recording.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/tasks/ioc_result.h"
#include "tool/system_audit/ioc/terms/file_item.h"
#include "tool/system_audit/ioc/terms/process_item.h"
#include "tool/system_audit/ioc/terms/system_info_item.h"
#include "tool/system_audit/ioc/terms/url_history_item.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/tasks/tests/task_log_capture.h"

namespace VELTA::BL {
namespace {

namespace terms = system_audit::ioc::terms;
using Settings::IocScannerResult;

// A nested term of a kind no record stands for.
class SectionTerm : public system_audit::ioc::term {
 public:
  std::wstring name() const override { return L"ProcessItem/SectionList/MemorySection"; }
  system_audit::ioc::term_value attribute(const std::wstring&) const override {
    system_audit::ioc::throw_unknown_attribute();
  }
  bool exists(const std::wstring&) const override { return false; }
};

std::shared_ptr<system_audit::ioc::term> Process(std::uint32_t pid) {
  auto info = std::make_shared<system_audit::runtime_process_info>(
      pid, 7000 + pid, L"C:\\Temp\\x.exe", L"", std::vector<std::uint8_t>{},
      std::vector<std::uint8_t>{}, L"x.exe -run", 133000000000000000ull, 0,
      std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 4, 4, L"C:\\Windows\\explorer.exe", L"",
      std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
  return std::make_shared<terms::process_item>(info, false, false, false, false);
}

std::shared_ptr<system_audit::ioc::term> File() {
  system_audit::file_event_record record;
  record.path = L"C:\\Temp\\x.exe";
  record.size = 4096;
  record.creation_time = (1700000000ull + 11644473600ull) * 10000000ull;
  record.md5 = std::vector<std::uint8_t>(16, 0xAB);
  record.sha256 = std::vector<std::uint8_t>(32, 0xCD);
  record.pid = 9;
  record.upid = 99;
  return std::make_shared<terms::file_item>(record);
}

std::shared_ptr<system_audit::ioc::term> SystemInfo(const wchar_t* host) {
  system_audit::system_info info;
  info.host_name = host;
  info.domain = L"WORKGROUP";
  info.os = L"Microsoft Windows 10";
  info.build_number = 19045;
  return std::make_shared<terms::system_info_item>(info);
}

HuntProgress Completed(const wchar_t* uuid, std::set<std::wstring> ids,
                       std::vector<std::shared_ptr<system_audit::ioc::term>> terms) {
  HuntProgress record;
  record.uuid = uuid;
  record.name = std::wstring(L"document ") + uuid;
  record.match.state = 3;
  record.match.set = std::move(ids);
  for (auto& t : terms) record.match.list.push_back(t);
  return record;
}

class IocMatchRecordingTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    TakeTaskChannel();
  }
};

// One document matched first through a process, later through a file (ids b,
// a then a, c), and a second document with a nested term no record stands
// for: two entries; the first has one process and one file record,
// documents 4 and 6 and ids a, b, c; both uuids leave the pending list.
TEST_F(IocMatchRecordingTest, ADocumentMatchedTwiceGivesOneMergedEntry) {
  IocScannerResult result;
  PendingHunts pending{L"u1", L"u0", L"u2", L"u1"};
  logging::testing::ScopedCapture capture("task");
  RecordMatches({Completed(L"u1", {L"b", L"a"}, {Process(42)}),
                 Completed(L"u2", {L"z"}, {std::make_shared<SectionTerm>()})},
                result, pending);
  RecordMatch(Completed(L"u1", {L"a", L"c"}, {File()}), result, pending);

  EXPECT_EQ(pending, (PendingHunts{L"u0"}));
  ASSERT_EQ(result.Results.size(), 2u);
  const auto& first = *result.Results[0];
  EXPECT_EQ(first.Uuid, L"u1");
  EXPECT_EQ(first.Name, L"document u1");
  EXPECT_TRUE(first.Matched);
  EXPECT_EQ(first.IndicatorIds, (std::vector<std::wstring>{L"a", L"b", L"c"}));
  EXPECT_EQ(first.Documents, (std::vector<std::int32_t>{4, 6}));
  ASSERT_EQ(first.ProcessItems.size(), 1u);
  const auto& process = *first.ProcessItems[0];
  EXPECT_EQ(process.Name, L"x.exe");
  EXPECT_EQ(process.Path, L"C:\\Temp\\");  // the term's path is the folder
  EXPECT_EQ(process.Arguments, L"x.exe -run");
  EXPECT_EQ(process.Pid, 42u);
  EXPECT_EQ(process.UPid, 7042u);
  EXPECT_EQ(process.ParentPid, 4u);
  ASSERT_EQ(first.FileItems.size(), 1u);
  const auto& file = *first.FileItems[0];
  EXPECT_EQ(file.Name, L"x.exe");
  EXPECT_EQ(file.Path, L"C:\\Temp\\x.exe");
  EXPECT_EQ(file.Md5, L"abababababababababababababababab");
  std::wstring sha256;
  for (int i = 0; i < 32; ++i) sha256 += L"cd";
  EXPECT_EQ(file.Sha256, sha256);
  EXPECT_EQ(file.SizeInBytes, 4096u);
  EXPECT_EQ(file.Created, L"2023-11-14T22:13:20Z");
  EXPECT_EQ(file.Pid, 9u);
  EXPECT_EQ(file.UPid, 99u);

  const auto& second = *result.Results[1];
  EXPECT_EQ(second.Uuid, L"u2");
  EXPECT_TRUE(second.Matched);
  EXPECT_TRUE(second.Documents.empty());
  EXPECT_EQ(capture->Count("300 IoC: skipped: unknown/unsupported document."), 1u);
  EXPECT_EQ(capture->Count("500 IoC: indicators = a, b"), 1u);
  EXPECT_EQ(capture->Count("500 IoC: document = ProcessItem/SectionList/MemorySection"), 1u);
  EXPECT_EQ(capture->Count("500 IoC: attribute = FileItem/SizeInBytes, value = 4096"), 1u);
}

// The system information of the later match replaces the earlier one; the
// browser record's visit is stored as date-time text.
TEST_F(IocMatchRecordingTest, TheLaterSystemInformationReplacesTheEarlier) {
  IocScannerResult result;
  PendingHunts pending;
  const system_audit::url_history_record visit{"Mozilla Firefox", "121.0", "carol",
                                               "https://fx.example/",
                                               (1700000000ull + 11644473600ull) * 10000000ull};
  RecordMatch(Completed(L"u", {L"i"}, {SystemInfo(L"first")}), result, pending);
  RecordMatch(Completed(L"u", {L"i"},
                        {SystemInfo(L"second"), std::make_shared<terms::url_history_item>(visit)}),
              result, pending);
  ASSERT_EQ(result.Results.size(), 1u);
  const auto& entry = *result.Results[0];
  EXPECT_EQ(entry.SystemInfoItem.HostName, L"second");
  EXPECT_EQ(entry.SystemInfoItem.Domain, L"WORKGROUP");
  EXPECT_EQ(entry.SystemInfoItem.OsVersion, L"19045");
  EXPECT_EQ(entry.Documents, (std::vector<std::int32_t>{9, 13}));
  ASSERT_EQ(entry.BrowserHistoryItems.size(), 1u);
  const auto& url = *entry.BrowserHistoryItems[0];
  EXPECT_EQ(url.BrowserName, L"Mozilla Firefox");
  EXPECT_EQ(url.BrowserVersion, L"121.0");
  EXPECT_EQ(url.LastVisitDate, L"2023-11-14T22:13:20Z");
  EXPECT_EQ(url.URL, L"https://fx.example/");
  EXPECT_EQ(url.UserName, L"carol");
}

// A cancelled scan lists every document still pending once, unmatched, after
// the matched ones, which never come again.
TEST_F(IocMatchRecordingTest, UnmatchedDocumentsAreAppendedOnceWithTheirUuids) {
  IocScannerResult result;
  PendingHunts pending{L"u1", L"u2", L"u3"};
  RecordMatch(Completed(L"u2", {L"i"}, {SystemInfo(L"h")}), result, pending);
  logging::testing::ScopedCapture capture("task");
  AppendUnmatchedHunts(pending, result, "ptid = p, rtid = r");
  ASSERT_EQ(result.Results.size(), 3u);
  const std::pair<const wchar_t*, bool> expected[] = {
      {L"u2", true}, {L"u1", false}, {L"u3", false}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result.Results[i]->Uuid, expected[i].first);
    EXPECT_EQ(result.Results[i]->Matched, expected[i].second);
  }
  EXPECT_TRUE(result.Results[1]->Name.empty());
  EXPECT_TRUE(result.Results[1]->IndicatorIds.empty());
  EXPECT_EQ(capture->Count("500 IoC: uuid = u1, ptid = p, rtid = r"), 1u);
}

}  // namespace
}  // namespace VELTA::BL
