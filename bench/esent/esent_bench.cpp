// The JET substitute beside raw SQLite doing the same work through prepared
// statements: inserts of a 1 KiB tagged column with one secondary index in
// batches of 1, 100 and 1,000 per transaction, seeks by index, and a range
// scan. The ratios (substitute / raw) are printed after the runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/base/host_root.h"
#include "platform/esent/jet.h"

namespace {

constexpr int kPrefill = 10000;
const std::string kPayload(1024, 'p');

void Check(JET_ERR err, const char* what) {
  if (err < 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(err));
}

std::filesystem::path MakeRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "esent-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  std::filesystem::create_directories(std::filesystem::path(templ) / "c");
  platform::SetHostRoot(std::filesystem::path(templ));
  return templ;
}

struct JetFixture {
  std::filesystem::path root = MakeRoot();
  JET_INSTANCE instance = 0;
  JET_SESID sesid = 0;
  JET_DBID dbid = 0;
  JET_TABLEID table = 0;
  JET_COLUMNID id = 0, data = 0;

  JetFixture() {
    Check(JetCreateInstanceA(&instance, nullptr), "JetCreateInstanceA");
    JetSetSystemParameterA(&instance, JET_sesidNil, JET_paramSystemPath, 0, "C:\\db\\");
    JetSetSystemParameterA(&instance, JET_sesidNil, JET_paramLogFilePath, 0, "C:\\db\\");
    JetSetSystemParameterA(&instance, JET_sesidNil, JET_paramTempPath, 0, "C:\\db\\");
    JetSetSystemParameterA(&instance, JET_sesidNil, JET_paramCreatePathIfNotExist, 1, nullptr);
    Check(JetInit(&instance), "JetInit");
    Check(JetBeginSessionA(instance, &sesid, nullptr, nullptr), "JetBeginSessionA");
    Check(JetCreateDatabaseA(sesid, "C:\\db\\bench.db", nullptr, &dbid, 0), "JetCreateDatabaseA");
    Check(JetCreateTableA(sesid, dbid, "t", 1, 100, &table), "JetCreateTableA");
    JET_COLUMNDEF def{sizeof(JET_COLUMNDEF), 0, JET_coltypLong, 0, 0, 0, 0, 0, 0};
    Check(JetAddColumnA(sesid, table, "id", &def, nullptr, 0, &id), "JetAddColumnA");
    def.coltyp = JET_coltypLongBinary;
    def.grbit = JET_bitColumnTagged;
    Check(JetAddColumnA(sesid, table, "data", &def, nullptr, 0, &data), "JetAddColumnA");
    const char key[] = "+id\0\0";
    Check(JetCreateIndexA(sesid, table, "id_idx", 0, key, sizeof key, 100), "JetCreateIndexA");
  }
  ~JetFixture() {
    JetTerm(instance);
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
  void Insert(std::int32_t value) {
    Check(JetPrepareUpdate(sesid, table, JET_prepInsert), "JetPrepareUpdate");
    Check(JetSetColumn(sesid, table, id, &value, 4, 0, nullptr), "JetSetColumn");
    Check(JetSetColumn(sesid, table, data, kPayload.data(), 1024, 0, nullptr), "JetSetColumn");
    Check(JetUpdate(sesid, table, nullptr, 0, nullptr), "JetUpdate");
  }
  void Fill(int count) {
    Check(JetBeginTransaction(sesid), "JetBeginTransaction");
    for (int i = 0; i < count; ++i) Insert(i);
    Check(JetCommitTransaction(sesid, 0), "JetCommitTransaction");
    Check(JetSetCurrentIndexA(sesid, table, "id_idx"), "JetSetCurrentIndexA");
  }
};

struct SqliteFixture {
  std::filesystem::path root = MakeRoot();
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* seek = nullptr;
  sqlite3_stmt* range = nullptr;

