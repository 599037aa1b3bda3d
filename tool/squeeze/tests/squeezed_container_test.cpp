#include "tool/squeeze/squeezed_container.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"

namespace {

std::string g_messages;

void Capture(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  g_messages += text;
}

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes the compressed stream token by token: flag bits go into 16-bit words;
// the next word is placed as soon as the previous one is full, as the reader
// takes it.
class Packer {
 public:
  Packer() { NewWord(); }
  void Literal(std::uint8_t byte) {
    Bit(1);
    out_.push_back(byte);
  }
  void Long(std::size_t distance, std::size_t length) {
    Bit(0);
    Bit(1);
    std::size_t v = 8192 - distance;
    std::uint8_t b0 = static_cast<std::uint8_t>(v & 0xFF);
    std::uint8_t high = static_cast<std::uint8_t>((v >> 8) << 3);
    if (length >= 3 && length <= 9) {
      out_.push_back(b0);
      out_.push_back(static_cast<std::uint8_t>(high | (length - 2)));
    } else {
      out_.push_back(b0);
      out_.push_back(high);
      out_.push_back(static_cast<std::uint8_t>(length - 1));
    }
  }
  void Short(std::size_t distance, std::size_t length) {
    Bit(0);
    Bit(0);
    Bit(static_cast<int>((length - 2) >> 1));
    Bit(static_cast<int>((length - 2) & 1));
    out_.push_back(static_cast<std::uint8_t>(256 - distance));
  }
  void Special(std::uint8_t b2) {  // 0 ends the stream, 1 does nothing
    Bit(0);
    Bit(1);
    out_.push_back(0);
    out_.push_back(0);
    out_.push_back(b2);
  }
  Bytes Finish() {
    Special(0);
    return out_;
  }

