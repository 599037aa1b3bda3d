// Result classes read at older minors, their key spellings, large values, bad
// elements and copies.
#include "settings/tasks/task_result_holder.h"

#include <gtest/gtest.h>

#include <functional>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "platform/xml/dom.h"
#include "settings/testing/serialization_harness.h"

namespace VELTA::Settings {
namespace {

namespace ser = cctool::Serialization;
using testing::Filled;
using testing::ReadFrom;
using testing::RecordsEqual;
using testing::ThroughImage;
using testing::ThroughXml;
using testing::Written;
using testing::WrittenAt;

// Each case stores a filled record under an older version and reads it into a new one. Fields
// added after that version must keep their defaults, while older fields must arrive; the second
// kind of check shows that the record was read at all. The minor stored in the container decides
// which fields are expected, so a field added to a record needs a higher minor and a check on
// read.
TEST(TaskResults, OlderMinorsKeepLaterFieldsAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"IocInfo 1.0 and 1.1",
       [] {
         const auto info = Filled<IocScannerResult::IocInfo>();
         // At 1.0 both lists stay empty. At 1.1 NetworkItems arrives with its two entries, while
         // BrowserHistoryItems is still left out, so it belongs to a later minor.
         auto r = ReadFrom<IocScannerResult::IocInfo>(*WrittenAt(info, 1, 0));
         EXPECT_TRUE(r.NetworkItems.empty());
         EXPECT_TRUE(r.BrowserHistoryItems.empty());
         EXPECT_TRUE(RecordsEqual(r.SystemInfoItem, info.SystemInfoItem));
         EXPECT_EQ(r.Documents, info.Documents);
         r = ReadFrom<IocScannerResult::IocInfo>(*WrittenAt(info, 1, 1));
         EXPECT_EQ(r.NetworkItems.size(), 2u);
         EXPECT_TRUE(r.BrowserHistoryItems.empty());
       }},
      {"FileItem 1.0 and 1.1",
       [] {
         const auto item = Filled<IocScannerResult::FileItem>();
         // Pid and UPid start with 1.1 and Created comes after that, so the three fields were
         // added in two steps.
         auto r = ReadFrom<IocScannerResult::FileItem>(*WrittenAt(item, 1, 0));
         EXPECT_EQ(r.Pid, 0u);
         EXPECT_EQ(r.UPid, 0u);
         EXPECT_TRUE(r.Created.empty());
         EXPECT_EQ(r.SizeInBytes, item.SizeInBytes);
         r = ReadFrom<IocScannerResult::FileItem>(*WrittenAt(item, 1, 1));
         EXPECT_EQ(r.UPid, item.UPid);
         EXPECT_TRUE(r.Created.empty());
       }},
      {"NetworkItem 1.1",
       [] {
         const auto item = Filled<IocScannerResult::NetworkItem>();
         auto r = ReadFrom<IocScannerResult::NetworkItem>(*WrittenAt(item, 1, 1));
         EXPECT_EQ(r.Pid, item.Pid);
         // Pid is already read at 1.1, Referer is not.
         EXPECT_TRUE(r.Referer.empty());
       }},
      {"SystemInfoItem 1.0",
       [] {
         auto r = ReadFrom<IocScannerResult::SystemInfoItem>(
             *WrittenAt(Filled<IocScannerResult::SystemInfoItem>(), 1, 0));
         EXPECT_TRUE(r.MacAddress.empty());
         // HostName belongs to 1.0, so a filled name proves that only MacAddress was skipped.
         EXPECT_FALSE(r.HostName.empty());
       }},
      {"GetForensicResult 1.0, ForensicProcess 1.0",
       [] {
         auto r = ReadFrom<GetForensicResult>(*WrittenAt(Filled<GetForensicResult>(), 1, 0));
         EXPECT_TRUE(r.Autoruns.empty());
         EXPECT_EQ(r.Files.size(), 2u);
         auto p = ReadFrom<ForensicProcess>(*WrittenAt(Filled<ForensicProcess>(), 1, 0));
         EXPECT_TRUE(p.MD5.empty());
         EXPECT_TRUE(p.SHA256.empty());
         // StartTime is a 1.0 field; the two hashes came later.
         EXPECT_NE(p.StartTime, 0);
       }},
      {"UpdateBasesResult 1.0 and 1.1",
       [] {
         auto r = ReadFrom<UpdateBasesResult>(*WrittenAt(Filled<UpdateBasesResult>(), 1, 0));
         EXPECT_FALSE(r.SupdUpdated);
         EXPECT_EQ(r.QuishellVerdict, 0);
         // This flag is read at 1.0, which shows that the false SupdUpdated above is a skipped
         // field and not a record left unread.
         EXPECT_TRUE(r.NothingToUpdate);
         r = ReadFrom<UpdateBasesResult>(*WrittenAt(Filled<UpdateBasesResult>(), 1, 1));
         EXPECT_TRUE(r.SupdUpdated);
         EXPECT_EQ(r.QuishellVerdict, 0);
       }},
      {"GetFileResult 1.0 without TemporaryPath; 1.1 needs it",
       [] {
         GetFileResult source = Filled<GetFileResult>();
         // Built by hand, because Serialize would also write TemporaryPath and the case needs a
         // container without it.
         auto c = ser::StlDTree::CreateContainer();
         c->PutVersion(VersionInfoTag, {1, 0});
         // The cast selects the overload for the common record. Without it the whole GetFileResult
         // would be written into its own TaskResult child.
         Serialize(static_cast<const TaskResult&>(source), *c->CreateContainer({1, L"TaskResult"}));
         c->Put({2, L"Path"}, source.Path);
         c->Put({3, L"UUID"}, source.UUID);
         EXPECT_TRUE(ReadFrom<GetFileResult>(*c).TemporaryPath.empty());
         // Only the version changes, the elements stay the same: absence is accepted at 1.0 and is
         // an error from 1.1 on.
         c->PutVersion(VersionInfoTag, {1, 1});
         EXPECT_THROW(ReadFrom<GetFileResult>(*c), ser::ContainerElementAccessError);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(TaskResults, ProcessedServiceIsVersionZero) {
  ServiceControlResult result = Filled<ServiceControlResult>();
  auto c = Written(result);
  auto element = c->GetArray({2, L"ProcessedServicesList"})->GetContainer(0);
  // Starts at 9.9, so the zeros below must have been read from the element.
  VersionInfo version{9, 9};
  element->GetVersion(VersionInfoTag, version);
  EXPECT_EQ(version.major, 0);
  EXPECT_EQ(version.minor, 0);
  EXPECT_TRUE(RecordsEqual(ReadFrom<ServiceControlResult>(*c), result));
  // For this element major 0 is the valid one, and 1.0, normal for the other records, is refused.
  // Raising its version would make existing files unreadable.
  WriteVersionInfo(*element, {1, 0});
  // Filled from another seed, so the target differs from the stored data and a partial read would
  // be visible in the comparison with before.
  ServiceControlResult target = Filled<ServiceControlResult>(30);
  const auto before = target;
  EXPECT_THROW(Deserialize(target, *c), ser::IncompatibleVersionError);
  EXPECT_TRUE(RecordsEqual(target, before));
}

TEST(TaskResults, AutostartCountersEachHaveTheirOwnKey) {
  AutoStartScanResult result;
  result.TaskType = 0x100F;
  // The largest 32-bit unsigned value; read as signed it would turn into -1.
  result.FoundItemsCount = 4294967295u;
  result.ProcessedItemsCount = 7;
  result.FilelessItemsCount = 2;
  result.FileItemsCount = 5;
  result.ErrorItemsCount = 1;
  EXPECT_TRUE(RecordsEqual(ThroughImage(result), result));
  EXPECT_TRUE(RecordsEqual(ThroughXml(result), result));

  // The former layout: key 2 is the only counter before key 3; both counters
  // take its value.
  auto old = ser::StlDTree::CreateContainer();
  old->PutVersion(VersionInfoTag, {1, 0});
  Serialize(TaskResult{0x100F, 0, L"", ""}, *old->CreateContainer({1, L"TaskResult"}));
  // There is no key 6 in this layout. Key 2 holds 12, the sum of 3 fileless, 9 file and 0 error
  // items, and the reader copies it into FoundItemsCount as well.
  old->Put({2, L"ProcessedItemsCount"}, std::uint32_t{12});
  old->Put({3, L"FilelessItemsCount"}, std::uint32_t{3});
  old->Put({4, L"FileItemsCount"}, std::uint32_t{9});
  old->Put({5, L"ErrorItemsCount"}, std::uint32_t{0});
  auto read = ReadFrom<AutoStartScanResult>(*old);
  EXPECT_EQ(read.FoundItemsCount, 12u);
  EXPECT_EQ(read.ProcessedItemsCount, 12u);
  EXPECT_EQ(read.FileItemsCount, 9u);
  old->PutVersion(VersionInfoTag, {1, 5});
  // With version 1.5 and key 6 present, the found count comes from its own element, 20, and no
  // longer repeats the 12 of key 2.
  old->Put({6, L"FoundItemsCount"}, std::uint32_t{20});
  EXPECT_EQ(ReadFrom<AutoStartScanResult>(*old).FoundItemsCount, 20u);
  EXPECT_THROW(ReadFrom<AutoStartScanResult>(*WrittenAt(result, 2, 0)),
               ser::IncompatibleVersionError);
}

TEST(TaskResults, QuarantineResultsKeepTheirKeySpellings) {
  auto add = Written(QuarantineAddResult());
  // Starts at 0 so that the default of -1 must come from the container.
  std::int64_t ouid = 0;
  add->Get({2, L"Ouid"}, ouid);
  EXPECT_EQ(ouid, -1);
  QuarantineAddResult big;
  // Both numbers need more than 32 bits. The small additions reveal a cut: Ouid would come back as
  // 3 and Size as 1.
  big.Ouid = (std::int64_t{1} << 40) + 3;
  big.Size = (std::uint64_t{1} << 33) + 1;
  EXPECT_TRUE(RecordsEqual(ThroughXml(big), big));

  auto del = Written(QuarantineDeleteResult());
  // This result adds no field of its own: the container has the version and the common record, and
  // nothing under key 2.
  EXPECT_TRUE(del->Contains(VersionInfoTag));
  EXPECT_TRUE(del->Contains({1, L"TaskResult"}));
  EXPECT_FALSE(del->Contains({2, L""}));

  // The get result's key is "UUID"; an XML file that spells it "Uuid" fails.
  std::string text;
  // The second argument is the record that is read into; the third receives the XML text, which is
  // edited below.
  ThroughXml(Filled<QuarantineGetResult>(), QuarantineGetResult(), &text);
  const auto at = text.find("<UUID>");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 6, "<Uuid>");
  // The closing tag is changed too, so the document still parses and the failure comes from
  // looking up the key. Element names inside the record are matched by case, unlike the root name
  // of a task file.
  text.replace(text.find("</UUID>"), 7, "</Uuid>");
  auto doc = platform::xml::Document::Create();
  ASSERT_TRUE(doc->LoadBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  QuarantineGetResult r;
  EXPECT_THROW(Deserialize(r, *ser::Xml::CreateContainer(*doc->DocumentElement())),
               ser::ContainerElementAccessError);
}

TEST(TaskResults, SignedAndLargeValuesSurvive) {
  // Offset is signed and 64 bits wide: -5 has to keep its sign, and 2^35 below would become 0 in
  // 32 bits.
  YaraScannerResult::Match match{-5, L"MZ"};
  EXPECT_EQ(ThroughXml(match).Offset, -5);
  match.Offset = (std::int64_t{1} << 35);
  EXPECT_EQ(ThroughImage(match).Offset, match.Offset);
  UpdateBasesResult update;
  update.QuishellVerdict = -3;
  EXPECT_EQ(ThroughXml(update).QuishellVerdict, -3);
  // 2^36 + 1 would come back as 1 if it passed through a 32-bit number.
  TerminateProcessResult::ProcessInfo process{(std::uint64_t{1} << 36) + 1, 4, 0};
  EXPECT_EQ(ThroughXml(process).UniqueID, process.UniqueID);
  ForensicFile file;
  file.ErrorCode = 5;
  // The largest signed 64-bit value; a detour through floating point would round it up and out of
  // range.
  file.Modified = 0x7FFFFFFFFFFFFFFF;
  EXPECT_TRUE(RecordsEqual(ThroughXml(file), file));
  // An autorun point with an empty file still writes the whole child.
  auto point = Written(ForensicAutorunPoint());
  // Issuer is a field of the nested file record. Finding it shows that an empty child is written
  // with its fields, so a reader can require them.
  EXPECT_TRUE(point->GetContainer({5, L"AutorunFile"})->Contains({8, L"Issuer"}));
}

TEST(TaskResults, ABadElementFailsTheReadAndKeepsTheResult) {
  const auto source = Filled<YaraScannerResult>();
  auto c = Written(source);
  // The fault is placed deep: first rule of the second scan result. By then the reader has already
  // taken in valid items, so it must not touch the target until everything has been read.
  auto scan = c->GetArray({4, L"FilesScanResult"})->GetContainer(1);
  WriteVersionInfo(*scan->GetArray({2, L"Rules"})->GetContainer(0), {2, 0});
  YaraScannerResult target = Filled<YaraScannerResult>(50);
  const auto before = target;
  EXPECT_THROW(Deserialize(target, *c), ser::IncompatibleVersionError);
  EXPECT_TRUE(RecordsEqual(target, before));

  auto ioc = Written(Filled<IocScannerResult>());
  // Major 0 is refused here just as major 2 is above.
  WriteVersionInfo(*ioc->GetArray({2, L"Results"})->GetContainer(0), {0, 2});
  IocScannerResult ioc_target;
  EXPECT_THROW(Deserialize(ioc_target, *ioc), ser::IncompatibleVersionError);
  EXPECT_TRUE(ioc_target.Results.empty());

  // A missing BackTrace is not defaulted.
  auto missing = ser::StlDTree::CreateContainer();
  missing->PutVersion(VersionInfoTag, {1, 0});
  auto record = missing->CreateContainer({1, L"TaskResult"});
  record->PutVersion(VersionInfoTag, {1, 0});
  record->Put({1, L"TaskType"}, std::uint32_t{0x100B});
  record->Put({2, L"SystemErrorCode"}, std::uint32_t{0});
  record->Put({3, L"Comment"}, std::wstring(L"c"));
  QuarantineDeleteResult del;
  EXPECT_THROW(Deserialize(del, *missing), ser::ContainerElementAccessError);
}

TEST(TaskResults, CopiesOfIocResultsShareNothing) {
  IocScannerResult source = Filled<IocScannerResult>();
  IocScannerResult copy = source;
  // Two levels of pointers are followed, Results and then FileItems. A copy that duplicated only
  // the outer items would still share the inner ones, and source would change too.
  copy.Results[0]->FileItems[1]->Path = L"changed";
  // SystemInfoItem is held by value, so it is separate as soon as the enclosing item has been
  // copied.
  copy.Results[1]->SystemInfoItem.HostName = L"changed";
  EXPECT_NE(source.Results[0]->FileItems[1]->Path, L"changed");
  EXPECT_NE(source.Results[1]->SystemInfoItem.HostName, L"changed");
}

}  // namespace
}  // namespace VELTA::Settings
