// The kill-chain storage's inserts (one durable transaction per row, the table
// opened per row) and expiry batches of 256 rows, beside raw SQLite doing the
// same work: the same columns and indexes, a prepared INSERT in a transaction
// per row, WAL and synchronous FULL, and an indexed DELETE of the 256 newest
// expired rows. Each pair prints its ratio to raw SQLite after the runs
// (the inserts aim at 0.7 or more); likewise a refused repeat of a stored
// row followed by a new one, beside a failed INSERT rolled back and a new
// one. The builder's look-ups over 100,000 rows (GetFileChanges of 10 rows
// with their owners, GetProcess with its image)
// stand beside the prepared indexed SELECTs that read the same rows (goal
// 0.5), and so does a time-range read of 1,000 file changes beside the
// indexed range SELECT; the writer's rate over a mixed event stream is
// reported alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "bench/killchain/build_bench.h"
#include "bench/killchain/raw_tables.h"
#include "bench/peer_ratio.h"
#include "platform/base/host_root.h"
#include "platform/base/time.h"
#include "tool/esent/instance.h"
#include "tool/esent/parameters.h"
#include "tool/esent/session.h"
#include "tool/esent/table.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/event_tables.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"

namespace {

using namespace VELTA::kill_chain;
using namespace killchain_bench;

process_start_table Row(process_start_table row, std::uint64_t n, std::uint64_t timestamp) {
  row.timestamp = timestamp;
  row.upid = n;
  row.pid = static_cast<std::uint32_t>(n);
  row.parent_upid = n / 2;
  row.user = "NT AUTHORITY\\SYSTEM";
  row.command_line = "\"C:\\Windows\\System32\\svchost.exe\" -k netsvcs -p -s Schedule";
  row.current_directory = "C:\\Windows\\System32\\";
  row.parent_image_name = "C:\\Windows\\System32\\services.exe";
  row.parent_image_sha256.assign(32, 0xAB);
  return row;
}

file_change_table Row(file_change_table row, std::uint64_t n, std::uint64_t timestamp) {
  row.timestamp = timestamp;
  row.upid = n % 64;
  row.change = 1;
  row.name = "C:\\Users\\user\\Documents\\report-" + std::to_string(n) + ".docx";
  row.md5.assign(16, 0x11);
  row.sha256.assign(32, 0x22);
  row.size = 4096 + n;
  row.vendor_name = "Vendor";
  row.creation_time = timestamp;
  return row;
}

struct StorageFixture {
  std::filesystem::path root = MakeRoot();
  std::unique_ptr<EventStorage> storage = std::make_unique<EventStorage>("C:\\kc\\", 168);
  ~StorageFixture() {
    storage.reset();
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
};

template <class T>
struct RawFixture {
  std::filesystem::path root = MakeRoot();
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* erase = nullptr;

