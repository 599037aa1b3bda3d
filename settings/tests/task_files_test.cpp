/*
 * Takes task settings and task results through XML files on disk and checks what the loaders
 * return or which error text they throw. The typed tests run once per settings/result pair: a
 * numeric task type gives a default holder, the record inside is filled, saved, loaded and
 * compared, and a clone is changed to prove it is separate. The other tests load stored sample
 * files or damage the text of a freshly saved one. Files lie under C:\Tasks, which both fixtures
 * create after the base fixture is set up.
 */
#include "settings/tasks/task_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "settings/tests/record_testing.h"

namespace VELTA::Settings {
namespace {

using testing::Fill;
using testing::RecordsEqual;

// VELTA_TEST_DATA overrides the folder; otherwise tests/data is taken relative to the working
// directory. The stream state is not checked: a missing file yields an empty string, and the test
// then fails in the loader rather than here.
std::string ReadData(const std::string& name) {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// EXPECT is used because ASSERT can't appear in a function that returns a value. After a failed
// read the test carries on with whatever bytes it got.
std::string FileText(const std::wstring& path) {
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(platform::fs::ReadFileBytes(path, &bytes), ERROR_SUCCESS);
  return std::string(bytes.begin(), bytes.end());
}

// Returns void because ASSERT needs that. A failure leaves only this helper; the calling test is
// marked failed but keeps running.
void WriteText(const std::wstring& path, const std::string& text) {
  ASSERT_EQ(platform::fs::WriteFileBytes(path, reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size()),
            ERROR_SUCCESS);
}

// A typed test gets a single type parameter, so the settings class and its matching result class
// travel as one.
template <class S, class R>
struct TaskKind {
  using Settings = S;
  using Result = R;
};

// K is not used by the fixture itself; it only makes one instance per pair, which the tests read
// as TypeParam.
template <class K>
class TaskFiles : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the folder is created through the platform layer. If the
    // creation fails, the ASSERT keeps the test body from running.
    HostRootTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\Tasks"), ERROR_SUCCESS);
  }
};

using Kinds = ::testing::Types<TaskKind<RemoveFileSettings, RemoveFileResult>,
                               TaskKind<QuarantineAddSettings, QuarantineAddResult>,
                               TaskKind<QuarantineRestoreSettings, QuarantineRestoreResult>,
                               TaskKind<ExecuteCommandSettings, ExecuteCommandResult>,
                               TaskKind<TerminateProcessSettings, TerminateProcessResult>,
                               TaskKind<IocScannerSettings, IocScannerResult>,
                               TaskKind<YaraScannerSettings, YaraScannerResult>,
                               TaskKind<UpdateBasesSettings, UpdateBasesResult>,
                               TaskKind<QuarantineDeleteSettings, QuarantineDeleteResult>,
                               TaskKind<GetFileSettings, GetFileResult>,
                               TaskKind<QuarantineGetSettings, QuarantineGetResult>,
                               TaskKind<GetForensicSettings, GetForensicResult>,
                               TaskKind<AutoStartScanSettings, AutoStartScanResult>,
                               TaskKind<ServiceControlSettings, ServiceControlResult>>;
// A task type gets both typed tests only if its pair is in Kinds.
TYPED_TEST_SUITE(TaskFiles, Kinds);

TYPED_TEST(TaskFiles, SettingsFileRoundTripsThroughTheFactory) {
  using S = typename TypeParam::Settings;
  const std::uint32_t type = TaskSettingsHolder<S>::kTaskType;
  auto holder = BL::detail::CreateDefaultTaskSettingsHolder(type);
  // A reference into the holder, not a copy: what Fill writes here is what SaveTaskSettings later
  // finds in the holder. The reference cast throws std::bad_cast if the factory made a holder of
  // another class.
  auto& settings = dynamic_cast<TaskSettingsHolder<S>&>(*holder).GetSettings();
  std::uint32_t seed = 3;
  Fill(settings, seed);

  const std::wstring path = L"C:\\Tasks\\settings.xml";
  BL::detail::SaveTaskSettings(*holder, path);
  const std::string text = FileText(path);
  // The root carries the settings namespace.
  const std::string root = "<" + platform::WideToUtf8(BL::TaskTypeToString(type)) +
                           " xmlns=\"urn:lumetrica.com/products/velta/1.0/settings\">";
  // Searched for rather than compared at position 0, so text may precede the root. The namespace
  // must still follow the element name directly and be the only attribute.
  EXPECT_NE(text.find(root), std::string::npos) << text.substr(0, 200);

  // The caller supplies the type for settings; LoadTaskResult, by contrast, works it out from the
  // file.
  auto loaded = BL::detail::LoadTaskSettings(path, type);
  ASSERT_EQ(loaded->GetTaskType(), type);
  const auto& read = dynamic_cast<const TaskSettingsHolder<S>&>(*loaded).GetSettings();
  EXPECT_TRUE(RecordsEqual(read, settings));

  // A clone is independent of its source.
  auto clone = loaded->Clone();
  // Starting the fill at 90 instead of 3 gives other values. If the clone shared anything with its
  // source, the fill would show in read and the first comparison below would fail; the second
  // proves that the fill really changed the clone.
  auto& cloned = dynamic_cast<TaskSettingsHolder<S>&>(*clone).GetSettings();
  seed = 90;
  Fill(cloned, seed);
  EXPECT_TRUE(RecordsEqual(read, settings));
  EXPECT_FALSE(RecordsEqual(cloned, settings));
}

TYPED_TEST(TaskFiles, ResultFileRoundTripsThroughTheTypeDrivenLoader) {
  using R = typename TypeParam::Result;
  const std::uint32_t type = TaskResultHolder<R>::kTaskType;
  auto holder = BL::detail::CreateDefaultTaskResultHolder(type);
  auto& result = dynamic_cast<TaskResultHolder<R>&>(*holder).GetResult();
  std::uint32_t seed = 5;
  Fill(result, seed);
  // Fill may have put a number of its own in TaskType. The real code has to be restored before
  // saving, because loaders check the root name against this element.
  result.TaskType = type;

  const std::wstring path = L"C:\\Tasks\\result.xml";
  BL::detail::SaveTaskResultToTemporaryFileFast(*holder, path);
  // The fast loader is told the type, and the cast below relies on the holder being of exactly
  // that class.
  auto loaded = BL::detail::LoadTaskResultFast(path, type);
  ASSERT_EQ(loaded->GetTaskType(), type);
  const auto& read = dynamic_cast<const TaskResultHolder<R>&>(*loaded).GetResult();
  EXPECT_TRUE(RecordsEqual(read, result));

  auto clone = loaded->Clone();
  auto& cloned = dynamic_cast<TaskResultHolder<R>&>(*clone).GetResult();
  seed = 70;
  Fill(cloned, seed);
  EXPECT_TRUE(RecordsEqual(read, result));
  EXPECT_FALSE(RecordsEqual(cloned, result));
}

class TaskFileErrors : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\Tasks"), ERROR_SUCCESS);
  }
  // Turns a thrown std::runtime_error into its text so that messages can be compared whole. An
  // exception of another family, such as std::bad_cast, passes through and fails the test.
  static std::string ErrorOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(TaskFileErrors, HandWrittenResultLoadsByItsTaskType) {
  const std::wstring path = L"C:\\Tasks\\remove.xml";
  WriteText(path, ReadData("remove_file_result.xml"));
  // No type is passed: the loader reads it from the file and picks the result class by it, here
  // 0x1001.
  auto holder = BL::detail::LoadTaskResult(path);  // root name in another case
  ASSERT_EQ(holder->GetTaskType(), 0x1001u);
  const auto& result = dynamic_cast<const TaskResultHolder<RemoveFileResult>&>(*holder).GetResult();
  EXPECT_EQ(result.Comment, L"completed successfully");
  ASSERT_EQ(result.Results.size(), 3u);
  EXPECT_EQ(result.Results[0]->FileName, L"C:\\Temp\\dropper.exe");
  // An item left for deletion at reboot has error code 0, while the third item keeps its own
  // error; neither stops the file from loading.
  EXPECT_TRUE(result.Results[1]->DeleteOnReboot);
  EXPECT_EQ(result.Results[1]->ErrorCode, 0u);
  EXPECT_EQ(result.Results[2]->ErrorCode, 1168u);
}

