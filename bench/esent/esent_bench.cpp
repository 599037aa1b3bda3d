// The JET substitute beside raw SQLite doing the same work through prepared
// statements: inserts of a 1 KiB tagged column with one secondary index in
// batches of 1, 100 and 1,000 per transaction, seeks by index, and a range
// scan. The ratios (substitute / raw) are printed after the runs. The JetBlue
// wrapper's typed inserts and keyed reads run beside the same work through raw
// JET calls; their ratios (wrapper / raw JET) follow.
//
// `--iterations=N` runs each benchmark exactly N times: under
// `valgrind --tool=callgrind`, two runs with different N give the
// instructions of one iteration as the difference of their totals over the
// difference of N.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "../peer_ratio.h"
#include "platform/base/host_root.h"
#include "platform/esent/jet.h"
#include "tool/esent/instance.h"
#include "tool/esent/parameters.h"
#include "tool/esent/session.h"
#include "tool/esent/table.h"

// A row as the kill-chain tables have them: fixed columns, a tagged text and
// a tagged binary column, a primary index.
struct bench_row {
  std::int32_t id = 0;
  std::uint64_t timestamp = 0;
  std::uint32_t kind = 0;
  std::string name;
  std::vector<std::uint8_t> data;
  // The order here is a contract: Fields() ties the members in the same order, and the raw JET
  // side addresses columns by position, so ids[3] has to be name and ids[4] data. A column
  // inserted in the middle shifts both.
  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"id", JET_coltypLong, 0},
      {"timestamp", JET_coltypCurrency, 0},
      {"kind", JET_coltypLong, 0},
      {"name", JET_coltypLongText, JET_bitColumnTagged},
      {"data", JET_coltypLongBinary, JET_bitColumnTagged},
  };
  // The index is primary on id alone, so ids must not repeat within one table. The benchmarks meet
  // this by counting ids up from 0 in a freshly created database.
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"id_idx", JET_bitIndexPrimary, JetBlue::Key("+id")},
  };
  // Returns a tuple of references, not copies, so the same call serves for reading a row out and
  // for filling one in.
  auto Fields() { return std::tie(id, timestamp, kind, name, data); }
};

namespace {

// Prefilled tables hold ids 0 to 9999 without gaps, so a key drawn as random() % kPrefill is
// present and a failed seek is a real error.
constexpr int kPrefill = 10000;
// At namespace scope, so the bytes outlive every statement that binds them. The inserts and the
// read buffers spell its length out as 1024; change them together.
const std::string kPayload(1024, 'p');

// JET reports errors as negative values and warnings as positive ones, so a warning passes here as
// success. The exception is not caught in main: a failed call ends the whole run instead of
// yielding a rate for work that was not done.
void Check(JET_ERR err, const char* what) {
  if (err < 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(err));
}

std::filesystem::path MakeRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "esent-bench-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
  // writable buffer and why templ is the finished path afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  std::filesystem::create_directories(std::filesystem::path(templ) / "c");
  // The host root is set for the process, not per fixture, so two fixtures must not be alive at
  // once. Each benchmark function holds a single one, and its destructor clears the setting.
  platform::SetHostRoot(std::filesystem::path(templ));
  return templ;
}

// Owns one engine instance with one session, one database and one open table cursor. The raw
// handles are public because the benchmark loops call JET on them directly.
struct JetFixture {
  // Initialised before the constructor body runs, so the host root is already in place when the
  // first JET call names a path on C:.
  std::filesystem::path root = MakeRoot();
  JET_INSTANCE instance = 0;
  JET_SESID sesid = 0;
  JET_DBID dbid = 0;
  JET_TABLEID table = 0;
  JET_COLUMNID id = 0, data = 0;

