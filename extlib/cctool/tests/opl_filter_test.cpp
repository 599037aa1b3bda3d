/*
 * Follows filter text to SQL and rows: filter_parser turns it into postfix token stacks, builder
 * turns a stack into a condition or an order, and apply_filter puts both on a query. The first two
 * tests drive parser and builder alone; the OplFilter tests run whole filters against fixed rows
 * in a new store. Parameter names carry a changing suffix, so expected SQL is compared with the
 * suffixes masked. The refusal tests also check that a failed filter leaves the query as it was.
 */
#include "extlib/cctool/include/cctool/opl/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extlib/cctool/tests/opl_test_schema.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"

namespace cctool::opl {
namespace {

using opl_test::store_schema;
using opl_test::stored_object;

// Records what a condition binds, as "name=i:value" or "name=s:value", with
// the parameter suffixes replaced by "#".
struct recorder : value_link<std::int64_t, std::wstring> {
  // The bound name comes without the colon that marks a parameter in SQL text, so one is added for
  // the masking and cut off again by substr(1).
  void value(const std::string& name, std::int64_t& v) override {
    bound.push_back(Normalize(":" + name).substr(1) + "=i:" + std::to_string(v));
  }
  // The letter in the record tells which overload ran: size like i'5' records s:5, because "like"
  // binds text even for an integer tag.
  void value(const std::string& name, std::wstring& v) override {
    bound.push_back(Normalize(":" + name).substr(1) + "=s:" + platform::WideToUtf8(v));
  }
  static std::string Normalize(const std::string& sql) { return opl_test::mask_suffixes(sql); }
  std::vector<std::string> bound;
};

std::vector<std::string> Texts(const token_stack& stack) {
  std::vector<std::string> texts;
  for (token t : stack) texts.push_back(platform::WideToUtf8(std::wstring(t)));
  return texts;
}

// A comparison is pushed as field, value, type tag, operator, and a connective follows both its
// operands. "and" binds tighter than "or", so the name and level comparisons are joined first and
// "or" comes last.
TEST(OplFilterParser, PushesTheExampleInPostfixOrder) {
  const std::wstring text =
      L"(status == i'105' or name like s'%a%' and level >= i'2') {time, desc}";
  filter_parser parser(text);
  token_stack condition, order;
  const parse_result c = parser.condition_part(0, condition);
  ASSERT_TRUE(c.success);
  // The condition ends right behind its ")", at the blank before "{", so order_part must skip that
  // blank itself. matched equals the position because parsing began at 0.
  EXPECT_EQ(c.position, text.find(L'{') - 1);
  EXPECT_EQ(c.matched, static_cast<std::ptrdiff_t>(c.position));
  EXPECT_EQ(Texts(condition),
            (std::vector<std::string>{"status", "105", "i", "==", "name", "%a%", "s", "like",
                                      "level", "2", "i", ">=", "and", "or"}));
  const parse_result o = parser.order_part(c.position, order);
  ASSERT_TRUE(o.success);
  EXPECT_EQ(o.position, text.size());
  EXPECT_EQ(Texts(order), (std::vector<std::string>{"time", "desc"}));

  token_stack tags;
  filter_parser upper(L"(x LIKE S'a' AND y >= I'1')");
  ASSERT_TRUE(upper.condition_part(0, tags).success);
  EXPECT_EQ(Texts(tags),
            (std::vector<std::string>{"x", "a", "s", "like", "y", "1", "i", ">=", "and"}))
      << "keywords and tags in any case, pushed in lower case";
}

// The builder reads a stack from the back. For "==" it needs the type tag, then the value, then
// the left operand, so the three "==" cases fail one step later each time: {"i", "=="} has its tag
// but no value.
TEST(OplFilterBuilder, ReportsIncompleteStacks) {
  const struct {
    std::vector<token> stack;
    bool order;
    const char* error;
  } cases[] = {
      {{L"and"}, false, "corrupt stack: could not read a boolean function"},
      {{L"=="}, false, "corrupt stack: could not read a type of the right operand"},
      {{L"i", L"=="}, false, "corrupt stack: could not read a value of the right operand"},
      {{L"1", L"i", L"=="}, false, "corrupt stack: could not read a value of the left operand"},
      {{L"desc"}, true, "corrupt stack: could not read a field name"},
  };
  for (const auto& c : cases) {
    token_stack stack = c.stack;
    builder b(stack, opl_test::objects());
    try {
      if (c.order) {
        b.build_order();
      } else {
        b.build_condition();
      }
      ADD_FAILURE() << c.error;
    } catch (const opl_error<opl_runtime_error_type>& e) {
      EXPECT_EQ(e.description(), c.error);
      EXPECT_STREQ(e.context()->file(), "opl/builder");
    }
  }
  // An empty stack is no error, unlike an incomplete one: it gives a null condition and no order.
  token_stack empty;
  EXPECT_EQ(builder(empty, opl_test::objects()).build_condition(), nullptr);
  EXPECT_FALSE(builder(empty, opl_test::objects()).build_order().has_value());
}

class OplFilter : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\Db"), ERROR_SUCCESS);
    db_ = std::make_unique<database>(
        dblite::connection(std::wstring(L"C:\\Db\\store.db"),
                           dblite::open_readwrite | dblite::open_create, dblite::sync_off));
    store_schema::create(*db_);
    // Row ids follow this order from 1, so a.exe is 1 and note is 6. The expected row lists depend
    // on it; moving or changing a row changes them.
    const struct {
      const wchar_t* name;
      std::int32_t virtype, level, status, sent;
      std::int64_t time;
      std::uint32_t size;
    } rows[] = {
        {L"a.exe", 1, 2, 105, 3, 5, 10}, {L"B.EXE", 0, 2, 4, 3, 3, 15},
        {L"it's", 1, 1, 4, 0, 1, 20},    {L"a\\b", 0, 3, 106, 0, 9, 25},
        {L"", 0, 2, 105, 1, 7, 12},      {L"note", 0, 0, 4, 3, 2, 5},
    };
    int n = 0;
    for (const auto& r : rows) {
      stored_object o;
      o.uuid = L"{" + std::to_wstring(++n) + L"}";
      o.name = r.name;
      o.virtype = r.virtype;
      o.level = r.level;
      o.status = r.status;
      o.sent = r.sent;
      o.time = r.time;
      o.size = r.size;
      db_->insert(o);
    }
  }
  void TearDown() override {
    // Closes the database while the host root that holds its file is still set up.
    db_.reset();
    HostRootTest::TearDown();
  }
  static std::vector<std::int64_t> Ids(const query<stored_object>& q) {
    std::vector<std::int64_t> ids;
    for (auto c = q.snapshot_ids(); !c.eof(); c.next()) ids.push_back(c.current_id());
    return ids;
  }
  std::unique_ptr<database> db_;
};

