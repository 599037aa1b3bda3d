// The event-log rule filter over rule documents written for each case, the
// predefined documents and our schema.
#include "tool/system_audit/wel/wel_event_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "tool/system/error.h"
#include "tool/system_audit/wel/event_record.h"

namespace system_audit::wel {
namespace {

// Both directories come from macros set by the build and are real host paths, not paths on the
// emulated drive.
const std::string kSchemaDir = WEL_SCHEMA_DIR;
const std::string kDataDir = WEL_TEST_DATA;

// Builds a record as the filter sees it: four named fields, then the event's values under names
// such as p7, which a rule reaches through OrderNum 7.
event_record Record(std::wstring channel, std::wstring id, std::wstring provider,
                    std::vector<std::pair<std::wstring, std::wstring>> values = {},
                    std::wstring os = L"Vista+") {
  event_record r;
  r.add(L"ostype", std::move(os));
  r.add(L"channel", std::move(channel));
  r.add(L"evtid", std::move(id));
  r.add(L"provider", std::move(provider));
  // The loop variable is not const, so the pairs of the by-value parameter can be moved out.
  for (auto& [k, v] : values) r.add(std::move(k), std::move(v));
  return r;
}

class WelEventFilterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "rules");
    // Copied before each test, since every rule document is loaded together with a schema.
    std::filesystem::copy_file(kSchemaDir + "/wel.xsd", drive_c() / "rules" / "wel.xsd");
  }

  // Writing a name again replaces the file. The name is widened character by character, so it has
  // to be plain ASCII.
  std::wstring Write(const std::string& name, const std::string& text) {
    std::ofstream(drive_c() / "rules" / name) << text;
    return L"C:\\rules\\" + std::wstring(name.begin(), name.end());
  }
  std::wstring Fixture(const std::string& name) {
    // copy_file throws when the target exists, so a test can fetch each fixture only once.
    std::filesystem::copy_file(kDataDir + "/" + name, drive_c() / "rules" / name);
    return L"C:\\rules\\" + std::wstring(name.begin(), name.end());
  }
  static std::wstring Schema() { return L"C:\\rules\\wel.xsd"; }

  // The document is always rules.xml, so a second call in one test overwrites the first one's
  // file.
  std::shared_ptr<event_filter> Load(const std::string& events) {
    return std::make_shared<event_filter>(
        Write("rules.xml", "<?xml version=\"1.0\"?>\n<Events>" + events + "</Events>"), Schema());
  }
};

