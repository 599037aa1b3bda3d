// The kill-chain storage's inserts (one durable transaction per row, the table
// opened per row) and expiry batches of 256 rows, beside raw SQLite doing the
// same work: the same columns and indexes, a prepared INSERT in a transaction
// per row, WAL and synchronous FULL, and an indexed DELETE of the 256 newest
// expired rows. Each pair prints its ratio to raw SQLite after the runs
// (the inserts aim at 0.7 or more).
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

#include "platform/base/host_root.h"
#include "bench/peer_ratio.h"
#include "platform/base/time.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/event_tables.h"

namespace {

using namespace VELTA::kill_chain;

std::filesystem::path MakeRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "killchain-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  std::filesystem::create_directories(std::filesystem::path(templ) / "c");
  platform::SetHostRoot(std::filesystem::path(templ));
  return templ;
}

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

// The descriptor's table in plain SQLite: one column per member, its indexes.
template <class T>
struct RawFixture {
  std::filesystem::path root = MakeRoot();
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* erase = nullptr;

  RawFixture() {
    sqlite3_open((root / "raw.db").c_str(), &db);
    std::string create = "CREATE TABLE t(", values, names;
    int i = 0;
    for (const auto& column : T::kColumns) {
      if (i) create += ", ", names += ", ", values += ", ";
      create += std::string("\"") + column.name + "\"";
      names += std::string("\"") + column.name + "\"";
      values += "?" + std::to_string(++i);
    }
    create += ");";
    for (const auto& index : T::kIndexes) {
      std::string key(index.key.substr(1));
      create += std::string(index.grbit & JET_bitIndexPrimary ? "CREATE UNIQUE INDEX "
                                                              : "CREATE INDEX ") +
                index.name + " ON t(\"" + key + "\");";
    }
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
    int i = 0;
    std::apply(
        [&](const auto&... field) {
          (
              [&](const auto& value) {
                using F = std::decay_t<decltype(value)>;
                ++i;
                if constexpr (std::is_same_v<F, std::string>) {
                  if (value.empty())
                    sqlite3_bind_null(insert, i);
                  else
                    sqlite3_bind_text(insert, i, value.data(), static_cast<int>(value.size()),
                                      SQLITE_STATIC);
                } else if constexpr (std::is_same_v<F, bytes>) {
                  if (value.empty())
                    sqlite3_bind_null(insert, i);
                  else
                    sqlite3_bind_blob(insert, i, value.data(), static_cast<int>(value.size()),
                                      SQLITE_STATIC);
                } else {
                  sqlite3_bind_int64(insert, i, static_cast<sqlite3_int64>(value));
                }
              }(field),
              ...);
        },
        const_cast<T&>(row).Fields());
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

}  // namespace

int main(int argc, char** argv) {
  // Wall time: a durable commit waits for the disk, not the processor.
  velta_bench::PeerRatioReporter reporter(false, "raw SQLite");
  const auto pair = [&](const std::string& ours, auto our_fn, const std::string& peer,
                        auto peer_fn, const auto& configure, const std::string& suffix) {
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
  pair(
      "BM_StorageCleanup256", BM_StorageCleanup256, "BM_RawDelete256", BM_RawDelete256,
      [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(40);
      },
      "/iterations:40/real_time");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
