#include "settings/task_store/task_secret_dpapi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "platform/base/testing/host_root_test.h"

namespace VELTA::BL::detail {
namespace {

class TaskSecretTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    Settings::SetTaskSecretProtector(nullptr);
    HostRootTest::TearDown();
  }
};

TEST_F(TaskSecretTest, BoundProtectorKeepsThePasswordOutOfTheStoredBytes) {
  BindTaskSecretProtection();
  const auto protector = Settings::GetTaskSecretProtector();
  ASSERT_NE(protector, nullptr);
  const Settings::ByteVector clear{'s', 0, 'e', 0, 'c', 0, 'r', 0, 'e', 0, 't', 0};
  const auto stored = protector->Protect(clear);
  EXPECT_NE(stored, clear);
  EXPECT_EQ(std::search(stored.begin(), stored.end(), clear.begin(), clear.end()), stored.end());
  EXPECT_EQ(protector->Unprotect(stored), clear);

  auto tampered = stored;
  tampered.back() ^= 1;
  EXPECT_THROW(protector->Unprotect(tampered), std::runtime_error);
}

TEST(TaskFolderName, OnlyTheGuidFormBecomesAFolder) {
  struct Case {
    const wchar_t* id;
    const wchar_t* folder;  // null: refused
  };
  const Case cases[] = {
      {L"{0a1b2c3d-0000-4000-8000-00000000abcd}", L"{0A1B2C3D-0000-4000-8000-00000000ABCD}"},
      {L"0A1B2C3D-0000-4000-8000-00000000ABCD", L"{0A1B2C3D-0000-4000-8000-00000000ABCD}"},
      {L"", nullptr},
      {L"..", nullptr},
      {L"..\\..\\Windows", nullptr},
      {L"{0A1B2C3D-0000-4000-8000-00000000ABCD}\\..", nullptr},
      {L"C:\\Tasks\\x", nullptr},
      {L"{0A1B2C3D-0000-4000-8000-00000000ABC}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.id)));
    const auto name = TaskFolderName(c.id);
    if (c.folder) {
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*name, c.folder);
    } else {
      EXPECT_FALSE(name.has_value());
    }
  }
}

}  // namespace
}  // namespace VELTA::BL::detail
