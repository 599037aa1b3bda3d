// The producer's Kafka wire against bytes laid out by hand from the
// protocol's field tables, and its readers against broken answers.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velta/telemetry/producers/kafka/kafka_protocol.h"

namespace VELTA::BL::Kafka {
namespace {

// Takes ints so that bytes above 127, such as 0xff, can be written without a narrowing error; the
// cast keeps their bit pattern. Zero bytes stay in the string, where a plain C string literal
// would end at the first one.
std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Checksums the tail of s from offset `from` to its end. `from` must not exceed the size, or the
// unsigned subtraction wraps to a huge length.
std::uint32_t Crc(const std::string& s, std::size_t from) {
  return Crc32c(reinterpret_cast<const std::uint8_t*>(s.data()) + from, s.size() - from);
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // Window bits 15 plus 16 makes zlib accept only a gzip header and trailer, so a bare zlib or raw
  // deflate stream fails here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for the whole stream in one call, so the unpacked text must fit the 64 KiB
  // buffer; a cut or larger stream gives another code than Z_STREAM_END.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST(KafkaChecksums, Crc32cAndMurmur2GiveTheirPublishedValues) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc(check, 0), 0xE3069283u);
  // A length of zero must not touch the pointer, and the checksum of nothing is 0.
  EXPECT_EQ(Crc32c(nullptr, 0), 0u);
  // The instruction's form agrees with the table's at every length and alignment.
  std::string bytes;
  // 37 is odd, so the low eight bits run through all 256 byte values before the pattern repeats.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
  for (std::size_t from = 0; from < 9; ++from) {
    // Steps of 7 give every remainder modulo 8 (0, 7, 6, 5 and so on), so word-sized loops end
    // with each possible count of left-over bytes, while `from` shifts the start over every
    // alignment of eight.
    for (std::size_t size = 0; from + size <= bytes.size(); size += 7) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + from;
      ASSERT_EQ(Crc32c(p, size), Crc32cBytewise(p, size)) << from << " " << size;
    }
  }
  // The Java client's own test vectors of its partitioner's hash.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"21", -973932308},
      {"foobar", -790332482},
      {"a-little-bit-long-string", -985981536},
      {"a-little-bit-longer-string", -1486304829},
      {"lkjh234lh9fiuh90y23oiuhsafujhadof229phr9h19h89h8", -58897971},
      {"abc", 479470107},
  };
  for (const auto& [text, hash] : cases) {
    const std::string key = text;
    EXPECT_EQ(Murmur2(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), hash) << key;
    // The sign bit is cleared before the modulo, because a negative hash would give a negative
    // partition. For "21", -973932308 becomes 1173551340, and modulo 7 that is partition 3;
    // without the mask it would be -6.
    EXPECT_EQ(KeyPartition(key, 7), (hash & 0x7fffffff) % 7) << key;
  }
  // With no partitions there is nothing to divide by, and the answer is 0.
  EXPECT_EQ(KeyPartition("any", 0), 0);
}

TEST(KafkaRequests, FramesCarrySizeHeaderV1AndTheBodyFieldsInOrder) {
  // size, api key 18, version 0, correlation 7, client id "velta"; no body.
  EXPECT_EQ(ApiVersionsRequest(7, "velta"),
            B({0, 0, 0, 15, 0, 18, 0, 0, 0, 0, 0, 7, 0, 5}) + "velta");
  // api key 3, version 1, correlation 0x01020304, client id "c", one topic "t".
  EXPECT_EQ(MetadataRequest(0x01020304, "c", "t"),
            B({0, 0, 0, 18, 0, 3, 0, 1, 1, 2, 3, 4, 0, 1}) + "c" + B({0, 0, 0, 1, 0, 1}) + "t");
  // api key 0, version 3, correlation 9, client "c"; null transactional id,
  // acks -1, time-out 1000, topic "t" with partition 2 and its records.
  const std::string records = "RECORDS";
  // The size counts everything after itself: 11 bytes of header with the client id, 15 up to the
  // topic name, then partition count, index and records length at 4 each and 7 bytes of records,
  // 45 in all. The first two 0xff are the null string's length of -1, the next two are the acks.
  EXPECT_EQ(ProduceRequest(9, "c", "t", 2, kAcksAll, 1000, records),
            B({0, 0, 0, 45, 0, 0, 0, 3, 0, 0, 0, 9, 0, 1}) + "c" +
                B({0xff, 0xff, 0xff, 0xff, 0, 0, 0x03, 0xe8, 0, 0, 0, 1, 0, 1}) + "t" +
                B({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 7}) + records);
}

