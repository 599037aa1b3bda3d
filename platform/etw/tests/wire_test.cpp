// The batch and record layout, checked against bytes built by hand from the
// documented field list, and every malformed datagram refused whole.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "platform/etw/channel.h"
#include "platform/etw/wire.h"

namespace platform::etw::wire {
namespace {

// Little-endian byte builder independent of the code under test.
struct Bytes {
  // Each wider write splits its value and sends the low half first, so u16(0x1234) pushes 0x34,
  // then 0x12. Shifts and masks do this, so the result does not depend on the host's byte order.
  // The methods return the builder so that a chain reads in field order.
  std::vector<std::uint8_t> v;
  Bytes& u8(std::uint8_t x) {
    v.push_back(x);
    return *this;
  }
  Bytes& u16(std::uint16_t x) { return u8(x & 0xFF).u8(x >> 8); }
  Bytes& u32(std::uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
  Bytes& u64(std::uint64_t x) { return u32(x & 0xFFFFFFFF).u32(x >> 32); }
  Bytes& raw(std::initializer_list<std::uint8_t> b) {
    v.insert(v.end(), b);
    return *this;
  }
};

// {00112233-4455-6677-8899-AABBCCDDEEFF} in memory order.
const std::initializer_list<std::uint8_t> kProviderBytes = {
    0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// The batch header takes 24 bytes: magic at 0, version at 4, record count at 6, incarnation at 8,
// writer pid at 16 and a zero word at 20. The record starts at 24. The damage cases below index
// into this layout, so moving a field here means changing their offsets too.
std::vector<std::uint8_t> GoldenBatch() {
  Bytes b;
  b.raw({'V', 'E', 'B', '1'}).u16(1).u16(1).u64(0x0102030405060708ull).u32(4242).u32(0);
  // Record: size, flags, property, user length, provider, descriptor, pid, tid,
  // time stamp, activity, related activity, kernel, user, zero, then user data.
  b.u16(103).u16(0x0040).u16(0).u16(3).raw(kProviderBytes);
  b.u16(4624).u8(2).u8(16).u8(4).u8(0).u16(12544).u64(0x8020000000000000ull);
  b.u32(4242).u32(77).u64(132000000000000000ull);
  // Two all-zero GUIDs of 16 bytes each, the activity and the related activity.
  for (int i = 0; i < 32; ++i) b.u8(0);
  b.u32(5).u32(6).u32(0);
  b.raw({0xAA, 0xBB, 0xCC});
  return b.v;
}

TEST(EtwWire, WriterProducesTheDocumentedBytes) {
  // Fields left unset here, such as the property and both activity ids, must default to zero,
  // because the golden bytes hold zeros there.
  RecordHeader h;
  h.flags = 0x0040;
  h.provider = *ParseGuid(std::string_view("{00112233-4455-6677-8899-AABBCCDDEEFF}"));
  h.descriptor.Id = 4624;
  h.descriptor.Version = 2;
  h.descriptor.Channel = 16;
  h.descriptor.Level = 4;
  h.descriptor.Task = 12544;
  h.descriptor.Keyword = 0x8020000000000000ull;
  h.pid = 4242;
  h.tid = 77;
  h.timestamp = 132000000000000000ll;
  h.kernel_time = 5;
  h.user_time = 6;
  // Room for the batch header is reserved first, since AppendRecord adds at the end and the header
  // is written into the front afterwards.
  std::vector<std::uint8_t> out(kBatchHeaderSize);
  const std::uint8_t data[] = {0xAA, 0xBB, 0xCC};
  // The user data comes in two pieces, of one and two bytes. They must come out joined in order
  // under a single user length of 3.
  std::span<const std::uint8_t> pieces[] = {std::span(data, 1), std::span(data + 1, 2)};
  ASSERT_TRUE(AppendRecord(&out, h, pieces));
  WriteBatchHeader(out.data(), BatchHeader{1, 0x0102030405060708ull, 4242});
  EXPECT_EQ(out, GoldenBatch());
}

TEST(EtwWire, ParserReadsTheDocumentedBytes) {
  auto bytes = GoldenBatch();
  BatchHeader header;
  std::vector<RecordView> records;
  ASSERT_TRUE(ParseBatch(bytes, &header, &records));
  EXPECT_EQ(header.incarnation, 0x0102030405060708ull);
  EXPECT_EQ(header.writer_pid, 4242u);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(FormatGuidA(r.header.provider), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(r.header.descriptor.Id, 4624);
  EXPECT_EQ(r.header.descriptor.Task, 12544);
  EXPECT_EQ(r.header.descriptor.Keyword, 0x8020000000000000ull);
  EXPECT_EQ(r.header.tid, 77u);
  EXPECT_EQ(r.header.user_time, 6u);
  // An assertion rather than an expectation, because the next check reads three bytes through the
  // pointer.
  ASSERT_EQ(r.user_data_length, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(r.user_data, r.user_data + 3),
            (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC}));
}

// The consumer's path reads the same documented bytes straight into the
// record its callback sees, and refuses a record the other parser refuses.
TEST(EtwWire, RecordsReadIntoAConsumersRecordAsDocumented) {
  // ParseRecordInto takes a single record, so the batch header is skipped.
  const auto batch = GoldenBatch();
  const std::span<const std::uint8_t> record(batch.data() + kBatchHeaderSize,
                                             batch.size() - kBatchHeaderSize);
  EVENT_RECORD r;
  // The return value is the size of the record read, here 100 header bytes plus 3 of user data.
  // Zero means refusal.
  ASSERT_EQ(ParseRecordInto(record, &r), 103u);
  const EVENT_HEADER& h = r.EventHeader;
  // Size is that of the structure in memory, not the 103 carried in the record.
  EXPECT_EQ(h.Size, sizeof(EVENT_HEADER));
  EXPECT_EQ(h.Flags, 0x0040);
  EXPECT_EQ(FormatGuidA(h.ProviderId), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(h.EventDescriptor.Id, 4624);
  EXPECT_EQ(h.EventDescriptor.Version, 2);
  EXPECT_EQ(h.EventDescriptor.Channel, 16);
  EXPECT_EQ(h.EventDescriptor.Level, 4);
  EXPECT_EQ(h.EventDescriptor.Task, 12544);
  EXPECT_EQ(h.EventDescriptor.Keyword, 0x8020000000000000ull);
  EXPECT_EQ(h.ProcessId, 4242u);
  EXPECT_EQ(h.ThreadId, 77u);
  EXPECT_EQ(h.TimeStamp, 132000000000000000ll);
  EXPECT_EQ(h.ActivityId, GUID_NULL);
  EXPECT_EQ(h.KernelTime, 5u);
  EXPECT_EQ(h.UserTime, 6u);
  ASSERT_EQ(r.UserDataLength, 3);
  const auto* data = static_cast<const std::uint8_t*>(r.UserData);
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + 3),
            (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC}));
  struct Case {
    const char* what;
    std::size_t at;  // within the record; SIZE_MAX cuts its last byte
    std::uint8_t value;
  };
  // Offsets count from the record's start. Writing 99 at 0 changes only the low size byte, but the
  // high byte is already zero, so the size becomes 99, one less than the header. Writing 4 at 6
  // makes the user length imply 104 against a size of 103.
  const Case damaged[] = {{"size below header", 0, 99},
                          {"size and user length disagree", 6, 4},
                          {"reserved set", 96, 1},
                          {"record cut", SIZE_MAX, 0}};
  for (const auto& c : damaged) {
    std::vector<std::uint8_t> bytes(record.begin(), record.end());
    // The marker has to be tested before it could be used as an index. Dropping a byte leaves 102
    // where the size still says 103.
    if (c.at == SIZE_MAX) {
      bytes.pop_back();
    } else {
      bytes[c.at] = c.value;
    }
    RecordView view;
    EXPECT_EQ(ParseRecord(bytes, &view), 0u) << c.what;
    EXPECT_EQ(ParseRecordInto(bytes, &r), 0u) << c.what;
  }
  // 99 undamaged bytes, one short of the fixed header, so refusal here comes from length alone.
  EXPECT_EQ(ParseRecordInto(record.first(kRecordHeaderSize - 1), &r), 0u);
}

TEST(EtwWire, MalformedDatagramsAreRefusedWhole) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<std::uint8_t>&);
  };
  // Offsets here count from the start of the datagram: 24 is the record's size, 30 its user length
  // and 24 + 96 its reserved word. In the last case the size is 255 and the user length 155, which
  // agree as 100 + 155, so only the check against the datagram's end can refuse it.
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }},
      {"header cut", [](auto& b) { b.resize(20); }},
      {"bad magic", [](auto& b) { b[3] = '2'; }},
      {"bad version", [](auto& b) { b[4] = 2; }},
      {"reserved set", [](auto& b) { b[20] = 1; }},
      {"count too high", [](auto& b) { b[6] = 2; }},
      {"count huge", [](auto& b) { b[6] = 0xFF, b[7] = 0xFF; }},
      {"count zero with a record", [](auto& b) { b[6] = 0; }},
      {"record cut", [](auto& b) { b.pop_back(); }},
      {"trailing byte", [](auto& b) { b.push_back(0); }},
      {"size below header", [](auto& b) { b[24] = 99, b[25] = 0; }},
      {"size beyond datagram", [](auto& b) { b[24] = 0xFF, b[25] = 0xFF; }},
      {"size and user length disagree", [](auto& b) { b[30] = 4; }},
      {"record reserved set", [](auto& b) { b[24 + 96] = 1; }},
      // Size and user length that agree, beyond the datagram's end.
      {"record runs past the end", [](auto& b) { b[24] = 0xFF, b[25] = 0, b[30] = 0xFF - 100; }},
  };
  for (const auto& c : cases) {
    // Every case damages a fresh copy, so no damage carries over to the next.
    auto bytes = GoldenBatch();
    c.damage(bytes);
    BatchHeader header;
    std::vector<RecordView> records;
    EXPECT_FALSE(ParseBatch(bytes, &header, &records)) << c.what;
    // A fault found after a good record, such as the trailing byte, must not leave that record in
    // the output.
    EXPECT_TRUE(records.empty()) << c.what;
  }
  // Two records, the first claiming (consistently) more than it has: the
  // walk lands inside the second record, at its end or past the datagram,
  // and never reads beyond the bytes.
  for (int extra : {1, 50, 103, 104, 200}) {
    auto bytes = GoldenBatch();
    // The record is copied out first because a vector cannot insert a range of its own elements
    // into itself.
    const std::vector<std::uint8_t> record(bytes.begin() + kBatchHeaderSize, bytes.end());
    bytes.insert(bytes.end(), record.begin(), record.end());
    bytes[6] = 2;
    const std::uint16_t size = static_cast<std::uint16_t>(103 + extra);
    // Size and user length are changed together, so the check that they agree passes and the
    // bounds checks have to refuse the batch.
    const std::uint16_t user = static_cast<std::uint16_t>(size - kRecordHeaderSize);
    std::memcpy(&bytes[kBatchHeaderSize], &size, 2);
    std::memcpy(&bytes[kBatchHeaderSize + 6], &user, 2);
    BatchHeader header;
    std::vector<RecordView> records;
    EXPECT_FALSE(CheckBatch(bytes, &header)) << extra;
    EXPECT_FALSE(ParseBatch(bytes, &header, &records)) << extra;
  }
}

