#include "settings/tasks/task_result_holder.h"

#include <gtest/gtest.h>

#include <functional>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/tests/record_testing.h"

namespace VELTA::Settings {
namespace {

namespace ser = cctool::Serialization;
using testing::Filled;
using testing::ReadFrom;
using testing::RecordsEqual;
using testing::ThroughImage;
using testing::ThroughXml;
using testing::Written;

template <class T>
std::shared_ptr<ser::IContainer> WrittenAt(const T& value, std::uint16_t major,
                                           std::uint16_t minor) {
  auto c = Written(value);
  WriteVersionInfo(*c, {major, minor});
  return c;
}

constexpr std::uint32_t kResultTypes[] = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007,
                                          0x1009, 0x100B, 0x100C, 0x100D, 0x100E, 0x100F, 0x1010};

// ---- common record and holders ----------------------------------------------------------------

TEST(TaskResultRecord, WritesItsFourKeysAndRejectsOtherMajors) {
  TaskResult r;
  r.Comment = L"\u65e5\u672c \U0001F600";
  r.BackTrace = "first\n\tsecond \xff";
  EXPECT_TRUE(RecordsEqual(ThroughImage(r), r));
  auto c = Written(TaskResult());
  std::uint32_t type = 1;
  std::wstring comment = L"x";
  std::string trace = "x";
  c->Get({1, L"TaskType"}, type);
  c->Get({3, L"Comment"}, comment);
  c->Get({4, L"BackTrace"}, trace);
  EXPECT_EQ(type, 0u);
  EXPECT_TRUE(comment.empty());
  EXPECT_TRUE(trace.empty());

  EXPECT_THROW(ReadFrom<TaskResult>(*WrittenAt(r, 2, 0)), ser::IncompatibleVersionError);
  EXPECT_THROW(ReadFrom<TaskResult>(*WrittenAt(r, 0, 9)), ser::IncompatibleVersionError);
  EXPECT_TRUE(RecordsEqual(ReadFrom<TaskResult>(*WrittenAt(r, 1, 7)), r));
}

TEST(TaskResultHolders, FactoryMakesEveryTypeAndWritesItsCode) {
  for (std::uint32_t type : kResultTypes) {
    auto holder = BL::detail::CreateDefaultTaskResultHolder(type);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->GetTaskType(), type);
    EXPECT_EQ(holder->GetResult().TaskType, type);
    auto plain = ser::StlDTree::CreateContainer();
    auto stored = ser::StlDTree::CreateContainer();
    holder->Serialize(*plain);
    holder->SerializeStored(*stored);
    ser::ByteVector a, b;
    ASSERT_TRUE(ser::GetBinary(*plain, a, false));
    ASSERT_TRUE(ser::GetBinary(*stored, b, false));
    EXPECT_EQ(a, b);
    std::uint32_t written = 0;
    plain->GetContainer({1, L"TaskResult"})->Get({1, L"TaskType"}, written);
    EXPECT_EQ(written, type) << std::hex << type;
  }
}

TEST(TaskResultHolders, FactoryRefusesCodesWithoutAResultClass) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x1008, "0x1008"}, {0x100A, "0x100a"}, {0x2002, "0x2002"}, {0, "0"}};
  for (const auto& [type, suffix] : cases) {
    try {
      BL::detail::CreateDefaultTaskResultHolder(type);
      ADD_FAILURE() << suffix;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("unable to create task result: unknown task, type = ") + suffix);
    }
  }
}

TEST(TaskResultHolders, StoredTypeReplacesTheFieldButNotTheHolderType) {
  auto holder = BL::detail::CreateDefaultTaskResultHolder(0x1001);
  auto c = ser::StlDTree::CreateContainer();
  // A remove-file result container that carries the add type in its record.
  RemoveFileResult remove;
  remove.TaskType = 0x1002;
  Serialize(remove, *c);
  holder->Deserialize(*c);
  EXPECT_EQ(holder->GetTaskType(), 0x1001u);
  EXPECT_EQ(holder->GetResult().TaskType, 0x1002u);
}

TEST(TaskResultHolders, CommitThroughTheBaseTouchesOnlyErrorAndComment) {
  auto holder = BL::detail::CreateDefaultTaskResultHolder(0x1004);
  holder->GetResult().SystemErrorCode = 5;
  holder->GetResult().Comment = L"completed successfully";
  const auto& result = dynamic_cast<TaskResultHolder<ExecuteCommandResult>&>(*holder).GetResult();
  EXPECT_EQ(result.ExitCode, 259u);
  EXPECT_EQ(result.TaskType, 0x1004u);
  EXPECT_EQ(ThroughImage(result).Comment, L"completed successfully");
}