TEST(KafkaRecordBatch, OneRecordIsLaidOutAsMagicTwoWithItsChecksum) {
  const std::vector<std::string> values = {"v"};
  RecordSet set;
  set.key = "k";
  set.values = values;
  set.timestamp_ms = 1000;
  const std::string batch = WriteRecordBatch(set);
  // The batch length counts what follows it: 4 bytes of leader epoch, 1 of magic, 4 of checksum
  // and the 49 bytes of the tail make 58.
  const std::string expected_head = B({0, 0, 0, 0, 0, 0, 0, 0,  // base offset
                                       0, 0, 0, 58,              // batch length
                                       0xff, 0xff, 0xff, 0xff,   // leader epoch
                                       2});                      // magic
  const std::string expected_tail =
      B({0, 0,                                             // attributes
         0, 0, 0, 0,                                       // last offset delta
         0, 0, 0, 0, 0, 0, 0x03, 0xe8,                     // first time stamp
         0, 0, 0, 0, 0, 0, 0x03, 0xe8,                     // max time stamp
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // producer id
         0xff, 0xff,                                       // producer epoch
         0xff, 0xff, 0xff, 0xff,                           // base sequence
         0, 0, 0, 1,                                       // records
         0x10,                                             // record length 8, zig-zag
         0, 0, 0,        // attributes, time stamp delta, offset delta
         0x02, 'k',      // key length 1
         0x02, 'v',      // value length 1
         0});            // headers
  // Stops the test on a wrong size, since substr(21) would throw on a batch shorter than that.
  ASSERT_EQ(batch.size(), expected_head.size() + 4 + expected_tail.size());
  EXPECT_EQ(batch.substr(0, 17), expected_head);
  EXPECT_EQ(batch.substr(21), expected_tail);
  // The checksum starts at the attributes, offset 21, and so leaves out the base offset, length,
  // leader epoch and magic before it. It is stored with its highest byte first.
  const std::uint32_t crc = Crc(expected_tail, 0);
  EXPECT_EQ(batch.substr(17, 4), B({static_cast<int>(crc >> 24), static_cast<int>((crc >> 16) & 0xff),
                                    static_cast<int>((crc >> 8) & 0xff), static_cast<int>(crc & 0xff)}));
}

TEST(KafkaRequests, AProduceWrittenInPlaceIsTheFrameOfItsBatch) {
  // The 1000-byte value needs a two-byte varint for its length and for its record's length, the
  // short one a single byte, so both widths enter the sizes computed for the frame.
  const std::vector<std::string> values = {"first", std::string(1000, 'z')};
  RecordSet set;
  set.key = "host";
  set.values = values;
  // This value does not fit 32 bits, so the upper half of the time stamp field is not all zero.
  set.timestamp_ms = 1766900000000;
  const std::string expected =
      ProduceRequest(3, "c", "events", 1, kAcksAll, 5000, WriteRecordBatch(set));
  EXPECT_EQ(ProduceRequest(3, "c", "events", 1, kAcksAll, 5000, set), expected);
  // The last argument holds old text longer than the whole frame; none of it may show in the
  // result, neither in gaps nor at the end.
  EXPECT_EQ(ProduceRequest(3, "c", "events", 1, kAcksAll, 5000, set, std::string(5000, '!')),
            expected);
}

