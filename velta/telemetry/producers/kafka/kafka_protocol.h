// The part of the Kafka protocol the producer speaks: request frames of
// ApiVersions v0, Metadata v1 and Produce v3 (header v1, no tagged fields),
// record batches of magic 2 with their CRC-32C, gzip compression, the murmur2
// partitioner of the Java client, and bounded readers of the three answers.
// Every reader refuses a body it cannot walk whole (a short field, a length
// past the end, a count that cannot fit in the bytes left) with
// kafka_protocol_error; nothing is allocated from a count before the bytes
// are known to hold it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace VELTA::BL::Kafka {

inline constexpr std::int16_t kApiProduce = 0;
inline constexpr std::int16_t kApiMetadata = 3;
inline constexpr std::int16_t kApiVersions = 18;
inline constexpr std::int16_t kProduceVersion = 3;
inline constexpr std::int16_t kMetadataVersion = 1;
inline constexpr std::int16_t kApiVersionsVersion = 0;

inline constexpr std::int16_t kNoError = 0;
inline constexpr std::int16_t kUnknownTopicOrPartition = 3;
inline constexpr std::int16_t kLeaderNotAvailable = 5;
inline constexpr std::int16_t kNotLeaderOrFollower = 6;
inline constexpr std::int16_t kMessageTooLarge = 10;
inline constexpr std::int16_t kRecordListTooLarge = 18;
// The broker's answer to a produce of acks -1: written to every in-sync replica.
inline constexpr std::int16_t kAcksAll = -1;
// Attributes of a record batch: the compression codec in the low three bits.
inline constexpr std::int16_t kCodecNone = 0;
inline constexpr std::int16_t kCodecGzip = 1;

class kafka_protocol_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// CRC-32C (Castagnoli), as record batches carry it: with the processor's
// CRC32 instruction where it has one, else by table.
std::uint32_t Crc32c(const std::uint8_t* data, std::size_t size);
// The table form alone.
std::uint32_t Crc32cBytewise(const std::uint8_t* data, std::size_t size);
// The Java client's murmur2 of a key, and the partition it chooses for it
// (the positive hash modulo the count).
std::int32_t Murmur2(const std::uint8_t* data, std::size_t size);
std::int32_t KeyPartition(std::string_view key, std::int32_t partitions);

// A whole gzip stream (RFC 1952) of the bytes; throws on a zlib failure.
std::string GzipCompress(std::string_view bytes);

// Big-endian writer of the protocol's primitive types.
class Writer {
 public:
  Writer() = default;
  // Writes into the buffer's room (its bytes are dropped): a sender that
  // keeps its buffer pays for its pages once.
  explicit Writer(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }
  void Int8(std::int8_t v) { out_.push_back(static_cast<char>(v)); }
  void Int16(std::int16_t v);
  void Int32(std::int32_t v);
  void Int64(std::int64_t v);
  void UInt32(std::uint32_t v);
  // Zig-zag varints of the record format.
  void VarInt(std::int32_t v);
  void VarLong(std::int64_t v);
  void String(std::string_view v);          // int16 length
  void NullableString(const std::string* v);  // -1 for none
  void Bytes(std::string_view v);           // int32 length
  void Raw(std::string_view v) { out_.append(v); }
  std::string& text() { return out_; }
  void Reserve(std::size_t n) { out_.reserve(n); }
  std::size_t size() const { return out_.size(); }
  // Writes a big-endian 32-bit value over four bytes written before.
  void PatchInt32(std::size_t at, std::uint32_t v);

 private:
  void UnsignedVarLong(std::uint64_t v);
  std::string out_;
};

// Bounded big-endian reader over one response body.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::int8_t Int8();
  std::int16_t Int16();
  std::int32_t Int32();
  std::int64_t Int64();
  std::string String();
  std::optional<std::string> NullableString();
  // An array's count; refused when negative (beyond -1 for a null array) or
  // when `least` bytes per element cannot fit in what is left.
  std::int32_t ArrayCount(std::size_t least);
  std::size_t left() const { return bytes_.size() - at_; }
  bool done() const { return at_ == bytes_.size(); }

 private:
  const std::uint8_t* Take(std::size_t n);
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The records of one batch: one value per record, all with the same key.
// The values are borrowed.
struct RecordSet {
  std::optional<std::string> key;
  std::span<const std::string> values;
  std::int64_t timestamp_ms = 0;
  bool gzip = false;
};
// A record batch of magic 2 (base offset 0, no producer id, no sequence).
std::string WriteRecordBatch(const RecordSet& records);
void AppendRecordBatch(Writer& w, const RecordSet& records);

// Request frames: the 32-bit size, header v1 (api key, version, correlation
// id, client id) and the body.
std::string ApiVersionsRequest(std::int32_t correlation, const std::string& client_id);
std::string MetadataRequest(std::int32_t correlation, const std::string& client_id,
                            const std::string& topic);
std::string ProduceRequest(std::int32_t correlation, const std::string& client_id,
                           const std::string& topic, std::int32_t partition, std::int16_t acks,
                           std::int32_t timeout_ms, const std::string& record_batch);
// The same frame with the batch of the records written in place, into the
// room of `buffer`.
std::string ProduceRequest(std::int32_t correlation, const std::string& client_id,
                           const std::string& topic, std::int32_t partition, std::int16_t acks,
                           std::int32_t timeout_ms, const RecordSet& records,
                           std::string buffer = {});

struct ApiVersionRange {
  std::int16_t key = 0;
  std::int16_t min = 0;
  std::int16_t max = 0;
};
struct ApiVersionsAnswer {
  std::int16_t error = 0;
  std::vector<ApiVersionRange> apis;
  // Whether the broker takes the key at the version.
  bool Supports(std::int16_t key, std::int16_t version) const;
};

struct BrokerNode {
  std::int32_t id = 0;
  std::string host;
  std::int32_t port = 0;
};
struct PartitionInfo {
  std::int16_t error = 0;
  std::int32_t index = 0;
  std::int32_t leader = -1;
};
struct TopicInfo {
  std::int16_t error = 0;
  std::string name;
  std::vector<PartitionInfo> partitions;
};
struct MetadataAnswer {
  std::vector<BrokerNode> brokers;
  std::int32_t controller = -1;
  std::vector<TopicInfo> topics;
  const TopicInfo* Find(const std::string& topic) const;
  const BrokerNode* Node(std::int32_t id) const;
};

struct PartitionAnswer {
  std::int32_t index = 0;
  std::int16_t error = 0;
  std::int64_t base_offset = -1;
};
struct ProduceAnswer {
  struct Topic {
    std::string name;
    std::vector<PartitionAnswer> partitions;
  };
  std::vector<Topic> topics;
  std::int32_t throttle_ms = 0;
  // The answer for one topic and partition, or none.
  const PartitionAnswer* Find(const std::string& topic, std::int32_t partition) const;
};

// A response body (after the size prefix): the correlation id must be the
// request's, and the body must be used up by its fields.
ApiVersionsAnswer ReadApiVersions(std::string_view body, std::int32_t correlation);
MetadataAnswer ReadMetadata(std::string_view body, std::int32_t correlation);
ProduceAnswer ReadProduce(std::string_view body, std::int32_t correlation);

// The text of a broker's error code, for the log.
std::string ErrorName(std::int16_t code);

}  // namespace VELTA::BL::Kafka