  JetFixture() {
    Check(JetCreateInstanceA(&instance, nullptr), "JetCreateInstanceA");
    // The paths are set between creating the instance and JetInit, because the engine fixes its
    // system, log and temp locations when it starts.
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
    // The definition of the id column is reused: only the type and the tagged bit change, and the
    // other fields stay zero.
    def.coltyp = JET_coltypLongBinary;
    def.grbit = JET_bitColumnTagged;
    Check(JetAddColumnA(sesid, table, "data", &def, nullptr, 0, &data), "JetAddColumnA");
    // JET expects a key description to end in two null characters. sizeof counts 6 bytes here:
    // three for +id, the two written out and the literal's own terminator.
    const char key[] = "+id\0\0";
    // The flags are 0, so this is a plain secondary index that permits duplicates, the counterpart
    // of t_id on the SQLite side.
    Check(JetCreateIndexA(sesid, table, "id_idx", 0, key, sizeof key, 100), "JetCreateIndexA");
  }
  ~JetFixture() {
    // The engine has to shut down while its files still exist and the host root still resolves
    // them, so the directory is removed last.
    JetTerm(instance);
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
  // Opens no transaction of its own. The caller does, and that is what sets how many rows share
  // one commit.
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
    // A new cursor does not stand on id_idx, and JetMakeKey builds keys for the current index.
    // Without this step the seeks after Fill would not search by id.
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
    // page_size comes first because SQLite cannot change it once the database is in WAL mode. With
    // synchronous=FULL the log is synced at each commit, so a batch of 1 pays for one sync per row
    // and a batch of 1,000 for one per thousand rows.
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
    // The statements go before the connection: sqlite3_close refuses to close while prepared
    // statements remain.
    sqlite3_finalize(insert);
    sqlite3_finalize(seek);
    sqlite3_finalize(range);
    sqlite3_close(db);
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
  void Insert(std::int32_t value) {
    sqlite3_bind_int(insert, 1, value);
    // SQLITE_STATIC tells SQLite not to copy the blob, which holds because kPayload is never
    // changed or freed while the statement is in use.
    sqlite3_bind_blob(insert, 2, kPayload.data(), 1024, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("insert");
    // A stepped statement must be reset before it accepts new bindings, so the next Insert depends
    // on this line.
    sqlite3_reset(insert);
  }
  void Fill(int count) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < count; ++i) Insert(i);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

void BM_JetInsert(benchmark::State& state) {
  // Built outside the timed loop. The library may call this function several times while it looks
  // for an iteration count, and each call starts from an empty database.
  JetFixture f;
  const auto batch = static_cast<int>(state.range(0));
  // Keeps counting across iterations, so ids rise through the whole run: with batch 100 the third
  // iteration inserts 200 to 299.
  std::int32_t next = 0;
  for (auto _ : state) {
    Check(JetBeginTransaction(f.sesid), "JetBeginTransaction");
    for (int i = 0; i < batch; ++i) f.Insert(next++);
    Check(JetCommitTransaction(f.sesid, 0), "JetCommitTransaction");
  }
  // Counts rows, not transactions, so batch sizes can be compared: 50 iterations of batch 100 are
  // 5,000 items. This also produces the items_per_second counter that RatioReporter reads.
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
  // A fixed seed, the same as in BM_SqliteSeek, makes both sides look up the same sequence of ids.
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
    // The blob pointer is valid only until the next step or reset, so the copy comes before the
    // reset. It also matches the copy that JetRetrieveColumn makes into the caller's buffer.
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
    // Leaves room for a full range: from is at most 9899 and to at most 9998, so each scan finds
    // exactly kRange rows and the item count below holds.
    std::int32_t from = static_cast<std::int32_t>(random() % (kPrefill - kRange));
    std::int32_t to = from + kRange - 1;
    if (in_transaction) Check(JetBeginTransaction2(f.sesid, JET_bitTransactionReadOnly), "begin");
    Check(JetMakeKey(f.sesid, f.table, &from, 4, JET_bitNewKey), "JetMakeKey");
    Check(JetSeek(f.sesid, f.table, JET_bitSeekGE), "JetSeek");
    Check(JetMakeKey(f.sesid, f.table, &to, 4, JET_bitNewKey), "JetMakeKey");
    // The limit applies to the cursor's present position, so the seek to the lower end comes first
    // and a second key is then built for the upper end. With from = 500 the key is 599, and the
    // inclusive flag keeps that row in the range.
    Check(JetSetIndexRange(f.sesid, f.table, JET_bitRangeInclusive | JET_bitRangeUpperLimit),
          "JetSetIndexRange");
    // The seek already stands on the first row, so the loop reads before it moves. The move past
    // the upper limit returns an error; that is the normal end of the scan and is therefore not
    // passed to Check.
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
    // Ends the read transaction of the scan and frees the statement for the next pair of bounds.
    sqlite3_reset(f.range);
  }
  state.SetItemsProcessed(state.iterations() * kRange);
}


// The wrapper and raw JET calls on one bench_row table.
struct WrapperFixture {
  std::filesystem::path root = MakeRoot();
  JetBlue::InstancePtr instance;
  std::optional<JetBlue::Session> session;
  std::shared_ptr<JetBlue::JetDatabase> database;
  std::optional<JetBlue::Table<bench_row>> table;
  std::vector<JET_COLUMNID> ids;

