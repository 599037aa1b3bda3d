// Seeks, index ranges, moves and updates against a table of cases written
// from the engine's rules, on a table with a primary index ("+id") and a
// descending secondary index ("-score").
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/esent/tests/jet_fixture.h"

namespace platform::esent::testing {
namespace {

struct Row {
  std::int32_t id;
  std::int32_t score;
  const char* name;
};

// In "-score" order (score descending, equal scores by id): 5, 4, 2, 3, 6, 1.
constexpr Row kRows[] = {{1, 10, "one"},  {2, 20, "two"},  {3, 20, "THREE"},
                         {4, 30, "four"}, {5, 40, "five"}, {6, 20, "six"}};

// Builds the table in one transaction and then inserts kRows outside it, one update each. No index
// is selected here: a test that sets none walks and seeks on the primary index, so its keys are
// ids, while a test on "score_idx" must select it first and makes its keys from scores.
class CursorTest : public JetTest {
 protected:
  void SetUp() override {
    JetTest::SetUp();
    CreateDatabase();
    ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
    ASSERT_EQ(JetCreateTableA(sesid_, dbid_, "scores", 1, 100, &table_), JET_errSuccess);
    id_ = AddColumn(table_, "id", JET_coltypLong, JET_bitColumnNotNULL);
    score_ = AddColumn(table_, "score", JET_coltypLong);
    name_ = AddColumn(table_, "name", JET_coltypLongText);
    ASSERT_EQ(CreateIndex(table_, "score_idx", 0, "-score"), JET_errSuccess);
    ASSERT_EQ(CreateIndex(table_, "id_idx", JET_bitIndexPrimary, "+id"), JET_errSuccess);
    ASSERT_EQ(CreateIndex(table_, "name_idx", 0, "+name"), JET_errSuccess);
    ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
    for (const Row& row : kRows) Insert(row);
  }

  // Works through the fixture's cursor without moving it, so tests can call it in the middle of a
  // walk. A failed ASSERT leaves only this function, and the calling test runs on.
  void Insert(const Row& row) {
    ASSERT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepInsert), JET_errSuccess);
    ASSERT_EQ(SetLong(table_, id_, row.id), JET_errSuccess);
    ASSERT_EQ(SetLong(table_, score_, row.score), JET_errSuccess);
    ASSERT_EQ(SetText(table_, name_, row.name), JET_errSuccess);
    ASSERT_EQ(JetUpdate(sesid_, table_, nullptr, 0, nullptr), JET_errSuccess);
  }

  // The id of the current record, 0 when there is none.
  std::int32_t CurrentId() {
    // Any result but success gives 0, a warning or a deleted record included. That works because
    // no row of kRows has id 0; a test that stores such a record has to read the column itself to
    // tell it from "none".
    std::int32_t value = 0;
    std::uint32_t size = 0;
    JET_ERR err = JetRetrieveColumn(sesid_, table_, id_, &value, sizeof value, &size, 0, nullptr);
    return err == JET_errSuccess ? value : 0;
  }

  JET_TABLEID table_ = 0;
  // The column ids belong to the table, not to the cursor, so tests use them with further cursors
  // and with another session on "scores" too.
  JET_COLUMNID id_ = 0, score_ = 0, name_ = 0;
};

// One seek and the walk after it. The moves run one after the other from wherever the previous one
// ended, also after a move that failed, so {{-1, 1}, {1, 0}} steps back to id 1 and then off the
// end again.
struct SeekCase {
  const char* index;
  JET_GRBIT grbit;
  std::int32_t key;
  JET_ERR result;
  std::int32_t landed;  // id of the record landed on, 0 for none
  // Moves after the seek: offset and the id expected (0: -1603).
  std::vector<std::pair<std::int32_t, std::int32_t>> moves;
};

// Comparisons follow index order, not value order. In "-score" the keys run 40, 30, 20, 20, 20,
// 10, so GE 25 lands on the first 20 (id 2) and LE 25 on 30 (id 4), both with the not-equal
// warning, while GT 20 finds score 10. Among equal keys EQ and GE take the first entry (id 2) and
// LE the last (id 6). A failed seek leaves the cursor between entries: after EQ 25, one step
// forward gives id 2 and one step back id 4.
const SeekCase kSeekCases[] = {
    // Descending secondary index.
    {"score_idx", JET_bitSeekEQ, 20, JET_errSuccess, 2, {{1, 3}, {1, 6}, {1, 1}}},
    {"score_idx",
     JET_bitSeekEQ | JET_bitSetIndexRange,
     20,
     JET_errSuccess,
     2,
     {{1, 3}, {1, 6}, {1, 0}}},
    {"score_idx", JET_bitSeekEQ, 25, JET_errRecordNotFound, 0, {{1, 2}}},
    {"score_idx", JET_bitSeekEQ, 25, JET_errRecordNotFound, 0, {{-1, 4}}},
    {"score_idx", JET_bitSeekGE, 20, JET_errSuccess, 2, {{-1, 4}}},
    {"score_idx", JET_bitSeekGE, 25, JET_wrnSeekNotEqual, 2, {}},
    {"score_idx", JET_bitSeekLE, 20, JET_errSuccess, 6, {{1, 1}, {1, 0}}},
    {"score_idx", JET_bitSeekLE, 25, JET_wrnSeekNotEqual, 4, {}},
    {"score_idx", JET_bitSeekGT, 20, JET_errSuccess, 1, {}},
    {"score_idx", JET_bitSeekLT, 20, JET_errSuccess, 4, {{-1, 5}, {-1, 0}}},
    // The range flag is ignored with anything but EQ: the plain seek, no range.
    {"score_idx", JET_bitSeekLT | JET_bitSetIndexRange, 20, JET_errSuccess, 4, {{1, 2}, {1, 3}}},
    {"score_idx", JET_bitSeekGT | JET_bitSetIndexRange, 30, JET_errSuccess, 2, {{1, 3}, {1, 6}}},
    {"score_idx", JET_bitSeekGT, 10, JET_errRecordNotFound, 0, {{-1, 1}}},
    {"score_idx", JET_bitSeekLT, 40, JET_errRecordNotFound, 0, {{1, 5}}},
    {"score_idx", JET_bitSeekGE, 5, JET_errRecordNotFound, 0, {{-1, 1}, {1, 0}}},
    {"score_idx", JET_bitSeekLE, 50, JET_errRecordNotFound, 0, {{1, 5}}},
    // Primary index, ascending.
    {"id_idx", JET_bitSeekEQ, 3, JET_errSuccess, 3, {{2, 5}, {-4, 1}, {-1, 0}}},
    {"id_idx", JET_bitSeekEQ | JET_bitSetIndexRange, 3, JET_errSuccess, 3, {{1, 0}}},
    {"id_idx", JET_bitSeekGE, 7, JET_errRecordNotFound, 0, {{-1, 6}}},
    {"id_idx", JET_bitSeekLE, 0, JET_errRecordNotFound, 0, {{1, 1}}},
    {"id_idx", JET_bitSeekGT, 3, JET_errSuccess, 4, {}},
    {"id_idx", JET_bitSeekLT, 3, JET_errSuccess, 2, {}},
    {"id_idx", JET_bitSeekLE, 6, JET_errSuccess, 6, {{1, 0}, {-1, 6}}},
};

// GoogleTest finds this overload by argument type and prints it for a failing case; without it the
// parameter would appear as raw bytes.
void PrintTo(const SeekCase& c, std::ostream* out) {
  *out << c.index << " grbit " << c.grbit << " key " << c.key;
}

class SeekTableTest : public CursorTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SeekTableTest, SeekThenMoveGivesTheListedRecords) {
  const SeekCase& c = GetParam();
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, c.index), JET_errSuccess);
  // The key is built for the index that is current at this moment, so the index has to be set
  // first.
  ASSERT_EQ(MakeLongKey(table_, c.key), JET_errSuccess);
  EXPECT_EQ(JetSeek(sesid_, table_, c.grbit), c.result);
  EXPECT_EQ(CurrentId(), c.landed);
  for (const auto& [offset, id] : c.moves) {
    JET_ERR err = JetMove(sesid_, table_, offset, 0);
    // An expected id of 0 stands for both outcomes at once: the move fails with
    // JET_errNoCurrentRecord and no record can be read afterwards.
    EXPECT_EQ(err, id == 0 ? JET_errNoCurrentRecord : JET_errSuccess) << "move " << offset;
    EXPECT_EQ(CurrentId(), id) << "move " << offset;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SeekTableTest, ::testing::ValuesIn(kSeekCases));

struct RangeCase {
  std::int32_t from;
  std::int32_t to;
  JET_GRBIT range_grbit;
  JET_ERR range_result;
  std::vector<std::int32_t> ids;  // records visited from the seek on
};

// Each case seeks GE `from` and then limits the walk at `to`. Without the inclusive flag the limit
// itself is left out, so 2..4 visits 2 and 3. The limit need not exist as a key: 6..100 visits id
// 6 and ends there. In 5..3 the cursor is already past the limit, so setting the range itself
// fails and nothing is visited.
const RangeCase kRangeCases[] = {
    {2, 4, JET_bitRangeInclusive | JET_bitRangeUpperLimit, JET_errSuccess, {2, 3, 4}},
    {2, 4, JET_bitRangeUpperLimit, JET_errSuccess, {2, 3}},
    {4, 4, JET_bitRangeInclusive | JET_bitRangeUpperLimit, JET_errSuccess, {4}},
    {5, 3, JET_bitRangeInclusive | JET_bitRangeUpperLimit, JET_errNoCurrentRecord, {}},
    {6, 100, JET_bitRangeInclusive | JET_bitRangeUpperLimit, JET_errSuccess, {6}},
};

void PrintTo(const RangeCase& c, std::ostream* out) {
  *out << c.from << ".." << c.to << " grbit " << c.range_grbit;
}

class RangeTableTest : public CursorTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeTableTest, RangeFromSeekVisitsTheListedRecords) {
  const RangeCase& c = GetParam();
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "id_idx"), JET_errSuccess);
  ASSERT_EQ(MakeLongKey(table_, c.from), JET_errSuccess);
  // JET warnings are positive and errors negative, so this also accepts a seek that lands on a
  // record with a different key.
  ASSERT_GE(JetSeek(sesid_, table_, JET_bitSeekGE), 0);
  // The seek used up the first key, so the limit needs one of its own, and it must be made after
  // the seek.
  ASSERT_EQ(MakeLongKey(table_, c.to), JET_errSuccess);
  ASSERT_EQ(JetSetIndexRange(sesid_, table_, c.range_grbit), c.range_result);
  if (c.range_result != JET_errSuccess) return;
  // The record found by the seek belongs to the range and is read before the first move; starting
  // with a move would lose it.
  std::vector<std::int32_t> visited{CurrentId()};
  while (JetMove(sesid_, table_, JET_MoveNext, 0) == JET_errSuccess) visited.push_back(CurrentId());
  EXPECT_EQ(visited, c.ids);
}

