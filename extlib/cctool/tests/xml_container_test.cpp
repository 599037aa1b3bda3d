#include "extlib/cctool/include/cctool/serialization/xml_container.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/helpers.h"
#include "extlib/cctool/include/cctool/serialization/libxml_container.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"

namespace cctool::Serialization {
namespace {

using platform::xml::Document;

std::string ReadData(const std::string& name) {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Saved(const Document& doc, bool indent) {
  auto bytes = doc.SaveBytes(indent);
  return std::string(bytes.begin(), bytes.end());
}

struct Fixture {
  std::shared_ptr<Document> doc = Document::Create();
  std::shared_ptr<IContainer> root;
  explicit Fixture(const wchar_t* root_name = L"Example") {
    auto element = doc->CreateElement(root_name);
    doc->SetDocumentElement(element);
    root = Xml::CreateContainer(element);
  }
  explicit Fixture(const std::string& text) {
    EXPECT_TRUE(doc->LoadBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
        << text;
    root = Xml::CreateContainer(*doc->DocumentElement());
  }
};

void WriteWorkedExample(IContainer& root) {
  root.PutVersion(VersionInfoTag, {1, 4});
  root.Put({1, L"Enabled"}, true);
  root.Put({2, L"Port"}, std::uint32_t{8080});
  root.Put({3, L"Timeout"}, std::int64_t{-1});
  root.Put({4, L"Path"}, std::wstring(L"C:\\Data\\Cache"));
  root.Put({5, L"Thumbprint"}, ByteVector{0x0A, 0xFF, 0x10});
  auto ports = root.CreateArray({6, L"Ports"}, 2);
  ports->Put(0, std::uint16_t{80});
  ports->Put(1, std::uint16_t{443});
  root.CreateContainer({7, L"Proxy"})->Put({1, L"Name"}, std::wstring(L"default"));
  root.CreateArray({8, L"Rules"}, 1)->CreateContainer(0)->Put({1, L"Mode"}, char{2});
}

TEST(XmlContainer, WorkedExampleWritesTheFileForm) {
  Fixture f;
  WriteWorkedExample(*f.root);
  EXPECT_EQ(Saved(*f.doc, true), ReadData("worked_example.xml"));
}

TEST(XmlContainer, WorkedExampleReadsBack) {
  Fixture f(ReadData("worked_example.xml"));
  VersionInfo version;
  f.root->GetVersion(VersionInfoTag, version);
  EXPECT_EQ(version.major, 1);
  EXPECT_EQ(version.minor, 4);
  bool enabled = false;
  f.root->Get({1, L"Enabled"}, enabled);
  EXPECT_TRUE(enabled);
  std::uint16_t port16 = 0;
  f.root->Get({2, L"Port"}, port16);
  EXPECT_EQ(port16, 8080);
  bool port_as_bool = false;
  EXPECT_THROW(f.root->Get({2, L"Port"}, port_as_bool), ContainerElementAccessError);
  std::int64_t timeout = 0;
  f.root->Get({3, L"Timeout"}, timeout);
  EXPECT_EQ(timeout, -1);
  ByteVector thumb;
  f.root->Get({5, L"Thumbprint"}, thumb);
  EXPECT_EQ(thumb, (ByteVector{0x0A, 0xFF, 0x10}));
  EXPECT_EQ(f.root->GetArray({6, L"Ports"})->Size(), 2u);
  std::wstring name;
  f.root->GetContainer({7, L"Proxy"})->Get({1, L"Name"}, name);
  EXPECT_EQ(name, L"default");
  char mode = 0;
  f.root->GetArray({8, L"Rules"})->GetContainer(0)->Get({1, L"Mode"}, mode);
  EXPECT_EQ(mode, 2);
  std::wstring missing = L"keep";
  try {
    f.root->Get({9, L"Never"}, missing);
    FAIL();
  } catch (const ContainerElementAccessError& e) {
    EXPECT_EQ(e.reason(), NotFound);
    ASSERT_TRUE(e.context()->next());
    EXPECT_EQ(e.context()->next()->description(), "Child not found");
    EXPECT_STREQ(e.context()->next()->name(), "XmlElementError");
  }
  EXPECT_EQ(missing, L"keep");
  EXPECT_FALSE(f.root->Contains({9, L"Never"}));
}

TEST(XmlContainer, ReplaceInPlaceAndAppend) {
  Fixture f("<R><A>1</A><B>2</B><A>3</A></R>");
  f.root->Put({1, L"A"}, std::int32_t{9});
  f.root->Put({3, L"C"}, std::int32_t{4});
  EXPECT_EQ(
      Saved(*f.doc, false),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R><A>9</A><B>2</B><A>3</A><C>4</C></R>\n");
  f.root->CreateArray({2, L"B"}, 2);
  EXPECT_EQ(f.root->GetArray({2, L"B"})->Size(), 2u);
  std::int32_t b = 0;
  EXPECT_THROW(f.root->Get({2, L"B"}, b), ContainerElementAccessError);
}

TEST(XmlContainer, ArrayItemsAreOnlyElementChildren) {
  Fixture f("<R><L><other>x</other><element>5</element><element>6</element></L><E/></R>");
  auto list = f.root->GetArray({1, L"L"});
  EXPECT_EQ(list->Size(), 2u);
  std::int32_t v = 0;
  list->Get(1, v);
  EXPECT_EQ(v, 6);
  auto empty = f.root->GetArray({2, L"E"});
  EXPECT_EQ(empty->Size(), 0u);
  try {
    empty->Get(0, v);
    FAIL();
  } catch (const ArrayElementAccessError& e) {
    EXPECT_EQ(e.reason(), NotFound);
  }
}

template <class T>
bool Reads(const std::string& text, T& out) {
  Fixture f("<R><V>" + text + "</V></R>");
  try {
    f.root->Get({1, L"V"}, out);
    return true;
  } catch (const ContainerElementAccessError& e) {
    EXPECT_EQ(e.reason(), NotFound);
    return false;
  }
}

TEST(XmlContainer, ValueTextTable) {
  bool b = false;
  for (const char* yes : {"Yes", "TRUE", "1"}) EXPECT_TRUE(Reads(yes, b) && b) << yes;
  for (const char* no : {"no", "False", "0"}) EXPECT_TRUE(Reads(no, b) && !b) << no;
  for (const char* bad : {" yes", "yes ", "2", ""}) EXPECT_FALSE(Reads(bad, b)) << bad;
  char c = 0;
  EXPECT_TRUE(Reads("-128", c) && c == -128);
  EXPECT_TRUE(Reads("127", c) && c == 127);
  EXPECT_FALSE(Reads("200", c));
  std::uint8_t u8 = 0;
  EXPECT_TRUE(Reads("255", u8) && u8 == 255);
  EXPECT_FALSE(Reads("256", u8));
  std::int64_t i64 = 0;
  EXPECT_TRUE(Reads("-9223372036854775808", i64) &&
              i64 == std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(Reads("12abc", i64) && i64 == 12);
  EXPECT_FALSE(Reads("abc", i64));
  ByteVector bytes;
  EXPECT_TRUE(Reads("00AB", bytes) && bytes == (ByteVector{0x00, 0xAB}));
  for (const char* bad : {"0ab", "zz", "0 "}) EXPECT_FALSE(Reads(bad, bytes)) << bad;
  std::wstring w = L"x";
  EXPECT_TRUE(Reads("", w) && w.empty());
  EXPECT_TRUE(Reads("", bytes) && bytes.empty());
  EXPECT_FALSE([&] {
    Fixture f("<R><enabled>1</enabled></R>");
    return f.root->Contains({1, L"Enabled"});
  }());
}

TEST(XmlContainer, LargestUnsignedAndHexWrite) {
  Fixture f(L"R");
  f.root->Put({1, L"U"}, std::numeric_limits<std::uint64_t>::max());
  f.root->Put({2, L"B"}, ByteVector{0x00, 0xAB});
  f.root->Put({3, L"E"}, ByteVector{});
  EXPECT_EQ(Saved(*f.doc, false),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<R><U>18446744073709551615</U><B>00ab</B><E/></R>\n");
}

TEST(XmlContainer, VersionWithOneItemFailsOnMinor) {
  Fixture f("<R><__VersionInfo><element>1</element></__VersionInfo></R>");
  VersionInfo v;
  try {
    f.root->GetVersion(VersionInfoTag, v);
    FAIL();
  } catch (const ArrayElementAccessError& e) {
    EXPECT_EQ(e.index(), 1u);
  }
}

// Both XML back ends write and read one settings-file form.
void WriteSettings(IContainer& root) {
  WriteVersionInfo(root, VersionInfoTag, 1, 2);
  root.Put({1, L"Enable"}, true);
  root.Put({2, L"Count"}, std::uint32_t{42});
  root.Put({3, L"Big"}, std::int64_t{-5000000000});
  root.Put({4, L"Name"}, std::wstring(L"caf\u00e9 \U0001F600 <&>"));
  root.Put({5, L"Ansi"}, std::string("plain"));
  root.Put({6, L"Small"}, char{-3});
  auto list = root.CreateArray({7, L"List"}, 2);
  list->Put(0, std::wstring(L"a"));
  list->CreateContainer(1)->Put({1, L"Port"}, std::uint16_t{443});
}

void CheckSettings(const IContainer& root) {
  std::uint16_t major = 0, minor = 0;
  ReadVersionInfo(root, VersionInfoTag, major, minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);
  bool enable = false;
  std::uint32_t count = 0;
  std::int64_t big = 0;
  std::wstring name, item;
  std::string ansi;
  char small = 0;
  std::uint16_t port = 0;
  root.Get({1, L"Enable"}, enable);
  root.Get({2, L"Count"}, count);
  root.Get({3, L"Big"}, big);
  root.Get({4, L"Name"}, name);
  root.Get({5, L"Ansi"}, ansi);
  root.Get({6, L"Small"}, small);
  auto list = root.GetArray({7, L"List"});
  ASSERT_EQ(list->Size(), 2u);
  list->Get(0, item);
  list->GetContainer(1)->Get({1, L"Port"}, port);
  EXPECT_TRUE(enable);
  EXPECT_EQ(count, 42u);
  EXPECT_EQ(big, -5000000000);
  EXPECT_EQ(name, L"caf\u00e9 \U0001F600 <&>");
  EXPECT_EQ(ansi, "plain");
  EXPECT_EQ(small, -3);
  EXPECT_EQ(item, L"a");
  EXPECT_EQ(port, 443);
}

TEST(XmlBackEnds, DomFileReadsThroughLibxml) {
  Fixture f(L"Settings");
  f.doc->DocumentElement()->SetAttribute(L"xmlns", L"urn:settings");
  WriteSettings(*f.root);
  const auto bytes = f.doc->SaveBytes(true);
  auto libxml = Libxml::LoadContainer(bytes.data(), bytes.data() + bytes.size());
  CheckSettings(*libxml);
}

TEST(XmlBackEnds, LibxmlFileReadsThroughDom) {
  auto libxml = Libxml::CreateContainer(L"Settings", L"urn:settings");
  WriteSettings(*libxml);
  ByteVector bytes;
  ASSERT_TRUE(GetBinary(*libxml, bytes, false));
  Fixture f(std::string(bytes.begin(), bytes.end()));
  CheckSettings(*f.root);
  // The libxml2 back end's own version text reads through the DOM form too.
  libxml->PutVersion({9, L"V"}, {3, 1});
  ASSERT_TRUE(GetBinary(*libxml, bytes, false));
  Fixture g(std::string(bytes.begin(), bytes.end()));
  VersionInfo v;
  g.root->GetVersion({9, L"V"}, v);
  EXPECT_EQ(v.major, 3);
}

// The optional look-up answers as Contains then Get would, without throwing,
// on every back end that overrides it.
TEST(XmlBackEnds, OptionalEntriesReadInOneLookUpOnEveryBackEnd) {
  Fixture dom;
  const std::vector<std::pair<const char*, std::shared_ptr<IContainer>>> back_ends = {
      {"dom", dom.root},
      {"libxml", Libxml::CreateContainer(L"Example", L"")},
      {"tree", StlDTree::CreateContainer()}};
  const Tag flag{1, L"Flag"}, name{2, L"Name"}, absent{3, L"Absent"}, child{4, L"Child"};
  for (const auto& [label, root] : back_ends) {
    SCOPED_TRACE(label);
    root->Put(flag, true);
    root->Put(name, std::wstring(L"text"));
    root->CreateContainer(child)->Put({1, L"Inner"}, std::wstring(L"x"));

    bool on = false;
    EXPECT_TRUE(root->TryGet(flag, on));
    EXPECT_TRUE(on);
    std::wstring text = L"keep";
    EXPECT_TRUE(root->TryGet(name, text));
    EXPECT_EQ(text, L"text");

    struct Miss {
      Tag tag;
      const char* why;
    };
    for (const Miss& miss : {Miss{absent, "absent"}, Miss{name, "a text that is no bool"},
                             Miss{child, "a child container"}}) {
      SCOPED_TRACE(miss.why);
      bool untouched = true;
      EXPECT_NO_THROW(EXPECT_FALSE(root->TryGet(miss.tag, untouched)));
      EXPECT_TRUE(untouched);
    }
    std::wstring kept = L"keep";
    EXPECT_FALSE(root->TryGet(absent, kept));
    EXPECT_EQ(kept, L"keep");
  }
}

}  // namespace
}  // namespace cctool::Serialization
