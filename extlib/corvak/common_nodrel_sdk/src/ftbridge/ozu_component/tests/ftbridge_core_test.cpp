#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_core.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/tests/fake_bridge.h"
#include "tool/system/tests/bl_log_capture.h"

namespace QVFT {
namespace {

using QVFT::testing::FakeBridge;
namespace json = web::json;

using testing::Async;
using testing::Chunk;
using testing::kConnected;
using testing::Receiver;
using testing::Script;

using LogCapture = VELTA::BL::testing::BlLogCapture;

class FtbridgeCoreTest : public ::testing::Test {
 protected:
  void TearDown() override { SetBridgeBasePortForTesting(kBridgeBasePort); }
  // The core talks to this bridge.
  static void Use(const FakeBridge& bridge) {
    SetBridgeBasePortForTesting(static_cast<std::uint16_t>(bridge.port() + 1));
  }
};

TEST_F(FtbridgeCoreTest, VersionZeroConnectsWithConnectAndLaterVersionsWithConnectAsync) {
  {
    FakeBridge bridge(Script({Receiver(0), kConnected}));
    Use(bridge);
    FileTransferBridgeImpl core;
    ASSERT_EQ(core.ConnectToMasterServer(), 0);
    EXPECT_EQ(bridge.Next().at("op").as_string(), "qvftbridge-CreateReceiver");
    const auto connect = bridge.Next();
    EXPECT_EQ(connect.at("op").as_string(), "qvftbridge-Connect");
    EXPECT_EQ(connect.at("fields").at("receiverId").as_string(), "R");
    EXPECT_EQ(connect.at("fields").at("toMasterServer").as_string(), "true");
    EXPECT_EQ(connect.at("fields").at("bUseOnlyUA").as_string(), "false");
    wchar_t location[32] = {};
    EXPECT_EQ(core.GetRemoteLocation(nullptr, 0), 10u);
    EXPECT_EQ(core.GetRemoteLocation(location, 32), 10u);
    EXPECT_STREQ(location, L"ksc:13000");
  }
  {
    FakeBridge bridge(Script({Receiver(1), Async(6), Async(6), Async(0)}));
    Use(bridge);
    FileTransferBridgeImpl core;
    ASSERT_EQ(core.ConnectWithTimeout(60), 0);
    bridge.Next();
    for (int i = 0; i < 3; ++i) {
      const auto request = bridge.Next();
      EXPECT_EQ(request.at("op").as_string(), "qvftbridge-ConnectAsync");
      EXPECT_EQ(request.at("fields").at("bRepeatAttempts").as_string(), "true");
      EXPECT_EQ(request.at("fields").at("nTimeout").as_string(), "5000");
      EXPECT_EQ(request.at("connection").as_integer(), 1);
    }
    wchar_t location[8] = {};
    core.GetRemoteLocation(location, 8);
    EXPECT_STREQ(location, L"far");
  }
  {
    FakeBridge bridge(Script({Receiver(1), Async(9)}));
    Use(bridge);
    FileTransferBridgeImpl core;
    EXPECT_EQ(core.ConnectUsingOnlyUA(), 9);
    bridge.Next();
    EXPECT_EQ(bridge.Next().at("fields").at("bUseOnlyUA").as_string(), "true");
  }
}

TEST_F(FtbridgeCoreTest, ReceiversRefusedOrExchangesFailedEndTheConnect) {
  const struct {
    std::vector<std::string> steps;
    int result;
  } cases[] = {
      {{R"({"body": "<qvftbridge-CreateReceiverResponse><res>3</res><receiverId>R</receiverId></qvftbridge-CreateReceiverResponse>"})"}, 1},
      {{R"({"body": "<qvftbridge-CreateReceiverResponse><res>0</res></qvftbridge-CreateReceiverResponse>"})"}, 1},
      {{R"({"fault": 11})"}, 4},
      {{Receiver(0), R"({"fault": 12})"}, 5},
      {{Receiver(2), R"({"silent": true})"}, 5},
  };
  for (const auto& c : cases) {
    FakeBridge bridge(Script(c.steps));
    Use(bridge);
    FileTransferBridgeImpl core;
    EXPECT_EQ(core.Connect(), c.result) << c.steps[0];
    FileInfo info;
    EXPECT_EQ(core.GetFileInfo(L"x", info), 1);
  }
}

using testing::FreePort;

TEST_F(FtbridgeCoreTest, NoTrustedListenerGivesNoConnection) {
  SetBridgeBasePortForTesting(static_cast<std::uint16_t>(FreePort() + 1));
  FileTransferBridgeImpl core;
  LogCapture log;
  EXPECT_EQ(core.Connect(), 4);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("200 ftbridge: the listener of 127.0.0.1:"));
}

TEST_F(FtbridgeCoreTest, AListenerOfAnotherAccountIsNeverContacted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the bridge as another account";
  FakeBridge bridge(Script({Receiver(0), kConnected}),
                    {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_NE(bridge.port(), 0);
  Use(bridge);
  EXPECT_FALSE(IsTrustedBridgeListener(bridge.port()));
  FileTransferBridgeImpl core;
  EXPECT_EQ(core.Connect(), 4);
  // The bridge's first connection is a later one of the test's own.
  SetBridgeBasePortForTesting(kBridgeBasePort);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(bridge.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  const std::string envelope =
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Body><probe/></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  ASSERT_EQ(::send(fd, envelope.data(), envelope.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(envelope.size()));
  const auto first = bridge.Next();
  ::close(fd);
  EXPECT_EQ(first.at("op").as_string(), "probe");
  EXPECT_EQ(first.at("connection").as_integer(), 1);
}

TEST_F(FtbridgeCoreTest, BusyAnswersAreRetriedTenTimesFromVersionTwoOnly) {
  for (const int version : {2, 1}) {
    std::vector<std::string> steps = {Receiver(version), Async(0)};
    for (int i = 0; i < 10; ++i) steps.push_back(Chunk(7, ""));
    FakeBridge bridge(Script(steps));
    Use(bridge);
    FileTransferBridgeImpl core;
    ASSERT_EQ(core.Connect(), 0);
    bridge.Next();
    bridge.Next();
    char buffer[8] = {};
    std::uint32_t received = 0;
    EXPECT_EQ(core.GetNextFileChunk(L"f", 0, buffer, 8, received), 7);
    const int attempts = version == 2 ? 10 : 1;
    for (int i = 0; i < attempts; ++i) {
      const auto request = bridge.Next();
      EXPECT_EQ(request.at("fields").at("nBusyRetryAttempt").as_string(),
                std::to_string(version == 2 ? 10 - i : 0));
    }
    EXPECT_EQ(received, 0u);
  }
}

TEST_F(FtbridgeCoreTest, ChunkResultsDecideBytesAndConnection) {
  FakeBridge bridge(Script({Receiver(1), Async(0), Chunk(2, "aGVsbG8="), Chunk(5, "aGVsbG8="),
                            Chunk(0, "aGVsbG8hIQ=="), Chunk(6, "aGVsbG8=")}));
  Use(bridge);
  FileTransferBridgeImpl core;
  ASSERT_EQ(core.Connect(), 0);
  char buffer[6] = {};
  std::uint32_t received = 0;
  // res 2 delivers its bytes.
  EXPECT_EQ(core.GetNextFileChunk(L"f", 0, buffer, 6, received), 2);
  EXPECT_EQ(std::string(buffer, received), "hello");
  // res 5 copies nothing and keeps the session.
  received = 99;
  EXPECT_EQ(core.GetNextFileChunk(L"f", 5, buffer, 6, received), 5);
  EXPECT_EQ(received, 99u);
  // A chunk longer than asked is refused: nothing copied.
  LogCapture log;
  std::memset(buffer, 'z', sizeof buffer);
  EXPECT_EQ(core.GetNextFileChunk(L"f", 0, buffer, 6, received), 3);
  EXPECT_EQ(std::string(buffer, 6), "zzzzzz");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("200 ftbridge: a chunk of 7 bytes")) << log.lines()[0];
  // Refused arguments send nothing.
  EXPECT_EQ(core.GetNextFileChunk(L"f", -1, buffer, 6, received), 3);
  EXPECT_EQ(core.GetNextFileChunk(L"f", 0, buffer, 0, received), 3);
  // res 6 ends the session.
  EXPECT_EQ(core.GetNextFileChunk(L"f", 0, buffer, 6, received), 6);
  FileInfo info;
  EXPECT_EQ(core.GetFileInfo(L"f", info), 1);
  // Requests: receiver, connect and the four chunk exchanges only.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(bridge.Next().is_null());
}

TEST_F(FtbridgeCoreTest, MessageIdsGrowFromZeroAcrossReconnections) {
  FakeBridge bridge(Script({Receiver(0), kConnected,
      R"({"body": "<qvftbridge-GetFileInfoResponse><info><isDir>true</isDir><createTime>0</createTime><fullFileSize>4294967301</fullFileSize></info><res>0</res></qvftbridge-GetFileInfoResponse>"})",
      Receiver(0), kConnected}));
  Use(bridge);
  FileTransferBridgeImpl core;
  FileInfo info;
  EXPECT_EQ(core.GetFileInfo(L"f", info), 1);  // nothing sent before a connect
  ASSERT_EQ(core.Connect(), 0);
  ASSERT_EQ(core.GetFileInfo(L"f", info), 0);
  EXPECT_TRUE(info.isDirectory);
  EXPECT_EQ(info.fullFileSize, 5u);  // the low 32 bits
  EXPECT_EQ(core.Disconnect(), 0);
  ASSERT_EQ(core.Connect(), 0);
  for (int id = 0; id < 5; ++id) {
    const auto request = bridge.Next();
    EXPECT_EQ(request.at("header").at("MessageId").at(0).as_string(), std::to_string(id));
    EXPECT_EQ(request.at("connection").as_integer(), id < 3 ? 1 : 2);
  }
}

TEST_F(FtbridgeCoreTest, StopEndsAConnectInProgress) {
  std::vector<std::string> steps = {Receiver(1)};
  for (int i = 0; i < 200; ++i) steps.push_back(Async(6));
  FakeBridge bridge(Script(steps));
  Use(bridge);
  FileTransferBridgeImpl core;
  std::atomic<bool> done{false};
  FakeBridge& bridge_lines = bridge;
  std::thread stopper([&] {
    bridge.Next();
    bridge.Next();  // a first ConnectAsync went out
    core.Stop();
    // Keep reading so that the bridge never blocks on its record lines.
    while (!done) bridge_lines.Next(std::chrono::milliseconds(100));
  });
  EXPECT_EQ(core.Connect(), 7);
  done = true;
  stopper.join();
}

// A service that keeps answering "still connecting" outlasts a connect
// time-out of one second; the bridge answers far more often than that.
TEST_F(FtbridgeCoreTest, AConnectTimeOutEndsTheConnectAsyncLoop) {
  std::vector<std::string> steps = {Receiver(1)};
  for (int i = 0; i < 100000; ++i) steps.push_back(Async(6));
  FakeBridge bridge(Script(steps), {}, true);
  Use(bridge);
  FileTransferBridgeImpl core;
  EXPECT_EQ(core.ConnectWithTimeout(1), 8);
}

}  // namespace
}  // namespace QVFT