INSTANTIATE_TEST_SUITE_P(Cases, RangeTableTest, ::testing::ValuesIn(kRangeCases));

// The engine's rules for search keys, positions, ranges and prepared updates,
// as sequences of calls on "id_idx" (ids 1..6) with the code each gives.
enum class Op {
  kMakeKey,   // JetMakeKey(arg, JET_bitNewKey)
  kSeek,      // JetSeek(arg)
  kRange,     // JetSetIndexRange(arg)
  kMove,      // JetMove(arg)
  kGoto,      // JetGotoPosition({cbStruct = arg, 1 of 6})
  kPrepare,   // JetPrepareUpdate(arg)
  kSetId,     // JetSetColumn(id, arg)
  kSetScore,  // JetSetColumn(score, arg)
  kUpdate,    // JetUpdate
};

// A step of a rule script. `arg` is 64 bits wide so that one field can carry keys, signed offsets,
// flags and structure sizes; Run narrows it to what the call takes. `current` starts at -1 because
// 0 already means that no record is current.
struct Step {
  Op op;
  std::int64_t arg;
  JET_ERR result;
  std::int32_t current = -1;  // id of the current record afterwards; 0 none, -1 unchecked
};

// An empty `rows` means the six rows of kRows, so a script that leaves the table empty could not
// be described this way.
struct RuleCase {
  const char* name;
  std::vector<Step> steps;
  // The table afterwards in id order as (id, score); empty: unchanged.
  std::vector<std::pair<std::int32_t, std::int32_t>> rows;
};

constexpr JET_GRBIT kUpTo = JET_bitRangeInclusive | JET_bitRangeUpperLimit;

// A key serves one successful seek or range, a warning counting as success, while a seek that
// finds nothing leaves it usable: key 9 fails with GE and then finds id 6 with LE. An
// instant-duration range tests the limit and leaves no range behind: on id 3 with limit 5 it
// succeeds, and the moves still reach 4 and then 6. From id 6 the same limit fails, yet 6 stays
// current. A refused prepare or update keeps the prepared one with its columns, so score 99 is
// still written.
const RuleCase kRuleCases[] = {
    {"SeekUsesTheKeyUp",
     {{Op::kMakeKey, 3, JET_errSuccess},
      {Op::kSeek, JET_bitSeekEQ, JET_errSuccess, 3},
      {Op::kSeek, JET_bitSeekEQ, JET_errKeyNotMade, 3},
      {Op::kRange, kUpTo, JET_errKeyNotMade, 3},
      {Op::kMakeKey, 4, JET_errSuccess},
      {Op::kSeek, JET_bitSeekGE, JET_errSuccess, 4},
      {Op::kSeek, JET_bitSeekGE, JET_errKeyNotMade, 4},
      // A seek that finds nothing keeps the key for the next try.
      {Op::kMakeKey, 9, JET_errSuccess},
      {Op::kSeek, JET_bitSeekGE, JET_errRecordNotFound, 0},
      {Op::kSeek, JET_bitSeekLE, JET_wrnSeekNotEqual, 6},
      {Op::kSeek, JET_bitSeekLE, JET_errKeyNotMade, 6},
      {Op::kMakeKey, 2, JET_errSuccess},
      {Op::kSeek, JET_bitSeekEQ | JET_bitSetIndexRange, JET_errSuccess, 2},
      {Op::kSeek, JET_bitSeekEQ, JET_errKeyNotMade, 2}},
     {}},
    {"IndexRangeUsesTheKeyUp",
     {{Op::kMakeKey, 2, JET_errSuccess},
      {Op::kSeek, JET_bitSeekGE, JET_errSuccess, 2},
      {Op::kMakeKey, 4, JET_errSuccess},
      {Op::kRange, kUpTo, JET_errSuccess, 2},
      {Op::kRange, kUpTo, JET_errKeyNotMade, 2},
      {Op::kMove, JET_MoveNext, JET_errSuccess, 3},
      {Op::kMove, JET_MoveNext, JET_errSuccess, 4},
      {Op::kMove, JET_MoveNext, JET_errNoCurrentRecord, 0}},
     {}},
    {"GotoPositionChecksTheStructureSize",
     {{Op::kGoto, sizeof(JET_RECPOS) - 1, JET_errInvalidParameter},
      {Op::kGoto, 0, JET_errInvalidParameter},
      {Op::kGoto, sizeof(JET_RECPOS) + 4, JET_errInvalidParameter},
      {Op::kGoto, sizeof(JET_RECPOS), JET_errSuccess, 2}},
     {}},
    {"InstantDurationRangeOnlyChecks",
     {{Op::kMakeKey, 3, JET_errSuccess},
      {Op::kSeek, JET_bitSeekEQ | JET_bitSetIndexRange, JET_errSuccess, 3},
      {Op::kMakeKey, 5, JET_errSuccess},
      {Op::kRange, kUpTo | JET_bitRangeInstantDuration, JET_errSuccess, 3},
      // Neither the new limit nor the seek's range stays in effect.
      {Op::kMove, JET_MoveNext, JET_errSuccess, 4},
      {Op::kMove, 2, JET_errSuccess, 6},
      {Op::kMakeKey, 5, JET_errSuccess},
      {Op::kRange, kUpTo | JET_bitRangeInstantDuration, JET_errNoCurrentRecord, 6},
      {Op::kMakeKey, 7, JET_errSuccess},
      {Op::kRange, JET_bitRangeUpperLimit | JET_bitRangeInstantDuration, JET_errSuccess, 6},
      {Op::kMove, JET_MoveFirst, JET_errSuccess, 1}},
     {}},
    {"SecondPrepareKeepsTheFirst",
     {{Op::kMakeKey, 3, JET_errSuccess},
      {Op::kSeek, JET_bitSeekEQ, JET_errSuccess, 3},
      {Op::kPrepare, JET_prepReplace, JET_errSuccess},
      {Op::kSetScore, 99, JET_errSuccess},
      {Op::kPrepare, JET_prepInsert, JET_errAlreadyPrepared},
      {Op::kPrepare, JET_prepReplace, JET_errAlreadyPrepared},
      {Op::kUpdate, 0, JET_errSuccess, 3},
      {Op::kPrepare, JET_prepInsert, JET_errSuccess},
      {Op::kSetId, 7, JET_errSuccess},
      {Op::kPrepare, JET_prepInsert, JET_errAlreadyPrepared},
      {Op::kSetScore, 70, JET_errSuccess},
      {Op::kUpdate, 0, JET_errSuccess},
      {Op::kPrepare, JET_prepCancel, JET_errUpdateNotPrepared}},
     {{1, 10}, {2, 20}, {3, 99}, {4, 30}, {5, 40}, {6, 20}, {7, 70}}},
    {"ReplaceCannotChangeThePrimaryKey",
     {{Op::kMakeKey, 3, JET_errSuccess},
      {Op::kSeek, JET_bitSeekEQ, JET_errSuccess, 3},
      {Op::kPrepare, JET_prepReplace, JET_errSuccess},
      {Op::kSetId, 30, JET_errSuccess},
      {Op::kSetScore, 33, JET_errSuccess},
      {Op::kUpdate, 0, JET_errRecordPrimaryChanged, 3},
      // The update stays prepared: the same key again writes the other change.
      {Op::kSetId, 3, JET_errSuccess},
      {Op::kUpdate, 0, JET_errSuccess, 3},
      {Op::kPrepare, JET_prepReplace, JET_errSuccess},
      {Op::kSetId, 8, JET_errSuccess},
      {Op::kUpdate, 0, JET_errRecordPrimaryChanged},
      {Op::kPrepare, JET_prepCancel, JET_errSuccess}},
     {{1, 10}, {2, 20}, {3, 33}, {4, 30}, {5, 40}, {6, 20}}},
};

void PrintTo(const RuleCase& c, std::ostream* out) {
  *out << c.name;
}

class CursorRuleTest : public CursorTest, public ::testing::WithParamInterface<RuleCase> {
 protected:
  // Carries out one step and returns the engine's code unjudged, so that the test can compare
  // expected failures in the same way as successes.
  JET_ERR Run(const Step& step) {
    auto value = static_cast<std::int32_t>(step.arg);
    switch (step.op) {
      case Op::kMakeKey:
        return MakeLongKey(table_, value);
      case Op::kSeek:
        return JetSeek(sesid_, table_, static_cast<JET_GRBIT>(step.arg));
      case Op::kRange:
        return JetSetIndexRange(sesid_, table_, static_cast<JET_GRBIT>(step.arg));
      case Op::kMove:
        return JetMove(sesid_, table_, value, 0);
      case Op::kGoto: {
        // Asks for the place with 1 entry before it out of 6, which is the second entry, id 2. The
        // first member is the structure's size, and the script varies it to see wrong sizes
        // refused.
        JET_RECPOS position{static_cast<std::uint32_t>(step.arg), 1, 0, 6};
        return JetGotoPosition(sesid_, table_, &position);
      }
      case Op::kPrepare:
        return JetPrepareUpdate(sesid_, table_, static_cast<std::uint32_t>(step.arg));
      case Op::kSetId:
        return SetLong(table_, id_, value);
      case Op::kSetScore:
        return SetLong(table_, score_, value);
      case Op::kUpdate:
        return JetUpdate(sesid_, table_, nullptr, 0, nullptr);
    }
    // Reached only if `op` holds no listed enumerator, as each case above returns.
    return JET_errInvalidParameter;
  }
};

