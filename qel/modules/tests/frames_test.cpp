// Frames of the cloud client's connections against bytes laid out by hand.
#include "qel/modules/frames.h"

#include <gtest/gtest.h>

namespace {

using qel::frames::Frame;
using qel::frames::FrameReader;
using qel::frames::Kind;
using qel::frames::ReadResult;
using Bytes = std::vector<std::uint8_t>;

// A pong of request 0x01020304 carrying "ab".
const Bytes kPong = {0x0A, 0, 0, 0, 0x0A, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 'a', 'b'};

TEST(Frames, AFrameIsWrittenAsItsLengthKindIdAndPayload) {
  Frame pong{Kind::kPong, 0x01020304u, {'a', 'b'}};
  Bytes out;
  ASSERT_TRUE(qel::frames::Encode(pong, &out));
  EXPECT_EQ(out, kPong);
  Frame big{Kind::kP2pChunk, 1, Bytes(qel::frames::kMaxFrameLength - 7)};
  EXPECT_FALSE(qel::frames::Encode(big, &out));
}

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
    reader.Feed(kPong);
    EXPECT_EQ(reader.Next(&frame), ReadResult::kMalformed);
    EXPECT_EQ(qel::frames::DecodeOne(c.bytes, &frame), ReadResult::kMalformed);
  }
  // Exactly 1 MiB is allowed: the reader waits for the rest.
  FrameReader reader;
  reader.Feed(Bytes{0, 0, 0x10, 0, 7, 0, 0, 0});
  Frame frame;
  EXPECT_EQ(reader.Next(&frame), ReadResult::kNeedMore);
}

TEST(Frames, ADatagramHoldsExactlyOneWholeFrame) {
  Frame frame;
  EXPECT_EQ(qel::frames::DecodeOne(kPong, &frame), ReadResult::kFrame);
  Bytes longer = kPong;
  longer.push_back(0);
  EXPECT_EQ(qel::frames::DecodeOne(longer, &frame), ReadResult::kMalformed);
  EXPECT_EQ(qel::frames::DecodeOne({kPong.data(), kPong.size() - 1}, &frame),
            ReadResult::kMalformed);
}

}  // namespace
