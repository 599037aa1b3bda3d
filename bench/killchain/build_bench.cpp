// One process-kind build over a store of 100,000 events of a realistic mix: a
// chain of 10 processes, each with 50 created files and 20 connections, among
// 10,000 unrelated processes with their images, files and connections. The
// detection names the chain's fifth process, so the build walks four
// ancestors and six processes with everything they did, and writes the
// archive. Beside it, raw SQLite runs the look-ups that build asks, over the
// same rows with the same indexes (goal: the build at most 1.5 times the raw
// look-ups, and under 50 ms).
#include "bench/killchain/build_bench.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/killchain/raw_tables.h"
#include "platform/base/time.h"
#include "tool/esent/instance.h"
#include "tool/esent/parameters.h"
#include "tool/esent/session.h"
#include "tool/esent/table.h"
#include "velta/kill_chain/build_requests.h"
#include "velta/kill_chain/builder/kill_chain_builder.h"
#include "velta/kill_chain/event_storage.h"

namespace killchain_bench {

namespace {

using namespace VELTA::kill_chain;

constexpr std::uint64_t kChain = 10;
constexpr std::uint64_t kChainFiles = 50;
constexpr std::uint64_t kChainConnections = 20;
constexpr std::uint64_t kNoiseFirst = 1001;
constexpr std::uint64_t kNoiseProcesses = 10000;
constexpr std::uint64_t kNoiseFiles = 50000;
constexpr std::uint64_t kNoiseConnections = 29280;
constexpr std::uint64_t kDetected = 5;

// Every row of the store, the same for both sides.
struct Rows {
  std::vector<process_start_table> starts;
  std::vector<process_image_table> images;
  std::vector<file_change_table> changes;
  std::vector<network_connection_table> connections;

  explicit Rows(std::uint64_t now) {
    auto process = [&](std::uint64_t upid, std::uint64_t parent) {
      process_start_table s;
      s.timestamp = now;
      s.upid = upid;
      s.pid = static_cast<std::uint32_t>(upid * 4);
      s.parent_upid = parent;
      s.user = "S-1-5-21-1004336348-1177238915-682003330-1001";
      s.command_line = "\"C:\\Users\\user\\AppData\\Local\\Temp\\stage" + std::to_string(upid) +
                       ".exe\" --connect 203.0.113.7 --payload";
      starts.push_back(s);
      process_image_table i;
      i.timestamp = now;
      i.upid = upid;
      i.name = "C:\\Users\\user\\AppData\\Local\\Temp\\stage" + std::to_string(upid) + ".exe";
      i.unique_id.assign(16, static_cast<std::uint8_t>(upid));
      i.unique_id[0] = static_cast<std::uint8_t>(upid >> 8);
      i.md5.assign(16, 0x11);
      i.sha256.assign(32, 0x22);
      i.vendor_name = "Vendor";
      images.push_back(i);
    };
    auto file = [&](std::uint64_t upid, std::uint64_t n) {
      file_change_table f;
      f.timestamp = now + n;
      f.upid = upid;
      f.change = 1;
      f.name = "C:\\Users\\user\\Documents\\report-" + std::to_string(n) + ".docx";
      f.unique_id.assign(16, 0);
      for (int b = 0; b < 8; ++b) f.unique_id[b] = static_cast<std::uint8_t>(n >> (8 * b));
      f.md5.assign(16, 0x33);
      f.sha256.assign(32, 0x44);
      f.size = 4096 + n;
      changes.push_back(f);
    };
    auto connection = [&](std::uint64_t upid, std::uint64_t n) {
      network_connection_table c;
      c.timestamp = now + n;
      c.upid = upid;
      c.local_address = "10.0.0.5";
      c.local_port = static_cast<std::uint16_t>(49152 + n % 16000);
      c.remote_address = "203.0." + std::to_string(n % 256) + "." + std::to_string(n / 256 % 256);
      c.remote_port = 443;
      c.direction = 1;
      connections.push_back(c);
    };
    std::uint64_t n = 0;
    for (std::uint64_t upid = 1; upid <= kChain; ++upid) {
      process(upid, upid - 1);
      for (std::uint64_t k = 0; k < kChainFiles; ++k) file(upid, ++n);
      for (std::uint64_t k = 0; k < kChainConnections; ++k) connection(upid, ++n);
    }
    for (std::uint64_t k = 0; k < kNoiseProcesses; ++k)
      process(kNoiseFirst + k, k == 0 ? 0 : kNoiseFirst + (k - 1) / 4);
    for (std::uint64_t k = 0; k < kNoiseFiles; ++k) file(kNoiseFirst + k % kNoiseProcesses, ++n);
    for (std::uint64_t k = 0; k < kNoiseConnections; ++k)
      connection(kNoiseFirst + k % kNoiseProcesses, ++n);
  }
  std::size_t size() const {
    return starts.size() + images.size() + changes.size() + connections.size();
  }
};

DetectDescription Detection(std::uint64_t now) {
  DetectDescription d;
  d.detect_time = now + 1;
  d.threat_id = "0a1b2c3d-0000-4000-8000-00000000beef";
  d.machine_guid = "5b0f1e2a-1111-2222-3333-444455556666";
  d.verdict_name = "HEUR:Trojan.Win32.Generic";
  d.object_type = 0xD0000006;
  d.object_name = "C:\\Users\\user\\AppData\\Local\\Temp\\stage5.exe";
  d.unique_pid = kDetected;
  d.actions = {2};
  return d;
}

struct BuildFixture {
  std::filesystem::path root = MakeRoot();
  std::uint64_t now = platform::GetSystemTimeAsFileTime();
  std::shared_ptr<EventStorage> storage;
  std::unique_ptr<KillChainBuilder> builder;