TEST_F(OplFilter, FiltersGiveTheirConditionsOrdersValuesAndRows) {
  const struct {
    const wchar_t* filter;
    // Brackets show the grouping. virtype 1 gives rows 1 and 3, level 2 with sent 3 gives 1 and 2,
    // together 1, 2, 3. With the "or" bracketed first, rows 1, 2, 3, 5 remain, and sent 3 cuts
    // them to 1 and 2.
    const char* condition;
    // Integers are read leniently: i' 12abc' gives 12, i'abc' gives 0, and a number too large
    // stops at the 64-bit maximum, which no size exceeds.
    std::vector<std::string> bound;
    // The row id is a second key in the same direction, so rows with equal values still come in
    // one fixed order.
    const char* order;
    // Listed in the order returned. In the example filter, status selects rows 1 and 5, name with
    // level selects 1 and 4; their times 5, 7 and 9 for rows 1, 5 and 4 give 4, 5, 1 descending.
    std::vector<std::int64_t> rows;
  } cases[] = {
      {L"", "", {}, "", {1, 2, 3, 4, 5, 6}},
      {L"{name, asc}",
       "",
       {},
       "order by name collate nocase asc , rowid  asc ",
       {5, 1, 4, 2, 3, 6}},
      {L"{name, DOWN}",
       "",
       {},
       "order by name collate nocase desc , rowid  desc ",
       {6, 3, 2, 4, 1, 5}},
      {L"{name, up}", "", {}, "order by name collate nocase asc , rowid  asc ", {5, 1, 4, 2, 3, 6}},
      {L"(status == i'105')", "status=:status_#", {"status_#=i:105"}, "", {1, 5}},
      {L"(ROWID > i'4')", "rowid>:rowid_#", {"rowid_#=i:4"}, "", {5, 6}},
      {L"(virtype == i'1' or level == i'2' and sent == i'3')",
       "(virtype=:virtype_#) or ((level=:level_#) and (sent=:sent_#))",
       {"virtype_#=i:1", "level_#=i:2", "sent_#=i:3"},
       "",
       {1, 2, 3}},
      {L"((virtype == i'1' or level == i'2') and sent == i'3')",
       "((virtype=:virtype_#) or (level=:level_#)) and (sent=:sent_#)",
       {"virtype_#=i:1", "level_#=i:2", "sent_#=i:3"},
       "",
       {1, 2}},
      {L"(name == s'it\\'s')", "name=:name_#", {"name_#=s:it's"}, "", {3}},
      {L"(name == s'a\\\\b')", "name=:name_#", {"name_#=s:a\\b"}, "", {4}},
      {L"(name == s'')", "name=:name_#", {"name_#=s:"}, "", {5}},
      {L"(size >= I'10' AND size <= i'20')",
       "(size>=:size_#) and (size<=:size_#)",
       {"size_#=i:10", "size_#=i:20"},
       "",
       {1, 2, 3, 5}},
      {L"(size > i' 12abc')", "size>:size_#", {"size_#=i:12"}, "", {2, 3, 4}},
      {L"(size > i'abc')", "size>:size_#", {"size_#=i:0"}, "", {1, 2, 3, 4, 5, 6}},
      {L"(size > i'99999999999999999999')",
       "size>:size_#",
       {"size_#=i:9223372036854775807"},
       "",
       {}},
      {L"(name like s'%.exe')", "name like :name_#", {"name_#=s:%.exe"}, "", {1, 2}},
      {L"(size like i'5')", "size like :size_#", {"size_#=s:5"}, "", {6}},
      {L"(time > i'1' and time < i'9')",
       "(time>:time_#) and (time<:time_#)",
       {"time_#=i:1", "time_#=i:9"},
       "",
       {1, 2, 5, 6}},
      {L"(status != i'4' and name <= s'a.exe')",
       "(status!=:status_#) and (name<=:name_#)",
       {"status_#=i:4", "name_#=s:a.exe"},
       "",
       {1, 5}},
      {L"(status == i'105' or name like s'%a%' and level >= i'2') {time, desc}",
       "(status=:status_#) or ((name like :name_#) and (level>=:level_#))",
       {"status_#=i:105", "name_#=s:%a%", "level_#=i:2"},
       "order by time collate nocase desc , rowid  desc ",
       {4, 5, 1}},
      {L" \t( status==i'105' )\n{ time ,asc } ",
       "status=:status_#",
       {"status_#=i:105"},
       "order by time collate nocase asc , rowid  asc ",
       {1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.filter));
    auto q = db_->query<stored_object>();
    apply_filter(q, c.filter);
    recorder r;
    if (q.condition()) q.condition()->bind(r);
    EXPECT_EQ(q.condition() ? recorder::Normalize(":" + q.condition()->render()).substr(1) : "",
              c.condition);
    EXPECT_EQ(r.bound, c.bound);
    EXPECT_EQ(q.order(), c.order);
    EXPECT_EQ(Ids(q), c.rows);
    EXPECT_EQ(q.count(), static_cast<int>(c.rows.size()));
  }
}

