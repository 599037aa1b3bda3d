#include "velta/qvcomm/qvcomm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "platform/base/os_identity.h"
#include "tool/system/bl_log.h"
#include "velta/qvcomm/qvcomm_internal.h"
#include "velta/qvcomm/rpc_request.h"
#include "velta/qvcomm/tests/golden_request.h"
#include "velta/qvcomm/tests/sensor_driver_fixture.h"
#include "velta/qvcomm/tests/test_sensor_driver.h"

namespace {

using qvcomm::testing::FromHex;
using qvcomm::testing::TestSensorDriver;

const GUID kPreventionUuid = {
    0x5ec90aef, 0x1a5f, 0x44e5, {0xbc, 0x33, 0x51, 0xaf, 0xf2, 0x13, 0x8b, 0xb2}};
HANDLE const kFile = reinterpret_cast<HANDLE>(0x1234);

class QvcommTest : public qvcomm::testing::SensorDriverTest {
 protected:
  void SetUp() override {
    SensorDriverTest::SetUp();
    ASSERT_EQ(QvcommConnectCommandPort(&client_), S_OK);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(QvcommDisconnect(client_), S_OK);
    }
    platform::ResetOsIdentity();
    SensorDriverTest::TearDown();
  }
  HRESULT Register(const wchar_t* name = L"velta", DWORD kinds = 5, DWORD timeout = 3000) {
    return QvcommRegisterRpcEndpoint(client_, name, &kPreventionUuid, 0, kinds, timeout);
  }
  std::vector<std::uint8_t> LastInput() {
    auto commands = driver_->commands();
    return commands.empty() ? std::vector<std::uint8_t>{} : commands.back().input;
  }

  QvcommClient* client_ = nullptr;
};

TEST_F(QvcommTest, EveryCommandSendsTheBytesOfTheTable) {
  const auto golden = qvcomm::testing::LoadCommandTable("commands.txt");
  std::uint8_t buffer[64] = {};
  DWORD length = 0;
  std::uint64_t value = 0;
  bool flag = false;
  // Replies long enough for the operations that check them.
  driver_->Script(14, STATUS_SUCCESS, std::vector<std::uint8_t>(16));
  driver_->Script(25, STATUS_SUCCESS, std::vector<std::uint8_t>(8));
  driver_->Script(27, STATUS_SUCCESS, std::vector<std::uint8_t>(16));
  driver_->Script(28, STATUS_SUCCESS, std::vector<std::uint8_t>(8));
  driver_->Script(30, STATUS_SUCCESS, std::vector<std::uint8_t>(24));
  driver_->Script(43, STATUS_SUCCESS, std::vector<std::uint8_t>(16));
  const std::vector<std::pair<std::string, std::function<HRESULT()>>> operations = {
      {"query_sensor_information",
       [&] { return QvcommQuerySensorInformation(client_, buffer, 24, &length); }},
      {"suspend_process", [&] { return QvcommSuspendProcess(client_, 0x1234); }},
      {"resume_process", [&] { return QvcommResumeProcess(client_, 0x1234); }},
      {"register_endpoint", [&] { return Register(); }},
      {"set_client_active", [&] { return QvcommSetClientActive(client_, true, &flag); }},
      {"unregister_endpoint", [&] { return QvcommUnregisterRpcEndpoint(client_); }},
      {"set_trusted_process", [&] { return QvcommSetTrustedProcess(client_, 0x1234, 5); }},
      {"make_process_trusted", [&] { return QvcommMakeProcessTrusted(client_, 0x1234, false); }},
      {"enable_process_protection", [&] { return QvcommEnableProcessProtection(client_, true); }},
      {"disable_thread_protection", [&] { return QvcommEnableThreadProtection(client_, false); }},
      {"protect_process", [&] { return QvcommProtectProcess(client_, 0x1234, 0x3FFF, 0x1FFF); }},
      {"unprotect_process", [&] { return QvcommUnprotectProcess(client_, 0x1234); }},
      {"query_process_protection",
       [&] { return QvcommQueryProcessProtection(client_, 0x1234, buffer); }},
      {"invalidate_verdict_cache", [&] { return QvcommInvalidateVerdictCache(client_, 5); }},
      {"terminate_process", [&] { return QvcommTerminateProcess(client_, 0x1234, 2, 0xC0000022); }},
      {"query_process_information",
       [&] { return QvcommQueryProcessInformation(client_, 0x1234, 1, buffer, 64, &length); }},
      {"set_process_flags", [&] { return QvcommSetProcessFlags(client_, 0x1234, 0xFFFF0007); }},
      {"query_process_flags", [&] { return QvcommQueryProcessFlags(client_, 0x1234, &value); }},
      {"query_process_list", [&] { return QvcommQueryProcessList(client_, buffer, 64, &length); }},
      {"set_config_flags", [&] { return QvcommSetConfigFlags(client_, 0x40, 0x400, &value); }},
      {"query_config_flags", [&] { return QvcommQueryConfigFlags(client_, &value); }},
      {"set_file_control_flags", [&] { return QvcommSetFileControlFlags(client_, kFile, 1); }},
      {"query_file_control_flags",
       [&] { return QvcommQueryFileControlFlags(client_, kFile, &value, nullptr); }},
      {"remove_file_control_flags", [&] { return QvcommRemoveFileControlFlags(client_, kFile); }},
      {"capture_state", [&] { return QvcommCaptureState(client_); }},
      {"update_fcf_revision", [&] { return QvcommUpdateFileControlFlagsRevision(client_); }},
      {"query_fcf_revision", [&] { return QvcommQueryFileControlFlagsRevision(client_, &value); }},
  };
  ASSERT_EQ(operations.size(), golden.size());
  for (const auto& [name, operation] : operations) {
    driver_->ClearCommands();
    EXPECT_EQ(operation(), S_OK) << name;
    ASSERT_EQ(driver_->commands().size(), 1u) << name;
    EXPECT_EQ(LastInput(), golden.at(name)) << name;
  }
}

