// The service's driver library against the driver's own ports: the records
// the library writes are the ones the driver reads, and back.
#include <future>

#include "tavsen/tests/ports_fixture.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/rpc_request.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;

constexpr GUID kPreventionUuid = {
    0x5ec90aef, 0x1a5f, 0x44e5, {0xbc, 0x33, 0x51, 0xaf, 0xf2, 0x13, 0x8b, 0xb2}};

class QvcommPortsTest : public testing::PortsTest {
 protected:
  void SetUp() override {
    PortsTest::SetUp();
    ASSERT_EQ(QvcommInitialize(), S_OK);
    ASSERT_EQ(QvcommConnectCommandPort(&client_), S_OK);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(QvcommDisconnect(client_), S_OK);
    }
    EXPECT_EQ(QvcommUninitialize(), S_OK);
    PortsTest::TearDown();
  }
  QvcommClient* client_ = nullptr;
};

TEST_F(QvcommPortsTest, RegistrationRequestAnswerAndRemoval) {
  ASSERT_EQ(QvcommRegisterRpcEndpoint(client_, L"velta", &kPreventionUuid, 1, 5, 5000), S_OK);
  EXPECT_EQ(TavsenEndpointCount(), 1u);
  EXPECT_EQ(TavsenMessageClientCount(), 0u) << "the registration claimed the connection";
  bool previous = true;
  ASSERT_EQ(QvcommSetClientActive(client_, true, &previous), S_OK);
  EXPECT_FALSE(previous);

  k::UNICODE_STRING image, file;
  k::RtlInitUnicodeString(&image, u"\\Device\\HarddiskVolume1\\Windows\\notepad.exe");
  k::RtlInitUnicodeString(&file, u"\\Device\\HarddiskVolume1\\a.txt");
  const UCHAR sid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  TavsenFileOpenFacts facts{};
  facts.processId = 77;
  facts.processFlags = 0x2;  // no image hashes
  facts.imageName = &image;
  facts.fileName = &file;
  facts.sid = {sid, sizeof sid};
  TavsenVerdictState state{};
  auto asked = std::async(std::launch::async, [&] {
    const bool allowed = TavsenBuildFileOpenRequest(facts, &state);
    return allowed;
  });
  DWORD kind = 9, size = 0;
  void* payload = nullptr;
  ASSERT_EQ(QvcommGetRpcMessage(client_, &kind, &payload, &size), S_OK);
  EXPECT_EQ(kind, 2u);
  // The library hands out the request from its body on.
  EXPECT_EQ(size, kFileOpenFixedSize - 32 + image.Length + file.Length + sizeof sid);
  EXPECT_TRUE(qvcomm::RequestReferencesInside(2, static_cast<const uint8_t*>(payload), size));
  ASSERT_EQ(QvcommReplyRpcMessage(client_, payload, 0x10000004), S_OK);
  EXPECT_EQ(QvcommReleaseRpcMessage(payload), S_OK);
  EXPECT_FALSE(asked.get());
  EXPECT_EQ(state.verdict, 0x10000004u);

  const ULONG revision = TavsenKindRevision(2);
  EXPECT_EQ(QvcommInvalidateAllVerdictCaches(client_), S_OK);
  EXPECT_EQ(TavsenKindRevision(2), revision + 1);
  EXPECT_EQ(QvcommCaptureState(client_), S_OK);

  ASSERT_EQ(QvcommUnregisterRpcEndpoint(client_), S_OK);
  EXPECT_EQ(TavsenEndpointCount(), 0u);
  EXPECT_EQ(TavsenKindRevision(2), revision + 2) << "its last cacheable endpoint went";
  // The driver's RPC-facility status arrives in the output (partial copy).
  EXPECT_EQ(QvcommUnregisterRpcEndpoint(client_), HRESULT_FROM_WIN32(1708));
}

TEST_F(QvcommPortsTest, ADisconnectRemovesTheEndpoint) {
  ASSERT_EQ(QvcommRegisterRpcEndpoint(client_, L"velta", &kPreventionUuid, 0, 4, 5000), S_OK);
  EXPECT_EQ(TavsenEndpointCount(), 1u);
  EXPECT_EQ(QvcommDisconnect(client_), S_OK);
  client_ = nullptr;
  EXPECT_EQ(TavsenEndpointCount(), 0u);
  EXPECT_EQ(TavsenCommandClientCount(), 0u);
}

}  // namespace
}  // namespace tavsen
