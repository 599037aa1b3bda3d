// The gate agent's choice of what to report, against a scripted main service
// and the fake central server: which states and types are posted or skipped,
// and which answers keep a state change for a retry.
#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <string>
#include <vector>

#include "dorran/orsaserveragent.h"
#include "dorran/tests/central_server_fixture.h"
#include "dorran/tests/scripted_main_service.h"
#include "dorran/tests/task_events.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "logging/testing/capture_sink.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/registry/registry.h"
#include "platform/rpc/runtime.h"
#include "platform/security/sid.h"
#include "settings/settings_ser/product_settings.h"
#include "settings/store/section_table.h"
#include "settings/tasks/task_info.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_type.h"
#include "velta/control/blob.h"

namespace VELTA::Agents {
namespace {

namespace cr = ControlRpc;
using BL::TaskType;
using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes ResultImage() {
  Settings::TaskResultHolder<T> holder;
  holder.GetResult().SystemErrorCode = 2;
  return BL::BlobOf([&](auto& c) { holder.Serialize(c); });
}

class GateAgentReportTest : public OrsaServerProxyWireTest {
 protected:
  void SetUp() override {
    OrsaServerProxyWireTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(GiveTheMachineItsSid());
    ASSERT_EQ(platform::fs::CreateDirectories(GetTasksFolder()), ERROR_SUCCESS);
    control_ = std::make_unique<testing::ScriptedControlServer>();
    testing::ScriptProductStart(*control_, *Broker());
  }
  void TearDown() override {
    agent_.reset();
    control_.reset();
    platform::rpc::testing::ResetRuntime();
    OrsaServerProxyWireTest::TearDown();
  }
  // The sensor id comes from the machine SID, which SAM's V value ends with
  // (the domain's three sub-authorities).
  static void GiveTheMachineItsSid() {
    namespace reg = platform::registry;
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SAM\\SAM\\Domains\\Account", 0,
                                  reg::KEY_ALL_ACCESS, &key, nullptr),
              ERROR_SUCCESS);
    Bytes v(40, 0x5A);
    for (DWORD sub : platform::security::MachineDomainSid().sub_authorities) {
      if (sub == 21) continue;
      for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(sub >> (8 * i)));
    }
    reg::SetBinaryValue(key, L"V", v);
    reg::RegCloseKey(key);
  }
  std::size_t Reports() {
    return web::json::value::parse(Control("/records")).at("reports").size();
  }

  std::unique_ptr<testing::ScriptedControlServer> control_;
  std::unique_ptr<OrsaGateAgent> agent_;
};

struct ChoiceCase {
  std::uint32_t state;
  std::uint32_t type;
  Bytes result;
  bool posted;
};

