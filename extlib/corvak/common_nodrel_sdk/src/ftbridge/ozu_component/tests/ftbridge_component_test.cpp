#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "component/tests/test_locator.h"
#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_core.h"
#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/tests/fake_bridge.h"

namespace file_transfer_bridge {
namespace {

using QVFT::testing::FakeBridge;

using QVFT::testing::Chunk;
using QVFT::testing::FreePort;
using QVFT::testing::Receiver;
using QVFT::testing::Script;

// A bridge made the way the update engine makes one: the entry function's
// factory, the factory service, its bridge.
class FtbridgeComponentTest : public ::testing::Test {
 protected:
  void SetUp() override { objects_before_ = ozu::module::ObjectCount(); }
  void TearDown() override {
    bridge_.reset();
    service_.reset();
    // Every bridge, factory and generic factory is gone with its last reference.
    EXPECT_EQ(ozu::module::ObjectCount(), objects_before_);
    locator_.reset();
    QVFT::SetBridgeBasePortForTesting(QVFT::kBridgeBasePort);
  }
  IFileTransferBridge& Bridge() {
    ozu::objptr<ozu::IObjectFactory> factory;
    EXPECT_EQ(GetObjectFactory(locator_.get(), kFactoryClassId, factory.Receive()), 0u);
    EXPECT_EQ(factory->CreateInstance(locator_.get(), IFileTransferBridgeFactory::kIid,
                                      reinterpret_cast<void**>(service_.Receive())),
              0u);
    EXPECT_EQ(service_->CreateFileTransferBridge(bridge_.Receive()), 0u);
    return *bridge_;
  }

