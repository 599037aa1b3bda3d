// Browser histories read from databases the sqlite3 shell builds in the two
// formats, under user folders of C:\Users: order, versions, time
// conversions, the rows left out and skipped, and the files refused.
#include "tool/system_audit/browser_history_enumerator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "tool/system/winapi.h"
#include "tool/system_audit/logger.h"

namespace system_audit {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kChromeSchema =
    "create table urls(id integer primary key autoincrement, url longvarchar, title longvarchar, "
    "visit_count integer default 0 not null, typed_count integer default 0 not null, "
    "last_visit_time integer not null, hidden integer default 0 not null);";
constexpr const char* kFirefoxSchema =
    "create table moz_places(id integer primary key, url longvarchar, title longvarchar, "
    "rev_host longvarchar, visit_count integer default 0, hidden integer default 0 not null, "
    "typed integer default 0 not null, frecency integer default -1 not null, "
    "last_visit_date integer, guid text unique);";

// Microseconds since 1601 of a Chrome row and the FILETIME it stands for.
constexpr std::int64_t kChromeOld = 13300000000000000;
constexpr std::int64_t kChromeNew = 13310000000000000;
// 2023-11-14T22:13:20.123456Z in Firefox's microseconds since 1970.
constexpr std::int64_t kFirefoxVisit = 1700000000123456;
constexpr std::uint64_t kFirefoxFiletime = (1700000000ull + 11644473600ull) * 10000000ull;

class BrowserHistoryTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    logger();
  }

  stdfs::path Host(const std::wstring& windows_path) {
    return platform::fs::ToHostPath(windows_path);
  }
  // Builds a database with the sqlite3 shell.
  void Database(const std::wstring& windows_path, const std::string& sql) {
    const stdfs::path file = Host(windows_path);
    stdfs::create_directories(file.parent_path());
    const stdfs::path script = host_root() / "script.sql";
    std::ofstream(script) << sql;
    const std::string command =
        "sqlite3 \"" + file.string() + "\" < \"" + script.string() + "\" >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << sql;
  }
  void Text(const std::wstring& windows_path, const std::string& text) {
    const stdfs::path file = Host(windows_path);
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::wstring Chrome(const std::wstring& user) {
    return L"C:\\Users\\" + user + L"\\AppData\\Local\\Google\\Chrome\\User Data\\";
  }
  static std::wstring Edge(const std::wstring& user) {
    return L"C:\\Users\\" + user + L"\\AppData\\Local\\Microsoft\\Edge\\User Data\\";
  }
  static std::wstring Firefox(const std::wstring& user, const std::wstring& profile) {
    return L"C:\\Users\\" + user + L"\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\" + profile +
           L"\\places.sqlite";
  }
  static std::string ChromeRows(std::initializer_list<std::pair<std::string, std::int64_t>> rows) {
    std::string sql = kChromeSchema;
    for (const auto& [url, time] : rows)
      sql += "insert into urls(url, last_visit_time) values (" + url + ", " + std::to_string(time) +
             ");";
    return sql;
  }
  // No temporary copy is left behind.
  void ExpectNoCopies() {
    const stdfs::path temp = Host(winapi::get_temp_path());
    if (!stdfs::exists(temp)) return;
    for (const auto& entry : stdfs::directory_iterator(temp))
      EXPECT_NE(entry.path().extension(), ".history") << entry.path();
  }
};

struct Expected {
  std::string browser, version, user, url;
  std::uint64_t time;
};

void ExpectRecords(const std::vector<url_history_record>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].browser_name, want[i].browser);
    EXPECT_EQ(got[i].browser_version, want[i].version);
    EXPECT_EQ(got[i].user_name, want[i].user);
    EXPECT_EQ(got[i].url, want[i].url);
    EXPECT_EQ(got[i].last_visit, want[i].time);
  }
}