TEST_F(QvcommTest, BadArgumentsAreRefusedBeforeSending) {
  std::uint64_t value = 0;
  std::uint8_t buffer[16];
  const std::wstring name256(256, L'n');
  const std::vector<std::pair<std::string, std::function<HRESULT()>>> cases = {
      {"pid 0", [&] { return QvcommSuspendProcess(client_, 0); }},
      {"trusted flags 3", [&] { return QvcommSetTrustedProcess(client_, 8, 3); }},
      {"trusted flags 6", [&] { return QvcommSetTrustedProcess(client_, 8, 6); }},
      {"trusted flags 7", [&] { return QvcommSetTrustedProcess(client_, 8, 7); }},
      {"trusted flags 8", [&] { return QvcommSetTrustedProcess(client_, 8, 8); }},
      {"trusted flags 0", [&] { return QvcommSetTrustedProcess(client_, 8, 0); }},
      {"process flags 0x8", [&] { return QvcommSetProcessFlags(client_, 8, 0x8); }},
      {"process flags bit 32", [&] { return QvcommSetProcessFlags(client_, 8, 1ull << 32); }},
      {"denied process access", [&] { return QvcommProtectProcess(client_, 8, 0x4000, 0); }},
      {"denied thread access", [&] { return QvcommProtectProcess(client_, 8, 0, 0x2000); }},
      {"terminate mode 3", [&] { return QvcommTerminateProcess(client_, 8, 3, 0); }},
      {"flags out null", [&] { return QvcommQueryProcessFlags(client_, 8, nullptr); }},
      {"config out null", [&] { return QvcommQueryConfigFlags(client_, nullptr); }},
      {"revision out null", [&] { return QvcommQueryFileControlFlagsRevision(client_, nullptr); }},
      {"file flags 2", [&] { return QvcommSetFileControlFlags(client_, kFile, 2); }},
      {"cache mask 0", [&] { return QvcommInvalidateVerdictCache(client_, 0); }},
      {"cache mask 8", [&] { return QvcommInvalidateVerdictCache(client_, 8); }},
      {"empty name", [&] { return Register(L""); }},
      {"null name", [&] { return Register(nullptr); }},
      {"one-character name", [&] { return Register(L"v"); }},
      {"256-character name", [&] { return Register(name256.c_str()); }},
      {"kind mask 0", [&] { return Register(L"velta", 0); }},
      {"kind mask 8", [&] { return Register(L"velta", 8); }},
      {"cacheable 2",
       [&] { return QvcommRegisterRpcEndpoint(client_, L"velta", nullptr, 2, 1, 10); }},
  };
  for (const auto& [what, operation] : cases) {
    EXPECT_EQ(operation(), E_INVALIDARG) << what;
  }
  const std::vector<std::pair<HRESULT, std::function<HRESULT()>>> other = {
      {E_HANDLE, [&] { return QvcommSetFileControlFlags(client_, nullptr, 1); }},
      {E_HANDLE, [&] { return QvcommRemoveFileControlFlags(client_, INVALID_HANDLE_VALUE); }},
      {E_INVALIDARG, [&] { return QvcommSuspendProcess(nullptr, 8); }},
      {QVCOMM_E_UNKNOWN_PROPERTY,
       [&] { return QvcommSetClientState(client_, 0, buffer, nullptr); }},
      {QVCOMM_E_UNKNOWN_PROPERTY,
       [&] { return QvcommSetClientState(client_, 4, buffer, nullptr); }},
  };
  for (const auto& [expected, operation] : other) EXPECT_EQ(operation(), expected);
  EXPECT_TRUE(driver_->commands().empty());
  EXPECT_EQ(driver_->message_connections(), 0) << "no message port opened for a refused name";
  (void)value;
}

