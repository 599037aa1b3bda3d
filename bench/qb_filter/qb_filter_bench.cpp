// Store filters through the object layer beside raw SQLite doing the same
// work: a file of 100,000 rows shaped like the store's objects table;
// (a) a filter with an order, then its count and the first page of 100 rows
// read into records; (b) a snapshot of about 10,000 matching rows walked to
// its end. The peer is the same SQL written by hand, prepared once, with
// bound values, stepped with sqlite3_step into the same records.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/peer_ratio.h"
#include "bench/raw_store_sqlite.h"
#include "extlib/cctool/include/cctool/opl/builder.h"
#include "extlib/cctool/tests/opl_test_schema.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"

namespace {

using velta_bench::BindText;

using opl_test::store_schema;
using opl_test::stored_object;

// Fills one database file with 100,000 rows and reads it twice over, through the object layer and
// through hand-written SQL on a separate connection. The layer side copies a base query in each
// pass, applies the filter text and walks a cursor; the raw side resets, binds and steps
// statements prepared once. Each benchmark reports the mean number of rows per pass, which should
// agree within a pair if both sides do the same work.
constexpr int kRows = 100000;
// "and" binds tighter than "or", as the raw statement's parentheses spell out. A row of status 105
// matches whatever its name; update.msi with status 4 matches at level 2 but not at level 1.
const wchar_t* const kFilter =
    L"(status == i'105' or name like s'%a%' and level >= i'2') {time, desc}";
const wchar_t* const kSnapshotFilter = L"(status == i'106')";

struct Store {
  std::filesystem::path root;
  // The path as the layer sees it. Under the host root it is c/bench/quarantine.db, which
  // host_path gives to SQLite directly.
  std::wstring path = L"C:\\bench\\quarantine.db";