TEST_F(TaskFileErrors, FormerAutostartResultStillLoads) {
  const std::wstring path = L"C:\\Tasks\\autostart.xml";
  WriteText(path, ReadData("autostart_scan_result_1_0.xml"));
  auto holder = BL::detail::LoadTaskResult(path);
  const auto& result =
      dynamic_cast<const TaskResultHolder<AutoStartScanResult>&>(*holder).GetResult();
  // The file form keeps the first of the two elements for both counters.
  EXPECT_EQ(result.FoundItemsCount, 31u);
  EXPECT_EQ(result.ProcessedItemsCount, 31u);
  // The sample adds up: 4 fileless, 26 file and 1 error items make the 31 that both counters
  // report.
  EXPECT_EQ(result.FilelessItemsCount, 4u);
  EXPECT_EQ(result.FileItemsCount, 26u);
  EXPECT_EQ(result.ErrorItemsCount, 1u);
}

TEST_F(TaskFileErrors, HandWrittenSettingsOfAnOlderHeaderLoad) {
  const std::wstring path = L"C:\\Tasks\\command.xml";
  WriteText(path, ReadData("execute_command_settings.xml"));
  // As in the round trip, 0x1004 comes from the caller and decides the class of the holder.
  auto holder = BL::detail::LoadTaskSettings(path, 0x1004);
  const auto& s =
      dynamic_cast<const TaskSettingsHolder<ExecuteCommandSettings>&>(*holder).GetSettings();
  EXPECT_EQ(s.BaseSettings.Timestamp, 1700000000);
  EXPECT_FALSE(s.BaseSettings.AutoGenerated);
  EXPECT_EQ(s.Executable, L"C:\\Windows\\System32\\ipconfig.exe");
  EXPECT_EQ(s.Arguments, L"/all");
  EXPECT_EQ(s.WorkingDirectory, L"C:\\");
}