TEST_F(QvcommTest, ReplyLengthsAreCheckedAndTheRightWordsHandedBack) {
  std::uint64_t value = 0;
  driver_->Script(28, STATUS_SUCCESS, std::vector<std::uint8_t>(4));
  EXPECT_EQ(QvcommQueryConfigFlags(client_, &value), QVCOMM_E_BAD_LENGTH);
  driver_->Script(25, STATUS_SUCCESS, std::vector<std::uint8_t>(4));
  EXPECT_EQ(QvcommQueryProcessFlags(client_, 8, &value), QVCOMM_E_INVALID_DATA);
  // Command 43 answers 0 and then the revision.
  driver_->Script(43, STATUS_SUCCESS, FromHex("00000000 00000000 07000000 00000000"));
  ASSERT_EQ(QvcommQueryFileControlFlagsRevision(client_, &value), S_OK);
  EXPECT_EQ(value, 7u);
  // Command 27 answers the previous flags and then 0.
  driver_->Script(27, STATUS_SUCCESS, FromHex("40000000 00000000 00000000 00000000"));
  ASSERT_EQ(QvcommSetConfigFlags(client_, 0, 0x40, &value), S_OK);
  EXPECT_EQ(value, 0x40u);
  driver_->ClearCommands();
  ASSERT_EQ(QvcommSetConfigFlags(client_, 0, 0x40, nullptr), S_OK);
  EXPECT_EQ(driver_->commands().back().output_capacity, 0u);
  // A driver failure comes back as the HRESULT the port library makes of it.
  driver_->Script(2, STATUS_ACCESS_DENIED);
  EXPECT_EQ(QvcommSuspendProcess(client_, 8), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

// A failed send is traced with its command, result and lengths.
TEST_F(QvcommTest, FailedSendsAreTraced) {
  std::vector<std::string> lines;
  VELTA::BL::SetLogSink([&lines](int level, const std::string& text) {
    lines.push_back(std::to_string(level) + " " + text);
  });
  driver_->Script(2, STATUS_ACCESS_DENIED);
  EXPECT_EQ(QvcommSuspendProcess(client_, 77), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  driver_->Script(3, STATUS_SUCCESS);
  EXPECT_EQ(QvcommResumeProcess(client_, 77), S_OK);
  VELTA::BL::SetLogSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "500 QVCOMM: QvcommSendCommand: command 2 failed, hr=0x80070005, input 16 "
                       "bytes, reply 0 bytes, returned 0"}));
}