TEST(KafkaRecordBatch, CompressedRecordsAreOneGzipStreamAfterTheUncompressedCount) {
  const std::vector<std::string> values = {std::string(300, 'a'), "b"};
  RecordSet set;
  set.values = values;
  set.gzip = true;
  const std::string batch = WriteRecordBatch(set);
  EXPECT_EQ(batch.substr(21, 2), B({0, 1}));  // the gzip codec
  // The record count sits at offset 57, outside the compressed part, which begins at 61.
  EXPECT_EQ(batch.substr(57, 4), B({0, 0, 0, 2}));
  EXPECT_EQ(batch.substr(23, 4), B({0, 0, 0, 1}));  // last offset delta
  const std::string records = Gunzip(batch.substr(61));
  // Record 0: no key (-1 is 0x01 zig-zag), a 300-byte value (0xd8 0x04).
  EXPECT_EQ(records.substr(0, 8), B({0xe6, 0x04, 0, 0, 0, 0x01, 0xd8, 0x04}));
  // The last record has length 7 (0x0e zig-zag), offset delta 1 (0x02), no key, the one-byte value
  // and no headers.
  EXPECT_EQ(records.substr(records.size() - 8), B({0x0e, 0, 0, 0x02, 0x01, 0x02, 'b', 0}));
  // The checksum covers the compressed bytes as sent, so it must be computed after compression.
  const std::uint32_t crc = Crc(batch, 21);
  EXPECT_EQ(batch.substr(17, 4), B({static_cast<int>(crc >> 24), static_cast<int>((crc >> 16) & 0xff),
                                    static_cast<int>((crc >> 8) & 0xff), static_cast<int>(crc & 0xff)}));
  // A batch without records is refused with an exception, not written as an empty one.
  EXPECT_THROW(WriteRecordBatch(RecordSet{}), kafka_protocol_error);
}

// Bodies after the size prefix, as a broker writes them.
const std::string kApiVersionsBody = B({0, 0, 0, 5, 0, 0, 0, 0, 0, 3,  // correlation, error, 3 keys
                                        0, 0, 0, 3, 0, 3,     // Produce 3-3
                                        0, 3, 0, 1, 0, 1,     // Metadata 1-1
                                        0, 18, 0, 0, 0, 3});  // ApiVersions 0-3
// Each partition is error, index, leader, then the replica and in-sync lists, each with its count.
// Partition 0 has leader 4 and one node in both lists; partition 1 has error 5, leader -1 and two
// empty lists.
const std::string kMetadataBody =
    B({0, 0, 0, 6,                    // correlation
       0, 0, 0, 1,                    // brokers
       0, 0, 0, 4, 0, 9}) + "127.0.0.1" + B({0, 0, 0x23, 0x84, 0xff, 0xff,  // port 9092, no rack
       0, 0, 0, 4,                    // controller
       0, 0, 0, 1,                    // topics
       0, 0, 0, 6}) + "events" + B({0,  // not internal
       0, 0, 0, 2,                    // partitions
       0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 4,
       0, 5, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0});
// One topic with partition 2: error 0, base offset 0x0100, which is 256, an append time of -1, and
// a throttle time of 0 at the very end.
const std::string kProduceBody =
    B({0, 0, 0, 9, 0, 0, 0, 1, 0, 6}) + "events" +
    B({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0});

TEST(KafkaAnswers, TheThreeAnswersAreReadFromTheirFields) {
  const ApiVersionsAnswer versions = ReadApiVersions(kApiVersionsBody, 5);
  EXPECT_EQ(versions.error, 0);
  ASSERT_EQ(versions.apis.size(), 3u);
  EXPECT_TRUE(versions.Supports(kApiProduce, 3));
  // The range is inclusive at both ends: Produce 3-3 admits version 3 and nothing else.
  EXPECT_FALSE(versions.Supports(kApiProduce, 4));
  EXPECT_TRUE(versions.Supports(kApiMetadata, 1));
  // An API key that the broker did not list counts as unsupported in every version.
  EXPECT_FALSE(versions.Supports(7, 0));

  const MetadataAnswer metadata = ReadMetadata(kMetadataBody, 6);
  ASSERT_EQ(metadata.brokers.size(), 1u);
  EXPECT_EQ(metadata.brokers[0].host, "127.0.0.1");
  EXPECT_EQ(metadata.brokers[0].port, 9092);
  EXPECT_EQ(metadata.controller, 4);
  const TopicInfo* topic = metadata.Find("events");
  ASSERT_NE(topic, nullptr);
  ASSERT_EQ(topic->partitions.size(), 2u);
  EXPECT_EQ(topic->partitions[0].leader, 4);
  EXPECT_EQ(topic->partitions[1].error, 5);
  EXPECT_EQ(topic->partitions[1].leader, -1);
  // Node returns a pointer into the answer's own broker list, so it must not outlive `metadata`.
  EXPECT_EQ(metadata.Node(4), &metadata.brokers[0]);

  const ProduceAnswer produce = ReadProduce(kProduceBody, 9);
  const PartitionAnswer* partition = produce.Find("events", 2);
  ASSERT_NE(partition, nullptr);
  EXPECT_EQ(partition->error, 0);
  EXPECT_EQ(partition->base_offset, 256);
  // The topic is known but this partition is not in the answer, which gives null.
  EXPECT_EQ(produce.Find("events", 1), nullptr);
}

