// IOC evaluation per file: 10,000 file terms built from records (no I/O)
// matched through the stream hunting engine with 1, 10 and 100 loaded OpenIOC
// documents of name, hash and size conditions, beside a plain loop that
// evaluates the same documents' conditions on the same terms with the same
// predicates. Both must find the same matches first. Prints microseconds per
// file and the ratio (goal at least 0.2 of the plain loop at 10 and 100
// documents), and the result size of a document that matches every file: the
// scan keeps no row limit, so such a document records one item per file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../peer_ratio.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/tasks/ioc_result.h"
#include "tool/system_audit/ioc/builtin_predicates.h"
#include "tool/system_audit/ioc/openioc_loader.h"
#include "tool/system_audit/ioc/stream_hunting_engine.h"
#include "tool/system_audit/ioc/terms/file_item.h"
#include "velta/tasks/ioc_match_recording.h"
#include "velta/tasks/tests/ioc_test_documents.h"

namespace {

namespace ioc = system_audit::ioc;
constexpr int kFiles = 10000;
constexpr int kDocumentCounts[] = {1, 10, 100};

std::wstring Md5Of(int i) {
  wchar_t text[33];
  std::swprintf(text, 33, L"%032x", static_cast<unsigned>(i * 2654435761u));
  return text;
}

// One document's conditions, which the plain loop evaluates itself.
struct Conditions {
  std::wstring uuid;
  std::wstring name;
  std::wstring md5;
  std::wstring size;  // decimal text, compared as the document's text
};

Conditions DocumentConditions(int k) {
  return {L"doc-" + std::to_wstring(k), L"file" + std::to_wstring(k * 37) + L".exe",
          Md5Of(k * 53 + 1), std::to_wstring((k * 71 % kFiles) * 11)};
}

std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

std::string Item(const std::string& id, const std::string& search, const std::string& condition,
                 const std::string& type, const std::string& content) {
  return VELTA::BL::testing::IocItem(id, "FileItem", search, condition, type, content);
}

std::string Document(const std::string& id, const std::string& items) {
  return VELTA::BL::testing::IocDocument(id, items, "OR");
}

struct Fixture {
  platform::testing::ScopedHostRoot root;
  std::vector<std::shared_ptr<ioc::term>> files;
  std::vector<std::pair<std::shared_ptr<ioc::stream_hunting_engine>, std::vector<Conditions>>>
      engines;

  Fixture() {
    std::filesystem::copy(IOC_SCHEMA_DIR, root.path() / "c" / "Program",
                          std::filesystem::copy_options::recursive);
    for (int i = 0; i < kFiles; ++i) {
      system_audit::file_event_record record;
      record.path =
          L"C:\\Data\\d" + std::to_wstring(i % 50) + L"\\file" + std::to_wstring(i) + L".exe";
      record.size = static_cast<std::uint64_t>(i) * 11;
      const std::wstring md5 = Md5Of(i);
      for (int b = 0; b < 16; ++b)
        record.md5.push_back(
            static_cast<std::uint8_t>(std::stoi(Narrow(md5.substr(b * 2, 2)), nullptr, 16)));
      files.push_back(std::make_shared<ioc::terms::file_item>(record));
    }
    for (int count : kDocumentCounts) engines.push_back(Load(count));
  }