TEST_F(QvcommTest, LibraryAndClientLifecycle) {
  EXPECT_EQ(QvcommInitialize(), QVCOMM_E_ALREADY_INITIALIZED);
  EXPECT_EQ(QvcommDisconnect(nullptr), E_HANDLE);
  QvcommClient* other = nullptr;
  ASSERT_EQ(QvcommConnectCommandPort(&other), S_OK);
  EXPECT_EQ(QvcommValidateClient(other), S_OK);
  EXPECT_EQ(QvcommDisconnect(other), S_OK);
  EXPECT_EQ(QvcommConnectCommandPort(nullptr), E_INVALIDARG);
  driver_->ClosePorts();
  QvcommClient* none = reinterpret_cast<QvcommClient*>(1);
  EXPECT_EQ(QvcommConnectCommandPort(&none), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(none, nullptr);
}

TEST_F(QvcommTest, UninitialiseTwiceAndLegacyModeFollowTheBuild) {
  EXPECT_EQ(QvcommUninitialize(), S_OK);
  EXPECT_EQ(QvcommUninitialize(), QVCOMM_E_NOT_INITIALIZED);
  EXPECT_EQ(QvcommInitialize(), S_OK);
  EXPECT_FALSE(QvcommIsLegacyMode());
}

// With the library's keyed event, and without it (uninitialised since): the
// waiter sleeps on the event or watches the count, and in both it stays until
// the last holder leaves. A wait on the closed event's handle fails at once
// and must not end the wait.
TEST_F(QvcommTest, RundownWaitReturnsAtOnceWithoutHoldersAndWaitsForTheLastOne) {
  for (const bool initialised : {true, false}) {
    SCOPED_TRACE(initialised ? "initialised" : "uninitialised");
    if (!initialised) {
      ASSERT_EQ(QvcommUninitialize(), S_OK);
    }
    QvcommRundownLock word{0};
    QvcommWaitForRundown(&word);
    EXPECT_EQ(word.load(), 1u);
    EXPECT_FALSE(QvcommAcquireRundown(&word));

    QvcommReinitRundown(&word);
    ASSERT_TRUE(QvcommAcquireRundown(&word));
    ASSERT_TRUE(QvcommAcquireRundown(&word));
    std::atomic<bool> drained{false};
    std::thread waiter([&] {
      QvcommWaitForRundown(&word);
      drained = true;
    });
    // The waiter publishes its wait block; new holders are refused from then on.
    while (!(word.load() & 1)) std::this_thread::yield();
    EXPECT_NE(word.load(), 1u) << "the word holds the waiter's block, pointer-sized";
    EXPECT_FALSE(QvcommAcquireRundown(&word));
    // A waiter that gave up early would be out within this time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (!drained.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(drained.load()) << "the wait ended with two holders inside";
    QvcommReleaseRundown(&word);
    EXPECT_FALSE(drained.load());
    QvcommReleaseRundown(&word);  // the last holder wakes the waiter
    waiter.join();
    EXPECT_TRUE(drained.load());
    QvcommCompleteRundown(&word);
    EXPECT_EQ(word.load(), 1u);
    if (!initialised) {
      ASSERT_EQ(QvcommInitialize(), S_OK);
    }
  }
}

// The last holder leaving while the waiter is between its first look at the
// word and publishing its wait block: the waiter must not then wait for a
// wake-up nobody owes it. The releaser's head start sweeps across that window.
TEST_F(QvcommTest, RundownWaitMeetsTheLastHolderLeavingAtTheSameMoment) {
  constexpr int kRounds = 100000;
  QvcommRundownLock word{0};
  std::atomic<int> round{0};
  std::atomic<int> waited{0};
  std::atomic<int> released{0};
  std::atomic<bool> stop{false};
  auto await_round = [&](int r) {
    while (round.load() < r) {
      if (stop.load()) return false;
      std::this_thread::yield();
    }
    return true;
  };
  std::thread waiter([&] {
    for (int r = 1; await_round(r); ++r) {
      QvcommWaitForRundown(&word);
      waited.store(r);
    }
  });
  std::thread releaser([&] {
    for (int r = 1; await_round(r); ++r) {
      std::atomic<int> spin{0};
      while (spin.fetch_add(1, std::memory_order_relaxed) < r % 97) {
      }
      QvcommReleaseRundown(&word);
      released.store(r);
    }
  });
  bool hung = false;
  for (int r = 1; r <= kRounds; ++r) {
    QvcommReinitRundown(&word);
    ASSERT_TRUE(QvcommAcquireRundown(&word));
    round.store(r);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waited.load() < r || released.load() < r) {
      if (std::chrono::steady_clock::now() > deadline) {
        hung = true;
        break;
      }
      std::this_thread::yield();
    }
    if (hung) break;
    EXPECT_TRUE(word.load() & 1) << "round " << r;
    QvcommCompleteRundown(&word);
  }
  stop = true;
  if (hung) {
    // The waiter is stuck on the keyed event for good; leave it behind.
    waiter.detach();
    releaser.join();
    FAIL() << "the waiter never returned in round " << round.load() << ", word "
           << word.load();
  }
  waiter.join();
  releaser.join();
}

