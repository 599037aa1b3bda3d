// One process-kind build over a store of 100,000 events of a realistic mix: a
// chain of 10 processes, each with 50 created files and 20 connections, among
// 10,000 unrelated processes with their images, files and connections. The
// detection names the chain's fifth process, so the build walks four
// ancestors and six processes with everything they did, and writes the
// archive. The rows, each beside a peer doing the same work:
// - the builder's look-ups (the questions its walk asks, in the one read
//   snapshot the walk takes, through the data source and the ESENT
//   substitute, the records it gets back) beside the same look-ups issued
//   raw against SQLite over the same rows and indexes, prepared once, each
//   statement in its own read (goal: at most 1.5 times the raw look-ups),
//   and beside the raw look-ups in one read transaction too;
// - the walk (the look-ups and the graph's nodes) and the walk with the JSON
//   text, beside the raw look-ups: what the graph and its text add;
// - the archive of that text (deflated at level 9 into a work file and
//   renamed into the detects folder, the folders synced) beside minizip at
//   level 9 over the same text, the file written, synced and renamed, the
//   folders synced;
// - the whole build beside the raw look-ups alone, and beside the raw
//   look-ups with the peer archive (all it does besides the graph);
// - the archive's deflate at levels 9, 6 and 1, in memory, of the build's
//   text and of the bound case's (10,000 descendants cut at the node bound),
//   each level beside level 9 of the same text, with the archive's size at
//   that level (the connector announces archives up to 102,400 bytes).
// The store is made once for every row (the inserts take seconds).
#include "bench/killchain/build_bench.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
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
#include "velta/kill_chain/builder/chain_walk.h"
#include "velta/kill_chain/builder/data_source.h"
#include "velta/kill_chain/builder/kill_chain_builder.h"
#include "velta/kill_chain/event_storage.h"
#include "platform/fs/attributes.h"
#include "platform/fs/operations.h"
#include "tool/zip/minizipper.h"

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
constexpr std::uint64_t kBoundDescendants = 10000;
constexpr const char* kThreatId = "0a1b2c3d-0000-4000-8000-00000000beef";

// Every row of the store, the same for both sides.
struct Rows {
  std::vector<process_start_table> starts;
  std::vector<process_image_table> images;
  std::vector<file_change_table> changes;
  std::vector<network_connection_table> connections;

  Rows() = default;
  explicit Rows(std::uint64_t now) {
    std::uint64_t n = 0;
    for (std::uint64_t upid = 1; upid <= kChain; ++upid) {
      Process(now, upid, upid - 1);
      for (std::uint64_t k = 0; k < kChainFiles; ++k) File(now, upid, ++n);
      for (std::uint64_t k = 0; k < kChainConnections; ++k) Connection(now, upid, ++n);
    }
    for (std::uint64_t k = 0; k < kNoiseProcesses; ++k)
      Process(now, kNoiseFirst + k, k == 0 ? 0 : kNoiseFirst + (k - 1) / 4);
    for (std::uint64_t k = 0; k < kNoiseFiles; ++k) File(now, kNoiseFirst + k % kNoiseProcesses, ++n);
    for (std::uint64_t k = 0; k < kNoiseConnections; ++k)
      Connection(now, kNoiseFirst + k % kNoiseProcesses, ++n);
  }
  // The bound case: process 1 with 10,000 descendants, a hundred children
  // to a parent, each with its image.
  static Rows BoundTree(std::uint64_t now) {
    Rows rows;
    rows.Process(now, 1, 0);
    for (std::uint64_t upid = 2; upid <= kBoundDescendants + 1; ++upid)
      rows.Process(now, upid, 1 + (upid - 2) / 100);
    return rows;
  }

