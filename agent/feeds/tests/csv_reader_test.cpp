#include "agent/feeds/csv_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/base/testing/host_root_test.h"

namespace {

using Fields = std::vector<std::string>;

struct SplitCase {
  const char* line;
  Fields fields;
};

TEST(CsvSplitLine, FollowsTheQuotingRules) {
  // A quote opens quoting at the start of a field: "ab"c gives abc, while ab"c keeps its quote as
  // an ordinary character.
  const SplitCase cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,b,", {"a", "b", ""}},
      {",", {"", ""}},
      {"\"x,y\",z", {"x,y", "z"}},
      {"\"say \"\"hi\"\"\",z", {"say \"hi\"", "z"}},
      {"\"ab\"c,d", {"abc", "d"}},
      {"ab\"c,d", {"ab\"c", "d"}},
      {"\"\",d", {"", "d"}},
      {"a,\"open,to end", {"a", "open,to end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Csv::Reader::SplitLine(c.line, ','), c.fields) << c.line;
}

TEST(CsvSplitLine, StopsAtNulCharacter) {
  // The length 6 is given because the literal would otherwise end at the NUL; the expected fields
  // drop the NUL and the ,c behind it.
  const std::string line("a,b\0,c", 6);
  EXPECT_EQ(Csv::Reader::SplitLine(line, ','), (Fields{"a", "b"}));
}

class CsvReaderTest : public platform::testing::HostRootTest {
 protected:
  void Write(const std::string& name, const std::string& content) {
    // Binary mode keeps the line ends as given, and the temporary stream closes at the end of the
    // statement, so the file is complete before Read opens it.
    std::ofstream(drive_c() / name, std::ios::binary) << content;
  }
};

TEST_F(CsvReaderTest, ReadsHeaderAndRowsSkippingBlankLinesAndCarriageReturns) {
  Write("feed.csv", "\r\nName,Value\r\n\r\none,\"1\r2\"\r\n\ntwo,2\r\n");
  Csv::Reader reader(',');
  EXPECT_TRUE(reader.Read(L"C:\\feed.csv"));
  EXPECT_EQ(reader.Header(), (Fields{"Name", "Value"}));
  ASSERT_EQ(reader.RowCount(), 2u);
  EXPECT_EQ(reader.Get(0, "Name"), "one");
  // The carriage return inside the quoted field is gone as well.
  EXPECT_EQ(reader.Get(0, "Value"), "12");
  EXPECT_EQ(reader.Get(1, "Value"), "2");
}

TEST_F(CsvReaderTest, ColumnNamesCompareExactlyAndFirstWins) {
  Write("feed.csv", "Name,name,Name\nA,B,C\nshort\n");
  Csv::Reader reader(',');
  reader.Read(L"C:\\feed.csv");
  EXPECT_EQ(reader.Get(0, "Name"), "A");
  EXPECT_EQ(reader.Get(0, "name"), "B");
  // Row 1 holds the single field short, so column 1 lies past its end and reads as empty text
  // instead of raising.
  EXPECT_EQ(reader.Get(1, "name"), "");
  try {
    reader.Get(0, "NAME");
    FAIL() << "no exception";
  } catch (const Csv::ColumnNotFound& e) {
    EXPECT_STREQ(e.what(), "column not found: NAME");
    EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr);
  }
}

TEST_F(CsvReaderTest, SecondFileAddsRows) {
  Write("a.csv", "H\n1\n");
  Write("b.csv", "H\n2\n");
  Csv::Reader reader(',');
  reader.Read(L"C:\\a.csv");
  reader.Read(L"C:\\b.csv");
  // The rows are 1, H and 2: the header is taken once, so the first line of b.csv counts as data.
  ASSERT_EQ(reader.RowCount(), 3u);
  EXPECT_EQ(reader.Get(1, "H"), "H");
  EXPECT_EQ(reader.Get(2, "H"), "2");
}

TEST_F(CsvReaderTest, MissingFileRaisesAndFolderReadsNothing) {
  Csv::Reader reader(',');
  try {
    reader.Read(L"C:\\missing.csv");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "File does not exist: <>");
  }
  std::filesystem::create_directories(drive_c() / "folder");
  EXPECT_TRUE(reader.Read(L"C:\\folder"));
  EXPECT_EQ(reader.RowCount(), 0u);
  EXPECT_TRUE(reader.Header().empty());
}

// A file above the cap is refused whole, before it is read; one at the cap is read.
TEST_F(CsvReaderTest, AFileAboveTheCapIsRefusedAndAddsNothing) {
  std::string content = "H\n1\n";
  // Padding with line ends reaches the exact cap without adding rows, since blank lines are
  // skipped; one more byte then crosses it.
  content.resize(Csv::Reader::kMaxFileBytes, '\n');
  Write("full.csv", content);
  content.push_back('\n');
  Write("over.csv", content);
  Csv::Reader reader(',');
  EXPECT_TRUE(reader.Read(L"C:\\full.csv"));
  EXPECT_EQ(reader.RowCount(), 1u);
  try {
    reader.Read(L"C:\\over.csv");
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "File is too large: <>");
  }
  EXPECT_EQ(reader.RowCount(), 1u);
}

}  // namespace