  std::pair<std::shared_ptr<ioc::stream_hunting_engine>, std::vector<Conditions>> Load(int count) {
    const auto folder = root.path() / "c" / ("Docs" + std::to_string(count));
    std::filesystem::create_directories(folder);
    std::vector<Conditions> conditions;
    for (int k = 0; k < count; ++k) {
      const Conditions c = DocumentConditions(k);
      conditions.push_back(c);
      std::ofstream(folder / ("d" + std::to_string(k) + ".ioc")) << Document(
          Narrow(c.uuid),
          Item("n" + std::to_string(k), "FileItem/FileName", "is", "string", Narrow(c.name)) +
              Item("h" + std::to_string(k), "FileItem/Md5sum", "is", "md5", Narrow(c.md5)) +
              Item("s" + std::to_string(k), "FileItem/SizeInBytes", "is", "int", Narrow(c.size)));
    }
    const auto schemas = VELTA::BL::testing::IocSchemas(L"C:\\Program\\");
    auto engine = std::make_shared<ioc::stream_hunting_engine>();
    const std::atomic<bool> cancel{false};
    const auto hunts = ioc::create_loader(1, schemas)
                           ->load_folder(L"C:\\Docs" + std::to_wstring(count) + L"\\", cancel);
    if (static_cast<int>(hunts.size()) != count) {
      std::fprintf(stderr, "%zu of %d documents loaded\n", hunts.size(), count);

      std::abort();
    }
    for (const auto& hunt : hunts) engine->add_hunt(hunt);
    return {engine, conditions};
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// (file, document) pairs the engine finds matched, each file on its own.
std::set<std::pair<int, std::wstring>> EngineMatches(ioc::stream_hunting_engine& engine) {
  std::set<std::pair<int, std::wstring>> found;
  const auto& files = Shared().files;
  for (int i = 0; i < kFiles; ++i)
    for (const auto& r : engine.match(files[i], {}))
      if (r.match.state == ioc::matched) found.insert({i, r.uuid});
  return found;
}

// The same conditions evaluated by hand with the predicates the documents use.
std::set<std::pair<int, std::wstring>> PlainMatches(const std::vector<Conditions>& documents) {
  static const ioc::builtin::equal name_is(L"FileItem/FileName", false);
  static const ioc::builtin::equal md5_is(L"FileItem/Md5sum", false);
  static const ioc::builtin::equal size_is(L"FileItem/SizeInBytes", false);
  std::set<std::pair<int, std::wstring>> found;
  const auto& files = Shared().files;
  for (int i = 0; i < kFiles; ++i) {
    const auto& file = *files[i];
    const auto name = std::get<std::wstring>(file.attribute(L"FileItem/FileName"));
    const auto md5 = std::get<std::wstring>(file.attribute(L"FileItem/Md5sum"));
    const auto size =
        std::to_wstring(std::get<std::uint64_t>(file.attribute(L"FileItem/SizeInBytes")));
    for (const auto& d : documents)
      if (name_is.match(name, d.name) || md5_is.match(md5, d.md5) || size_is.match(size, d.size))
        found.insert({i, d.uuid});
  }
  return found;
}

// Seconds per file read as microseconds: the counter's rate inverted, scaled.
benchmark::Counter MicrosecondsPerFile() {
  return benchmark::Counter(
      kFiles * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Engine(benchmark::State& state, std::size_t set) {
  auto& engine = *Shared().engines[set].first;
  for (auto _ : state) benchmark::DoNotOptimize(EngineMatches(engine).size());
  state.counters["us_per_file"] = MicrosecondsPerFile();
}

void BM_PlainLoop(benchmark::State& state, std::size_t set) {
  const auto& documents = Shared().engines[set].second;
  for (auto _ : state) benchmark::DoNotOptimize(PlainMatches(documents).size());
  state.counters["us_per_file"] = MicrosecondsPerFile();
}

// A document whose condition every file meets, recorded as the scan records
// matches: one entry holding one file item per file.
void PrintResultSizeOfAnAllMatchingDocument() {
  auto& fixture = Shared();
  const auto folder = fixture.root.path() / "c" / "DocsAll";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "all.ioc")
      << Document("doc-all", Item("all", "FileItem/FullPath", "contains", "string", "C:\\Data\\"));
  const auto schemas = VELTA::BL::testing::IocSchemas(L"C:\\Program\\");
  const std::atomic<bool> cancel{false};
  VELTA::BL::HuntMatcher matcher;
  VELTA::BL::PendingHunts pending;
  for (const auto& hunt : ioc::create_loader(1, schemas)->load_folder(L"C:\\DocsAll\\", cancel)) {
    pending.push_back(hunt->uuid());
    matcher.add_hunt(hunt);
  }
  VELTA::Settings::IocScannerResult result;
  std::vector<VELTA::BL::HuntProgress> progress, matched;
  for (const auto& file : fixture.files)
    VELTA::BL::MatchItem(matcher, file, progress, matched, result, pending);
  const std::size_t items = result.Results.empty() ? 0 : result.Results[0]->FileItems.size();
  std::printf("a document matching every file: %zu entry, %zu file items for %d files\n",
              result.Results.size(), items, kFiles);
}

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(true, "the plain loop");
  for (std::size_t i = 0; i < std::size(kDocumentCounts); ++i) {
    const std::string n = std::to_string(kDocumentCounts[i]);
    benchmark::RegisterBenchmark(("Engine/" + n).c_str(), BM_Engine, i)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("PlainLoop/" + n).c_str(), BM_PlainLoop, i)
        ->Unit(benchmark::kMillisecond);
    reporter.Compare("Engine/" + n, "PlainLoop/" + n);
  }
  benchmark::Initialize(&argc, argv);
  auto& fixture = Shared();
  // Both sides must find the same matches before their times mean anything.
  for (std::size_t i = 0; i < fixture.engines.size(); ++i) {
    const auto engine = EngineMatches(*fixture.engines[i].first);
    const auto plain = PlainMatches(fixture.engines[i].second);
    std::printf("documents %d: engine %zu matches, plain loop %zu\n", kDocumentCounts[i],
                engine.size(), plain.size());
    if (engine != plain || engine.empty()) {
      std::fprintf(stderr, "the engine and the plain loop disagree\n");
      return 1;
    }
  }
  PrintResultSizeOfAnAllMatchingDocument();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
