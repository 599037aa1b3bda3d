// images.db beside raw SQLite prepared statements doing the same work on the
// same number of rows: look-ups and updates by image hash at 1, 4 and 16
// threads (operations per second, with the 99th-percentile latency as a
// counter) and unmark_all over every row. VELTA_BENCH_ROWS sets the row count
// (100,000 by default). The ratios (ours / raw SQLite throughput) follow the runs.
//
// Both sides are durable per update: WAL with synchronous FULL, one write
// transaction per update, so each commit syncs the log. Every update carries
// an execution count no row held before (the same one on both sides): SQLite
// writes nothing, and so syncs nothing, for an update that leaves a row's
// bytes as they were, which would leave the peer with no write at all.
// unmark_all runs over rows of which every 100th was marked before the run
// (outside the timing, the same rows on both sides); the peer clears them with
// one UPDATE of each 128 rows in a transaction of its own, as ours commits
// every 128 rows, so both make the same durable commits.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/base/host_root.h"
#include "tool/system_audit/image_info_cache.h"

namespace {

constexpr int kMarkEvery = 100;
constexpr int kUnmarkBatch = 128;

int Rows() {
  const char* text = std::getenv("VELTA_BENCH_ROWS");
  return text ? std::max(1000, std::atoi(text)) : 100000;
}

std::vector<std::uint8_t> HashOf(int i) {
  std::vector<std::uint8_t> hash(32, 0x5A);
  for (int b = 0; b < 4; ++b) hash[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return hash;
}

// The execution count of the next update: one no row holds yet.
std::atomic<std::uint32_t> g_serial{0};

system_audit::image_info RecordOf(int i, std::uint32_t count) {
  system_audit::image_info r;
  r.set_file_path(L"C:\\Program Files\\App\\bin\\module" + std::to_wstring(i) + L".dll");
  r.set_image_hash(HashOf(i));
  r.set_image_hash_md5(std::vector<std::uint8_t>(16, 1));
  r.set_image_hash_sha256(std::vector<std::uint8_t>(32, 2));
  r.set_product_name(L"Product");
  r.set_vendor_name(L"Vendor");
  r.set_certificate_chains(std::wstring(600, L'c'));
  r.set_execution_count(count);
  return r;
}

// Latencies of one run, for its 99th percentile.
class Latencies {
 public:
  void Add(std::vector<double>& mine) {
    std::lock_guard lock(mutex_);
    all_.insert(all_.end(), mine.begin(), mine.end());
  }
  double P99() {
    std::lock_guard lock(mutex_);
    if (all_.empty()) return 0;
    std::sort(all_.begin(), all_.end());
    const double value = all_[static_cast<std::size_t>(all_.size() * 0.99)];
    all_.clear();
    return value;
  }

 private:
  std::mutex mutex_;
  std::vector<double> all_;
};

std::filesystem::path MakeRoot() {
  std::string templ =
      (std::filesystem::temp_directory_path() / "image-cache-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  std::filesystem::create_directories(std::filesystem::path(templ) / "c");
  platform::SetHostRoot(std::filesystem::path(templ));
  return templ;
}

struct CacheWorld {
  std::filesystem::path root = MakeRoot();
  std::unique_ptr<system_audit::caches::image_info_cache> cache;
  int rows = Rows();
  CacheWorld() {
    cache = std::make_unique<system_audit::caches::image_info_cache>(L"C:\\Cache\\Images\\");
    for (int i = 0; i < rows; ++i) cache->update(RecordOf(i, 0));
  }
};

// One connection to the plain table with its statements prepared once, as a
// careful SQLite user would keep them.
class SqliteConnection {
 public:
  explicit SqliteConnection(const std::filesystem::path& file) {
    sqlite3_open_v2(file.c_str(), &db_,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 2000);
    // The page size of the engine's files, so a commit syncs pages of the same size.
    sqlite3_exec(db_, "PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;",
                 nullptr, nullptr, nullptr);
  }
  ~SqliteConnection() {
    for (auto* s : {get_, update_, insert_, begin_, commit_, mark_, unmark_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  void CreateTable() {
    sqlite3_exec(db_,
                 "CREATE TABLE images(hash BLOB, name TEXT, md5 BLOB, sha256 BLOB, product TEXT,"
                 " vendor TEXT, chains TEXT, count INTEGER, sent INTEGER, sent_time INTEGER);"
                 "CREATE INDEX images_hash ON images(hash);",
                 nullptr, nullptr, nullptr);
  }
  void Exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  bool Get(int i) {
    Prepare(get_, "SELECT * FROM images WHERE hash = ?");
    const auto hash = HashOf(i);
    sqlite3_bind_blob(get_, 1, hash.data(), 32, SQLITE_TRANSIENT);
    bool found = false;
    while (sqlite3_step(get_) == SQLITE_ROW) found = true;
    sqlite3_reset(get_);
    return found;
  }
  // The same six values go to the update and, for a new hash, the insert, in
  // one write transaction; `own_transaction` false inside a bulk load.
  void Upsert(int i, std::uint32_t count, bool own_transaction = true) {
    Prepare(update_,
            "UPDATE images SET name=?2, md5=?3, sha256=?4, product='Product',"
            " vendor='Vendor', chains=?5, count=?6 WHERE hash=?1");
    Prepare(insert_, "INSERT INTO images VALUES(?1, ?2, ?3, ?4, 'Product', 'Vendor', ?5, ?6, 0, 0)");
    Prepare(begin_, "BEGIN IMMEDIATE");
    Prepare(commit_, "COMMIT");
    const auto hash = HashOf(i);
    const std::string name = "C:\\Program Files\\App\\bin\\module" + std::to_string(i) + ".dll";
    static const std::string chains(600, 'c');
    static const std::vector<std::uint8_t> md5(16, 1), sha(32, 2);
    auto run = [&](sqlite3_stmt* s) {
      sqlite3_bind_blob(s, 1, hash.data(), 32, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(s, 3, md5.data(), 16, SQLITE_STATIC);
      sqlite3_bind_blob(s, 4, sha.data(), 32, SQLITE_STATIC);
      sqlite3_bind_text(s, 5, chains.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(s, 6, count);
      const int rc = sqlite3_step(s);
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    };
    if (own_transaction) Step(begin_);
    run(update_);
    if (sqlite3_changes(db_) == 0) run(insert_);
    if (own_transaction) Step(commit_);
  }
  void Mark(int i) {
    Prepare(mark_, "UPDATE images SET sent = 1, sent_time = strftime('%s') WHERE hash = ?1");
    const auto hash = HashOf(i);
    sqlite3_bind_blob(mark_, 1, hash.data(), 32, SQLITE_TRANSIENT);
    Step(mark_);
  }
  // The rows were inserted in order: rowids 1 to `rows`.
  void UnmarkAll(int rows) {
    Prepare(unmark_,
            "UPDATE images SET sent = 0, sent_time = 0 WHERE rowid > ?1 AND rowid <= ?2"
            " AND (sent != 0 OR sent_time != 0)");
    Prepare(begin_, "BEGIN IMMEDIATE");
    Prepare(commit_, "COMMIT");
    for (int first = 0; first < rows; first += kUnmarkBatch) {
      Step(begin_);
      sqlite3_bind_int(unmark_, 1, first);
      sqlite3_bind_int(unmark_, 2, first + kUnmarkBatch);
      Step(unmark_);
      Step(commit_);
    }
  }

 private:
  void Prepare(sqlite3_stmt*& s, const char* sql) {
    if (s == nullptr && sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
  }
  void Step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* mark_ = nullptr;
  sqlite3_stmt* unmark_ = nullptr;
};

// The same rows in a plain SQLite table with an index on the hash.
struct SqliteWorld {
  std::filesystem::path file;
  int rows = Rows();
  explicit SqliteWorld(const std::filesystem::path& root) : file(root / "raw.db") {
    SqliteConnection db(file);
    db.CreateTable();
    db.Exec("BEGIN");
    for (int i = 0; i < rows; ++i) db.Upsert(i, 0, false);
    db.Exec("COMMIT");
  }
};

CacheWorld* g_cache = nullptr;
SqliteWorld* g_sqlite = nullptr;
Latencies g_latencies;

void EnsureWorlds() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_cache = new CacheWorld();
    g_sqlite = new SqliteWorld(g_cache->root);
  });
}

template <class Op>
void Measure(benchmark::State& state, Op op) {
  std::vector<double> mine;
  int i = static_cast<int>(state.thread_index()) * 7919 % g_cache->rows;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    try {
      op(i);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    mine.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    i = (i + 104729) % g_cache->rows;
  }
  g_latencies.Add(mine);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["p99_us"] = 0;
}

void BM_CacheGet(benchmark::State& state) {
  EnsureWorlds();
  Measure(state, [](int i) {
    system_audit::image_info record;
    if (!g_cache->cache->get_image_info(HashOf(i), record)) throw std::runtime_error("missing row");
  });
}
void BM_SqliteGet(benchmark::State& state) {
  EnsureWorlds();
  SqliteConnection db(g_sqlite->file);
  Measure(state, [&db](int i) {
    if (!db.Get(i)) throw std::runtime_error("missing row");
  });
}
void BM_CacheUpdate(benchmark::State& state) {
  EnsureWorlds();
  Measure(state, [](int i) { g_cache->cache->update(RecordOf(i, ++g_serial)); });
}
void BM_SqliteUpdate(benchmark::State& state) {
  EnsureWorlds();
  SqliteConnection db(g_sqlite->file);
  Measure(state, [&db](int i) { db.Upsert(i, ++g_serial); });
}
void BM_CacheUnmarkAll(benchmark::State& state) {
  EnsureWorlds();
  std::atomic<bool> stop{false};
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < g_cache->rows; i += kMarkEvery) g_cache->cache->mark(HashOf(i));
    state.ResumeTiming();
    g_cache->cache->unmark_all(stop);
  }
}
void BM_SqliteUnmarkAll(benchmark::State& state) {
  EnsureWorlds();
  SqliteConnection db(g_sqlite->file);
  for (auto _ : state) {
    state.PauseTiming();
    db.Exec("BEGIN");
    for (int i = 0; i < g_sqlite->rows; i += kMarkEvery) db.Mark(i);
    db.Exec("COMMIT");
    state.ResumeTiming();
    db.UnmarkAll(g_sqlite->rows);
  }
}

// The p99 of the run that just ended, set as its counter by the reporter.
class P99Reporter : public velta_bench::PeerRatioReporter {
 public:
  P99Reporter() : PeerRatioReporter(false, "raw SQLite") {}
  void ReportRuns(const std::vector<Run>& runs) override {
    auto copy = runs;
    const double p99 = g_latencies.P99();
    for (auto& run : copy)
      if (run.counters.count("p99_us")) run.counters["p99_us"] = p99;
    PeerRatioReporter::ReportRuns(copy);
  }
};

}  // namespace

BENCHMARK(BM_CacheGet)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_SqliteGet)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_CacheUpdate)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_SqliteUpdate)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_CacheUnmarkAll)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteUnmarkAll)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  P99Reporter reporter;
  for (const char* threads : {"1", "4", "16"}) {
    const std::string suffix = std::string("/real_time/threads:") + threads;
    reporter.Compare(std::string("BM_CacheGet") + suffix, std::string("BM_SqliteGet") + suffix);
    reporter.Compare(std::string("BM_CacheUpdate") + suffix,
                     std::string("BM_SqliteUpdate") + suffix);
  }
  reporter.Compare("BM_CacheUnmarkAll/iterations:1", "BM_SqliteUnmarkAll/iterations:1");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_cache) {
    const auto root = g_cache->root;
    delete g_sqlite;
    delete g_cache;
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
  return 0;
}