  SqliteFixture() {
    sqlite3_open((root / "raw.db").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE t(id INTEGER, data BLOB); CREATE INDEX t_id ON t(id);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO t(id, data) VALUES(?1, ?2)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT data FROM t WHERE id=?1 LIMIT 1", -1, &seek, nullptr);
    sqlite3_prepare_v2(db, "SELECT data FROM t WHERE id>=?1 AND id<=?2 ORDER BY id", -1, &range,
                       nullptr);
  }
  ~SqliteFixture() {
    sqlite3_finalize(insert);
    sqlite3_finalize(seek);
    sqlite3_finalize(range);
    sqlite3_close(db);
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
  void Insert(std::int32_t value) {
    sqlite3_bind_int(insert, 1, value);
    sqlite3_bind_blob(insert, 2, kPayload.data(), 1024, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(insert);
  }
  void Fill(int count) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) Insert(i);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

void BM_JetInsert(benchmark::State& state) {
  JetFixture f;
  const auto batch = static_cast<int>(state.range(0));
  std::int32_t next = 0;
  for (auto _ : state) {
    Check(JetBeginTransaction(f.sesid), "JetBeginTransaction");
    for (int i = 0; i < batch; ++i) f.Insert(next++);
    Check(JetCommitTransaction(f.sesid, 0), "JetCommitTransaction");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_SqliteInsert(benchmark::State& state) {
  SqliteFixture f;
  const auto batch = static_cast<int>(state.range(0));
  std::int32_t next = 0;
  for (auto _ : state) {
    sqlite3_exec(f.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < batch; ++i) f.Insert(next++);
    sqlite3_exec(f.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_JetSeek(benchmark::State& state) {
  JetFixture f;
  f.Fill(kPrefill);
  std::mt19937 random(42);
  std::string buffer(1024, '\0');
  for (auto _ : state) {
    std::int32_t key = static_cast<std::int32_t>(random() % kPrefill);
    Check(JetMakeKey(f.sesid, f.table, &key, 4, JET_bitNewKey), "JetMakeKey");
    Check(JetSeek(f.sesid, f.table, JET_bitSeekEQ), "JetSeek");
    std::uint32_t size = 0;
    Check(JetRetrieveColumn(f.sesid, f.table, f.data, buffer.data(), 1024, &size, 0, nullptr),
          "JetRetrieveColumn");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteSeek(benchmark::State& state) {
  SqliteFixture f;
  f.Fill(kPrefill);
  std::mt19937 random(42);
  std::string buffer(1024, '\0');
  for (auto _ : state) {
    sqlite3_bind_int(f.seek, 1, static_cast<int>(random() % kPrefill));
    if (sqlite3_step(f.seek) != SQLITE_ROW) throw std::runtime_error("seek");
    std::memcpy(buffer.data(), sqlite3_column_blob(f.seek, 0), 1024);
    benchmark::DoNotOptimize(buffer.data());
    sqlite3_reset(f.seek);
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr int kRange = 100;

// Outside a transaction the walk reads the records ahead of it in batches,
// each batch one read transaction; state.range(0) = 1 runs the scan inside one
// read-only transaction, where the move's statement keeps running.
void BM_JetRangeScan(benchmark::State& state) {
  JetFixture f;
  const bool in_transaction = state.range(0) != 0;
  f.Fill(kPrefill);
  std::mt19937 random(42);
  std::string buffer(1024, '\0');
  for (auto _ : state) {
    std::int32_t from = static_cast<std::int32_t>(random() % (kPrefill - kRange));
    std::int32_t to = from + kRange - 1;
    if (in_transaction) Check(JetBeginTransaction2(f.sesid, JET_bitTransactionReadOnly), "begin");
    Check(JetMakeKey(f.sesid, f.table, &from, 4, JET_bitNewKey), "JetMakeKey");
    Check(JetSeek(f.sesid, f.table, JET_bitSeekGE), "JetSeek");
    Check(JetMakeKey(f.sesid, f.table, &to, 4, JET_bitNewKey), "JetMakeKey");
    Check(JetSetIndexRange(f.sesid, f.table, JET_bitRangeInclusive | JET_bitRangeUpperLimit),
          "JetSetIndexRange");
    do {
      std::uint32_t size = 0;
      Check(JetRetrieveColumn(f.sesid, f.table, f.data, buffer.data(), 1024, &size, 0, nullptr),
            "JetRetrieveColumn");
      benchmark::DoNotOptimize(buffer.data());
    } while (JetMove(f.sesid, f.table, JET_MoveNext, 0) == JET_errSuccess);
    if (in_transaction) Check(JetCommitTransaction(f.sesid, 0), "commit");
  }
  state.SetItemsProcessed(state.iterations() * kRange);
}

// The raw scan is one statement, hence one read transaction, either way.
void BM_SqliteRangeScan(benchmark::State& state) {
  SqliteFixture f;
  f.Fill(kPrefill);
  std::mt19937 random(42);
  std::string buffer(1024, '\0');
  for (auto _ : state) {
    int from = static_cast<int>(random() % (kPrefill - kRange));
    sqlite3_bind_int(f.range, 1, from);
    sqlite3_bind_int(f.range, 2, from + kRange - 1);
    while (sqlite3_step(f.range) == SQLITE_ROW) {
      std::memcpy(buffer.data(), sqlite3_column_blob(f.range, 0), 1024);
      benchmark::DoNotOptimize(buffer.data());
    }
    sqlite3_reset(f.range);
  }
  state.SetItemsProcessed(state.iterations() * kRange);
}

BENCHMARK(BM_JetInsert)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_SqliteInsert)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_JetSeek);
BENCHMARK(BM_SqliteSeek);
BENCHMARK(BM_JetRangeScan)->Arg(0)->Arg(1);
BENCHMARK(BM_SqliteRangeScan)->Arg(0)->Arg(1);

// Prints the console report, then one ratio line per pair of runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_Jet", 0) != 0) continue;
      // With repetitions, only the medians are compared.
      bool aggregate = name.find("_mean") != std::string::npos ||
                       name.find("_stddev") != std::string::npos ||
                       name.find("_cv") != std::string::npos;
      if (aggregate) continue;
      std::string raw = "BM_Sqlite" + name.substr(6);
      auto it = rates_.find(raw);
      if (it == rates_.end() || it->second == 0) continue;
      std::printf("ratio %-28s %5.1f %% of raw SQLite\n", name.substr(6).c_str(),
                  100.0 * rate / it->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