// The three browsers in their order; within one, user folders in listing
// order and rows newest first; visits of time 0 left out; a user without a
// Last Version file gets "0.0.0.0"; two Firefox profiles of one user both
// read with that user's milestone; a fraction of a second dropped.
TEST_F(BrowserHistoryTest, EveryBrowserOfEveryUserInOrderWithItsVersion) {
  Database(Chrome(L"alice") + L"Default\\History",
           ChromeRows({{"'https://old.example/'", kChromeOld},
                       {"'https://never.example/'", 0},
                       {"'https://new.example/'", kChromeNew}}));
  Text(Chrome(L"alice") + L"Last Version", "120.0.6099.110\n");
  Database(Chrome(L"bob") + L"Default\\History",
           ChromeRows({{"'https://bob.example/'", kChromeOld}}));
  Database(Firefox(L"carol", L"a1.default"),
           std::string(kFirefoxSchema) +
               "insert into moz_places(url, last_visit_date) values ('https://fx.example/', " +
               std::to_string(kFirefoxVisit) + ");" +
               "insert into moz_places(url, last_visit_date) values ('https://zero.example/', 0);");
  Database(Firefox(L"carol", L"b2.release"),
           std::string(kFirefoxSchema) +
               "insert into moz_places(url, last_visit_date) values ('https://fx2.example/', "
               "1000000);");
  Text(L"C:\\Users\\carol\\AppData\\Local\\Mozilla Firefox\\platform.ini",
       "[Build]\r\nMilestone=121.0\r\n");
  Database(Edge(L"alice") + L"Default\\History",
           ChromeRows({{"'https://edge.example/'", kChromeNew}}));
  Text(Edge(L"alice") + L"Last Version", "  119.0.2151.97 trailing");
  stdfs::create_directories(Host(L"C:\\Users\\nobody\\Documents"));

  // Each copy, while it is read, is the service's alone.
  logging::testing::ScopedCapture capture("saudit");
  std::vector<stdfs::perms> modes;
  capture->SetOnWrite([&](const std::string& line) {
    if (line.find("record(s) found.") == std::string::npos) return;
    for (const auto& entry : stdfs::directory_iterator(Host(winapi::get_temp_path())))
      if (entry.path().extension() == ".history") modes.push_back(entry.status().permissions());
  });
  const auto records = browser_history_enumerator().get_history();
  capture->SetOnWrite(nullptr);
  EXPECT_EQ(modes,
            std::vector<stdfs::perms>(5, stdfs::perms::owner_read | stdfs::perms::owner_write));
  ExpectRecords(
      records,
      {{"Google Chrome", "120.0.6099.110", "alice", "https://new.example/", kChromeNew * 10},
       {"Google Chrome", "120.0.6099.110", "alice", "https://old.example/", kChromeOld * 10},
       {"Google Chrome", "0.0.0.0", "bob", "https://bob.example/", kChromeOld * 10},
       {"Mozilla Firefox", "121.0", "carol", "https://fx.example/", kFirefoxFiletime},
       {"Mozilla Firefox", "121.0", "carol", "https://fx2.example/",
        (1ull + 11644473600ull) * 10000000ull},
       {"Microsoft Edge", "119.0.2151.97", "alice", "https://edge.example/", kChromeNew * 10}});
  ExpectNoCopies();
}

// A row whose url is a blob (or whose time does not fit a FILETIME) is
// skipped and counted; the rest of that file and the other users' histories
// are still read.
TEST_F(BrowserHistoryTest, ACraftedRowIsSkippedAndTheOtherUsersAreStillRead) {
  Database(Chrome(L"alice") + L"Default\\History",
           ChromeRows({{"X'68747470733a2f2f626c6f622e6578616d706c652f'", kChromeNew},
                       {"'https://huge.example/'", 0x7FFFFFFFFFFFFFFF},
                       {"'https://negative.example/'", -5},
                       {"'https://kept.example/'", kChromeOld}}));
  Database(Chrome(L"bob") + L"Default\\History",
           ChromeRows({{"'https://bob.example/'", kChromeOld}}));
  Database(Firefox(L"carol", L"p"),
           std::string(kFirefoxSchema) +
               "insert into moz_places(url, last_visit_date) values ('https://early.example/', "
               "-11644473601000000);"
               "insert into moz_places(url, last_visit_date) values ('https://late.example/', "
               "9223372036854775807);"
               "insert into moz_places(url, last_visit_date) values ('https://ok.example/', "
               "1000000);");
  logging::testing::ScopedCapture capture("saudit");
  const auto records = browser_history_enumerator().get_history();
  ExpectRecords(records,
                {{"Google Chrome", "0.0.0.0", "alice", "https://kept.example/", kChromeOld * 10},
                 {"Google Chrome", "0.0.0.0", "bob", "https://bob.example/", kChromeOld * 10},
                 {"Mozilla Firefox", "0.0.0.0", "carol", "https://ok.example/",
                  (1ull + 11644473600ull) * 10000000ull}});
  EXPECT_EQ(capture->Count("300 system_audit::get_chrome_history: 3 row(s) skipped"), 1u);
  EXPECT_EQ(capture->Count("300 system_audit::get_firefox_history: 2 row(s) skipped"), 1u);
  ExpectNoCopies();
}