TEST_P(CursorRuleTest, CallsGiveTheEnginesCodes) {
  const RuleCase& c = GetParam();
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "id_idx"), JET_errSuccess);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    // A mismatch is recorded and the script goes on. Later steps build on earlier ones, so the
    // first step reported is the one to look at.
    EXPECT_EQ(Run(step), step.result) << "step " << i;
    if (step.current >= 0) {
      EXPECT_EQ(CurrentId(), step.current) << "step " << i;
    }
  }
  // What the table holds, read through a cursor of its own.
  JET_TABLEID reader = 0;
  // The script may have left a range, a prepared update or an odd position on table_. A newly
  // opened cursor has none of these, and without an index set it reads in id order, the order in
  // which `rows` is written.
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "scores", nullptr, 0, 0, &reader), JET_errSuccess);
  std::vector<std::pair<std::int32_t, std::int32_t>> rows;
  for (JET_ERR err = JetMove(sesid_, reader, JET_MoveFirst, 0); err == JET_errSuccess;
       err = JetMove(sesid_, reader, JET_MoveNext, 0)) {
    rows.emplace_back(RetrieveLong(reader, id_), RetrieveLong(reader, score_));
  }
  JetCloseTable(sesid_, reader);
  auto expected = c.rows;
  if (expected.empty()) {
    for (const Row& row : kRows) expected.emplace_back(row.id, row.score);
  }
  EXPECT_EQ(rows, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CursorRuleTest, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Stepping off an end puts the cursor just outside the index, not back on the record it left. From
// before the first entry, a move forward gives id 5 again rather than 4, and from after the last,
// a move back gives id 1. The final move of -2 counts entries from id 1: 6, then 3.
TEST_F(CursorTest, MovesStopAtBothEndsAndComeBack) {
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_idx"), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 5);
  EXPECT_EQ(JetMove(sesid_, table_, JET_MovePrevious, 0), JET_errNoCurrentRecord);
  EXPECT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 5);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveLast, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 1);
  EXPECT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errNoCurrentRecord);
  EXPECT_EQ(JetMove(sesid_, table_, JET_MovePrevious, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 1);
  EXPECT_EQ(JetMove(sesid_, table_, -2, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 3);
}

// The first walk must give the usual order inside a transaction. The second changes the index
// while it runs, and the later ones end a transaction with a scan half done, to see that the next
// walk starts anew.
TEST_F(CursorTest, MovesInsideATransactionSeeTheSameOrderAndTheSessionsWrites) {
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_idx"), JET_errSuccess);
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  std::vector<std::int32_t> order;
  for (JET_ERR err = JetMove(sesid_, table_, JET_MoveFirst, 0); err == JET_errSuccess;
       err = JetMove(sesid_, table_, JET_MoveNext, 0)) {
    order.push_back(CurrentId());
  }
  EXPECT_EQ(order, (std::vector<std::int32_t>{5, 4, 2, 3, 6, 1}));
  // Backwards, deleting every record the cursor passes with an even id, and
  // inserting one that sorts ahead of the cursor.
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveLast, 0), JET_errSuccess);
  order.clear();
  bool inserted = false;
  do {
    std::int32_t id = CurrentId();
    order.push_back(id);
    if (id % 2 == 0) {
      // Deleting leaves the cursor at the record's place, which is why the loop can simply move on
      // to the previous entry.
      ASSERT_EQ(JetDelete(sesid_, table_), JET_errSuccess);
    }
    // Done at the first stop, on id 1, when the walk still has the place of score 35 ahead of it.
    // The record must therefore turn up between 4 and 5, although it was written after the walk
    // began.
    if (!inserted) {
      Insert({7, 35, "seven"});  // between 30 (id 4) and 40 (id 5)
      inserted = true;
    }
  } while (JetMove(sesid_, table_, JET_MovePrevious, 0) == JET_errSuccess);
  EXPECT_EQ(order, (std::vector<std::int32_t>{1, 6, 3, 2, 4, 7, 5}));
  // Commit and rollback while a scan is open.
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  // The cursor stands on its third record here, so the transaction ends under an unfinished scan.
  // The deletes and the insert become permanent.
  EXPECT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  // This transaction wrote nothing, so rolling it back only tests ending a scan. The rows stay as
  // the commit left them: 5 (40), 7 (35), 3 (20), 1 (10).
  EXPECT_EQ(JetRollback(sesid_, 0), JET_errSuccess);
  order.clear();
  for (JET_ERR err = JetMove(sesid_, table_, JET_MoveFirst, 0); err == JET_errSuccess;
       err = JetMove(sesid_, table_, JET_MoveNext, 0)) {
    order.push_back(CurrentId());
  }
  EXPECT_EQ(order, (std::vector<std::int32_t>{5, 7, 3, 1}));
}

// Adds 300 rows with scores 0 to 6 so that a walk is far longer than the fixture's six rows. The
// forward walk is compared with one in a read-only transaction and with the reversed backward
// walk, which would show a record skipped or repeated in one of them.
TEST_F(CursorTest, LongWalksOutsideATransactionMissNothing) {
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  for (std::int32_t id = 100; id < 400; ++id) Insert({id, id % 7, "n"});
  ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_idx"), JET_errSuccess);
  // `first` is JET_MoveFirst or JET_MoveLast and sets the start; `step` is then repeated until a
  // move fails, so an index without entries gives an empty list.
  auto walk = [&](std::int32_t first, std::int32_t step) {
    std::vector<std::int32_t> ids;
    for (JET_ERR err = JetMove(sesid_, table_, first, 0); err == JET_errSuccess;
         err = JetMove(sesid_, table_, step, 0)) {
      ids.push_back(CurrentId());
    }
    return ids;
  };
  std::vector<std::int32_t> forward = walk(JET_MoveFirst, JET_MoveNext);
  std::vector<std::int32_t> backward = walk(JET_MoveLast, JET_MovePrevious);
  ASSERT_EQ(JetBeginTransaction2(sesid_, JET_bitTransactionReadOnly), JET_errSuccess);
  EXPECT_EQ(walk(JET_MoveFirst, JET_MoveNext), forward);
  ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
  // The comparisons alone would pass if each walk missed the same record. The count ties them to
  // the data: 300 new rows and the 6 of the fixture.
  ASSERT_EQ(forward.size(), 306u);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, forward);
  // Within a range: score 3 by id, then on past it with steps of two.
  std::int32_t score = 3;
  ASSERT_EQ(MakeLongKey(table_, score), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ | JET_bitSetIndexRange), JET_errSuccess);
  std::vector<std::int32_t> ranged{CurrentId()};
  while (JetMove(sesid_, table_, JET_MoveNext, 0) == JET_errSuccess) ranged.push_back(CurrentId());
  std::vector<std::int32_t> expected;
  // 101 is the first id from 100 on with id % 7 == 3, and each seventh id after it has the same
  // score, up to 395. Equal scores come in id order, so the range has to list them ascending
  // although the index descends by score.
  for (std::int32_t id = 101; id < 400; id += 7) expected.push_back(id);
  EXPECT_EQ(ranged, expected);
  // The ranged seek used its key up, so a new one is made. This seek sets no range and lands on
  // 101; one step gives 108, two more 122, and the last 129.
  ASSERT_EQ(MakeLongKey(table_, score), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, 2, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 122);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 129);
}

// The records a seek into its range brings along serve the walk after it
// only while the session writes nothing, in and out of a transaction.
TEST_F(CursorTest, AWalkFromASeekIntoItsRangeSeesTheSessionsWrites) {
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_idx"), JET_errSuccess);
  JET_TABLEID other = 0;
  // A second cursor of the same session does the writing, so table_ gets no direct sign that its
  // records changed. With no index set, `other` stays on the primary one.
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "scores", nullptr, 0, JET_bitTableUpdatable, &other),
            JET_errSuccess);
  // Rows from the first pass remain, so the second needs an id of its own: 7 goes in outside the
  // transaction, 8 inside.
  std::int32_t next_id = 7;
  for (bool in_transaction : {false, true}) {
    if (in_transaction) {
      ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
    }
    ASSERT_EQ(MakeLongKey(table_, 20), JET_errSuccess);
    ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ | JET_bitSetIndexRange), JET_errSuccess);
    std::vector<std::int32_t> ids{CurrentId()};
    // The insert comes after the seek and before the first move, when records fetched by the seek
    // would be out of date. Score 20 puts the new record at the end of the range, behind id 6.
    ASSERT_EQ(JetPrepareUpdate(sesid_, other, JET_prepInsert), JET_errSuccess);
    ASSERT_EQ(SetLong(other, id_, next_id), JET_errSuccess);
    ASSERT_EQ(SetLong(other, score_, 20), JET_errSuccess);
    ASSERT_EQ(JetUpdate(sesid_, other, nullptr, 0, nullptr), JET_errSuccess);
    while (JetMove(sesid_, table_, JET_MoveNext, 0) == JET_errSuccess) ids.push_back(CurrentId());
    // The second pass expects five ids, because the 7 of the first pass is still stored and its
    // own 8 follows it.
    std::vector<std::int32_t> expected{2, 3, 6, 7};
    if (in_transaction) expected.push_back(8);
    EXPECT_EQ(ids, expected) << in_transaction;
    ++next_id;
    if (in_transaction) {
      ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
    }
  }
  // A key with no entries leaves no range behind: a move walks the index.
  ASSERT_EQ(MakeLongKey(table_, 25), JET_errSuccess);
  // The scores step from 30 to 20, so 25 is missing. The seek fails but leaves the cursor between
  // the two, and the next move reaches id 2, which it could not if a range for 25 were in force.
  EXPECT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ | JET_bitSetIndexRange), JET_errRecordNotFound);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 2);
  JetCloseTable(sesid_, other);
}

// A range set, narrowed, widened or removed on the record a seek found limits
// the walk that follows alike in and outside a transaction (inside one the
// seek's running statement serves the walk, its rows checked against the
// range).
struct RangeStep {
  // `key` is a search key for seeks and ranges but an offset for moves, where `grbit` is unused
  // and written as 0. When a range is removed, `key` is unused too.
  enum Kind { kSeek, kRange, kMove } kind;
  JET_GRBIT grbit;   // of the seek or range
  std::int32_t key;  // of the seek or range; the offset of a move
  JET_ERR result;
  std::int32_t id;  // current record after the step, 0 for none
};

// Each walk starts with a seek, so it does not depend on where the previous one left the cursor.
struct RangeWalk {
  const char* name;
  const char* index;
  std::vector<RangeStep> steps;
};

