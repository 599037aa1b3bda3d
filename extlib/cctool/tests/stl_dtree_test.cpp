#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

#include <gtest/gtest.h>

#include <vector>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/helpers.h"
#include "extlib/cctool/tests/image_test_util.h"

namespace cctool::Serialization {
namespace {

using testing::IndependentDecoder;
using testing::ReadHexFile;

ByteVector Image(const IContainer& c) {
  ByteVector out;
  EXPECT_TRUE(GetBinary(c, out, false));
  return out;
}

void FillAllKinds(IContainer& root) {
  root.Put({9, L"S"}, std::string("ab"));
  root.Put({1, L"C"}, 'A');
  root.Put({2, L"U8"}, std::uint8_t{0xFE});
  root.Put({3, L"I16"}, std::int16_t{-2});
  root.Put({4, L"U16"}, std::uint16_t{0x1234});
  root.Put({5, L"I32"}, std::int32_t{-3});
  root.Put({6, L"U32"}, std::uint32_t{0xDEADBEEF});
  root.Put({7, L"I64"}, std::int64_t{-4});
  root.Put({8, L"U64"}, std::uint64_t{0x0102030405060708});
  root.Put({10, L"W"}, std::wstring(L"\u00e9\U0001F600"));
  root.Put({11, L"B"}, true);
  root.Put({12, L"Bin"}, ByteVector{1, 2});
  auto array = root.CreateArray({13, L"A"}, 2);
  array->Put(0, std::uint16_t{80});
  array->Put(1, std::wstring(L"x"));
  root.CreateContainer({14, L"Child"})->Put({1, L"F"}, false);
}

TEST(StlDTreeImage, EmptyRootIsEightZeroBytes) {
  auto root = StlDTree::CreateContainer();
  EXPECT_EQ(Image(*root), ByteVector(8, 0));
  EXPECT_FALSE(StlDTree::CreateContainer(ByteVector(8, 0))->Contains({1, L"A"}));
}

TEST(StlDTreeImage, SingleUInt16) {
  auto root = StlDTree::CreateContainer();
  root->Put({1, L"A"}, std::uint16_t{0x1234});
  EXPECT_EQ(Image(*root), (ByteVector{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4, 0x12, 0x34}));
}

TEST(StlDTreeImage, VersionEntryMatchesGolden) {
  auto root = StlDTree::CreateContainer();
  root->PutVersion(VersionInfoTag, {1, 4});
  EXPECT_EQ(Image(*root), ReadHexFile("image_version.hex"));
  VersionInfo version;
  StlDTree::CreateContainer(ReadHexFile("image_version.hex"))->GetVersion(VersionInfoTag, version);
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(version.minor, 4);
}

TEST(StlDTreeImage, AllKindsMatchGoldenAndIndependentDecoder) {
  auto root = StlDTree::CreateContainer();
  FillAllKinds(*root);
  const ByteVector image = Image(*root);
  EXPECT_EQ(image, ReadHexFile("image_all_kinds.hex"));
  EXPECT_EQ(IndependentDecoder(image).Decode(),
            "{1:char=65,2:u8=254,3:i16=-2,4:u16=4660,5:i32=-3,6:u32=3735928559,7:i64=-4,"
            "8:u64=72623859790382856,9:str=61.62.,10:wstr=e9.d83d.de00.,11:bool=1,12:bin=1.2.,"
            "13:[u16=80,wstr=78.],14:{1:bool=0}}");
}

TEST(StlDTreeImage, GoldenReadsBackWithEveryValue) {
  auto root = StlDTree::CreateContainer(ReadHexFile("image_all_kinds.hex"));
  char c;
  std::uint8_t u8;
  std::int16_t i16;
  std::uint32_t u32;
  std::int64_t i64;
  std::string s;
  std::wstring w;
  bool b = false;
  ByteVector bin;
  root->Get({1, L""}, c);
  root->Get({2, L""}, u8);
  root->Get({3, L""}, i16);
  root->Get({6, L""}, u32);
  root->Get({7, L""}, i64);
  root->Get({9, L""}, s);
  root->Get({10, L""}, w);
  root->Get({11, L""}, b);
  root->Get({12, L""}, bin);
  EXPECT_EQ(c, 'A');
  EXPECT_EQ(u8, 0xFE);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(u32, 0xDEADBEEF);
  EXPECT_EQ(i64, -4);
  EXPECT_EQ(s, "ab");
  EXPECT_EQ(w, L"\u00e9\U0001F600");
  EXPECT_TRUE(b);
  EXPECT_EQ(bin, (ByteVector{1, 2}));
  bool child_flag = true;
  root->GetContainer({14, L""})->Get({1, L""}, child_flag);
  EXPECT_FALSE(child_flag);
  // Re-encoding gives the same bytes.
  EXPECT_EQ(Image(*root), ReadHexFile("image_all_kinds.hex"));
}

TEST(StlDTreeImage, EntriesAreWrittenInIdOrder) {
  auto root = StlDTree::CreateContainer();
  for (std::uint32_t id : {7u, 2u, 5u}) root->Put({id, L"x"}, true);
  EXPECT_EQ(IndependentDecoder(Image(*root)).Decode(), "{2:bool=1,5:bool=1,7:bool=1}");
}

// Entries put in any order, with replacements, read and write as those put
// in id order: in a built container (its first entry beside the node, then
// blocks that grow) and in a decoded one (its entries in the image's block
// until the first new id).
TEST(StlDTreeImage, EntriesPutInAnyOrderAreKeptSortedAndReplaced) {
  constexpr std::uint32_t kIds = 300;
  std::vector<std::uint32_t> scrambled;
  for (std::uint32_t i = 0; i < kIds; ++i) scrambled.push_back((i * 7919u) % kIds);
  auto put = [](IContainer& c, std::uint32_t id) {
    if (id % 3 == 0) {
      c.Put({id, L"w"}, std::wstring(id % 40, L'x'));
    } else {
      c.Put({id, L"n"}, std::uint32_t{id * 3});
    }
  };
  auto sorted = StlDTree::CreateContainer();
  for (std::uint32_t id = 0; id < kIds; ++id) put(*sorted, id);
  const ByteVector expected = Image(*sorted);

  auto built = StlDTree::CreateContainer();
  for (std::uint32_t id : scrambled) built->Put({id, L"old"}, ByteVector{1});
  for (std::uint32_t id : scrambled) put(*built, id);
  EXPECT_EQ(Image(*built), expected);

  auto odd = StlDTree::CreateContainer();
  for (std::uint32_t id = 1; id < kIds; id += 2) put(*odd, id);
  for (bool first_change_replaces : {false, true}) {
    auto decoded = StlDTree::CreateContainer(Image(*odd));
    if (first_change_replaces) decoded->Put({1, L"n"}, std::uint8_t{0});
    for (std::uint32_t id : scrambled) put(*decoded, id);
    EXPECT_EQ(Image(*decoded), expected);
    for (std::uint32_t id : {0u, 1u, 150u, kIds - 1}) {
      EXPECT_TRUE(decoded->Contains({id, L""})) << id;
    }
    EXPECT_FALSE(decoded->Contains({kIds, L""}));
  }
}

TEST(StlDTreeImage, ChildImageReadsAsRoot) {
  auto root = StlDTree::CreateContainer();
  auto child = root->CreateContainer({3, L"C"});
  child->Put({1, L"N"}, std::int32_t{7});
  ByteVector image{0xAA};
  ASSERT_TRUE(GetBinary(*child, image, true));
  EXPECT_EQ(image.size(), 1u + 8 + 8 + 4);
  EXPECT_EQ(image[0], 0xAA);
  std::int32_t n = 0;
  StlDTree::CreateContainer(image.data() + 1, image.size() - 1)->Get({1, L""}, n);
  EXPECT_EQ(n, 7);
}

TEST(StlDTreeImage, ArrayWithUnsetElementIsNotWritten) {
  auto root = StlDTree::CreateContainer();
  root->CreateArray({1, L"A"}, 2)->Put(0, true);
  ByteVector out{1, 2, 3};
  EXPECT_FALSE(GetBinary(*root, out, false));
  EXPECT_EQ(out, (ByteVector{1, 2, 3}));
  EXPECT_FALSE(GetBinary(*root, out, true));
  EXPECT_EQ(out, (ByteVector{1, 2, 3}));
}

// Images larger than the writer's first block grow it several times on the
// way; an element found unset after that still leaves the output as it was.
TEST(StlDTreeImage, LargeImagesGrowTheOutputAndUnsetElementsLateStillLeaveItAlone) {
  auto root = StlDTree::CreateContainer();
  root->Put({1, L"Big"}, std::string(10000, 'x'));
  auto array = root->CreateArray({2, L"A"}, 3000);
  for (std::uint32_t i = 0; i < 3000; ++i) array->Put(i, std::uint32_t{i});
  const ByteVector alone = Image(*root);
  ASSERT_EQ(alone.size(), 8 + (8 + 8 + 10000) + (8 + 8 + 3000 * (4 + 4)));
  std::uint32_t last = 0;
  StlDTree::CreateContainer(alone)->GetArray({2, L""})->Get(2999, last);
  EXPECT_EQ(last, 2999u);
  ByteVector appended{7, 8};
  ASSERT_TRUE(GetBinary(*root, appended, true));
  EXPECT_EQ(ByteVector(appended.begin() + 2, appended.end()), alone);
  EXPECT_EQ(appended[0], 7);

  root->CreateArray({3, L"Unset"}, 2)->Put(0, true);
  for (bool append : {false, true}) {
    ByteVector out{1, 2, 3};
    EXPECT_FALSE(GetBinary(*root, out, append));
    EXPECT_EQ(out, (ByteVector{1, 2, 3})) << "append " << append;
  }
}

TEST(StlDTreeImage, BadImagesAreRefused) {
  const ByteVector golden = ReadHexFile("image_all_kinds.hex");
  // Every cut inside the body fails; nothing after the body is looked at.
  for (std::size_t size = 0; size < golden.size(); ++size) {
    EXPECT_THROW(StlDTree::CreateContainer(golden.data(), size), InvalidDataError) << size;
  }
  ByteVector longer = golden;
  longer.push_back(0x99);
  EXPECT_NO_THROW(StlDTree::CreateContainer(longer));

  const ByteVector bad[] = {
      {0, 0, 0, 1, 0, 0, 0, 0},                              // count with high half set
      {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},                  // count beyond the bytes
      {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 15, 0},  // unknown type code
      {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0},   // type code 0
      {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0x7F, 0, 0, 0},  // long string
  };
  for (const auto& image : bad) EXPECT_THROW(StlDTree::CreateContainer(image), InvalidDataError);
  try {
    StlDTree::CreateContainer(bad[0]);
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(e.context()->name(), nullptr);
    EXPECT_TRUE(e.context()->description().empty());
  }
}

TEST(StlDTreeImage, DeepNestingIsRefused) {
  ByteVector image;
  auto push_count = [&](std::uint64_t n) {
    for (int i = 7; i >= 0; --i) image.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  };
  for (int depth = 0; depth < 100000; ++depth) {
    push_count(1);
    image.insert(image.end(), {0, 0, 0, 1, 0, 0, 0, 14});
  }
  push_count(0);
  EXPECT_THROW(StlDTree::CreateContainer(image), InvalidDataError);
}

TEST(StlDTreeImage, LaterDuplicateIdReplacesEarlier) {
  const ByteVector image{0, 0, 0,  0, 0, 0, 0, 2, 0, 0, 0, 1, 0,
                         0, 0, 11, 1, 0, 0, 0, 1, 0, 0, 0, 2, 7};
  std::uint8_t value = 0;
  StlDTree::CreateContainer(image)->Get({1, L""}, value);
  EXPECT_EQ(value, 7);

  // Out of order, with repeats: entries by id, each the last one read.
  ByteVector unordered{0, 0, 0, 0, 0, 0, 0, 5};
  std::uint8_t n = 0;
  for (std::uint8_t id : {3, 1, 3, 2, 1})
    unordered.insert(unordered.end(), {0, 0, 0, id, 0, 0, 0, 2, ++n});
  EXPECT_EQ(IndependentDecoder(Image(*StlDTree::CreateContainer(unordered))).Decode(),
            "{1:u8=5,2:u8=4,3:u8=3}");
}

TEST(StlDTreeContainer, LookupByIdOnlyAndStrictKinds) {
  auto root = StlDTree::CreateContainer();
  root->Put({4, L"Name"}, std::wstring(L"w"));
  EXPECT_TRUE(root->Contains({4, L"Other"}));
  root->Put({4, L"Name"}, std::int32_t{5});
  std::wstring w = L"keep";
  try {
    root->Get({4, L"Name"}, w);
    FAIL();
  } catch (const ContainerElementAccessError& e) {
    EXPECT_EQ(e.reason(), InvalidType);
    EXPECT_EQ(e.context()->description(),
              "container element has invalid type, tag-id=4, tag-name=Name");
  }
  EXPECT_EQ(w, L"keep");
  std::int64_t wide_int = 0;
  EXPECT_THROW(root->Get({4, L"Name"}, wide_int), ContainerElementAccessError);
}

TEST(StlDTreeContainer, MissingEntries) {
  auto root = StlDTree::CreateContainer();
  const IContainer& const_root = *root;
  EXPECT_FALSE(root->Contains({1, L"A"}));
  try {
    const_root.GetContainer({1, L"Settings"});
    FAIL();
  } catch (const ContainerElementAccessError& e) {
    EXPECT_EQ(e.reason(), NotFound);
    EXPECT_EQ(e.tag_id(), 1u);
    EXPECT_EQ(e.tag_name(), L"Settings");
    EXPECT_EQ(e.context()->description(),
              "container element not found, tag-id=1, tag-name=Settings");
  }
  root->Put({2, L"V"}, true);
  EXPECT_THROW(root->GetArray({2, L"V"}), ContainerElementAccessError);
}

TEST(StlDTreeArray, IndexAndEmptyElements) {
  auto root = StlDTree::CreateContainer();
  auto array = root->CreateArray({1, L"A"}, 3);
  array->Put(0, true);
  array->Put(2, true);
  bool b;
  auto reason_of = [&](std::uint32_t index) {
    try {
      array->Get(index, b);
    } catch (const ArrayElementAccessError& e) {
      return e.reason();
    }
    return AccessFailure{};
  };
  EXPECT_EQ(reason_of(1), NotFound);
  EXPECT_EQ(reason_of(3), InvalidIndex);
  EXPECT_THROW(array->Put(3, true), ArrayElementAccessError);
  auto empty = root->CreateArray({2, L"E"}, 0);
  EXPECT_EQ(empty->Size(), 0u);
  EXPECT_THROW(empty->Get(0, b), ArrayElementAccessError);
}

TEST(StlDTreeContainer, HandlesAreLiveViews) {
  auto root = StlDTree::CreateContainer();
  auto child = root->CreateContainer({1, L"C"});
  auto again = root->GetContainer({1, L"C"});
  again->Put({2, L"X"}, std::uint8_t{3});
  EXPECT_TRUE(child->Contains({2, L"X"}));
  root.reset();
  std::uint8_t v = 0;
  child->Get({2, L"X"}, v);  // the child keeps its node alive
  EXPECT_EQ(v, 3);
}

// A decoded tree lives in one block with its image; its handles, changes and
// re-encoding behave as those of a tree built entry by entry.
TEST(StlDTreeImage, DecodedTreesChangeAndOutliveTheirRootAsBuiltOnes) {
  auto built = StlDTree::CreateContainer();
  FillAllKinds(*built);
  ByteVector image = Image(*built);
  auto decoded = StlDTree::CreateContainer(image);
  std::fill(image.begin(), image.end(), 0);  // the tree keeps its own copy

  auto child = decoded->GetContainer({14, L""});
  auto array = decoded->GetArray({13, L""});
  for (IContainer* root : {built.get(), decoded.get()}) {
    root->Put({9, L"S"}, std::string("replaced"));  // an id already present
    root->Put({4, L"U16"}, std::int32_t{-9});       // another kind under the same id
    root->Put({100, L"New"}, std::wstring(L"n"));   // a new id after the others
    root->Put({0, L"First"}, true);                 // a new id before them
    root->GetArray({13, L""})->Put(1, ByteVector{5});
    root->GetContainer({14, L""})->Put({2, L"G"}, std::uint8_t{4});
  }
  EXPECT_EQ(Image(*decoded), Image(*built));
  EXPECT_EQ(IndependentDecoder(Image(*decoded)).Decode(),
            IndependentDecoder(Image(*built)).Decode());

  // A child replaced in its parent stays what it was for its handles, and
  // every handle keeps its nodes once the root has gone.
  decoded->CreateContainer({14, L"Child"});
  EXPECT_FALSE(decoded->GetContainer({14, L""})->Contains({1, L""}));
  decoded.reset();
  bool flag = true;
  child->Get({1, L""}, flag);
  EXPECT_FALSE(flag);
  std::uint8_t g = 0;
  child->Get({2, L""}, g);
  EXPECT_EQ(g, 4);
  ByteVector bytes;
  array->Get(1, bytes);
  EXPECT_EQ(bytes, ByteVector{5});
  std::uint16_t port = 0;
  array->Get(0, port);
  EXPECT_EQ(port, 80);
}

TEST(SerializationVersion, WriteThenReadInMemory) {
  auto root = StlDTree::CreateContainer();
  WriteVersionInfo(*root, VersionInfoTag, 1, 7);
  std::uint16_t major = 0, minor = 0;
  ReadVersionInfo(*root, VersionInfoTag, major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 7);
  VersionInfo v;
  root->GetVersion(VersionInfoTag, v);
  EXPECT_EQ(v.minor, 7);
}

}  // namespace
}  // namespace cctool::Serialization