TEST(TaskResultHolders, CloneOfYaraResultSharesNoRecord) {
  auto holder = BL::detail::CreateDefaultTaskResultHolder(0x1007);
  auto& result = dynamic_cast<TaskResultHolder<YaraScannerResult>&>(*holder).GetResult();
  static_cast<YaraScannerResult&>(result) = Filled<YaraScannerResult>();
  result.TaskType = 0x1007;
  auto clone = holder->Clone();
  auto& copy = dynamic_cast<TaskResultHolder<YaraScannerResult>&>(*clone).GetResult();
  EXPECT_TRUE(RecordsEqual(copy, result));
  copy.FilesScanResult[0]->Rules[0]->Matches.clear();
  copy.FilesScanAux[1]->MD5.clear();
  EXPECT_EQ(result.FilesScanResult[0]->Rules[0]->Matches.size(), 2u);
  EXPECT_FALSE(result.FilesScanAux[1]->MD5.empty());
}

// ---- every result class -----------------------------------------------------------------------

TEST(TaskResults, EveryResultRoundTripsInBothForms) {
  auto check = [](auto tag) {
    using T = decltype(tag);
    const T source = Filled<T>();
    EXPECT_TRUE(RecordsEqual(ThroughImage(source), source)) << typeid(T).name();
    EXPECT_TRUE(RecordsEqual(ThroughXml(source), source)) << typeid(T).name();
    // Reading into a result that held other items replaces them.
    EXPECT_TRUE(RecordsEqual(ThroughImage(T(), Filled<T>(9)), T())) << typeid(T).name();
  };
  check(RemoveFileResult());
  check(QuarantineAddResult());
  check(QuarantineRestoreResult());
  check(ExecuteCommandResult());
  check(TerminateProcessResult());
  check(IocScannerResult());
  check(YaraScannerResult());
  check(UpdateBasesResult());
  check(QuarantineDeleteResult());
  check(GetFileResult());
  check(QuarantineGetResult());
  check(GetForensicResult());
  check(AutoStartScanResult());
  check(ServiceControlResult());
}

