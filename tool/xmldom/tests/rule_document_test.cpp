/*
 * Checks RuleDocumentReader against small rule files written below a host root: which elements are
 * selected, which child nodes are listed, and what a failure reports. Each fixture test writes its
 * XML, runs SelectRules and passes the result on to the attribute and child calls, as a real
 * reader would. Most of them pass an empty schema path, so that selection is tested apart from
 * validation.
 */
#include "tool/xmldom/rule_document.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "tool/system/error.h"

namespace VELTA::xmldom {
namespace {

constexpr const char* kReaderSource = "velta\\testfilter";

class RuleDocumentTest : public platform::testing::HostRootTest {
 protected:
  static void Write(const std::wstring& path, const std::string& text) {
    // A fatal assertion in a helper leaves the helper alone; the calling test goes on and would
    // then fail at its load.
    ASSERT_EQ(platform::fs::WriteFileBytes(path, text.data(), text.size()), 0u);
  }
  RuleDocumentReader reader_{kReaderSource};
};

TEST(NamedAttribute, GivesTheValueOrEmptyWhenAbsent) {
  const platform::xml::AttributeMap attributes = {{L"Id", L"r1"}, {L"Path", L""}};
  EXPECT_EQ(msxml::get_named_attribute(attributes, L"Id"), L"r1");
  // Path is present but empty and CmdLine below is absent; both give an empty string.
  EXPECT_EQ(msxml::get_named_attribute(attributes, L"Path"), L"");
  EXPECT_EQ(msxml::get_named_attribute(attributes, L"id"), L"");  // names are exact
  EXPECT_EQ(msxml::get_named_attribute(attributes, L"CmdLine"), L"");
}

TEST_F(RuleDocumentTest, SelectsRuleElementsOfTheKindAtAnyDepthInDocumentOrder) {
  // Four Image elements are written but three are expected: 'a' and 'b' share one Filters, 'c'
  // sits under a deeper one, and 'outside' has no Filters parent.
  Write(L"C:\\rules.xml",
        "<Root><Filters><Image Id='a'/><File Id='x'/><Image Id='b'/></Filters>"
        "<Deeper><Filters><Image Id='c' Path='p'/></Filters></Deeper><Image Id='outside'/></Root>");
  auto rules = reader_.SelectRules(L"C:\\rules.xml", L"", false, L"Image");
  ASSERT_EQ(rules.size(), 3u);
  std::vector<std::wstring> ids;
  for (const auto& rule : rules) ids.push_back(msxml::get_named_attribute(reader_.Attributes(rule), L"Id"));
  EXPECT_EQ(ids, (std::vector<std::wstring>{L"a", L"b", L"c"}));
  const platform::xml::AttributeMap expected = {{L"Id", L"c"}, {L"Path", L"p"}};
  EXPECT_EQ(reader_.Attributes(rules[2]), expected);
  // A kind without matches is an empty result, not an exception.
  EXPECT_TRUE(reader_.SelectRules(L"C:\\rules.xml", L"", false, L"Registry").empty());
}

TEST_F(RuleDocumentTest, ChildNodesListEveryKindAndWhiteSpaceFollowsTheFlag) {
  Write(L"C:\\rules.xml",
        "<Filters><Image Id='1'>\n  <Hash MD5='m'/>\n  <!--note-->\n  <?pi data?>\n</Image></Filters>");
  auto dropped = reader_.SelectRules(L"C:\\rules.xml", L"", false, L"Image");
  ASSERT_EQ(dropped.size(), 1u);
  std::vector<std::wstring> names;
  for (const auto& child : reader_.ChildNodes(dropped[0])) names.push_back(child.name);
  // A comment is named "#comment" and a processing instruction takes its target, here "pi". The
  // white space between them is gone because the flag was false.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Hash", L"#comment", L"pi"}));

  auto kept = reader_.SelectRules(L"C:\\rules.xml", L"", true, L"Image");
  names.clear();
  for (const auto& child : reader_.ChildNodes(kept[0])) names.push_back(child.name);
  // The three nodes have four stretches of white space around them, which makes seven children
  // when it is preserved.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"#text", L"Hash", L"#text", L"#comment", L"#text",
                                              L"pi", L"#text"}));
  // Index 1 is Hash, since the kept white space before it takes index 0.
  EXPECT_EQ(msxml::get_named_attribute(reader_.ChildAttributes(reader_.ChildNodes(kept[0])[1]),
                                       L"MD5"),
            L"m");
}

TEST_F(RuleDocumentTest, ANodeWithoutAttributesFailsWithTheTextSourceAndCallerLine) {
  Write(L"C:\\rules.xml", "<Filters><Image><!--no attributes here--></Image></Filters>");
  auto rules = reader_.SelectRules(L"C:\\rules.xml", L"", false, L"Image");
  const auto children = reader_.ChildNodes(rules.at(0));
  ASSERT_EQ(children.size(), 1u);
  // The reader's line defaults to that of the call, which stands two lines below this one. The
  // distance must stay at two: a line inserted between them makes the expected number wrong.
  const int line = __LINE__ + 2;
  try {
    reader_.ChildAttributes(children[0]);
    FAIL() << "no exception";
  } catch (const error::HresultException& e) {
    EXPECT_EQ(e.message(), "Unable to get child attributes");
    EXPECT_STREQ(e.file(), kReaderSource);
    EXPECT_EQ(e.line(), line);
    EXPECT_EQ(e.hresult(), E_FAIL);
  }
}

// Two outcomes pass: the document is refused with an exception, or it loads and the text of the
// outside file appears neither in a child's name nor in a rule's text.
TEST_F(RuleDocumentTest, ExternalEntitiesAreNotResolved) {
  Write(L"C:\\secret.txt", "TOPSECRET");
  Write(L"C:\\rules.xml",
        "<!DOCTYPE Filters [<!ENTITY e SYSTEM \"secret.txt\">]>"
        "<Filters><Image Id='x'>&e;</Image></Filters>");
  try {
    auto rules = reader_.SelectRules(L"C:\\rules.xml", L"", true, L"Image");
    for (const auto& rule : rules) {
      for (const auto& child : reader_.ChildNodes(rule)) EXPECT_NE(child.name, L"TOPSECRET");
      EXPECT_EQ(rule.Text().find(L"TOPSECRET"), std::wstring::npos);
    }
  } catch (const std::exception&) {
    // Refusing the document is as good as not resolving the entity.
  }
}

}  // namespace
}  // namespace VELTA::xmldom