TEST(EtwWire, RecordsOverTheLimitAreNotWritten) {
  std::vector<std::uint8_t> out;
  // One byte over the limit, the smallest size that must fail. The output must stay untouched,
  // with no partial record left behind.
  std::vector<std::uint8_t> big(kMaxUserData + 1);
  std::span<const std::uint8_t> pieces[] = {big};
  EXPECT_FALSE(AppendRecord(&out, RecordHeader{}, pieces));
  EXPECT_TRUE(out.empty());
}

TEST(EtwWire, ControlMessagesRoundTripAndRefuseDamage) {
  ControlMessage m;
  m.type = ControlType::kCapture;
  m.token = 99;
  m.sender_pid = 12;
  m.guid = NewGuid();
  m.incarnation = 5;
  m.logger_id = 3;
  m.level = 4;
  m.is_enabled = 2;
  m.any = 0xF0;
  m.all = 0x10;
  m.body = "r1.2";
  auto bytes = EncodeControl(m);
  // The body follows the header as its four characters, with no terminator.
  ASSERT_EQ(bytes.size(), kControlHeaderSize + 4);
  ControlMessage back;
  ASSERT_TRUE(ParseControl(bytes, &back));
  EXPECT_EQ(back.type, m.type);
  EXPECT_EQ(back.guid, m.guid);
  EXPECT_EQ(back.any, m.any);
  EXPECT_EQ(back.body, "r1.2");
  auto cut = bytes;
  // A message one byte short is refused, not accepted with a shorter body.
  cut.pop_back();
  EXPECT_FALSE(ParseControl(cut, &back));
  auto bad_type = bytes;
  bad_type[4] = 9;
  EXPECT_FALSE(ParseControl(bad_type, &back));
}

}  // namespace
}  // namespace platform::etw::wire

