/*
 * Runs a process term against an invented address space, so that walking, merging and failure
 * handling can be checked without a live process. `FakeMemory` answers region, name and read
 * requests from tables and counts suspends and resumes; the process record supplies the plain
 * attributes. The first request for the section list starts the walk: open, suspend, query
 * regions, resume. Its result is then kept for later requests. The same library fixture is both
 * written to disk, where it is hashed, and laid out in memory, where its PE headers, exports and
 * imports are read.
 */
#include "tool/system_audit/ioc/terms/process_item.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/ioc/pe_reader.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/runtime_process_info.h"

namespace {

// A command that gives no result yields an empty string, so the hash comparisons fail in the
// ordinary way; `substr(0, 64)` on an empty string is valid.
std::string Output(const std::string& command) {
  return platform::testing::CommandOutput(command.c_str()).value_or("");
}

using namespace system_audit::ioc;
using system_audit::ioc::terms::process_item;

const std::wstring kSection = L"ProcessItem/SectionList/MemorySection";
const std::wstring kPe = kSection + L"/PEInfo";

std::vector<std::uint8_t> Fixture(const char* name) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/pe/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture as the loader maps it.
std::vector<std::uint8_t> Mapped(const std::vector<std::uint8_t>& file) {
  // A file packs its sections by raw offset, while a mapped image spreads them by virtual address.
  // The headers are read with the file layout, then the parts are copied to where a process would
  // see them.
  const platform::pe::MemoryImageReader image(file);
  pe_reader reader(image, pe_reader::layout::file);
  EXPECT_EQ(reader.read_headers(), pe_status::ok);
  const auto& h = reader.headers();
  // Zero filling matters: gaps between sections, and sections without raw data, must read as zeros
  // in a mapped image.
  std::vector<std::uint8_t> mapped(h.size_of_image, 0);
  std::memcpy(mapped.data(), file.data(), h.size_of_headers);
  for (const auto& s : h.sections)
    if (s.raw_size) std::memcpy(mapped.data() + s.virtual_address, file.data() + s.raw_offset, s.raw_size);
  return mapped;
}

// Only pid, image and SID vary; the remaining values are fixed, and the attribute test below
// relies on them. The unique id is 0x5000 + pid, and the hash bytes AB CD and 01 02 come back as
// the texts "abcd" and "0102".
std::shared_ptr<system_audit::runtime_process_info> Process(std::uint32_t pid,
                                                            const std::wstring& image,
                                                            const std::wstring& sid = L"S-1-5-18") {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, 0x5000 + pid, image, sid, std::vector<std::uint8_t>{0xAB, 0xCD},
      std::vector<std::uint8_t>{0x01, 0x02}, L"tool.exe -x", 0x01D6E0F3A0000000ull, 0,
      std::vector<std::uint8_t>{}, 0, 1, 0, 0, 0, 4, 0x5004, L"C:\\x\\tool", L"tool -p",
      std::vector<std::uint8_t>{}, 0x5001, 1, L"C:\\Windows\\system32\\smss.exe", L"smss",
      std::vector<std::uint8_t>{}, L"C:\\");
}

// An address space of fixed regions; the image region's bytes are the mapped
// fixture. Counts suspends and resumes.
class FakeMemory : public process_memory {
 public:
  struct Region {
    memory_region_info info;
    std::wstring name;  // NT name of a mapped or image region
  };
  std::vector<Region> regions;
  std::map<std::uint64_t, std::vector<std::uint8_t>> images;  // base -> bytes
  // Zero lets `open` succeed; any other value is returned as its error.
  DWORD open_error = 0;
  bool endless_name = false;
  // Zero-based number of the query that throws. The counter starts at 0 and goes up, so -1 never
  // matches.
  int throw_at_query = -1;
  // Atomic because one test asks the same item for its sections from four threads.
  std::atomic<int> suspends{0}, resumes{0}, queries{0};

