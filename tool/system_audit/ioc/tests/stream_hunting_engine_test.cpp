/*
 * Drives the stream hunting engine with scripted hunts whose verdicts are fixed in advance, so
 * each test knows what every call will answer. The results of one match() call are passed to the
 * next as previous records, and call numbers stored in terms, ids and contexts show which calls
 * ended up in a record. Further tests cover cancelling, an exception thrown by a hunt, the lookup
 * of previous records and the merge of two matches.
 */
#include "tool/system_audit/ioc/stream_hunting_engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "tool/system_audit/ioc/ioc_context.h"
#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/logger.h"
#include "tool/trustee_provider/tests/log_capture.h"

namespace system_audit::ioc {
namespace {

// Counts the calls of one chain: a hunt that continues a context hands out a new one with step +
// 1.
class Context : public ioc_context {
 public:
  Context(std::wstring uuid, int step) : ioc_context(std::move(uuid)), step(step) {}
  int step;
};

// A term that knows no path. Only its id matters, since it tells which call produced it.
class Term : public term {
 public:
  explicit Term(int id) : id(id) {}
  std::wstring name() const override { return L"TestItem"; }
  term_value attribute(const std::wstring&) const override { throw_unknown_attribute(); }
  bool exists(const std::wstring&) const override { return false; }
  int id;
};

// An indicator that answers from a script: one verdict per call, with one
// term and one indicator id per call, and a context that counts the calls it
// continued.
class ScriptedHunt : public search {
 public:
  ScriptedHunt(std::wstring uuid, std::deque<std::int32_t> states)
      : uuid_(std::move(uuid)), name_(L"name-" + uuid_), states_(std::move(states)) {}
  const std::wstring& uuid() const override { return uuid_; }
  const std::wstring& name() const override { return name_; }
  const std::wstring& last_modified() const override { return last_modified_; }
  std::set<std::wstring> document_kinds() const override { return {L"TestItem"}; }
  search_result match(const std::shared_ptr<term>&,
                      const std::shared_ptr<ioc_context>& context) override {
    // Refused before the call is counted or a verdict is taken, so a throwing call leaves the
    // script where it was.
    if (context && context->uuid() != uuid_) throw std::runtime_error("invalid ioc context");
    ++calls;
    seen_context = context;
    search_result result;
    // Once the script is used up, every further call answers not_matched.
    result.verdict = states_.empty() ? not_matched : states_.front();
    if (!states_.empty()) states_.pop_front();
    result.terms.push_back(std::make_shared<Term>(calls));
    result.indicator_ids.insert(uuid_ + L"#" + std::to_wstring(calls));
    // The cast is unchecked and relies on each context that reaches this hunt being a Context from
    // this file.
    const int step = context ? static_cast<Context&>(*context).step + 1 : 1;
    result.context = std::make_shared<Context>(uuid_, step);
    return result;
  }
  int calls = 0;
  std::shared_ptr<ioc_context> seen_context;

 private:
  // Must stay declared before name_: members are initialized in declaration order, and name_ is
  // built from uuid_ after the argument has been moved into it.
  std::wstring uuid_;
  std::wstring name_;
  std::wstring last_modified_ = L"2024-01-01";
  std::deque<std::int32_t> states_;
};

// Reads the call numbers out of a match. The cast is unchecked, so the list may hold only Term
// objects from this file.
std::vector<int> TermIds(const hunt_match& m) {
  std::vector<int> ids;
  for (const auto& o : m.list) ids.push_back(static_cast<Term&>(*o).id);
  return ids;
}

const std::shared_ptr<scan_item> kItem = std::make_shared<Term>(0);

TEST(StreamHuntingEngine, FirstCallListsOnlyPartialAndFullMatches) {
  stream_hunting_engine engine;
  // One verdict per hunt, h0 to h4. Only h3 and h4 may come back, in the order in which they were
  // added.
  const std::int32_t states[] = {pre_matched, not_matched, not_complete, partial_matched, matched};
  for (int i = 0; i < 5; ++i)
    engine.add_hunt(std::make_shared<ScriptedHunt>(L"h" + std::to_wstring(i),
                                                   std::deque<std::int32_t>{states[i]}));
  const auto results = engine.match(kItem, {});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].uuid, L"h3");
  EXPECT_EQ(results[0].name, L"name-h3");
  EXPECT_EQ(results[0].last_modified, L"2024-01-01");
  EXPECT_EQ(results[0].match.state, partial_matched);
  EXPECT_EQ(results[1].uuid, L"h4");
  EXPECT_EQ(results[1].match.state, matched);
}

TEST(StreamHuntingEngine, ContinuedHuntMergesItsNewMatchOrStaysAsItWas) {
  stream_hunting_engine engine;
  auto h = std::make_shared<ScriptedHunt>(
      L"h", std::deque<std::int32_t>{partial_matched, not_complete, matched});
  engine.add_hunt(h);
  auto kept = engine.match(kItem, {});
  ASSERT_EQ(kept.size(), 1u);
  // Kept to compare pointers later: the engine must hand the hunt this very context, not an equal
  // one.
  const auto first_context = kept[0].match.context;

  // Not complete now: the record goes out as it came in.
  kept = engine.match(kItem, kept);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(h->seen_context, first_context);
  EXPECT_EQ(kept[0].match.state, partial_matched);
  EXPECT_EQ(kept[0].match.context, first_context);
  EXPECT_EQ(TermIds(kept[0].match), (std::vector<int>{1}));

  // Matched: one record, lists appended, sets united, the newest context.
  kept = engine.match(kItem, kept);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].match.state, matched);
  // Term 2 is missing because the second call was not complete and nothing of it was merged.
  EXPECT_EQ(TermIds(kept[0].match), (std::vector<int>{1, 3}));
  EXPECT_EQ(kept[0].match.set, (std::set<std::wstring>{L"h#1", L"h#3"}));
  // Step 2 and not 3: the context made by the second call was dropped, so the third call continued
  // from the first context, whose step is 1.
  EXPECT_EQ(static_cast<Context&>(*kept[0].match.context).step, 2);
}

