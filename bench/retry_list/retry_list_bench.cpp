// The retry list's durable add (write, flush, rename, folder flush) beside a
// plain write plus fsync of the same bytes to a new file, and a replay of
// 1,000 delivered entries beside plain reads of the same 1,000 files, and
// beside plain reads each followed by the unlink a delivered entry needs.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "dorran/orsaserveragent.h"
#include "platform/base/host_root.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "tool/system/winreg.h"

namespace {

using VELTA::OrsaGateAgent;
using VELTA::Events::TaskStateChanged;

// A temporary host root for the whole process, removed with everything in it when the static
// object is destroyed at exit.
struct Root {
  std::filesystem::path root;
  Root() {
    // mkdtemp replaces the six X characters in place, so the string must be writable and end with
    // them; templ then holds the real folder name.
    std::string templ = (std::filesystem::temp_directory_path() / "retry-list-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    root = templ;
    std::filesystem::create_directories(root / "c");
    // Set before the registry and folder calls below, so that they run with the temporary root in
    // place.
    platform::SetHostRoot(root);
    winapi::scoped_reg_key key(winapi::reg_create_key(
        HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment",
        platform::registry::KEY_ALL_ACCESS));
    winapi::reg_write_string(key, L"ServerUuid", L"5f0c1c52-61c4-4b8e-9d0a-0e8a3c1f4b21");
    platform::fs::CreateDirectories(VELTA::Agents::GetTasksFolder());
  }
  ~Root() { std::filesystem::remove_all(root); }
  // Gives the tasks folder as a host path, which std::filesystem and open need.
  std::filesystem::path tasks() const {
    return platform::fs::ToHostPath(VELTA::Agents::GetTasksFolder());
  }
};

// Created on the first call, which main makes before any benchmark runs.
Root& TheRoot() {
  static Root root;
  return root;
}

// Only rtid depends on n: 7 gives 00000000-0000-0000-0000-000000000007. That is 36 characters plus
// the terminator, within the 40 of the buffer. The strings are 36, 38, 12 and 8 characters long,
// and BM_PlainWriteFsync uses these lengths for its 316 bytes, so change both together.
TaskStateChanged Event(unsigned n) {
  TaskStateChanged event;
  wchar_t rtid[40];
  std::swprintf(rtid, 40, L"00000000-0000-0000-0000-%012u", n);
  event.rtid = rtid;
  event.ptid = L"{7c9e6679-7425-40de-944b-e07fc1f90ae7}";
  event.userName = L"CORP\\analyst";
  event.taskName = L"IoC scan";
  event.taskState = 9;
  event.taskType = 0x1006;
  event.taskCategory = 4;
  return event;
}

// The benchmarks share one folder, so whatever one leaves behind would be listed by the next.
void ClearTasks() {
  for (const auto& entry : std::filesystem::directory_iterator(TheRoot().tasks()))
    std::filesystem::remove(entry.path());
}

void BM_AddToRetryList(benchmark::State& state) {
  OrsaGateAgent agent([](const TaskStateChanged&) { return false; });
  unsigned n = 0;
  // n makes each added event distinct within a run.
  for (auto _ : state) agent.AddToRetryList(Event(n++));
  ClearTasks();
}

void BM_PlainWriteFsync(benchmark::State& state) {
  // The bytes of one entry, as the list writes them.
  std::vector<char> bytes(56 + 2 * (36 + 12 + 8 + 38 + 36), 'x');
  unsigned n = 0;
  // Looked up once, so that mapping the path is not timed.
  const std::filesystem::path folder = TheRoot().tasks();
  for (auto _ : state) {
    const std::string path = (folder / ("plain-" + std::to_string(n++))).string();
    // O_EXCL makes the call fail if the file exists, so each iteration really creates one. A short
    // write counts as a failure too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0)
      state.SkipWithError("plain write failed");
    ::close(fd);
  }
  // Needed for more than tidiness: n starts at 0 again when the library repeats the function, and
  // a leftover plain-0 would make O_EXCL fail.
  ClearTasks();
}

// The benchmark names registered in main contain this number.
constexpr unsigned kEntries = 1000;

// Uses an agent of its own that is gone on return, so the replaying agent has to work from what is
// in the folder.
void FillList() {
  OrsaGateAgent writer([](const TaskStateChanged&) { return false; });
  for (unsigned i = 0; i < kEntries; ++i) writer.AddToRetryList(Event(i));
}

// Does not clear the folder first, so it relies on the benchmarks before it having done so.
void BM_ReplayRetryList(benchmark::State& state) {
  unsigned delivered = 0;
  OrsaGateAgent agent([&](const TaskStateChanged&) {
    ++delivered;
    return false;
  });
  for (auto _ : state) {
    // Refilling takes 1,000 durable adds, which would swamp the replay if they were timed.
    state.PauseTiming();
    FillList();
    state.ResumeTiming();
    agent.ReplayRetryList();
  }
  // Guards the timing: a replay that skipped entries would look fast, and one that met leftovers
  // would call back too often.
  if (delivered != kEntries * state.iterations()) state.SkipWithError("not every entry delivered");
}

void BM_PlainReadFiles(benchmark::State& state) {
  ClearTasks();
  // Filled once, since reading leaves the files in place for the next iteration.
  FillList();
  // Larger than the 316 bytes of an entry, so one read per file is enough.
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TheRoot().tasks())) {
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      ::close(fd);
      total += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    benchmark::DoNotOptimize(total);
  }
  ClearTasks();
}

// What a replay that delivers every entry cannot do without: read each file
// and unlink it.
void BM_PlainReadUnlinkFiles(benchmark::State& state) {
  ClearTasks();
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    // Each iteration unlinks all files, so the list is written again with the clock stopped.
    state.PauseTiming();
    FillList();
    state.ResumeTiming();
    std::size_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TheRoot().tasks())) {
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      ::close(fd);
      if (::unlink(entry.path().c_str()) != 0) state.SkipWithError("unlink failed");
      total += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    benchmark::DoNotOptimize(total);
  }
  ClearTasks();
}

}  // namespace

int main(int argc, char** argv) {
  // Wall time: the durable paths wait for the disk, which processor time leaves out.
  velta_bench::PeerRatioReporter reporter(false, "plain file calls");
  TheRoot();
  benchmark::RegisterBenchmark("AddToRetryList", BM_AddToRetryList)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("PlainWriteFsync", BM_PlainWriteFsync)
      ->Unit(benchmark::kMicrosecond);
  // One iteration handles 1,000 entries, so the milliseconds shown equal microseconds per entry.
  benchmark::RegisterBenchmark("ReplayRetryList1000", BM_ReplayRetryList)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PlainRead1000", BM_PlainReadFiles)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PlainReadUnlink1000", BM_PlainReadUnlinkFiles)
      ->Unit(benchmark::kMillisecond);
  reporter.Compare("AddToRetryList", "PlainWriteFsync");
  reporter.Compare("ReplayRetryList1000", "PlainRead1000");
  // The same replay is set against a second peer; the third argument names that peer in place of
  // the reporter's default.
  reporter.Compare("ReplayRetryList1000", "PlainReadUnlink1000", "plain reads and unlinks");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
