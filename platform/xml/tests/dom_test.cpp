/*
 * Pins down the behaviour of the DOM layer that callers depend on: building and saving trees,
 * child selection by name and by XPath, parse errors, text to integer conversion and white space
 * handling. Most tests build or load a document in memory and compare selections or the exact
 * saved bytes, so a change in escaping, indentation or the XML declaration shows up as a failure.
 * The file test goes through Windows paths and needs its fixture.
 */
#include "platform/xml/dom.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"

namespace platform::xml {
namespace {

// Turns the saved bytes into a string so that a mismatch prints as readable text.
std::string Saved(const Document& doc, bool indent = false) {
  auto bytes = doc.SaveBytes(indent);
  return std::string(bytes.begin(), bytes.end());
}

TEST(XmlDom, BuildSelectReplaceAndSave) {
  auto doc = Document::Create();
  Element root = doc->CreateElement(L"Root");
  doc->SetDocumentElement(root);
  Element a = doc->CreateElement(L"A");
  root.AppendChild(a);
  // A signed integer is stored as its decimal text, which the last check of this test reads back
  // as "-5".
  a.PutNodeTypedValue(Variant::Signed(VT_I4, -5));
  Element b = doc->CreateElement(L"B");
  root.AppendChild(b);
  // Covers both escaping and a character outside the 16-bit range: U+1F600 must be saved as the
  // four bytes F0 9F 98 80, not as two encoded surrogates.
  b.SetText(L"x < & \U0001F600");
  Element a2 = doc->CreateElement(L"A");
  // The new A must take the old one's position, before B. Appending it would give B first and fail
  // the comparison below.
  root.ReplaceChild(a2, a);
  a2.SetText(L"2");
  EXPECT_EQ(Saved(*doc),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Root><A>2</A><B>x &lt; &amp; \xF0\x9F\x98\x80</B></Root>\n");
  EXPECT_EQ(root.SelectSingleNode(L"B")->Text(), L"x < & \U0001F600");
  // Names are case-sensitive and must match in full; an empty name finds nothing and does not
  // throw.
  EXPECT_FALSE(root.SelectSingleNode(L"b"));
  EXPECT_FALSE(root.SelectSingleNode(L"BB"));
  EXPECT_FALSE(root.SelectSingleNode(L""));
  EXPECT_EQ(a.Text(), L"-5");  // a replaced element stays readable through its handle
}

// Children are found by their qualified name, prefix and all, in any script.
TEST(XmlDom, SelectionMatchesWholeQualifiedNames) {
  auto doc = Document::Create();
  ASSERT_TRUE(doc->LoadXml(
      L"<r xmlns:p='urn:p'><p:a>1</p:a><a>2</a><\u00e9t\u00e9>3</\u00e9t\u00e9>"
      L"<p:\u00e9>4</p:\u00e9></r>"));
  const Element root = *doc->DocumentElement();
  const struct {
    const wchar_t* name;
    const wchar_t* text;  // null: no such child
  } cases[] = {
      {L"p:a", L"1"},  {L"a", L"2"},        {L"\u00e9t\u00e9", L"3"}, {L"p:\u00e9", L"4"},
      {L"p:", nullptr}, {L"p", nullptr},     {L"q:a", nullptr},        {L"p:ab", nullptr},
      {L":a", nullptr}, {L"\u00e9t", nullptr}, {L"p:\u00e9x", nullptr},
  };
  for (const auto& c : cases) {
    const auto found = root.SelectSingleNode(c.name);
    if (c.text == nullptr) {
      EXPECT_FALSE(found) << c.name;
    } else {
      ASSERT_TRUE(found) << c.name;
      EXPECT_EQ(found->Text(), c.text);
    }
  }
}

TEST(XmlDom, ParseErrorsCarryCodeReasonAndLine) {
  auto doc = Document::Create();
  EXPECT_FALSE(doc->LoadXml(L"<a>\n<b></a>"));
  EXPECT_EQ(doc->parseError().errorCode, XML_E_PARSE_FAILED);
  EXPECT_FALSE(doc->parseError().reason.empty());
  EXPECT_EQ(doc->parseError().line, 2);
  EXPECT_FALSE(doc->DocumentElement());
  // Empty text counts as a failed load; validated loading relies on this to clear a document.
  EXPECT_FALSE(doc->LoadXml(L""));
  // The declaration names UTF-16 while the text arrives as wide characters; the declared encoding
  // must not make the load fail.
  EXPECT_TRUE(doc->LoadXml(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a><b>1</b></a>"));
  EXPECT_EQ(doc->parseError().errorCode, S_OK);
  EXPECT_EQ(doc->DocumentElement()->SelectNodes(L"b").size(), 1u);
}

TEST(XmlDom, ExternalEntitiesAreNotLoaded) {
  auto doc = Document::Create();
  const std::string text =
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>";
  // Refusing the document and loading it without the entity's content are both accepted. What must
  // not happen is that text from the file turns up in the element.
  if (doc->LoadBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {
    EXPECT_EQ(doc->DocumentElement()->Text().find(L"root:"), std::wstring::npos);
  }
}

TEST(XmlDom, InvalidNamesAreRefused) {
  auto doc = Document::Create();
  EXPECT_THROW(doc->CreateElement(L"a b"), DomError);
  EXPECT_THROW(doc->CreateElement(L""), DomError);
}

TEST(XmlVariant, IntegerConversionsAndRangeErrors) {
  // The rows separate two failures. A well-formed number outside the target range overflows, such
  // as 200 for VT_I1, which ends at 127, or -1 for an unsigned type. Text that is no number, such
  // as "12abc" or an empty string, is a type mismatch. Blanks around a number are accepted, and a
  // number too long for 64 bits is still an overflow.
  struct Case {
    const wchar_t* text;
    VARTYPE vt;
    HRESULT hr;
    std::int64_t value;
  } cases[] = {
      {L"-128", VT_I1, S_OK, -128},
      {L"127", VT_I1, S_OK, 127},
      {L"200", VT_I1, DISP_E_OVERFLOW, 0},
      {L"255", VT_UI1, S_OK, 255},
      {L"256", VT_UI1, DISP_E_OVERFLOW, 0},
      {L" 42 ", VT_I4, S_OK, 42},
      {L"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {L"", VT_UI2, DISP_E_TYPEMISMATCH, 0},
      {L"-1", VT_UI4, DISP_E_OVERFLOW, 0},
      {L"99999999999999999999999", VT_I4, DISP_E_OVERFLOW, 0},
  };
  for (const auto& c : cases) {
    Variant out;
    EXPECT_EQ(VariantChangeType(out, Variant::String(c.text), c.vt), c.hr) << c.text;
    if (c.hr == S_OK) {
      EXPECT_EQ(out.vt, c.vt);
      // Unsigned results are read from u and signed ones from i. VT_UI1 is the only unsigned type
      // in the successful rows, so a new row with another one needs this condition extended.
      EXPECT_EQ(c.vt == VT_UI1 ? static_cast<std::int64_t>(out.u) : out.i, c.value);
    }
  }
}

class XmlDomFiles : public platform::testing::HostRootTest {};

TEST_F(XmlDomFiles, SaveAndLoadByWindowsPath) {
  auto doc = Document::Create();
  Element root = doc->CreateElement(L"S");
  doc->SetDocumentElement(root);
  // Set as an ordinary attribute, it becomes a real namespace declaration once the file is parsed
  // again. V is still found by its plain name then, because child selection compares qualified
  // names, not namespaces.
  root.SetAttribute(L"xmlns", L"urn:x");
  Element child = doc->CreateElement(L"V");
  root.AppendChild(child);
  child.SetText(L"1");
  ASSERT_EQ(fs::CreateDirectories(L"C:\\Data"), ERROR_SUCCESS);
  doc->Save(L"C:\\Data\\s.xml", true);
  auto back = Document::Create();
  // Differs in case from the path that was saved, so the lookup must ignore case as Windows does.
  ASSERT_TRUE(back->Load(L"c:\\data\\S.XML"));
  EXPECT_EQ(back->DocumentElement()->SelectSingleNode(L"V")->Text(), L"1");
  EXPECT_EQ(back->DocumentElement()->GetAttribute(L"xmlns").value_or(L""), L"urn:x");
  // Loading drops the blank text nodes that indentation added; if they were kept, saving with
  // indentation again could not be relied on to give the same layout.
  EXPECT_EQ(Saved(*back, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<S xmlns=\"urn:x\">\n  <V>1</V>\n</S>\n");
  EXPECT_FALSE(back->Load(L"C:\\Data\\missing.xml"));
  EXPECT_EQ(back->parseError().errorCode, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

constexpr wchar_t kEventsNs[] = L"http://schemas.microsoft.com/win/2004/08/events";

TEST(XmlDomXPath, SelectsByNamespaceUriNotByPrefix) {
  auto doc = Document::Create();
  // The same namespace under a default declaration and under a prefix of its
  // own; a provider element of another namespace must not be selected.
  ASSERT_TRUE(doc->LoadXml(std::wstring(L"<instrumentationManifest xmlns='") + kEventsNs +
                           L"' xmlns:o='urn:other'><instrumentation><events>"
                           L"<provider name='A' guid='{1}'/><provider name='B' guid='{2}'/>"
                           L"<o:provider name='Other'/>"
                           L"<e:provider xmlns:e='" +
                           kEventsNs +
                           L"' name='C'/>"
                           L"</events></instrumentation></instrumentationManifest>"));
  // The prefix ns occurs nowhere in the document. It is bound to the URI for the query alone, so A
  // and B match through the default declaration and C through its prefix e.
  ASSERT_EQ(doc->SetSelectionNamespaces(std::wstring(L"xmlns:ns='") + kEventsNs + L"'"), S_OK);
  std::vector<std::wstring> names;
  for (const auto& e : doc->SelectNodesXPath(L"//ns:provider"))
    names.push_back(*e.GetAttribute(L"name"));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"A", L"B", L"C"}));
  EXPECT_EQ(doc->SelectNodesXPath(L"//ns:provider[@name='B']").size(), 1u);
  // Without a prefix the step names no-namespace elements only.
  EXPECT_TRUE(doc->SelectNodesXPath(L"//provider").empty());
  // Attributes and text are not elements: skipped.
  EXPECT_TRUE(doc->SelectNodesXPath(L"//ns:provider/@name").empty());
}

TEST(XmlDomXPath, BadExpressionsAndDeclarationsAreRefused) {
  auto doc = Document::Create();
  ASSERT_TRUE(doc->LoadXml(L"<a><b/></a>"));
  struct Case {
    const wchar_t* declarations;
    HRESULT expected;
  };
  // The accepted list mixes both quote styles and uses two blanks as separator. The refused ones
  // lack a prefix, lack quotes, leave the quote open, misspell xmlns, or use a prefix that starts
  // with a digit.
  const Case cases[] = {
      {L"xmlns:x='urn:x'  xmlns:y=\"urn:y\"", S_OK},
      {L"", S_OK},
      {L"xmlns='urn:x'", E_INVALIDARG},
      {L"xmlns:x=urn:x", E_INVALIDARG},
      {L"xmlns:x='urn:x", E_INVALIDARG},
      {L"xmlnz:x='urn:x'", E_INVALIDARG},
      {L"xmlns:1x='urn:x'", E_INVALIDARG},
  };
  for (const auto& c : cases)
    EXPECT_EQ(doc->SetSelectionNamespaces(c.declarations), c.expected) << c.declarations;
  // Three different failures: a prefix that no declaration above binds, a syntax error, and a
  // valid expression that yields a number instead of nodes.
  for (const wchar_t* expression : {L"//q:b", L"//b[", L"count(//b)"}) {
    EXPECT_THROW(doc->SelectNodesXPath(expression), DomError) << expression;
  }
  // A failed selection must leave the document usable.
  EXPECT_EQ(doc->SelectNodesXPath(L"/a/b").size(), 1u);
}

}  // namespace
}  // namespace platform::xml

namespace platform::xml {
namespace {

TEST(DomChildNodesTest, ListsEveryNodeKindAttributesAndHonoursPreserveWhiteSpace) {
  const std::wstring text =
      L"<r><e a='1' b='x&amp;y'/> <!--c--><?target data?><![CDATA[z]]>t</r>";
  auto doc = Document::Create();
  // White space is not preserved by default, so the blank between e and the comment disappears and
  // five children remain.
  ASSERT_TRUE(doc->LoadXml(text));
  std::vector<std::pair<NodeType, std::wstring>> seen;
  for (const Node& node : doc->DocumentElement()->ChildNodes())
    seen.emplace_back(node.type, node.name);
  const std::vector<std::pair<NodeType, std::wstring>> expected = {
      {NodeType::Element, L"e"},
      {NodeType::Comment, L"#comment"},
      {NodeType::ProcessingInstruction, L"target"},
      {NodeType::CData, L"#cdata-section"},
      {NodeType::Text, L"#text"}};
  EXPECT_EQ(seen, expected);
  // Attribute values come back with entities resolved, so x&amp;y reads as x&y.
  const AttributeMap attributes = doc->DocumentElement()->ChildNodes()[0].element->Attributes();
  EXPECT_EQ(attributes, (AttributeMap{{L"a", L"1"}, {L"b", L"x&y"}}));

  doc->SetPreserveWhiteSpace(true);
  // The setting does not alter a tree already loaded, so the text has to be loaded again.
  ASSERT_TRUE(doc->LoadXml(text));
  EXPECT_EQ(doc->DocumentElement()->ChildNodes().size(), 6u);  // the blank between survives
}

TEST(DomChildNodesTest, SelectionLanguageIsXPathOnly) {
  auto doc = Document::Create();
  EXPECT_EQ(doc->SetProperty(L"SelectionLanguage", L"XPath"), S_OK);
  // An unsupported language is reported, not silently replaced by XPath, so callers learn that
  // their expressions would be read differently.
  EXPECT_EQ(doc->SetProperty(L"SelectionLanguage", L"XSLPattern"), E_INVALIDARG);
  EXPECT_EQ(doc->SetProperty(L"NoSuchProperty", L"1"), E_INVALIDARG);
  EXPECT_EQ(doc->SetProperty(L"SelectionNamespaces", L"xmlns:a='urn:a'"), S_OK);
}

}  // namespace
}  // namespace platform::xml
