// Throughput of the container image (encode and decode, against memcpy of the
// same bytes, the peer whose ratio is printed after the runs) and of the XML
// back ends on a 10k-item array.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../peer_ratio.h"

#include "extlib/cctool/include/cctool/serialization/libxml_container.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "extlib/cctool/include/cctool/serialization/xml_container.h"

using namespace cctool::Serialization;

namespace {

// About the shape of a settings section: a few dozen scalars, strings, a
// server list and nested records.
std::shared_ptr<IContainer> SettingsTree() {
  auto root = StlDTree::CreateContainer();
  root->PutVersion(VersionInfoTag, {1, 3});
  for (std::uint32_t i = 1; i <= 40; ++i) root->Put({i, L"f"}, i % 2 == 0);
  for (std::uint32_t i = 41; i <= 60; ++i) root->Put({i, L"n"}, std::uint32_t{i * 1000});
  for (std::uint32_t i = 61; i <= 70; ++i)
    root->Put({i, L"s"}, std::wstring(L"C:\\ProgramData\\Lumetrica Lab\\Ostrel Agent\\4.0\\Data"));
  auto servers = root->CreateArray({71, L"Servers"}, 8);
  for (std::uint32_t i = 0; i < 8; ++i) {
    auto server = servers->CreateContainer(i);
    server->Put({1, L"Host"}, std::wstring(L"server") + std::to_wstring(i) + L".example.net");
    server->Put({2, L"Port"}, std::uint16_t{443});
  }
  return root;
}

std::shared_ptr<IContainer> LargeTree() {
  auto root = StlDTree::CreateContainer();
  auto items = root->CreateArray({1, L"Items"}, 100000);
  for (std::uint32_t i = 0; i < 100000; ++i) {
    switch (i % 4) {
      case 0:
        items->Put(i, std::uint64_t{i} * 7919);
        break;
      case 1:
        items->Put(i, std::wstring(L"item-") + std::to_wstring(i));
        break;
      case 2:
        items->Put(i, ByteVector(16, static_cast<std::uint8_t>(i)));
        break;
      default:
        items->CreateContainer(i)->Put({1, L"Id"}, std::int32_t(i));
        break;
    }
  }
  return root;
}

ByteVector ImageOf(const IContainer& c) {
  ByteVector image;
  GetBinary(c, image, false);
  return image;
}

void Encode(benchmark::State& state, std::shared_ptr<IContainer> (*make)()) {
  auto tree = make();
  const std::size_t bytes = ImageOf(*tree).size();
  for (auto _ : state) {
    ByteVector image;
    GetBinary(*tree, image, false);
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void Decode(benchmark::State& state, std::shared_ptr<IContainer> (*make)()) {
  const ByteVector image = ImageOf(*make());
  for (auto _ : state) benchmark::DoNotOptimize(StlDTree::CreateContainer(image));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

void Memcpy(benchmark::State& state, std::shared_ptr<IContainer> (*make)()) {
  const ByteVector image = ImageOf(*make());
  for (auto _ : state) {
    ByteVector copy(image.size());
    std::memcpy(copy.data(), image.data(), image.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

BENCHMARK_CAPTURE(Encode, settings, SettingsTree);
BENCHMARK_CAPTURE(Decode, settings, SettingsTree);
BENCHMARK_CAPTURE(Memcpy, settings, SettingsTree);
BENCHMARK_CAPTURE(Encode, items_100k, LargeTree)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, items_100k, LargeTree)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memcpy, items_100k, LargeTree)->Unit(benchmark::kMillisecond);

constexpr std::uint32_t kXmlItems = 10000;

void FillArray(IContainer& root) {
  auto array = root.CreateArray({1, L"Items"}, kXmlItems);
  for (std::uint32_t i = 0; i < kXmlItems; ++i) array->Put(i, std::uint32_t{i});
}

void ReadArray(const IContainer& root) {
  auto array = root.GetArray({1, L"Items"});
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < array->Size(); ++i) array->Get(i, value);
  benchmark::DoNotOptimize(value);
}

void DomSave(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = platform::xml::Document::Create();
    auto element = doc->CreateElement(L"Settings");
    doc->SetDocumentElement(element);
    FillArray(*Xml::CreateContainer(element));
    benchmark::DoNotOptimize(doc->SaveBytes(true));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kXmlItems));
}

void DomLoad(benchmark::State& state) {
  auto doc = platform::xml::Document::Create();
  auto element = doc->CreateElement(L"Settings");
  doc->SetDocumentElement(element);
  FillArray(*Xml::CreateContainer(element));
  const auto bytes = doc->SaveBytes(true);
  for (auto _ : state) {
    auto loaded = platform::xml::Document::Create();
    loaded->LoadBytes(bytes.data(), bytes.size());
    ReadArray(*Xml::CreateContainer(*loaded->DocumentElement()));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kXmlItems));
}

void LibxmlSave(benchmark::State& state) {
  for (auto _ : state) {
    auto root = Libxml::CreateContainer(L"Settings", L"urn:x");
    FillArray(*root);
    ByteVector out;
    GetBinary(*root, out, false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kXmlItems));
}

void LibxmlLoad(benchmark::State& state) {
  auto root = Libxml::CreateContainer(L"Settings", L"urn:x");
  FillArray(*root);
  ByteVector bytes;
  GetBinary(*root, bytes, false);
  for (auto _ : state) ReadArray(*Libxml::LoadContainer(bytes.data(), bytes.data() + bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kXmlItems));
}

BENCHMARK(DomSave)->Unit(benchmark::kMillisecond);
BENCHMARK(DomLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(LibxmlSave)->Unit(benchmark::kMillisecond);
BENCHMARK(LibxmlLoad)->Unit(benchmark::kMillisecond);

// Before anything is timed, the image must survive a decode: decoding it and
// encoding the tree again gives the same bytes, so both sides of each ratio
// handle the same image.
bool ImagesRoundTrip() {
  for (auto make : {SettingsTree, LargeTree}) {
    const ByteVector image = ImageOf(*make());
    const auto decoded = StlDTree::CreateContainer(image);
    if (!decoded || ImageOf(*decoded) != image) {
      std::fprintf(stderr, "the image does not decode to the tree it was made from\n");
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!ImagesRoundTrip()) return EXIT_FAILURE;
  velta_bench::PeerRatioReporter reporter(true, "memcpy");
  for (const char* tree : {"settings", "items_100k"}) {
    reporter.Compare(std::string("Encode/") + tree, std::string("Memcpy/") + tree);
    reporter.Compare(std::string("Decode/") + tree, std::string("Memcpy/") + tree);
  }
  reporter.Compare("DomSave", "LibxmlSave", "libxml2");
  reporter.Compare("DomLoad", "LibxmlLoad", "libxml2");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
