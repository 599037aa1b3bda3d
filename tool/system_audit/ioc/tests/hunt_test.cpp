/*
 * Compiles small indicator expressions into hunts, feeds them items one by one and checks the
 * verdict, terms, indicator ids and context of each result. Progress between items travels in the
 * context: a caller hands the one from the last result to the next match, and nullptr starts
 * afresh. The hunt itself is reused, so after a call its network must hold no facts, which Clean
 * checks. The last tests look at how an item's facts are shared, and compare an engine that shares
 * them among hunts with one in which every hunt makes its own.
 */
#include "tool/system_audit/ioc/hunt.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "rete/network.h"
#include "tool/system_audit/ioc/expression.h"
#include "tool/system_audit/ioc/ioc_context.h"
#include "tool/system_audit/ioc/stream_hunting_engine.h"
#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/ioc/term_facts.h"
#include "tool/system_audit/ioc/tests/hand_made.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc {
namespace {

using ast::expression;
using ast::make_and;
using ast::make_not;
using ast::make_or;
using ast::rewrite;

using Item = testing::HandItem;

std::shared_ptr<ioc::term> Process(const std::wstring& name) {
  return std::make_shared<Item>(L"ProcessItem",
                                std::map<std::wstring, term_value>{{L"ProcessItem/name", make_text_value(name)}});
}
// Tests that look only at the checksum leave the size at 1. The size is stored as a number, not as
// text, which matters for conditions such as "contains".
std::shared_ptr<ioc::term> File(const std::wstring& md5, std::int64_t size = 1) {
  return std::make_shared<Item>(L"FileItem", std::map<std::wstring, term_value>{
                                                 {L"FileItem/Md5sum", make_text_value(md5)},
                                                 {L"FileItem/SizeInBytes", make_int64_value(size)}});
}

// The arguments are the indicator id, the path to test, the condition and the content to compare
// with. Conditions on numbers have to pass L"int" as the type.
ast::term Cond(std::wstring id, std::wstring search, std::wstring condition, std::wstring content,
               std::wstring type = L"string") {
  return testing::MakeItem(std::move(id), std::move(search), std::move(condition), std::move(content),
                           std::move(type));
}

// The path maps go to both the network builder and the hunt, so the two always agree on joins. The
// default uuid is the one the context tests use.
std::shared_ptr<hunt> Compile(const expression& e, document_paths_group maps = {},
                              const std::wstring& uuid = L"hunt-1") {
  // The store is a local that ends with this function, while the network built with it lives on
  // inside the hunt.
  predicate_store store;
  auto network = network_builder(store, maps).build(rewrite(e));
  return std::make_shared<hunt>(uuid, L"name of " + uuid, L"2020-01-01T00:00:00Z",
                                std::move(network), maps);
}

// The text is tested as a part of the name, so "evil" and "evil.exe" both meet it.
const expression kProcessA = Cond(L"p1", L"ProcessItem/name", L"contains", L"evil");
const expression kFileX = Cond(L"f1", L"FileItem/Md5sum", L"is", L"abc");

class HuntTest : public ::testing::Test {
 protected:
  // A fact left behind by one item could complete a production for a later one, so both counters
  // have to be zero after a match, a miss or an exception.
  void Clean(const hunt& h) {
    EXPECT_EQ(h.fact_count(), 0);
    EXPECT_EQ(h.stored_fact_count(), 0u);
  }
};

// The process meets p1 and gives a partial match, a wrong file changes nothing, and the right file
// completes the production. Each call receives the context of the one before.
TEST_F(HuntTest, AProcessThenAFileCompleteOneProduction) {
  auto h = Compile(make_and(kProcessA, kFileX));
  EXPECT_EQ(h->document_kinds(), (std::set<std::wstring>{L"FileItem", L"ProcessItem"}));
  const auto process = Process(L"evil.exe");
  const auto first = h->match(process, nullptr);
  Clean(*h);
  EXPECT_EQ(first.verdict, partial_matched);
  // The process is remembered in the context only; terms stay empty until the production is
  // complete.
  EXPECT_TRUE(first.terms.empty());
  ASSERT_TRUE(first.context);
  EXPECT_EQ(first.context->uuid(), L"hunt-1");
  EXPECT_TRUE(first.context->pending_documents.empty());

  // A file that fails keeps the process.
  const auto missed = h->match(File(L"zzz"), first.context);
  Clean(*h);
  EXPECT_EQ(missed.verdict, not_matched);
  // A miss returns the very context it was given, so the progress made by the process is not lost.
  EXPECT_EQ(missed.context, first.context);

  // The condition asks for "abc"; the upper-case value shows that "is" ignores letter case.
  const auto file = File(L"ABC");
  const auto second = h->match(file, missed.context);
  Clean(*h);
  EXPECT_EQ(second.verdict, matched);
  // Terms are listed in the order in which the items arrived, not in the order of the last match.
  EXPECT_EQ(second.terms, (std::vector<std::shared_ptr<ioc::term>>{process, file}));
  EXPECT_EQ(second.indicator_ids, (std::set<std::wstring>{L"p1", L"f1"}));
}

// An item of a kind the hunt does not test comes back as not_matched with the caller's context
// untouched. With nullptr no context is made, whereas a file that merely fails its test does get
// one.
TEST_F(HuntTest, KindsTheIndicatorDoesNotTestPassTheContextThrough) {
  auto h = Compile(kFileX);
  auto registry = std::make_shared<Item>(L"RegistryItem", std::map<std::wstring, term_value>{});
  EXPECT_EQ(h->match(registry, nullptr).context, nullptr);
  const auto context = std::make_shared<ioc_context>(L"hunt-1");
  const auto r = h->match(registry, context);
  EXPECT_EQ(r.verdict, not_matched);
  EXPECT_EQ(r.context, context);
}

// A context holds progress for the productions of one hunt, so one with a different uuid is
// refused with an exception instead of being ignored.
TEST_F(HuntTest, AForeignContextNamesBothUuids) {
  auto h = Compile(kFileX);
  try {
    h->match(File(L"abc"), std::make_shared<ioc_context>(L"other"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid ioc context: context.uuid=other, ioc.uuid=hunt-1");
  }
}

TEST_F(HuntTest, ListValuesMakeOneFactEach) {
  // The logger has to be taken before the capture starts, because taking it afterwards would undo
  // the capture.
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  auto h = Compile(Cond(L"n", L"FileItem/Names", L"is", L"b"));
  auto item = [](std::vector<std::wstring> names) {
    return std::make_shared<Item>(L"FileItem", std::map<std::wstring, term_value>{
                                                   {L"FileItem/Names", make_text_list_value(names)}});
  };
  // Three names make three facts, and "B" alone meets the condition "b", again without regard to
  // case.
  EXPECT_EQ(h->match(item({L"a", L"B", L"c"}), nullptr).verdict, matched);
  EXPECT_EQ(capture->Count("\t('*' 'FileItem/Names' 'a')\r\n\t('*' 'FileItem/Names' 'B')\r\n\t('*' "
                           "'FileItem/Names' 'c')\r\n"),
            2u);  // the input facts of the match, and of its fired dump
  // An empty list makes no fact at all, so there is nothing the condition could match.
  EXPECT_EQ(h->match(item({}), nullptr).verdict, not_matched);
  Clean(*h);
}

TEST_F(HuntTest, AJoinListOfTwoValuesIsRefusedAndTheNextItemMatches) {
  document_paths_group maps;
  // The subscript creates an empty entry, and the mere presence of the kind is enough to make its
  // values a join.
  maps.joins[L"FileItem"];
  auto h = Compile(Cond(L"n", L"FileItem/Names", L"is", L"b"), maps);
  auto two = std::make_shared<Item>(L"FileItem", std::map<std::wstring, term_value>{
                                                     {L"FileItem/Names", make_text_list_value({L"a", L"b"})}});
  try {
    h->match(two, nullptr);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid join data");
  }
  // The exception leaves match in the middle of its work, yet the facts must be gone, or the next
  // item would be judged together with them.
  Clean(*h);
  auto one = std::make_shared<Item>(L"FileItem", std::map<std::wstring, term_value>{
                                                     {L"FileItem/Names", make_text_list_value({L"b"})}});
  EXPECT_EQ(h->match(one, nullptr).verdict, matched);
  Clean(*h);
}

// The script is added after the hunt has already matched once, and it applies from the next match
// on. Its answer of false also empties the terms.
TEST_F(HuntTest, AScriptAnsweringFalseTurnsAMatchIntoNoMatch) {
  auto h = Compile(kFileX);
  EXPECT_EQ(h->match(File(L"abc"), nullptr).verdict, matched);
  h->add_script("function main(events) return false end");
  const auto r = h->match(File(L"abc"), nullptr);
  EXPECT_EQ(r.verdict, not_matched);
  EXPECT_TRUE(r.terms.empty());
  Clean(*h);
}

// The value "123" meets neither condition, so the item matches and both negated ids are reported.
// The value "abc" meets f1, which is enough to spoil the match.
TEST_F(HuntTest, NegationsAloneMatchTheItemsThatDoNotMeetThem) {
  auto h = Compile(make_not(make_or(kFileX, Cond(L"f2", L"FileItem/Md5sum", L"is", L"def"))));
  const auto other = File(L"123");
  const auto r = h->match(other, nullptr);
  EXPECT_EQ(r.verdict, matched);
  EXPECT_EQ(r.terms, (std::vector<std::shared_ptr<ioc::term>>{other}));
  EXPECT_EQ(r.indicator_ids, (std::set<std::wstring>{L"f1", L"f2"}));
  EXPECT_EQ(h->match(File(L"abc"), nullptr).verdict, not_matched);
  Clean(*h);
}

TEST_F(HuntTest, OneFailingConditionLeavesTheOthersOfTheItem) {
  // "contains" cannot test a number; the other alternative still matches.
  auto h = Compile(make_or(Cond(L"s", L"FileItem/SizeInBytes", L"contains", L"12", L"int"), kFileX));
  // The size is 123, whose digits do contain "12". Only f1 in the result shows that the number was
  // not turned into text for the test.
  const auto r = h->match(File(L"abc", 123), nullptr);
  EXPECT_EQ(r.verdict, matched);
  EXPECT_EQ(r.indicator_ids, (std::set<std::wstring>{L"f1"}));
  // A regular expression that does not compile fails its own test only.
  auto bad = Compile(make_or(Cond(L"r", L"FileItem/Md5sum", L"matches", L"(unclosed"), kFileX));
  EXPECT_EQ(bad->match(File(L"abc"), nullptr).verdict, matched);
  Clean(*bad);
}

TEST_F(HuntTest, PathsMatchWhateverTheirLetterCase) {
  // std::get yields a copy here, so changing the document and the path leaves kFileX as it is for
  // the other tests.
  ast::term t = std::get<ast::term>(kFileX);
  t.document = L"fileitem";
  t.search = L"fileitem/MD5SUM";
  auto h = Compile(make_and(kProcessA, t));
  const auto first = h->match(Process(L"evil"), nullptr);
  EXPECT_EQ(first.verdict, partial_matched);
  const auto file = File(L"abc");
  const auto second = h->match(file, first.context);
  EXPECT_EQ(second.verdict, matched);
  EXPECT_EQ(second.terms.size(), 2u);
  Clean(*h);
}

// The first process opens production one and the second opens production two, both kept in the
// same context. The file "abc" then completes production one, so the result names evil and p1, not
// good and p2.
TEST_F(HuntTest, AnotherProductionsPartialMatchKeepsEarlierProgress) {
  // (process evil AND file abc) OR (process good AND file def): a second
  // process must not erase what the first one began.
  auto h = Compile(make_or(make_and(kProcessA, kFileX),
                           make_and(Cond(L"p2", L"ProcessItem/name", L"contains", L"good"),
                                    Cond(L"f2", L"FileItem/Md5sum", L"is", L"def"))));
  const auto evil = Process(L"evil");
  const auto a = h->match(evil, nullptr);
  ASSERT_EQ(a.verdict, partial_matched);
  const auto b = h->match(Process(L"good"), a.context);
  ASSERT_EQ(b.verdict, partial_matched);
  const auto file = File(L"abc");
  const auto c = h->match(file, b.context);
  EXPECT_EQ(c.verdict, matched);
  EXPECT_EQ(c.terms, (std::vector<std::shared_ptr<ioc::term>>{evil, file}));
  EXPECT_EQ(c.indicator_ids, (std::set<std::wstring>{L"p1", L"f1"}));
  Clean(*h);
}

// The name "evil.exe" meets p1 and p3 at once. The first production still lacks its file, so p1 is
// left out of the reported ids.
TEST_F(HuntTest, AMatchReportsOnlyProductionsMetByRealItems) {
  // The first production is met by a stand-in for the file; only the
  // second's item counts.
  auto h = Compile(make_or(make_and(kProcessA, kFileX),
                           Cond(L"p3", L"ProcessItem/name", L"ends-with", L".exe")));
  const auto process = Process(L"evil.exe");
  const auto r = h->match(process, nullptr);
  EXPECT_EQ(r.verdict, matched);
  EXPECT_EQ(r.terms, (std::vector<std::shared_ptr<ioc::term>>{process}));
  EXPECT_EQ(r.indicator_ids, (std::set<std::wstring>{L"p3"}));
  Clean(*h);
}

// A process whose memory sections are nested terms.
class SectionedProcess : public Item {
 public:
  SectionedProcess(std::wstring name, std::vector<std::wstring> sections)
      : Item(L"ProcessItem", {{L"ProcessItem/name", make_text_value(std::move(name))}}),
        sections_(std::move(sections)) {}
  // These are the paths under which the nested terms are to be asked for; subterms() below answers
  // for the same one.
  std::vector<std::wstring> subterm_paths() const override {
    return {L"ProcessItem/SectionList/MemorySection"};
  }
  std::vector<std::shared_ptr<ioc::term>> subterms(const std::wstring& path) const override {
    std::vector<std::shared_ptr<ioc::term>> out;
    // The comparison is exact, and any other path gives an empty list rather than an error.
    if (path != L"ProcessItem/SectionList/MemorySection") return out;
    for (const auto& s : sections_)
      out.push_back(std::make_shared<Item>(
          L"ProcessItem/SectionList/MemorySection",
          std::map<std::wstring, term_value>{
              {L"ProcessItem/SectionList/MemorySection/Name", make_text_value(s)}}));
    return out;
  }

 private:
  std::vector<std::wstring> sections_;
};

// The section ".text" meets s1 and the process name meets p1, so one item completes the production
// by itself. The result lists the process only, not the section that helped.
TEST_F(HuntTest, NestedTermsCompleteTheirParentsMatch) {
  auto h = Compile(make_and(kProcessA, Cond(L"s1", L"ProcessItem/SectionList/MemorySection/Name",
                                            L"is", L".text")));
  const std::shared_ptr<ioc::term> process =
      std::make_shared<SectionedProcess>(L"evil", std::vector<std::wstring>{L".data", L".text"});
  const auto r = h->match(process, nullptr);
  EXPECT_EQ(r.verdict, matched);
  EXPECT_EQ(r.terms, (std::vector<std::shared_ptr<ioc::term>>{process}));
  EXPECT_EQ(r.indicator_ids, (std::set<std::wstring>{L"p1", L"s1"}));
  Clean(*h);
  const auto none = h->match(
      std::make_shared<SectionedProcess>(L"evil", std::vector<std::wstring>{L".data"}), nullptr);
  // The name condition is met here too, but the item's own sections fail the other one, so this is
  // a plain miss and not a partial match.
  EXPECT_EQ(none.verdict, not_matched);
  Clean(*h);
}

TEST_F(HuntTest, TheStreamEnginesFormCarriesTheResult) {
  auto h = Compile(kFileX);
  hunt_match m;
  // Declared as scan_item, the type the stream engine's form of match takes; the hunt has to find
  // the term behind it.
  const std::shared_ptr<scan_item> file = File(L"abc");
  h->match(m, file, nullptr);
  EXPECT_EQ(m.state, matched);
  ASSERT_EQ(m.list.size(), 1u);
  EXPECT_EQ(m.set, (std::set<std::wstring>{L"f1"}));
  hunt_match none;
  // A bare scan_item is not a term, and the hunt answers not_matched for it instead of failing.
  h->match(none, std::make_shared<scan_item>(), nullptr);
  EXPECT_EQ(none.state, not_matched);
}

TEST_F(HuntTest, AContextItsCallerKeepsIsNeverHandedOutAgain) {
  auto h = Compile(make_and(kProcessA, kFileX));
  const auto kept = h->match(File(L"zzz"), nullptr).context;
  ASSERT_TRUE(kept);
  // Both calls fail alike and start from nullptr, yet the second must bring a context of its own
  // while the caller still holds the first.
  EXPECT_NE(h->match(File(L"zzz"), nullptr).context, kept);
  EXPECT_EQ(h->match(Process(L"evil"), nullptr).verdict, partial_matched);
  // The calls since left the kept context as it was: one empty entry per
  // production, no stand-ins.
  EXPECT_EQ(kept->matched_documents.size(), 1u);
  EXPECT_TRUE(kept->matched_documents.begin()->second.empty());
  EXPECT_TRUE(kept->pending_documents.empty());
  const auto file = File(L"abc");
  const auto r = h->match(file, kept);
  // The process matched above went into another context, so for kept the file is the first
  // progress and the match is only partial.
  EXPECT_EQ(r.verdict, partial_matched);
  // The progress is recorded in a new context, which leaves the one the caller holds unchanged.
  EXPECT_NE(r.context, kept);
  Clean(*h);
}

// Two lists are filled from one term_facts while the first is still alive. They must be equal in
// value and order, but no element may be the same object in both.
TEST_F(HuntTest, AnItemsFactGoesToOneHolderAtATime) {
  const auto file = File(L"abc", 5);
  term_facts facts(*file);
  // The second path names the item itself and the third is one the item has no value for, so four
  // paths give three facts.
  const std::vector<std::wstring> paths = {L"FileItem/Md5sum", L"FileItem", L"FileItem/Missing",
                                           L"FileItem/SizeInBytes"};
  std::deque<rete::working_memory_element> first, second;
  facts.append(paths, false, first);
  facts.append(paths, false, second);
  // In the hunt's order: the value, the item's presence, nothing for a path
  // the item does not answer, the value.
  const std::vector<rete::working_memory_element> expected = {
      {rete::field(L"*"), rete::field(L"FileItem/Md5sum"), rete::field(L"abc")},
      {rete::field(L"*"), rete::field(L"FileItem"), rete::field(L"FileItem")},
      {rete::field(L"*"), rete::field(L"FileItem/SizeInBytes"), rete::field(std::int64_t{5})}};
  ASSERT_EQ(std::vector(first.begin(), first.end()), expected);
  ASSERT_EQ(std::vector(second.begin(), second.end()), expected);
  // The first list still holds its facts: the second got copies of its own.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_FALSE(first[i].same_as(second[i])) << i;
}

// A hunt seen through the plain interface only: each call makes the item's
// facts itself, as every hunt did before the engine shared them.
class Alone : public search {
 public:
  // The engine sees a search and not a hunt, so it has no way to reach the form of match that
  // takes shared facts.
  explicit Alone(std::shared_ptr<hunt> h) : hunt_(std::move(h)) {}
  const std::wstring& uuid() const override { return hunt_->uuid(); }
  const std::wstring& name() const override { return hunt_->name(); }
  const std::wstring& last_modified() const override { return hunt_->last_modified(); }
  std::set<std::wstring> document_kinds() const override { return hunt_->document_kinds(); }
  search_result match(const std::shared_ptr<ioc::term>& item,
                      const std::shared_ptr<ioc_context>& context) override {
    return hunt_->match(item, context);
  }

 private:
  std::shared_ptr<hunt> hunt_;
};

// Two engines get the same documents and the same items, one with real hunts and one with wrapped
// ones. Since Alone makes its facts anew for each call, any difference in the results comes from
// the sharing.
TEST_F(HuntTest, HuntsSharingAnItemsFactsMatchAsEachDoesAlone) {
  ast::term upper = std::get<ast::term>(kFileX);
  upper.document = L"fileitem";
  upper.search = L"fileitem/MD5SUM";
  document_paths_group joined;
  joined.joins[L"FileItem"];
  const expression kSize5 = Cond(L"s5", L"FileItem/SizeInBytes", L"is", L"5", L"int");
  // Documents testing the same paths (one in other letters), both of an
  // item's values at once, negations, a join, two kinds carried between
  // items and nested terms.
  const std::vector<std::pair<expression, document_paths_group>> documents = {
      {kFileX, {}},
      {make_or(kSize5, kFileX), {}},
      {make_and(kSize5, kFileX), {}},
      {upper, {}},
      {make_not(make_or(kFileX, Cond(L"f2", L"FileItem/Md5sum", L"is", L"def"))), {}},
      {make_and(kProcessA, kFileX), {}},
      {Cond(L"n", L"FileItem/Names", L"is", L"b"), joined},
      {make_and(kProcessA,
                Cond(L"s1", L"ProcessItem/SectionList/MemorySection/Name", L"is", L".text")),
       {}},
      {make_or(make_and(kProcessA, kFileX),
               make_and(Cond(L"p2", L"ProcessItem/name", L"contains", L"good"),
                        Cond(L"f2", L"FileItem/Md5sum", L"is", L"def"))),
       {}},
  };
  stream_hunting_engine shared, alone;
  std::vector<std::shared_ptr<hunt>> hunts;
  // Each document is compiled twice under one uuid, once per engine. Separate hunts keep one pass
  // from touching the network of the other, and the equal uuid lets the results be compared.
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const std::wstring uuid = L"hunt-" + std::to_wstring(i);
    hunts.push_back(Compile(documents[i].first, documents[i].second, uuid));
    shared.add_hunt(hunts.back());
    hunts.push_back(Compile(documents[i].first, documents[i].second, uuid));
    alone.add_hunt(std::make_shared<Alone>(hunts.back()));
  }
  // In the sequence below each file has exactly one name, because the joined document refuses an
  // empty list.
  auto file = [](std::wstring md5, std::int64_t size, std::vector<std::wstring> names) {
    return std::make_shared<Item>(L"FileItem",
                                  std::map<std::wstring, term_value>{
                                      {L"FileItem/Md5sum", make_text_value(std::move(md5))},
                                      {L"FileItem/SizeInBytes", make_int64_value(size)},
                                      {L"FileItem/Names", make_text_list_value(std::move(names))}});
  };
  // The order matters: a process comes before the file that completes its production, first evil
  // with "abc", then good with "def". The sectioned process serves the nested condition, and "ABC"
  // repeats a match in other letters.
  const std::vector<std::shared_ptr<ioc::term>> items = {
      Process(L"evil"),
      file(L"abc", 5, {L"b"}),
      file(L"zzz", 5, {L"a"}),
      Process(L"good"),
      file(L"def", 1, {L"b"}),
      std::make_shared<SectionedProcess>(L"evil", std::vector<std::wstring>{L".data", L".text"}),
      file(L"ABC", 7, {L"c"}),
  };
  std::vector<hunt_result> a, b;
  std::size_t listed = 0;
  for (std::size_t step = 0; step < items.size(); ++step) {
    // The results go back in with the next item, which is how the contexts of all hunts are
    // carried along the sequence.
    a = shared.match(items[step], a);
    b = alone.match(items[step], b);
    // This has to stop the test on a difference, since the loop below indexes b by the size of a.
    ASSERT_EQ(a.size(), b.size()) << "item " << step;
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].uuid, b[i].uuid) << "item " << step;
      EXPECT_EQ(a[i].match.state, b[i].match.state) << "item " << step << ", " << a[i].uuid;
      EXPECT_EQ(a[i].match.list, b[i].match.list) << "item " << step << ", " << a[i].uuid;
      EXPECT_EQ(a[i].match.set, b[i].match.set) << "item " << step << ", " << a[i].uuid;
    }
    // Covers the hunts of both engines, including those behind Alone, after each item.
    for (const auto& h : hunts) Clean(*h);
    listed += a.size();
  }
  // The sequence reaches every hunt.
  EXPECT_EQ(a.size(), documents.size());
  // More results in total than after the last item means that earlier items produced results to
  // compare as well.
  EXPECT_GT(listed, a.size());
  // An item the join refuses ends both passes alike and leaves every hunt clean.
  const auto refused = file(L"abc", 1, {});
  EXPECT_THROW(shared.match(refused, a), std::runtime_error);
  EXPECT_THROW(alone.match(refused, b), std::runtime_error);
  for (const auto& h : hunts) Clean(*h);
}

}  // namespace
}  // namespace system_audit::ioc