TEST_F(CursorTest, RangesSetDuringAWalkLimitItAlikeInAndOutsideATransaction) {
  constexpr JET_GRBIT kUpper = JET_bitRangeUpperLimit | JET_bitRangeInclusive;
  using S = RangeStep;
  // In "narrowed" the cursor is on 2 when the limit drops from 5 to 3, so 3 is the last record. In
  // "widened" the limit is 2 and the cursor stands on it when it grows to 4, so the walk goes on
  // to 4. "removed" passes its old limit of 3. Without the upper-limit flag the key bounds a walk
  // backwards, as in 5, 4, 3. In the descending index, limit 20 admits the three equal scores and
  // stops before id 1.
  const RangeWalk walks[] = {
      {"upper limit",
       "id_idx",
       {{S::kSeek, JET_bitSeekGE, 2, JET_errSuccess, 2},
        {S::kRange, kUpper, 4, JET_errSuccess, 2},
        {S::kMove, 0, 1, JET_errSuccess, 3},
        {S::kMove, 0, 1, JET_errSuccess, 4},
        {S::kMove, 0, 1, JET_errNoCurrentRecord, 0}}},
      {"exclusive upper limit",
       "id_idx",
       {{S::kSeek, JET_bitSeekGE, 2, JET_errSuccess, 2},
        {S::kRange, JET_bitRangeUpperLimit, 4, JET_errSuccess, 2},
        {S::kMove, 0, 1, JET_errSuccess, 3},
        {S::kMove, 0, 1, JET_errNoCurrentRecord, 0}}},
      {"narrowed",
       "id_idx",
       {{S::kSeek, JET_bitSeekGE, 1, JET_errSuccess, 1},
        {S::kRange, kUpper, 5, JET_errSuccess, 1},
        {S::kMove, 0, 1, JET_errSuccess, 2},
        {S::kRange, kUpper, 3, JET_errSuccess, 2},
        {S::kMove, 0, 1, JET_errSuccess, 3},
        {S::kMove, 0, 1, JET_errNoCurrentRecord, 0}}},
      {"widened",
       "id_idx",
       {{S::kSeek, JET_bitSeekGE, 1, JET_errSuccess, 1},
        {S::kRange, kUpper, 2, JET_errSuccess, 1},
        {S::kMove, 0, 1, JET_errSuccess, 2},
        {S::kRange, kUpper, 4, JET_errSuccess, 2},
        {S::kMove, 0, 1, JET_errSuccess, 3},
        {S::kMove, 0, 1, JET_errSuccess, 4},
        {S::kMove, 0, 1, JET_errNoCurrentRecord, 0}}},
      {"removed",
       "id_idx",
       {{S::kSeek, JET_bitSeekGE, 2, JET_errSuccess, 2},
        {S::kRange, kUpper, 3, JET_errSuccess, 2},
        {S::kMove, 0, 1, JET_errSuccess, 3},
        {S::kRange, JET_bitRangeRemove, 0, JET_errSuccess, 3},
        {S::kMove, 0, 1, JET_errSuccess, 4}}},
      {"instant duration",
       "id_idx",
       {{S::kSeek, JET_bitSeekGE, 4, JET_errSuccess, 4},
        {S::kRange, kUpper | JET_bitRangeInstantDuration, 4, JET_errSuccess, 4},
        {S::kMove, 0, 1, JET_errSuccess, 5},
        {S::kMove, 0, 1, JET_errSuccess, 6},
        {S::kMove, 0, 1, JET_errNoCurrentRecord, 0}}},
      {"lower limit walking back",
       "id_idx",
       {{S::kSeek, JET_bitSeekLE, 5, JET_errSuccess, 5},
        {S::kRange, JET_bitRangeInclusive, 3, JET_errSuccess, 5},
        {S::kMove, 0, -1, JET_errSuccess, 4},
        {S::kMove, 0, -1, JET_errSuccess, 3},
        {S::kMove, 0, -1, JET_errNoCurrentRecord, 0}}},
      {"equal keys of a descending index",
       "score_idx",
       {{S::kSeek, JET_bitSeekEQ, 20, JET_errSuccess, 2},
        {S::kRange, kUpper, 20, JET_errSuccess, 2},
        {S::kMove, 0, 1, JET_errSuccess, 3},
        {S::kMove, 0, 1, JET_errSuccess, 6},
        {S::kMove, 0, 1, JET_errNoCurrentRecord, 0}}},
  };
  for (const RangeWalk& walk : walks) {
    // Both passes read the same rows, as the walks write nothing; the expected ids hold for
    // either, so a difference points at how the moves are served.
    for (bool in_transaction : {false, true}) {
      SCOPED_TRACE(std::string(walk.name) + (in_transaction ? ", in a transaction" : ""));
      ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, walk.index), JET_errSuccess);
      if (in_transaction) {
        ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
      }
      for (std::size_t i = 0; i < walk.steps.size(); ++i) {
        const RangeStep& step = walk.steps[i];
        JET_ERR err = JET_errSuccess;
        if (step.kind == S::kMove) {
          err = JetMove(sesid_, table_, step.key, 0);
        } else {
          // Removing a range takes no limit. A key made for it anyway would not belong to any step
          // of the table.
          if (step.kind == S::kSeek || !(step.grbit & JET_bitRangeRemove)) {
            ASSERT_EQ(MakeLongKey(table_, step.key), JET_errSuccess);
          }
          err = step.kind == S::kSeek ? JetSeek(sesid_, table_, step.grbit)
                                      : JetSetIndexRange(sesid_, table_, step.grbit);
        }
        EXPECT_EQ(err, step.result) << "step " << i;
        // Checked after failing steps as well: a move past the range must leave no current record,
        // not the last one inside it.
        EXPECT_EQ(CurrentId(), step.id) << "step " << i;
      }
      if (in_transaction) {
        ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
      }
    }
  }
}

// The cursor stands on id 4 with 2, 3, 6 and 1 ahead when another cursor of the session deletes 3,
// adds 7 with score 15 and renames 6. No transaction is open, so each change counts at once, and
// the walk must go on with 2, 6, 7, 1.
TEST_F(CursorTest, WalkOutsideATransactionSeesItsSessionsWritesAtOnce) {
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_idx"), JET_errSuccess);
  JET_TABLEID other = 0;
  // Opened without choosing an index, `other` uses the primary one. Its keys below are therefore
  // ids, while table_ walks by score.
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "scores", nullptr, 0, JET_bitTableUpdatable, &other),
            JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);  // 4; 2, 3, 6, 1 ahead
  EXPECT_EQ(CurrentId(), 4);
  // Through another cursor of the session: one record gone, one new, one changed.
  ASSERT_EQ(MakeLongKey(other, 3), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, other, JET_bitSeekEQ), JET_errSuccess);
  ASSERT_EQ(JetDelete(sesid_, other), JET_errSuccess);
  ASSERT_EQ(JetPrepareUpdate(sesid_, other, JET_prepInsert), JET_errSuccess);
  ASSERT_EQ(SetLong(other, id_, 7), JET_errSuccess);
  ASSERT_EQ(SetLong(other, score_, 15), JET_errSuccess);
  ASSERT_EQ(JetUpdate(sesid_, other, nullptr, 0, nullptr), JET_errSuccess);
  ASSERT_EQ(MakeLongKey(other, 6), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, other, JET_bitSeekEQ), JET_errSuccess);
  ASSERT_EQ(JetPrepareUpdate(sesid_, other, JET_prepReplace), JET_errSuccess);
  ASSERT_EQ(SetText(other, name_, "SIX"), JET_errSuccess);
  ASSERT_EQ(JetUpdate(sesid_, other, nullptr, 0, nullptr), JET_errSuccess);
  JetCloseTable(sesid_, other);
  std::vector<std::int32_t> rest;
  std::string six;
  while (JetMove(sesid_, table_, JET_MoveNext, 0) == JET_errSuccess) {
    rest.push_back(CurrentId());
    JET_ERR err = JET_errSuccess;
    // The name is read at the moment the walk stands on the record, because a stale copy would
    // show the right id with the old name.
    if (rest.back() == 6) six = Retrieve(table_, name_, &err).value_or("");
  }
  EXPECT_EQ(rest, (std::vector<std::int32_t>{2, 6, 7, 1}));
  EXPECT_EQ(six, "SIX");
}

// An uncommitted insert and delete by another session must stay invisible to this one, and both
// must appear in the first walk after the commit.
TEST_F(CursorTest, WalkOutsideATransactionNeverSeesAnotherSessionsOpenWork) {
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_idx"), JET_errSuccess);
  JET_SESID writer = 0;
  JET_TABLEID table = 0;
  ASSERT_EQ(BeginOtherSession("scores", JET_bitTableUpdatable, &writer, &table), JET_errSuccess);
  ASSERT_EQ(JetBeginTransaction(writer), JET_errSuccess);
  std::int32_t id = 8, score = 25;
  ASSERT_EQ(JetPrepareUpdate(writer, table, JET_prepInsert), JET_errSuccess);
  // The writer has its own session handle, which has to be passed with its table, so the calls are
  // written out here instead of going through SetLong.
  ASSERT_EQ(JetSetColumn(writer, table, id_, &id, 4, 0, nullptr), JET_errSuccess);
  ASSERT_EQ(JetSetColumn(writer, table, score_, &score, 4, 0, nullptr), JET_errSuccess);
  ASSERT_EQ(JetUpdate(writer, table, nullptr, 0, nullptr), JET_errSuccess);
  // The same variable now serves as the search key. This cursor uses the primary index, so the
  // record deleted is id 2.
  id = 2;
  ASSERT_EQ(JetMakeKey(writer, table, &id, 4, JET_bitNewKey), JET_errSuccess);
  ASSERT_EQ(JetSeek(writer, table, JET_bitSeekEQ), JET_errSuccess);
  ASSERT_EQ(JetDelete(writer, table), JET_errSuccess);
  auto walk = [&] {
    std::vector<std::int32_t> ids;
    for (JET_ERR err = JetMove(sesid_, table_, JET_MoveFirst, 0); err == JET_errSuccess;
         err = JetMove(sesid_, table_, JET_MoveNext, 0)) {
      ids.push_back(CurrentId());
    }
    return ids;
  };
  EXPECT_EQ(walk(), (std::vector<std::int32_t>{5, 4, 2, 3, 6, 1}));
  ASSERT_EQ(JetCommitTransaction(writer, 0), JET_errSuccess);
  // Id 8 with score 25 has its place between 30 (id 4) and 20, and id 2 is gone.
  EXPECT_EQ(walk(), (std::vector<std::int32_t>{5, 4, 8, 3, 6, 1}));
  JetEndSession(writer, 0);
}