  RawFixture() {
    sqlite3_open((root / "raw.db").c_str(), &db);
    std::string names, values;
    const std::string create = CreateText<T>("t", &names, &values);
    sqlite3_exec(
        db,
        ("PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;" + create)
            .c_str(),
        nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, ("INSERT INTO t(" + names + ") VALUES(" + values + ")").c_str(), -1,
                       &insert, nullptr);
    sqlite3_prepare_v2(
        db,
        "DELETE FROM t WHERE rowid IN (SELECT rowid FROM t WHERE timestamp < ?1 ORDER BY "
        "timestamp DESC LIMIT 256)",
        -1, &erase, nullptr);
  }
  ~RawFixture() {
    sqlite3_finalize(insert);
    sqlite3_finalize(erase);
    sqlite3_close(db);
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
  void Insert(const T& row) {
    Bind(insert, row);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(insert);
  }
};

template <class T>
void BM_StorageInsert(benchmark::State& state) {
  StorageFixture f;
  std::uint64_t n = 0;
  const std::uint64_t now = platform::GetSystemTimeAsFileTime();
  for (auto _ : state) f.storage->Insert(Row(T{}, ++n, now));
  state.SetItemsProcessed(state.iterations());
}

template <class T>
void BM_RawInsert(benchmark::State& state) {
  RawFixture<T> f;
  std::uint64_t n = 0;
  const std::uint64_t now = platform::GetSystemTimeAsFileTime();
  for (auto _ : state) {
    sqlite3_exec(f.db, "BEGIN", nullptr, nullptr, nullptr);
    f.Insert(Row(T{}, ++n, now));
    sqlite3_exec(f.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

// A process start whose row is already stored (refused on its key, rolled
// back, logged and dropped), then a new one: the road's writer sees repeats.
void BM_StorageInsertAfterDuplicate(benchmark::State& state) {
  StorageFixture f;
  std::uint64_t n = 1;
  const std::uint64_t now = platform::GetSystemTimeAsFileTime();
  f.storage->Insert(Row(process_start_table{}, n, now));
  for (auto _ : state) {
    f.storage->Insert(Row(process_start_table{}, n, now));
    f.storage->Insert(Row(process_start_table{}, ++n, now));
  }
  state.SetItemsProcessed(2 * state.iterations());
}

void BM_RawInsertAfterDuplicate(benchmark::State& state) {
  RawFixture<process_start_table> f;
  std::uint64_t n = 1;
  const std::uint64_t now = platform::GetSystemTimeAsFileTime();
  f.Insert(Row(process_start_table{}, n, now));
  for (auto _ : state) {
    sqlite3_exec(f.db, "BEGIN", nullptr, nullptr, nullptr);
    Bind(f.insert, Row(process_start_table{}, n, now));
    if (sqlite3_step(f.insert) != SQLITE_CONSTRAINT) throw std::runtime_error("duplicate");
    sqlite3_reset(f.insert);
    sqlite3_exec(f.db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(f.db, "BEGIN", nullptr, nullptr, nullptr);
    f.Insert(Row(process_start_table{}, ++n, now));
    sqlite3_exec(f.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(2 * state.iterations());
}

// Rows of an hour before the expiry of a 168-hour timeout.
std::uint64_t Expired() {
  return platform::GetSystemTimeAsFileTime() - 169 * kHourIn100ns;
}

void BM_StorageCleanup256(benchmark::State& state) {
  StorageFixture f;
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 256; ++i) {
      ++n;
      f.storage->Insert(Row(file_change_table{}, n, Expired() - n));
    }
    state.ResumeTiming();
    if (f.storage->Cleanup<file_change_table>(256) != 256) throw std::runtime_error("cleanup");
  }
  state.SetItemsProcessed(state.iterations() * 256);
}

void BM_RawDelete256(benchmark::State& state) {
  RawFixture<file_change_table> f;
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(f.db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 256; ++i) {
      ++n;
      f.Insert(Row(file_change_table{}, n, Expired() - n));
    }
    sqlite3_exec(f.db, "COMMIT", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(f.db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(f.erase, 1, static_cast<sqlite3_int64>(Expired() + 1));
    if (sqlite3_step(f.erase) != SQLITE_DONE) throw std::runtime_error("delete");
    sqlite3_reset(f.erase);
    sqlite3_exec(f.db, "COMMIT", nullptr, nullptr, nullptr);
    if (sqlite3_changes(f.db) != 256) throw std::runtime_error("delete count");
  }
  state.SetItemsProcessed(state.iterations() * 256);
}

constexpr std::uint64_t kLookupRows = 100000;
constexpr std::uint64_t kRowsPerUpid = 10;
// The file changes' time stamps: one unit apart from here, the same in both
// stores, so that a range of 1,000 units holds 1,000 rows.
constexpr std::uint64_t kRangeBase = 134000000000000000ull;
constexpr std::uint64_t kRangeRows = 1000;

file_change_table LookupChange(std::uint64_t n, std::uint64_t now) {
  file_change_table row = Row(file_change_table{}, n, now);
  row.upid = n / kRowsPerUpid;
  row.unique_id.assign(32, static_cast<std::uint8_t>(n));
  row.timestamp = kRangeBase + n;
  return row;
}

process_image_table LookupImage(std::uint64_t n, std::uint64_t now) {
  process_image_table row;
  row.timestamp = now;
  row.upid = n;
  row.name = "C:\\Windows\\System32\\svchost.exe";
  row.unique_id.assign(32, 0x5A);
  row.md5.assign(16, 0x11);
  row.sha256.assign(32, 0x22);
  row.vendor_name = "Vendor";
  return row;
}

// The storage over 100,000 rows of each looked-up table, written through the
// wrapper in one transaction per table before the storage opens them.
struct LookupFixture {
  std::filesystem::path root = MakeRoot();
  std::unique_ptr<EventStorage> storage;
  LookupFixture() {
    const std::uint64_t now = platform::GetSystemTimeAsFileTime();
    std::vector<file_change_table> changes;
    std::vector<process_start_table> starts;
    std::vector<process_image_table> images;
    for (std::uint64_t n = 0; n < kLookupRows; ++n) {
      changes.push_back(LookupChange(n, now));
      starts.push_back(Row(process_start_table{}, n, now));
      images.push_back(LookupImage(n, now));
    }
    WriteEventsDb([&](JetBlue::JetDatabase& database) {
      InsertAll(database, changes);
      InsertAll(database, starts);
      InsertAll(database, images);
    });
    storage = std::make_unique<EventStorage>("C:\\kc\\", 168);
  }
  ~LookupFixture() {
    storage.reset();
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
};

// The same rows in plain SQLite, with the statements the look-ups stand for:
// a process's file changes by upid and its owner rows; a process by upid and
// its image rows.
struct RawLookupFixture {
  std::filesystem::path root = MakeRoot();
  sqlite3* db = nullptr;
  sqlite3_stmt* changes = nullptr;
  sqlite3_stmt* owners = nullptr;
  sqlite3_stmt* process = nullptr;
  sqlite3_stmt* images = nullptr;
  sqlite3_stmt* range = nullptr;

  template <class T>
  void Fill(const std::string& table, std::uint64_t count,
            T (*make)(std::uint64_t, std::uint64_t)) {
    const std::uint64_t now = platform::GetSystemTimeAsFileTime();
    std::vector<T> rows;
    for (std::uint64_t n = 0; n < count; ++n) rows.push_back(make(n, now));
    CreateRawTable(db, table, rows);
  }

  RawLookupFixture() {
    sqlite3_open((root / "raw.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;",
                 nullptr, nullptr, nullptr);
    Fill<file_change_table>("changes", kLookupRows, &LookupChange);
    Fill<file_attributes_table>("owners", 0, nullptr);
    Fill<process_start_table>("starts", kLookupRows, [](std::uint64_t n, std::uint64_t now) {
      return Row(process_start_table{}, n, now);
    });
    Fill<process_image_table>("images", kLookupRows, &LookupImage);
    sqlite3_prepare_v2(db, "SELECT * FROM changes WHERE upid = ?1", -1, &changes, nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM owners WHERE upid = ?1", -1, &owners, nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM starts WHERE upid = ?1", -1, &process, nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM images WHERE upid = ?1", -1, &images, nullptr);
    sqlite3_prepare_v2(db,
                       "SELECT * FROM changes WHERE timestamp BETWEEN ?1 AND ?2 ORDER BY timestamp",
                       -1, &range, nullptr);
  }
  ~RawLookupFixture() {
    for (auto* statement : {changes, owners, process, images, range}) sqlite3_finalize(statement);
    sqlite3_close(db);
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
  static std::size_t Read(sqlite3_stmt* statement, std::uint64_t upid) {
    return ReadRaw(statement, upid);
  }
};

void BM_StorageGetFileChanges(benchmark::State& state) {
  LookupFixture f;
  std::uint64_t upid = 0;
  for (auto _ : state) {
    if (f.storage->GetFileChanges(upid++ % (kLookupRows / kRowsPerUpid)).size() != kRowsPerUpid)
      throw std::runtime_error("file changes");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawGetFileChanges(benchmark::State& state) {
  RawLookupFixture f;
  std::uint64_t upid = 0;
  for (auto _ : state) {
    const std::uint64_t key = upid++ % (kLookupRows / kRowsPerUpid);
    if (RawLookupFixture::Read(f.changes, key) != kRowsPerUpid) throw std::runtime_error("raw");
    RawLookupFixture::Read(f.owners, key);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StorageGetProcess(benchmark::State& state) {
  LookupFixture f;
  std::uint64_t upid = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.storage->GetProcess(upid++ % kLookupRows));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawGetProcess(benchmark::State& state) {
  RawLookupFixture f;
  std::uint64_t upid = 0;
  for (auto _ : state) {
    const std::uint64_t key = upid++ % kLookupRows;
    if (RawLookupFixture::Read(f.process, key) != 1) throw std::runtime_error("raw process");
    RawLookupFixture::Read(f.images, key);
  }
  state.SetItemsProcessed(state.iterations());
}

// 1,000 consecutive file changes by time range, through the private session,
// beside the indexed range SELECT of the same rows (goal 0.5).
void BM_StorageFetchRange(benchmark::State& state) {
  LookupFixture f;
  std::uint64_t k = 0;
  for (auto _ : state) {
    const std::uint64_t from = kRangeBase + (k++ % (kLookupRows / kRangeRows)) * kRangeRows;
    if (f.storage->database().FetchRange<file_change_table>(from, from + kRangeRows - 1).size() !=
        kRangeRows)
      throw std::runtime_error("range");
  }
  state.SetItemsProcessed(state.iterations() * kRangeRows);
}

void BM_RawFetchRange(benchmark::State& state) {
  RawLookupFixture f;
  std::uint64_t k = 0;
  for (auto _ : state) {
    const std::uint64_t from = kRangeBase + (k++ % (kLookupRows / kRangeRows)) * kRangeRows;
    sqlite3_bind_int64(f.range, 1, static_cast<sqlite3_int64>(from));
    sqlite3_bind_int64(f.range, 2, static_cast<sqlite3_int64>(from + kRangeRows - 1));
    std::size_t rows = 0;
    while (sqlite3_step(f.range) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < sqlite3_column_count(f.range); ++i)
        benchmark::DoNotOptimize(sqlite3_column_blob(f.range, i));
    }
    sqlite3_reset(f.range);
    if (rows != kRangeRows) throw std::runtime_error("raw range");
  }
  state.SetItemsProcessed(state.iterations() * kRangeRows);
}

// A mixed stream: a process start, a created file, a connection and a
// registry change, each one durable insert or two.
void BM_WriteMixedEvents(benchmark::State& state) {
  StorageFixture f;
  auto process = std::make_shared<system_audit::runtime_process_info>(
      1, 1, L"C:\\Windows\\System32\\svchost.exe", L"S-1-5-18", bytes(16, 1), bytes(32, 2),
      L"svchost.exe -k netsvcs", 0, 0, bytes{}, 0, 0, 0, 0, 0, 0, 0, L"", L"", bytes{}, 0, 0, L"",
      L"", bytes{}, L"");
  system_audit::image_info file;
  file.set_file_path(L"C:\\Users\\user\\Documents\\report.docx");
  file.set_image_hash(bytes(32, 3));
  VELTA::Messages::NetworkConnectionData connection;
  connection.localAddress = L"10.0.0.1";
  connection.remoteAddress = L"10.0.0.2";
  VELTA::Messages::RegistryOperationInfo registry;
  registry.Operation = VELTA::Messages::kRegistryModified;
  registry.KeyPath = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor";
  registry.ValueName = L"Value";
  registry.NewValueType = 4;
  registry.NewValue = {1, 0, 0, 0};
  std::uint64_t n = 0;
  for (auto _ : state) {
    switch (n++ % 4) {
      case 0:
        f.storage->Write(std::make_shared<VELTA::Messages::ProcessCreation>(n, process));
        break;
      case 1: {
        auto actor = process;
        f.storage->Write(
            VELTA::Messages::MakeFileChanged(n, VELTA::Messages::kFileCreated, 0, 0, actor, file));
        break;
      }
      case 2:
        f.storage->Write(std::make_shared<VELTA::Messages::NetworkConnection>(process, connection));
        break;
      default:
        f.storage->Write(
            std::make_shared<VELTA::Messages::WindowsRegistryOperation>(n, process, registry));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  // Wall time: a durable commit waits for the disk, not the processor.
  velta_bench::PeerRatioReporter reporter(false, "raw SQLite");
  const auto pair = [&](const std::string& ours, auto our_fn, const std::string& peer, auto peer_fn,
                        const auto& configure, const std::string& suffix) {
    configure(benchmark::RegisterBenchmark(ours.c_str(), our_fn));
    configure(benchmark::RegisterBenchmark(peer.c_str(), peer_fn));
    reporter.Compare(ours + suffix, peer + suffix);
  };
  // The suffixes are the ones the library appends for these settings.
  const auto inserts = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
  };
  const std::string insert_suffix = "/min_time:2.000/real_time";
  pair("BM_StorageInsert<process_start_table>", BM_StorageInsert<process_start_table>,
       "BM_RawInsert<process_start_table>", BM_RawInsert<process_start_table>, inserts,
       insert_suffix);
  pair("BM_StorageInsert<file_change_table>", BM_StorageInsert<file_change_table>,
       "BM_RawInsert<file_change_table>", BM_RawInsert<file_change_table>, inserts, insert_suffix);
  pair("BM_StorageInsertAfterDuplicate", BM_StorageInsertAfterDuplicate,
       "BM_RawInsertAfterDuplicate", BM_RawInsertAfterDuplicate, inserts, insert_suffix);
  pair(
      "BM_StorageCleanup256", BM_StorageCleanup256, "BM_RawDelete256", BM_RawDelete256,
      [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(40);
      },
      "/iterations:40/real_time");
  const auto lookups = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
  };
  pair("BM_StorageGetFileChanges", BM_StorageGetFileChanges, "BM_RawGetFileChanges",
       BM_RawGetFileChanges, lookups, insert_suffix);
  pair("BM_StorageGetProcess", BM_StorageGetProcess, "BM_RawGetProcess", BM_RawGetProcess, lookups,
       insert_suffix);
  pair("BM_StorageFetchRange", BM_StorageFetchRange, "BM_RawFetchRange", BM_RawFetchRange, lookups,
       insert_suffix);
  benchmark::RegisterBenchmark("BM_WriteMixedEvents", BM_WriteMixedEvents)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->MinTime(2);
  // Last: their store stays for every build row.
  // --iterations=N runs each build row N times (instruction counts from
  // two runs of different N under `perf stat`).
  RegisterBuildBenchmarks(reporter, velta_bench::TakeIterations(&argc, argv));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ReleaseBuildFixtures();
  benchmark::Shutdown();
  return 0;
}