TEST(StreamHuntingEngine, OnlyTheFirstPreviousRecordOfAHuntIsContinued) {
  stream_hunting_engine engine;
  // The verdict adds nothing to the record, so whatever comes out is the previous record itself.
  engine.add_hunt(std::make_shared<ScriptedHunt>(L"h", std::deque<std::int32_t>{not_matched}));
  hunt_result a, b, stray;
  a.uuid = b.uuid = L"h";
  a.match.state = partial_matched;
  a.name = L"first";
  b.name = L"second";
  stray.uuid = L"unknown";
  // The stray record has no hunt with its uuid and disappears, and b is a second record for the
  // same hunt. The one result is named "first" and not "name-h", so it is a as it came in.
  const auto results = engine.match(kItem, {a, stray, b});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].name, L"first");

  hunt_result out;
  out.name = L"untouched";
  // The lookup respects case: "H" does not find "h", and a failed lookup leaves the output alone.
  EXPECT_FALSE(stream_hunting_engine::find_previous_result(L"H", {a, b}, out));
  EXPECT_EQ(out.name, L"untouched");
  EXPECT_TRUE(stream_hunting_engine::find_previous_result(L"h", {a, b}, out));
  EXPECT_EQ(out.name, L"first");
}

TEST(StreamHuntingEngine, CancelAfterTheFirstHuntLogsOnce) {
  logger();
  testing_support::ScopedCapture capture("saudit");
  stream_hunting_engine engine;
  auto first = std::make_shared<ScriptedHunt>(L"a", std::deque<std::int32_t>{matched});
  auto second = std::make_shared<ScriptedHunt>(L"b", std::deque<std::int32_t>{matched});
  engine.add_hunt(first);
  engine.add_hunt(second);
  int asked = 0;
  // The callback is asked before each hunt. The first answer is false (1 > 1), so a runs; the
  // second is true (2 > 1), so b is never called. What was found until then is still returned.
  const auto results = engine.match(kItem, {}, [&] { return ++asked > 1; });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].uuid, L"a");
  EXPECT_EQ(second->calls, 0);
  EXPECT_EQ(capture.sink().count("400 matching with stream hunting engine was canceled"), 1u);

  stream_hunting_engine empty;
  asked = 0;
  // This callback would cancel at once, but without hunts it is not asked at all.
  EXPECT_TRUE(empty.match(kItem, {}, [&] { return ++asked > 0; }).empty());
  EXPECT_EQ(asked, 0);
}

TEST(StreamHuntingEngine, AHuntsExceptionReachesTheCaller) {
  stream_hunting_engine engine;
  // Needs two verdicts: the first is spent in the call that throws at b, the second in the call
  // after it.
  engine.add_hunt(std::make_shared<ScriptedHunt>(L"a", std::deque<std::int32_t>{matched, matched}));
  engine.add_hunt(std::make_shared<ScriptedHunt>(L"b", std::deque<std::int32_t>{matched}));
  hunt_result foreign;
  foreign.uuid = L"b";
  // A record for b that carries a context of a, which makes b throw.
  foreign.match.context = std::make_shared<Context>(L"a", 1);
  EXPECT_THROW(engine.match(kItem, {foreign}), std::runtime_error);
  // The lock was released: the engine still works.
  engine.add_hunt(std::make_shared<ScriptedHunt>(L"c", std::deque<std::int32_t>{matched}));
  // All three match: a with its second verdict, b with the one it kept because it threw before
  // taking it, and c with its first.
  EXPECT_EQ(engine.match(kItem, {}).size(), 3u);
}

TEST(HuntMatch, MergeAppendsUnitesAndReplaces) {
  hunt_match target, source;
  target.state = partial_matched;
  target.list = {std::make_shared<Term>(1)};
  target.set = {L"x", L"y"};
  target.context = std::make_shared<Context>(L"h", 1);
  source.state = not_complete;
  source.list = {target.list[0], std::make_shared<Term>(2)};
  source.set = {L"y", L"z"};
  // Taken before the merge to show that the merge does not reach into the list of a copy.
  const hunt_match copy = target;
  target.merge(source);
  // The source's state and context replace the target's even when the state is not_complete and
  // the context is null.
  EXPECT_EQ(target.state, not_complete);
  EXPECT_EQ(TermIds(target), (std::vector<int>{1, 1, 2}));  // duplicates stay
  EXPECT_EQ(target.set, (std::set<std::wstring>{L"x", L"y", L"z"}));
  EXPECT_EQ(target.context, nullptr);
  EXPECT_EQ(TermIds(copy), (std::vector<int>{1}));
  EXPECT_STREQ(hunt_state_name(-1), "pre_matched");
  EXPECT_STREQ(hunt_state_name(3), "matched");
}

}  // namespace
}  // namespace system_audit::ioc
