// New UUIDs and their text form.
#include "platform/rpc/uuid.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"

namespace platform::rpc {
namespace {

TEST(UuidTest, NewUuidsAreRandomVersion4AndReadBackFromTheirText) {
  UUID first, second;
  // ASSERT stops the test here on failure, so the checks below never look at a UUID that was not
  // filled in.
  ASSERT_EQ(UuidCreate(&first), RPC_S_OK);
  ASSERT_EQ(UuidCreate(&second), RPC_S_OK);
  EXPECT_NE(first, second);
  // The version is the top four bits of Data3: 0x4ABC >> 12 gives 4.
  EXPECT_EQ(first.Data3 >> 12, 4);
  // The variant is the top two bits of this byte, which must be 10, so it lies between 0x80 and
  // 0xBF.
  EXPECT_EQ(first.Data4[0] & 0xC0, 0x80);
  std::string text;
  ASSERT_EQ(UuidToStringA(&first, &text), RPC_S_OK);
  EXPECT_EQ(text, FormatGuidA(first, GuidFormat::kPlainLower));
  EXPECT_EQ(ParseGuid(std::string_view(text)), first);
  EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
  EXPECT_TRUE(text.empty());
  // Null arguments come back as a status and are not dereferenced.
  EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
  EXPECT_EQ(UuidToStringA(nullptr, &text), RPC_S_INVALID_ARG);
  EXPECT_EQ(UuidToStringA(&first, nullptr), RPC_S_INVALID_ARG);
}

TEST(UuidTest, AFailedCreationLeavesTheUuidAndFailsOnlyOnce) {
  const UUID before = *ParseGuid(std::string_view("6B29FC40-CA47-1067-B31D-00DD010662DA"));
  UUID uuid = before;
  testing::FailNextUuidCreate(RPC_S_UUID_NO_ADDRESS);
  EXPECT_EQ(UuidCreate(&uuid), RPC_S_UUID_NO_ADDRESS);
  EXPECT_EQ(uuid, before);
  // The injected failure was used up by the call before, so this one creates a UUID.
  EXPECT_EQ(UuidCreate(&uuid), RPC_S_OK);
  // The two cannot match by chance: the third group of the old value, 1067, makes it version 1,
  // and new ones are version 4.
  EXPECT_NE(uuid, before);
}

TEST(UuidTest, AFailedTextIsEmptyAndTheLastErrorOnlyOnce) {
  const UUID uuid = *ParseGuid(std::string_view("6B29FC40-CA47-1067-B31D-00DD010662DA"));
  std::string text = "left over";
  // Clearing the last error first means the code found below was set by the failing call.
  SetLastError(0);
  testing::FailNextUuidToString(RPC_S_OUT_OF_MEMORY);
  EXPECT_EQ(UuidToStringA(&uuid, &text), RPC_S_OUT_OF_MEMORY);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(GetLastError(), RPC_S_OUT_OF_MEMORY);
  EXPECT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
  // The UUID was parsed from upper-case text, so this also shows that the output is lower case.
  EXPECT_EQ(text, "6b29fc40-ca47-1067-b31d-00dd010662da");
}

// The wide form is the same text, fails the same way and frees the same way.
TEST(UuidTest, TheWideTextMatchesTheNarrowOne) {
  const UUID uuid = *ParseGuid(std::string_view("6B29FC40-CA47-1067-B31D-00DD010662DA"));
  std::wstring text = L"left over";
  ASSERT_EQ(UuidToStringW(&uuid, &text), RPC_S_OK);
  EXPECT_EQ(text, L"6b29fc40-ca47-1067-b31d-00dd010662da");
  EXPECT_EQ(ParseGuid(std::wstring_view(text)), uuid);
  EXPECT_EQ(RpcStringFreeW(&text), RPC_S_OK);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(RpcStringFreeW(nullptr), RPC_S_OK);

  // The text is filled again so that finding it empty proves the failing call cleared it.
  text = L"left over";
  SetLastError(0);
  testing::FailNextUuidToString(RPC_S_OUT_OF_MEMORY);
  EXPECT_EQ(UuidToStringW(&uuid, &text), RPC_S_OUT_OF_MEMORY);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(GetLastError(), RPC_S_OUT_OF_MEMORY);
  EXPECT_EQ(UuidToStringW(&uuid, &text), RPC_S_OK) << "the failure is for one call only";
  EXPECT_EQ(UuidToStringW(nullptr, &text), RPC_S_INVALID_ARG);
  EXPECT_EQ(UuidToStringW(&uuid, nullptr), RPC_S_INVALID_ARG);
}

}  // namespace
}  // namespace platform::rpc
