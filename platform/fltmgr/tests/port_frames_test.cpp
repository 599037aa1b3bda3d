/*
 * Pins the byte layout of the port's packets and checks that parsing undoes it. Expected packets
 * are spelled out as literal bytes, so a matching change to encoder and parser still fails here.
 * Reading goes in two stages: ParsePacket checks the length and type in front, then a parser for
 * one frame type checks the body. The refusal cases keep these stages apart, so a failure shows
 * which one let a bad packet through.
 */
#include <gtest/gtest.h>

#include "platform/fltmgr/port_frames.h"

namespace platform::kernel::frames {
namespace {

// Packets written byte by byte from the documented layout.
TEST(PortFrames, EncodesTheDocumentedLayout) {
  // The length in front counts what follows the type byte: 4 for the integer, 1 for the flag and 1
  // for the trailing byte make 6. Integers go low byte first, so 0x01020304 is written 4, 3, 2, 1.
  EXPECT_EQ(Encode(Connect{0x01020304, true, {0xAA}}),
            (std::vector<uint8_t>{6, 0, 0, 0, 1, 4, 3, 2, 1, 1, 0xAA}));
  EXPECT_EQ(Encode(ConnectAck{static_cast<int32_t>(0x80070005u)}),
            (std::vector<uint8_t>{4, 0, 0, 0, 2, 5, 0, 7, 0x80}));
  EXPECT_EQ(Encode(Send{9, 2, 16, {7}}),
            (std::vector<uint8_t>{13, 0, 0, 0, 3, 9, 0, 0, 0, 2, 0, 0, 0, 16, 0, 0, 0, 7}));
  EXPECT_EQ(Encode(SendDone{2, 0x8000000D, 1, {5}}),
            (std::vector<uint8_t>{13, 0, 0, 0, 4, 2, 0, 0, 0, 0x0D, 0, 0, 0x80, 1, 0, 0, 0, 5}));
  // A size query's answer: more reported than the bytes that came with it.
  const std::vector<uint8_t> sized{12, 0, 0, 0, 4, 3, 0, 0, 0, 0x23, 0, 0, 0xC0, 40, 0, 0, 0};
  const auto sizedPacket = ParsePacket(sized.data(), sized.size());
  ASSERT_TRUE(sizedPacket);
  const auto sizedDone = ParseSendDone(*sizedPacket);
  ASSERT_TRUE(sizedDone);
  // Three four-byte fields use up the length of 12, so 40 comes from the field itself and not from
  // the bytes present. The reverse, output beyond what is reported, is refused further down.
  EXPECT_EQ(sizedDone->returned, 40u);
  EXPECT_TRUE(sizedDone->output.empty());
  EXPECT_EQ(Encode(Message{0x1122334455667788ull, 8, 0x0102030405060708ull, {'R'}}),
            (std::vector<uint8_t>{21, 0, 0, 0, 5, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                                  8,  0, 0, 0, 8, 7,    6,    5,    4,    3,    2,    1,    'R'}));
  EXPECT_EQ(Encode(Reply{1, 0, {4, 0, 0, 0}}),
            (std::vector<uint8_t>{16, 0, 0, 0, 6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}));
}

// Headers written in front of bytes sent from the caller's buffer make the
// same packets as whole frames.
TEST(PortFrames, HeadersInFrontOfTheCallersBytesMakeTheSameFrames) {
  uint8_t header[kMessageHeaderSize];
  // The last argument is the number of bytes that will follow: the length has to cover them
  // although they are not in the header, here 8 + 4 + 8 + 1 = 21.
  WriteMessageHeader(header, 0x1122334455667788ull, 8, 0x0102030405060708ull, 1);
  std::vector<uint8_t> packet(header, header + sizeof header);
  packet.push_back('R');
  EXPECT_EQ(packet, Encode(Message{0x1122334455667788ull, 8, 0x0102030405060708ull, {'R'}}));
  uint8_t replyHeader[kReplyHeaderSize];
  WriteReplyHeader(replyHeader, 1, 0xC0000022u, 4);
  packet.assign(replyHeader, replyHeader + sizeof replyHeader);
  packet.insert(packet.end(), {4, 0, 0, 0});
  EXPECT_EQ(packet, Encode(Reply{1, 0xC0000022u, {4, 0, 0, 0}}));
  EXPECT_EQ(Encode(Withdrawn{0x0102030405060708ull}),
            (std::vector<uint8_t>{8, 0, 0, 0, 7, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(PortFrames, ParsesWhatItEncodes) {
  auto bytes = Encode(Message{42, 512, 77, {1, 2, 3}});
  auto packet = ParsePacket(bytes.data(), bytes.size());
  ASSERT_TRUE(packet);
  auto message = ParseMessage(*packet);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, 42u);
  EXPECT_EQ(message->replyCapacity, 512u);
  EXPECT_EQ(message->deadline, 77u);
  EXPECT_EQ(message->bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(ParseReply(*packet));  // typed: a message is not a reply
}

TEST(PortFrames, RefusesMalformedPackets) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"short header", {1, 0, 0}},
      {"length beyond packet", {5, 0, 0, 0, 2, 0, 0, 0, 0}},
      {"length short of packet", {3, 0, 0, 0, 2, 0, 0, 0, 0}},
      {"unknown type", {0, 0, 0, 0, 9}},
      {"type zero", {0, 0, 0, 0, 0}},
      {"over 1 MiB", {1, 0, 0x10, 0, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParsePacket(c.bytes.data(), c.bytes.size())) << c.what;
  }
  struct BodyCase {
    const char* what;
    std::vector<uint8_t> bytes;
  } bodies[] = {
      {"connect without tid", {2, 0, 0, 0, 1, 1, 2}},
      {"connect bad flag", {5, 0, 0, 0, 1, 1, 0, 0, 0, 2}},
      {"ack too long", {5, 0, 0, 0, 2, 0, 0, 0, 0, 0}},
      {"send without capacity", {8, 0, 0, 0, 3, 1, 0, 0, 0, 2, 0, 0, 0}},
      {"send capacity over limit", {12, 0, 0, 0, 3, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0x10, 0}},
      {"done output beyond returned", {13, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}},
      {"message without id", {4, 0, 0, 0, 5, 1, 0, 0, 0}},
      {"message without deadline", {12, 0, 0, 0, 5, 1, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0}},
      {"reply without status", {8, 0, 0, 0, 6, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  // Lengths and types are right in these packets, so ParsePacket has to accept them; otherwise a
  // refusal would say nothing about the body. The oversized send capacity, 1, 0, 0x10, 0, is
  // 0x100001, one over 1 MiB.
  for (const auto& c : bodies) {
    auto packet = ParsePacket(c.bytes.data(), c.bytes.size());
    ASSERT_TRUE(packet) << c.what;
    // None of these parsers may take the packet, which also catches one that ignores the packet's
    // type.
    const bool any = ParseConnect(*packet) || ParseConnectAck(*packet) || ParseSend(*packet) ||
                     ParseSendDone(*packet) || ParseMessage(*packet) || ParseReply(*packet);
    EXPECT_FALSE(any) << c.what;
  }
}

}  // namespace
}  // namespace platform::kernel::frames
