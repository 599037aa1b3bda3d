// Decisions per second of the network-connection, file-change and
// console-input filters (custom exclude rules in Filtered mode) for 0 to 10000
// rules on 1 and 8 threads, and of the network filter for one rule whose 100
// local by 100 remote address patterns make 10000 productions. Every kind must
// drop some of its prepared events and keep others before anything is measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/registry_network_settings.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/filters/console_input_filter.h"
#include "velta/filters/file_change_filter.h"
#include "velta/filters/network_filter.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/ummon_messages.h"

namespace {

namespace msg = VELTA::Messages;
using VELTA::BL::Filters::FileChangedFilter;
using VELTA::BL::Filters::InteractiveInputFilter;
using VELTA::BL::Filters::NetworkConnectionFilter;

// A filter and its 64 events are built together, once per rule count, and shared by all threads of
// a run. Rules and events follow one numbering, so an event's item number tells whether a rule
// names it. PrepareOnce builds the pair, checks the mix of decisions and caches the result;
// RunKind then only loops over it. Rows are registered during static initialisation, but nothing
// is built until a row first runs.
constexpr int kEvents = 64;
constexpr const wchar_t* kNoData = L"C:\\NoData\\";

// Only the image path and the command line depend on app. The path is quoted in the command line
// because it holds a space.
std::shared_ptr<system_audit::runtime_process_info> BenchProcess(int app) {
  const std::wstring path = L"C:\\Program Files\\App" + std::to_wstring(app) + L"\\run.exe";
  return std::make_shared<system_audit::runtime_process_info>(
      1, 1, path, L"S-1-5-18", std::vector<std::uint8_t>(16, 1), std::vector<std::uint8_t>{},
      L"\"" + path + L"\" -x", 0, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
}

// Event k is about item k * count / kEvents (odd k: one no rule names).
int ItemOf(int k, int count) {
  // Even k lands on an item below count, odd k is moved past the last rule. With 100 rules, event
  // 10 is item 1000 / 64 = 15, named by rule 15, and event 11 is 1100 / 64 + 100 = 117, named by
  // none. With few rules items repeat: for 10 rules, events 2 and 4 are both item 0. Without
  // rules, k itself keeps the events distinct.
  return count ? (k * count) / kEvents + (k % 2) * count : k;
}

template <class Rule>
VELTA::Settings::RecordList<Rule> RecordsOf(std::vector<std::shared_ptr<Rule>> rules) {
  VELTA::Settings::RecordList<Rule> list;
  // The vector is a by-value parameter, so moving its pointers out leaves the caller's copy
  // intact.
  for (auto& rule : rules) list.push_back(std::move(rule));
  return list;
}

template <class Settings, class Rule>
Settings FilteredExcluding(std::vector<std::shared_ptr<Rule>> rules) {
  Settings settings;
  settings.TransferMode = VELTA::EventTransferMode::Filtered;
  settings.UseIncludeFilter = false;
  settings.UseExcludeFilter = true;
  settings.ExcludeFilterRules = RecordsOf(std::move(rules));
  return settings;
}

// Rule i excludes remote network 10.x.y.* (x.y = i) on port 443.
std::unique_ptr<NetworkConnectionFilter> NetworkFilter(int count) {
  std::vector<std::shared_ptr<VELTA::Settings::NetworkConnectionMatchRule>> rules;
  for (int i = 0; i < count; ++i) {
    auto rule = std::make_shared<VELTA::Settings::NetworkConnectionMatchRule>();
    rule->Id = L"n" + std::to_wstring(i);
    // Two octets carry the number: rule 300 reads 10.1.44.*. Both stay below 256 up to i = 65535.
    rule->RemoteAddressRange = {L"10." + std::to_wstring(i / 256) + L"." +
                                std::to_wstring(i % 256) + L".*"};
    rule->RemotePort = VELTA::Settings::PortRange(443, 0);
    rules.push_back(rule);
  }
  return std::make_unique<NetworkConnectionFilter>(
      FilteredExcluding<VELTA::Settings::NetworkConnectionNotificationSettings>(rules), L"none.xml",
      L"none.xml", kNoData);
}

std::vector<std::shared_ptr<msg::NetworkConnection>> Connections(int count) {
  std::vector<std::shared_ptr<msg::NetworkConnection>> events;
  for (int k = 0; k < kEvents; ++k) {
    const int i = ItemOf(k, count);
    msg::NetworkConnectionData data;
    data.direction = 2;
    data.localAddress = L"192.168.1.5";
    data.localPort = 50000;
    data.remoteAddress =
        L"10." + std::to_wstring(i / 256) + L"." + std::to_wstring(i % 256) + L".7";
    data.remotePort = 443;
    events.push_back(std::make_shared<msg::NetworkConnection>(BenchProcess(i), data));
  }
  return events;
}

// Rule i excludes the files below folder i.
std::unique_ptr<FileChangedFilter> FileFilter(int count) {
  std::vector<std::shared_ptr<VELTA::Settings::FileChangeMatchRule>> rules;
  for (int i = 0; i < count; ++i) {
    auto rule = std::make_shared<VELTA::Settings::FileChangeMatchRule>();
    rule->Id = L"f" + std::to_wstring(i);
    // The backslash before the star keeps F1 from taking in the files of F10. The pattern says
    // DATA and the events say Data, so a match depends on case being ignored.
    rule->FilePath = L"C:\\DATA\\F" + std::to_wstring(i) + L"\\*";
    rules.push_back(rule);
  }
  return std::make_unique<FileChangedFilter>(
      FilteredExcluding<VELTA::Settings::FileChangeNotificationSettings>(rules), L"none.xml",
      L"none.xml", kNoData);
}

std::vector<std::shared_ptr<msg::FileChanged>> FileChanges(int count) {
  std::vector<std::shared_ptr<msg::FileChanged>> events;
  for (int k = 0; k < kEvents; ++k) {
    const int i = ItemOf(k, count);
    system_audit::image_info file;
    file.set_file_path(L"C:\\Data\\F" + std::to_wstring(i) + L"\\report.docx");
    events.push_back(
        std::make_shared<msg::FileChanged>(0, 2, 0, 0, BenchProcess(i), std::move(file)));
  }
  return events;
}

// Rule i excludes the input text "command i".
std::unique_ptr<InteractiveInputFilter> ConsoleFilter(int count) {
  std::vector<std::shared_ptr<VELTA::Settings::InteractiveInputMatchRule>> rules;
  for (int i = 0; i < count; ++i) {
    auto rule = std::make_shared<VELTA::Settings::InteractiveInputMatchRule>();
    rule->Id = L"c" + std::to_wstring(i);
    // The space before the star ends the number: rule 1 covers "command 1 --verbose" but not
    // "command 12 --verbose".
    rule->Text = L"command " + std::to_wstring(i) + L" *";
    rules.push_back(rule);
  }
  return std::make_unique<InteractiveInputFilter>(
      FilteredExcluding<VELTA::Settings::InteractiveInputNotificationSettings>(rules), L"none.xml",
      L"none.xml", nullptr, nullptr, kNoData);
}

std::vector<std::shared_ptr<msg::ConsoleKeyboardInput>> ConsoleInputs(int count) {
  std::vector<std::shared_ptr<msg::ConsoleKeyboardInput>> events;
  for (int k = 0; k < kEvents; ++k) {
    const int i = ItemOf(k, count);
    msg::ConsoleKeyboardInputInfo info;
    info.processId = 1;
    info.text = L"command " + std::to_wstring(i) + L" --verbose";
    events.push_back(std::make_shared<msg::ConsoleKeyboardInput>(BenchProcess(i), 1, info));
  }
  return events;
}

// One rule, 100 local by 100 remote patterns: 10000 productions. Event k
// meets one pair when even.
std::unique_ptr<NetworkConnectionFilter> AddressListFilter() {
  auto rule = std::make_shared<VELTA::Settings::NetworkConnectionMatchRule>();
  rule->Id = L"lists";
  // Any local pattern can go with any remote one, so 200 strings stand for 100 * 100 pairs.
  for (int i = 0; i < 100; ++i) {
    rule->LocalAddressRange.push_back(L"192.168." + std::to_wstring(i) + L".*");
    rule->RemoteAddressRange.push_back(L"10.0." + std::to_wstring(i) + L".*");
  }
  return std::make_unique<NetworkConnectionFilter>(
      FilteredExcluding<VELTA::Settings::NetworkConnectionNotificationSettings>(
          std::vector<std::shared_ptr<VELTA::Settings::NetworkConnectionMatchRule>>{rule}),
      L"none.xml", L"none.xml", kNoData);
}

std::vector<std::shared_ptr<msg::NetworkConnection>> ListConnections() {
  std::vector<std::shared_ptr<msg::NetworkConnection>> events;
  for (int k = 0; k < kEvents; ++k) {
    msg::NetworkConnectionData data;
    data.direction = 2;
    data.localAddress = L"192.168." + std::to_wstring(k) + L".5";
    data.remoteAddress =
        (k % 2 ? L"172.16.0." : L"10.0." + std::to_wstring(k) + L".") + std::to_wstring(k);
    data.remotePort = 443;
    events.push_back(std::make_shared<msg::NetworkConnection>(BenchProcess(k), data));
  }
  return events;
}

// One host root for every kind.
void EnsureBenchHostRoot() {
  // PrepareOnce has a separate mutex for each kind, so it is the function-local static that
  // ensures a single construction.
  static platform::testing::ScopedHostRoot root;
}

template <class Filter, class Event>
struct Prepared {
  std::unique_ptr<Filter> filter;
  std::vector<std::shared_ptr<Event>> events;
};

// Built once per rule count; aborts when the filter decides every event alike.
template <class Filter, class Event>
const Prepared<Filter, Event>& PrepareOnce(const char* kind, int count,
                                           std::unique_ptr<Filter> (*make)(int),
                                           std::vector<std::shared_ptr<Event>> (*events)(int)) {
  // Cache and mutex exist once per pair of Filter and Event types. The key is the count alone, and
  // kind only labels the error message, so two benchmarks with the same types need different
  // counts.
  static std::map<int, Prepared<Filter, Event>> cache;
  static std::mutex mutex;
  // Held during the whole build, so one thread prepares and the others wait for a finished entry.
  // Later insertions into a std::map leave references valid, so the result can be used after the
  // lock is released.
  std::lock_guard lock(mutex);
  auto [it, inserted] = cache.try_emplace(count);
  auto& p = it->second;
  if (!inserted) return p;
  EnsureBenchHostRoot();
  p.filter = make(count);
  p.events = events(count);
  int dropped = 0;
  for (const auto& e : p.events) dropped += p.filter->IsFiltered(*e);
  // Without rules there can be no mix, so the check starts at 10 rules; the list benchmark's key
  // of -1 is outside it too. Where it applies, 1 to 63 of the 64 events must be dropped.
  if (count >= 10 && (dropped == 0 || dropped == kEvents)) {
    std::fprintf(stderr, "%s: with %d rules every event decides alike (%d dropped)\n", kind, count,
                 dropped);
    std::abort();
  }
  return p;
}

template <class Filter, class Event>
void RunKind(benchmark::State& state, const Prepared<Filter, Event>& p) {
  std::size_t dropped = 0;
  // Threads start 7 events apart (0, 7, up to 49 for 8 threads), so they begin on different
  // events.
  std::size_t k = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) dropped += p.filter->IsFiltered(*p.events[k++ % p.events.size()]);
  // Each thread reports its own iterations and the library sums them, so the rate is that of all
  // threads together.
  state.counters["decisions/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(dropped);
}

// PrepareOnce takes function pointers with an int parameter; these two adapters ignore the value
// because the list case has a fixed size.
std::unique_ptr<NetworkConnectionFilter> ListFilterOf(int) {
  return AddressListFilter();
}
std::vector<std::shared_ptr<msg::NetworkConnection>> ListEventsOf(int) {
  return ListConnections();
}

// The initialiser registers the rows before main runs. Arg only puts the count into the row's
// name; the code uses the captured count, taken by value because the loop variable is gone when
// the row runs.
[[maybe_unused]] const bool kKindsRegistered = [] {
  for (int count : {0, 10, 100, 1000, 10000}) {
    for (int threads : {1, 8}) {
      benchmark::RegisterBenchmark(
          "network/IsFiltered",
          [count](benchmark::State& st) {
            RunKind(st, PrepareOnce("network", count, &NetworkFilter, &Connections));
          })
          ->Arg(count)
          ->Threads(threads)
          ->UseRealTime();
      benchmark::RegisterBenchmark("file/IsFiltered",
                                   [count](benchmark::State& st) {
                                     RunKind(st,
                                             PrepareOnce("file", count, &FileFilter, &FileChanges));
                                   })
          ->Arg(count)
          ->Threads(threads)
          ->UseRealTime();
      benchmark::RegisterBenchmark(
          "console/IsFiltered",
          [count](benchmark::State& st) {
            RunKind(st, PrepareOnce("console", count, &ConsoleFilter, &ConsoleInputs));
          })
          ->Arg(count)
          ->Threads(threads)
          ->UseRealTime();
    }
  }
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark(
        "network/AddressLists100x100",
        [](benchmark::State& st) {
          // Its own cache key: the list filter is not one of the counted ones.
          RunKind(st, PrepareOnce("network lists", -1, &ListFilterOf, &ListEventsOf));
        })
        ->Threads(threads)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