  Store() {
    std::string templ = (std::filesystem::temp_directory_path() / "qb-filter-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    root = templ;
    // SQLite creates a missing file but not a missing folder, so the folder must exist before the
    // database is opened.
    std::filesystem::create_directories(root / "c" / "bench");
    platform::SetHostRoot(root);
    // Synchronous writes are off because the file lasts only for this run and need not survive a
    // power cut.
    cctool::opl::database db(cctool::dblite::connection(
        path, cctool::dblite::open_readwrite | cctool::dblite::open_create,
        cctool::dblite::sync_off));
    store_schema::create(db);
    std::mt19937 random(42);
    // One transaction around all the inserts; otherwise SQLite would commit each of the 100,000
    // rows by itself.
    cctool::opl::transaction guard(db.connection());
    guard.begin();
    for (int i = 0; i < kRows; ++i) {
      stored_object o;
      // The row number makes each uuid distinct.
      o.uuid = L"{" + std::to_wstring(i) + L"-0000-0000-0000-000000000000}";
      o.path = L"C:\\Users\\user\\Downloads\\";
      // About one name in four has an "a".
      static const wchar_t* const kNames[] = {L"setup.exe",  L"invoice.doc", L"report.pdf",
                                              L"update.msi", L"tool.exe",    L"notes.txt",
                                              L"driver.sys", L"plugin.dll"};
      o.name = kNames[random() % 8];
      o.virname = L"HEUR:Trojan.Win32.Generic";
      // Levels run from 0 to 4, so three in five pass the filter's level test.
      o.level = static_cast<std::int32_t>(random() % 5);
      // 5% status 105, 10% status 106.
      const unsigned roll = random() % 100;
      // A roll of 3 gives 105, 12 gives 106 and 40 gives 4.
      o.status = roll < 5 ? 105 : roll < 15 ? 106 : 4;
      o.time = 1700000000 + static_cast<std::int64_t>(random() % 10000000);
      o.size = random();
      o.user = L"DOMAIN\\user";
      db.insert(o);
    }
    guard.commit();
  }
  ~Store() { std::filesystem::remove_all(root); }
  std::string host_path() const { return (root / "c" / "bench" / "quarantine.db").string(); }
};

// The first call builds the file and later calls share it. The folder is removed when the
// program's statics are destroyed.
Store& TheStore() {
  static Store store;
  return store;
}

cctool::opl::query<stored_object> BaseQuery() {
  // Opened without the create flag, so the file must be there already; the call to TheStore in the
  // same expression sees to that.
  cctool::opl::database db(cctool::dblite::connection(
      TheStore().path, cctool::dblite::open_readwrite, cctool::dblite::sync_off));
  return db.query<stored_object>();
}

void BM_LayerFilterCountPage(benchmark::State& state) {
  const auto base = BaseQuery();
  std::size_t rows = 0;
  for (auto _ : state) {
    // A fresh copy, so that each pass filters an unfiltered query. Reading the filter text is part
    // of the time measured.
    auto q = base;
    cctool::opl::apply_filter(q, kFilter);
    // Adds the number of matches, not one row; the page below then adds up to 100 more.
    rows += static_cast<std::size_t>(q.count());
    for (auto c = q.range(0, 100); !c.eof(); c.next()) {
      stored_object o;
      std::int64_t id;
      c.current(o, &id);
      benchmark::DoNotOptimize(o);
      ++rows;
    }
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void BM_LayerSnapshotWalk(benchmark::State& state) {
  const auto base = BaseQuery();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto q = base;
    cctool::opl::apply_filter(q, kSnapshotFilter);
    // No page limit here: the walk goes through all rows of status 106, about one in ten.
    for (auto c = q.snapshot(); !c.eof(); c.next()) {
      stored_object o;
      std::int64_t id;
      c.current(o, &id);
      benchmark::DoNotOptimize(o);
      ++rows;
    }
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// ---- raw SQLite -------------------------------------------------------------------------------

struct Raw {
  sqlite3* db = nullptr;
  Raw() {
    // Any result but zero is a failure. The file is opened by its host path, since this call does
    // not go through the layer.
    if (sqlite3_open_v2(TheStore().host_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr))
      throw std::runtime_error("open");
  }
  // The v2 close waits for statements that are still open instead of refusing.
  ~Raw() { sqlite3_close_v2(db); }
  sqlite3_stmt* Prepare(const char* sql) const {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    return s;
  }
};

void BM_RawFilterCountPage(benchmark::State& state) {
  Raw raw;
  // Declared after raw, so its statements are finalized before the connection closes.
  velta_bench::RawFilterStatements filter(raw.db);
  sqlite3_stmt* count = filter.count();
  sqlite3_stmt* page = filter.page();
  std::size_t rows = 0;
  for (auto _ : state) {
    // Needed in each pass: the count statement is left standing on its only row and the page
    // statement at its end, and neither takes new values before a reset.
    filter.Bind();
    if (sqlite3_step(count) == SQLITE_ROW) rows += sqlite3_column_int(count, 0);
    while (sqlite3_step(page) == SQLITE_ROW) {
      stored_object o;
      std::int64_t id;
      velta_bench::ReadStoreRow(page, o, id);
      benchmark::DoNotOptimize(o);
      ++rows;
    }
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void BM_RawSnapshotWalk(benchmark::State& state) {
  Raw raw;
  // ReadStoreRow reads columns by position, from uuid at 0 to rowid at 11, so this list must keep
  // its order.
  sqlite3_stmt* select = raw.Prepare(
      "SELECT uuid,path,name,virname,virtype,level,time,size,status,sent,user,rowid FROM objects "
      "WHERE status=?1");
  std::size_t rows = 0;
  for (auto _ : state) {
    sqlite3_reset(select);
    sqlite3_bind_int64(select, 1, 106);
    while (sqlite3_step(select) == SQLITE_ROW) {
      stored_object o;
      std::int64_t id;
      velta_bench::ReadStoreRow(select, o, id);
      benchmark::DoNotOptimize(o);
      ++rows;
    }
  }
  // Done by hand, as Raw does not keep track of the statements it prepares.
  sqlite3_finalize(select);
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(true, "raw SQLite");
  // Builds the file before any benchmark runs, so the inserts fall outside all timings.
  TheStore();
  benchmark::RegisterBenchmark("LayerFilterCountPage", BM_LayerFilterCountPage)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RawFilterCountPage", BM_RawFilterCountPage)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("LayerSnapshotWalk", BM_LayerSnapshotWalk)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RawSnapshotWalk", BM_RawSnapshotWalk)
      ->Unit(benchmark::kMillisecond);
  // These names must match the registered ones exactly.
  reporter.Compare("LayerFilterCountPage", "RawFilterCountPage");
  reporter.Compare("LayerSnapshotWalk", "RawSnapshotWalk");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
