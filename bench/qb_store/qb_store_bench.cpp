// The quarantine store's database work beside raw SQLite doing the same:
// (a) an object row and its attributes row inserted in one transaction
// through the store's own path (a connection of its own, synchronous full,
// the schema check), no file copy; (b) the first page of 100 rows and the
// count of a filter over 100,000 objects. The peer keeps one connection and
// prepared statements, with the same synchronous mode.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "bench/peer_ratio.h"
#include "bench/raw_store_sqlite.h"
#include "extlib/cctool/include/cctool/opl/schema.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "qb/qb.h"
#include "qb/qb_database.h"
#include "qb/qb_schema.h"

namespace {

using velta_bench::BindText;

// Times two jobs of the store against plain SQLite. For inserts, Storage::Insert is set against a
// begin, two inserts and a commit on one open connection, each side writing to a database of its
// own. For listing, both sides read the same file, which ListingStore fills once with 100,000
// objects. All the files lie under the temporary folder of TheRoot, which must exist before any
// store path is used.
constexpr int kRows = 100000;
// RawFilterStatements holds the same condition as SQL with its values bound by hand, so a change
// here needs the same change there.
const wchar_t* const kFilter =
    L"(status == i'105' or name like s'%a%' and level >= i'2') {time, desc}";

// Draws from the generator in a fixed order, so equal seeds give equal fields on both sides. The
// uuid is left as the record's own construction sets it; it serves as a primary key, so it must
// differ from record to record.
qb::object MakeObject(std::mt19937& random) {
  static const wchar_t* const kNames[] = {L"setup.exe",  L"invoice.doc", L"report.pdf",
                                          L"update.msi", L"tool.exe",    L"notes.txt",
                                          L"driver.sys", L"plugin.dll"};
  qb::object o;
  o.path = L"C:\\Users\\user\\Downloads\\";
  o.name = kNames[random() % 8];
  o.virname = L"HEUR:Trojan.Win32.Generic";
  o.level = static_cast<std::int32_t>(random() % 5);
  const unsigned roll = random() % 100;
  // The limits are exclusive: 4 gives 105, 5 and 14 give 106, and 15 gives 4.
  o.status = roll < 5 ? 105 : roll < 15 ? 106 : 4;
  o.time = 1700000000 + static_cast<std::int64_t>(random() % 10000000);
  o.size = random();
  o.user = L"DOMAIN\\user";
  return o;
}

struct Root {
  std::filesystem::path root;
  Root() {
    std::string templ = (std::filesystem::temp_directory_path() / "qb-store-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    root = templ;
    // The folder c stands for drive C: under the host root.
    std::filesystem::create_directories(root / "c");
    platform::SetHostRoot(root);
  }
  ~Root() { std::filesystem::remove_all(root); }
  // Turns a path relative to drive C: into the real one, for the raw side, which opens files
  // without the platform layer.
  std::string host(const char* relative) const { return (root / "c" / relative).string(); }
};

Root& TheRoot() {
  static Root root;
  return root;
}

// The listing store: 100,000 objects, written once.
VELTA::QB::Storage& ListingStore() {
  static VELTA::QB::Storage store = [] {
    VELTA::QB::Storage s(VELTA::QB::kQuarantine, L"C:\\list", L"");
    // Goes straight to the database instead of through Storage::Insert, so that all the rows fit
    // in one transaction. Only object rows are written, as the listing filter needs no attributes.
    cctool::opl::database db = VELTA::QB::OpenStoreDatabase(s.GetDatabasePath());
    std::mt19937 random(42);
    cctool::opl::transaction guard(db.connection());
    guard.begin();
    for (int i = 0; i < kRows; ++i) db.insert(MakeObject(random));
    guard.commit();
    return s;
  }();
  return store;
}

void BM_StoreInsert(benchmark::State& state) {
  // A folder apart from the listing store, so the inserts do not change what the listing
  // benchmarks count.
  VELTA::QB::Storage store(VELTA::QB::kQuarantine, L"C:\\insert", L"");
  std::mt19937 random(7);
  for (auto _ : state) {
    // Making the record is timed on both sides alike.
    qb::object o = MakeObject(random);
    qb::attributes a;
    // The attributes row is tied to its object by the shared uuid.
    a.uuid = o.uuid;
    a.attrs = 0x20;
    a.rights.assign(96, 0x11);
    store.Insert(o, a);
  }
}

void BM_StorePageAndCount(benchmark::State& state) {
  // Fetched ahead of the loop, so filling the store is not timed.
  VELTA::QB::Storage& store = ListingStore();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto page = store.GetRows(0, 100, kFilter);
    // The page already stands on its first row when it is returned. IsEnd covers an empty result,
    // and Next both moves on and tells whether a row is there.
    for (bool more = !page->IsEnd(); more; more = page->Next()) {
      qb::object o;
      page->Current(o);
      benchmark::DoNotOptimize(o);
      ++rows;
    }
    // Adds the number of matches, so the counter is that number plus the rows of the page.
    rows += static_cast<std::size_t>(store.GetCount(kFilter));
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// ---- raw SQLite -------------------------------------------------------------------------------

struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) {
    // The create flag serves the insert benchmark, whose file does not exist on the first run.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr))
      throw std::runtime_error("open");
    // SQLite keeps this setting per connection and not in the file, so it is set at each open. At
    // full, a commit waits for the disk, as the store's own does.
    Exec("pragma synchronous = full;");
  }
  ~Raw() { sqlite3_close_v2(db); }
  // Runs every statement in the string, which lets one call create both tables.
  void Exec(const char* sql) const {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  }
  sqlite3_stmt* Prepare(const char* sql) const {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    return s;
  }
};

void BM_RawInsert(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count, so
  // the folder and the tables may already exist.
  std::filesystem::create_directories(TheRoot().root / "c" / "raw");
  Raw raw(TheRoot().host("raw/quarantine.db"));
  raw.Exec(
      "create table if not exists objects (uuid text primary key,path text,name text,virname "
      "text,virtype int,level int,time int,size int,status int,sent int,user text);"
      "create table if not exists objattrs (uuid text primary key,attrs int,rights blob,"
      "creation_time int,access_time int,write_time int);");
  // Begin and commit are prepared as well, so no SQL text is parsed inside the loop.
  sqlite3_stmt* begin = raw.Prepare("begin transaction;");
  sqlite3_stmt* commit = raw.Prepare("commit transaction;");
  sqlite3_stmt* object = raw.Prepare(
      "insert into objects (uuid,path,name,virname,virtype,level,time,size,status,sent,user) "
      "values (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11);");
  sqlite3_stmt* attributes = raw.Prepare(
      "insert into objattrs (uuid,attrs,rights,creation_time,access_time,write_time) values "
      "(?1,?2,?3,?4,?5,?6);");
  std::mt19937 random(7);
  for (auto _ : state) {
    const qb::object o = MakeObject(random);
    const std::vector<std::uint8_t> rights(96, 0x11);
    sqlite3_reset(begin);
    sqlite3_step(begin);
    // A statement that has been stepped takes no new values until it is reset.
    sqlite3_reset(object);
    BindText(object, 1, o.uuid);
    BindText(object, 2, o.path);
    BindText(object, 3, o.name);
    BindText(object, 4, o.virname);
    sqlite3_bind_int(object, 5, o.virtype);
    sqlite3_bind_int(object, 6, o.level);
    sqlite3_bind_int64(object, 7, o.time);
    // Sizes use all 32 bits, so the cast can turn them negative: 3,000,000,000 is stored as
    // -1,294,967,296, and ReadStoreRow's cast to unsigned brings it back.
    sqlite3_bind_int(object, 8, static_cast<int>(o.size));
    sqlite3_bind_int(object, 9, o.status);
    sqlite3_bind_int(object, 10, o.sent);
    BindText(object, 11, o.user);
    // An insert returns no rows, so success is DONE; a repeated uuid would break the primary key
    // and end up here.
    if (sqlite3_step(object) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(attributes);
    BindText(attributes, 1, o.uuid);
    sqlite3_bind_int(attributes, 2, 0x20);
    // The same 96 bytes that the store side writes. TRANSIENT has SQLite take its own copy.
    sqlite3_bind_blob(attributes, 3, rights.data(), static_cast<int>(rights.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(attributes, 4, 0);
    sqlite3_bind_int64(attributes, 5, 0);
    sqlite3_bind_int64(attributes, 6, 0);
    if (sqlite3_step(attributes) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(commit);
    sqlite3_step(commit);
  }
  // All four must be finalized by hand, which happens before raw closes the connection.
  for (sqlite3_stmt* s : {begin, commit, object, attributes}) sqlite3_finalize(s);
}

void BM_RawPageAndCount(benchmark::State& state) {
  // Called only for its effect: the file must be filled even when this benchmark is run alone.
  ListingStore();
  // The same file as the store's C:\list folder, seen from the host.
  Raw raw(TheRoot().host("list/quarantine.db"));
  velta_bench::RawFilterStatements filter(raw.db);
  sqlite3_stmt* count = filter.count();
  sqlite3_stmt* page = filter.page();
  std::size_t rows = 0;
  for (auto _ : state) {
    filter.Bind();
    // The statement's own LIMIT ends this loop after at most 100 rows.
    while (sqlite3_step(page) == SQLITE_ROW) {
      qb::object o;
      // The rowid goes into the record's own id.
      velta_bench::ReadStoreRow(page, o, o.id);
      benchmark::DoNotOptimize(o);
      ++rows;
    }
    if (sqlite3_step(count) == SQLITE_ROW) rows += sqlite3_column_int(count, 0);
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  // Wall time: the inserts wait for the disk, which processor time leaves out.
  velta_bench::PeerRatioReporter reporter(false, "raw SQLite");
  // Made first, so the host root is set before a store opens. Statics are destroyed in reverse
  // order, so the folder also outlives the listing store.
  TheRoot();
  benchmark::RegisterBenchmark("StoreInsert", BM_StoreInsert)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("RawInsert", BM_RawInsert)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("StorePageAndCount", BM_StorePageAndCount)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("RawPageAndCount", BM_RawPageAndCount)
      ->Unit(benchmark::kMillisecond);
  reporter.Compare("StoreInsert", "RawInsert");
  reporter.Compare("StorePageAndCount", "RawPageAndCount");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