TEST_F(QvcommTest, RegistrationOpensTheMessagePortFirstAndRefusesASecondEndpoint) {
  platform::SetOsIdentity(platform::Windows10Identity());
  ASSERT_EQ(Register(), S_OK);
  auto endpoints = driver_->endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].name, u"velta");
  EXPECT_EQ(endpoints[0].timeout_ms, 3000u) << "the time-out goes as given";
  EXPECT_EQ(endpoints[0].kinds, 5u);
  driver_->ClearCommands();
  EXPECT_EQ(Register(), QVCOMM_E_ALREADY_REGISTERED);
  EXPECT_TRUE(driver_->commands().empty());
  ASSERT_EQ(QvcommUnregisterRpcEndpoint(client_), S_OK);
  EXPECT_TRUE(driver_->endpoints().empty());
  // The driver's RPC-facility status arrives in the reply (partial copy).
  EXPECT_EQ(QvcommUnregisterRpcEndpoint(client_), HRESULT_FROM_WIN32(1708));
}

TEST_F(QvcommTest, ANameOf255CharactersFillsTheLongestPayload) {
  const std::wstring name(255, L'e');
  ASSERT_EQ(Register(name.c_str()), S_OK);
  const auto input = LastInput();
  ASSERT_EQ(input.size(), 12u + 36 + 510);
  std::uint32_t payload_length = 0, name_length = 0;
  std::memcpy(&payload_length, input.data() + 8, 4);
  std::memcpy(&name_length, input.data() + 12 + 32, 4);
  EXPECT_EQ(payload_length, 36u + 510);
  EXPECT_EQ(name_length, 510u);
}

TEST_F(QvcommTest, ARefusedRegistrationReturnsTheDriversStatusAndClosesTheMessagePort) {
  driver_->Script(7, static_cast<NTSTATUS>(0x8000000Du), FromHex("290002c0"));
  EXPECT_EQ(Register(), HRESULT_FROM_WIN32(1740));  // RPC_S_DUPLICATE_ENDPOINT
  EXPECT_EQ(driver_->message_connections(), 0);
  driver_->Script(7, static_cast<NTSTATUS>(0xC0000206u));
  EXPECT_EQ(Register(), HRESULT_FROM_WIN32(317));  // the port library's conversion
}

