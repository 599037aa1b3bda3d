// The replay's test environment: a host root with a filters folder (the
// schemas and rule documents each test writes), an image cache folder and an
// output folder, and processes made for the runtime process cache.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/playback/event_processor.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/system_audit/image_info_cache.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "tool/system_audit/runtime_process_info.h"

namespace VELTA::Shell::Playback::testing {

// A document with no rules. The tests start from these, so an event is dropped by rule only if a
// test writes one.
inline constexpr char kEmptyFilters[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Filters/>\n";

// Base of the replay tests. It owns the files on disk, the processor built over them and the
// processes it put into the shared process cache, and it takes them away again in TearDown().
class PlaybackTest : public platform::testing::HostRootTest {
 protected:
  // The base class has to run first, because drive_c() points into the host root it sets up.
  void SetUp() override {
    HostRootTest::SetUp();
    for (const char* folder : {"filters", "cache", "out"})
      std::filesystem::create_directories(drive_c() / folder);
    std::filesystem::copy_file(FILTERS_SCHEMA, drive_c() / "filters" / "filters.xsd");
    std::filesystem::copy_file(std::string(WEL_SCHEMA_DIR) + "/wel.xsd",
                               drive_c() / "filters" / "wel.xsd");
    // Six kinds with an include and an exclude document each make twelve files. The event log
    // rules follow separately, as one file with a different root element.
    for (const char* kind :
         {"process", "dll", "logonsession", "consoleinput", "registry", "file"}) {
      WriteFilter(std::string(kind) + ".include.filters.xml", kEmptyFilters);
      WriteFilter(std::string(kind) + ".exclude.filters.xml", kEmptyFilters);
    }
    WriteFilter("wel.filters.xml", "<?xml version=\"1.0\"?>\n<Events/>\n");
  }
  // The process cache is a singleton, so processes left in it would be found by later tests. The
  // processor is released before the fixture's hold on the image cache, and both before the host
  // root goes.
  void TearDown() override {
    for (auto upid : added_) system_audit::runtime_process_cache::instance().remove(upid);
    processor_.reset();
    cache_.reset();
    HostRootTest::TearDown();
  }

  // Replaces the document if it exists. A change made after the first call of Processor() does not
  // reach the processor already built. Binary mode keeps the line ends as written.
  void WriteFilter(const std::string& name, const std::string& text) {
    std::ofstream(drive_c() / "filters" / name, std::ios::binary | std::ios::trunc) << text;
  }

  // Builds the processor on the first call and returns the same one afterwards, so the output
  // argument counts only on that first call. An image cache already set by a derived fixture is
  // kept.
  EventProcessor& Processor(const std::wstring& output = L"C:\\out") {
    if (!cache_) cache_ = std::make_shared<system_audit::caches::image_info_cache>(L"C:\\cache");
    if (!processor_)
      processor_ = std::make_unique<EventProcessor>(L"C:\\filters\\", cache_, nullptr, output);
    return *processor_;
  }

  // Makes a process without adding it to the process cache. Every process gets the same fixed
  // hashes, 16 bytes of 0x11 and 32 bytes of 0x22, so two of them differ only in ids, path and the
  // command line made from the path.
  std::shared_ptr<system_audit::runtime_process_info> MakeProcess(std::uint32_t pid,
                                                                  std::uint64_t upid,
                                                                  const std::wstring& path) {
    return std::make_shared<system_audit::runtime_process_info>(
        pid, upid, path, L"S-1-5-18", std::vector<std::uint8_t>(16, 0x11),
        std::vector<std::uint8_t>(32, 0x22), L"\"" + path + L"\"", 0x01D0000000000000ull, 0,
        std::vector<std::uint8_t>{}, 0x3000, 1, 0x3E7, 5, 0, 4, 0, L"", L"",
        std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
  }
  std::shared_ptr<system_audit::runtime_process_info> CachedProcess(std::uint32_t pid,
                                                                    std::uint64_t upid,
                                                                    const std::wstring& path) {
    auto process = MakeProcess(pid, upid, path);
    system_audit::runtime_process_cache::instance().add(process);
    // Remembered so that TearDown() can remove the process from the cache again.
    added_.push_back(upid);
    return process;
  }

  std::vector<std::string> OutputFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(drive_c() / "out"))
      names.push_back(entry.path().filename().string());
    // Directory order is unspecified. The file numbers are zero-padded, so sorting by name also
    // sorts by number.
    std::sort(names.begin(), names.end());
    return names;
  }
  // A file that cannot be opened gives an empty string and no error.
  std::string ReadOutput(const std::string& name) const {
    std::ifstream in(drive_c() / "out" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::shared_ptr<system_audit::caches::image_info_cache> cache_;
  std::unique_ptr<EventProcessor> processor_;
  std::vector<std::uint64_t> added_;
};

}  // namespace VELTA::Shell::Playback::testing