  DWORD open(std::uint32_t) override { return open_error; }
  bool suspend(std::uint32_t) override {
    ++suspends;
    return true;
  }
  bool resume(std::uint32_t) override {
    ++resumes;
    return true;
  }
  // Finds the region containing the address, end excluded, so stepping to base + size lands in the
  // next region. Past the last region it fails with error 87, which the log shows as 0x57.
  bool query_region(std::uint32_t, std::uint64_t address, memory_region_info* region,
                    DWORD* error) override {
    // Counts every query, whether it succeeds or not. With `throw_at_query` at 2 the third query
    // throws, after two regions have been delivered.
    if (queries++ == throw_at_query) throw std::runtime_error("the region walk broke");
    for (const auto& r : regions) {
      if (address >= r.info.base_address && address < r.info.base_address + r.info.region_size) {
        *region = r.info;
        return true;
      }
    }
    *error = 87;
    return false;
  }
  DWORD mapped_file_name(std::uint32_t, std::uint64_t address, wchar_t* buffer, DWORD capacity,
                         DWORD* error) override {
    // Claims that more room is needed whatever the capacity, so a caller that simply kept
    // enlarging its buffer would never finish.
    if (endless_name) {
      *error = ERROR_MORE_DATA;
      return 0;
    }
    for (const auto& r : regions) {
      if (address < r.info.base_address || address >= r.info.base_address + r.info.region_size)
        continue;
      // The capacity has to include the terminating null, while the returned length excludes it.
      // An unnamed region copies just the terminator and returns 0 with the error left untouched.
      if (r.name.size() + 1 > capacity) {
        *error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
      }
      std::wmemcpy(buffer, r.name.c_str(), r.name.size() + 1);
      return static_cast<DWORD>(r.name.size());
    }
    *error = 487;
    return 0;
  }
  std::size_t read(std::uint32_t, std::uint64_t address, void* buffer, std::size_t size) override {
    for (const auto& [base, bytes] : images) {
      // The lower bound is tested first because the subtraction is unsigned and would wrap for an
      // address below the base.
      if (address < base || address - base >= bytes.size()) continue;
      // A read that runs over the end of the image is cut short: asking for 100 bytes with 40 left
      // copies and returns 40. An address outside every image returns 0.
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - (address - base));
      std::memcpy(buffer, bytes.data() + (address - base), n);
      return n;
    }
    return 0;
  }
};

memory_region_info Region(std::uint64_t base, std::uint64_t allocation, std::uint64_t size,
                          std::uint32_t state, std::uint32_t protection, std::uint32_t type) {
  memory_region_info r;
  r.base_address = base;
  r.allocation_base = allocation;
  r.region_size = size;
  r.state = state;
  r.protection = protection;
  r.type = type;
  return r;
}

class ProcessItemTest : public platform::testing::HostRootTest {
 protected:
  // The base class goes first so that the host root stands before a path is resolved under it. The
  // fixture must also be loaded before `Filled`, which maps the bytes in `file_`.
  void SetUp() override {
    HostRootTest::SetUp();
    file_ = Fixture("dll64.dll");
    const auto host = platform::fs::ToHostPath(L"C:\\fx\\dll64.dll");
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(file_.data()),
                                                static_cast<std::streamsize>(file_.size()));
    memory_ = Filled();
  }

  // The address space of the tests: a free region, a private allocation of
  // two regions, a mapped view and the mapped fixture image.
  std::shared_ptr<FakeMemory> Filled() const {
    // Each call builds a fresh object, so a test can break one address space without touching the
    // shared `memory_`.
    auto memory = std::make_shared<FakeMemory>();
    const auto image = Mapped(file_);
    // The regions join without holes: 0x10000 + 0x1000 = 0x11000, + 0x3000 = 0x14000, + 0x1000 =
    // 0x15000, and the second free region fills the space up to 0x180000000. The two private ones
    // share allocation base 0x10000, which makes them one section. Keep bases and sizes in step
    // when editing, or the walk meets an address that no region holds.
    memory->regions = {
        {Region(0x0, 0x0, 0x10000, kMemFree, 0x01, 0), L""},
        {Region(0x10000, 0x10000, 0x1000, kMemCommit, 0x02, kMemPrivate), L""},
        {Region(0x11000, 0x10000, 0x3000, kMemCommit, 0x20, kMemPrivate), L""},
        {Region(0x14000, 0x14000, 0x1000, kMemCommit, 0x04, kMemMapped), L"\\Device\\HarddiskVolume1\\fx\\dll64.dll"},
        {Region(0x15000, 0x0, 0x180000000 - 0x15000, kMemFree, 0x01, 0), L""},
        {Region(0x180000000, 0x180000000, image.size(), kMemCommit, 0x20, kMemImage),
         L"\\Device\\HarddiskVolume1\\fx\\dll64.dll"},
    };
    // Only the image region has readable bytes; reading the private or mapped ones returns 0.
    memory->images[0x180000000] = image;
    return memory;
  }

  std::vector<std::uint8_t> file_;
  std::shared_ptr<FakeMemory> memory_;
};

