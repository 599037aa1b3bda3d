/*
 * Takes one task type, get-file (0x100C, logged in decimal as 4108), through the converter that
 * moves task settings between the product's blobs and the agent's containers. The fixture keeps
 * the product side in FakeTasks, so a test can plant a blob, run a get or put, and look at the
 * stored bytes afterwards. Reads must come before writes in most tests, because the container that
 * a get yields is the input for the put. The last test covers the table that links task type names
 * and numbers.
 */
#include "connector/task_object_converter.h"

#include <gtest/gtest.h>

#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/task_sync_testing.h"
#include "settings/tasks/task_settings.h"

namespace VELTA::CVN::Facade {
namespace {

using GetFileConverter = TaskObjectConverter<0x100C, Settings::GetFileSettings>;
constexpr wchar_t kGetFileId[] = L"5a5a5a5a-0000-4000-8000-00000000000b";

class TaskObjectConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tasks_ = std::make_shared<testing::FakeTasks>();
    tasks_->tasks[kGetFileId] = testing::StoredTask{0x100C, 2, L"get", {}, {}, {}, {}};
  }
  // Each call builds a new converter over the same fake service, so nothing but the stored bytes
  // carries over from a get to a put.
  GetFileConverter Converter() { return GetFileConverter(ConnectorLogger(), tasks_, kGetFileId); }
  // Looks the settings up by task type, and operator[] creates an empty blob on first use. The
  // result is a reference, so assigning to it plants bytes and clear() removes them.
  Blob& StoredSettings() { return tasks_->tasks[kGetFileId].settings[0x100C]; }

  testing::ScopedCapture capture_;
  std::shared_ptr<testing::FakeTasks> tasks_;
};

TEST_F(TaskObjectConverterTest, SettingsTravelToTheAgentAndBackLeavingOtherEntries) {
  Settings::GetFileSettings settings;
  settings.Path = L"C:\\evidence\\a.bin";
  settings.MaxFileSize = 4096;
  StoredSettings() = WriteToBlob(settings);

  ParamsPtr params;
  QVPAR::Params* raw = nullptr;
  Converter().GetFromProduct(&raw, nullptr);
  params = ParamsPtr(raw);
  ASSERT_TRUE(params);
  ASSERT_TRUE(GetChildParams(params.get(), kTaskSettingsName));

  params->SetValue(L"Other", MakeParamValue(std::wstring(L"kept")).get());
  ParamsPtr unsupported;
  // The unsupported container starts as a full copy, and the put removes from it what it has
  // taken. What is left, here "Other", is what the product did not accept.
  params->Clone(unsupported.out());
  QVPAR::Params* out = unsupported.get();
  // Without this the bytes planted at the start would satisfy the final checks even if the put
  // wrote nothing.
  StoredSettings().clear();
  Converter().PutToProduct(params.get(), nullptr, &out, nullptr);
  EXPECT_FALSE(unsupported->HasValue(kTaskSettingsName));
  EXPECT_TRUE(unsupported->HasValue(L"Other"));
  const auto back = ReadFromBlob<Settings::GetFileSettings>(StoredSettings());
  EXPECT_EQ(back.Path, L"C:\\evidence\\a.bin");
  EXPECT_EQ(back.MaxFileSize, 4096u);
}

