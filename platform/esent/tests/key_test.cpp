// Normalized keys: bytes written from the layout, and byte order equal to
// the order of the values.
#include "platform/esent/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace platform::esent {
namespace {

std::string Le(std::int64_t value, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::string Key(JET_COLTYP type, bool descending, std::optional<std::string> value) {
  std::string key;
  EXPECT_EQ(AppendKeySegment(key, type, descending,
                             value ? std::optional<std::string_view>(*value) : std::nullopt),
            JET_errSuccess);
  return key;
}

struct Golden {
  const char* what;
  JET_COLTYP type;
  bool descending;
  std::optional<std::string> value;
  std::string bytes;
};

TEST(KeyTest, SegmentsHaveTheDocumentedBytes) {
  const Golden cases[] = {
      {"null", JET_coltypLong, false, std::nullopt, std::string("\x00", 1)},
      {"long 1", JET_coltypLong, false, Le(1, 4), std::string("\x7F\x80\x00\x00\x01", 5)},
      {"long -1", JET_coltypLong, false, Le(-1, 4), std::string("\x7F\x7F\xFF\xFF\xFF", 5)},
      {"short 0x102", JET_coltypShort, false, Le(0x102, 2), std::string("\x7F\x81\x02", 3)},
      {"byte 0xAB", JET_coltypUnsignedByte, false, Le(0xAB, 1), std::string("\x7F\xAB", 2)},
      {"currency", JET_coltypCurrency, false, Le(0x0102030405060708, 8),
       std::string("\x7F\x81\x02\x03\x04\x05\x06\x07\x08", 9)},
      {"text folds case", JET_coltypText, false, std::string("aZ"),
       std::string("\x7F"
                   "AZ\x00\x00",
                   5)},
      {"binary escapes zero", JET_coltypLongBinary, false, std::string("a\x00z", 3),
       std::string("\x7F"
                   "a\x00\xFFz\x00\x00",
                   7)},
      {"descending inverts all", JET_coltypLong, true, Le(1, 4),
       std::string("\x80\x7F\xFF\xFF\xFE", 5)},
      {"descending null", JET_coltypText, true, std::nullopt, std::string("\xFF", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Key(c.type, c.descending, c.value), c.bytes) << c.what;
  }
}

TEST(KeyTest, ByteOrderIsValueOrder) {
  std::vector<std::int64_t> numbers{
      std::numeric_limits<std::int32_t>::min(), -70000, -1, 0, 1, 255, 256, 70000,
      std::numeric_limits<std::int32_t>::max()};
  for (bool descending : {false, true}) {
    std::vector<std::string> keys;
    for (auto n : numbers) keys.push_back(Key(JET_coltypLong, descending, Le(n, 4)));
    if (descending) std::reverse(keys.begin(), keys.end());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << descending;
    // NULL sorts first ascending, last descending.
    std::string null_key = Key(JET_coltypLong, descending, std::nullopt);
    EXPECT_EQ(null_key < keys.front(), !descending);
  }
  // Text: a shorter string sorts before its extensions; embedded zeros keep order.
  std::vector<std::string> texts{
      std::string(""), std::string("\x00", 1), std::string("\x00\x01", 2), "a", "AB", "abc", "b"};
  std::vector<std::string> keys;
  for (const auto& t : texts) keys.push_back(Key(JET_coltypLongText, false, t));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(KeyTest, FewerSegmentsArePrefixesOfTheKeysTheyMatch) {
  std::string full, partial;
  ASSERT_EQ(AppendKeySegment(full, JET_coltypText, false, std::string_view("ab")), JET_errSuccess);
  partial = full;
  ASSERT_EQ(AppendKeySegment(full, JET_coltypLong, true, Le(5, 4)), JET_errSuccess);
  EXPECT_EQ(full.compare(0, partial.size(), partial), 0);
  // "ab" as a whole segment is not a prefix of the key of "abc".
  std::string other = Key(JET_coltypText, false, std::string("abc"));
  EXPECT_NE(other.compare(0, partial.size(), partial), 0);
}

TEST(KeyTest, FixedValuesOfTheWrongSizeAreRefused) {
  std::string key;
  EXPECT_EQ(AppendKeySegment(key, JET_coltypLong, false, std::string_view("abc")),
            JET_errInvalidBufferSize);
  EXPECT_EQ(AppendKeySegment(key, 99, false, std::string_view("abc")), JET_errInvalidColumnType);
}

TEST(KeyTest, KeysAreCutAt255Bytes) {
  std::string key = Key(JET_coltypLongText, false, std::string(400, 'x'));
  CutKey(key);
  EXPECT_EQ(key.size(), kMaxKeySize);
}

TEST(KeyTest, PrefixSuccessorSkipsEveryExtension) {
  EXPECT_EQ(PrefixSuccessor(std::string("\x01\x02", 2)), std::string("\x01\x03", 2));
  EXPECT_EQ(PrefixSuccessor(std::string("\x01\xFF", 2)), std::string("\x02", 1));
  EXPECT_EQ(PrefixSuccessor(std::string("\xFF\xFF", 2)), std::nullopt);
}

}  // namespace
}  // namespace platform::esent
