// Signature frames: probing, decoding and the single-pass scan over data read
// in chunks, with frames written by hand from the layout.
#include "tavsen/crypto/sig_frame.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tavsen/crypto/pool.h"
#include "tavsen/crypto/sig_digest.h"
#include "tavsen/crypto/sig_lib.h"
#include "tavsen/crypto/tests/pki_fixture.h"

namespace tavsen {
namespace {

using testing::Bytes;

struct ScanResult {
  int rc;
  uint64_t total;
  Bytes frame;
  uint64_t offset;
  Bytes before;
  Bytes all;
};

ScanResult Scan(const Bytes& data, uint64_t chunk) {
  SigMemoryReader reader{data.data(), data.size()};
  SigDigest* digest = nullptr;
  EXPECT_EQ(SigDigestCreate(1, &digest), kSigOk);
  ScanResult r{};
  r.before.resize(32);
  r.all.resize(32);
  uint8_t* frame = nullptr;
  uint64_t frameLength = 0;
  r.rc = SigFrameScan(SigMemoryReaderRead, &reader, chunk, &r.total, &frame, &frameLength,
                      &r.offset, digest, r.before.data(), r.all.data());
  if (frame) {
    r.frame.assign(frame, frame + frameLength);
    TavsenFreePool(frame);
  }
  SigDigestDestroy(digest);
  return r;
}

class SigFrameTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SigLibInit(), kSigOk); }
  void TearDown() override { SigLibUninit(); }
};

TEST_F(SigFrameTest, Crc32IsTheIeeeOne) {
  const Bytes check = testing::FromString("123456789");
  EXPECT_EQ(Crc32(0, check.data(), check.size()), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, nullptr, 5), 0u);
}

TEST_F(SigFrameTest, ProbeAndDecode) {
  const Bytes payload = testing::FromString("payload bytes!");
  for (bool base64 : {false, true}) {
    const Bytes frame = testing::MakeFrame(payload, base64);
    uint64_t f = 0;
    EXPECT_EQ(SigFrameProbe(frame.data(), frame.size(), &f), 0);
    EXPECT_EQ(f, frame.size());
    EXPECT_EQ(SigFrameProbe(frame.data(), 22, &f), 2);
    uint8_t* out = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(SigFrameDecode(frame.data(), frame.size(), &out, &n), kSigOk);
    EXPECT_EQ(Bytes(out, out + n), payload);
    TavsenFreePool(out);
  }
  Bytes broken = testing::MakeFrame(payload, false);
  broken[25] ^= 1;  // payload byte: CRC no longer matches
  uint64_t f = 0;
  EXPECT_EQ(SigFrameProbe(broken.data(), broken.size(), &f), kSigBadSignature);
  EXPECT_EQ(SigFrameProbe(broken.data(), 10, &f), kSigInvalidArgument);
}

TEST_F(SigFrameTest, ScanFindsTheLastValidFrameAcrossChunks) {
  const Bytes head(1000, 'a');
  const Bytes first = testing::MakeFrame(testing::FromString("one"), true);
  const Bytes middle(333, 'b');
  const Bytes second = testing::MakeFrame(testing::FromString("two two"), false);
  const Bytes tail(50, 'c');
  const Bytes data = testing::Concat({head, first, middle, second, tail});
  const uint64_t secondAt = head.size() + first.size() + middle.size();
  const Bytes expectedBefore = testing::Streebog256(Bytes(data.begin(), data.begin() + secondAt));
  const Bytes expectedAll = testing::Streebog256(data);
  // Chunk sizes that split the magic, the header and the payload.
  for (uint64_t chunk : {1ull, 2ull, 3ull, 7ull, 1001ull, 1003ull, 0x100000ull}) {
    SCOPED_TRACE(chunk);
    const ScanResult r = Scan(data, chunk);
    ASSERT_EQ(r.rc, kSigOk);
    EXPECT_EQ(r.offset, secondAt);
    EXPECT_EQ(r.frame, second);
    EXPECT_EQ(r.total, data.size());
    EXPECT_EQ(r.before, expectedBefore);
    EXPECT_EQ(r.all, expectedAll);
  }
}

TEST_F(SigFrameTest, LookalikesAreData) {
  const Bytes good = testing::MakeFrame(testing::FromString("good"), false);
  Bytes badCrc = testing::MakeFrame(testing::FromString("crc!"), false);
  badCrc[21] ^= 1;
  Bytes noEnd = testing::MakeFrame(testing::FromString("end!"), false);
  noEnd[noEnd.size() - 1] = '#';
  // A frame that claims more bytes than the data holds.
  const Bytes truncated = Bytes(good.begin(), good.end() - 3);
  const Bytes data = testing::Concat({Bytes(10, 'x'), good, badCrc, noEnd, truncated});
  for (uint64_t chunk : {5ull, 4096ull}) {
    const ScanResult r = Scan(data, chunk);
    ASSERT_EQ(r.rc, kSigOk);
    EXPECT_EQ(r.offset, 10u);
    EXPECT_EQ(r.frame, good);
  }
  const ScanResult none = Scan(Bytes(22, 'z'), 4096);
  EXPECT_EQ(none.rc, kSigNoFrame);
  EXPECT_EQ(none.all, testing::Streebog256(Bytes(22, 'z')));
}