namespace platform::etw {
namespace {

// The consumer's receive path: several datagrams land straight in their
// slots with one call, each with its sender's credentials; one larger than
// its slot comes back empty (so it cannot parse), never cut short.
TEST(EtwChannel, ReceiveManyFillsSlotsWithSizeAndSender) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  int on = 1;
  // Turned on before anything is sent, so that the kernel attaches the sender's credentials to
  // each datagram.
  ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
  // Only the middle datagram exceeds a slot's 4096 bytes. Placing it between two that fit shows
  // that it uses up its own slot and does not disturb the next.
  const std::vector<std::uint8_t> small(10, 0x11), large(5000, 0x22), last(20, 0x33);
  for (const auto* d : {&small, &large, &last}) {
    ASSERT_EQ(::send(fds[0], d->data(), d->size(), 0), static_cast<ssize_t>(d->size()));
  }
  std::array<std::array<std::uint8_t, 4096>, 4> memory{};
  std::array<ReceiveSlot, 4> slots;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].data = memory[i].data();
    slots[i].capacity = memory[i].size();
  }
  // Four slots are offered for three datagrams, so the call must return with what is queued
  // instead of waiting to fill the last. The oversized one still counts.
  ASSERT_EQ(ReceiveMany(fds[1], slots), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(slots[0].bytes().begin(), slots[0].bytes().end()), small);
  EXPECT_EQ(slots[1].size, 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(slots[2].bytes().begin(), slots[2].bytes().end()), last);
  // The oversized datagram's slot is checked too: its size is zero but its sender is still
  // reported. Both ends belong to this process, so the expected ids are its own.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(slots[i].pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(slots[i].uid, static_cast<std::uint32_t>(::getuid()));
  }
  // Nothing left: the call does not wait.
  EXPECT_EQ(ReceiveMany(fds[1], slots), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace platform::etw