std::wstring Text(const term& t, const std::wstring& path) {
  return std::get<text_value>(t.attribute(path));
}

TEST_F(ProcessItemTest, SectionsMergeRegionsAndCarryTheImagesWithTheirExportsAndImports) {
  process_item item(Process(1200, L"C:\\fx\\host.exe"), true, true, true, true, memory_);
  const auto sections = item.subterms(kSection);
  ASSERT_EQ(sections.size(), 3u);  // private, mapped, image; the free region is no section
  // The private allocation's two regions add up: 0x1000 + 0x3000 = 0x4000.
  EXPECT_EQ(std::get<uint64_value>(sections[0]->attribute(kSection + L"/RegionSize")), 0x4000u);
  EXPECT_EQ(std::get<uint64_value>(sections[0]->attribute(kSection + L"/RegionStart")), 0x10000u);
  EXPECT_EQ(Text(*sections[0], kSection + L"/Protection"), L"READONLY EXECUTE_READ");
  EXPECT_EQ(Text(*sections[0], kSection + L"/Name"), L"");
  // This view maps the same file as the image but is of the mapped type, and so it has a name yet
  // does not count as "Mapped".
  EXPECT_EQ(Text(*sections[1], kSection + L"/Mapped"), L"false");
  // The fake supplies an NT device name; the section shows it as a drive path, with
  // "\Device\HarddiskVolume1" turned into "C:".
  EXPECT_EQ(Text(*sections[1], kSection + L"/Name"), L"C:\\fx\\dll64.dll");

  const auto& image = *sections[2];
  EXPECT_EQ(Text(image, kSection + L"/Name"), L"C:\\fx\\dll64.dll");
  EXPECT_EQ(Text(image, kSection + L"/Mapped"), L"true");
  // The hashes of the mapped file are those of sha256sum and md5sum.
  const std::string host = platform::fs::ToHostPath(L"C:\\fx\\dll64.dll").string();
  // sha256sum prints 64 hexadecimal digits before the file name, and md5sum 32, so the rest is cut
  // off. Its digits are lower case, hence the `ToLower` on the section's text.
  EXPECT_EQ(platform::ToLower(Text(image, kSection + L"/Sha256sum")),
            platform::Utf8ToWide(Output("sha256sum '" + host + "'").substr(0, 64)));
  EXPECT_EQ(platform::ToLower(Text(image, kSection + L"/Md5sum")),
            platform::Utf8ToWide(Output("md5sum '" + host + "'").substr(0, 32)));
  const auto pe = image.subterms(kPe);
  ASSERT_EQ(pe.size(), 1u);
  EXPECT_EQ(Text(*pe[0], kPe + L"/Type"), L"Dll");
  EXPECT_EQ(std::get<uint64_value>(pe[0]->attribute(kPe + L"/BaseAddress")), 0x180000000u);
  const auto exports = pe[0]->subterms(kPe + L"/Exports");
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(std::get<text_list_value>(exports[0]->attribute(kPe + L"/Exports/ExportedFunctions/string")),
            (std::vector<std::wstring>{L"Alpha", L"Beta", L"7"}));
  EXPECT_EQ(Text(*exports[0], kPe + L"/Exports/DllName"), L"dll64.dll");
  const auto modules = pe[0]->subterms(kPe + L"/ImportedModules/Module");
  ASSERT_EQ(modules.size(), 2u);
  const std::wstring m = kPe + L"/ImportedModules/Module";
  EXPECT_EQ(Text(*modules[0], m + L"/Name"), L"kernel32.dll");
  EXPECT_EQ(std::get<text_list_value>(modules[1]->attribute(m + L"/ImportedFunctions/string")),
            std::vector<std::wstring>{L"KERNEL32.dll:12"});
  // One suspend covers the whole walk of all regions, and it is matched by one resume.
  EXPECT_EQ(memory_->suspends, 1);
  EXPECT_EQ(memory_->resumes, 1);
}