// A cursor whose callers read only some of the columns reads only those once
// it has walked a while; a replace through it, and a column it left out read
// later from a record read ahead or from a running scan, still see every
// column as stored.
TEST_F(CursorTest, ColumnsLeftUnreadByAWalkAreStillThere) {
  // The defaulted comparison lets whole records be compared as vectors, so a single wrong column
  // fails the test.
  struct Stored {
    std::int32_t id;
    std::int32_t score;
    std::string name;
    bool operator==(const Stored&) const = default;
  };
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "inside a transaction" : "outside a transaction");
    JET_TABLEID cursor = 0;
    // A new cursor for each pass, so that what it learned about the columns in use does not carry
    // over from one pass to the next.
    ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "scores", nullptr, 0, JET_bitTableUpdatable, &cursor),
              JET_errSuccess);
    if (in_transaction) {
      ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
    }
    JET_ERR err = JET_errSuccess;
    // Walks that read the names only, far past the records a cursor learns from.
    for (int walk = 0; walk < 20; ++walk) {
      ASSERT_EQ(JetMove(sesid_, cursor, JET_MoveFirst, 0), JET_errSuccess);
      std::vector<std::string> names;
      do {
        names.push_back(Retrieve(cursor, name_, &err).value_or("?"));
      } while (JetMove(sesid_, cursor, JET_MoveNext, 0) == JET_errSuccess);
      ASSERT_EQ(names, (std::vector<std::string>{"one", "two", "THREE", "four", "five", "six"}));
    }
    // A replace keeps the columns the walks did not read.
    ASSERT_EQ(MakeLongKey(cursor, 4), JET_errSuccess);
    ASSERT_EQ(JetSeek(sesid_, cursor, JET_bitSeekEQ), JET_errSuccess);
    // Only the name is set below. The score of 30, which the walks never asked for, has to be
    // carried over from storage, or the update would lose it.
    ASSERT_EQ(JetPrepareUpdate(sesid_, cursor, JET_prepReplace), JET_errSuccess);
    EXPECT_EQ(RetrieveLong(cursor, score_), 30);
    ASSERT_EQ(SetText(cursor, name_, "FOUR"), JET_errSuccess);
    ASSERT_EQ(JetUpdate(sesid_, cursor, nullptr, 0, nullptr), JET_errSuccess);
    // A column left out, asked for on a record read with the others.
    ASSERT_EQ(JetMove(sesid_, cursor, JET_MoveFirst, 0), JET_errSuccess);
    ASSERT_EQ(JetMove(sesid_, cursor, JET_MoveNext, 0), JET_errSuccess);
    // The third record in id order, reached by moves after a long habit of reading names; its
    // score and id must come from the file, not appear as missing.
    ASSERT_EQ(JetMove(sesid_, cursor, JET_MoveNext, 0), JET_errSuccess);
    EXPECT_EQ(RetrieveLong(cursor, score_), 20);
    EXPECT_EQ(RetrieveLong(cursor, id_), 3);
    std::vector<Stored> stored;
    ASSERT_EQ(JetMove(sesid_, cursor, JET_MoveFirst, 0), JET_errSuccess);
    do {
      stored.push_back({RetrieveLong(cursor, id_), RetrieveLong(cursor, score_),
                        Retrieve(cursor, name_, &err).value_or("?")});
    } while (JetMove(sesid_, cursor, JET_MoveNext, 0) == JET_errSuccess);
    EXPECT_EQ(stored, (std::vector<Stored>{{1, 10, "one"},
                                           {2, 20, "two"},
                                           {3, 20, "THREE"},
                                           {4, 30, "FOUR"},
                                           {5, 40, "five"},
                                           {6, 20, "six"}}));
    // Each pass must start from the rows of kRows. Inside a transaction a rollback takes the new
    // name back; outside one the change is already stored, so a second replace writes "four"
    // again.
    if (in_transaction) {
      ASSERT_EQ(JetRollback(sesid_, 0), JET_errSuccess);
    } else {
      ASSERT_EQ(MakeLongKey(cursor, 4), JET_errSuccess);
      ASSERT_EQ(JetSeek(sesid_, cursor, JET_bitSeekEQ), JET_errSuccess);
      ASSERT_EQ(JetPrepareUpdate(sesid_, cursor, JET_prepReplace), JET_errSuccess);
      ASSERT_EQ(SetText(cursor, name_, "four"), JET_errSuccess);
      ASSERT_EQ(JetUpdate(sesid_, cursor, nullptr, 0, nullptr), JET_errSuccess);
    }
    ASSERT_EQ(JetCloseTable(sesid_, cursor), JET_errSuccess);
  }
}

// Two cursors of one session on the same index, moved by turns, the second one record ahead. If
// they shared a position or a running statement, each would skip what the other had just read.
TEST_F(CursorTest, TwoCursorsOfASessionWalkApart) {
  JET_TABLEID other = 0;
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "scores", nullptr, 0, 0, &other), JET_errSuccess);
  for (bool in_transaction : {true, false}) {
    if (in_transaction) {
      ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
    }
    ASSERT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errSuccess);
    ASSERT_EQ(JetMove(sesid_, other, JET_MoveFirst, 0), JET_errSuccess);
    ASSERT_EQ(JetMove(sesid_, other, JET_MoveNext, 0), JET_errSuccess);
    std::vector<std::int32_t> first, second;
    // Before the loop table_ stands on id 1 and `other` on id 2, so three steps each give 2, 3, 4
    // and 3, 4, 5.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
      first.push_back(CurrentId());
      ASSERT_EQ(JetMove(sesid_, other, JET_MoveNext, 0), JET_errSuccess);
      std::int32_t id = 0;
      ASSERT_EQ(JetRetrieveColumn(sesid_, other, id_, &id, 4, nullptr, 0, nullptr), JET_errSuccess);
      second.push_back(id);
    }
    EXPECT_EQ(first, (std::vector<std::int32_t>{2, 3, 4})) << in_transaction;
    EXPECT_EQ(second, (std::vector<std::int32_t>{3, 4, 5})) << in_transaction;
    if (in_transaction) {
      ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
    }
  }
  ASSERT_EQ(JetCloseTable(sesid_, other), JET_errSuccess);
  // The handle the last calls used is gone with its cursor.
  EXPECT_EQ(JetMove(sesid_, other, JET_MoveNext, 0), JET_errInvalidParameter);
  // A valid table handle with a session handle that does not own it is refused. The call after it
  // shows that the proper pair still works once the two wrong ones have failed.
  EXPECT_EQ(JetMove(sesid_ + 1, table_, JET_MoveFirst, 0), JET_errInvalidParameter);
  EXPECT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errSuccess);
}

// An open or an index change places the cursor on the first record of the
// index as it is when the cursor is next used, as the engine does.
TEST_F(CursorTest, TheFirstRecordIsTheOneFirstAtTheCursorsNextUse) {
  JET_TABLEID other = 0;
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "scores", nullptr, 0, 0, &other), JET_errSuccess);
  // Written after `other` was opened but before its first use. Id 0 comes before 1, so a cursor
  // that had settled on its first record at the open would report 1.
  Insert({0, 5, "zero"});
  // Starts at -1, as 0 is the id expected and would also be there if nothing had been written.
  std::int32_t id = -1;
  ASSERT_EQ(JetRetrieveColumn(sesid_, other, id_, &id, 4, nullptr, 0, nullptr), JET_errSuccess);
  EXPECT_EQ(id, 0);
  ASSERT_EQ(JetMove(sesid_, other, JET_MoveNext, 0), JET_errSuccess);
  ASSERT_EQ(JetRetrieveColumn(sesid_, other, id_, &id, 4, nullptr, 0, nullptr), JET_errSuccess);
  EXPECT_EQ(id, 1);

  ASSERT_EQ(JetSetCurrentIndexA(sesid_, other, "score_idx"), JET_errSuccess);
  Insert({7, 50, "seven"});
  // The index change left the cursor on the first entry, to be settled at this move. By then id 7
  // with score 50 leads, so one step gives id 5; had the place been fixed earlier, on 5, the step
  // would give 4.
  ASSERT_EQ(JetMove(sesid_, other, JET_MoveNext, 0), JET_errSuccess);
  ASSERT_EQ(JetRetrieveColumn(sesid_, other, id_, &id, 4, nullptr, 0, nullptr), JET_errSuccess);
  EXPECT_EQ(id, 5);  // the one after 7, the first by score

  // A table empty at its open: the record inserted through the cursor is its first.
  JET_TABLEID empty = 0;
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  ASSERT_EQ(JetCreateTableA(sesid_, dbid_, "later", 1, 100, &empty), JET_errSuccess);
  const JET_COLUMNID value = AddColumn(empty, "value", JET_coltypLong, 0);
  ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
  // The cursor that created the table is closed so that the one used below is opened on a table
  // with no records.
  ASSERT_EQ(JetCloseTable(sesid_, empty), JET_errSuccess);
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "later", nullptr, 0, 0, &empty), JET_errSuccess);
  ASSERT_EQ(JetPrepareUpdate(sesid_, empty, JET_prepInsert), JET_errSuccess);
  ASSERT_EQ(SetLong(empty, value, 42), JET_errSuccess);
  ASSERT_EQ(JetUpdate(sesid_, empty, nullptr, 0, nullptr), JET_errSuccess);
  // No seek or move comes before this read; the cursor's first record is simply the one just
  // inserted.
  EXPECT_EQ(RetrieveLong(empty, value), 42);
  ASSERT_EQ(JetCloseTable(sesid_, empty), JET_errSuccess);
  ASSERT_EQ(JetCloseTable(sesid_, other), JET_errSuccess);
}

// Inside a transaction a record can be read straight from the statement that is walking the index.
// The test ends that statement in different ways, by a range and by the commit, and expects the
// record's columns to stay readable.
TEST_F(CursorTest, CurrentRecordOutlivesTheScanItCameFrom) {
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_idx"), JET_errSuccess);
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);  // 4, "four"
  // A range ends the running statement; the record stays readable.
  ASSERT_EQ(MakeLongKey(table_, 20), JET_errSuccess);
  // The cursor is on score 30, ahead of the limit 20 in descending order, so the range is accepted
  // and the record stays current.
  ASSERT_EQ(JetSetIndexRange(sesid_, table_, JET_bitRangeInclusive | JET_bitRangeUpperLimit),
            JET_errSuccess);
  JET_ERR err = JET_errSuccess;
  EXPECT_EQ(Retrieve(table_, name_, &err), "four");
  EXPECT_EQ(RetrieveLong(table_, score_), 30);
  ASSERT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepReplace), JET_errSuccess);
  std::string copy(8, '\0');
  std::uint32_t size = 0;
  ASSERT_EQ(
      JetRetrieveColumn(sesid_, table_, name_, copy.data(), 8, &size, JET_bitRetrieveCopy, nullptr),
      JET_errSuccess);
  EXPECT_EQ(copy.substr(0, size), "four");
  ASSERT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepCancel), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 2);
  // A short buffer, read from the running statement.
  char two[2] = {};
  // On a short buffer the call fills what fits and reports the full length, here 3 for "two", so a
  // caller knows how much room to provide.
  EXPECT_EQ(JetRetrieveColumn(sesid_, table_, name_, two, 2, &size, 0, nullptr),
            JET_wrnBufferTruncated);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::string(two, 2), "tw");
  ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
  EXPECT_EQ(Retrieve(table_, name_, &err), "two");
}

