/*
 * Turns event batches, single records and control messages into bytes and back. Encoding and
 * decoding go through two small cursors that step over the fields in wire order, so a reader and
 * its writer must list the same fields in the same sequence. For a batch, CheckBatch walks the
 * record lengths first, and ParseBatch calls ParseRecord on each record only after that walk
 * succeeds. The functions share no state, and the record views they fill point into the caller's
 * bytes rather than owning a copy.
 */
#include "platform/etw/wire.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace platform::etw::wire {

namespace {

// Wire fields are little-endian, as this host is: a field is copied, not
// assembled byte by byte (the hot paths write and read every record's
// header). A GUID travels in its memory layout (Data1..3 little-endian).
static_assert(std::endian::native == std::endian::little);
// Put and Get copy sizeof(GUID) bytes, so any padding would shift every field that follows.
static_assert(sizeof(GUID) == 16);

// Lays fields one after another into a buffer it neither owns nor measures: the caller provides
// the full room beforehand.
class Writer {
 public:
  explicit Writer(std::uint8_t* out) : out_(out) {}
  void U8(std::uint8_t v) { out_[pos_++] = v; }
  void U16(std::uint16_t v) { Put(v); }
  void U32(std::uint32_t v) { Put(v); }
  void U64(std::uint64_t v) { Put(v); }
  void Guid(const GUID& g) { Put(g); }
  std::size_t pos() const { return pos_; }

