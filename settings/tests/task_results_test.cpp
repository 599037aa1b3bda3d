/*
 * Checks the common result record, the holders that carry a concrete result behind a shared
 * interface, and round trips of the result classes. The factory turns a numeric task type into a
 * holder; tests then change the result through the base interface or cast the holder to its
 * concrete type, and both views reach the same object. The type of a holder is fixed when it is
 * made, while the TaskType field inside is ordinary data that reading or assigning can replace.
 */
#include "settings/tasks/task_result_holder.h"

#include <gtest/gtest.h>

#include <functional>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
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

// 0x1008 and 0x100A are left out on purpose: they have no result class, and the factory must
// refuse them, as a test below checks.
constexpr std::uint32_t kResultTypes[] = {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007,
                                          0x1009, 0x100B, 0x100C, 0x100D, 0x100E, 0x100F, 0x1010};

// ---- common record and holders ----------------------------------------------------------------

TEST(TaskResultRecord, WritesItsFourKeysAndRejectsOtherMajors) {
  TaskResult r;
  // The last character lies outside the 16-bit range and takes two units where wchar_t has 16
  // bits, so it must not be split or lost.
  r.Comment = L"\u65e5\u672c \U0001F600";
  // The 0xFF byte is not valid UTF-8. BackTrace is a narrow string whose bytes have to pass
  // through the binary image unchanged.
  r.BackTrace = "first\n\tsecond \xff";
  EXPECT_TRUE(RecordsEqual(ThroughImage(r), r));
  auto c = Written(TaskResult());
  // Starting values differ from the expected defaults, so each Get must really assign.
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
  // Only the major is binding; 1.7 is read like the current version.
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
    // For a default result both ways of writing must give the same bytes, not merely equal fields.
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
      // Reached only when the factory did not throw.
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
  // Deserialize takes TaskType from the container without comparing it with the holder, so
  // afterwards the two can differ: 0x1001 outside, 0x1002 inside. Code that picks a class for
  // casting should go by the type of the holder.
  holder->Deserialize(*c);
  EXPECT_EQ(holder->GetTaskType(), 0x1001u);
  EXPECT_EQ(holder->GetResult().TaskType, 0x1002u);
}

TEST(TaskResultHolders, CommitThroughTheBaseTouchesOnlyErrorAndComment) {
  auto holder = BL::detail::CreateDefaultTaskResultHolder(0x1004);
  holder->GetResult().SystemErrorCode = 5;
  holder->GetResult().Comment = L"completed successfully";
  const auto& result = dynamic_cast<TaskResultHolder<ExecuteCommandResult>&>(*holder).GetResult();
  // Never set in this test: 259 is the default of ExitCode, so setting the common fields through
  // the base left it alone.
  EXPECT_EQ(result.ExitCode, 259u);
  EXPECT_EQ(result.TaskType, 0x1004u);
  EXPECT_EQ(ThroughImage(result).Comment, L"completed successfully");
}

TEST(TaskResultHolders, CloneOfYaraResultSharesNoRecord) {
  auto holder = BL::detail::CreateDefaultTaskResultHolder(0x1007);
  auto& result = dynamic_cast<TaskResultHolder<YaraScannerResult>&>(*holder).GetResult();
  // The cast assigns only the YaraScannerResult part of what the holder keeps. It overwrites
  // TaskType as well, so the code is put back on the next line.
  static_cast<YaraScannerResult&>(result) = Filled<YaraScannerResult>();
  result.TaskType = 0x1007;
  auto clone = holder->Clone();
  auto& copy = dynamic_cast<TaskResultHolder<YaraScannerResult>&>(*clone).GetResult();
  EXPECT_TRUE(RecordsEqual(copy, result));
  // Changes sit at different depths, in matches inside a rule and in a separate list, so a clone
  // that copied just the outer pointers would fail the checks on result.
  copy.FilesScanResult[0]->Rules[0]->Matches.clear();
  copy.FilesScanAux[1]->MD5.clear();
  EXPECT_EQ(result.FilesScanResult[0]->Rules[0]->Matches.size(), 2u);
  EXPECT_FALSE(result.FilesScanAux[1]->MD5.empty());
}

// ---- every result class -----------------------------------------------------------------------

TEST(TaskResults, EveryResultRoundTripsInBothForms) {
  // The argument only carries the type; its value is not used.
  auto check = [](auto tag) {
    using T = decltype(tag);
    // Each result is read in both forms, then a default result is read over one filled from seed
    // 9. Lists must end up empty there, so a reader has to replace old items instead of appending.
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

}  // namespace
}  // namespace VELTA::Settings