TEST_F(TaskFileErrors, LoadersNameWhatIsWrong) {
  // One path serves all the cases, each save overwriting the last. The unchanged result text stays
  // in text, and each damaged variant starts from a copy of it, so the damages don't add up.
  const std::wstring path = L"C:\\Tasks\\bad.xml";
  EXPECT_EQ(ErrorOf([&] { BL::detail::LoadTaskResult(L"C:\\Tasks\\none.xml"); }),
            "task's result file not found, path=C:\\Tasks\\none.xml");

  auto settings = BL::detail::CreateDefaultTaskSettingsHolder(0x1004);
  // The third argument replaces the root name that would otherwise follow from the task type.
  BL::detail::SaveTaskSettings(*settings, path, L"Other");
  EXPECT_EQ(ErrorOf([&] { BL::detail::LoadTaskSettings(path, 0x1004); }),
            "invalid task root name: Other, expected: ExecuteCommand");

  auto result = BL::detail::CreateDefaultTaskResultHolder(0x1002);
  BL::detail::SaveTaskResultToTemporaryFileFast(*result, path);
  std::string text = FileText(path);
  // Root of another type than the TaskType element says.
  std::string renamed = text;
  // Renames opening and closing tags alike, so the XML stays well formed. The search restarts at
  // the beginning after each replacement and ends because the new name doesn't contain the old
  // one; 13 is the length of the old name.
  for (auto pos = renamed.find("QuarantineAdd"); pos != std::string::npos;
       pos = renamed.find("QuarantineAdd"))
    renamed.replace(pos, 13, "QuarantineGet");
  WriteText(path, renamed);
  EXPECT_EQ(ErrorOf([&] { BL::detail::LoadTaskResult(path); }),
            "Invalid task root name: QuarantineGet, expected: QuarantineAdd");
  // No readable TaskType.
  std::string untyped = text;
  // 4098 is 0x1002, the type of the saved result. The 25 is the length of the whole element, 10 +
  // 4 + 11. If the writer formatted it differently, find would give npos and replace would throw.
  untyped.replace(untyped.find("<TaskType>4098</TaskType>"), 25, "<TaskType>x1</TaskType>");
  WriteText(path, untyped);
  EXPECT_EQ(ErrorOf([&] { BL::detail::LoadTaskResult(path); }),
            "Invalid format of task result rootName=QuarantineAdd: unknown type info");
  // A type without a result class.
  std::string dump = text;
  // 4104 is 0x1008. The root is renamed to match, so that the root check can't fail first and hide
  // the error about the missing result class.
  dump.replace(dump.find("<TaskType>4098</TaskType>"), 25, "<TaskType>4104</TaskType>");
  for (auto pos = dump.find("QuarantineAdd"); pos != std::string::npos;
       pos = dump.find("QuarantineAdd"))
    dump.replace(pos, 13, "CreateMemoryDump");
  WriteText(path, dump);
  EXPECT_EQ(ErrorOf([&] { BL::detail::LoadTaskResult(path); }),
            "unable to create task result: unknown task, type = 0x1008");
  // The settings root is compared without regard to case.
  BL::detail::SaveTaskSettings(*settings, path, L"executecommand");
  EXPECT_EQ(BL::detail::LoadTaskSettings(path, 0x1004)->GetTaskType(), 0x1004u);
  // Not XML at all.
  WriteText(path, "<QuarantineAdd><TaskResult>");
  // Both elements are left open. The wording belongs to the parser, so the test asks only for some
  // runtime_error.
  EXPECT_NE(ErrorOf([&] { BL::detail::LoadTaskResult(path); }), "no error");
}