TEST(TaskResults, OlderMinorsKeepLaterFieldsAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"IocInfo 1.0 and 1.1",
       [] {
         const auto info = Filled<IocScannerResult::IocInfo>();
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
         EXPECT_TRUE(r.Referer.empty());
       }},
      {"SystemInfoItem 1.0",
       [] {
         auto r = ReadFrom<IocScannerResult::SystemInfoItem>(
             *WrittenAt(Filled<IocScannerResult::SystemInfoItem>(), 1, 0));
         EXPECT_TRUE(r.MacAddress.empty());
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
         EXPECT_NE(p.StartTime, 0);
       }},
      {"UpdateBasesResult 1.0 and 1.1",
       [] {
         auto r = ReadFrom<UpdateBasesResult>(*WrittenAt(Filled<UpdateBasesResult>(), 1, 0));
         EXPECT_FALSE(r.SupdUpdated);
         EXPECT_EQ(r.QuishellVerdict, 0);
         EXPECT_TRUE(r.NothingToUpdate);
         r = ReadFrom<UpdateBasesResult>(*WrittenAt(Filled<UpdateBasesResult>(), 1, 1));
         EXPECT_TRUE(r.SupdUpdated);
         EXPECT_EQ(r.QuishellVerdict, 0);
       }},
      {"GetFileResult 1.0 without TemporaryPath; 1.1 needs it",
       [] {
         GetFileResult source = Filled<GetFileResult>();
         auto c = ser::StlDTree::CreateContainer();
         c->PutVersion(VersionInfoTag, {1, 0});
         Serialize(static_cast<const TaskResult&>(source), *c->CreateContainer({1, L"TaskResult"}));
         c->Put({2, L"Path"}, source.Path);
         c->Put({3, L"UUID"}, source.UUID);
         EXPECT_TRUE(ReadFrom<GetFileResult>(*c).TemporaryPath.empty());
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
  VersionInfo version{9, 9};
  element->GetVersion(VersionInfoTag, version);
  EXPECT_EQ(version.major, 0);
  EXPECT_EQ(version.minor, 0);
  EXPECT_TRUE(RecordsEqual(ReadFrom<ServiceControlResult>(*c), result));
  WriteVersionInfo(*element, {1, 0});
  ServiceControlResult target = Filled<ServiceControlResult>(30);
  const auto before = target;
  EXPECT_THROW(Deserialize(target, *c), ser::IncompatibleVersionError);
  EXPECT_TRUE(RecordsEqual(target, before));
}

TEST(TaskResults, AutostartCountersEachHaveTheirOwnKey) {
  AutoStartScanResult result;
  result.TaskType = 0x100F;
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
  old->Put({2, L"ProcessedItemsCount"}, std::uint32_t{12});
  old->Put({3, L"FilelessItemsCount"}, std::uint32_t{3});
  old->Put({4, L"FileItemsCount"}, std::uint32_t{9});
  old->Put({5, L"ErrorItemsCount"}, std::uint32_t{0});
  auto read = ReadFrom<AutoStartScanResult>(*old);
  EXPECT_EQ(read.FoundItemsCount, 12u);
  EXPECT_EQ(read.ProcessedItemsCount, 12u);
  EXPECT_EQ(read.FileItemsCount, 9u);
  old->PutVersion(VersionInfoTag, {1, 5});
  old->Put({6, L"FoundItemsCount"}, std::uint32_t{20});
  EXPECT_EQ(ReadFrom<AutoStartScanResult>(*old).FoundItemsCount, 20u);
  EXPECT_THROW(ReadFrom<AutoStartScanResult>(*WrittenAt(result, 2, 0)),
               ser::IncompatibleVersionError);
}

TEST(TaskResults, QuarantineResultsKeepTheirKeySpellings) {
  auto add = Written(QuarantineAddResult());
  std::int64_t ouid = 0;
  add->Get({2, L"Ouid"}, ouid);
  EXPECT_EQ(ouid, -1);
  QuarantineAddResult big;
  big.Ouid = (std::int64_t{1} << 40) + 3;
  big.Size = (std::uint64_t{1} << 33) + 1;
  EXPECT_TRUE(RecordsEqual(ThroughXml(big), big));

  auto del = Written(QuarantineDeleteResult());
  EXPECT_TRUE(del->Contains(VersionInfoTag));
  EXPECT_TRUE(del->Contains({1, L"TaskResult"}));
  EXPECT_FALSE(del->Contains({2, L""}));

  // The get result's key is "UUID"; an XML file that spells it "Uuid" fails.
  std::string text;
  ThroughXml(Filled<QuarantineGetResult>(), QuarantineGetResult(), &text);
  const auto at = text.find("<UUID>");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 6, "<Uuid>");
  text.replace(text.find("</UUID>"), 7, "</Uuid>");
  auto doc = platform::xml::Document::Create();
  ASSERT_TRUE(doc->LoadBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  QuarantineGetResult r;
  EXPECT_THROW(Deserialize(r, *ser::Xml::CreateContainer(*doc->DocumentElement())),
               ser::ContainerElementAccessError);
}

TEST(TaskResults, SignedAndLargeValuesSurvive) {
  YaraScannerResult::Match match{-5, L"MZ"};
  EXPECT_EQ(ThroughXml(match).Offset, -5);
  match.Offset = (std::int64_t{1} << 35);
  EXPECT_EQ(ThroughImage(match).Offset, match.Offset);
  UpdateBasesResult update;
  update.QuishellVerdict = -3;
  EXPECT_EQ(ThroughXml(update).QuishellVerdict, -3);
  TerminateProcessResult::ProcessInfo process{(std::uint64_t{1} << 36) + 1, 4, 0};
  EXPECT_EQ(ThroughXml(process).UniqueID, process.UniqueID);
  ForensicFile file;
  file.ErrorCode = 5;
  file.Modified = 0x7FFFFFFFFFFFFFFF;
  EXPECT_TRUE(RecordsEqual(ThroughXml(file), file));
  // An autorun point with an empty file still writes the whole child.
  auto point = Written(ForensicAutorunPoint());
  EXPECT_TRUE(point->GetContainer({5, L"AutorunFile"})->Contains({8, L"Issuer"}));
}

TEST(TaskResults, ABadElementFailsTheReadAndKeepsTheResult) {
  const auto source = Filled<YaraScannerResult>();
  auto c = Written(source);
  auto scan = c->GetArray({4, L"FilesScanResult"})->GetContainer(1);
  WriteVersionInfo(*scan->GetArray({2, L"Rules"})->GetContainer(0), {2, 0});
  YaraScannerResult target = Filled<YaraScannerResult>(50);
  const auto before = target;
  EXPECT_THROW(Deserialize(target, *c), ser::IncompatibleVersionError);
  EXPECT_TRUE(RecordsEqual(target, before));

  auto ioc = Written(Filled<IocScannerResult>());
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
  copy.Results[0]->FileItems[1]->Path = L"changed";
  copy.Results[1]->SystemInfoItem.HostName = L"changed";
  EXPECT_NE(source.Results[0]->FileItems[1]->Path, L"changed");
  EXPECT_NE(source.Results[1]->SystemInfoItem.HostName, L"changed");
}

}  // namespace
}  // namespace VELTA::Settings