TEST_F(TaskObjectConverterTest, RefusedUnreachableOrUnreadableProductRaises1186) {
  StoredSettings() = {9, 9, 9};
  // Three ways to fail, told apart by the log. The unknown id gets status 5 from the service, the
  // second pass finds the service unreachable, and the third receives the bytes 9, 9, 9, which do
  // not read. The caller sees 1186 with no argument in each case.
  for (const auto& [unreachable, id] :
       {std::pair<bool, const wchar_t*>{false, L"unknown-id"}, {true, kGetFileId},
        {false, kGetFileId}}) {
    SCOPED_TRACE(unreachable);
    tasks_->unreachable = unreachable;
    QVPAR::Params* raw = nullptr;
    ExpectSdkError(
        [&] { GetFileConverter(ConnectorLogger(), tasks_, id).GetFromProduct(&raw, nullptr); },
        1186, "");
    tasks_->unreachable = false;
    EXPECT_EQ(raw, nullptr);
  }
  EXPECT_EQ(capture_.sink().count("200 Cant get BLOB of task from BL: Error code: 5"), 1u);
  EXPECT_EQ(capture_.sink().count("200 Unexpected error occured: main service unreachable"), 1u);
  EXPECT_EQ(capture_.sink().count("200 Cant read BLOB of task: 4108"), 1u);
}

TEST_F(TaskObjectConverterTest, ARefusedOrUnreadablePutRaises1186AndKeepsSettingsUnsupported) {
  Settings::GetFileSettings settings;
  settings.Path = L"C:\\evidence\\a.bin";
  StoredSettings() = WriteToBlob(settings);
  QVPAR::Params* raw = nullptr;
  Converter().GetFromProduct(&raw, nullptr);
  const ParamsPtr good(raw);
  ASSERT_TRUE(good);
  const Blob before = StoredSettings();

  // Works on a clone so that good stays intact for the second pass. Path expects text, so an
  // integer under that name makes the settings unreadable.
  ParamsPtr broken;
  good->Clone(broken.out());
  GetChildParams(broken.get(), kTaskSettingsName)
      ->SetValue(L"Path", MakeParamValue(std::int32_t{5}).get());
  // The broken container fails although the service would accept the write; the good one converts
  // but is refused with status 9. Only the second gets as far as the service, so the "Cant set
  // BLOB" line appears once.
  for (const auto& [params, refusal] :
       {std::pair<const ParamsPtr*, std::int16_t>{&broken, 0}, {&good, 9}}) {
    tasks_->settings_write_status = refusal;
    ParamsPtr unsupported;
    (*params)->Clone(unsupported.out());
    QVPAR::Params* out = unsupported.get();
    ExpectSdkError([&] { Converter().PutToProduct(params->get(), nullptr, &out, nullptr); }, 1186,
                   "");
    // The entry may leave the unsupported output only after a successful write; otherwise the
    // caller would take lost settings for stored ones.
    EXPECT_TRUE(unsupported->HasValue(kTaskSettingsName));
  }
  EXPECT_EQ(StoredSettings(), before);
  EXPECT_EQ(capture_.sink().count("200 Cant set BLOB of task to BL:  Error code: 9"), 1u);
}

TEST_F(TaskObjectConverterTest, MissingSettingsWritesNothing) {
  // Any recognizable bytes will do, since they are compared and never parsed. Unlike a failed
  // write, missing settings are logged and raise nothing.
  StoredSettings() = {1, 2, 3};
  ParamsPtr params;
  QVPAR_CreateParams(params.out());
  Converter().PutToProduct(params.get(), nullptr, nullptr, nullptr);
  EXPECT_EQ(StoredSettings(), (Blob{1, 2, 3}));
  EXPECT_EQ(capture_.sink().count("200 Cant get section 4108 from Params4108"), 1u);
}

// Names match with their case, so "Update" gives 0 just as a null name does. Zero means no type.
// In the other direction a number without a name gives empty text.
TEST(TaskTypeNames, LookupsFollowTheTable) {
  EXPECT_EQ(GetTaskTypeByName(L"update"), 0x1009);
  EXPECT_EQ(GetTaskTypeByName(L"Update"), 0);
  EXPECT_EQ(GetTaskTypeByName(nullptr), 0);
  EXPECT_EQ(GetTaskTypeByName(L"get-file"), 0x100C);
  EXPECT_EQ(GetTaskTypeName(0x1006), L"ioc-scan");
  EXPECT_EQ(GetTaskTypeName(0x100B), L"");
}

}  // namespace
}  // namespace VELTA::CVN::Facade