// The message side end to end against the driver's port.
class QvcommMessageTest : public QvcommTest {
 protected:
  void SetUp() override {
    QvcommTest::SetUp();
    ASSERT_EQ(Register(L"velta", 7, 5000), S_OK);
    bool previous = true;
    ASSERT_EQ(QvcommSetClientActive(client_, true, &previous), S_OK);
    EXPECT_FALSE(previous);
  }
  // The driver's send on its own thread, as the thread that raised the event.
  std::future<TestSensorDriver::Delivery> Send(std::uint32_t kind, std::vector<std::uint8_t> p) {
    return std::async(std::launch::async,
                      [this, kind, p] { return driver_->SendRequest(kind, p); });
  }
  std::future<TestSensorDriver::Delivery> SendRaw(std::vector<std::uint8_t> request) {
    return std::async(std::launch::async,
                      [this, request] { return driver_->SendRaw(request, 200); });
  }
  // The reader holds the client's rundown while it reads.
  void WaitForReader() {
    while (client_->rundown.load() < 2) std::this_thread::yield();
  }
  static std::vector<std::uint8_t> Request(std::uint32_t size, std::uint32_t kind) {
    std::vector<std::uint8_t> bytes(size);
    const std::uint32_t header[3] = {kQvcommRequestTag, size, kind};
    std::memcpy(bytes.data(), header, sizeof header);
    return bytes;
  }
};

TEST_F(QvcommMessageTest, ARequestIsReceivedConvertedAndAnswered) {
  std::vector<std::uint8_t> payload(qvcomm::kRequestFixed64[2] + 6, 0);
  payload[32] = 3;    // image name: 3 characters
  payload[40] = 144;  // at the end of the fixed part
  auto delivery = Send(2, payload);
  DWORD kind = 9, size = 0;
  void* received = nullptr;
  ASSERT_EQ(QvcommGetRpcMessage(client_, &kind, &received, &size), S_OK);
  EXPECT_EQ(kind, 2u);
  EXPECT_EQ(size, payload.size());
  ASSERT_EQ(QvcommConvertRpcMessageToWow64Format(received), S_OK);
  const auto* bytes = static_cast<const std::uint8_t*>(received);
  EXPECT_EQ(bytes[36], 144) << "the offset moved to its 32-bit place";
  EXPECT_TRUE(qvcomm::RequestReferencesInside(2, bytes, size));
  ASSERT_EQ(QvcommReplyRpcMessage(client_, received, 4), S_OK);
  EXPECT_EQ(QvcommReleaseRpcMessage(received), S_OK);
  const auto result = delivery.get();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.reply_length, 4u);
  EXPECT_EQ(result.verdict, 4u);
}

TEST_F(QvcommMessageTest, ARequestLargerThanTheFirstBlockIsReadIntoALargerOne) {
  auto delivery = Send(0, std::vector<std::uint8_t>(20000, 0));
  DWORD kind = 9, size = 0;
  void* received = nullptr;
  ASSERT_EQ(QvcommGetRpcMessage(client_, &kind, &received, &size), S_OK);
  EXPECT_EQ(size, 20000u);
  ASSERT_EQ(QvcommReplyRpcMessage(client_, received, 2), S_OK);
  EXPECT_EQ(QvcommReleaseRpcMessage(received), S_OK);
  EXPECT_EQ(delivery.get().verdict, 2u);
}

