/*
 * Checks the adapter that lets the serializer write to and read from an SDK parameter container.
 * Values are written through WrapParams and then read in two ways: directly from the SDK
 * container, which shows the stored kind, and through WrapConstParams, which shows the round trip.
 * The remaining tests cover absent names, values of another kind, and nested children and arrays.
 */
#include "extlib/cctool/include/cctool/serialization/params_container.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

#include "cvn/source/connector/tests/settings_sync_testing.h"

namespace cctool::Serialization::Params {
namespace {

using namespace VELTA::CVN::testing;

// Every tag made here carries the same number, so the values in a container are told apart by name
// alone.
constexpr Tag Named(const wchar_t* name) {
  return Tag{7, name};
}

TEST(ParamsContainerTest, ValuesBecomeSdkValuesOfTheMatchingKindUnderTheirNames) {
  auto params = NewSyncParams();
  auto container = WrapParams(params.get());
  container->Put(Named(L"flag"), true);
  // The largest 16-bit value must come back as 65535 and not as -1, so it is widened without a
  // sign. The value 1 << 40 below needs the 64-bit kind.
  container->Put(Named(L"small"), std::uint16_t{65535});
  container->Put(Named(L"signed"), std::int32_t{-5});
  container->Put(Named(L"big"), std::uint64_t{1} << 40);
  container->Put(Named(L"text"), std::wstring(L"t\u00e9xt"));
  container->Put(Named(L"bytes"), ByteVector{1, 2, 3});
  container->PutVersion(VersionInfoTag, {1, 3});

  EXPECT_TRUE(BoolOf(params.get(), L"flag"));
  EXPECT_EQ(IntOf(params.get(), L"small"), 65535);
  EXPECT_EQ(IntOf(params.get(), L"signed"), -5);
  EXPECT_EQ(LongOf(params.get(), L"big"), std::int64_t{1} << 40);
  EXPECT_EQ(TextOf(params.get(), L"text"), L"t\u00e9xt");
  ValueOf(params.get(), L"bytes", QVPAR::BINARY_T);
  EXPECT_EQ(VersionOf(params.get()), (std::vector<long>{1, 3}));

  // Reads the same container that was written above, so both directions have to agree on kinds and
  // names.
  auto reader = WrapConstParams(params.get());
  std::uint16_t small = 0;
  reader->Get(Named(L"small"), small);
  EXPECT_EQ(small, 65535);
  std::uint64_t big = 0;
  reader->Get(Named(L"big"), big);
  EXPECT_EQ(big, std::uint64_t{1} << 40);
  ByteVector bytes;
  reader->Get(Named(L"bytes"), bytes);
  EXPECT_EQ(bytes, (ByteVector{1, 2, 3}));
  VersionInfo version;
  reader->GetVersion(VersionInfoTag, version);
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(version.minor, 3);
  EXPECT_TRUE(reader->Contains(Named(L"flag")));
  EXPECT_FALSE(reader->Contains(Named(L"other")));
}

// An absent name gives std::out_of_range with a fixed text, and a value of another kind gives
// std::bad_cast. Code that treats a missing setting differently from a malformed one depends on
// this split.
TEST(ParamsContainerTest, MissingOrMistypedValuesRaiseStandardErrors) {
  auto params = NewSyncParams();
  SetText(params.get(), L"text", L"x");
  auto reader = WrapConstParams(params.get());
  std::int32_t number = 0;
  try {
    reader->Get(Named(L"absent"), number);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Container params does not contain requested value.");
  }
  EXPECT_THROW(reader->Get(Named(L"text"), number), std::bad_cast);
  bool flag = false;
  EXPECT_THROW(reader->Get(Named(L"text"), flag), std::bad_cast);
}

TEST(ParamsContainerTest, ChildrenAndArraysOpenWithoutAHandler) {
  auto params = NewSyncParams();
  SetText(params.get(), L"text", L"x");
  auto container = WrapParams(params.get());
  // Opening an absent child or array raises the SDK's own error, not the std::out_of_range that
  // reading a plain value gives, so a handler for standard exceptions does not catch it.
  try {
    container->GetContainer(Named(L"absent"));
    ADD_FAILURE() << "no SDK error";
  } catch (QVERR::Error* error) {
    error->Release();
  }
  try {
    container->GetArray(Named(L"absent"));
    ADD_FAILURE() << "no SDK error";
  } catch (QVERR::Error* error) {
    error->Release();
  }
  // Another kind of value: an empty child that is attached nowhere.
  auto stray = container->GetContainer(Named(L"text"));
  EXPECT_FALSE(stray->Contains(Named(L"x")));
  // The write succeeds but goes nowhere: the text "x" is still stored under the name afterwards.
  // An array opened on the same text reads as empty.
  stray->Put(Named(L"inside"), true);
  EXPECT_EQ(TextOf(params.get(), L"text"), L"x");
  EXPECT_EQ(container->GetArray(Named(L"text"))->Size(), 0u);
}

// The second call must open the child made by the first. If it started a new one, "a" would be
// gone once "b" is written; both are expected, 1 and 2.
TEST(ParamsContainerTest, CreatingAChildReusesOneStoredUnderTheName) {
  auto params = NewSyncParams();
  auto container = WrapParams(params.get());
  container->CreateContainer(Named(L"child"))->Put(Named(L"a"), std::int32_t{1});
  container->CreateContainer(Named(L"child"))->Put(Named(L"b"), std::int32_t{2});
  // The child is fetched again from the SDK container, which proves that the writes reached it and
  // did not stay in the temporary wrappers.
  const auto child = ChildOf(params.get(), L"child");
  ASSERT_TRUE(child);
  EXPECT_EQ(IntOf(child.get(), L"a"), 1);
  EXPECT_EQ(IntOf(child.get(), L"b"), 2);

  // A value of another kind under the name gives way to a child that keeps
  // what is written into it.
  SetText(params.get(), L"text", L"x");
  container->CreateContainer(Named(L"text"))->Put(Named(L"c"), true);
  const auto replaced = ChildOf(params.get(), L"text");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(BoolOf(replaced.get(), L"c"));

  // The size is given on creation and the slots are then filled by index, here a text in slot 0
  // and a container in slot 1, so one array can mix kinds.
  auto array = container->CreateArray(Named(L"list"), 2);
  array->Put(0, std::wstring(L"first"));
  array->CreateContainer(1)->Put(Named(L"n"), std::int32_t{5});
  auto read =
      WrapConstParams(params.get())->GetArray(Named(L"list"));
  ASSERT_EQ(read->Size(), 2u);
  std::wstring first;
  read->Get(0, first);
  EXPECT_EQ(first, L"first");
  std::int32_t n = 0;
  read->GetContainer(1)->Get(Named(L"n"), n);
  EXPECT_EQ(n, 5);
}

}  // namespace
}  // namespace cctool::Serialization::Params