// A frame written byte by byte: magic, base64 header, stored bytes, "%%".
Bytes HandFrame(uint8_t flags, uint32_t payloadLength, const Bytes& stored) {
  const uint32_t crc = Crc32(0, stored.data(), stored.size());
  const uint8_t header[12] = {1,
                              flags,
                              0,
                              static_cast<uint8_t>(payloadLength),
                              static_cast<uint8_t>(payloadLength >> 8),
                              static_cast<uint8_t>(payloadLength >> 16),
                              static_cast<uint8_t>(crc),
                              static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16),
                              static_cast<uint8_t>(crc >> 24),
                              0,
                              0};
  char text[17] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), header, 12);
  return testing::Concat({{0x0D, 0x0A, 0x3D, 0x21}, Bytes(text, text + 16), stored, {'%', '%'}});
}

TEST_F(SigFrameTest, Base64PayloadOfTheWrongLengthFailsToDecode) {
  // "QUJDREVG" decodes to six bytes; the header promises five (S = 8 either way).
  const Bytes frame = HandFrame(1, 5, testing::FromString("QUJDREVG"));
  uint64_t f = 0;
  ASSERT_EQ(SigFrameProbe(frame.data(), frame.size(), &f), 0);
  uint8_t* out = nullptr;
  uint64_t n = 0;
  EXPECT_EQ(SigFrameDecode(frame.data(), frame.size(), &out, &n), kSigMalformed);
  const Bytes right = HandFrame(1, 6, testing::FromString("QUJDREVG"));
  ASSERT_EQ(SigFrameDecode(right.data(), right.size(), &out, &n), kSigOk);
  EXPECT_EQ(Bytes(out, out + n), testing::FromString("ABCDEF"));
  TavsenFreePool(out);
  const Bytes zeroLength = HandFrame(0, 0, {});
  EXPECT_EQ(SigFrameProbe(zeroLength.data(), zeroLength.size(), &f), kSigBadSignature);
}

TEST_F(SigFrameTest, PeImagesHideChecksumAndSecurityDirectory) {
  Bytes pe(1024, 0x11);
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[24] = 0x40;
  pe[25] = 0;
  const uint32_t n = 0x80;
  pe[60] = static_cast<uint8_t>(n);
  pe[61] = pe[62] = pe[63] = 0;
  pe[n] = 'P';
  pe[n + 1] = 'E';
  pe[n + 2] = pe[n + 3] = 0;
  pe[n + 24] = 0x0B;
  pe[n + 25] = 0x01;  // PE32
  struct Case {
    uint32_t rvaCount;
    uint32_t ranges;
  } cases[] = {{16, 2}, {4, 1}};
  for (const auto& c : cases) {
    Bytes image = pe;
    image[n + 116] = static_cast<uint8_t>(c.rvaCount);
    image[n + 117] = image[n + 118] = image[n + 119] = 0;
    SigReadFunction read = nullptr;
    SigImageReader* reader = nullptr;
    uint32_t kind = 0;
    ASSERT_EQ(SigImageReaderCreate(image.data(), image.size(), &read, &reader, &kind), kSigOk);
    EXPECT_EQ(kind, kSigImagePe32);
    EXPECT_EQ(reader->rangeCount, c.ranges);
    Bytes seen(image.size());
    uint64_t copied = 0;
    ASSERT_EQ(read(reader, 0, seen.data(), seen.size(), &copied), kSigOk);
    EXPECT_EQ(Bytes(seen.begin() + n + 88, seen.begin() + n + 92), Bytes(4, 0));
    EXPECT_EQ(seen[n + 152] == 0, c.ranges == 2);
    EXPECT_EQ(seen[n + 87], 0x11);
    SigImageReaderFree(reader);
  }
  SigReadFunction read = nullptr;
  SigImageReader* reader = nullptr;
  uint32_t kind = 9;
  const Bytes plain(100, 'M');
  ASSERT_EQ(SigImageReaderCreate(plain.data(), plain.size(), &read, &reader, &kind), kSigOk);
  EXPECT_EQ(kind, kSigImagePlain);
  SigImageReaderFree(reader);
}

}  // namespace
}  // namespace tavsen
