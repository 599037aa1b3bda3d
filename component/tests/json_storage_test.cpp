#include "component/ozu/storage.h"

#include <gtest/gtest.h>

#include "component/ozu/io.h"

namespace ozu {
namespace {

objptr<IStorage> Open(std::string_view json, result_t* code) {
  objptr<detail::MemoryIO> io = objptr<detail::MemoryIO>::Attach(new detail::MemoryIO);
  std::uint32_t written = 0;
  io->Write(json.data(), static_cast<std::uint32_t>(json.size()), &written);
  io->Seek(0, 0, nullptr);
  objptr<IObject> object;
  EXPECT_EQ(json::CreateStorageFactory(object.Receive()), 0u);
  auto factory = object.Query<IStorageFactory>();
  objptr<IStorage> storage;
  *code = factory->OpenStorage(io.get(), storage::kModeReadOnly, storage.Receive());
  return storage;
}

TEST(JsonStorage, ScalarsBecomeTheVariantKindTheirTextDenotes) {
  result_t code = 0;
  auto root = Open(R"({"i": -5, "u": 4000000000, "l": -5000000000, "ul": 18446744073709551615,
                       "d": 2.5e1, "s": "h\u00e9", "t": true, "n": null, "o": {}})",
                   &code);
  ASSERT_EQ(code, 0u);
  struct Case {
    const char* name;
    std::uint16_t type;
  };
  for (const auto& c :
       {Case{"i", text::vt::kInt32}, Case{"u", text::vt::kUInt32}, Case{"l", text::vt::kInt64},
        Case{"ul", text::vt::kUInt64}, Case{"d", text::vt::kDouble}, Case{"s", text::vt::kString},
        Case{"t", text::vt::kBool}, Case{"n", 0}}) {
    SCOPED_TRACE(c.name);
    text::Variant v;
    ASSERT_EQ(root->GetValue(c.name, &v), 0u);
    EXPECT_EQ(v.type, c.type);
  }
  text::Variant v;
  root->GetValue("l", &v);
  EXPECT_EQ(v.i64, -5000000000);
  root->GetValue("ul", &v);
  EXPECT_EQ(v.u64, 18446744073709551615ull);
  root->GetValue("s", &v);
  EXPECT_TRUE(v.str.view() == std::u16string_view(u"h\u00e9"));
  root->GetValue("d", &v);
  EXPECT_EQ(v.dbl, 25.0);
  EXPECT_EQ(root->GetValue("o", &v), result::kInvalidType);
  EXPECT_EQ(root->GetValue("absent", &v), result::kNotFound);
}

TEST(JsonStorage, NodesArraysNamesAndReadOnly) {
  result_t code = 0;
  auto root = Open(R"({"a": [1, "x", {"k": 1}], "b": {"c": 2}})", &code);
  ASSERT_EQ(code, 0u);
  objptr<IStorage> a;
  ASSERT_EQ(root->GetChild("a", a.Receive()), 0u);
  std::uint32_t count = 0;
  ASSERT_EQ(a->GetValuesCount(&count), 0u);
  EXPECT_EQ(count, 3u);
  text::Variant v;
  EXPECT_EQ(a->GetValueByIndex(1, &v), 0u);
  EXPECT_TRUE(v.str.view() == std::u16string_view(u"x"));
  EXPECT_EQ(a->GetValueByIndex(2, &v), result::kInvalidType);
  EXPECT_EQ(a->GetValueByIndex(3, &v), result::kInvalidIndex);
  EXPECT_EQ(root->GetValueByIndex(0, &v), result::kInvalidType);

  std::string name;
  ASSERT_EQ(root->GetName(1, &name), 0u);
  EXPECT_EQ(name, "b");
  EXPECT_EQ(root->GetName(2, &name), result::kInvalidIndex);

  objptr<IStorage> none;
  EXPECT_EQ(root->GetChild("absent", none.Receive()), result::kNotFound);
  EXPECT_EQ(a->GetChild("a", none.Receive()), result::kInvalidType);
  EXPECT_EQ(root->CreateChild("new", none.Receive()), result::kAccessDenied);

  // A node outlives the root it came from.
  objptr<IStorage> b;
  ASSERT_EQ(root->GetChild("b", b.Receive()), 0u);
  root.reset();
  EXPECT_EQ(b->GetValue("c", &v), 0u);
  EXPECT_EQ(v.i32, 2);
}

TEST(JsonStorage, OnlyReadOnlyStoragesOfOneObjectOrArray) {
  for (const char* text : {"", "{", "7", "\"text\"", "null", "{} {}"}) {
    SCOPED_TRACE(text);
    result_t code = 0;
    auto root = Open(text, &code);
    EXPECT_TRUE(Failed(code));
    EXPECT_FALSE(root);
  }
  objptr<IObject> object;
  ASSERT_EQ(json::CreateStorageFactory(object.Receive()), 0u);
  auto factory = object.Query<IStorageFactory>();
  objptr<detail::MemoryIO> io = objptr<detail::MemoryIO>::Attach(new detail::MemoryIO);
  objptr<IStorage> storage;
  EXPECT_EQ(factory->OpenStorage(io.get(), 2, storage.Receive()), result::kNotSupported);
}

}  // namespace
}  // namespace ozu
