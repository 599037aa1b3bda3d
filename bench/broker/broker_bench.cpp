// The broker's persistent topic queue beside raw SQLite: a durable Push of a
// 4 KiB wire message against one WAL insert of the same bytes with
// synchronous FULL, one transaction each; and Front + Remove pairs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/peer_ratio.h"
#include "platform/base/host_root.h"
#include "velta/telemetry/queues/persistent_queue.h"

namespace {

const std::string kBody(4096, 'x');

struct Root {
  Root() {
    std::string templ = (std::filesystem::temp_directory_path() / "broker-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    path = templ;
    std::filesystem::create_directories(path / "c");
    platform::SetHostRoot(path);
  }
  ~Root() {
    platform::SetHostRoot(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

telemetry::queue::QueueMessage Message() {
  telemetry::queue::QueueMessage m;
  m.time = 17820576000000000;
  m.body = kBody;
  m.server_uuid = L"{00000000-0000-0000-0000-000000000001}";
  return m;
}

void BM_QueuePush(benchmark::State& state) {
  Root root;
  telemetry::queue::PersistentQueueImpl queue(L"C:\\Queue\\");
  queue.AddTopic("Orsa");
  const auto m = Message();
  for (auto _ : state) queue.Push("Orsa", m);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawInsert(benchmark::State& state) {
  Root root;
  sqlite3* db = nullptr;
  const auto file = root.path / "raw.db";
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE m(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, state INTEGER, "
               "data BLOB, serverUuid BLOB)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m(time, state, data, serverUuid) VALUES(?, 1, ?, ?)", -1,
                     &insert, nullptr);
  const std::string uuid(76, 'u');
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_bind_int64(insert, 1, 1782057600);
    sqlite3_bind_blob(insert, 2, kBody.data(), static_cast<int>(kBody.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, uuid.data(), static_cast<int>(uuid.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("insert");
    sqlite3_reset(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_QueueFrontRemove(benchmark::State& state) {
  Root root;
  telemetry::queue::PersistentQueueImpl queue(L"C:\\Queue\\");
  queue.AddTopic("Orsa");
  const auto m = Message();
  for (auto _ : state) {
    state.PauseTiming();
    queue.Push("Orsa", m);
    state.ResumeTiming();
    auto front = queue.Front("Orsa");
    if (!front) throw std::runtime_error("front");
    queue.Remove("Orsa", front->id);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  // Wall time: a durable commit waits for the disk, not the processor.
  velta_bench::PeerRatioReporter reporter(false, "raw SQLite");
  const auto configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
  };
  configure(benchmark::RegisterBenchmark("BM_QueuePush", BM_QueuePush));
  configure(benchmark::RegisterBenchmark("BM_RawInsert", BM_RawInsert));
  configure(benchmark::RegisterBenchmark("BM_QueueFrontRemove", BM_QueueFrontRemove));
  reporter.Compare("BM_QueuePush/min_time:2.000/real_time", "BM_RawInsert/min_time:2.000/real_time");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