TEST_F(WelEventFilterTest, RuleEdgeCases) {
  // Each rule has its own id, so a case meets one rule, except id 3, where two rules can match the
  // same record. Ids 7 and above 9 are left free.
  const auto rules = Load(R"(
    <Event Name="any" Id="1" Channel="App" Provider="Prov" OsType="Vista+"/>
    <Event Name="empty-conjunction" Id="2" Channel="App" Provider="Prov" OsType="Vista+">
      <Conjunction/>
    </Event>
    <Event Name="b-wildcard" Id="3" Channel="Security" Provider="Microsoft-Windows-*" OsType="Vista+"/>
    <Event Name="a-also" Id="3" Channel="Security" Provider="*" OsType="Vista+"/>
    <Event Name="padded" Id="4" Channel="App" Provider="Prov" OsType="Vista+">
      <Equal OrderNum="07" Value="x"/>
    </Event>
    <Event Name="either" Id="5" Channel="App" Provider="Prov" OsType="Vista+">
      <Equal OrderNum="7" Value="a"/>
      <Match OrderNum="8" Value="b*"/>
      <Exclusions>
        <Equal OrderNum="9" Value="no"/>
        <Conjunction><Equal OrderNum="7" Value="a"/><Equal OrderNum="8" Value="bad"/></Conjunction>
      </Exclusions>
    </Event>
    <Event Name="both" Id="6" Channel="App" Provider="Prov" OsType="XP">
      <Conjunction><Equal OrderNum="7" Value="a"/><Equal OrderNum="8" Value="b"/></Conjunction>
    </Event>
    <Event Name="hash" Id="8" Channel="App" Provider="Prov" OsType="Vista+">
      <Equal OrderNum="7" Value="#x"/>
    </Event>
    <Event Name="hash-pattern" Id="9" Channel="App" Provider="#P*" OsType="Vista+">
      <Match OrderNum="7" Value="#?"/>
    </Event>
  )");
  using V = std::vector<std::pair<std::wstring, std::wstring>>;
  // For id 5 one of the two inclusions is enough: p7 "a" or p8 "bee". The exclusions then reject:
  // p9 "no" alone, but p8 "bad" only together with p7 "a", so "a" with "bee" still matches.
  // Patterns respect case, as "Bee" and the lower-case provider show. OrderNum "07" asks for the
  // field p07 and does not find p7.
  const struct {
    event_record record;
    std::set<std::wstring> names;
  } cases[] = {
      {Record(L"App", L"1", L"Prov"), {L"any"}},
      {Record(L"App", L"1", L"Other"), {}},
      {Record(L"App2", L"1", L"Prov"), {}},
      {Record(L"App", L"1", L"Prov", {}, L"XP"), {}},
      {Record(L"App", L"2", L"Prov", {{L"p7", L"whatever"}}), {L"empty-conjunction"}},
      {Record(L"Security", L"3", L"Microsoft-Windows-Security-Auditing"),
       {L"a-also", L"b-wildcard"}},
      {Record(L"Security", L"3", L"microsoft-windows-security-auditing"), {L"a-also"}},
      {Record(L"App", L"4", L"Prov", {{L"p7", L"x"}}), {}},
      {Record(L"App", L"4", L"Prov", {{L"p07", L"x"}}), {L"padded"}},
      {Record(L"App", L"5", L"Prov", {{L"p7", L"a"}}), {L"either"}},
      {Record(L"App", L"5", L"Prov", {{L"p8", L"bee"}}), {L"either"}},
      {Record(L"App", L"5", L"Prov", {{L"p8", L"Bee"}}), {}},
      {Record(L"App", L"5", L"Prov", {{L"p7", L"a"}, {L"p9", L"no"}}), {}},
      {Record(L"App", L"5", L"Prov", {{L"p7", L"a"}, {L"p8", L"bad"}}), {}},
      {Record(L"App", L"5", L"Prov", {{L"p7", L"a"}, {L"p8", L"bee"}}), {L"either"}},
      {Record(L"App", L"6", L"Prov", V{{L"p7", L"a"}, {L"p8", L"b"}}, L"XP"), {L"both"}},
      {Record(L"App", L"6", L"Prov", V{{L"p7", L"a"}}, L"XP"), {}},
      // A value beginning with "#" is compared, not taken as a variable.
      {Record(L"App", L"8", L"Prov", {{L"p7", L"#x"}}), {L"hash"}},
      {Record(L"App", L"8", L"Prov", {{L"p7", L"y"}}), {}},
      {Record(L"App", L"9", L"#Prov", {{L"p7", L"#1"}}), {L"hash-pattern"}},
      {Record(L"App", L"9", L"Prov", {{L"p7", L"#1"}}), {}},
      {Record(L"App", L"9", L"#Prov", {{L"p7", L"1"}}), {}},
      {event_record(), {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(rules->match(cases[i].record), cases[i].names) << "case " << i;
  // Between calls the network holds no facts: a second pass gives the same.
  EXPECT_EQ(rules->match(cases[0].record), cases[0].names);
  // The union over all rules, with App listed once although several rules name it.
  EXPECT_EQ(rules->channels(), (std::set<std::wstring>{L"App", L"Security"}));
  for (const std::uint32_t id : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u})
    EXPECT_TRUE(rules->has_event_id(id)) << id;
  // No rule has id 7; it appears above only as an OrderNum.
  EXPECT_FALSE(rules->is_watched_event_id(7));
}

TEST_F(WelEventFilterTest, IdsEnterTheSetAsNumbersButMatchAsText) {
  // The id set holds the number 42, but the rule compares the text, so a record with "42" passes
  // the id check and still matches nothing.
  const auto rules = Load(R"(<Event Name="zero" Id="0042" Channel="A" Provider="P" OsType="XP"/>)");
  EXPECT_TRUE(rules->has_event_id(42));
  EXPECT_TRUE(rules->match(Record(L"A", L"42", L"P", {}, L"XP")).empty());
  EXPECT_EQ(rules->match(Record(L"A", L"0042", L"P", {}, L"XP")), std::set<std::wstring>{L"zero"});
}

TEST_F(WelEventFilterTest, ThePredefinedDocumentsLoadAndMatch) {
  const event_filter edr(Fixture("wel.filters.xml"), Schema());
  const event_filter mdr(Fixture("mdr.wel.filters.xml"), Schema());
  EXPECT_EQ(edr.channels(), (std::set<std::wstring>{L"Security", L"System"}));
  EXPECT_TRUE(edr.has_event_id(4625));
  EXPECT_TRUE(mdr.has_event_id(7036));
  std::vector<std::pair<std::wstring, std::wstring>> logon;
  // Fields p7 to p19 are all present but empty, so the field pN is at index N - 7.
  for (int k = 7; k < 20; ++k) logon.emplace_back(L"p" + std::to_wstring(k), L"");
  logon[12 - 7].second = L"alice";
  EXPECT_EQ(edr.match(Record(L"Security", L"4625", L"Microsoft-Windows-Security-Auditing", logon)),
            std::set<std::wstring>{L"failed-logon"});
  // The same event with this one value changed must no longer match.
  logon[12 - 7].second = L"SYSTEM";
  EXPECT_TRUE(edr.match(Record(L"Security", L"4625", L"Microsoft-Windows-Security-Auditing", logon))
                  .empty());
  // p12 still holds "SYSTEM" from the step before, so the second document's rule accepts this
  // record with that value in place.
  logon[15 - 7].second = L"10";
  EXPECT_EQ(mdr.match(Record(L"Security", L"4624", L"Microsoft-Windows-Security-Auditing", logon)),
            std::set<std::wstring>{L"mdr-logon"});
}

// libxml2's own validator agrees with our schema about the sample documents.
TEST(WelRuleSchema, XmllintValidatesTheSampleDocuments) {
  for (const char* name : {"wel.filters.xml", "mdr.wel.filters.xml"}) {
    // xmllint runs outside the emulated drive, so it gets the host paths of the schema and the
    // samples. Its messages are dropped and only the exit status counts.
    const std::string command = "xmllint --noout --schema " + kSchemaDir + "/wel.xsd " + kDataDir +
                                "/" + name + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << name;
  }
}

TEST_F(WelEventFilterTest, ADocumentThatIsNotSoundFailsAsAWhole) {
  // 70 nested elements, properly closed. The expected error is the one for reading, so the nesting
  // is refused before the schema is applied.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "<x>";
  for (int i = 0; i < 70; ++i) deep += "</x>";
  // The text tells the stage that failed. A missing OsType and an unknown element are readable XML
  // that breaks the schema; a DOCTYPE, too deep nesting and an unclosed element already fail in
  // reading.
  const struct {
    std::string text;
    const char* what;
  } cases[] = {
      {"<?xml version=\"1.0\"?><Events><Event Name=\"n\" Id=\"1\" Channel=\"c\" "
       "Provider=\"p\"/></Events>",
       "validation failed"},
      {"<?xml version=\"1.0\"?><Events><Other/></Events>", "validation failed"},
      {"<?xml version=\"1.0\"?><!DOCTYPE Events [<!ENTITY e \"x\">]><Events/>",
       "Unable to read rules document"},
      {"<?xml version=\"1.0\"?><Events>" + deep + "</Events>", "Unable to read rules document"},
      {"<Events>", "Unable to read rules document"},
  };
  for (const auto& c : cases) {
    try {
      event_filter rules(Write("bad.xml", c.text), Schema());
      // Reached only when the constructor accepts the document. ADD_FAILURE does not throw or
      // return, so the remaining cases still run.
      ADD_FAILURE() << c.text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << e.what();
    }
  }
  // Only the failure is checked for a missing file, not its text.
  EXPECT_THROW(event_filter(L"C:\\rules\\missing.xml", Schema()), std::exception);
}

TEST_F(WelEventFilterTest, AMissingAttributeFailsTheLoadWithComError) {
  // A schema that leaves the attributes open lets the loader meet the gap.
  Write("open.xsd", R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="Events"><xs:complexType><xs:sequence>
    <xs:any processContents="skip" minOccurs="0" maxOccurs="unbounded"/>
  </xs:sequence></xs:complexType></xs:element>
</xs:schema>)");
  // The first event is complete and the second lacks OsType. One gap must fail the whole load, not
  // just leave out that rule.
  const std::wstring rules = Write("rules.xml", R"(<?xml version="1.0"?><Events>
    <Event Name="a" Id="1" Channel="c" Provider="p" OsType="XP"/>
    <Event Name="b" Id="2" Channel="c" Provider="p"/></Events>)");
  try {
    event_filter filter(rules, L"C:\\rules\\open.xsd");
    // Returns without throwing, so the catch below does not take it for the expected error.
    FAIL();
  } catch (const error::win32exception& e) {
    // The message gives the code in decimal: 2147614725 is 0x80020005, the value checked below.
    EXPECT_NE(std::string(e.what()).find("error code 2147614725, COM error"), std::string::npos)
        << e.what();
    EXPECT_EQ(e.code(), 0x80020005u);
  }
}

TEST(WelRuleFilter, InclusionsAndExclusionsCountAlone) {
  // Builds one rule directly, without a document or schema, to show how its two lists decide.
  const auto factory = rete::make_node_factory();
  filter rule(L"r", factory);
  std::deque<rete::working_memory_element> facts;
  // One fact for the whole test, saying that p7 is "a". Only the rule changes between the checks.
  facts.emplace_back(rete::field(L"*"), rete::field(L"p7"), rete::field(L"a"));
  EXPECT_TRUE(rule.check(facts)) << "no inclusions admit, no exclusions reject";
  rule.add_inclusion(std::deque<rete::condition>{});
  EXPECT_TRUE(rule.check(facts)) << "an empty list adds nothing";
  // Once an inclusion exists, one must hold. This one asks for "b" while the fact says "a", so the
  // rule stops matching.
  rule.add_inclusion(rete::condition(rete::field(L"#p7"), rete::field(L"p7"), rete::field(L"b")));
  EXPECT_FALSE(rule.check(facts));
  // Inclusions are alternatives, so this second one is enough although the first still fails. It
  // also shows that conditions may be added after a check has run.
  rule.add_inclusion(rete::condition(rete::field(L"#p7"), rete::field(L"p7"), rete::field(L"a")));
  EXPECT_TRUE(rule.check(facts));
  // An exclusion outweighs an inclusion: both now hold for the same fact, and the rule rejects it.
  rule.add_exclusion(rete::condition(rete::field(L"#p7"), rete::field(L"p7"), rete::field(L"a")));
  EXPECT_FALSE(rule.check(facts));
  EXPECT_FALSE(rule.check(facts)) << "facts are removed again after each check";
}

}  // namespace
}  // namespace system_audit::wel