// Files that cannot be copied are skipped at 500 with the reason while the
// others are read: a file another open holds without sharing, a FIFO in the
// database's place, a link out of the profile. A database that is no SQLite
// file ends its reader with the chrome reader's failed line (Edge uses it).
TEST_F(BrowserHistoryTest, FilesThatCannotBeCopiedOrReadAreSkippedWithTheirLines) {
  Database(Chrome(L"alice") + L"Default\\History",
           ChromeRows({{"'https://locked.example/'", kChromeOld}}));
  Database(Chrome(L"dave") + L"Default\\History",
           ChromeRows({{"'https://dave.example/'", kChromeOld}}));
  const stdfs::path fifo = Host(Chrome(L"bob") + L"Default\\History");
  stdfs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Database(L"C:\\Elsewhere\\secret.db", ChromeRows({{"'https://secret.example/'", kChromeOld}}));
  const stdfs::path link = Host(Chrome(L"carol") + L"Default\\History");
  stdfs::create_directories(link.parent_path());
  stdfs::create_symlink(Host(L"C:\\Elsewhere\\secret.db"), link);
  Text(Edge(L"erin") + L"Default\\History", "not a database at all, only text");

  platform::fs::File lock = platform::fs::File::Open(
      Chrome(L"alice") + L"Default\\History",
      platform::fs::GENERIC_READ | platform::fs::GENERIC_WRITE, 0, platform::fs::OPEN_EXISTING, 0);
  ASSERT_TRUE(lock);
  logging::testing::ScopedCapture capture("saudit");
  const auto records = browser_history_enumerator().get_history();
  lock.Close();
  ExpectRecords(records,
                {{"Google Chrome", "0.0.0.0", "dave", "https://dave.example/", kChromeOld * 10}});
  EXPECT_EQ(capture->Count("500 get_chrome_history: skipped, reason = "), 3u);
  EXPECT_EQ(capture->Count("500 get_chrome_history: copying file to: "), 4u);
  EXPECT_EQ(capture->Count("500 get_chrome_history: 1 record(s) found."), 1u);
  EXPECT_EQ(capture->Count("200 system_audit::get_chrome_history failed: "), 1u);
  EXPECT_EQ(capture->Count("500 get_edge_history: 0 record(s) found."), 1u);
  ExpectNoCopies();
}

TEST(BrowserVersion, TheFirstPairOfTheExactUserNameOrTheDefault) {
  const std::vector<browser_version> versions{{"Alice", "1"}, {"alice", "2"}, {"alice", "3"}};
  EXPECT_EQ(find_browser_version(versions, "alice"), "2");
  EXPECT_EQ(find_browser_version(versions, "ALICE"), "0.0.0.0");
  EXPECT_EQ(find_browser_version({}, "alice"), "0.0.0.0");
}

TEST(BrowserVisitTimes, ValuesOutsideAFiletimeAreRefused) {
  struct Case {
    bool firefox;
    std::int64_t value;
    bool fits;
    std::uint64_t filetime;
  } const cases[] = {
      {false, 1, true, 10},
      {false, -1, false, 0},
      {false, 1844674407370955161, true, 18446744073709551610ull},
      {false, 1844674407370955162, false, 0},
      {true, 999999, true, 11644473600ull * 10000000ull},
      {true, -11644473600000000, true, 0},
      {true, -11644473601000000, false, 0},
      {true, 1700000000000000000, true, 17116444736000000000ull},
      {true, 9223372036854775807, false, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t filetime = 0;
    const bool fits = c.firefox ? firefox_time_to_filetime(c.value, &filetime)
                                : chrome_time_to_filetime(c.value, &filetime);
    EXPECT_EQ(fits, c.fits) << c.value;
    if (fits) {
      EXPECT_EQ(filetime, c.filetime) << c.value;
    }
  }
}

}  // namespace
}  // namespace system_audit
