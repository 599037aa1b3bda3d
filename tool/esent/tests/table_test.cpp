// Typed tables over a real database file: schema creation, inserts, reads,
// seeks and ranges, and the wrapper's error texts.
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "tool/esent/tests/fixture.h"

namespace JetBlue::testing {
namespace {

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since a plain char above 7F could turn into a negative index into digits. 0x2B gives
  // "2B"; capitals match SQLite's hex().
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(WrapperTest, SchemaIsCreatedOnceAndRowsReadBackFieldForField) {
  ASSERT_TRUE(session_->CreateDatabase<EventSchema>(kPath));
  const std::string created = FileBytes(HostPath());
  // False reports that the file was there already; comparing the bytes shows that no table or
  // index was added to it either.
  EXPECT_FALSE(session_->CreateDatabase<EventSchema>(kPath));
  EXPECT_EQ(FileBytes(HostPath()), created) << "an existing file is left alone";

  // Texts at either side of the first read's size too: a value that fits
  // comes in one call, a longer one by its size and a second call.
  constexpr std::size_t kFirst = ColumnInfo::kFirstReadSize;
  const std::vector<event_row> rows = {Event(7, 100, "svchost.exe"),
                                       Event(3, 50, ""),
                                       Event(9, 100, std::string(300, 'x')),
                                       Event(11, 100, std::string(kFirst, 'y')),
                                       Event(12, 100, std::string(kFirst + 1, 'z')),
                                       Event(13, 100, std::string(3 * kFirst, 'w'))};
  {
    // In its own block, so the database is closed and opened afresh before the rows are read back.
    auto database = session_->OpenDatabase(kPath);
    auto table = database->OpenTable<event_row>(JET_bitTableUpdatable);
    EXPECT_EQ(table.GetName(), "event_row");
    EXPECT_EQ(Table<threat_row>::GetName(), "threat_row");
    for (const auto& row : rows) table.RunInTransaction([&](auto& t) { t.Insert(row); });
    EXPECT_EQ(table.GotoPosition(), 6u);
  }
  auto database = session_->OpenDatabase(kPath, JET_bitDbReadOnly);
  auto table = database->OpenTable<event_row>(JET_bitTableReadOnly);
  std::vector<event_row> expected = {rows[1], rows[0], rows[2],
                                     rows[3], rows[4], rows[5]};  // primary (upid) order
  // upid 3 went in second, so it carries id 2 although it comes first in the walk.
  expected[0].id = 2;  // autoincrement in insertion order
  expected[1].id = 1;
  // Rows 2 to 5 stand at the same place in both orders, so position i has id i + 1.
  for (std::int32_t i = 2; i < 6; ++i) expected[static_cast<std::size_t>(i)].id = i + 1;
  EXPECT_EQ(All(table.SelectAll()), expected);
}

TEST_F(WrapperTest, SqliteReadsTheCatalogAsDeclared) {
  ASSERT_TRUE(session_->CreateDatabase<EventSchema>(kPath));
  // Session and instance end first, so SQLite reads the file with the engine gone from it.
  // TearDown's own resets then do nothing.
  session_.reset();
  instance_.reset();
  EXPECT_EQ(Query(HostPath(), "SELECT name FROM _jet_tables ORDER BY rowid"),
            (std::vector<std::string>{"event_row", "threat_row"}));
  // Type and flags come back as the numbers of the descriptor's constants: id is JET_coltypLong
  // and JET_bitColumnAutoincrement, stored as 4 and 16.
  EXPECT_EQ(
      Query(HostPath(), "SELECT table_name, name, coltyp, grbit FROM _jet_columns ORDER BY rowid"),
      (std::vector<std::string>{
          "event_row|id|4|16", "event_row|upid|5|4", "event_row|timestamp|5|0",
          "event_row|flag|1|0", "event_row|level|2|0", "event_row|kind|3|0", "event_row|name|12|2",
          "event_row|blob|11|2", "threat_row|threat_id|12|2", "threat_row|content_md5|11|2",
          "threat_row|timestamp|5|0", "threat_row|status|4|0"}));
  // Key texts as given to the engine: segments apart by one zero byte, two
  // zero bytes at the end. Compared as hex.
  std::vector<std::string> indexes;
  // Builds the expected lines from the descriptors in declaration order, which rowid order has to
  // match. "+upid" becomes 2B75706964 and then 0000.
  for (const auto& index : event_row::kIndexes)
    indexes.push_back(std::string("event_row|") + index.name + "|" + std::to_string(index.grbit) +
                      "|" + Hex(index.key) + "0000");
  for (const auto& index : threat_row::kIndexes)
    indexes.push_back(std::string("threat_row|") + index.name + "|" + std::to_string(index.grbit) +
                      "|" + Hex(index.key) + "0000");
  // Spelled out by hand to check that the embedded zero survived in the descriptor: 12 characters,
  // a zero byte, 10 characters and two zero bytes make 25. The length is passed because a view of
  // a plain literal would stop at the first zero.
  EXPECT_EQ(indexes.back(), "threat_row|content_md5_idx|0|" +
                                Hex(std::string_view("+content_md5\0-timestamp\0\0", 25)));
  // Asked for as hex because Query reads text up to the first zero byte and would lose the second
  // segment.
  EXPECT_EQ(Query(HostPath(),
                  "SELECT table_name, name, grbit, hex(CAST(key AS BLOB)) FROM _jet_indexes "
                  "ORDER BY rowid"),
            indexes);
}

TEST_F(WrapperTest, DuplicateKeyAndThrowingWorkLeaveTheTableUnchanged) {
  Fill({Event(1, 10), Event(2, 20)});
  auto database = session_->OpenDatabase(kPath);
  auto table = database->OpenTable<event_row>(JET_bitTableUpdatable);
  const auto before = All(table.SelectAll());
  try {
    // upid 2 exists. The clash shows up in JetUpdate, after the columns were set, so the place
    // checked below is that of Update.
    table.RunInTransaction([](auto& t) { t.Insert(Event(2, 99)); });
    ADD_FAILURE() << "a duplicate primary key was stored";
  } catch (const Error::Exception& e) {
    EXPECT_EQ(e.code(), JET_errKeyDuplicate);
    EXPECT_STREQ(e.source(), "tool/esent/Table");
    EXPECT_EQ(e.line(), 27u);
  }
  EXPECT_THROW(table.RunInTransaction([](auto& t) {
    // This insert succeeds, and the throw after it must take it back.
    t.Insert(Event(5, 50));
    throw std::runtime_error("work failed");
  }),
               std::runtime_error);
  EXPECT_EQ(All(table.SelectAll()), before);
  // The cursor is ready for the next row (the failed update was cancelled).
  table.RunInTransaction([](auto& t) { t.Insert(Event(3, 30)); });
  EXPECT_EQ(All(table.SelectAll()).size(), 3u);
}

// Replace rewrites the record under the cursor, so an insert-or-replace by
// key keeps one row per key and the id the engine gave it.
TEST_F(WrapperTest, ReplaceRewritesTheCurrentRecordInPlace) {
  Fill({Event(1, 10, "first.exe"), Event(2, 20)});
  auto database = session_->OpenDatabase(kPath);
  auto table = database->OpenTable<event_row>(JET_bitTableUpdatable);
  auto upsert = [&](const event_row& row) {
    table.RunInTransaction([&](Table<event_row>& t) {
      // Select leaves the cursor on the record it found, and Replace writes to wherever the cursor
      // stands, so nothing may move it in between. The recordset itself may go; the table keeps
      // the cursor.
      if (t.Select("upid_idx", Equal, row.upid).status() == 0) {
        t.Replace(row);
      } else {
        t.Insert(row);
      }
    });
  };
  upsert(Event(1, 11, "second.exe"));
  upsert(Event(3, 30));
  auto expected = std::vector{Event(1, 11, "second.exe"), Event(2, 20), Event(3, 30)};
  // Replaced row 1 keeps id 1: rows come from Event with id 0, but the autoincrement column is not
  // taken from the row.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i].id = static_cast<int>(i) + 1;
  EXPECT_EQ(All(table.SelectAll()), expected);

  // The first case finds no record for 42, so the prepare fails. The second stands on upid 2 but
  // writes upid 5, and changing the primary key is refused only when JetUpdate runs.
  struct Case {
    std::uint64_t seek;  // the record the cursor stands on, when there is one
    event_row row;
    JET_ERR code;
    std::uint32_t line;
    const char* message;
  } cases[] = {
      {42, Event(42, 1), JET_errNoCurrentRecord, 248, "JetPrepareUpdate(2) failed"},
      {2, Event(5, 1), JET_errRecordPrimaryChanged, 27, "JetUpdate failed"},
  };
  for (const Case& c : cases) {
    try {
      table.RunInTransaction([&](Table<event_row>& t) {
        // The status is ignored on purpose: in the first case the failed seek is what leaves
        // Replace without a record.
        t.Select("upid_idx", Equal, c.seek);
        t.Replace(c.row);
      });
      ADD_FAILURE() << c.message;
    } catch (const Error::Exception& e) {
      EXPECT_EQ(e.code(), c.code) << c.message;
      EXPECT_EQ(e.line(), c.line) << c.message;
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.message + "'"), std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(All(table.SelectAll()), expected);
  // The failed update was cancelled: the cursor takes the next one.
  upsert(Event(2, 21));
  expected[1] = Event(2, 21);
  expected[1].id = 2;
  EXPECT_EQ(All(table.SelectAll()), expected);
}

// A value longer than the first read rewritten between its size query and
// its read: the read keeps to the size first reported, so a value that grew
// is refused instead of read in part, and one that shrank is read whole.
TEST_F(WrapperTest, AValueChangedBetweenItsSizeAndItsReadStaysInItsBuffer) {
  Fill({});
  auto database = session_->OpenDatabase(kPath);
  auto writer = database->OpenTable<threat_row>(JET_bitTableUpdatable);
  // 12 characters longer than the first read, so the value takes a size call and a second call.
  const std::string long_id = "threat-0001-" + std::string(ColumnInfo::kFirstReadSize, 'x');
  const threat_row original{long_id, {1, 2, 3}, 5, 1};
  writer.RunInTransaction([&](auto& t) { t.Insert(original); });
  auto rewrite = [&](const std::string& threat_id) {
    threat_row row = original;
    row.threat_id = threat_id;
    writer.RunInTransaction([&](Table<threat_row>& t) {
      // The table holds one record, so the first is the one to replace. A failed ASSERT leaves
      // just this lambda, not the test.
      ASSERT_EQ(t.SelectAll().status(), 0);
      t.Replace(row);
    });
  };
  // A cursor of its own, so that the writer's move to the first record during a read does not
  // shift the reader.
  auto reader = database->OpenTable<threat_row>(JET_bitTableReadOnly);
  struct Case {
    std::string changed;
    bool refused;
  } cases[] = {{long_id + "-and-then-some", true}, {"t-1", false}};
  for (const Case& c : cases) {
    // threat_id is the first column: the first call reports its size, the
    // second reads it.
    platform::esent::test::BeforeNthCall("JetRetrieveColumn", 2, [&] { rewrite(c.changed); });
    auto recordset = reader.SelectAll();
    if (c.refused) {
      try {
        recordset.Get();
        ADD_FAILURE() << "a value that grew was read";
      } catch (const Error::Exception& e) {
        // The engine only warns of a truncated buffer; the wrapper raises it as an error, since
        // the row would otherwise hold a cut value.
        EXPECT_EQ(e.code(), JET_wrnBufferTruncated);
        EXPECT_STREQ(e.source(), "tool/esent/ColumnInfo");
        EXPECT_EQ(e.line(), 73u);
        EXPECT_NE(std::string(e.what()).find("'JetRetrieveColumn failed'"), std::string::npos)
            << e.what();
      }
    } else {
      threat_row expected = original;
      expected.threat_id = c.changed;
      EXPECT_EQ(recordset.Get(), expected);
    }
    rewrite(original.threat_id);
  }
  EXPECT_EQ(All(reader.SelectAll()), std::vector{original});
}

TEST_F(WrapperTest, SeeksAndRangesFollowTheCondition) {
  Fill({Event(1, 10), Event(2, 20), Event(3, 30)});
  auto database = session_->OpenDatabase(kPath);
  auto table = database->OpenTable<event_row>(JET_bitTableReadOnly);
  // The condition picks only where the walk starts, except that Equal also limits it to its key.
  // Less than 20 lands on 10, and moving forward still reaches 20 and 30. LessOrEqual 25 lands on
  // a neighbour with a warning, and All stops at that, so no row is listed.
  struct Case {
    std::uint32_t condition;
    std::uint64_t key;
    JET_ERR status;
    std::vector<std::uint64_t> forward;  // timestamps reached moving forward
  } cases[] = {
      {Equal, 20, 0, {20}},
      {Equal, 15, JET_errRecordNotFound, {}},
      {Less, 20, 0, {10, 20, 30}},
      {Less, 10, JET_errRecordNotFound, {}},
      {LessOrEqual, 20, 0, {20, 30}},
      {LessOrEqual, 25, JET_wrnSeekNotEqual, {}},
      {GreaterOrEqual, 20, 0, {20, 30}},
      {GreaterOrEqual, 15, JET_wrnSeekNotEqual, {}},
      {Greater, 20, 0, {30}},
      {Greater, 30, JET_errRecordNotFound, {}},
  };
  for (const Case& c : cases) {
    auto recordset = table.Select("timestamp_idx", c.condition, c.key);
    EXPECT_EQ(recordset.status(), c.status) << c.condition << " " << c.key;
    std::vector<std::uint64_t> reached;
    for (const auto& row : All(std::move(recordset))) reached.push_back(row.timestamp);
    EXPECT_EQ(reached, c.forward) << c.condition << " " << c.key;
  }
  // The expiry walk: the newest row strictly before the cutoff, then backwards.
  auto expired = table.Select("timestamp_idx", Less, std::uint64_t{30});
  std::vector<std::uint64_t> backwards;
  for (; expired.status() == 0; expired.Move(JET_MovePrevious))
    backwards.push_back(expired.Get().timestamp);
  EXPECT_EQ(backwards, (std::vector<std::uint64_t>{20, 10}));

  // Both ends count, so 30 to 30 gives one row. Reversed ends and a range that falls between two
  // rows give an empty set, not an exception.
  struct Range {
    std::uint64_t from, to;
    std::vector<std::uint64_t> rows;
  } ranges[] = {
      {10, 20, {10, 20}}, {20, 10, {}}, {11, 19, {}}, {0, 100, {10, 20, 30}}, {30, 30, {30}}};
  for (const Range& r : ranges) {
    std::vector<std::uint64_t> reached;
    for (const auto& row : All(table.SelectRange(r.from, r.to))) reached.push_back(row.timestamp);
    EXPECT_EQ(reached, r.rows) << r.from << ".." << r.to;
  }
  // Text and binary keys.
  EXPECT_EQ(All(table.Select("name_idx", Equal, std::string("A.EXE"))).size(), 3u)
      << "text keys compare without case";
  try {
    // 5 is none of the conditions ToSeekFlags knows, so it throws before the engine is called. The
    // -900 below is JET_errInvalidGrbit.
    table.Select("timestamp_idx", 5, std::uint64_t{1});
    ADD_FAILURE();
  } catch (const Error::Exception& e) {
    EXPECT_EQ(e.code(), -900);
    EXPECT_EQ(e.line(), 291u);
    EXPECT_NE(std::string(e.what()).find("'unknown WHERE condition specified'"), std::string::npos);
  }
}

TEST_F(WrapperTest, ReadingWithoutACurrentRecordFails) {
  Fill({Event(1, 10)});
  auto database = session_->OpenDatabase(kPath);
  auto table = database->OpenTable<event_row>(JET_bitTableReadOnly);
  // Select raises nothing when the row is missing; the error waits in the recordset until Get
  // needs a record.
  auto none = table.Select("upid_idx", Equal, std::uint64_t{42});
  try {
    none.Get();
    ADD_FAILURE();
  } catch (const Error::Exception& e) {
    EXPECT_EQ(e.code(), JET_errRecordNotFound);
    EXPECT_EQ(std::string(e.what()),
              "jetblue error occured at source tool/esent/Recordset(33): error code -1601, "
              "[JET_errRecordNotFound, The key was not found], 'cannot fetch data from the "
              "current record'");
  }
  event_row row;
  EXPECT_THROW(Recordset<event_row>::Cursor(none).Fetch(row), std::out_of_range);
  // The only row has timestamp 10: the seek from 5 lands on it, and the upper limit 1 lies before
  // it.
  EXPECT_EQ(table.SelectRange(5, 1).status() == 0, false);
}

TEST(WrapperErrorText, EveryPartAppearsOnlyWhenGiven) {
  const std::string head = "jetblue error occured at source tool/esent/Types(125): error code ";
  const std::string mismatch =
      ", [JET_errAttachedDatabaseMismatch, An outstanding database attachment has been detected "
      "at the start or end of recovery, but database is missing or does not match attachment "
      "info]";
  // -1216 has a known name and text, which fill the bracketed part; -4242 has none, so that part
  // is left out. The message may come as a literal or a std::string.
  struct Case {
    Error::Exception error;
    std::string what;
  } cases[] = {
      {Error::Exception(-1216, kTypesSource, 125), head + "-1216" + mismatch},
      {Error::Exception(-1216, kTypesSource, 125, "JetInit failed"),
       head + "-1216" + mismatch + ", 'JetInit failed'"},
      {Error::Exception(-1216, kTypesSource, 125, std::string("text")),
       head + "-1216" + mismatch + ", 'text'"},
      {Error::Exception(-4242, kTypesSource, 125, "no description"),
       head + "-4242, 'no description'"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.what(), c.what);
}

template <class T>
std::string AccessorFailure(std::size_t size) {
  T value{};
  try {
    Accessor<T>::Set(std::vector<std::uint8_t>(size, 1), value);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(WrapperAccessor, ShortBuffersNameTheTypeAndLongOnesUseTheLead) {
  const std::string prefix = "Accessor<T>::Set() failed: buffer is small for type: ";
  // The sizes are too short for their types, such as 3 bytes for a 4-byte unsigned int. The 64-bit
  // names are expected in the form __int64, whatever the compiler calls the type.
  EXPECT_EQ(AccessorFailure<unsigned int>(3), prefix + "unsigned int");
  EXPECT_EQ(AccessorFailure<unsigned char>(0), prefix + "unsigned char");
  EXPECT_EQ(AccessorFailure<unsigned short>(1), prefix + "unsigned short");
  EXPECT_EQ(AccessorFailure<std::int64_t>(7), prefix + "__int64");
  EXPECT_EQ(AccessorFailure<std::uint64_t>(4), prefix + "unsigned __int64");
  EXPECT_EQ(AccessorFailure<bool>(0), prefix + "bool");
  unsigned int value = 0;
  // The first 4 bytes are read lowest first, so 1, 2, 3, 4 become 0x04030201 and the fifth is
  // ignored.
  Accessor<unsigned int>::Set({1, 2, 3, 4, 5}, value);
  EXPECT_EQ(value, 0x04030201u);
}

TEST_F(WrapperTest, EstimateIsZeroWhenEmptyAndExactWhenFilled) {
  Fill({});
  auto database = session_->OpenDatabase(kPath);
  auto table = database->OpenTable<event_row>(JET_bitTableUpdatable);
  EXPECT_EQ(table.GotoPosition(), 0u);
  table.RunInTransaction([](auto& t) {
    for (std::uint64_t i = 1; i <= 150; ++i) t.Insert(Event(i, i));
  });
  EXPECT_EQ(table.GotoPosition(), 150u);
  // A failure inside the walk ends it with the totals gathered so far.
  struct Case {
    const char* call;
    int nth;
    std::uint32_t estimate;
  } cases[] = {
      {"JetGotoPosition", 1, 0u},
      {"JetGetRecordPosition", 33, 150u * 32 / 64},
      {"JetGotoPosition", 64, 150u * 63 / 64},
  };
  // The walk gathers its total in 64 parts, and a failure keeps the parts done before it: the 33rd
  // JetGetRecordPosition gives 150 * 32 / 64 = 75, the 64th JetGotoPosition gives 150 * 63 / 64 =
  // 147, rounded down. A failure at the first step gives 0.
  for (const Case& c : cases) {
    platform::esent::test::FailNthCall(c.call, c.nth, JET_errDiskIO);
    EXPECT_EQ(table.GotoPosition(), c.estimate) << c.call << " " << c.nth;
    platform::esent::test::ClearInjectedFailures();
  }
}

}  // namespace
}  // namespace JetBlue::testing