// A deleted record can no longer be read, replaced or deleted again, but its place in the index
// still serves as the start for the next move. From the deleted id 3 the walk goes on to 6.
TEST_F(CursorTest, DeletedCurrentRecordKeepsItsPlace) {
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_idx"), JET_errSuccess);
  ASSERT_EQ(MakeLongKey(table_, 20), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);  // id 3
  ASSERT_EQ(JetDelete(sesid_, table_), JET_errSuccess);
  JET_ERR err = JET_errSuccess;
  Retrieve(table_, id_, &err);
  EXPECT_EQ(err, JET_errRecordDeleted);
  EXPECT_EQ(JetDelete(sesid_, table_), JET_errRecordDeleted);
  EXPECT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepReplace), JET_errRecordDeleted);
  EXPECT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 6);
  ASSERT_EQ(MakeLongKey(table_, 20), JET_errSuccess);
  // LE takes the last of the equal scores, id 6. After its deletion the step back gives 2, because
  // 3 was deleted before.
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekLE), JET_errSuccess);
  ASSERT_EQ(JetDelete(sesid_, table_), JET_errSuccess);  // id 6
  EXPECT_EQ(JetMove(sesid_, table_, JET_MovePrevious, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 2);
}

// A walk inside a transaction that deletes each record it lands on (both
// ways) lands on every record once, sees a record another cursor of the
// session writes ahead of it (also right after the record it just deleted), and the columns of each record it lands on;
// what it deleted is gone after the commit, and a rollback brings it back.
TEST_F(CursorTest, AWalkDeletingWhatItLandsOnSeesEveryRecordAndTheSessionsWrites) {
  // One walk over the six rows from either end, deleting each record it lands on, with an optional
  // insert on the way. `commit` decides whether the walk ends with the deletes kept or undone.
  struct Case {
    std::int32_t start;  // JET_MoveFirst or JET_MoveLast
    int insert_after;  // deletes before the other cursor's insert, -1 for none
    std::int32_t insert_score;  // of the inserted record, id 7
    bool commit;
    std::vector<std::int32_t> landed;
  };
  // "-score" order: 5 (40), 4 (30), 2, 3, 6 (20), 1 (10).
  const Case cases[] = {
      {JET_MoveFirst, -1, 0, true, {5, 4, 2, 3, 6, 1}},
      {JET_MoveFirst, 2, 25, true, {5, 4, 7, 2, 3, 6, 1}},  // right after the deleted one
      {JET_MoveFirst, 3, 15, true, {5, 4, 2, 3, 6, 7, 1}},
      {JET_MoveLast, -1, 0, false, {1, 6, 3, 2, 4, 5}},
      {JET_MoveLast, 1, 15, true, {1, 7, 6, 3, 2, 4, 5}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    JET_TABLEID other = 0;
    ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "scores", nullptr, 0, JET_bitTableUpdatable, &other),
              JET_errSuccess);
    ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
    ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_idx"), JET_errSuccess);
    std::vector<std::int32_t> landed;
    int deletes = 0;
    JET_ERR err = JetMove(sesid_, table_, c.start, 0);
    for (; err == JET_errSuccess;
         err = JetMove(sesid_, table_, c.start == JET_MoveFirst ? JET_MoveNext : JET_MovePrevious,
                       0)) {
      const std::int32_t id = CurrentId();
      landed.push_back(id);
      JET_ERR retrieved = JET_errSuccess;
      // The name is read before the delete, since afterwards the read would give
      // JET_errRecordDeleted.
      const auto name = Retrieve(table_, name_, &retrieved);
      const auto row = std::find_if(std::begin(kRows), std::end(kRows),
                                    [id](const Row& r) { return r.id == id; });
      // The inserted record is the one id missing from kRows, so an id not found there must carry
      // its name.
      EXPECT_EQ(name, row != std::end(kRows) ? row->name : "seven");
      ASSERT_EQ(JetDelete(sesid_, table_), JET_errSuccess);
      // The count is at least 1 here, so -1 never matches and such a case inserts nothing.
      if (++deletes == c.insert_after) {
        ASSERT_EQ(JetPrepareUpdate(sesid_, other, JET_prepInsert), JET_errSuccess);
        ASSERT_EQ(SetLong(other, id_, 7), JET_errSuccess);
        ASSERT_EQ(SetLong(other, score_, c.insert_score), JET_errSuccess);
        ASSERT_EQ(SetText(other, name_, "seven"), JET_errSuccess);
        ASSERT_EQ(JetUpdate(sesid_, other, nullptr, 0, nullptr), JET_errSuccess);
      }
    }
    EXPECT_EQ(err, JET_errNoCurrentRecord);
    EXPECT_EQ(landed, c.landed);
    JetCloseTable(sesid_, other);
    if (c.commit) {
      ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
      // The walk deleted all it landed on, the inserted record included, so the committed table is
      // empty. The rows are put back for the next case.
      EXPECT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errNoCurrentRecord);
      for (const Row& row : kRows) Insert(row);
    } else {
      // The rollback restores the six rows itself, so this branch inserts nothing and checks that
      // the walk order is the original one.
      ASSERT_EQ(JetRollback(sesid_, 0), JET_errSuccess);
      std::vector<std::int32_t> kept;
      for (err = JetMove(sesid_, table_, JET_MoveFirst, 0); err == JET_errSuccess;
           err = JetMove(sesid_, table_, JET_MoveNext, 0)) {
        kept.push_back(CurrentId());
      }
      EXPECT_EQ(kept, (std::vector<std::int32_t>{5, 4, 2, 3, 6, 1}));
    }
  }
}

// The deletion reaches table_ from outside: it stands on id 4 while another cursor removes that
// record. Reading, replacing and deleting must all notice, rather than work on a copy fetched by
// the earlier seek.
TEST_F(CursorTest, RecordDeletedThroughAnotherCursorGivesRecordDeleted) {
  JET_TABLEID other = 0;
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "scores", nullptr, 0, JET_bitTableUpdatable, &other),
            JET_errSuccess);
  ASSERT_EQ(MakeLongKey(table_, 4), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ), JET_errSuccess);
  ASSERT_EQ(MakeLongKey(other, 4), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, other, JET_bitSeekEQ), JET_errSuccess);
  ASSERT_EQ(JetDelete(sesid_, other), JET_errSuccess);
  JET_ERR err = JET_errSuccess;
  Retrieve(table_, id_, &err);
  EXPECT_EQ(err, JET_errRecordDeleted);
  EXPECT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepReplace), JET_errRecordDeleted);
  EXPECT_EQ(JetDelete(sesid_, table_), JET_errRecordDeleted);
  JetCloseTable(sesid_, other);
}

// The stored name is "THREE" and the key "three", so the seek succeeds only if case is ignored.
// The walk confirms it: by byte value the capitals would sort first, whereas here id 3 comes
// between "six" and "two".
TEST_F(CursorTest, TextIndexComparesWithoutCase) {
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "name_idx"), JET_errSuccess);
  std::string key = "three";
  ASSERT_EQ(JetMakeKey(sesid_, table_, key.data(), 5, JET_bitNewKey), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 3);
  // Alphabetical without case: five, four, one, six, THREE, two.
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errSuccess);
  std::vector<std::int32_t> order{CurrentId()};
  while (JetMove(sesid_, table_, JET_MoveNext, 0) == JET_errSuccess) order.push_back(CurrentId());
  EXPECT_EQ(order, (std::vector<std::int32_t>{5, 4, 1, 6, 3, 2}));
}

TEST_F(CursorTest, KeyOfFewerSegmentsMatchesEveryEntryWithThatStart) {
  JET_TABLEID table = 0;
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "scores", nullptr, 0, JET_bitTableUpdatable, &table),
            JET_errSuccess);
  // Index columns are separated by a zero byte, so the length 12 is given: 6 for "+score", 1 for
  // the zero and 5 for "-name". Without it the string would end after the first column.
  ASSERT_EQ(CreateIndex(table, "score_name_idx", 0, std::string("+score\0-name", 12)),
            JET_errSuccess);
  JetCloseTable(sesid_, table);
  // The cursor of the fixture learns of the new index when it is opened again.
  JetCloseTable(sesid_, table_);
  // Stored in table_ again, so that CurrentId and the other users of the fixture's handle work on
  // the new cursor.
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "scores", nullptr, 0, JET_bitTableUpdatable, &table_),
            JET_errSuccess);
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_name_idx"), JET_errSuccess);
  // Score 20 by name descending: two (2), THREE (3), six (6).
  ASSERT_EQ(MakeLongKey(table_, 20), JET_errSuccess);
  // The key holds the score alone and so equals each entry that starts with 20, whatever the name.
  // EQ takes the first of them and the range covers the rest; LE below takes the last, id 6.
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ | JET_bitSetIndexRange), JET_errSuccess);
  std::vector<std::int32_t> ids{CurrentId()};
  while (JetMove(sesid_, table_, JET_MoveNext, 0) == JET_errSuccess) ids.push_back(CurrentId());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{2, 3, 6}));
  ASSERT_EQ(MakeLongKey(table_, 20), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekLE), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 6);
  ASSERT_EQ(MakeLongKey(table_, 20), JET_errSuccess);
  std::string name = "three";
  // Without JET_bitNewKey the call adds a segment to the key begun above. Score 20 with "three"
  // now picks a single entry, again without regard to case.
  ASSERT_EQ(JetMakeKey(sesid_, table_, name.data(), 5, 0), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 3);
}

// Goes to 64 places spread over the index and averages the totals reported there. An engine that
// estimates would give varying totals; here each has to be 6.
TEST_F(CursorTest, PositionsAreExactSoTheEstimateIsTheCount) {
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_idx"), JET_errSuccess);
  std::uint64_t sum = 0;
  for (std::uint32_t i = 1; i <= 64; ++i) {
    // Built anew in each round, because JetGetRecordPosition writes its answer into the same
    // structure.
    JET_RECPOS pos{sizeof(JET_RECPOS), i, 0, 65};
    ASSERT_EQ(JetGotoPosition(sesid_, table_, &pos), JET_errSuccess);
    ASSERT_EQ(JetGetRecordPosition(sesid_, table_, &pos, sizeof pos), JET_errSuccess);
    sum += pos.centriesTotal;
  }
  EXPECT_EQ(sum / 64, 6u);
  // 3 entries before it out of 6 means the fourth entry. Reading the position back gives the same
  // two numbers.
  JET_RECPOS pos{sizeof(JET_RECPOS), 3, 0, 6};
  ASSERT_EQ(JetGotoPosition(sesid_, table_, &pos), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 3);  // fourth entry of 5, 4, 2, 3, 6, 1
  ASSERT_EQ(JetGetRecordPosition(sesid_, table_, &pos, sizeof pos), JET_errSuccess);
  EXPECT_EQ(pos.centriesLT, 3u);
  EXPECT_EQ(pos.centriesTotal, 6u);
}