TEST_F(ProcessItemTest, SectionsAreWalkedOnceAndTheProcessIsResumedOnEveryPath) {
  {
    process_item item(Process(1200, L"C:\\fx\\host.exe"), true, false, false, false, memory_);
    std::vector<std::thread> threads;
    // Four threads race for the first request. Each must see the full list of three, and the
    // single suspend checked below proves that one walk served them all. The lambda holds `item`
    // by reference, so the threads are joined before the block ends.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(item.subterms(kSection).size(), 3u); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(item.subterms(kSection).size(), 3u);
    EXPECT_EQ(memory_->suspends, 1);
    EXPECT_EQ(memory_->resumes, 1);
    // Without the PE switches no image is read.
    EXPECT_TRUE(item.subterms(kSection)[2]->subterms(kPe).size() == 1u);
  }
  // The capture spans the three failure cases below; each message carries its own pid, so their
  // counts do not mix.
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  {
    auto broken = Filled();
    // The walk breaks at the third query, after the free region and the first private one. What
    // was gathered so far is dropped, the process is still resumed, and the exception ends up as a
    // log line instead of reaching the caller.
    broken->throw_at_query = 2;
    process_item item(Process(1300, L"C:\\fx\\host.exe"), true, false, false, false, broken);
    EXPECT_TRUE(item.subterms(kSection).empty());
    EXPECT_EQ(broken->suspends, 1);
    EXPECT_EQ(broken->resumes, 1);
    EXPECT_EQ(capture->Count("200 process_item unable to fill memory section process pid=1300: "
                             "the region walk broke"),
              1u);
  }
  {
    auto closed = std::make_shared<FakeMemory>();
    // A failed open ends the attempt before anything is suspended, so no resume is owed.
    closed->open_error = 5;
    process_item item(Process(1400, L"C:\\fx\\host.exe"), true, false, false, false, closed);
    EXPECT_TRUE(item.subterms(kSection).empty());
    EXPECT_EQ(closed->suspends, 0);
    EXPECT_EQ(capture->Count("200 process_item unable to open process pid=1400: 0x5"), 1u);
  }
  {
    // With no regions even the first query fails. The process was already suspended by then, so a
    // resume is still expected.
    auto empty = std::make_shared<FakeMemory>();
    process_item item(Process(1500, L"C:\\fx\\host.exe"), true, false, false, false, empty);
    EXPECT_TRUE(item.subterms(kSection).empty());
    EXPECT_EQ(empty->resumes, 1);
    EXPECT_EQ(capture->Count("200 process_item unable to enumerate memory sections for pid=1500: "
                             "error=0x57"),
              1u);
  }
}

TEST_F(ProcessItemTest, PidZeroTheSwitchOffOrNoMemoryGiveNoSections) {
  // Pid 0 gives nothing even with every switch on, and neither does a missing memory object. Any
  // one of the PE, import or export switches is enough to get all three sections although the
  // section switch itself is off.
  const struct {
    std::uint32_t pid;
    bool sections, pe, imports, exports;
    bool memory;
    std::size_t count;
  } cases[] = {
      {0, true, true, true, true, true, 0},    {1200, false, false, false, false, true, 0},
      {1200, true, false, false, false, false, 0}, {1200, false, true, false, false, true, 3},
      {1200, false, false, true, false, true, 3},  {1200, false, false, false, true, true, 3},
  };
  for (const auto& c : cases) {
    // The rows share one `memory_`, so the counter is cleared for each. A row without sections
    // must not suspend the process at all.
    memory_->suspends = 0;
    process_item item(Process(c.pid, L"C:\\fx\\host.exe"), c.sections, c.pe, c.imports, c.exports,
                      c.memory ? memory_ : nullptr);
    EXPECT_EQ(item.subterms(kSection).size(), c.count);
    EXPECT_EQ(memory_->suspends, c.count ? 1 : 0);
    EXPECT_TRUE(item.subterms(L"ProcessItem/Other").empty());
  }
  // Imports or exports switch the PE information and the sections on.
  const process_item forced(Process(1, L"C:\\a.exe"), false, false, true, false, memory_);
  EXPECT_TRUE(forced.sections_switch());
  EXPECT_TRUE(forced.pe_info_switch());
}