  BuildFixture() {
    const Rows rows(now);
    if (rows.size() != 100000) throw std::runtime_error("the mix is not 100,000 events");
    WriteEventsDb([&](JetBlue::JetDatabase& database) {
      InsertAll(database, rows.starts);
      InsertAll(database, rows.images);
      InsertAll(database, rows.changes);
      InsertAll(database, rows.connections);
    });
    storage = std::make_shared<EventStorage>("C:\\kc\\", 168);
    builder = std::make_unique<KillChainBuilder>(
        storage, ArchiveFolders{L"C:\\kc\\detects\\", L"C:\\kc\\building\\"}, nullptr, 168);
  }
  ~BuildFixture() {
    builder.reset();
    storage.reset();
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
};

void BM_KillChainBuild(benchmark::State& state) {
  BuildFixture f;
  const DetectDescription detection = Detection(f.now);
  for (auto _ : state) f.builder->Build(build_process_kill_chain(detection));
  state.SetItemsProcessed(state.iterations());
}

// The walk alone, and the walk with its JSON text: what the build costs
// before the archive is deflated and written.
void BM_KillChainWalk(benchmark::State& state) {
  BuildFixture f;
  const DetectDescription detection = Detection(f.now);
  for (auto _ : state)
    benchmark::DoNotOptimize(KillChainDocument(f.storage, ChainKind::process, detection).nodes());
  state.SetItemsProcessed(state.iterations());
}

void BM_KillChainDocument(benchmark::State& state) {
  BuildFixture f;
  const DetectDescription detection = Detection(f.now);
  for (auto _ : state) {
    const KillChainDocument document(f.storage, ChainKind::process, detection);
    benchmark::DoNotOptimize(document.Text(document.nodes()).size());
  }
  state.SetItemsProcessed(state.iterations());
}

// The same rows in plain SQLite, and the statements of each look-up.
struct RawBuildFixture {
  std::filesystem::path root = MakeRoot();
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> statements;
  sqlite3_stmt *start = nullptr, *image = nullptr, *children = nullptr, *changes = nullptr,
               *owners = nullptr, *registry = nullptr, *connections = nullptr, *requests = nullptr,
               *responses = nullptr, *injections = nullptr, *injected = nullptr;