TEST_F(GateAgentReportTest, EachStateAndTypeIsPostedOrSkippedAndOnlyServerErrorsAreRetried) {
  agent_ = std::make_unique<OrsaGateAgent>();
  logging::testing::ScopedCapture log("dorran");
  agent_->OnProductStarted();
  ASSERT_EQ(log->Count("400 VELTA started."), 1u) << ::testing::PrintToString(log->lines());

  const std::vector<ChoiceCase> cases = {
      {9, TaskType::RemoveFile, ResultImage<Settings::RemoveFileResult>(), true},
      {5, TaskType::RemoveFile, ResultImage<Settings::RemoveFileResult>(), false},
      {5, TaskType::GetFile, ResultImage<Settings::GetFileResult>(), false},
      {8, TaskType::GetFile, ResultImage<Settings::GetFileResult>(), true},
      {5, TaskType::ScanIoC, ResultImage<Settings::IocScannerResult>(), true},
      {8, TaskType::ScanYara, ResultImage<Settings::YaraScannerResult>(), true},
      {9, TaskType::ServiceControl, ResultImage<Settings::ServiceControlResult>(), true},
      {3, TaskType::ServiceControl, ResultImage<Settings::ServiceControlResult>(), false},
      // Not reported: logged at 300, never retried.
      {9, TaskType::AutoStartScan, ResultImage<Settings::AutoStartScanResult>(), false},
  };
  std::size_t reports = 0;
  for (const ChoiceCase& c : cases) {
    control_->Answer<cr::GetTaskResultByPersistentId>(0, cr::TwoBytesOut{{9, 9}, c.result});
    EXPECT_FALSE(agent_->OnTaskStateChanged(VELTA::testing::TaskChange(c.type, c.state)))
        << c.state << "/" << c.type << ::testing::PrintToString(log->lines());
    reports += c.posted;
    EXPECT_EQ(Reports(), reports) << c.state << "/" << c.type;
  }
  EXPECT_EQ(log->Count("500 Skipped: Stopped, type = GetFile, name = n, ptid = p, rtid = r"), 1u);
  EXPECT_EQ(log->Count("300 Task state not handled (skipped): name = n, ptid = p, rtid = r"), 1u);

  control_->Answer<cr::GetTaskResultByPersistentId>(
      0, cr::TwoBytesOut{{9, 9}, ResultImage<Settings::GetFileResult>()});
  for (const auto& [status, retried] :
       {std::pair{503, true}, {501, false}, {401, true}, {413, false}}) {
    Control("/force", R"({"route":"result","status":)" + std::to_string(status) + R"(,"count":1})");
    EXPECT_EQ(agent_->OnTaskStateChanged(VELTA::testing::TaskChange(TaskType::GetFile, 8)), retried)
        << status;
  }
  // The main service answering no result: retried.
  control_->Answer<cr::GetTaskResultByPersistentId>(102);
  EXPECT_TRUE(agent_->OnTaskStateChanged(VELTA::testing::TaskChange(TaskType::GetFile, 9)));
  EXPECT_EQ(log->Count("200 Failed to handle new task state: "), 1u);
}

TEST_F(GateAgentReportTest, ACollectedFilesCopyGoesOnceItsReportWillNotBeRetried) {
  agent_ = std::make_unique<OrsaGateAgent>();
  agent_->OnProductStarted();
  const std::wstring copy = GetTasksFolder() + L"copy.bin";
  const std::string bytes = "collected bytes";
  {
    platform::fs::File file = platform::fs::File::Open(copy, platform::fs::GENERIC_WRITE, 0,
                                                       platform::fs::CREATE_ALWAYS, 0, nullptr);
    ASSERT_TRUE(static_cast<bool>(file));
    std::size_t written = 0;
    file.Write(bytes.data(), bytes.size(), &written);
  }
  Settings::TaskResultHolder<Settings::GetFileResult> result;
  result.GetResult().Path = L"C:\\data\\original.doc";
  result.GetResult().UUID = L"u-7";
  result.GetResult().TemporaryPath = copy;
  control_->Answer<cr::GetTaskResultByPersistentId>(
      0, cr::TwoBytesOut{{9, 9}, BL::BlobOf([&](auto& c) { result.Serialize(c); })});

  // Refused for now: the copy stays for the retry.
  Control("/force", R"({"route":"result","status":503,"count":1})");
  EXPECT_TRUE(agent_->OnTaskStateChanged(VELTA::testing::TaskChange(TaskType::GetFile, 9)));
  EXPECT_EQ(platform::fs::CheckFileExists(copy), ERROR_SUCCESS);
  // Accepted: the copy's bytes went as the report's one part, and it goes.
  EXPECT_FALSE(agent_->OnTaskStateChanged(VELTA::testing::TaskChange(TaskType::GetFile, 9)));
  EXPECT_NE(platform::fs::CheckFileExists(copy), ERROR_SUCCESS);
  const web::json::value records = web::json::value::parse(Control("/records"));
  const web::json::array& reports = records.at("reports").as_array();
  ASSERT_EQ(reports.size(), 1u);
  const web::json::value& part = reports.at(0).at("parts").at(0);
  EXPECT_EQ(part.at("filename").as_string(), "original.doc");
  const auto data = utility::conversions::from_base64(part.at("data").as_string());
  EXPECT_EQ(std::string(data.begin(), data.end()), bytes);
}

}  // namespace
}  // namespace VELTA::Agents
