#include "velta/telemetry/producers/kafka/kafka_protocol.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include <array>
#include <cstring>
#include <limits>

namespace VELTA::BL::Kafka {

namespace {

constexpr std::array<std::uint32_t, 256> MakeCrc32cTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrc32cTable = MakeCrc32cTable();

// Header v1 of a request, behind the 4 bytes its frame's size will take.
Writer RequestHead(std::int16_t api, std::int16_t version, std::int32_t correlation,
                   const std::string& client_id, std::string buffer = {}) {
  Writer w(std::move(buffer));
  w.Int32(0);
  w.Int16(api);
  w.Int16(version);
  w.Int32(correlation);
  w.NullableString(&client_id);
  return w;
}

std::string Frame(Writer& w) {
  w.PatchInt32(0, static_cast<std::uint32_t>(w.size() - 4));
  return std::move(w.text());
}

void CheckCorrelation(Reader& r, std::int32_t correlation) {
  const std::int32_t got = r.Int32();
  if (got != correlation) {
    throw kafka_protocol_error("correlation id " + std::to_string(got) + " answers no request (" +
                               std::to_string(correlation) + " expected)");
  }
}

void CheckDone(const Reader& r) {
  if (!r.done()) {
    throw kafka_protocol_error(std::to_string(r.left()) + " bytes beyond the answer's fields");
  }
}

}  // namespace

std::uint32_t Crc32cBytewise(const std::uint8_t* data, std::size_t size) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = kCrc32cTable[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

#if defined(__x86_64__)
namespace {
__attribute__((target("sse4.2"))) std::uint32_t Crc32cInstruction(const std::uint8_t* data,
                                                                   std::size_t size) {
  std::uint64_t c = 0xFFFFFFFFu;
  for (; size >= 8; data += 8, size -= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    c = _mm_crc32_u64(c, word);
  }
  auto c32 = static_cast<std::uint32_t>(c);
  for (; size > 0; ++data, --size) c32 = _mm_crc32_u8(c32, *data);
  return c32 ^ 0xFFFFFFFFu;
}
}  // namespace
#endif

std::uint32_t Crc32c(const std::uint8_t* data, std::size_t size) {
#if defined(__x86_64__)
  static const bool instruction = __builtin_cpu_supports("sse4.2");
  if (instruction) return Crc32cInstruction(data, size);
#endif
  return Crc32cBytewise(data, size);
}

std::int32_t Murmur2(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t m = 0x5bd1e995u;
  const int r = 24;
  std::uint32_t h = 0x9747b28cu ^ static_cast<std::uint32_t>(size);
  const std::size_t whole = size / 4;
  for (std::size_t i = 0; i < whole; ++i) {
    const std::uint8_t* p = data + i * 4;
    std::uint32_t k = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                      (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
  }
  const std::uint8_t* tail = data + (size & ~std::size_t{3});
  switch (size % 4) {
    case 3:
      h ^= std::uint32_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= std::uint32_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= tail[0];
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return static_cast<std::int32_t>(h);
}

std::int32_t KeyPartition(std::string_view key, std::int32_t partitions) {
  if (partitions <= 0) return 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  const std::int32_t positive = Murmur2(bytes, key.size()) & 0x7fffffff;
  return positive % partitions;
}

std::string GzipCompress(std::string_view bytes) {
  z_stream z{};
  // Window bits 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  out.resize(written);
  return out;
}

// ---- Writer ---------------------------------------------------------------------------------

void Writer::Int16(std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  out_.push_back(static_cast<char>(u >> 8));
  out_.push_back(static_cast<char>(u & 0xFF));
}

void Writer::UInt32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void Writer::Int32(std::int32_t v) { UInt32(static_cast<std::uint32_t>(v)); }

void Writer::Int64(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  UInt32(static_cast<std::uint32_t>(u >> 32));
  UInt32(static_cast<std::uint32_t>(u & 0xFFFFFFFFu));
}

void Writer::UnsignedVarLong(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::VarInt(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  UnsignedVarLong((u << 1) ^ static_cast<std::uint32_t>(v >> 31));
}

void Writer::VarLong(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  UnsignedVarLong((u << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

void Writer::String(std::string_view v) {
  if (v.size() > 0x7FFF) throw kafka_protocol_error("a string of the protocol holds 32767 bytes");
  Int16(static_cast<std::int16_t>(v.size()));
  out_.append(v);
}

void Writer::NullableString(const std::string* v) {
  if (v == nullptr) {
    Int16(-1);
  } else {
    String(*v);
  }
}

void Writer::Bytes(std::string_view v) {
  if (v.size() > 0x7FFFFFFF) throw kafka_protocol_error("bytes beyond the protocol's 2 GiB");
  Int32(static_cast<std::int32_t>(v.size()));
  out_.append(v);
}

void Writer::PatchInt32(std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// ---- Reader ---------------------------------------------------------------------------------

const std::uint8_t* Reader::Take(std::size_t n) {
  if (n > left()) {
    throw kafka_protocol_error("the answer ends " + std::to_string(n - left()) +
                               " bytes short of its field");
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes_.data()) + at_;
  at_ += n;
  return p;
}

std::int8_t Reader::Int8() { return static_cast<std::int8_t>(*Take(1)); }

std::int16_t Reader::Int16() {
  const std::uint8_t* p = Take(2);
  return static_cast<std::int16_t>((p[0] << 8) | p[1]);
}

std::int32_t Reader::Int32() {
  const std::uint8_t* p = Take(4);
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | p[3]);
}

std::int64_t Reader::Int64() {
  const auto high = static_cast<std::uint32_t>(Int32());
  const auto low = static_cast<std::uint32_t>(Int32());
  return static_cast<std::int64_t>((std::uint64_t{high} << 32) | low);
}

std::string Reader::String() {
  const std::int16_t length = Int16();
  if (length < 0) throw kafka_protocol_error("a string of negative length");
  const std::uint8_t* p = Take(static_cast<std::size_t>(length));
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
}

std::optional<std::string> Reader::NullableString() {
  const std::int16_t length = Int16();
  if (length == -1) return std::nullopt;
  if (length < 0) throw kafka_protocol_error("a string of negative length");
  const std::uint8_t* p = Take(static_cast<std::size_t>(length));
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
}

std::int32_t Reader::ArrayCount(std::size_t least) {
  const std::int32_t count = Int32();
  if (count == -1) return 0;
  if (count < 0) throw kafka_protocol_error("an array of negative length");
  if (least > 0 && static_cast<std::size_t>(count) > left() / least) {
    throw kafka_protocol_error("an array of " + std::to_string(count) +
                               " elements in " + std::to_string(left()) + " bytes");
  }
  return count;
}

// ---- record batches and requests ------------------------------------------------------------

namespace {

std::size_t VarIntSize(std::int64_t v) {
  std::uint64_t u = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  std::size_t n = 1;
  while (u >= 0x80) {
    u >>= 7;
    ++n;
  }
  return n;
}

// The records' bytes, written in place: length, attributes, time stamp
// delta, offset delta, key, value, no headers.
void WriteRecords(Writer& w, const RecordSet& records) {
  const std::int32_t key_length =
      records.key ? static_cast<std::int32_t>(records.key->size()) : -1;
  const std::size_t key_part = VarIntSize(key_length) + (records.key ? records.key->size() : 0);
  for (std::size_t i = 0; i < records.values.size(); ++i) {
    const std::string& value = records.values[i];
    if (value.size() > 0x7FFFFFF0) throw kafka_protocol_error("value too long");
    const auto offset = static_cast<std::int32_t>(i);
    const std::size_t length = 1 + 1 + VarIntSize(offset) + key_part +
                               VarIntSize(static_cast<std::int64_t>(value.size())) + value.size() + 1;
    if (length > 0x7FFFFFFF) throw kafka_protocol_error("record too long");
    w.VarInt(static_cast<std::int32_t>(length));
    w.Int8(0);     // attributes
    w.VarLong(0);  // time stamp delta: one time for the batch
    w.VarInt(offset);
    w.VarInt(key_length);
    if (records.key) w.Raw(*records.key);
    w.VarInt(static_cast<std::int32_t>(value.size()));
    w.Raw(value);
    w.VarInt(0);  // headers
  }
}

}  // namespace

void AppendRecordBatch(Writer& w, const RecordSet& records) {
  if (records.values.empty()) throw kafka_protocol_error("a record batch holds one record or more");
  if (records.values.size() > 0x7FFFFFFF) throw kafka_protocol_error("too many records");
  if (records.key && records.key->size() > 0x7FFFFFF0) throw kafka_protocol_error("key too long");
  std::size_t estimate = 61;
  for (const std::string& value : records.values) estimate += value.size() + 16;
  if (records.key) estimate += records.key->size() * records.values.size();

  const std::size_t start = w.size();
  w.Reserve(start + (records.gzip ? 61 : estimate));
  w.Int64(0);   // base offset: the broker assigns the offsets
  w.Int32(0);   // batch length, patched below
  w.Int32(-1);  // partition leader epoch: none known to a producer
  w.Int8(2);    // magic
  const std::size_t crc_at = w.size();
  w.UInt32(0);  // CRC-32C, patched below
  const std::size_t attributes_at = w.size();
  w.Int16(records.gzip ? kCodecGzip : kCodecNone);
  w.Int32(static_cast<std::int32_t>(records.values.size() - 1));  // last offset delta
  w.Int64(records.timestamp_ms);  // first time stamp
  w.Int64(records.timestamp_ms);  // max time stamp
  w.Int64(-1);  // producer id: not idempotent
  w.Int16(-1);  // producer epoch
  w.Int32(-1);  // base sequence
  w.Int32(static_cast<std::int32_t>(records.values.size()));
  if (records.gzip) {
    Writer plain;
    plain.Reserve(estimate);
    WriteRecords(plain, records);
    w.Raw(GzipCompress(plain.text()));
  } else {
    WriteRecords(w, records);
  }
  const std::size_t length = w.size() - start - 12;
  if (length > 0x7FFFFFFF) throw kafka_protocol_error("record batch too long");
  w.PatchInt32(start + 8, static_cast<std::uint32_t>(length));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(w.text().data());
  w.PatchInt32(crc_at, Crc32c(bytes + attributes_at, w.size() - attributes_at));
}

std::string WriteRecordBatch(const RecordSet& records) {
  Writer w;
  AppendRecordBatch(w, records);
  return std::move(w.text());
}

std::string ApiVersionsRequest(std::int32_t correlation, const std::string& client_id) {
  Writer w = RequestHead(kApiVersions, kApiVersionsVersion, correlation, client_id);
  return Frame(w);
}

std::string MetadataRequest(std::int32_t correlation, const std::string& client_id,
                            const std::string& topic) {
  Writer w = RequestHead(kApiMetadata, kMetadataVersion, correlation, client_id);
  w.Int32(1);
  w.String(topic);
  return Frame(w);
}

namespace {

// A produce request up to its one partition's records.
Writer ProduceHead(std::int32_t correlation, const std::string& client_id,
                   const std::string& topic, std::int32_t partition, std::int16_t acks,
                   std::int32_t timeout_ms, std::string buffer) {
  Writer w = RequestHead(kApiProduce, kProduceVersion, correlation, client_id, std::move(buffer));
  w.NullableString(nullptr);  // transactional id
  w.Int16(acks);
  w.Int32(timeout_ms);
  w.Int32(1);  // topics
  w.String(topic);
  w.Int32(1);  // partitions
  w.Int32(partition);
  return w;
}

}  // namespace

std::string ProduceRequest(std::int32_t correlation, const std::string& client_id,
                           const std::string& topic, std::int32_t partition, std::int16_t acks,
                           std::int32_t timeout_ms, const std::string& record_batch) {
  Writer w = ProduceHead(correlation, client_id, topic, partition, acks, timeout_ms, {});
  w.Bytes(record_batch);
  return Frame(w);
}

std::string ProduceRequest(std::int32_t correlation, const std::string& client_id,
                           const std::string& topic, std::int32_t partition, std::int16_t acks,
                           std::int32_t timeout_ms, const RecordSet& records,
                           std::string buffer) {
  Writer w =
      ProduceHead(correlation, client_id, topic, partition, acks, timeout_ms, std::move(buffer));
  const std::size_t length_at = w.size();
  w.Int32(0);  // the batch's length, patched below
  AppendRecordBatch(w, records);
  const std::size_t length = w.size() - length_at - 4;
  if (length > 0x7FFFFFFF) throw kafka_protocol_error("bytes beyond the protocol's 2 GiB");
  w.PatchInt32(length_at, static_cast<std::uint32_t>(length));
  return Frame(w);
}

// ---- answers --------------------------------------------------------------------------------

bool ApiVersionsAnswer::Supports(std::int16_t key, std::int16_t version) const {
  for (const ApiVersionRange& api : apis) {
    if (api.key == key) return api.min <= version && version <= api.max;
  }
  return false;
}

const TopicInfo* MetadataAnswer::Find(const std::string& topic) const {
  for (const TopicInfo& t : topics) {
    if (t.name == topic) return &t;
  }
  return nullptr;
}

const BrokerNode* MetadataAnswer::Node(std::int32_t id) const {
  for (const BrokerNode& b : brokers) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

const PartitionAnswer* ProduceAnswer::Find(const std::string& topic,
                                           std::int32_t partition) const {
  for (const Topic& t : topics) {
    if (t.name != topic) continue;
    for (const PartitionAnswer& p : t.partitions) {
      if (p.index == partition) return &p;
    }
  }
  return nullptr;
}

ApiVersionsAnswer ReadApiVersions(std::string_view body, std::int32_t correlation) {
  Reader r(body);
  CheckCorrelation(r, correlation);
  ApiVersionsAnswer answer;
  answer.error = r.Int16();
  const std::int32_t count = r.ArrayCount(6);
  answer.apis.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    ApiVersionRange api;
    api.key = r.Int16();
    api.min = r.Int16();
    api.max = r.Int16();
    answer.apis.push_back(api);
  }
  CheckDone(r);
  return answer;
}

MetadataAnswer ReadMetadata(std::string_view body, std::int32_t correlation) {
  Reader r(body);
  CheckCorrelation(r, correlation);
  MetadataAnswer answer;
  // node id, host, port, rack: 4 + 2 + 4 + 2 bytes at least.
  const std::int32_t brokers = r.ArrayCount(12);
  answer.brokers.reserve(static_cast<std::size_t>(brokers));
  for (std::int32_t i = 0; i < brokers; ++i) {
    BrokerNode node;
    node.id = r.Int32();
    node.host = r.String();
    node.port = r.Int32();
    r.NullableString();  // rack
    answer.brokers.push_back(std::move(node));
  }
  answer.controller = r.Int32();
  // error, name, internal flag, partitions: 2 + 2 + 1 + 4 bytes at least.
  const std::int32_t topics = r.ArrayCount(9);
  answer.topics.reserve(static_cast<std::size_t>(topics));
  for (std::int32_t i = 0; i < topics; ++i) {
    TopicInfo topic;
    topic.error = r.Int16();
    topic.name = r.String();
    r.Int8();  // internal
    // error, index, leader, replicas, in-sync replicas: 2 + 4 + 4 + 4 + 4.
    const std::int32_t partitions = r.ArrayCount(18);
    topic.partitions.reserve(static_cast<std::size_t>(partitions));
    for (std::int32_t p = 0; p < partitions; ++p) {
      PartitionInfo partition;
      partition.error = r.Int16();
      partition.index = r.Int32();
      partition.leader = r.Int32();
      for (int list = 0; list < 2; ++list) {
        const std::int32_t nodes = r.ArrayCount(4);
        for (std::int32_t n = 0; n < nodes; ++n) r.Int32();
      }
      topic.partitions.push_back(partition);
    }
    answer.topics.push_back(std::move(topic));
  }
  CheckDone(r);
  return answer;
}

ProduceAnswer ReadProduce(std::string_view body, std::int32_t correlation) {
  Reader r(body);
  CheckCorrelation(r, correlation);
  ProduceAnswer answer;
  const std::int32_t topics = r.ArrayCount(6);
  answer.topics.reserve(static_cast<std::size_t>(topics));
  for (std::int32_t i = 0; i < topics; ++i) {
    ProduceAnswer::Topic topic;
    topic.name = r.String();
    // index, error, base offset, append time: 4 + 2 + 8 + 8.
    const std::int32_t partitions = r.ArrayCount(22);
    topic.partitions.reserve(static_cast<std::size_t>(partitions));
    for (std::int32_t p = 0; p < partitions; ++p) {
      PartitionAnswer partition;
      partition.index = r.Int32();
      partition.error = r.Int16();
      partition.base_offset = r.Int64();
      r.Int64();  // log append time
      topic.partitions.push_back(partition);
    }
    answer.topics.push_back(std::move(topic));
  }
  answer.throttle_ms = r.Int32();
  CheckDone(r);
  return answer;
}

std::string ErrorName(std::int16_t code) {
  switch (code) {
    case 0: return "NONE";
    case -1: return "UNKNOWN_SERVER_ERROR";
    case 2: return "CORRUPT_MESSAGE";
    case 3: return "UNKNOWN_TOPIC_OR_PARTITION";
    case 5: return "LEADER_NOT_AVAILABLE";
    case 6: return "NOT_LEADER_OR_FOLLOWER";
    case 7: return "REQUEST_TIMED_OUT";
    case 10: return "MESSAGE_TOO_LARGE";
    case 18: return "RECORD_LIST_TOO_LARGE";
    case 19: return "NOT_ENOUGH_REPLICAS";
    case 29: return "TOPIC_AUTHORIZATION_FAILED";
    case 35: return "UNSUPPORTED_VERSION";
    case 42: return "INVALID_REQUEST";
    case 76: return "UNSUPPORTED_COMPRESSION_TYPE";
    case 87: return "INVALID_RECORD";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace VELTA::BL::Kafka