  WrapperFixture() {
    instance = JetBlue::Instance::Create();
    // As in JetFixture, the parameters have to be set between creating the instance and Init.
    JetBlue::Parameters parameters(instance);
    parameters.SetSystemPath("C:\\db\\");
    parameters.SetLogFilePath("C:\\db\\");
    parameters.SetTempPath("C:\\db\\");
    parameters.SetCreatePathIfNotExist(true);
    JetBlue::Instance::Init(instance);
    session.emplace(instance);
    session->CreateDatabase<JetBlue::Tables<bench_row>>("C:\\db\\wrap.db");
    database = session->OpenDatabase("C:\\db\\wrap.db");
    table.emplace(database->OpenTable<bench_row>(JET_bitTableUpdatable));
    // Collected once, so the raw calls do not look up column ids per row. The positions used in
    // RawInsert and RawGet rely on columns() following the order of kColumns.
    for (const auto& column : table->columns()) ids.push_back(column.columnid);
  }
  ~WrapperFixture() {
    // Released from the innermost object outwards, and by hand: left to the members' own
    // destruction, this would happen after the body had already removed the directory under the
    // open database.
    table.reset();
    database.reset();
    session.reset();
    instance.reset();
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
  JET_SESID sesid() const { return session->id(); }
  JET_TABLEID tableid() const { return table->table()->id(); }
  // Only id and timestamp vary between rows, so the size is constant: a 31-byte name and 64 bytes
  // of data. Both insert benchmarks build the row inside the timed loop, so its cost falls on both
  // sides.
  static bench_row Row(std::int32_t id) {
    bench_row row;
    row.id = id;
    row.timestamp = 133000000000000000ull + static_cast<std::uint64_t>(id);
    row.kind = 3;
    row.name = "C:\\Windows\\System32\\svchost.exe";
    row.data.assign(64, 0x5A);
    return row;
  }
  void RawInsert(const bench_row& row) {
    const JET_SESID s = sesid();
    const JET_TABLEID t = tableid();
    Check(JetPrepareUpdate(s, t, JET_prepInsert), "JetPrepareUpdate");
    Check(JetSetColumn(s, t, ids[0], &row.id, 4, 0, nullptr), "JetSetColumn");
    Check(JetSetColumn(s, t, ids[1], &row.timestamp, 8, 0, nullptr), "JetSetColumn");
    Check(JetSetColumn(s, t, ids[2], &row.kind, 4, 0, nullptr), "JetSetColumn");
    Check(JetSetColumn(s, t, ids[3], row.name.data(), static_cast<std::uint32_t>(row.name.size()),
                       0, nullptr),
          "JetSetColumn");
    Check(JetSetColumn(s, t, ids[4], row.data.data(), static_cast<std::uint32_t>(row.data.size()),
                       0, nullptr),
          "JetSetColumn");
    Check(JetUpdate(s, t, nullptr, 0, nullptr), "JetUpdate");
  }
  // A raw reader asks each variable column's size first, as the wrapper does.
  bench_row RawGet() {
    const JET_SESID s = sesid();
    const JET_TABLEID t = tableid();
    bench_row row;
    std::uint32_t size = 0;
    Check(JetRetrieveColumn(s, t, ids[0], &row.id, 4, &size, 0, nullptr), "JetRetrieveColumn");
    Check(JetRetrieveColumn(s, t, ids[1], &row.timestamp, 8, &size, 0, nullptr),
          "JetRetrieveColumn");
    Check(JetRetrieveColumn(s, t, ids[2], &row.kind, 4, &size, 0, nullptr), "JetRetrieveColumn");
    // A null buffer of length 0 asks for the length alone. For a row made by Row() size becomes
    // 31, name is resized to that, and the second call fills it. The result is not checked because
    // the call is there for size.
    JetRetrieveColumn(s, t, ids[3], nullptr, 0, &size, 0, nullptr);
    row.name.resize(size);
    Check(JetRetrieveColumn(s, t, ids[3], row.name.data(), size, &size, 0, nullptr),
          "JetRetrieveColumn");
    JetRetrieveColumn(s, t, ids[4], nullptr, 0, &size, 0, nullptr);
    row.data.resize(size);
    Check(JetRetrieveColumn(s, t, ids[4], row.data.data(), size, &size, 0, nullptr),
          "JetRetrieveColumn");
    return row;
  }
  void FillRows(int count) {
    // One transaction covers the whole fill, so the prefill does not pay for a commit per row.
    table->RunInTransaction([&](auto& t) {
      for (int i = 0; i < count; ++i) t.Insert(Row(i));
    });
  }
};

void BM_WrappedInsert(benchmark::State& state) {
  WrapperFixture f;
  const auto batch = static_cast<int>(state.range(0));
  std::int32_t next = 0;
  for (auto _ : state) {
    f.table->RunInTransaction([&](auto& t) {
      for (int i = 0; i < batch; ++i) t.Insert(WrapperFixture::Row(next++));
    });
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_RawJetInsert(benchmark::State& state) {
  WrapperFixture f;
  const auto batch = static_cast<int>(state.range(0));
  std::int32_t next = 0;
  for (auto _ : state) {
    Check(JetBeginTransaction(f.sesid()), "JetBeginTransaction");
    for (int i = 0; i < batch; ++i) f.RawInsert(WrapperFixture::Row(next++));
    Check(JetCommitTransaction(f.sesid(), 0), "JetCommitTransaction");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

constexpr int kKeyedRows = 10;

void BM_WrappedSelect(benchmark::State& state) {
  WrapperFixture f;
  f.FillRows(kPrefill);
  std::mt19937 random(42);
  for (auto _ : state) {
    // The key is at most 9989. Ten rows are read and ten moves made, so the last move lands on key
    // + 10, at most 9999, which still exists.
    const std::int32_t key = static_cast<std::int32_t>(random() % (kPrefill - kKeyedRows));
    auto recordset = f.table->Select("id_idx", JetBlue::GreaterOrEqual, &key, sizeof key);
    for (int i = 0; i < kKeyedRows && recordset.status() == 0; ++i) {
      // Get() is wrapped so that the compiler cannot drop a row nobody uses; the raw side does the
      // same with RawGet().
      benchmark::DoNotOptimize(recordset.Get());
      recordset.Move(JET_MoveNext);
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeyedRows);
}

void BM_RawJetSelect(benchmark::State& state) {
  WrapperFixture f;
  f.FillRows(kPrefill);
  std::mt19937 random(42);
  for (auto _ : state) {
    const std::int32_t key = static_cast<std::int32_t>(random() % (kPrefill - kKeyedRows));
    // Repeated in each iteration because the wrapper's Select is also given the index name on each
    // call.
    Check(JetSetCurrentIndexA(f.sesid(), f.tableid(), "id_idx"), "JetSetCurrentIndexA");
    Check(JetMakeKey(f.sesid(), f.tableid(), &key, sizeof key, JET_bitNewKey), "JetMakeKey");
    // The status steers the loop instead of going to Check. Any value other than 0, warnings
    // included, ends the reading; the keys drawn are all present, so an exact match is expected.
    JET_ERR status = JetSeek(f.sesid(), f.tableid(), JET_bitSeekGE | JET_bitSetIndexRange);
    for (int i = 0; i < kKeyedRows && status == 0; ++i) {
      benchmark::DoNotOptimize(f.RawGet());
      status = JetMove(f.sesid(), f.tableid(), JET_MoveNext, 0);
    }
  }
  state.SetItemsProcessed(state.iterations() * kKeyedRows);
}

// Registers every benchmark; each runs exactly `iterations` times when that
// is not 0.
void RegisterBenchmarks(benchmark::IterationCount iterations) {
  auto add = [iterations](const char* name, void (*fn)(benchmark::State&),
                          std::vector<std::int64_t> args) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    // Each argument becomes a run of its own with the value in its name, such as
    // BM_InsertName/100. Without arguments the function is registered as a single run.
    for (std::int64_t arg : args) b->Arg(arg);
    // With 0 the library picks the count itself. A fixed count is added to the run's name, on both
    // sides of a pair alike, so the ratio lookup still matches.
    if (iterations > 0) b->Iterations(iterations);
  };
  add("BM_JetInsert", BM_JetInsert, {1, 100, 1000});
  add("BM_SqliteInsert", BM_SqliteInsert, {1, 100, 1000});
  add("BM_JetSeek", BM_JetSeek, {});
  add("BM_SqliteSeek", BM_SqliteSeek, {});
  add("BM_JetRangeScan", BM_JetRangeScan, {0, 1});
  // The scan ignores its argument. Both values are registered so that BM_JetRangeScan/0 and /1
  // each find a partner of the same name.
  add("BM_SqliteRangeScan", BM_SqliteRangeScan, {0, 1});
  add("BM_WrappedInsert", BM_WrappedInsert, {1, 100});
  add("BM_RawJetInsert", BM_RawJetInsert, {1, 100});
  add("BM_WrappedSelect", BM_WrappedSelect, {});
  add("BM_RawJetSelect", BM_RawJetSelect, {});
}

// Prints the console report, then one ratio line per pair of runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      // The counter is already a rate here. No benchmark in the list asks for real time, so the
      // library divides by CPU time, and time spent blocked on the disk is not in it. A later run
      // of the same name replaces the earlier value.
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, rate] : rates_) {
      // Tests for a prefix. Names starting with BM_RawJet do not match and are left for the second
      // loop.
      if (name.rfind("BM_Jet", 0) != 0) continue;
      // With repetitions, only the medians are compared.
      bool aggregate = name.find("_mean") != std::string::npos ||
                       name.find("_stddev") != std::string::npos ||
                       name.find("_cv") != std::string::npos;
      if (aggregate) continue;
      // Six characters are the length of BM_Jet: BM_JetInsert/100 becomes BM_SqliteInsert/100.
      // Partners must therefore be registered with equal suffixes and arguments, since a run
      // without a partner, for example after filtering, prints no ratio.
      std::string raw = "BM_Sqlite" + name.substr(6);
      auto it = rates_.find(raw);
      if (it == rates_.end() || it->second == 0) continue;
      std::printf("ratio %-28s %5.1f %% of raw SQLite\n", name.substr(6).c_str(),
                  100.0 * rate / it->second);
    }
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_Wrapped", 0) != 0 || name.find("_mean") != std::string::npos ||
          name.find("_stddev") != std::string::npos || name.find("_cv") != std::string::npos)
        continue;
      // The same pairing with the ten characters of BM_Wrapped: BM_WrappedInsert/1 is divided by
      // BM_RawJetInsert/1. Rates of 40,000 and 50,000 rows per second print as 80.0 %.
      auto it = rates_.find("BM_RawJet" + name.substr(10));
      if (it == rates_.end() || it->second == 0) continue;
      std::printf("ratio wrapper %-20s %5.1f %% of raw JET\n", name.substr(10).c_str(),
                  100.0 * rate / it->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // The iteration count is needed at registration, so it is taken from the command line before the
  // library parses the rest.
  RegisterBenchmarks(velta_bench::TakeIterations(&argc, argv));
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