// SQLite keeps one slot for a name used twice in a statement. With a shared name the second value
// would replace the first, and time > 9 and time < 9 selects nothing.
TEST_F(OplFilter, TwoComparisonsOnOneColumnBindDistinctParameters) {
  auto q = db_->query<stored_object>();
  apply_filter(q, L"(time > i'1' and time < i'9')");
  const std::string text = q.condition()->render();
  EXPECT_EQ(opl_test::mask_suffixes(text), "(time>:time_#) and (time<:time_#)");
  const auto names = opl_test::parameters(text);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
}

// The filter is joined by "and" to level=2, which cuts rows 1, 2, 5 to 1, 5. The old order by name
// would put row 5 first because its name is empty, so the rows also show that the order by time
// took over.
TEST_F(OplFilter, AFilterJoinsTheQuerysConditionAndReplacesItsOrder) {
  auto q = db_->query<stored_object>()
               .where(equal<std::int64_t>(opl_test::objects().field_by_name("level"), 2))
               .order_by(opl_test::objects().field_by_name("name"), false);
  apply_filter(q, L"(status == i'105') {time, up}");
  EXPECT_EQ(recorder::Normalize(":" + q.condition()->render()).substr(1),
            "(level=:level_#) and (status=:status_#)");
  EXPECT_EQ(q.order(), "order by time collate nocase asc , rowid  asc ");
  EXPECT_EQ(Ids(q), (std::vector<std::int64_t>{1, 5}));
}

