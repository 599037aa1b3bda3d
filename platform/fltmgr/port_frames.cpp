/*
 * Turns port frames into packets and packets back into frames, keeping no state between calls.
 * Encoding reserves the header, appends the fields in wire order and fills in the body length
 * last. Decoding takes two steps: ParsePacket checks the header and yields a view into the
 * received bytes, then the parser for that type reads the fields in the order its encoder wrote
 * them. Message and reply headers can also be written alone, for bytes sent from another buffer,
 * so their layout must match the encoders here.
 */
#include "platform/fltmgr/port_frames.h"

#include <cstring>

namespace platform::kernel::frames {
namespace {

class Writer {
 public:
  explicit Writer(Type type) : bytes_(kHeaderSize) { bytes_[4] = static_cast<uint8_t>(type); }
  template <class T>
  Writer& Put(T value) {
    // The width on the wire is the size of T, so changing a frame field's declared type changes
    // the format. A uint32_t 0x1234 goes out as 34 12 00 00.
    for (size_t i = 0; i < sizeof(T); ++i) {
      bytes_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
    }
    return *this;
  }
  Writer& Bytes(const std::vector<uint8_t>& data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  std::vector<uint8_t> Finish() {
    // The length leaves out the header: a Withdrawn packet is 13 bytes and carries 8. Callers keep
    // the body within kMaxBody, as ParsePacket refuses a longer one.
    const auto length = static_cast<uint32_t>(bytes_.size() - kHeaderSize);
    for (size_t i = 0; i < 4; ++i) bytes_[i] = static_cast<uint8_t>(length >> (8 * i));
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Borrows the packet's body, so those bytes must outlive it. The offset never passes the size,
// which keeps the subtraction in Get from wrapping.
class Reader {
 public:
  explicit Reader(const Packet& packet) : data_(packet.body), size_(packet.size) {}
  template <class T>
  bool Get(T* value) {
    // A short body leaves the value and the offset untouched: with 4 bytes left, a uint64_t fails.
    if (size_ - offset_ < sizeof(T)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<uint64_t>(data_[offset_ + i]) << (8 * i);
    *value = static_cast<T>(v);
    offset_ += sizeof(T);
    return true;
  }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> out(data_ + offset_, data_ + size_);
    offset_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

bool Expect(const Packet& packet, Type type) {
  return packet.type == type;
}

}  // namespace

std::vector<uint8_t> Encode(const Connect& f) {
  return Writer(Type::kConnect)
      .Put(f.tid)
      .Put<uint8_t>(f.is32bit ? 1 : 0)
      .Bytes(f.context)
      .Finish();
}
std::vector<uint8_t> Encode(const ConnectAck& f) {
  return Writer(Type::kConnectAck).Put(static_cast<uint32_t>(f.hresult)).Finish();
}
std::vector<uint8_t> Encode(const Send& f) {
  return Writer(Type::kSend).Put(f.tid).Put(f.callId).Put(f.outputCapacity).Bytes(f.input).Finish();
}
std::vector<uint8_t> Encode(const SendDone& f) {
  return Writer(Type::kSendDone)
      .Put(f.callId)
      .Put(f.status)
      .Put(f.returned)
      .Bytes(f.output)
      .Finish();
}
std::vector<uint8_t> Encode(const Message& f) {
  return Writer(Type::kMessage)
      .Put(f.id)
      .Put(f.replyCapacity)
      .Put(f.deadline)
      .Bytes(f.bytes)
      .Finish();
}
std::vector<uint8_t> Encode(const Reply& f) {
  return Writer(Type::kReply).Put(f.id).Put(f.status).Bytes(f.bytes).Finish();
}

namespace {
void PutLe(uint8_t* out, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}
// The frame's header and its first fields: an id and a u32.
void WriteHeader(uint8_t* out, Type type, size_t fields, uint64_t id, uint32_t value,
                 size_t bytes) {
  // The length counts bytes that are not written here but must follow in the same packet: a
  // message with 100 bytes gives 20 + 100 = 120.
  PutLe(out, fields + bytes, 4);
  out[4] = static_cast<uint8_t>(type);
  PutLe(out + kHeaderSize, id, 8);
  PutLe(out + kHeaderSize + 8, value, 4);
}
}  // namespace

void WriteMessageHeader(uint8_t* out, uint64_t id, uint32_t replyCapacity, uint64_t deadline,
                        size_t bytes) {
  WriteHeader(out, Type::kMessage, kMessageHeaderSize - kHeaderSize, id, replyCapacity, bytes);
  // The deadline sits behind the 8-byte id and the 4-byte capacity.
  PutLe(out + kHeaderSize + 12, deadline, 8);
}

void WriteReplyHeader(uint8_t* out, uint64_t id, uint32_t status, size_t bytes) {
  WriteHeader(out, Type::kReply, kReplyHeaderSize - kHeaderSize, id, status, bytes);
}

std::vector<uint8_t> Encode(const Withdrawn& f) {
  return Writer(Type::kWithdrawn).Put(f.id).Finish();
}

std::optional<Packet> ParsePacket(const uint8_t* data, size_t size) {
  // Checked first, so that the subtraction below cannot wrap and the type byte exists.
  if (size < kHeaderSize) return std::nullopt;
  uint32_t length = 0;
  for (size_t i = 0; i < 4; ++i) length |= static_cast<uint32_t>(data[i]) << (8 * i);
  if (length > kMaxBody || length != size - kHeaderSize) return std::nullopt;
  const uint8_t type = data[4];
  // Relies on the type values having no gaps; a type added after kWithdrawn needs this bound
  // moved.
  if (type < static_cast<uint8_t>(Type::kConnect) ||
      type > static_cast<uint8_t>(Type::kWithdrawn)) {
    return std::nullopt;
  }
  return Packet{static_cast<Type>(type), data + kHeaderSize, length};
}

std::optional<Connect> ParseConnect(const Packet& packet) {
  Connect f;
  Reader r(packet);
  uint8_t is32bit = 0;
  if (!Expect(packet, Type::kConnect) || !r.Get(&f.tid) || !r.Get(&is32bit) || is32bit > 1) {
    return std::nullopt;
  }
  f.is32bit = is32bit != 0;
  f.context = r.Rest();
  if (f.context.size() > 0xFFFF) return std::nullopt;  // the context size is a WORD
  return f;
}

std::optional<ConnectAck> ParseConnectAck(const Packet& packet) {
  ConnectAck f;
  Reader r(packet);
  uint32_t hr = 0;
  if (!Expect(packet, Type::kConnectAck) || !r.Get(&hr) || packet.size != 4) return std::nullopt;
  f.hresult = static_cast<int32_t>(hr);
  return f;
}

std::optional<Send> ParseSend(const Packet& packet) {
  Send f;
  Reader r(packet);
  // The server allocates an output buffer of this capacity, so the limit bounds what one frame can
  // make it reserve.
  if (!Expect(packet, Type::kSend) || !r.Get(&f.tid) || !r.Get(&f.callId) ||
      !r.Get(&f.outputCapacity) || f.outputCapacity > kMaxBody) {
    return std::nullopt;
  }
  f.input = r.Rest();
  return f;
}

std::optional<SendDone> ParseSendDone(const Packet& packet) {
  SendDone f;
  Reader r(packet);
  if (!Expect(packet, Type::kSendDone) || !r.Get(&f.callId) || !r.Get(&f.status) ||
      !r.Get(&f.returned)) {
    return std::nullopt;
  }
  f.output = r.Rest();
  // The filter may report more than the caller's buffer held (the size a
  // larger buffer needs); the bytes never pass what it reported.
  if (f.output.size() > f.returned) return std::nullopt;
  return f;
}

std::optional<Message> ParseMessage(const Packet& packet) {
  Message f;
  Reader r(packet);
  if (!Expect(packet, Type::kMessage) || !r.Get(&f.id) || !r.Get(&f.replyCapacity) ||
      f.replyCapacity > kMaxBody || !r.Get(&f.deadline)) {
    return std::nullopt;
  }
  f.bytes = r.Rest();
  return f;
}

std::optional<Reply> ParseReply(const Packet& packet) {
  Reply f;
  Reader r(packet);
  // ServedConnection::Dispatch reads the same layout by offset (0, 8, then bytes at 12), so both
  // change together.
  if (!Expect(packet, Type::kReply) || !r.Get(&f.id) || !r.Get(&f.status)) return std::nullopt;
  f.bytes = r.Rest();
  return f;
}

std::optional<Withdrawn> ParseWithdrawn(const Packet& packet) {
  Withdrawn f;
  Reader r(packet);
  // An id and nothing else: trailing bytes make the frame malformed.
  if (!Expect(packet, Type::kWithdrawn) || !r.Get(&f.id) || packet.size != 8) return std::nullopt;
  return f;
}

}  // namespace platform::kernel::frames