 private:
  template <typename T>
  void Put(const T& v) {
    // memcpy also works where the position is not aligned for T.
    std::memcpy(out_ + pos_, &v, sizeof(T));
    pos_ += sizeof(T);
  }
  std::uint8_t* out_;
  std::size_t pos_ = 0;
};

// Reads little-endian fields; callers check Has() before reading.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Subtracting keeps a huge n from overflowing, as pos_ + n could; it relies on pos_ never
  // passing the end.
  bool Has(std::size_t n) const { return bytes_.size() - pos_ >= n; }
  std::uint8_t U8() { return bytes_[pos_++]; }
  std::uint16_t U16() { return Get<std::uint16_t>(); }
  std::uint32_t U32() { return Get<std::uint32_t>(); }
  std::uint64_t U64() { return Get<std::uint64_t>(); }
  GUID Guid() { return Get<GUID>(); }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }

 private:
  template <typename T>
  T Get() {
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::uint32_t Magic(std::span<const std::uint8_t> bytes) {
  // Zero equals neither kBatchMagic nor kControlMagic, so a short datagram matches no kind.
  if (bytes.size() < 4) return 0;
  // The bytes 56 45 42 31 (hex) give 0x31424556, which is kBatchMagic.
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

bool AppendRecord(std::vector<std::uint8_t>* out, const RecordHeader& h,
                  std::span<const std::span<const std::uint8_t>> pieces) {
  std::size_t user = 0;
  for (const auto& piece : pieces) user += piece.size();
  // The size field has 16 bits: 65435 user bytes plus the header make 65535, and one more would
  // wrap to 0.
  if (user > kMaxUserData) return false;
  // Kept as an offset because resize may move the buffer. For the same reason the pieces must not
  // point into out.
  const std::size_t at = out->size();
  out->resize(at + kRecordHeaderSize + user);
  WriteRecord(out->data() + at, h, pieces, user);
  return true;
}

void WriteBatchHeader(std::uint8_t* out, const BatchHeader& header) {
  Writer w(out);
  w.U32(kBatchMagic);
  w.U16(kBatchVersion);
  w.U16(header.event_count);
  w.U64(header.incarnation);
  w.U32(header.writer_pid);
  // Reserved: it fills the header to 24 bytes, and CheckBatch refuses any other value than zero.
  w.U32(0);
}

// The header is filled while the checks still run, so after a 0 return the record may be partly
// overwritten.
std::size_t ParseRecord(std::span<const std::uint8_t> bytes, RecordView* record) {
  Reader r(bytes);
  if (!r.Has(kRecordHeaderSize)) return 0;
  const std::uint16_t size = r.U16();
  RecordHeader& h = record->header;
  h.flags = r.U16();
  h.event_property = r.U16();
  const std::uint16_t user = r.U16();
  // The sum is computed wider than 16 bits, so it cannot wrap: a user length of 65535 gives 65635,
  // which no size field can equal. Bytes after the record are allowed, since another may follow.
  if (size < kRecordHeaderSize || size != kRecordHeaderSize + user || size > bytes.size()) {
    return 0;
  }
  h.provider = r.Guid();
  h.descriptor.Id = r.U16();
  h.descriptor.Version = r.U8();
  h.descriptor.Channel = r.U8();
  h.descriptor.Level = r.U8();
  h.descriptor.Opcode = r.U8();
  h.descriptor.Task = r.U16();
  h.descriptor.Keyword = r.U64();
  h.pid = r.U32();
  h.tid = r.U32();
  h.timestamp = static_cast<std::int64_t>(r.U64());
  h.activity = r.Guid();
  h.related_activity = r.Guid();
  h.kernel_time = r.U32();
  h.user_time = r.U32();
  if (r.U32() != 0) return 0;
  // Points into bytes, which must outlive the view.
  record->user_data = bytes.data() + kRecordHeaderSize;
  record->user_data_length = user;
  return size;
}

// All checks come before the copy, so a refused record leaves the caller's EVENT_RECORD untouched.
std::size_t ParseRecordInto(std::span<const std::uint8_t> bytes, EVENT_RECORD* record) {
  if (bytes.size() < kRecordHeaderSize) return 0;
  const std::uint8_t* p = bytes.data();
  std::uint16_t size, user;
  std::uint32_t reserved;
  std::memcpy(&size, p, sizeof(size));
  std::memcpy(&user, p + 6, sizeof(user));
  std::memcpy(&reserved, p + kRecordHeaderSize - 4, sizeof(reserved));
  if (size != kRecordHeaderSize + user || size > bytes.size() || reserved != 0) return 0;
  return CopyRecordInto(p, record);
}

// The header may already be filled when a later check returns false.
bool CheckBatch(std::span<const std::uint8_t> datagram, BatchHeader* header) {
  Reader r(datagram);
  if (!r.Has(kBatchHeaderSize)) return false;
  if (r.U32() != kBatchMagic || r.U16() != kBatchVersion) return false;
  header->event_count = r.U16();
  header->incarnation = r.U64();
  header->writer_pid = r.U32();
  if (r.U32() != 0) return false;
  // Each record takes at least its header, so a count the bytes cannot hold
  // is refused before anything is walked.
  if (header->event_count > (datagram.size() - kBatchHeaderSize) / kRecordHeaderSize) {
    return false;
  }
  // Only the lengths and the reserved field are walked here; the fields are
  // read once, as the records are delivered.
  // A record starting after `last` would not hold its own header; a size
  // that runs past the end shows at the next record or at the end.
  const std::uint8_t* const data = datagram.data();
  // Below 100 bytes this wraps round, but such a datagram passes the count check only with zero
  // events, and then the loop never uses it.
  const std::size_t last = datagram.size() - kRecordHeaderSize;
  std::size_t pos = kBatchHeaderSize;
  for (std::size_t i = header->event_count; i > 0; --i) {
    if (pos > last) return false;
    std::uint16_t size, user;
    std::uint32_t reserved;
    std::memcpy(&size, data + pos, 2);
    std::memcpy(&user, data + pos + 6, 2);
    std::memcpy(&reserved, data + pos + kRecordHeaderSize - 4, 4);
    // The XOR is zero only when both lengths agree, so one branch tests the lengths and the
    // reserved field together. A size that passes is at least 100, so the walk always advances.
    if ((static_cast<std::uint32_t>(size) ^ (kRecordHeaderSize + user)) | reserved) return false;
    pos += size;
  }
  // Records of 100 and 140 bytes must end a datagram of exactly 24 + 100 + 140 = 264 bytes.
  return pos == datagram.size();
}

bool ParseBatch(std::span<const std::uint8_t> datagram, BatchHeader* header,
                std::vector<RecordView>* records) {
  records->clear();
  if (!CheckBatch(datagram, header)) return false;
  // The count has been checked against the datagram's length, which bounds this allocation.
  records->reserve(header->event_count);
  std::size_t pos = kBatchHeaderSize;
  for (std::uint16_t i = 0; i < header->event_count; ++i) {
    RecordView view;
    // Cannot return 0 here: CheckBatch has verified the same lengths and reserved field, so pos
    // lands on each record in turn.
    pos += ParseRecord(datagram.subspan(pos), &view);
    records->push_back(view);
  }
  return true;
}

std::vector<std::uint8_t> EncodeControl(const ControlMessage& m) {
  // A longer body is cut to 4096 bytes, not refused, which also keeps the length within its 16-bit
  // field.
  const std::size_t body = std::min(m.body.size(), kMaxControlBody);
  std::vector<std::uint8_t> out(kControlHeaderSize + body);
  Writer w(out.data());
  w.U32(kControlMagic);
  w.U16(static_cast<std::uint16_t>(m.type));
  w.U16(0);
  w.U64(m.token);
  w.U32(m.sender_pid);
  w.U32(0);
  w.Guid(m.guid);
  w.U64(m.incarnation);
  w.U16(m.logger_id);
  w.U8(m.level);
  w.U8(m.is_enabled);
  // Zero filler that puts the two 64-bit masks at offsets 56 and 64; ParseControl insists on it.
  w.U32(0);
  w.U64(m.any);
  w.U64(m.all);
  w.U16(0);
  w.U16(static_cast<std::uint16_t>(body));
  w.U32(0);
  if (body) std::memcpy(out.data() + kControlHeaderSize, m.body.data(), body);
  return out;
}

// Fields are stored as they are read, so the message is meaningful only after a true return.
bool ParseControl(std::span<const std::uint8_t> bytes, ControlMessage* m) {
  Reader r(bytes);
  if (!r.Has(kControlHeaderSize)) return false;
  if (r.U32() != kControlMagic) return false;
  const std::uint16_t type = r.U16();
  // Checked before the cast, so m->type holds a declared ControlType; a new type needs this upper
  // bound raised too.
  if (type < 1 || type > 6) return false;
  m->type = static_cast<ControlType>(type);
  if (r.U16() != 0) return false;
  m->token = r.U64();
  m->sender_pid = r.U32();
  if (r.U32() != 0) return false;
  m->guid = r.Guid();
  m->incarnation = r.U64();
  m->logger_id = r.U16();
  m->level = r.U8();
  m->is_enabled = r.U8();
  if (r.U32() != 0) return false;
  m->any = r.U64();
  m->all = r.U64();
  if (r.U16() != 0) return false;
  const std::uint16_t body = r.U16();
  if (r.U32() != 0) return false;
  // The whole header is consumed by now, so what is left must be the body exactly: a 100-byte
  // message has to declare 20.
  if (body > kMaxControlBody || body != r.left()) return false;
  // The body is copied, so the message does not depend on bytes afterwards.
  m->body.assign(reinterpret_cast<const char*>(bytes.data() + kControlHeaderSize), body);
  return true;
}

}  // namespace platform::etw::wire