// A caller's buffer above 256 bytes is the first receive block: a request it
// holds is handed back inside it (and stays the caller's memory), a larger one
// is read into a block of the library's, which the release frees.
TEST_F(QvcommMessageTest, ACallersBufferHoldsTheRequestsThatFitIt) {
  alignas(16) static std::uint8_t buffer[1024];
  struct Case {
    const char* what;
    std::uint32_t payload;
    bool inside;
  } cases[] = {
      {"fits", qvcomm::kRequestFixed64[2], true},
      {"larger than the buffer", 4000, false},
  };
  for (const Case& c : cases) {
    auto delivery = Send(2, std::vector<std::uint8_t>(c.payload, 0));
    DWORD kind = 9, size = sizeof buffer;
    void* received = buffer;
    ASSERT_EQ(QvcommGetRpcMessage(client_, &kind, &received, &size), S_OK) << c.what;
    EXPECT_EQ(kind, 2u) << c.what;
    EXPECT_EQ(size, c.payload) << c.what;
    const auto* at = static_cast<const std::uint8_t*>(received);
    EXPECT_EQ(at >= buffer && at < buffer + sizeof buffer, c.inside) << c.what;
    ASSERT_EQ(QvcommReplyRpcMessage(client_, received, 2), S_OK) << c.what;
    EXPECT_EQ(QvcommReleaseRpcMessage(received), S_OK) << c.what;
    EXPECT_EQ(delivery.get().verdict, 2u) << c.what;
  }
  // 256 bytes or less cannot hold a request.
  DWORD kind = 0, size = 256;
  void* received = buffer;
  EXPECT_EQ(QvcommGetRpcMessage(client_, &kind, &received, &size), QVCOMM_E_INSUFFICIENT_BUFFER);
}

TEST_F(QvcommMessageTest, MalformedRequestsEndTheReadWithTheirError) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> request;
    HRESULT expected;
  } cases[] = {
      {"kind 3", Request(32 + 408, 3), QVCOMM_E_INVALID_DATATYPE},
      {"size field differs", Request(32 + 408, 0), QVCOMM_E_BAD_LENGTH},
      {"only the 32-bit fixed part", Request(32 + 264, 0), QVCOMM_E_BAD_LENGTH},
      {"wrong tag", Request(32 + 144, 2), QVCOMM_E_INVALID_DATA},
      {"header only", Request(32, 2), QVCOMM_E_BAD_LENGTH},
  };
  // Break the ones the table names by their description.
  cases[1].request[4] = 0x10;
  cases[3].request[0] = 'X';
  for (auto& c : cases) {
    auto delivery = SendRaw(c.request);
    DWORD kind = 0, size = 0;
    void* received = nullptr;
    EXPECT_EQ(QvcommGetRpcMessage(client_, &kind, &received, &size), c.expected) << c.what;
    EXPECT_EQ(received, nullptr) << c.what;
    EXPECT_EQ(delivery.get().status, STATUS_TIMEOUT) << c.what << ": not answered";
  }
}

// Each kind's request cut short of its 64-bit fixed part: the 32-bit size (the
// driver never writes that form) and one byte short are refused before anyone
// reads the payload; the full fixed part is taken.
TEST_F(QvcommMessageTest, EachKindNeedsItsWholeSixtyFourBitFixedPart) {
  for (std::uint32_t kind = 0; kind < qvcomm::kRequestKindCount; ++kind) {
    const std::uint32_t fixed64 = qvcomm::kRequestFixed64[kind];
    const std::uint32_t fixed32 = qvcomm::kRequestFixed32[kind];
    for (std::uint32_t payload : {fixed32, fixed64 - 1}) {
      auto delivery = SendRaw(Request(32 + payload, kind));
      DWORD got_kind = 9, size = 0;
      void* received = nullptr;
      EXPECT_EQ(QvcommGetRpcMessage(client_, &got_kind, &received, &size), QVCOMM_E_BAD_LENGTH)
          << "kind " << kind << ", " << 32 + payload << " bytes";
      EXPECT_EQ(received, nullptr);
      EXPECT_EQ(delivery.get().status, STATUS_TIMEOUT) << "kind " << kind << ": not answered";
    }
    auto delivery = Send(kind, std::vector<std::uint8_t>(fixed64, 0));
    DWORD got_kind = 9, size = 0;
    void* received = nullptr;
    ASSERT_EQ(QvcommGetRpcMessage(client_, &got_kind, &received, &size), S_OK) << "kind " << kind;
    EXPECT_EQ(got_kind, kind);
    EXPECT_EQ(size, fixed64);
    ASSERT_EQ(QvcommReplyRpcMessage(client_, received, 2), S_OK);
    EXPECT_EQ(QvcommReleaseRpcMessage(received), S_OK);
    EXPECT_EQ(delivery.get().verdict, 2u);
  }
}