TEST_F(CursorTest, UpdateCodes) {
  // No prepared update.
  EXPECT_EQ(JetUpdate(sesid_, table_, nullptr, 0, nullptr), JET_errUpdateNotPrepared);
  EXPECT_EQ(SetLong(table_, id_, 1), JET_errUpdateNotPrepared);
  // A duplicate primary key writes nothing and leaves the update prepared.
  ASSERT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepInsert), JET_errSuccess);
  // Id 3 is taken, so the update fails. Giving the same prepared record id 7 and updating again
  // works without a second prepare, which shows that the failure kept it.
  ASSERT_EQ(SetLong(table_, id_, 3), JET_errSuccess);
  EXPECT_EQ(JetUpdate(sesid_, table_, nullptr, 0, nullptr), JET_errKeyDuplicate);
  ASSERT_EQ(SetLong(table_, id_, 7), JET_errSuccess);
  EXPECT_EQ(JetUpdate(sesid_, table_, nullptr, 0, nullptr), JET_errSuccess);
  // Wrong length for a fixed column; NULL in a not-NULL column.
  ASSERT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepInsert), JET_errSuccess);
  std::int16_t small = 1;
  // Two bytes for a four-byte column are refused and leave the column unset. The update then fails
  // because "id" may not be NULL.
  EXPECT_EQ(JetSetColumn(sesid_, table_, id_, &small, sizeof small, 0, nullptr),
            JET_errInvalidBufferSize);
  EXPECT_EQ(JetUpdate(sesid_, table_, nullptr, 0, nullptr), JET_errNullInvalid);
  // The failed update is still prepared, so the first cancel succeeds and the second finds nothing
  // to cancel.
  EXPECT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepCancel), JET_errSuccess);
  EXPECT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepCancel), JET_errUpdateNotPrepared);
  // Replace without a current record.
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveLast, 0), JET_errSuccess);
  // Steps past the last record on purpose: replace and delete need a current record and must say
  // so.
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errNoCurrentRecord);
  EXPECT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepReplace), JET_errNoCurrentRecord);
  EXPECT_EQ(JetDelete(sesid_, table_), JET_errNoCurrentRecord);
  // An unknown seek combination.
  ASSERT_EQ(MakeLongKey(table_, 1), JET_errSuccess);
  // EQ and GE name two different comparisons, and a seek takes one.
  EXPECT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ | JET_bitSeekGE), JET_errInvalidGrbit);
}

// A replace that changes an indexed column moves the record within that index, and the cursor goes
// with it. Id 1 starts last with score 10 and ends first with 50, so the next record is id 5.
TEST_F(CursorTest, ReplaceMovesTheRecordInItsIndex) {
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table_, "score_idx"), JET_errSuccess);
  ASSERT_EQ(MakeLongKey(table_, 10), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ), JET_errSuccess);  // id 1
  ASSERT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepReplace), JET_errSuccess);
  ASSERT_EQ(SetLong(table_, score_, 50), JET_errSuccess);
  std::int32_t copy = 0;
  ASSERT_EQ(
      JetRetrieveColumn(sesid_, table_, score_, &copy, 4, nullptr, JET_bitRetrieveCopy, nullptr),
      JET_errSuccess);
  // Until the update, the new value shows only through JET_bitRetrieveCopy; a plain read still
  // gives the stored 10.
  EXPECT_EQ(copy, 50);
  EXPECT_EQ(RetrieveLong(table_, score_), 10);
  ASSERT_EQ(JetUpdate(sesid_, table_, nullptr, 0, nullptr), JET_errSuccess);
  EXPECT_EQ(RetrieveLong(table_, score_), 50);
  EXPECT_EQ(JetMove(sesid_, table_, JET_MoveNext, 0), JET_errSuccess);
  EXPECT_EQ(CurrentId(), 5);  // score 40 follows 50 in descending order
}

// A replace writes the new columns and keys whether it keeps the keys or not,
// inside a transaction or outside one: the index walk and the file (read
// again after a reopen) show the new values at their keys' places.
TEST_F(CursorTest, ReplacesKeepingOrChangingTheKeyAreInTheIndexAndTheFile) {
  // `new_key` 2 keeps the key, 0 moves the record to the front and 4 to the end. `walk` lists key
  // and value in index order after the replace.
  struct Case {
    bool in_transaction;
    std::int32_t new_key;  // of the record with key 2
    std::vector<std::pair<std::int32_t, std::string>> walk;
  };
  const Case cases[] = {
      {true, 2, {{1, "a"}, {2, "changed"}, {3, "c"}}},
      {false, 2, {{1, "a"}, {2, "changed"}, {3, "c"}}},
      {true, 0, {{0, "changed"}, {1, "a"}, {3, "c"}}},
      {false, 4, {{1, "a"}, {3, "c"}, {4, "changed"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string name = "notes" + std::to_string(n++);
    JET_TABLEID table = 0;
    ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
    ASSERT_EQ(JetCreateTableA(sesid_, dbid_, name.c_str(), 1, 100, &table), JET_errSuccess);
    const JET_COLUMNID key = AddColumn(table, "key", JET_coltypLong);
    const JET_COLUMNID value = AddColumn(table, "value", JET_coltypLongText);
    // Not a primary index, so a replace may change the key; on a primary one it would fail with
    // JET_errRecordPrimaryChanged.
    ASSERT_EQ(CreateIndex(table, "key_idx", 0, "+key"), JET_errSuccess);
    ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
    for (const auto& [k, v] : std::vector<std::pair<std::int32_t, std::string>>{
             {1, "a"}, {2, "b"}, {3, "c"}}) {
      ASSERT_EQ(JetPrepareUpdate(sesid_, table, JET_prepInsert), JET_errSuccess);
      ASSERT_EQ(SetLong(table, key, k), JET_errSuccess);
      ASSERT_EQ(SetText(table, value, v), JET_errSuccess);
      ASSERT_EQ(JetUpdate(sesid_, table, nullptr, 0, nullptr), JET_errSuccess);
    }
    if (c.in_transaction) {
      ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
    }
    ASSERT_EQ(JetSetCurrentIndexA(sesid_, table, "key_idx"), JET_errSuccess);
    ASSERT_EQ(MakeLongKey(table, 2), JET_errSuccess);
    ASSERT_EQ(JetSeek(sesid_, table, JET_bitSeekEQ), JET_errSuccess);
    ASSERT_EQ(JetPrepareUpdate(sesid_, table, JET_prepReplace), JET_errSuccess);
    // The key is set even when it stays 2, so a column set to its old value has to work like one
    // left alone, with the new text still written.
    ASSERT_EQ(SetLong(table, key, c.new_key), JET_errSuccess);
    ASSERT_EQ(SetText(table, value, "changed"), JET_errSuccess);
    ASSERT_EQ(JetUpdate(sesid_, table, nullptr, 0, nullptr), JET_errSuccess);
    if (c.in_transaction) {
      ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
    }
    // The first pass reads through the cursor that did the replace, the second after a reopen,
    // when the values can come only from the file.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "open" : "reopened");
      if (pass == 1) {
        ReopenTable(name.c_str(), &table);
        // The choice of index belongs to the cursor, so the new one needs it again; its keys would
        // otherwise not be made for "key_idx".
        ASSERT_EQ(JetSetCurrentIndexA(sesid_, table, "key_idx"), JET_errSuccess);
      }
      std::vector<std::pair<std::int32_t, std::string>> walk;
      JET_ERR err = JetMove(sesid_, table, JET_MoveFirst, 0);
      for (; err == JET_errSuccess; err = JetMove(sesid_, table, JET_MoveNext, 0)) {
        JET_ERR retrieved = JET_errSuccess;
        walk.emplace_back(RetrieveLong(table, key), Retrieve(table, value, &retrieved).value_or(""));
      }
      EXPECT_EQ(walk, c.walk);
      ASSERT_EQ(MakeLongKey(table, c.new_key), JET_errSuccess);
      ASSERT_EQ(JetSeek(sesid_, table, JET_bitSeekEQ), JET_errSuccess);
      JET_ERR retrieved = JET_errSuccess;
      EXPECT_EQ(Retrieve(table, value, &retrieved), "changed");
      // With a changed key, the entry under 2 must be gone. A replace that only added the new
      // entry would pass the seek above and fail here.
      if (c.new_key != 2) {
        ASSERT_EQ(MakeLongKey(table, 2), JET_errSuccess);
        EXPECT_EQ(JetSeek(sesid_, table, JET_bitSeekEQ), JET_errRecordNotFound);
      }
    }
    JetCloseTable(sesid_, table);
  }
}

TEST_F(CursorTest, RetrieveReportsNullAndTruncation) {
  ASSERT_EQ(JetPrepareUpdate(sesid_, table_, JET_prepInsert), JET_errSuccess);
  ASSERT_EQ(SetLong(table_, id_, 10), JET_errSuccess);
  ASSERT_EQ(SetText(table_, name_, ""), JET_errSuccess);  // 0 bytes on a tagged column is NULL
  ASSERT_EQ(JetUpdate(sesid_, table_, nullptr, 0, nullptr), JET_errSuccess);
  ASSERT_EQ(MakeLongKey(table_, 10), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ), JET_errSuccess);
  // Starts at 99 so that a size of 0 shows the call wrote it.
  std::uint32_t size = 99;
  EXPECT_EQ(JetRetrieveColumn(sesid_, table_, name_, nullptr, 0, &size, 0, nullptr),
            JET_wrnColumnNull);
  EXPECT_EQ(size, 0u);
  // The score was never set on this record, which must read as NULL just like the name set to no
  // bytes.
  EXPECT_EQ(JetRetrieveColumn(sesid_, table_, score_, nullptr, 0, &size, 0, nullptr),
            JET_wrnColumnNull);
  ASSERT_EQ(MakeLongKey(table_, 4), JET_errSuccess);
  ASSERT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ), JET_errSuccess);
  char buffer[2] = {};
  EXPECT_EQ(JetRetrieveColumn(sesid_, table_, name_, buffer, 2, &size, 0, nullptr),
            JET_wrnBufferTruncated);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(buffer, 2), "fo");
  // No column of the table has the id 999; the call must refuse it and not report NULL.
  EXPECT_EQ(JetRetrieveColumn(sesid_, table_, 999, buffer, 2, &size, 0, nullptr),
            JET_errColumnNotFound);
}