// Texts that do not follow the grammar must never act as the empty filter:
// clearing with an empty filter removes every object.
TEST_F(OplFilter, MalformedFiltersAreRefusedAndLeaveTheQueryUnchanged) {
  std::wstring deep(200, L'(');
  deep += L"status == i'1'" + std::wstring(200, L')');
  // Every comparison here is valid by itself, so the number of them is the sole reason for the
  // refusal, expected at the closing ")".
  std::wstring long_chain = L"(status == i'1'";
  for (int i = 0; i < 1000; ++i) long_chain += L" or status == i'1'";
  long_chain += L")";
  const struct {
    std::wstring filter;
    // Zero-based offset where parsing stopped, after skipping blanks: in (status i'1') the name
    // ends at 6 and the tag found instead of an operator is at 8. For an unterminated quote it is
    // the length of the text.
    std::size_t position;
  } cases[] = {
      {L"(status i'1')", 8},        // missing operator
      {L"(status = i'1')", 8},      // "=" is not an operator
      {L"(status == '1')", 11},     // value without type tag
      {L"(status == x'1')", 11},    // unknown type tag
      {L"(name == s'abc)", 15},     // unterminated quote
      {L"(name == s'abc\\')", 17},  // the escaped quote does not end it
      {L"(status == i' ')", 13},    // an integer needs a digit or more
      {L"(status == i'1'", 15},     // missing ")"
      {L"()", 1},                   // empty condition
      {L"  ", 2},                   // blank is not the empty filter
      {L"\t\n", 2},
      {L"status == i'1'", 0},                    // begins neither with "(" nor "{"
      {L"(status == i'1') x", 17},               // text where the order part should be
      {L"(status == i'1') {time, desc} x", 30},  // text after the order part
      {L"{time}", 5},                            // order without direction
      {L"{time, desc", 11},                      // order without "}"
      {L"(stat\u00e9 == i'1')", 5},              // identifiers are ASCII
      {deep, 100},                               // nested too deeply
      {long_chain, long_chain.size() - 1},       // more comparisons than SQLite takes
  };
  const auto before = db_->query<stored_object>()
                          .where(equal<std::int64_t>(opl_test::objects().field_by_name("level"), 2))
                          .order_by(opl_test::objects().field_by_name("name"), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.filter));
    auto q = before;
    try {
      apply_filter(q, c.filter);
      ADD_FAILURE() << "accepted";
    } catch (const invalid_filter_error& e) {
      EXPECT_STREQ(e.context()->name(), "opl_invalid_argument_error");
      EXPECT_EQ(e.description(), "invalid filter at position " + std::to_string(c.position));
      EXPECT_EQ(e.position(), c.position);
    }
    // Suffixes stay unmasked here: a comparison built anew would have another parameter name and
    // fail this check.
    EXPECT_EQ(q.select_sql("rowid"), before.select_sql("rowid"));
  }
}

// These filters get past the parser, and the builder or the field lookup refuses them. Column
// names must match in case. In the second case only the order fails, so both parts must be built
// before either is put on the query.
TEST_F(OplFilter, BuilderAndFieldErrorsLeaveTheQueryUnchanged) {
  const struct {
    const wchar_t* filter;
    const char* error;
  } cases[] = {
      {L"(STATUS == i'105')", "not found"},
      {L"(status == i'1') {Time, desc}", "not found"},
      {L"(name == s'x' and )", "corrupt stack: could not read a boolean function"},
      {L"(name == s'x' or )", "corrupt stack: could not read a boolean function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.filter));
    auto q = db_->query<stored_object>();
    try {
      apply_filter(q, c.filter);
      ADD_FAILURE() << "accepted";
    } catch (const opl_error<opl_runtime_error_type>& e) {
      EXPECT_EQ(e.description(), c.error);
    }
    EXPECT_EQ(q.condition(), nullptr);
    EXPECT_EQ(q.order(), "");
  }
}

// The backslash keeps the first inner quote from closing the value, so the whole text up to the
// last quote is one string, bound as a parameter and compared with name.
TEST_F(OplFilter, FilterTextNeverReachesTheSql) {
  auto q = db_->query<stored_object>();
  apply_filter(q, L"(name == s'x\\'); drop table objects; --') {rowid, desc}");
  EXPECT_EQ(Ids(q), std::vector<std::int64_t>{});
  EXPECT_EQ(db_->query<stored_object>().count(), 6);
  EXPECT_EQ(q.select_sql("rowid").find("drop"), std::string::npos);
}

}  // namespace
}  // namespace cctool::opl