TEST(KafkaAnswers, EveryCutShortAnswerAnotherCorrelationAndTrailingBytesAreRefused) {
  struct Case {
    std::string body;
    std::int32_t correlation;
    int kind;  // 0 ApiVersions, 1 Metadata, 2 Produce
  };
  const Case valid[] = {{kApiVersionsBody, 5, 0}, {kMetadataBody, 6, 1}, {kProduceBody, 9, 2}};
  auto read = [](const std::string& body, std::int32_t correlation, int kind) {
    if (kind == 0) ReadApiVersions(body, correlation);
    if (kind == 1) ReadMetadata(body, correlation);
    if (kind == 2) ReadProduce(body, correlation);
  };
  for (const Case& c : valid) {
    // The whole body must be read first, so that the failures below come from the change made to
    // it.
    EXPECT_NO_THROW(read(c.body, c.correlation, c.kind));
    // Starts at the empty body and stops one byte short of the full one, so each field is cut at
    // each of its bytes.
    for (std::size_t n = 0; n < c.body.size(); ++n) {
      EXPECT_THROW(read(c.body.substr(0, n), c.correlation, c.kind), kafka_protocol_error)
          << c.kind << " cut at " << n;
    }
    EXPECT_THROW(read(c.body + "x", c.correlation, c.kind), kafka_protocol_error) << c.kind;
    EXPECT_THROW(read(c.body, c.correlation + 1, c.kind), kafka_protocol_error) << c.kind;
  }
  // Counts that the bytes cannot hold, and negative lengths.
  const std::string huge_array = B({0, 0, 0, 5, 0, 0, 0x7f, 0xff, 0xff, 0xff});
  // The count is 2147483647 with no bytes behind it. Only kafka_protocol_error passes, so a failed
  // allocation for that many entries would fail the test.
  EXPECT_THROW(ReadApiVersions(huge_array, 5), kafka_protocol_error);
  const std::string negative_array = B({0, 0, 0, 9, 0x80, 0, 0, 0});
  EXPECT_THROW(ReadProduce(negative_array, 9), kafka_protocol_error);
  // The topic name's length is -2; -1 is the mark of a null string, so this checks a negative
  // length that has no meaning.
  const std::string negative_string = B({0, 0, 0, 9, 0, 0, 0, 1, 0xff, 0xfe});
  EXPECT_THROW(ReadProduce(negative_string, 9), kafka_protocol_error);
}

TEST(KafkaWriter, VarintsAreZigZagAndStringsKeepTheirBound) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, B({0})},       {-1, B({1})},          {1, B({2})},
      {63, B({0x7e})},   {-64, B({0x7f})},      {64, B({0x80, 0x01})},
      {300, B({0xd8, 0x04})},
      {INT64_MIN, B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  // Zig-zag maps 0, -1, 1, -2 to 0, 1, 2, 3, then seven bits go out at a time, lowest first, with
  // the high bit set while more follow. 300 becomes 600: its low seven bits are 0x58, sent as
  // 0xd8, and the rest is 4. INT64_MIN fills all 64 bits and takes ten bytes.
  for (const auto& [value, bytes] : cases) {
    Writer w;
    w.VarLong(value);
    EXPECT_EQ(w.text(), bytes) << value;
  }
  Writer w;
  // The smallest 32-bit value maps to 0xffffffff, which takes five bytes, the last with four bits.
  w.VarInt(INT32_MIN);
  EXPECT_EQ(w.text(), B({0xff, 0xff, 0xff, 0xff, 0x0f}));
  Writer s;
  // String lengths are signed 16-bit, at most 32767; 0x8000 is one more and would read back as
  // negative.
  EXPECT_THROW(s.String(std::string(0x8000, 'x')), kafka_protocol_error);
}

}  // namespace
}  // namespace VELTA::BL::Kafka