  void Process(std::uint64_t now, std::uint64_t upid, std::uint64_t parent) {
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
  }
  void File(std::uint64_t now, std::uint64_t upid, std::uint64_t n) {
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
  }
  void Connection(std::uint64_t now, std::uint64_t upid, std::uint64_t n) {
    network_connection_table c;
    c.timestamp = now + n;
    c.upid = upid;
    c.local_address = "10.0.0.5";
    c.local_port = static_cast<std::uint16_t>(49152 + n % 16000);
    c.remote_address = "203.0." + std::to_string(n % 256) + "." + std::to_string(n / 256 % 256);
    c.remote_port = 443;
    c.direction = 1;
    connections.push_back(c);
  }
  std::size_t size() const {
    return starts.size() + images.size() + changes.size() + connections.size();
  }
};

DetectDescription Detection(std::uint64_t now) {
  DetectDescription d;
  d.detect_time = now + 1;
  d.threat_id = kThreatId;
  d.machine_guid = "5b0f1e2a-1111-2222-3333-444455556666";
  d.verdict_name = "HEUR:Trojan.Win32.Generic";
  d.object_type = 0xD0000006;
  d.object_name = "C:\\Users\\user\\AppData\\Local\\Temp\\stage5.exe";
  d.unique_pid = kDetected;
  d.actions = {2};
  return d;
}

// The look-ups of one build, the way its walk asks them: the detected
// process and its four ancestors, each with its image; then for it and each
// descendant its created files (with their owner rows), registry changes,
// connections, HTTP requests and responses, injections both ways, and its
// children with their images.
void Lookups(KillChainDataSource& source) {
  const std::unique_ptr<EventSnapshot> snapshot = source.Snapshot();  // as the walk reads them
  for (std::uint64_t upid = kDetected; upid >= 1; --upid) {
    if (!source.GetProcess(upid)) throw std::runtime_error("process");
  }
  for (std::uint64_t upid = kDetected; upid <= kChain; ++upid) {
    if (source.GetFileChanges(upid).size() != kChainFiles) throw std::runtime_error("files");
    benchmark::DoNotOptimize(source.GetRegistryChanges(upid));
    benchmark::DoNotOptimize(source.GetNetworkConnections(upid));
    benchmark::DoNotOptimize(source.GetHttpExchanges(upid));
    benchmark::DoNotOptimize(source.GetInjections(upid));
    benchmark::DoNotOptimize(source.GetInjectionsBySubject(upid));
    benchmark::DoNotOptimize(source.GetChildProcesses(upid));
  }
}

// The benchmarks' host root: one for both stores, kept while a row needs it.
struct Root {
  std::filesystem::path path = MakeRoot();
  void Use() const { platform::SetHostRoot(path); }
};

// The store through the ESENT substitute, the builder, and the document of
// one build with its text (the archive rows' input).
struct BuildFixture {
  const Root& root;
  std::uint64_t now = platform::GetSystemTimeAsFileTime();
  DetectDescription detection = Detection(now);
  std::shared_ptr<EventStorage> storage;
  std::unique_ptr<KillChainBuilder> builder;
  std::size_t nodes = 0;
  std::string text;

  explicit BuildFixture(const Root& r) : root(r) {
    root.Use();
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
    // The look-ups row asks what the walk asks, neither more nor less.
    KillChainDataSource walked(storage), replayed(storage);
    WalkKillChain(walked, ChainKind::process, detection, KillChainBounds{});
    Lookups(replayed);
    if (walked.questions() != replayed.questions()) {
      throw std::runtime_error("the walk asks " + std::to_string(walked.questions()) +
                               " questions, the look-ups row " +
                               std::to_string(replayed.questions()));
    }
    const KillChainDocument document(storage, ChainKind::process, detection);
    nodes = document.nodes();
    text = document.Text(nodes);
  }
  ~BuildFixture() {
    root.Use();
    builder.reset();
    storage.reset();
  }
};

// The same rows in plain SQLite, and the statements of each look-up.
struct RawBuildFixture {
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

