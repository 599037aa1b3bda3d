// Settings and result files of every task type, written and read through the
// holders' factories; each test file instantiates the suite for one family of
// task types.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "settings/tasks/task_files.h"
#include "settings/testing/serialization_harness.h"

namespace VELTA::Settings::testing {

inline std::string FileText(const std::wstring& path) {
  std::vector<std::uint8_t> bytes;
  // A read error is recorded without stopping the test. The caller then searches whatever bytes
  // were received.
  EXPECT_EQ(platform::fs::ReadFileBytes(path, &bytes), ERROR_SUCCESS);
  return std::string(bytes.begin(), bytes.end());
}

// A typed test receives a single type, so this pair carries the settings and the result record of
// one task type together.
template <class S, class R>
struct TaskKind {
  using Settings = S;
  using Result = R;
};

template <class K>
class TaskFiles : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test tries to save into a missing
    // directory.
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\Tasks"), ERROR_SUCCESS);
  }
};

TYPED_TEST_SUITE_P(TaskFiles);

TYPED_TEST_P(TaskFiles, SettingsFileRoundTripsThroughTheFactory) {
  using S = typename TypeParam::Settings;
  const std::uint32_t type = TaskSettingsHolder<S>::kTaskType;
  auto holder = BL::detail::CreateDefaultTaskSettingsHolder(type);
  // This is a reference into the holder, so filling it changes the very object that is saved
  // below. The cast throws if the factory returned a holder for another record type.
  auto& settings = dynamic_cast<TaskSettingsHolder<S>&>(*holder).GetSettings();
  std::uint32_t seed = 3;
  Fill(settings, seed);

  const std::wstring path = L"C:\\Tasks\\settings.xml";
  BL::detail::SaveTaskSettings(*holder, path);
  const std::string text = FileText(path);
  // The root carries the settings namespace.
  const std::string root = "<" + platform::WideToUtf8(BL::TaskTypeToString(type)) +
                           " xmlns=\"urn:lumetrica.com/products/velta/1.0/settings\">";
  EXPECT_NE(text.find(root), std::string::npos) << text.substr(0, 200);

  auto loaded = BL::detail::LoadTaskSettings(path, type);
  ASSERT_EQ(loaded->GetTaskType(), type);
  const auto& read = dynamic_cast<const TaskSettingsHolder<S>&>(*loaded).GetSettings();
  EXPECT_TRUE(RecordsEqual(read, settings));

  // A clone is independent of its source.
  auto clone = loaded->Clone();
  auto& cloned = dynamic_cast<TaskSettingsHolder<S>&>(*clone).GetSettings();
  // A seed different from the first one gives the clone other values. The last check confirms that
  // they really differ, without which the unchanged original would prove nothing.
  seed = 90;
  Fill(cloned, seed);
  EXPECT_TRUE(RecordsEqual(read, settings));
  EXPECT_FALSE(RecordsEqual(cloned, settings));
}

TYPED_TEST_P(TaskFiles, ResultFileRoundTripsThroughTheTypeDrivenLoader) {
  using R = typename TypeParam::Result;
  const std::uint32_t type = TaskResultHolder<R>::kTaskType;
  auto holder = BL::detail::CreateDefaultTaskResultHolder(type);
  auto& result = dynamic_cast<TaskResultHolder<R>&>(*holder).GetResult();
  std::uint32_t seed = 5;
  Fill(result, seed);
  // This is set after Fill, so no generated value can replace the real type in the record that is
  // saved and later compared.
  result.TaskType = type;

  const std::wstring path = L"C:\\Tasks\\result.xml";
  BL::detail::SaveTaskResultToTemporaryFileFast(*holder, path);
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

// Each test of the suite has to be named here as well as defined above, since gtest instantiates
// the suite from this list in every test file that includes the header.
REGISTER_TYPED_TEST_SUITE_P(TaskFiles, SettingsFileRoundTripsThroughTheFactory,
                            ResultFileRoundTripsThroughTheTypeDrivenLoader);

}  // namespace VELTA::Settings::testing
