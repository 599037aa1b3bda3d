/*
 * Checks the XML containers in two variants, one created from wide names and one from narrow
 * names. Tests put values and compare the document that Text returns, or parse a document with
 * Load and read typed values back; ReasonOf turns a failed read into the reason its error carries.
 * The narrow tests show that values pass through the ANSI code page on their way in and out, while
 * the saved document is UTF-8 and equals that of the wide variant.
 */
#include "extlib/cctool/include/cctool/serialization/libxml_container.h"

#include <gtest/gtest.h>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/helpers.h"

namespace cctool::Serialization {
namespace {

std::string Text(const IContainer& c) {
  ByteVector out{'x'};
  EXPECT_TRUE(GetBinary(c, out, true));  // the flag is ignored: the document replaces out
  return std::string(out.begin(), out.end());
}

std::shared_ptr<IContainer> Load(const std::string& text) {
  auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return Libxml::LoadContainer(bytes, bytes + text.size());
}

// Callers must name T, since no parameter mentions it. Only the container access error is caught;
// another exception type passes through and fails the test.
template <class T>
AccessFailure ReasonOf(const IContainer& c, const wchar_t* name) {
  T value{};
  try {
    c.Get({1, name}, value);
  } catch (const ContainerElementAccessError& e) {
    return e.reason();
  }
  return AccessFailure{};
}

TEST(LibxmlContainer, WritesDeclarationNamespaceAndValuesOnOneLine) {
  auto root = Libxml::CreateContainer(L"Settings", L"urn:n");
  root->PutVersion(VersionInfoTag, {1, 0});
  root->Put({1, L"Enable"}, true);
  // The version is one text, "1.0", where JSON has a pair, and true is written as yes. The
  // namespace is declared once on the root and applies to the children too.
  EXPECT_EQ(Text(*root),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Settings xmlns=\"urn:n\"><__VersionInfo>1.0</__VersionInfo><Enable>yes</Enable>"
            "</Settings>\n");
}

TEST(LibxmlContainer, PrefixedRootReadsByLocalNames) {
  auto root = Load("<p:Settings xmlns:p=\"urn:x\"><p:A>5</p:A></p:Settings>");
  // The prefix is the document's own short name for the namespace; neither the root name nor the
  // lookup below includes it.
  EXPECT_EQ(Libxml::RootName(*root), L"Settings");
  std::int32_t a = 0;
  root->Get({1, L"A"}, a);
  EXPECT_EQ(a, 5);
}

TEST(LibxmlContainer, IndentationIsDroppedButValueTextIsKept) {
  auto root = Load("<R>\n  <A>\n\tx</A>\n  <C>\n    <B>yes</B>\n  </C>\n</R>");
  std::wstring a;
  root->Get({1, L"A"}, a);
  EXPECT_EQ(a, L"\n\tx");  // a value starting with a line feed is data, not indentation
  bool b = false;
  root->GetContainer({2, L"C"})->Get({1, L"B"}, b);
  EXPECT_TRUE(b);
}

TEST(LibxmlContainer, MalformedDocumentsAreRefused) {
  // In order: an empty text, a root left open, a wrong end tag, text before the root, two roots,
  // and a byte that is not UTF-8.
  for (const char* bad :
       {"", "<R><A>1</A>", "<R><A>1</B></R>", "text<R/>", "<R/><S/>", "<R>\xff</R>"}) {
    EXPECT_THROW(Load(bad), InvalidDataError) << bad;
  }
}

TEST(LibxmlContainer, PutReplacesAndCreateArrayReplacesToo) {
  auto root = Libxml::CreateContainer(L"R", L"");
  root->Put({1, L"A"}, std::int32_t{1});
  root->Put({1, L"A"}, std::int32_t{2});
  root->CreateArray({2, L"L"}, 1)->Put(0, std::int32_t{7});
  // The second call drops the old list together with its 7 and starts again with two empty items.
  root->CreateArray({2, L"L"}, 2);
  EXPECT_EQ(Text(*root),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<R><A>2</A><L><element/><element/></L></R>\n");
  EXPECT_EQ(root->GetArray({2, L"L"})->Size(), 2u);
}

TEST(LibxmlContainer, ValueTextForms) {
  auto root = Load(
      "<R><T>TRUE</T><Two>2</Two><N>12abc</N><Abc>abc</Abc><Neg>-1</Neg><Big>70000</Big>"
      "<B64>AAE=</B64><Bad64>AAE</Bad64></R>");
  bool t = false;
  root->Get({1, L"T"}, t);
  // Case does not matter, and "true" is accepted although a put writes "yes". The number 2 below
  // is not taken for a boolean.
  EXPECT_TRUE(t);
  EXPECT_EQ(ReasonOf<bool>(*root, L"Two"), InvalidType);
  std::int32_t n = 0;
  root->Get({1, L"N"}, n);
  // The number ends at the first character that is not a digit, so 12abc gives 12, while abc has
  // no digit to start with and is refused.
  EXPECT_EQ(n, 12);
  EXPECT_EQ(ReasonOf<std::int32_t>(*root, L"Abc"), InvalidType);
  // Values out of range are refused, not wrapped: -1 has no unsigned form and 70000 exceeds 32767,
  // the largest signed 16-bit number. The JSON containers convert such values instead.
  EXPECT_EQ(ReasonOf<std::uint32_t>(*root, L"Neg"), InvalidType);
  EXPECT_EQ(ReasonOf<std::int16_t>(*root, L"Big"), InvalidType);
  ByteVector bytes;
  root->Get({1, L"B64"}, bytes);
  EXPECT_EQ(bytes, (ByteVector{0, 1}));
  // The text lacks its Base64 padding. The reason is InvalidData here, where the unreadable
  // numbers above gave InvalidType.
  EXPECT_EQ(ReasonOf<ByteVector>(*root, L"Bad64"), InvalidData);
  EXPECT_EQ(ReasonOf<bool>(*root, L"Missing"), NotFound);
}

TEST(LibxmlContainer, VersionTextForms) {
  auto root = Load(
      "<R><V>1.4</V><NoDot>14</NoDot><Lead>.4</Lead><Trail>1.</Trail><Letter>1.a</Letter>"
      "<Arr><element>2</element><element>3</element></Arr></R>");
  VersionInfo v;
  root->GetVersion({1, L"V"}, v);
  EXPECT_EQ(v.major, 1);
  EXPECT_EQ(v.minor, 4);
  // Each text breaks the form of number, dot, number in one way: no dot, nothing before it,
  // nothing after it, or a letter after it.
  for (const wchar_t* bad : {L"NoDot", L"Lead", L"Trail", L"Letter"}) {
    EXPECT_THROW(root->GetVersion({1, bad}, v), ContainerElementAccessError);
  }
  root->GetVersion({1, L"Arr"}, v);  // the two-item form of the version helper
  EXPECT_EQ(v.major, 2);
  std::uint16_t major = 0, minor = 0;
  ReadVersionInfo(*root, {1, L"Arr"}, major, minor);
  EXPECT_EQ(minor, 3);
}

TEST(LibxmlContainer, EightBitValuesAndNonBmpTextRoundTrip) {
  auto root = Libxml::CreateContainer(L"R", L"");
  // -5 and 200 lie outside ASCII, so eight-bit values written as characters instead of numbers
  // would not survive the reload.
  root->Put({1, L"C"}, static_cast<char>(-5));
  root->Put({2, L"U"}, std::uint8_t{200});
  // The emoji lies beyond the 16-bit range, and & and < must be escaped in XML; all of it has to
  // come back unchanged after saving and loading.
  root->Put({3, L"W"}, std::wstring(L"a\U0001F600b & <c>"));
  root->CreateArray({4, L"L"}, 1)->Put(0, std::uint8_t{9});
  const std::string text = Text(*root);
  auto back = Load(text);
  char c = 0;
  std::uint8_t u = 0, item = 0;
  std::wstring w;
  back->Get({1, L"C"}, c);
  back->Get({2, L"U"}, u);
  back->Get({3, L"W"}, w);
  back->GetArray({4, L"L"})->Get(0, item);
  EXPECT_EQ(c, -5);
  EXPECT_EQ(u, 200);
  EXPECT_EQ(w, L"a\U0001F600b & <c>");
  EXPECT_EQ(item, 9);
}

TEST(LibxmlContainer, ArrayIndexErrors) {
  auto root = Libxml::CreateContainer(L"R", L"");
  auto array = root->CreateArray({1, L"L"}, 2);
  bool b;
  // Unlike a JSON array, this one keeps the size it was created with, so index 2 of two items is
  // refused for writes as well. Reads and writes raise different exception types, which callers
  // must catch separately.
  EXPECT_THROW(array->Get(2, b), std::out_of_range);
  EXPECT_THROW(array->Put(2, true), ArrayElementAccessError);
  EXPECT_THROW(array->CreateContainer(2), ArrayElementAccessError);
}

TEST(LibxmlContainer, TextThatXmlCannotCarryFailsTheSave) {
  auto root = Libxml::CreateContainer(L"R", L"");
  // The put accepts the control character, and the one below accepts a name with a space. Both are
  // noticed only on saving, where GetBinary returns false and does not throw.
  root->Put({1, L"A"}, std::wstring(L"bad\x01"));
  ByteVector out{1};
  EXPECT_FALSE(GetBinary(*root, out, false));
  auto bad_name = Libxml::CreateContainer(L"R", L"");
  bad_name->Put({1, L"a b"}, true);
  EXPECT_FALSE(GetBinary(*bad_name, out, false));
}

// ---- narrow-character variant ----------------------------------------------------------------

// Every kind of value, a nested container and arrays, as a task result writes them.
void WriteAllKinds(IContainer& c, const std::wstring& wide, const std::string& narrow) {
  WriteVersionInfo(c, VersionInfoTag, 1, 3);
  c.Put({1, L"Flag"}, true);
  c.Put({2, L"Wide"}, wide);
  c.Put({3, L"Narrow"}, narrow);
  // This and U32 are the largest values of their types, so a conversion through a signed type of
  // the same width would show as -1.
  c.Put({4, L"U64"}, std::uint64_t{18446744073709551615ull});
  c.Put({5, L"I64"}, std::int64_t{-5});
  c.Put({6, L"U32"}, std::uint32_t{4294967295u});
  c.Put({7, L"I16"}, std::int16_t{-2});
  c.Put({8, L"Char"}, static_cast<char>(-3));
  c.Put({9, L"Byte"}, std::uint8_t{250});
  c.Put({10, L"Bytes"}, ByteVector{0, 1, 0xFE});
  auto child = c.CreateContainer({11, L"Child"});
  child->Put({1, L"Path"}, wide);
  auto list = c.CreateArray({12, L"List"}, 2);
  list->Put(0, wide);
  list->CreateContainer(1)->Put({1, L"N"}, std::int32_t{9});
}

TEST(LibxmlNarrowContainer, AsciiTextWritesTheWideVariantsDocumentByteForByte) {
  auto wide = Libxml::CreateContainer(L"TaskResult", L"urn:settings");
  // The std::string arguments select the narrow variant; the calls that fill it are the same for
  // both.
  auto narrow = Libxml::CreateContainer(std::string("TaskResult"), std::string("urn:settings"));
  WriteAllKinds(*wide, L"C:\\dir\\file.exe", "plain");
  WriteAllKinds(*narrow, L"C:\\dir\\file.exe", "plain");
  EXPECT_EQ(Text(*narrow), Text(*wide));
  EXPECT_EQ(Libxml::RootName(*narrow), L"TaskResult");

  // The document as its layout reads: one element per key, array items as "element".
  auto small = Libxml::CreateContainer(std::string("R"), std::string("urn:r"));
  small->Put({1, L"Name"}, std::string("abc"));
  small->Put({2, L"Count"}, std::uint32_t{7});
  auto items = small->CreateArray({3, L"Items"}, 2);
  items->Put(0, std::wstring(L"x"));
  items->Put(1, false);
  EXPECT_EQ(Text(*small),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<R xmlns=\"urn:r\"><Name>abc</Name><Count>7</Count>"
            "<Items><element>x</element><element>no</element></Items></R>\n");
}

TEST(LibxmlNarrowContainer, ValuesReadBackThroughTheAnsiCodePage) {
  auto narrow = Libxml::CreateContainer(std::string("R"), std::string());
  // Both special characters have a place in the code page, so they survive the way through it.
  narrow->Put({1, L"InCodePage"}, std::wstring(L"caf\u00e9 \u20ac"));
  narrow->Put({2, L"Outside"}, std::wstring(L"\u0416"));
  narrow->Put({3, L"Narrow"}, std::string("caf\xe9"));
  std::wstring wide;
  narrow->Get({1, L"InCodePage"}, wide);
  EXPECT_EQ(wide, L"caf\u00e9 \u20ac");
  // This letter has no place in the code page, so it is lost and reads back as a question mark.
  narrow->Get({2, L"Outside"}, wide);
  EXPECT_EQ(wide, L"?");
  std::string bytes;
  narrow->Get({3, L"Narrow"}, bytes);
  EXPECT_EQ(bytes, "caf\xe9");  // unchanged
  // The narrow read above returned the byte as it was put; the wide read decodes it through the
  // code page, where 0xE9 is the accented e.
  narrow->Get({3, L"Narrow"}, wide);
  EXPECT_EQ(wide, L"caf\u00e9");

  std::uint32_t u32 = 0;
  std::int16_t i16 = 0;
  auto all = Libxml::CreateContainer(std::string("R"), std::string());
  WriteAllKinds(*all, L"w", "n");
  all->Get({6, L"U32"}, u32);
  all->Get({7, L"I16"}, i16);
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_EQ(i16, -2);
  ByteVector blob;
  all->Get({10, L"Bytes"}, blob);
  EXPECT_EQ(blob, (ByteVector{0, 1, 0xFE}));
  EXPECT_EQ(ReasonOf<bool>(*all, L"Missing"), NotFound);
  EXPECT_EQ(ReasonOf<std::int32_t>(*all, L"Wide"), InvalidType);
}

// Text beyond ASCII is written as UTF-8, as the document declares, so a
// reader of the document gets the characters back.
TEST(LibxmlNarrowContainer, DocumentsMatchTheirDeclaration) {
  auto wide = Libxml::CreateContainer(L"R", L"");
  auto narrow = Libxml::CreateContainer(std::string("R"), std::string());
  // The narrow text spells the same characters as the wide one in code page bytes, 0xC4 for the
  // first letter and 0x80 for the euro sign, so both members must come out alike.
  WriteAllKinds(*wide, L"\u00c4rger \u20ac", "\xc4rger \x80");
  WriteAllKinds(*narrow, L"\u00c4rger \u20ac", "\xc4rger \x80");
  const std::string text = Text(*narrow);
  EXPECT_EQ(text, Text(*wide));
  // In UTF-8 the first letter takes two bytes and the euro sign three, so code page bytes copied
  // into the document would not match.
  EXPECT_NE(text.find("<Wide>\xc3\x84rger \xe2\x82\xac</Wide>"), std::string::npos) << text;
  std::wstring read;
  // This member was put as code page bytes, so reading the right characters from the reloaded
  // document proves that saving converted them.
  Load(text)->Get({3, L"Narrow"}, read);
  EXPECT_EQ(read, L"\u00c4rger \u20ac");
}

}  // namespace
}  // namespace cctool::Serialization