// The forensic result: the type-driven loader checks the root name (case
// aside); the fast loader of the forensic type reads the file whatever its
// root is called.
TEST_F(TaskFileErrors, ForensicResultRootNames) {
  const std::wstring path = L"C:\\Tasks\\forensic.xml";
  auto result = BL::detail::CreateDefaultTaskResultHolder(BL::TaskType::GetForensic);
  BL::detail::SaveTaskResultToTemporaryFileFast(*result, path);
  const std::string text = FileText(path);
  // Each call starts from the saved text, so names don't pile up. The search goes on behind the
  // inserted name, which lets the loop end even for a name that contains the old one.
  auto renamed = [&](const std::string& name) {
    std::string out = text;
    for (auto pos = out.find("GetForensic"); pos != std::string::npos;
         pos = out.find("GetForensic", pos + name.size()))
      out.replace(pos, 11, name);
    WriteText(path, out);
  };
  renamed("getforensic");
  EXPECT_EQ(BL::detail::LoadTaskResult(path)->GetTaskType(), BL::TaskType::GetForensic);
  renamed("ScanIoC");
  EXPECT_EQ(ErrorOf([&] { BL::detail::LoadTaskResult(path); }),
            "Invalid task root name: ScanIoC, expected: GetForensic");
  // Same file as above, with ScanIoC still as its root: only the type argument decides here. In
  // the next check the argument is ScanIoC, which equals the root, yet the load fails because the
  // TaskType element still says GetForensic.
  EXPECT_EQ(BL::detail::LoadTaskResultFast(path, BL::TaskType::GetForensic)->GetTaskType(),
            BL::TaskType::GetForensic);
  // Other types take the checked path.
  EXPECT_EQ(ErrorOf([&] { BL::detail::LoadTaskResultFast(path, BL::TaskType::ScanIoC); }),
            "Invalid task root name: ScanIoC, expected: GetForensic");
}

}  // namespace
}  // namespace VELTA::Settings