TEST_F(QvcommMessageTest, UnregistrationEndsAPendingReadAndClosesTheSource) {
  auto reader = std::async(std::launch::async, [this] {
    DWORD kind = 0, size = 0;
    void* received = nullptr;
    return QvcommGetRpcMessage(client_, &kind, &received, &size);
  });
  WaitForReader();
  ASSERT_EQ(QvcommUnregisterRpcEndpoint(client_), S_OK);
  EXPECT_EQ(reader.get(), E_HANDLE);
  DWORD kind = 0, size = 0;
  void* received = nullptr;
  EXPECT_EQ(QvcommGetRpcMessage(client_, &kind, &received, &size), QVCOMM_E_DELETING_OBJECT);
  EXPECT_EQ(QvcommReplyRpcMessage(client_, &kind, 2), QVCOMM_E_DELETING_OBJECT);
}

TEST_F(QvcommMessageTest, DisconnectingEndsAReadEvenWhenTheDriverKeepsThePortOpen) {
  // The driver refuses the unregistration, so its side of the port stays open.
  driver_->Script(8, STATUS_ACCESS_DENIED);
  auto reader = std::async(std::launch::async, [this] {
    DWORD kind = 0, size = 0;
    void* received = nullptr;
    return QvcommGetRpcMessage(client_, &kind, &received, &size);
  });
  WaitForReader();
  EXPECT_EQ(QvcommUnregisterRpcEndpoint(client_), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(QvcommDisconnect(client_), S_OK);
  client_ = nullptr;
  EXPECT_TRUE(FAILED(reader.get()));
}

TEST_F(QvcommMessageTest, ReplyAndReleaseCheckTheRequestTag) {
  std::uint8_t not_a_request[64] = {};
  EXPECT_EQ(QvcommReplyRpcMessage(client_, not_a_request + 48, 2), QVCOMM_E_INVALID_DATA);
  EXPECT_EQ(QvcommReleaseRpcMessage(not_a_request + 48), QVCOMM_E_INVALID_DATA);
  EXPECT_EQ(QvcommConvertRpcMessageToWow64Format(not_a_request + 48), QVCOMM_E_INVALID_DATA);
  EXPECT_EQ(QvcommReplyRpcMessage(client_, nullptr, 2), E_INVALIDARG);
  EXPECT_EQ(QvcommReleaseRpcMessage(nullptr), E_INVALIDARG);
  DWORD kind = 0, size = 4;
  void* received = nullptr;
  EXPECT_EQ(QvcommGetRpcMessage(client_, &kind, &received, &size), QVCOMM_E_INVALID_USER_BUFFER);
  size = 0;
  EXPECT_EQ(QvcommGetRpcMessage(client_, nullptr, &received, &size), E_INVALIDARG);
}

}  // namespace

namespace qvcomm {
namespace {

// The file-control payloads in both caller layouts, written byte by byte from
// the command table.
TEST(FileCommandPayload, BothCallerLayoutsPutTheHandleInItsSlot) {
  HANDLE const file = reinterpret_cast<HANDLE>(0x89ABCDEF);
  const std::uint64_t flags = 1;
  struct Case {
    CallerLayout layout;
    const std::uint64_t* flags;
    const char* hex;
  } cases[] = {
      {CallerLayout::k64, &flags, "00000000 00000000 efcdab89 00000000 01000000 00000000"},
      {CallerLayout::k64, nullptr, "00000000 00000000 efcdab89 00000000"},
      {CallerLayout::k32, &flags, "00000000 efcdab89 01000000 00000000"},
      {CallerLayout::k32, nullptr, "00000000 efcdab89"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileCommandPayload(c.layout, file, c.flags), FromHex(c.hex)) << c.hex;
  }
}

}  // namespace
}  // namespace qvcomm
