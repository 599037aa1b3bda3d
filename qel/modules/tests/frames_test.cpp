// Frames of the cloud client's connections against bytes laid out by hand.
#include "qel/modules/frames.h"
#include "qel/modules/transport.h"

#include <gtest/gtest.h>

namespace {

using qel::frames::Frame;
using qel::frames::FrameReader;
using qel::frames::Kind;
using qel::frames::ReadResult;
using Bytes = std::vector<std::uint8_t>;

// A pong of request 0x01020304 carrying "ab".
const Bytes kPong = {0x0A, 0, 0, 0, 0x0A, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 'a', 'b'};

// The first field counts the kind, the id and the payload but not itself: 4 + 4 + 2 = 10 for "ab".
// Numbers are little-endian, so id 0x01020304 begins with byte 0x04.
TEST(Frames, AFrameIsWrittenAsItsLengthKindIdAndPayload) {
  Frame pong{Kind::kPong, 0x01020304u, {'a', 'b'}};
  Bytes out;
  ASSERT_TRUE(qel::frames::Encode(pong, &out));
  EXPECT_EQ(out, kPong);
  // With 8 bytes of kind and id, this payload gives a length of kMaxFrameLength + 1, the smallest
  // one Encode has to refuse.
  Frame big{Kind::kP2pChunk, 1, Bytes(qel::frames::kMaxFrameLength - 7)};
  EXPECT_FALSE(qel::frames::Encode(big, &out));
}

// The two frames take 14 + 12 = 26 bytes. Pieces of 1 split each number, pieces of 3 and 5 carry
// the end of the first frame together with the start of the second, and 64 brings both in one
// Feed, so Next is called until it gives no more frames.
TEST(Frames, TheReaderHandsOutFramesWhateverPiecesTheBytesComeIn) {
  Bytes two = kPong;
  const Bytes error = {8, 0, 0, 0, 11, 0, 0, 0, 7, 0, 0, 0};  // an error frame, no payload
  two.insert(two.end(), error.begin(), error.end());
  for (std::size_t piece : {1u, 3u, 5u, 64u}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < two.size(); at += piece) {
      reader.Feed({two.data() + at, std::min(piece, two.size() - at)});
      Frame frame;
      while (reader.Next(&frame) == ReadResult::kFrame) frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, Kind::kPong);
    EXPECT_EQ(frames[0].request_id, 0x01020304u);
    EXPECT_EQ(frames[0].payload, (Bytes{'a', 'b'}));
    EXPECT_EQ(frames[1].kind, Kind::kError);
    EXPECT_EQ(frames[1].request_id, 7u);
    EXPECT_TRUE(frames[1].payload.empty());
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

TEST(Frames, BadLengthsAndKindsAreRefusedAndTheReaderStaysRefused) {
  // Length 7 is one less than kind and id need, and 0x100001 is one over 1 MiB. Kinds 0 and 12
  // come with a correct length, so the kind alone is what gets them refused.
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"length under the header", {7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"length over 1 MiB", {0x01, 0, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"unknown kind", {8, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0}},
      {"kind zero", {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameReader reader;
    reader.Feed(c.bytes);
    Frame frame;
    EXPECT_EQ(reader.Next(&frame), ReadResult::kMalformed);
    // A good frame must not revive the reader: after a bad header nothing tells where the next
    // frame starts.
    reader.Feed(kPong);
    EXPECT_EQ(reader.Next(&frame), ReadResult::kMalformed);
    EXPECT_EQ(qel::frames::DecodeOne(c.bytes, &frame), ReadResult::kMalformed);
  }
  // Exactly 1 MiB is allowed: the reader waits for the rest.
  FrameReader reader;
  // The length bytes read 0x100000, and the request id has not come yet.
  reader.Feed(Bytes{0, 0, 0x10, 0, 7, 0, 0, 0});
  Frame frame;
  EXPECT_EQ(reader.Next(&frame), ReadResult::kNeedMore);
}

TEST(Frames, ADatagramHoldsExactlyOneWholeFrame) {
  Frame frame;
  EXPECT_EQ(qel::frames::DecodeOne(kPong, &frame), ReadResult::kFrame);
  Bytes longer = kPong;
  longer.push_back(0);
  // One byte too many or too few is malformed here, where a stream reader would keep the rest or
  // wait for more.
  EXPECT_EQ(qel::frames::DecodeOne(longer, &frame), ReadResult::kMalformed);
  EXPECT_EQ(qel::frames::DecodeOne({kPong.data(), kPong.size() - 1}, &frame),
            ReadResult::kMalformed);
}

}  // namespace

namespace {

// Key 00..0f, nonce 10..1f, a pong of request 7; the tag is HMAC-SHA256 over
// nonce and frame as Python's hmac module computes it.
const Bytes kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const Bytes kNonce = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                      0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const Bytes kPong7 = {8, 0, 0, 0, 10, 0, 0, 0, 7, 0, 0, 0};
const Bytes kTag = {0x98, 0x67, 0x6E, 0x47, 0x27, 0xA9, 0x9E, 0x22, 0x31, 0xC6, 0x2A,
                    0x79, 0xC1, 0x90, 0xA1, 0xEC, 0xA4, 0xBE, 0xAD, 0xDA, 0xE7, 0x6C,
                    0x1B, 0xE1, 0x99, 0xC9, 0x58, 0x6B, 0x7B, 0x57, 0xEF, 0x63};

TEST(Datagrams, ADatagramIsNonceFrameAndTagAndOnlyAnIntactOneWithOurNonceOpens) {
  Bytes expected = kNonce;
  expected.insert(expected.end(), kPong7.begin(), kPong7.end());
  expected.insert(expected.end(), kTag.begin(), kTag.end());
  // The sealed datagram is 16 + 12 + 32 = 60 bytes, the size the offsets below rely on.
  EXPECT_EQ(qel::transport::SealDatagram(kKey, kNonce, kPong7), expected);

  Frame frame;
  EXPECT_TRUE(qel::transport::OpenDatagram(kKey, kNonce, expected, &frame));
  EXPECT_EQ(frame.kind, Kind::kPong);
  EXPECT_EQ(frame.request_id, 7u);

  // The datagram itself stays intact with a good tag; only the nonce expected by the receiver
  // differs.
  Bytes other_nonce = kNonce;
  other_nonce[0] ^= 1;
  EXPECT_FALSE(qel::transport::OpenDatagram(kKey, other_nonce, expected, &frame));
  const Bytes other_key(16, 0x55);
  EXPECT_FALSE(qel::transport::OpenDatagram(other_key, kNonce, expected, &frame));
  // Offset 0 lies in the nonce, 20 is the low byte of the frame's kind (16 + 4), and the last byte
  // belongs to the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}, expected.size() - 1}) {
    Bytes flipped = expected;
    flipped[at] ^= 0x80;
    EXPECT_FALSE(qel::transport::OpenDatagram(kKey, kNonce, flipped, &frame)) << at;
  }
  // One byte short of the 60, the datagram can no longer hold nonce, frame and tag.
  EXPECT_FALSE(qel::transport::OpenDatagram(kKey, kNonce, {expected.data(), 59}, &frame));
}

}  // namespace