  explicit RawBuildFixture(const Root& root) {
    const Rows rows(platform::GetSystemTimeAsFileTime());
    sqlite3_open((root.path / "raw.db").c_str(), &db);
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
  }
  static std::size_t Read(sqlite3_stmt* statement, std::uint64_t key,
                          const std::function<void(std::uint64_t)>& each = {}) {
    return ReadRaw(statement, key, each);
  }
  // The look-ups of Lookups() above, statement by statement.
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

void SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("sync " + folder.string());
  ::close(fd);
}

// The peer archive: minizip at level 9 over the text, one entry
// "<id>.json", the file synced, renamed from the work folder into the
// detects folder, both folders synced.
struct RawArchiveFixture {
  std::filesystem::path work, detects;

  explicit RawArchiveFixture(const Root& root)
      : work(root.path / "raw-building"), detects(root.path / "raw-detects") {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(detects);
  }
  void Write(const std::string& text) const {
    const std::filesystem::path temporary = work / (std::string(kThreatId) + ".zip");
    zipFile zip = zipOpen64(temporary.c_str(), APPEND_STATUS_CREATE);
    if (!zip) throw std::runtime_error("zipOpen64");
    zip_fileinfo info{};
    if (zipOpenNewFileInZip64(zip, (std::string(kThreatId) + ".json").c_str(), &info, nullptr, 0,
                              nullptr, 0, nullptr, Z_DEFLATED, 9, 0) != ZIP_OK ||
        zipWriteInFileInZip(zip, text.data(), static_cast<unsigned>(text.size())) != ZIP_OK ||
        zipCloseFileInZip(zip) != ZIP_OK) {
      zipClose(zip, nullptr);
      throw std::runtime_error("minizip");
    }
    if (zipClose(zip, nullptr) != ZIP_OK) throw std::runtime_error("zipClose");
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("fsync");
    ::close(fd);
    std::filesystem::rename(temporary, detects / temporary.filename());
    SyncFolder(detects);
    SyncFolder(work);
  }
};

// The level rows' texts: the build's document, and the bound case's (process
// 1 with its 10,000 descendants in a store of their own, cut at the node
// bound), each deflated in memory as the archive writer's entry is (raw
// deflate, memory level 8, with the entry's CRC).
constexpr const char* kBoundFolder = "C:\\kcbound\\";

struct LevelFixture {
  std::string bound;
  std::size_t bound_nodes = 0;

  explicit LevelFixture(const Root& root) {
    root.Use();
    const std::uint64_t now = platform::GetSystemTimeAsFileTime();
    const Rows rows = Rows::BoundTree(now);
    WriteEventsDb(
        [&](JetBlue::JetDatabase& database) {
          InsertAll(database, rows.starts);
          InsertAll(database, rows.images);
        },
        kBoundFolder);
    DetectDescription detection = Detection(now);
    detection.unique_pid = 1;
    const KillChainDocument document(std::make_shared<EventStorage>(kBoundFolder, 168),
                                     ChainKind::process, detection);
    bound_nodes = document.nodes();
    bound = document.Text(bound_nodes);
  }
};

