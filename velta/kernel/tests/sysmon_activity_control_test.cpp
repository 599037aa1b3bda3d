#include "velta/kernel/sysmon_activity_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "logging/testing/capture_sink.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/kernel/tests/fake_prevention_server.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/rpc_request.h"
#include "velta/qvcomm/tests/golden_request.h"
#include "velta/qvcomm/tests/sensor_driver_fixture.h"
#include "velta/qvcomm/tests/test_sensor_driver.h"

namespace VELTA::BL::Kernel {
namespace {

using qvcomm::testing::LoadGoldenRequest;
using qvcomm::testing::TestSensorDriver;

const std::wstring kUuid = L"5ec90aef-1a5f-44e5-bc33-51aff2138bb2";

using testing::FakePreventionServer;

class SysmonActivityControlTest : public qvcomm::testing::SensorDriverTest {
 protected:
  void SetUp() override {
    SensorDriverTest::SetUp();
    server_ = std::make_unique<FakePreventionServer>(L"prevention");
    server_->Listen();
  }
  void TearDown() override {
    control_.reset();
    server_.reset();
    SensorDriverTest::TearDown();
  }
  void StartControl(std::uint32_t mask = 7, std::uint32_t timeout_ms = 3000,
                    std::optional<std::uint32_t> call_timeout_ms = std::nullopt) {
    control_ = std::make_unique<SysmonActivityControlCommPort>(kUuid, L"prevention", mask,
                                                               timeout_ms, call_timeout_ms);
    control_->Start();
    ASSERT_TRUE(control_->started());
    ASSERT_TRUE(driver_->WaitForEndpoints(true, 10'000));
  }
  // A request as the driver writes it, sent with a time-out of its own.
  TestSensorDriver::Delivery SendWithTimeout(std::uint32_t kind, std::vector<std::uint8_t> payload,
                                             std::uint32_t timeout_ms) {
    std::vector<std::uint8_t> request(32 + payload.size());
    const std::uint32_t header[3] = {kQvcommRequestTag, static_cast<std::uint32_t>(request.size()),
                                     kind};
    std::memcpy(request.data(), header, sizeof header);
    std::memcpy(request.data() + 32, payload.data(), payload.size());
    request[32] = 1;  // the endpoint id
    return driver_->SendRaw(std::move(request), timeout_ms);
  }

  std::unique_ptr<FakePreventionServer> server_;
  std::unique_ptr<SysmonActivityControlCommPort> control_;
};

TEST_F(SysmonActivityControlTest, RegistersTheEndpointAsGivenAndSwitchesItActive) {
  StartControl(5, 3000);
  const auto endpoints = driver_->endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].name, u"prevention");
  EXPECT_EQ(endpoints[0].kinds, 5u);
  EXPECT_EQ(endpoints[0].timeout_ms, 3000u);
  EXPECT_EQ(endpoints[0].cacheable, 0u);
  EXPECT_TRUE(endpoints[0].has_uuid);
  EXPECT_EQ(endpoints[0].uuid[0], 0xef);
  EXPECT_TRUE(endpoints[0].enabled);
  control_->InvalidateVerdictCache();
  EXPECT_EQ(driver_->invalidations(), 1);
}

// Each kind goes to its procedure in the 32-bit form, and the server's
// verdict reaches the driver.
class RequestKindTest : public SysmonActivityControlTest,
                        public ::testing::WithParamInterface<int> {};

TEST_P(RequestKindTest, TheServersVerdictReachesTheDriver) {
  const int kind = GetParam();
  StartControl();
  server_->Answer(Prevention::kVerdictDeny);
  const auto golden = LoadGoldenRequest(kind);
  const auto delivery = driver_->SendRequest(kind, golden.form64);
  EXPECT_EQ(delivery.status, STATUS_SUCCESS);
  EXPECT_EQ(delivery.reply_length, 4u);
  EXPECT_EQ(delivery.verdict, Prevention::kVerdictDeny);
  const auto calls = server_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].procedure, kind);
  // The driver stamped the endpoint id and sequence into the first 16 bytes.
  auto expected = golden.form32;
  std::memcpy(expected.data(), calls[0].payload.data(), 16);
  EXPECT_EQ(calls[0].payload, expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RequestKindTest, ::testing::Values(0, 1, 2));

TEST_F(SysmonActivityControlTest, AServerThatDoesNotAnswerInTimeIsCancelledAndTheDriverGetsOne) {
  StartControl(7, 200);
  server_->Hold();
  const auto delivery = SendWithTimeout(2, LoadGoldenRequest(2).form64, 10'000);
  EXPECT_EQ(delivery.status, STATUS_SUCCESS);
  EXPECT_EQ(delivery.verdict, Prevention::kVerdictNotProcessed);
  EXPECT_EQ(server_->calls().size(), 1u);
  server_->Release();
}

// The channel's own wait set apart from the time-out it registers: when the
// channel gives up first the driver, still waiting, gets 1 at once.
TEST_F(SysmonActivityControlTest, AChannelGivingUpBeforeTheDriverAnswersOne) {
  StartControl(7, 20'000, 200);
  ASSERT_EQ(driver_->endpoints().size(), 1u);
  EXPECT_EQ(driver_->endpoints()[0].timeout_ms, 20'000u);
  server_->Hold();
  const auto delivery = SendWithTimeout(2, LoadGoldenRequest(2).form64, 20'000);
  EXPECT_EQ(delivery.status, STATUS_SUCCESS);
  EXPECT_EQ(delivery.verdict, Prevention::kVerdictNotProcessed);
  EXPECT_EQ(server_->calls().size(), 1u);
  server_->Release();
}

// When the channel waits longer than the driver, the driver's time-out ends
// the request and the channel's call is not cancelled: the server's late
// answer completes it.
TEST_F(SysmonActivityControlTest, AChannelWaitingLongerThanTheDriverLetsTheCallComplete) {
  StartControl(7, 200, 20'000);
  logging::testing::ScopedCapture commport("commport");
  server_->Hold();
  const auto delivery = SendWithTimeout(2, LoadGoldenRequest(2).form64, 200);
  EXPECT_EQ(delivery.status, STATUS_TIMEOUT);
  ASSERT_TRUE(server_->WaitForCalls(1));
  server_->Release();
  EXPECT_TRUE(control_->Stop());  // joins the pool: the call is over
  EXPECT_EQ(commport->Count("Async rpc call cancelled"), 0u);
  EXPECT_EQ(commport->Count("Async rpc call failed"), 0u);
}

TEST_F(SysmonActivityControlTest, NoServerListeningGivesOne) {
  server_.reset();
  StartControl();
  const auto delivery = driver_->SendRequest(0, LoadGoldenRequest(0).form64);
  EXPECT_EQ(delivery.status, STATUS_SUCCESS);
  EXPECT_EQ(delivery.verdict, Prevention::kVerdictNotProcessed);
}

TEST_F(SysmonActivityControlTest, AReferenceOutsideThePayloadIsAnsweredOneWithoutACall) {
  StartControl();
  auto payload = LoadGoldenRequest(2).form64;
  payload[104] = 0xF0;  // the file name's offset, far past the end
  const auto delivery = driver_->SendRequest(2, payload);
  EXPECT_EQ(delivery.verdict, Prevention::kVerdictNotProcessed);
  EXPECT_TRUE(server_->calls().empty());
}

TEST_F(SysmonActivityControlTest, AMalformedRequestIsSkippedAndTheLoopGoesOn) {
  StartControl(7, 3000);
  // Shorter than the 64-bit fixed part: read, refused, not answered.
  const auto refused = SendWithTimeout(0, std::vector<std::uint8_t>(264), 200);
  EXPECT_EQ(refused.status, STATUS_TIMEOUT);
  // An offset beyond 32 bits cannot be converted: answered 1.
  auto payload = LoadGoldenRequest(1).form64;
  payload[44] = 1;
  EXPECT_EQ(driver_->SendRequest(1, payload).verdict, Prevention::kVerdictNotProcessed);
  server_->Answer(Prevention::kVerdictAllow);
  EXPECT_EQ(driver_->SendRequest(1, LoadGoldenRequest(1).form64).verdict,
            Prevention::kVerdictAllow);
}

// Hand-written requests of each kind holding only the 32-bit fixed part (296,
// 184 and 128 bytes with the header) or one byte less than the 64-bit one:
// none reaches the server, and the next whole request of the kind is served.
TEST_F(SysmonActivityControlTest, RequestsShortOfTheSixtyFourBitFixedPartNeverReachTheServer) {
  StartControl(7, 3000);
  server_->Answer(Prevention::kVerdictAllow);
  for (std::uint32_t kind = 0; kind < qvcomm::kRequestKindCount; ++kind) {
    for (std::uint32_t size : {qvcomm::kRequestFixed32[kind], qvcomm::kRequestFixed64[kind] - 1}) {
      const auto refused = SendWithTimeout(kind, std::vector<std::uint8_t>(size), 200);
      EXPECT_EQ(refused.status, STATUS_TIMEOUT) << "kind " << kind << ", " << 32 + size;
    }
    EXPECT_TRUE(server_->calls().empty()) << "kind " << kind;
    EXPECT_EQ(driver_->SendRequest(kind, LoadGoldenRequest(kind).form64).verdict,
              Prevention::kVerdictAllow)
        << "kind " << kind;
    ASSERT_EQ(server_->calls().size(), 1u);
    EXPECT_EQ(server_->calls()[0].procedure, kind);
    server_->ClearCalls();
  }
}

TEST_F(SysmonActivityControlTest, StopUnregistersEndsTheLoopAndDropsTheClient) {
  StartControl();
  EXPECT_TRUE(control_->Stop());
  EXPECT_TRUE(driver_->endpoints().empty());
  EXPECT_FALSE(control_->Stop());
  EXPECT_EQ(driver_->SendRequest(0, LoadGoldenRequest(0).form64).status,
            static_cast<NTSTATUS>(0xC0020009u));
}

TEST_F(SysmonActivityControlTest, StopReturnsAfterTheDriverWentFirst) {
  StartControl();
  driver_->ClosePorts();
  EXPECT_TRUE(control_->Stop());
}

TEST_F(SysmonActivityControlTest, StopReturnsWhenTheDriverRefusesTheUnregistration) {
  StartControl();
  driver_->Script(8, STATUS_ACCESS_DENIED);
  EXPECT_TRUE(control_->Stop());
}

TEST_F(SysmonActivityControlTest, ARefusedRegistrationUndoesTheStart) {
  driver_->Script(7, static_cast<NTSTATUS>(0x8000000Du), {0x29, 0x00, 0x02, 0xc0});
  control_ = std::make_unique<SysmonActivityControlCommPort>(kUuid, L"prevention", 1, 3000);
  control_->Start();
  EXPECT_FALSE(control_->started());
  EXPECT_FALSE(control_->Stop());
  EXPECT_EQ(driver_->message_connections(), 0);
}

}  // namespace
}  // namespace VELTA::BL::Kernel
