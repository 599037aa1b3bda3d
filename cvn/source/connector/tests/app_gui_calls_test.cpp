/*
 * Checks how AppGuiCalls answers calls by name: which ones deliver data, which come back with an
 * error code through the result callback, and which raise an exception instead. The fixture places
 * detect archives as files under the agent's data folder, and a recording callback and a log
 * capture show what came out.
 */
#include "connector/app_gui_calls.h"

#include <gtest/gtest.h>

#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/network_list_testing.h"
#include "dorran/agent_folders.h"
#include "platform/base/testing/host_root_test.h"

namespace VELTA::CVN::gui_calls_tests {

using testing::DetectParams;
using testing::Raised;
using testing::RecordingResult;
using testing::SequenceBytes;
using testing::WriteWindowsFile;

// The counts are fixed and Release deletes nothing, because the object is a plain member of the
// fixture.
class CountingOwner : public QVSTD::QVBaseQI {
 public:
  long AddRef() override { return 2; }
  long Release() override { return 1; }
  bool QueryInterface(const char*, void** object) override {
    *object = nullptr;
    return false;
  }
};

class AppGuiCallsTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // Created after the base class has set up the test's host root, and destroyed before that is
    // taken down.
    calls_ = std::make_unique<AppGuiCalls>(owner_, TracerProvider());
  }
  void TearDown() override {
    calls_.reset();
    HostRootTest::TearDown();
  }
  // The file name is the detect id with ".zip" added, which is how a test's id leads to its
  // archive.
  void Archive(const std::wstring& id, const std::vector<std::uint8_t>& bytes) {
    WriteWindowsFile(Agents::GetAgentDataFolder() + L"Data\\killchain\\detects\\" + id + L".zip",
                     bytes);
  }

  testing::ScopedCapture capture_;
  CountingOwner owner_;
  std::unique_ptr<AppGuiCalls> calls_;
  RecordingResult result_;
};

TEST_F(AppGuiCallsTest, GetKillchainDeliversTheArchiveEvenUnpublished) {
  const std::vector<std::uint8_t> content = SequenceBytes(1000, 3);
  Archive(L"det-1", content);  // written with the archive attribute: not yet published
  calls_->Call(L"get_killchain", L"c1", &result_, DetectParams(L"det-1").get());
  EXPECT_EQ(result_.calls, 1);
  EXPECT_EQ(result_.code, 0);
  EXPECT_FALSE(result_.has_error);
  EXPECT_EQ(result_.data, content);
  EXPECT_EQ(capture_.sink().count("500 Application GUI call: finalized, id = det-1"), 1u);
}

TEST_F(AppGuiCallsTest, OtherCallNamesAreNotSupported) {
  // Wrong case, a trailing blank and an empty name: the call name has to match exactly.
  for (const wchar_t* name : {L"GET_KILLCHAIN", L"get_killchain ", L""}) {
    // The recorder is renewed for each name, so that a count of 1 refers to this call alone.
    result_ = RecordingResult();
    calls_->Call(name, L"c1", &result_, DetectParams(L"det-1").get());
    EXPECT_EQ(result_.calls, 1);
    EXPECT_EQ(result_.code, 1194);
    EXPECT_FALSE(result_.has_error);
  }
}

TEST_F(AppGuiCallsTest, AMissingArchiveIsAnEdrError) {
  calls_->Call(L"get_killchain", L"c1", &result_, DetectParams(L"nope").get());
  EXPECT_EQ(result_.code, -1);
  // Stops the test here if no error was delivered, since the fields checked next would mean
  // nothing.
  ASSERT_TRUE(result_.has_error);
  EXPECT_EQ(result_.module, "EDR");
  EXPECT_EQ(result_.error_code, 1199);
  EXPECT_EQ(result_.message, L"detect not found");
}

TEST_F(AppGuiCallsTest, ArgumentErrorsAreRaisedWithoutACallback) {
  QVSTD::AutoPtr<QVPAR::Params> empty;
  QVPAR_CreateParams(empty.out());
  QVSTD::AutoPtr<QVPAR::Params> wrong;
  QVPAR_CreateParams(wrong.out());
  QVSTD::AutoPtr<QVPAR::IntValue> number;
  QVPAR::CreateValue(7L, number.out());
  wrong->SetValue(L"detect_id", number.get());
  // No parameters at all, parameters without detect_id, and a detect_id that is a number instead
  // of text each have their own code.
  const std::pair<QVPAR::Params*, long> cases[] = {
      {nullptr, 1187}, {empty.get(), 1186}, {wrong.get(), 1192}};
  for (const auto& [params, code] : cases) {
    const auto raised = Raised([&] { calls_->Call(L"get_killchain", L"c1", &result_, params); });
    EXPECT_EQ(raised.code, code);
    EXPECT_EQ(raised.module, "QVSTD");
  }
  // Checked once after the loop, so it covers all three cases: an error raised to the caller is
  // not also delivered to the callback.
  EXPECT_EQ(result_.calls, 0);
}

TEST_F(AppGuiCallsTest, ClosingAConnectionOnlyLogs) {
  // The id belongs to no earlier call, so closing an unknown connection must not fail either.
  calls_->CloseConnection(L"never-used");
  EXPECT_EQ(capture_.sink().count("500 Application GUI call: closing connection, id = never-used"),
            1u);
  EXPECT_EQ(result_.calls, 0);
}

}  // namespace VELTA::CVN::gui_calls_tests
