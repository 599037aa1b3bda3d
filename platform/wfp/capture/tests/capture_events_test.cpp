/*
 * Checks the event payload builders from two sides. The first test compares their output byte for
 * byte with arrays spelled out by hand, which pins field order, width and byte order. The second
 * loads the manifest and asks TDH for property sizes in the same kinds of payload, so a layout
 * that drifts from the manifest shows up even if builder and arrays agree.
 */
#include "platform/wfp/capture/capture_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/etw/tdh.h"

namespace platform::wfp::capture {
namespace {

// Written by hand from the manifest's templates and the socket address layouts.
TEST(CaptureEvents, PayloadsHaveTheManifestsLayout) {
  const std::array<std::uint8_t, 16> v4{10, 0, 0, 1};
  const Payload local = SocketAddress(4, v4, 40000);
  // The family is little-endian but the port is in network order: 40000 is 0x9C40. Eight zero
  // bytes fill the address up to 16.
  EXPECT_EQ(local, (Payload{2, 0, 0x9c, 0x40, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::array<std::uint8_t, 16> v6{};
  v6[0] = 0xfe;
  v6[15] = 2;
  const Payload remote = SocketAddress(6, v6, 443);
  // The IPv6 form has four zero bytes between port and address. These nine bytes end with the
  // first address byte; 14 zeros and the final 2 bring it to 24, and four more zeros to 28.
  Payload expected_remote = {23, 0, 0x01, 0xbb, 0, 0, 0, 0, 0xfe};
  expected_remote.resize(expected_remote.size() + 14, 0);
  expected_remote.push_back(2);
  expected_remote.resize(28, 0);
  EXPECT_EQ(remote, expected_remote);

  Payload start = {0xa0, 2, 0, 0, 0, 0, 0, 0,  // ProcessID 0x2a0
                   0x77, 0, 0, 0, 0, 0, 0, 0,  // UniqueProcessID
                   0x99, 0, 0, 0, 0, 0, 0, 0,  // ConnectionID
                   16,   0, 0, 0};
  start.insert(start.end(), local.begin(), local.end());
  // Each address is preceded by its size as a 32-bit number, because the two forms differ in
  // length.
  start.insert(start.end(), {28, 0, 0, 0});
  start.insert(start.end(), remote.begin(), remote.end());
  // Protocol 6, then one byte for the inbound flag.
  start.insert(start.end(), {6, 1});
  EXPECT_EQ(ConnectionStartPayload(0x2a0, 0x77, 0x99, local, remote, 6, true), start);
  EXPECT_EQ(ConnectionEndPayload(0x99), (Payload{0x99, 0, 0, 0, 0, 0, 0, 0}));
  const std::uint8_t hello[] = {'h', 'i'};
  EXPECT_EQ(DataChunkPayload(0x99, hello, 2),
            (Payload{0x99, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'h', 'i'}));
  // 1500 is 0x05DC, stored low byte first.
  EXPECT_EQ(DataLengthPayload(0x99, 1500), (Payload{0x99, 0, 0, 0, 0, 0, 0, 0, 0xdc, 5, 0, 0}));
  const GUID adapter = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  Payload listen = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
  listen.insert(listen.end(), local.begin(), local.end());
  // The first three GUID fields are stored little-endian, the last eight bytes in their written
  // order.
  listen.insert(listen.end(), {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16});
  EXPECT_EQ(ListenPortPayload(1, 2, local, adapter), listen);
}

class CaptureEventsDecode : public platform::testing::HostRootTest {};

TEST_F(CaptureEventsDecode, TdhReadsEveryPropertyWithTheShippedManifest) {
  const std::wstring manifest =
      (std::filesystem::path(ETW_MANIFEST_DIR) / "network-capture.man").wstring();
  // Without the manifest the lookups below would mean nothing, so a failure stops the test here.
  ASSERT_EQ(TdhLoadManifest(manifest.c_str()), 0u);
  const std::array<std::uint8_t, 16> v4{10, 0, 0, 1};
  std::array<std::uint8_t, 16> v6{};
  const Payload start =
      ConnectionStartPayload(1, 2, 3, SocketAddress(4, v4, 1), SocketAddress(6, v6, 2), 17, false);
  const std::uint8_t data[] = {1, 2, 3};
  const Payload chunk = DataChunkPayload(3, data, 3);
  const Payload length = DataLengthPayload(3, 3);
  const Payload end = ConnectionEndPayload(3);
  const Payload listen = ListenPortPayload(1, 2, SocketAddress(6, v6, 80), GUID{});
  struct Case {
    std::uint16_t id;
    const Payload* payload;
    const char16_t* name;
    ULONG size;
  };
  // The properties asked for lie behind variable-length fields in several cases: InboundConnection
  // is found only if both address sizes before it were read correctly, and Data has size 3 only
  // through the length stored in the payload.
  const Case cases[] = {
      {kConnectionStartEvent, &start, u"LocalAddress", 16},
      {kConnectionStartEvent, &start, u"RemoteAddress", 28},
      {kConnectionStartEvent, &start, u"InboundConnection", 1},
      {kConnectionEndEvent, &end, u"ConnectionID", 8},
      {kOutboundDataEvent, &chunk, u"Data", 3},
      {kInboundDataEvent, &chunk, u"Data", 3},
      {kOutboundLengthEvent, &length, u"DataLength", 4},
      {kInboundLengthEvent, &length, u"DataLength", 4},
      {kListenPortEvent, &listen, u"LocalAddress", 28},
      {kListenPortEvent, &listen, u"NetworkInterfaceGUID", 16},
  };
  for (const Case& c : cases) {
    EVENT_RECORD record;
    record.EventHeader.ProviderId = kNetworkCaptureProvider;
    record.EventHeader.EventDescriptor.Id = c.id;
    // UserData is not a pointer to const, hence the cast. The record only points at the payload,
    // which must outlive the calls.
    record.UserData = const_cast<std::uint8_t*>(c.payload->data());
    record.UserDataLength = static_cast<USHORT>(c.payload->size());
    PROPERTY_DATA_DESCRIPTOR d;
    d.PropertyName = reinterpret_cast<std::uintptr_t>(c.name);
    ULONG got = 0;
    EXPECT_EQ(TdhGetPropertySize(&record, 0, nullptr, 1, &d, &got), 0u) << c.id;
    EXPECT_EQ(got, c.size) << c.id;
  }
  EXPECT_EQ(TdhUnloadManifest(manifest.c_str()), 0u);
}

}  // namespace
}  // namespace platform::wfp::capture