  ozu::objptr<ozu::testing::TestLocator> locator_ =
      ozu::objptr<ozu::testing::TestLocator>::Attach(new ozu::testing::TestLocator);
  ozu::objptr<IFileTransferBridgeFactory> service_;
  ozu::objptr<IFileTransferBridge> bridge_;
  std::int32_t objects_before_ = 0;
};

TEST_F(FtbridgeComponentTest, TheEntryFactoryAndBridgeAnswerTheirInterfaceIds) {
  ozu::objptr<ozu::IObjectFactory> none;
  EXPECT_EQ(GetObjectFactory(locator_.get(), 0x12345678u, none.Receive()), 0x80000043u);
  EXPECT_FALSE(none);
  IFileTransferBridge& bridge = Bridge();
  const struct {
    ozu::iid_t iid;
    ozu::result_t code;
  } cases[] = {{0, 0}, {0xF6AD18B7u, 0}, {0xFE614BF3u, 0}, {0x1566C4E1u, 0x80000001u},
               {0x80077A33u, 0x80000001u}};
  for (const auto& c : cases) {
    void* out = nullptr;
    EXPECT_EQ(bridge.QueryInterface(c.iid, &out), c.code) << std::hex << c.iid;
    if (out) static_cast<ozu::IObject*>(out)->Release();
  }
  void* factory_face = nullptr;
  EXPECT_EQ(service_->QueryInterface(0x1566C4E1u, &factory_face), 0u);
  static_cast<ozu::IObject*>(factory_face)->Release();
  EXPECT_EQ(service_->QueryInterface(0xF6AD18B7u, &factory_face), 0x80000001u);
  EXPECT_GT(ozu::module::ObjectCount(), objects_before_);
}

TEST_F(FtbridgeComponentTest, CoreCodesBecomeFrameworkResults) {
  IFileTransferBridge& bridge = Bridge();
  FileInfo info;
  // No session yet: nothing is sent.
  EXPECT_EQ(bridge.GetFileInfo(u"a.bin", info), 0xA0430002u);
  // Nothing listens on the bridge's port.
  {
    QVFT::SetBridgeBasePortForTesting(static_cast<std::uint16_t>(FreePort() + 1));
    EXPECT_EQ(bridge.Connect(), 0xA0430005u);
  }
  std::vector<std::string> steps = {
      Receiver(2), R"({"body": "<qvftbridge-ConnectAsyncResponse><res>0</res><remoteLocation>ksc:13000</remoteLocation></qvftbridge-ConnectAsyncResponse>"})",
      R"({"body": "<qvftbridge-GetFileInfoResponse><info><readPermission>true</readPermission><createTime>0</createTime><fullFileSize>12</fullFileSize></info><res>0</res></qvftbridge-GetFileInfoResponse>"})",
      Chunk(2, "aGVsbG8="), Chunk(0, "aGVsbG8hIQ==")};
  for (int i = 0; i < 10; ++i) steps.push_back(Chunk(7, ""));
  steps.push_back(R"({"body": "<qvftbridge-GetFileInfoResponse><res>4</res></qvftbridge-GetFileInfoResponse>"})");
  FakeBridge fake(Script(steps));
  QVFT::SetBridgeBasePortForTesting(static_cast<std::uint16_t>(fake.port() + 1));
  ASSERT_EQ(bridge.Connect(), 0u);
  ozu::types::wstring_t location;
  EXPECT_EQ(bridge.GetRemoteLocation(location), 0u);
  EXPECT_EQ(location, ozu::types::wstring_t(u"ksc:13000"));
  ASSERT_EQ(bridge.GetFileInfo(u"a.bin", info), 0u);
  EXPECT_TRUE(info.readPermission);
  EXPECT_EQ(info.createTime, 116444736000000000);
  EXPECT_EQ(info.fullFileSize, 12u);
  char buffer[6] = {};
  std::uint32_t received = 0;
  EXPECT_EQ(bridge.GetNextFileChunk(u"a.bin", 0, buffer, 6, received), 0x20430001u);
  EXPECT_EQ(std::string(buffer, received), "hello");
  // Longer than asked: refused as an invalid argument.
  EXPECT_EQ(bridge.GetNextFileChunk(u"a.bin", 0, buffer, 6, received), 0x80000046u);
  // Busy through all ten attempts.
  EXPECT_EQ(bridge.GetNextFileChunk(u"a.bin", 0, buffer, 6, received), 0xA0430003u);
  EXPECT_EQ(bridge.GetFileInfo(u"gone", info), 0x80010102u);
  // A path that is no UTF-16 never reaches the core.
  const char16_t lone[] = {u'a', 0xD800, 0};
  EXPECT_EQ(bridge.GetFileInfo(lone, info), 0x8000004Bu);
  EXPECT_EQ(bridge.Disconnect(), 0u);
  EXPECT_EQ(bridge.GetFileInfo(u"a.bin", info), 0xA0430002u);
}

TEST_F(FtbridgeComponentTest, ShutdownEndsAConnect) {
  std::vector<std::string> steps = {Receiver(1)};
  for (int i = 0; i < 200; ++i) {
    steps.push_back(R"({"body": "<qvftbridge-ConnectAsyncResponse><res>6</res></qvftbridge-ConnectAsyncResponse>"})");
  }
  FakeBridge fake(Script(steps));
  QVFT::SetBridgeBasePortForTesting(static_cast<std::uint16_t>(fake.port() + 1));
  IFileTransferBridge& bridge = Bridge();
  auto shutdown = bridge_.Query<ozu_utils::IShutdown>();
  ASSERT_TRUE(shutdown);
  std::atomic<bool> done{false};
  FakeBridge& bridge_lines = fake;
  std::thread stopper([&] {
    fake.Next();
    fake.Next();
    EXPECT_EQ(shutdown->Shutdown(), 0u);
    // Keep reading so that the bridge never blocks on its record lines.
    while (!done) bridge_lines.Next(std::chrono::milliseconds(100));
  });
  EXPECT_EQ(bridge.Connect(), 0x80000051u);
  done = true;
  stopper.join();
}

TEST(FtbridgeResultCodes, TheTablesMapEveryCoreCode) {
  const struct {
    int core;
    ozu::result_t connect;
    ozu::result_t file;
  } cases[] = {
      {0, 0, 0},
      {1, 0xA0430002u, 0xA0430002u},
      {2, 0xA0430003u, 0x20430001u},
      {3, 0xA0430004u, 0x80000046u},
      {4, 0xA0430005u, 0x80010102u},
      {5, 0xA0430006u, 0x80000221u},
      {6, 0x80010100u, 0xA0430010u},
      {7, 0x80000051u, 0xA0430003u},
      {8, 0x80000221u, 0x80010100u},
      {42, 0x80010100u, 0x80010100u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectResultCode(c.core), c.connect) << c.core;
    EXPECT_EQ(FileResultCode(c.core), c.file) << c.core;
  }
}

}  // namespace
}  // namespace file_transfer_bridge