 private:
  void NewWord() {
    word_at_ = out_.size();
    out_.push_back(0);
    out_.push_back(0);
    bits_ = 0;
  }
  void Bit(int bit) {
    if (bit) out_[word_at_ + bits_ / 8] |= static_cast<std::uint8_t>(1u << (bits_ % 8));
    if (++bits_ == 16) NewWord();
  }
  Bytes out_;
  std::size_t word_at_ = 0;
  int bits_ = 0;
};

Bytes Entry(const std::string& name, const std::string& data) {
  Bytes out = {'F', 'I', 'L', 'E'};
  Put32(&out, static_cast<std::uint32_t>(data.size()));
  Put32(&out, static_cast<std::uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Scramble(Bytes plain) {
  for (auto& b : plain) b ^= squeezed_container::kScrambleByte;
  return plain;
}

Bytes Container(const Bytes& payload, std::uint32_t unpacked, std::uint32_t version = 1) {
  Bytes out = {'S', 'Q', 'Z', 'E'};
  Put32(&out, version);
  Put32(&out, 0);
  Put32(&out, unpacked);
  Put32(&out, static_cast<std::uint32_t>(payload.size()));
  Put32(&out, static_cast<std::uint32_t>(
                  crc32(crc32(0L, Z_NULL, 0), payload.data(), static_cast<uInt>(payload.size()))));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Packs the entries with literals, then repeats of the last bytes as matches.
Bytes PackEntries(const Bytes& stream_plain) {
  Bytes scrambled = Scramble(stream_plain);
  Packer packer;
  for (auto b : scrambled) packer.Literal(b);
  return packer.Finish();
}

class SqueezeTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    g_messages.clear();
  }
  int Unsqueeze(const Bytes& content) {
    entries_.clear();
    return UnsqueezeContent("segment.xms", content, entries_, Capture);
  }
  std::vector<SqueezedEntry> entries_;
};

TEST_F(SqueezeTest, HandBuiltStreamWithALiteralAfterAFlagWord) {
  // 16 literals fill the first flag word; the second word is read when the
  // 16th bit is taken, so the 16th literal follows it.
  Bytes plain = Entry("x", "abc");
  ASSERT_EQ(plain.size(), 16u);
  Bytes s = Scramble(plain);
  Bytes payload = {0xFF, 0xFF};
  payload.insert(payload.end(), s.begin(), s.begin() + 15);
  payload.insert(payload.end(), {0x02, 0x00});  // bits 0,1: a long match token
  payload.push_back(s[15]);
  payload.insert(payload.end(), {0x00, 0x00, 0x00});  // B1 & 7 = 0 and B2 = 0: the end
  ASSERT_EQ(Unsqueeze(Container(payload, 16)), 0) << g_messages;
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_EQ(entries_[0].name, "x");
  EXPECT_EQ(std::string(entries_[0].data.begin(), entries_[0].data.end()), "abc");
}

TEST_F(SqueezeTest, MatchesAndNoOpTokensDecode) {
  Bytes plain = Entry("first.bin", std::string(40, 'z') + "abcabcabcabc");
  Bytes second = Entry("second", "");
  plain.insert(plain.end(), second.begin(), second.end());
  Bytes s = Scramble(plain);
  // Entry header and name as literals, 40 'z' as one literal and an overlapping long
  // match, "abc" literals, a short match and a long match with a length byte.
  Packer packer;
  std::size_t i = 0;
  for (; i < 12 + 9 + 1; ++i) packer.Literal(s[i]);
  packer.Long(1, 39);  // the 39 other 'z'
  i += 39;
  packer.Special(1);  // no effect
  for (int k = 0; k < 3; ++k) packer.Literal(s[i++]);
  packer.Short(3, 5);  // "abcab"
  i += 5;
  packer.Long(3, 4);  // "cabc"
  i += 4;
  for (; i < s.size(); ++i) packer.Literal(s[i]);
  Bytes payload = packer.Finish();
  Bytes container = Container(payload, static_cast<std::uint32_t>(plain.size()));
  container.insert(container.end(), {1, 2, 3});  // trailing bytes do not matter
  ASSERT_EQ(Unsqueeze(container), 0) << g_messages;
  ASSERT_EQ(entries_.size(), 2u);
  EXPECT_EQ(entries_[0].name, "first.bin");
  EXPECT_EQ(std::string(entries_[0].data.begin(), entries_[0].data.end()),
            std::string(40, 'z') + "abcabcabcabc");
  EXPECT_EQ(entries_[1].name, "second");
  EXPECT_TRUE(entries_[1].data.empty());
}

TEST_F(SqueezeTest, DamagedContainersReportTheirErrors) {
  Bytes plain = Entry("a", "hello");
  Bytes good = Container(PackEntries(plain), static_cast<std::uint32_t>(plain.size()));
  ASSERT_EQ(Unsqueeze(good), 0);

  auto with = [&](std::size_t offset, std::uint8_t value) {
    Bytes b = good;
    b[offset] = value;
    return b;
  };
  Bytes longer_packed = good;
  longer_packed[16] += 1;  // one byte more than the file holds
  Bytes bad_crc = good;
  bad_crc[30] ^= 1;
  Bytes wrong_size = Container(PackEntries(plain), static_cast<std::uint32_t>(plain.size() + 1));
  Packer before_start;
  before_start.Literal(1);
  before_start.Long(2, 3);
  Bytes bad_entry = Entry("a", "hello");
  bad_entry[0] = 'X';
  Bytes cut_entry = Entry("a", "hello");
  cut_entry[4] = 6;  // says 6 data bytes, holds 5
  Bytes packed = PackEntries(plain);
  Bytes truncated(packed.begin(), packed.end() - 4);
  Bytes extra = Entry("a", "hello");
  extra.push_back('!');
  struct Case {
    const char* name;
    Bytes content;
    const char* message;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 23), "\"segment.xms\" is not squeezed file\n"},
      {"magic", with(0, 'X'), "\"segment.xms\" is not squeezed file\n"},
      {"version", with(4, 2),
       "\"segment.xms\" has been squeezed by not supported version of squeeze\n"},
      {"packed size", longer_packed, "\"segment.xms\" is broken\n"},
      {"crc", bad_crc, "Error: CRC check failed\n"},
      {"unpacked size", wrong_size, "Error: fatal error\n"},
      {"match before start", Container(before_start.Finish(), 4), "Error: fatal error\n"},
      {"entry magic", Container(PackEntries(bad_entry), 18), "\"segment.xms\" is broken\n"},
      {"entry too long", Container(PackEntries(cut_entry), 18), "\"segment.xms\" is broken\n"},
      {"bytes after entries", Container(PackEntries(extra), 19), "\"segment.xms\" is broken\n"},
      {"truncated payload", Container(truncated, 18), "Error: fatal error\n"},
      {"impossible unpacked size", Container(packed, 0xFFFFFFF0u), "Error: fatal error\n"},
  };
  for (const auto& c : cases) {
    g_messages.clear();
    EXPECT_EQ(Unsqueeze(c.content), 1) << c.name;
    EXPECT_EQ(g_messages, c.message) << c.name;
  }
  std::vector<SqueezedEntry> entries;
  EXPECT_EQ(UnsqueezeContent("x", Bytes(3), entries, nullptr), 1);  // no callback is fine
}

TEST_F(SqueezeTest, ReadsFilesAndReportsMissingOnes) {
  Bytes plain = Entry("qcsf.dat", "segment");
  Bytes container = Container(PackEntries(plain), static_cast<std::uint32_t>(plain.size()));
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\qcsf.xms", container.data(), container.size()), 0u);
  std::vector<SqueezedEntry> entries;
  ASSERT_EQ(squeezed_container::read("C:\\qcsf.xms", entries, Capture), 0) << g_messages;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "qcsf.dat");
  EXPECT_EQ(ReadSqueezedFile("C:\\missing.xms", entries, Capture), 1);
  EXPECT_EQ(g_messages,
            "Error: failed to open file \"C:\\missing.xms\" (No such file or directory)\n");
}

}  // namespace
