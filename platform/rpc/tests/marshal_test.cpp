#include "platform/rpc/marshal.h"

#include <gtest/gtest.h>

namespace platform::rpc {
namespace {

TEST(Marshal, WritesTheWireLayout) {
  Writer w;
  w.U8(0xAB)
      .U16(0x1234)
      .U32(0xDEADBEEF)
      .WideString(L"a\U0001F600")
      .Bytes({9, 8})
      .Present(false)
      .Present(true)
      .U64(1);
  const std::vector<std::uint8_t> expected = {
      0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE,                    // integers, little-endian
      0x03, 0x00, 0x00, 0x00, 0x61, 0x00, 0x3D, 0xD8, 0x00, 0xDE,  // 3 UTF-16 units, no terminator
      0x02, 0x00, 0x00, 0x00, 0x09, 0x08,                          // byte buffer
      0x00, 0x01,                                                  // unique pointers
      0x01, 0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(w.data(), expected);

  Reader r(expected);
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::wstring text;
  std::vector<std::uint8_t> bytes;
  bool absent = true, present = false;
  ASSERT_TRUE(r.U8(&u8) && r.U16(&u16) && r.U32(&u32) && r.WideString(&text) && r.Bytes(&bytes) &&
              r.Present(&absent) && r.Present(&present) && r.U64(&u64));
  EXPECT_TRUE(r.AtEnd());
  EXPECT_EQ(text, L"a\U0001F600");
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{9, 8}));
  EXPECT_FALSE(absent);
  EXPECT_TRUE(present);
}

TEST(Marshal, CountsBeyondTheFrameFail) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"string count past end", {0x05, 0, 0, 0, 'a', 0}},
      {"huge string count", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"buffer count past end", {0x03, 0, 0, 0, 1, 2}},
      {"short count", {0x01, 0}},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    std::wstring text;
    std::vector<std::uint8_t> bytes;
    bool ok = std::string(c.name).find("string") != std::string::npos ? r.WideString(&text)
                                                                      : r.Bytes(&bytes);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
    std::uint8_t more = 0;
    EXPECT_FALSE(r.U8(&more)) << c.name;  // stays failed
  }
  std::vector<std::uint8_t> bad_flag = {2};
  Reader r(bad_flag);
  bool present = false;
  EXPECT_FALSE(r.Present(&present));
  std::vector<std::uint8_t> array = {0x10, 0, 0, 0, 1, 2, 3, 4};
  Reader a(array);
  std::uint32_t count = 0;
  EXPECT_FALSE(a.Count(&count, 4));  // 16 elements of 4 bytes do not fit in 4 bytes
}

}  // namespace
}  // namespace platform::rpc