  template <class T>
  void Create(const std::string& table, const std::vector<T>& rows) {
    CreateRawTable(db, table, rows);
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error("prepare " + sql);
    statements.push_back(statement);
    return statement;
  }

  RawBuildFixture() {
    const Rows rows(platform::GetSystemTimeAsFileTime());
    sqlite3_open((root / "raw.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;",
                 nullptr, nullptr, nullptr);
    Create("starts", rows.starts);
    Create("images", rows.images);
    Create("changes", rows.changes);
    Create("connections", rows.connections);
    Create("owners", std::vector<file_attributes_table>{});
    Create("registry", std::vector<registry_table>{});
    Create("requests", std::vector<http_request_table>{});
    Create("responses", std::vector<http_response_table>{});
    Create("injections", std::vector<inject_table>{});
    start = Prepare("SELECT * FROM starts WHERE upid = ?1");
    image = Prepare("SELECT * FROM images WHERE upid = ?1");
    children = Prepare("SELECT * FROM starts WHERE parent_upid = ?1");
    changes = Prepare("SELECT * FROM changes WHERE upid = ?1");
    owners = Prepare("SELECT * FROM owners WHERE upid = ?1");
    registry = Prepare("SELECT * FROM registry WHERE upid = ?1");
    connections = Prepare("SELECT * FROM connections WHERE upid = ?1");
    requests = Prepare("SELECT * FROM requests WHERE upid = ?1");
    responses = Prepare("SELECT * FROM responses WHERE upid = ?1");
    injections = Prepare("SELECT * FROM injections WHERE upid = ?1");
    injected = Prepare("SELECT * FROM injections WHERE subject_upid = ?1");
  }
  ~RawBuildFixture() {
    for (auto* statement : statements) sqlite3_finalize(statement);
    sqlite3_close(db);
    platform::SetHostRoot(std::nullopt);
    std::filesystem::remove_all(root);
  }
  static std::size_t Read(sqlite3_stmt* statement, std::uint64_t key,
                          const std::function<void(std::uint64_t)>& each = {}) {
    return ReadRaw(statement, key, each);
  }
  // The look-ups of one build: the detected process and its four ancestors
  // with their images, then for it and each descendant everything it did and
  // its children with their images.
  void Walk() {
    for (std::uint64_t upid = kDetected; upid >= 1; --upid) {
      if (Read(start, upid) != 1) throw std::runtime_error("raw process");
      Read(image, upid);
    }
    for (std::uint64_t upid = kDetected; upid <= kChain; ++upid) {
      if (Read(changes, upid) != kChainFiles) throw std::runtime_error("raw files");
      Read(owners, upid);
      Read(registry, upid);
      Read(connections, upid);
      Read(requests, upid);
      Read(responses, upid);
      Read(injections, upid);
      Read(injected, upid);
      Read(children, upid, [&](std::uint64_t) { Read(image, upid + 1); });
    }
  }
};

void BM_RawKillChainLookups(benchmark::State& state) {
  RawBuildFixture f;
  for (auto _ : state) f.Walk();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void RegisterBuildBenchmarks(velta_bench::PeerRatioReporter& reporter) {
  for (auto [name, function] : {std::pair{"BM_KillChainBuild", &BM_KillChainBuild},
                                std::pair{"BM_KillChainWalk", &BM_KillChainWalk},
                                std::pair{"BM_KillChainDocument", &BM_KillChainDocument},
                                std::pair{"BM_RawKillChainLookups", &BM_RawKillChainLookups}}) {
    benchmark::RegisterBenchmark(name, function)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2);
  }
  reporter.Compare("BM_KillChainBuild/min_time:2.000/real_time",
                   "BM_RawKillChainLookups/min_time:2.000/real_time");
}

}  // namespace killchain_bench
