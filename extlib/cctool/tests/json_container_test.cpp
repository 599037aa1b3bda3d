/*
 * Checks the JSON containers by putting values through the container interface and comparing the
 * exact document, which Text fetches from the root. The plain variant stores bare values, while
 * the Params variant wraps 64-bit numbers, nested containers and byte vectors in an object with a
 * type and a value. Other tests read values back, provoke failures, and go on using child views
 * while the tree grows around them.
 */
#include "extlib/cctool/include/cctool/serialization/json_container.h"

#include <gtest/gtest.h>

#include <limits>

#include "extlib/cctool/include/cctool/serialization/helpers.h"

namespace cctool::Serialization {
namespace {

std::string Text(const IContainerWithBinary& root) {
  ByteVector out;
  EXPECT_TRUE(root.GetBinary(out, false));
  return std::string(out.begin(), out.end());
}

void WriteExample(IContainer& root) {
  root.PutVersion(VersionInfoTag, {1, 0});
  root.Put({1, L"Name"}, std::wstring(L"a"));
  root.Put({2, L"Size"}, std::uint64_t{5});
  root.CreateContainer({3, L"Schedule"})->Put({1, L"Enable"}, true);
}

TEST(JsonContainer, ExampleInBothVariants) {
  auto plain = Json::NewContainer();
  WriteExample(*plain);
  // Members come out in name order, not in the order they were put, and the numeric tag ids do not
  // appear.
  EXPECT_EQ(Text(*plain),
            R"({"Name":"a","Schedule":{"Enable":true},"Size":5,"__VersionInfo":[1,0]})");
  auto params = Params::Json::NewContainer();
  WriteExample(*params);
  // Here the name, the flag and the version pair stay bare; the 64-bit size and the nested
  // container are wrapped.
  EXPECT_EQ(Text(*params), R"({"Name":"a","Schedule":{"type":"params","value":{"Enable":true}},)"
                           R"("Size":{"type":"long","value":5},"__VersionInfo":[1,0]})");
}

TEST(JsonContainer, RootBasics) {
  auto root = Json::NewContainer();
  // A root that nothing was put into is null, not an empty object.
  EXPECT_EQ(Text(*root), "null");
  EXPECT_FALSE(root->Contains({1, L"a"}));
  root->Put({1, L"b"}, true);
  root->Put({2, L"a"}, true);
  root->Put({3, L"X"}, std::int32_t{1});
  root->Put({4, L"X"}, std::int32_t{2});  // same name, same member
  // Id 9 was not used for any put, so the lookup goes by name alone.
  EXPECT_TRUE(root->Contains({9, L"a"}));
  ByteVector appended{'>'};
  // With true the document is added behind the bytes already there, here the '>'.
  ASSERT_TRUE(root->GetBinary(appended, true));
  EXPECT_EQ(std::string(appended.begin(), appended.end()), R"(>{"X":2,"a":true,"b":true})");
}

TEST(JsonContainer, NumbersAcrossKinds) {
  auto root = Json::NewContainer();
  root->Put({1, L"Max"}, std::numeric_limits<std::uint64_t>::max());
  // The char is stored as a signed number, so 0xFF becomes -1.
  root->Put({2, L"C"}, static_cast<char>(0xFF));
  root->Put({3, L"N"}, std::int32_t{300});
  EXPECT_EQ(Text(*root), R"({"C":-1,"Max":18446744073709551615,"N":300})");
  std::int64_t as_signed = 0;
  // Reads convert without a range check: the largest unsigned value becomes -1 as a signed one,
  // and 300 read as one byte gives 300 - 256 = 44.
  root->Get({1, L"Max"}, as_signed);
  EXPECT_EQ(as_signed, -1);
  std::uint8_t u8 = 0;
  root->Get({3, L"N"}, u8);
  EXPECT_EQ(u8, 44);
}

TEST(JsonContainer, ArrayWritesGrowWithNulls) {
  auto root = Json::NewContainer();
  root->CreateArray({1, L"F"}, 0);
  auto list = root->CreateArray({1, L"L"}, 3);
  list->Put(1, std::int32_t{1});
  // The size given at creation is no limit: index 5 grows the array from 3 to 6 items, and places
  // not written stay null.
  list->Put(5, std::int32_t{2});
  EXPECT_EQ(Text(*root), R"({"F":[],"L":[null,1,null,null,null,2]})");
  EXPECT_EQ(list->Size(), 6u);
  std::int32_t v = 0;
  // Only writes grow the array; a read at the first index past the end throws.
  EXPECT_THROW(list->Get(6, v), std::exception);
}

TEST(JsonContainer, ByteVectorsAndStrings) {
  auto plain = Json::NewContainer();
  plain->Put({1, L"E"}, ByteVector{});
  plain->Put({2, L"B"}, ByteVector{'f', 'o', 'o'});
  plain->Put({3, L"W"}, std::wstring(L"\u00e9\U0001F600"));
  // Byte vectors become Base64 text, so the three bytes of foo give Zm9v and no bytes give an
  // empty string. Wide text is written as UTF-8.
  EXPECT_EQ(Text(*plain), "{\"B\":\"Zm9v\",\"E\":\"\",\"W\":\"\xC3\xA9\xF0\x9F\x98\x80\"}");
  ByteVector bytes;
  std::string narrow;
  std::wstring wide;
  plain->Get({2, L"B"}, bytes);
  plain->Get({3, L"W"}, narrow);
  plain->Get({3, L"W"}, wide);
  EXPECT_EQ(bytes, (ByteVector{'f', 'o', 'o'}));
  EXPECT_EQ(narrow, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(wide, L"\u00e9\U0001F600");
  // Narrow text that is not UTF-8 does not fail: each bad sequence is stored
  // as the replacement character, never as the raw bytes.
  plain->Put({4, L"Bad"}, std::string("a\xff"
                                      "b\xC3"));
  plain->Get({4, L"Bad"}, wide);
  // 0xFF cannot start a sequence and the final 0xC3 lacks its second byte. Each becomes one
  // U+FFFD, which is EF BF BD in UTF-8, so the original bytes cannot be recovered.
  EXPECT_EQ(wide, L"a\uFFFDb\uFFFD");
  plain->Get({4, L"Bad"}, narrow);
  EXPECT_EQ(narrow,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");

  auto params = Params::Json::NewContainer();
  params->Put({1, L"E"}, ByteVector{});
  params->Put({2, L"P"}, std::int64_t{-7});
  EXPECT_EQ(Text(*params), R"({"E":{"type":"binary","value":""},"P":{"type":"long","value":-7}})");
  std::int64_t p = 0;
  params->Get({2, L"P"}, p);
  EXPECT_EQ(p, -7);
}

TEST(JsonContainer, ParamsVariantRefusesPlainNumberFor64Bit) {
  auto params = Params::Json::NewContainer();
  // A 32-bit number is stored bare, but the 64-bit read expects the wrapped form. In this variant
  // writer and reader must therefore agree on which numbers are 64 bits wide.
  params->Put({1, L"N"}, std::int32_t{5});
  std::int64_t n = 0;
  EXPECT_THROW(params->Get({1, L"N"}, n), std::exception);
}

TEST(JsonContainer, VersionForms) {
  auto root = Json::NewContainer();
  WriteVersionInfo(*root, VersionInfoTag, 1, 3);
  VersionInfo v;
  root->GetVersion(VersionInfoTag, v);
  EXPECT_EQ(v.minor, 3);
  // The array has one item where a version needs two, so reading the minor number runs past its
  // end.
  root->CreateArray({1, L"Short"}, 1)->Put(0, std::uint16_t{1});
  try {
    root->GetVersion({1, L"Short"}, v);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "index out of bounds");
  }
}

TEST(JsonContainer, ChildLookups) {
  auto root = Json::NewContainer();
  const IContainer& const_root = *root;
  EXPECT_THROW(const_root.GetContainer({1, L"Missing"}), std::exception);
  auto created = root->GetContainer({1, L"Made"});  // the writable lookup creates it
  created->Put({1, L"x"}, true);
  // This lookup throws but still leaves a trace: the text below shows NoArray as a null member,
  // while the const lookup of Missing left nothing.
  EXPECT_THROW(root->GetArray({2, L"NoArray"}), std::exception);
  EXPECT_EQ(Text(*root), R"({"Made":{"x":true},"NoArray":null})");
}

TEST(JsonContainer, ViewsStayValidAsTheTreeGrows) {
  auto root = Params::Json::NewContainer();
  auto first = root->CreateContainer({1, L"A"});
  // A hundred new members make the root grow while first is held; a view tied to storage that
  // moves would then write to the wrong place.
  for (int i = 0; i < 100; ++i) root->Put({2, (L"m" + std::to_wstring(i)).c_str()}, i);
  first->Put({1, L"late"}, true);
  auto list = root->CreateArray({3, L"L"}, 1);
  auto item = list->CreateContainer(0);
  list->Put(50, true);  // grows the array under the item view
  item->Put({1, L"ok"}, true);
  bool ok = false;
  // Reads through new views from the root, so the value must have reached the tree and not a
  // detached copy.
  root->GetArray({3, L"L"})->GetContainer(0)->Get({1, L"ok"}, ok);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace cctool::Serialization
