#include "platform/xml/dom.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"

namespace platform::xml {
namespace {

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
  a.PutNodeTypedValue(Variant::Signed(VT_I4, -5));
  Element b = doc->CreateElement(L"B");
  root.AppendChild(b);
  b.SetText(L"x < & \U0001F600");
  Element a2 = doc->CreateElement(L"A");
  root.ReplaceChild(a2, a);
  a2.SetText(L"2");
  EXPECT_EQ(Saved(*doc),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Root><A>2</A><B>x &lt; &amp; \xF0\x9F\x98\x80</B></Root>\n");
  EXPECT_EQ(root.SelectSingleNode(L"B")->Text(), L"x < & \U0001F600");
  EXPECT_FALSE(root.SelectSingleNode(L"b"));
  EXPECT_EQ(a.Text(), L"-5");  // a replaced element stays readable through its handle
}

TEST(XmlDom, ParseErrorsCarryCodeReasonAndLine) {
  auto doc = Document::Create();
  EXPECT_FALSE(doc->LoadXml(L"<a>\n<b></a>"));
  EXPECT_EQ(doc->parseError().errorCode, XML_E_PARSE_FAILED);
  EXPECT_FALSE(doc->parseError().reason.empty());
  EXPECT_EQ(doc->parseError().line, 2);
  EXPECT_FALSE(doc->DocumentElement());
  EXPECT_FALSE(doc->LoadXml(L""));
  EXPECT_TRUE(doc->LoadXml(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a><b>1</b></a>"));
  EXPECT_EQ(doc->parseError().errorCode, S_OK);
  EXPECT_EQ(doc->DocumentElement()->SelectNodes(L"b").size(), 1u);
}

TEST(XmlDom, ExternalEntitiesAreNotLoaded) {
  auto doc = Document::Create();
  const std::string text =
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>";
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
      EXPECT_EQ(c.vt == VT_UI1 ? static_cast<std::int64_t>(out.u) : out.i, c.value);
    }
  }
}

class XmlDomFiles : public platform::testing::HostRootTest {};

TEST_F(XmlDomFiles, SaveAndLoadByWindowsPath) {
  auto doc = Document::Create();
  Element root = doc->CreateElement(L"S");
  doc->SetDocumentElement(root);
  root.SetAttribute(L"xmlns", L"urn:x");
  Element child = doc->CreateElement(L"V");
  root.AppendChild(child);
  child.SetText(L"1");
  ASSERT_EQ(fs::CreateDirectories(L"C:\\Data"), ERROR_SUCCESS);
  doc->Save(L"C:\\Data\\s.xml", true);
  auto back = Document::Create();
  ASSERT_TRUE(back->Load(L"c:\\data\\S.XML"));
  EXPECT_EQ(back->DocumentElement()->SelectSingleNode(L"V")->Text(), L"1");
  EXPECT_EQ(back->DocumentElement()->GetAttribute(L"xmlns").value_or(L""), L"urn:x");
  EXPECT_EQ(Saved(*back, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<S xmlns=\"urn:x\">\n  <V>1</V>\n</S>\n");
  EXPECT_FALSE(back->Load(L"C:\\Data\\missing.xml"));
  EXPECT_EQ(back->parseError().errorCode, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace platform::xml