// Two separate locks on writing. A read-only cursor lets an insert be prepared and filled and
// refuses it at JetUpdate, while a delete has no such stages and is refused directly. In a
// read-only transaction even the fixture's writable cursor is refused, with a different code.
TEST_F(CursorTest, ReadOnlyTableAndTransactionRefuseWrites) {
  JET_TABLEID read_only = 0;
  ASSERT_EQ(JetOpenTableA(sesid_, dbid_, "scores", nullptr, 0, JET_bitTableReadOnly, &read_only),
            JET_errSuccess);
  ASSERT_EQ(JetPrepareUpdate(sesid_, read_only, JET_prepInsert), JET_errSuccess);
  ASSERT_EQ(SetLong(read_only, id_, 20), JET_errSuccess);
  EXPECT_EQ(JetUpdate(sesid_, read_only, nullptr, 0, nullptr), JET_errPermissionDenied);
  ASSERT_EQ(JetMove(sesid_, read_only, JET_MoveFirst, 0), JET_errSuccess);
  EXPECT_EQ(JetDelete(sesid_, read_only), JET_errPermissionDenied);
  JetCloseTable(sesid_, read_only);

  ASSERT_EQ(JetBeginTransaction2(sesid_, JET_bitTransactionReadOnly), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table_, JET_MoveFirst, 0), JET_errSuccess);
  EXPECT_EQ(JetDelete(sesid_, table_), JET_errTransReadOnly);
  EXPECT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
}

// Id 7 is written at the outer level and id 8 at the inner one. Rolling back the inner level takes
// away 8 alone, and the outer commit makes 7 permanent.
TEST_F(CursorTest, NestedRollbackUndoesOnlyTheInnerLevel) {
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  Insert({7, 70, "seven"});
  ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
  Insert({8, 80, "eight"});
  ASSERT_EQ(JetRollback(sesid_, 0), JET_errSuccess);
  ASSERT_EQ(JetCommitTransaction(sesid_, JET_bitCommitLazyFlush), JET_errSuccess);
  // Both levels are closed by now, so there is nothing left to roll back. A success here would
  // mean that the inner rollback or the commit had not ended its level.
  EXPECT_EQ(JetRollback(sesid_, 0), JET_errNotInTransaction);
  ASSERT_EQ(MakeLongKey(table_, 7), JET_errSuccess);
  EXPECT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ), JET_errSuccess);
  ASSERT_EQ(MakeLongKey(table_, 8), JET_errSuccess);
  EXPECT_EQ(JetSeek(sesid_, table_, JET_bitSeekEQ), JET_errRecordNotFound);
}

// The two inserts take 1 and 2, and the record with 2 is then deleted. A counter derived from the
// highest stored id would hand out 2 again after the reopen; the expected 3 shows that the file
// remembers more than its records.
TEST_F(JetTest, AutoincrementIsNeverReused) {
  CreateDatabase();
  JET_TABLEID table = 0;
  ASSERT_EQ(JetCreateTableA(sesid_, dbid_, "queue", 1, 100, &table), JET_errSuccess);
  JET_COLUMNID id = AddColumn(table, "id", JET_coltypCurrency, JET_bitColumnAutoincrement);
  JET_COLUMNID data = AddColumn(table, "data", JET_coltypLongBinary);
  ASSERT_EQ(CreateIndex(table, "id_idx", JET_bitIndexPrimary, "+id"), JET_errSuccess);
  // The id is never set, so its value comes from the autoincrement counter.
  auto insert = [&] {
    ASSERT_EQ(JetPrepareUpdate(sesid_, table, JET_prepInsert), JET_errSuccess);
    ASSERT_EQ(JetSetColumn(sesid_, table, data, "x", 1, 0, nullptr), JET_errSuccess);
    ASSERT_EQ(JetUpdate(sesid_, table, nullptr, 0, nullptr), JET_errSuccess);
  };
  insert();
  insert();
  // A cancelled insert uses its value up.
  ASSERT_EQ(JetPrepareUpdate(sesid_, table, JET_prepInsert), JET_errSuccess);
  ASSERT_EQ(JetPrepareUpdate(sesid_, table, JET_prepCancel), JET_errSuccess);
  ASSERT_EQ(JetMove(sesid_, table, JET_MoveLast, 0), JET_errSuccess);
  ASSERT_EQ(JetDelete(sesid_, table), JET_errSuccess);
  // Reopen the database so the counter comes from the file.
  ReopenTable("queue", &table);
  insert();
  ASSERT_EQ(JetMove(sesid_, table, JET_MoveLast, 0), JET_errSuccess);
  std::int64_t value = 0;
  ASSERT_EQ(JetRetrieveColumn(sesid_, table, id, &value, 8, nullptr, 0, nullptr), JET_errSuccess);
  EXPECT_EQ(value, 3);
}

// The counter's value after a reopen (which forgets everything but the file,
// as a crash does), after a script of writes on a table whose autoincrement
// column leads an index or not: i inserts, l and f delete the last and the
// first record, z sets the last record's value to 0, b, c and r begin,
// commit and roll back.
struct CounterCase {
  // `next` is the value the first insert after the reopen must get. `script` holds one letter per
  // call, and a transaction it begins it also ends, so none is open at the reopen.
  const char* name;
  JET_COLTYP type;
  const char* key;  // of the index on the counter's column; "+data" leaves it out
  JET_GRBIT grbit;
  const char* script;
  std::int64_t next;
};

// In "iiblrl" the rollback brings 2 back before it is deleted for good, and 2 must still not
// return, so 3 follows. In "iilbiir" the values 3 and 4 went to inserts that were rolled back, so
// 3 is free again. "iiiz" overwrites the highest value, 3, with 0, after which no record shows
// that 3 was used, yet 4 is due.
constexpr CounterCase kCounterCases[] = {
    {"InsertsOnly", JET_coltypCurrency, "+id", JET_bitIndexPrimary, "iii", 4},
    {"HighestDeleted", JET_coltypCurrency, "+id", JET_bitIndexPrimary, "iiil", 4},
    {"AllDeletedOldestFirst", JET_coltypCurrency, "+id", JET_bitIndexPrimary, "iiifff", 4},
    {"AllDeletedInOneTransaction", JET_coltypCurrency, "+id", JET_bitIndexPrimary, "iiibfffc", 4},
    {"RolledBackDeleteThenDeleted", JET_coltypCurrency, "+id", JET_bitIndexPrimary, "iiblrl", 3},
    // Values of rolled-back inserts are used again, as before a crash.
    {"RolledBackInsertsAfterADelete", JET_coltypCurrency, "+id", JET_bitIndexPrimary, "iilbiir",
     3},
    {"LongColumn", JET_coltypLong, "+id", JET_bitIndexPrimary, "iiil", 4},
    {"DescendingIndex", JET_coltypLong, "-id", 0, "iiil", 4},
    {"DescendingIndexInsertsOnly", JET_coltypLong, "-id", 0, "iii", 4},
    {"HighestValueReplaced", JET_coltypLong, "-id", 0, "iiiz", 4},
    {"NoIndexOnTheColumn", JET_coltypCurrency, "+data", 0, "iiil", 4},
};

class CounterTest : public JetTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(CounterTest, ReopenedCounterGoesOnPastEveryValueUsed) {
  const CounterCase& c = GetParam();
  CreateDatabase();
  JET_TABLEID table = 0;
  ASSERT_EQ(JetCreateTableA(sesid_, dbid_, "queue", 1, 100, &table), JET_errSuccess);
  JET_COLUMNID id = AddColumn(table, "id", c.type, JET_bitColumnAutoincrement);
  JET_COLUMNID data = AddColumn(table, "data", JET_coltypLongBinary);
  ASSERT_EQ(CreateIndex(table, "idx", c.grbit, c.key), JET_errSuccess);
  // The column is set and read with its exact width, as a fixed column refuses other lengths.
  const std::uint32_t size = c.type == JET_coltypLong ? 4 : 8;
  auto insert = [&] {
    ASSERT_EQ(JetPrepareUpdate(sesid_, table, JET_prepInsert), JET_errSuccess);
    ASSERT_EQ(JetSetColumn(sesid_, table, data, "x", 1, 0, nullptr), JET_errSuccess);
    ASSERT_EQ(JetUpdate(sesid_, table, nullptr, 0, nullptr), JET_errSuccess);
  };
  // Rows in insertion order: the clustered order, or the id's ascending one.
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table, nullptr), JET_errSuccess);
  for (const char* op = c.script; *op; ++op) {
    switch (*op) {
      case 'i':
        insert();
        break;
      case 'l':
      case 'f':
        ASSERT_EQ(JetMove(sesid_, table, *op == 'l' ? JET_MoveLast : JET_MoveFirst, 0),
                  JET_errSuccess);
        ASSERT_EQ(JetDelete(sesid_, table), JET_errSuccess);
        break;
      // Changes the counter's own column, which a primary index on it would forbid; the script
      // that uses this letter has a secondary index.
      case 'z': {
        const std::int64_t zero = 0;
        ASSERT_EQ(JetMove(sesid_, table, JET_MoveLast, 0), JET_errSuccess);
        ASSERT_EQ(JetPrepareUpdate(sesid_, table, JET_prepReplace), JET_errSuccess);
        ASSERT_EQ(JetSetColumn(sesid_, table, id, &zero, size, 0, nullptr), JET_errSuccess);
        ASSERT_EQ(JetUpdate(sesid_, table, nullptr, 0, nullptr), JET_errSuccess);
        break;
      }
      case 'b':
        ASSERT_EQ(JetBeginTransaction(sesid_), JET_errSuccess);
        break;
      case 'c':
        ASSERT_EQ(JetCommitTransaction(sesid_, 0), JET_errSuccess);
        break;
      case 'r':
        ASSERT_EQ(JetRollback(sesid_, 0), JET_errSuccess);
        break;
    }
  }
  ReopenTable("queue", &table);
  // The reopened cursor needs the same order as before, so that the move to the last record finds
  // the one just inserted.
  ASSERT_EQ(JetSetCurrentIndexA(sesid_, table, nullptr), JET_errSuccess);
  insert();
  ASSERT_EQ(JetMove(sesid_, table, JET_MoveLast, 0), JET_errSuccess);
  // Starts at zero because a Long column fills only four of the eight bytes.
  std::int64_t value = 0;
  ASSERT_EQ(JetRetrieveColumn(sesid_, table, id, &value, size, nullptr, 0, nullptr),
            JET_errSuccess);
  EXPECT_EQ(value, c.next);
}

// GoogleTest builds test names from the returned string, so the names in the case table must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CounterTest, ::testing::ValuesIn(kCounterCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::esent::testing