TEST_F(ProcessItemTest, AMappedNameThatNeverFitsStopsAtTheLongestPath) {
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  memory_->endless_name = true;
  process_item item(Process(1200, L"C:\\fx\\host.exe"), true, false, false, false, memory_);
  const auto sections = item.subterms(kSection);
  // A name that cannot be fetched costs only the name; the sections themselves are still listed.
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(Text(*sections[2], kSection + L"/Name"), L"");
  // Twice, for the mapped view and the image; the private allocation causes no such message. 0xea
  // is 234, ERROR_MORE_DATA.
  EXPECT_EQ(capture->Count("200 process_item: unable to get mapped file name: error=0xea"), 2u);
}

TEST_F(ProcessItemTest, AttributesComeFromTheProcessRecord) {
  // No memory object is passed: these attributes need only the process record.
  const process_item item(Process(1200, L"C:\\fx\\host.exe"), false, false, false, false);
  // The full path is split after the last backslash, so "path" keeps its trailing separator and
  // "name" is the rest. A parent without an extension stays "tool", with no dot added, unlike the
  // module name of a mapped image.
  const struct {
    const wchar_t* path;
    std::wstring text;
  } texts[] = {
      {L"ProcessItem/name", L"host.exe"},
      {L"ProcessItem/path", L"C:\\fx\\"},
      {L"ProcessItem/FullPath", L"C:\\fx\\host.exe"},
      {L"ProcessItem/arguments", L"tool.exe -x"},
      {L"ProcessItem/Md5Sum", L"abcd"},
      {L"ProcessItem/Sha256Sum", L"0102"},
      {L"ProcessItem/SecurityID", L"S-1-5-18"},
      {L"ProcessItem/SecurityType", L"SidTypeWellKnownGroup"},
      {L"ProcessItem/Parent/FullPath", L"C:\\x\\tool"},
      {L"ProcessItem/Parent/arguments", L"tool -p"},
      {L"ProcessItem/Parent/name", L"tool"},
      {L"ProcessItem/Parent/Parent/FullPath", L"C:\\Windows\\system32\\smss.exe"},
      {L"ProcessItem/Parent/Parent/arguments", L"smss"},
      {L"ProcessItem/Parent/Parent/name", L"smss.exe"},
  };
  for (const auto& c : texts) EXPECT_EQ(Text(item, c.path), c.text) << c.path;
  // Only checked for being present, because the text depends on how the SID is resolved to an
  // account.
  EXPECT_FALSE(Text(item, L"ProcessItem/Username").empty());
  EXPECT_EQ(std::get<uint32_value>(item.attribute(L"ProcessItem/pid")), 1200u);
  EXPECT_EQ(std::get<uint64_value>(item.attribute(L"ProcessItem/upid")), 0x5000u + 1200);
  EXPECT_EQ(std::get<uint32_value>(item.attribute(L"ProcessItem/parentpid")), 4u);
  // The record holds a FILETIME, 100-nanosecond ticks since 1601, while the attribute is Unix
  // time. The path is in lower case to show that case is ignored.
  EXPECT_EQ(std::get<int64_value>(item.attribute(L"processitem/starttime")),
            system_audit::convertor::filetime_to_unix_time(0x01D6E0F3A0000000ull));
  EXPECT_THROW(item.attribute(L"ProcessItem/Other"), std::invalid_argument);
  EXPECT_FALSE(item.exists(L"ProcessItem/Other"));
  // The section path is announced even with all switches off; whether there is anything under it
  // is decided when it is asked for.
  EXPECT_EQ(item.subterm_paths(), std::vector<std::wstring>{kSection});
  // A SID that names nobody: the look-up fails and the type is unknown.
  const process_item nobody(Process(1, L"C:\\a.exe", L"S-1-5-21-1-2-3-999999"), false, false, false,
                            false);
  EXPECT_EQ(Text(nobody, L"ProcessItem/SecurityType"), L"SidTypeUnknown");
}

}  // namespace