std::size_t Deflate(const std::string& text, int level, std::string& out) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  out.resize(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t size = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  benchmark::DoNotOptimize(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  return size;
}

// The size of the archive the writer makes of `text` at `level`.
std::uint64_t ArchiveBytes(const std::string& text, int level) {
  const std::wstring path = L"C:\\kc\\level.zip";
  {
    zip::minizipper zipper(path, false, level);
    zipper.AddBytes(L"graph.json", text.data(), text.size(), platform::GetSystemTimeAsFileTime());
  }
  platform::fs::FileBasicInfo info;
  if (platform::fs::GetFileAttributesEx(path, &info) != ERROR_SUCCESS)
    throw std::runtime_error("level archive");
  platform::fs::DeleteFile(path);
  return info.size;
}

// Made when a row first needs them, released after the runs.
std::unique_ptr<Root> g_root;
std::unique_ptr<BuildFixture> g_store;
std::unique_ptr<RawBuildFixture> g_raw;
std::unique_ptr<RawArchiveFixture> g_raw_archive;
std::unique_ptr<LevelFixture> g_levels;

const Root& TheRoot() {
  if (!g_root) g_root = std::make_unique<Root>();
  g_root->Use();  // another row's fixture may have set its own
  return *g_root;
}
// The fixture in `slot`, made over the root the first time.
template <class Fixture>
Fixture& Made(std::unique_ptr<Fixture>& slot) {
  const Root& root = TheRoot();
  if (!slot) slot = std::make_unique<Fixture>(root);
  return *slot;
}
BuildFixture& Store() { return Made(g_store); }
RawBuildFixture& Raw() { return Made(g_raw); }
RawArchiveFixture& RawArchive() { return Made(g_raw_archive); }
LevelFixture& Levels() { return Made(g_levels); }

void BM_KillChainLookups(benchmark::State& state) {
  BuildFixture& f = Store();
  for (auto _ : state) {
    KillChainDataSource source(f.storage);
    Lookups(source);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawKillChainLookups(benchmark::State& state) {
  RawBuildFixture& f = Raw();
  for (auto _ : state) f.Walk();
  state.SetItemsProcessed(state.iterations());
}

// The raw look-ups in one read transaction, as the walk reads its snapshot.
void BM_RawKillChainLookupsOneRead(benchmark::State& state) {
  RawBuildFixture& f = Raw();
  for (auto _ : state) {
    if (sqlite3_exec(f.db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("BEGIN");
    f.Walk();
    if (sqlite3_exec(f.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}

// The walk with the graph's nodes, and with its JSON text: what the build
// costs before the archive is deflated and written.
void BM_KillChainWalk(benchmark::State& state) {
  BuildFixture& f = Store();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        KillChainDocument(f.storage, ChainKind::process, f.detection).nodes());
  state.SetItemsProcessed(state.iterations());
}

void BM_KillChainDocument(benchmark::State& state) {
  BuildFixture& f = Store();
  for (auto _ : state) {
    const KillChainDocument document(f.storage, ChainKind::process, f.detection);
    benchmark::DoNotOptimize(document.Text(document.nodes()).size());
  }
  state.SetItemsProcessed(state.iterations());
}

// The archive of the build's text as the builder writes it.
void BM_KillChainArchive(benchmark::State& state) {
  BuildFixture& f = Store();
  const ArchiveFolders folders{L"C:\\kc\\detects\\", L"C:\\kc\\building\\"};
  for (auto _ : state) {
    if (WriteKillChainArchive(folders, kThreatId, f.nodes, [&](std::size_t) { return f.text; }) !=
        f.nodes)
      throw std::runtime_error("the archive was cut");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.text.size()));
}

void BM_RawArchive(benchmark::State& state) {
  const std::string& text = Store().text;
  RawArchiveFixture& f = RawArchive();
  for (auto _ : state) f.Write(std::string(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_KillChainBuild(benchmark::State& state) {
  BuildFixture& f = Store();
  for (auto _ : state) f.builder->Build(build_process_kill_chain(f.detection));
  state.SetItemsProcessed(state.iterations());
}

// The raw look-ups and the peer archive of the build's text.
void BM_RawBuildPeer(benchmark::State& state) {
  const std::string& text = Store().text;
  RawBuildFixture& raw = Raw();
  RawArchiveFixture& archive = RawArchive();
  for (auto _ : state) {
    raw.Walk();
    archive.Write(std::string(text));
  }
  state.SetItemsProcessed(state.iterations());
}

// Deflating a document at a level (arguments: the bound case or the build's
// graph, the level), with the text's size, the archive's at that level and,
// for the bound case, the nodes the walk kept.
void BM_KillChainDeflate(benchmark::State& state) {
  const bool bound = state.range(0) != 0;
  const int level = static_cast<int>(state.range(1));
  const std::string& text = bound ? Levels().bound : Store().text;
  std::string out;
  std::size_t deflated = 0;
  for (auto _ : state) deflated = Deflate(text, level, out);
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["deflated_bytes"] = static_cast<double>(deflated);
  state.counters["archive_bytes"] = static_cast<double>(ArchiveBytes(text, level));
  if (bound) state.counters["nodes"] = static_cast<double>(Levels().bound_nodes);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

}  // namespace

void RegisterBuildBenchmarks(velta_bench::PeerRatioReporter& reporter,
                             benchmark::IterationCount iterations) {
  for (auto [name, function] : {std::pair{"BM_KillChainLookups", &BM_KillChainLookups},
                                std::pair{"BM_RawKillChainLookups", &BM_RawKillChainLookups},
                                std::pair{"BM_RawKillChainLookupsOneRead",
                                          &BM_RawKillChainLookupsOneRead},
                                std::pair{"BM_KillChainWalk", &BM_KillChainWalk},
                                std::pair{"BM_KillChainDocument", &BM_KillChainDocument},
                                std::pair{"BM_KillChainArchive", &BM_KillChainArchive},
                                std::pair{"BM_RawArchive", &BM_RawArchive},
                                std::pair{"BM_KillChainBuild", &BM_KillChainBuild},
                                std::pair{"BM_RawBuildPeer", &BM_RawBuildPeer}}) {
    auto* row = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond);
    // A fixed count (for counting instructions) names the runs otherwise:
    // the ratio lines then stay out.
    if (iterations > 0) {
      row->Iterations(iterations);
    } else {
      row->UseRealTime()->MinTime(2);
    }
  }
  // The archive's level, measured: each level of zlib over the same texts.
  auto* levels = benchmark::RegisterBenchmark("BM_KillChainDeflate", BM_KillChainDeflate)
                     ->ArgNames({"bound", "level"})
                     ->ArgsProduct({{0, 1}, {9, 6, 1}})
                     ->Unit(benchmark::kMillisecond);
  if (iterations > 0) {
    levels->Iterations(iterations);
  } else {
    levels->UseRealTime()->MinTime(1);
  }
  const auto run = [](const char* name) { return std::string(name) + "/min_time:2.000/real_time"; };
  const std::string raw = run("BM_RawKillChainLookups");
  reporter.Compare(run("BM_KillChainLookups"), raw,
                   "raw SQLite, the same look-ups (goal 0.667: at most 1.5x)");
  reporter.Compare(run("BM_KillChainLookups"), run("BM_RawKillChainLookupsOneRead"),
                   "raw SQLite, the same look-ups in one read transaction");
  reporter.Compare(run("BM_KillChainWalk"), raw, "raw SQLite look-ups (walk and graph nodes)");
  reporter.Compare(run("BM_KillChainDocument"), raw, "raw SQLite look-ups (graph and JSON text)");
  reporter.Compare(run("BM_KillChainArchive"), run("BM_RawArchive"),
                   "minizip level 9, written, synced and renamed");
  reporter.Compare(run("BM_KillChainBuild"), raw, "raw SQLite look-ups (whole build)");
  reporter.Compare(run("BM_KillChainBuild"), run("BM_RawBuildPeer"),
                   "raw look-ups and the minizip archive (whole build)");
  for (const char* bound : {"0", "1"}) {
    const std::string row = std::string("BM_KillChainDeflate/bound:") + bound + "/level:";
    for (const char* level : {"6", "1"}) {
      reporter.Compare(row + level + "/min_time:1.000/real_time",
                       row + "9/min_time:1.000/real_time",
                       std::string("level 9, the same text") +
                           (bound[0] == '1' ? " (bound case)" : " (the build's graph)"));
    }
  }
}

void ReleaseBuildFixtures() {
  if (!g_root) return;
  g_root->Use();
  g_store.reset();
  g_raw.reset();
  g_raw_archive.reset();
  g_levels.reset();
  platform::SetHostRoot(std::nullopt);
  std::filesystem::remove_all(g_root->path);
  g_root.reset();
}

}  // namespace killchain_bench
