// CEF lines of a batch of 1,024 mixed events (process starts and ends, image
// loads, file changes) beside a plain snprintf writer of the same fields,
// which neither escapes nor bounds anything.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/peer_ratio.h"
#include "platform/base/text.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/telemetry/producers/syslog/syslog_format.h"
#include "velta/telemetry/producers/syslog/syslog_serializer.h"

namespace {

using namespace VELTA;
using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

// Counted in 100-nanosecond ticks from 1970: divided by 10,000, as the snprintf writer does for
// rt, it gives 1614834367123 ms, which is Mar 4 05:06:07 UTC, the time written out in that
// writer's fixed line headers. Change the two together.
constexpr std::uint64_t kTime = 16148343671234567ull;

// Builds one process whose image path depends on the pid: pid 100 gives "Vendor 15" (100 % 17) and
// "tool0.exe" (100 % 5). As 17 and 5 share no factor, the paths repeat only after 85 pids. The
// command line holds backslashes and an equals sign, both of which CEF escapes in extension
// values, so the formatter has escaping to do.
ProcessPtr Process(std::uint32_t pid) {
  const std::wstring image = L"C:\\Program Files\\Vendor " + std::to_wstring(pid % 17) +
                             L"\\bin\\tool" + std::to_wstring(pid % 5) + L".exe";
  return std::make_shared<system_audit::runtime_process_info>(
      pid, 1000 + pid, image, L"S-1-5-21-1004336348-1177238915-682003330-512",
      std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(32, 0xAB),
      L"\"" + image + L"\" --config=C:\\ProgramData\\x.ini /flag", 0, 0,
      std::vector<std::uint8_t>{}, 0x3000, 1, 0x3e7, 2, 0, 4, 1004, L"C:\\Windows\\explorer.exe",
      L"explorer.exe", std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{},
      L"C:\\");
}

// The input of both benchmarks, built before any timing. Event i gets a process of its own, pid
// 100 + i, so pids run from 100 to 1123 and an exit event never belongs to a process started
// earlier in the batch.
struct Batch {
  std::vector<std::shared_ptr<telemetry::events::BaseEvent>> events;
  Batch() {
    for (std::uint32_t i = 0; i < 1024; ++i) {
      const ProcessPtr process = Process(100 + i);
      system_audit::image_info file(
          L"C:\\Users\\alice\\Documents\\report " + std::to_wstring(i) + L".docx",
          std::vector<std::uint8_t>(16, 1), 4096);
      file.set_image_hash_sha256(std::vector<std::uint8_t>(32, 0xCD));
      // The remainder picks the kind, giving 256 events of each: 0 starts, 1 exits, 2 loads an
      // image, 3 changes a file. Only the last two use the file built above.
      switch (i % 4) {
        case 0:
          events.push_back(std::make_shared<Messages::ProcessCreation>(kTime, process));
          break;
        case 1:
          events.push_back(std::make_shared<Messages::ProcessExit>(kTime, process, 0, kTime));
          break;
        case 2:
          events.push_back(std::make_shared<Messages::LoadedImage>(kTime, process, file));
          break;
        default:
          events.push_back(std::make_shared<Messages::FileChanged>(kTime, 2, 0, 0, process, file));
          break;
      }
    }
  }
};

// The batch is built on the first call, whichever benchmark makes it, and then reused. Callers
// fetch it ahead of their timing loop so that construction stays out of the measurement.
const Batch& Shared() {
  static const Batch batch;
  return batch;
}

// The host and version repeat the literals in the snprintf format strings; they must stay equal
// for both writers to produce the same header fields.
BL::Syslog::Sender TheSender() {
  BL::Syslog::Sender sender;
  sender.host = "host.example";
  sender.version = "3.12.1.399";
  return sender;
}

void Cef1024(benchmark::State& state) {
  const auto& batch = Shared();
  const auto sender = TheSender();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Starts again at zero on each pass, so after the loop it holds the size of one batch, which
    // is then multiplied by the iteration count. Without the reset, earlier passes would be
    // counted repeatedly.
    bytes = 0;
    // Builder and record are made once per pass and shared by its 1,024 events, so their setup
    // cost is part of the measured time but spread over the batch.
    BL::Syslog::RecordBuilder builder;
    BL::Syslog::Record record;
    for (const auto& event : batch.events) {
      // An event the builder turns down yields no line and adds no bytes, though the time of the
      // attempt still counts.
      if (!builder.Build(*event, record)) continue;
      const std::string line = BL::Syslog::FormatMessage(BL::Syslog::Format::kCef, sender, record);
      bytes += line.size();
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(Cef1024)->Unit(benchmark::kMicrosecond);

// The same fields of each event with snprintf, UTF-8 made per field.
void Snprintf1024(benchmark::State& state) {
  const auto& batch = Shared();
  std::size_t bytes = 0;
  char line[8192];
  for (auto _ : state) {
    bytes = 0;
    for (const auto& event : batch.events) {
      int n = 0;
      if (auto* start = dynamic_cast<const Messages::ProcessCreation*>(event.get())) {
        const auto& p = *start->process();
        n = std::snprintf(
            line, sizeof line,
            "<109>Mar  4 05:06:07 host.example CEF:0|LumetricaLab|VELTA|3.12.1.399|3|"
            "ProcessCreation|3|rt=%llu dpid=%u dproc=%s cs1Label=commandLine cs1=%s spid=%u "
            "sproc=%s suid=%s cn1Label=uniqueProcessId cn1=%llu cn2Label=terminalSessionId cn2=%d",
            static_cast<unsigned long long>(event->TimeStamp() / 10000), p.pid(),
            platform::WideToUtf8(p.image_path()).c_str(),
            platform::WideToUtf8(p.command_line()).c_str(), p.parent_pid(),
            platform::WideToUtf8(p.parent_image_path()).c_str(),
            platform::WideToUtf8(p.user_sid()).c_str(),
            static_cast<unsigned long long>(p.unique_pid()), p.session_id());
      } else if (auto* end = dynamic_cast<const Messages::ProcessExit*>(event.get())) {
        const auto& p = *end->process();
        n = std::snprintf(line, sizeof line,
                          "<109>Mar  4 05:06:07 host.example CEF:0|LumetricaLab|VELTA|3.12.1.399|"
                          "4|ProcessTermination|3|rt=%llu dpid=%u dproc=%s cn1Label=exitStatus "
                          "cn1=%u cn2Label=uniqueProcessId cn2=%llu",
                          static_cast<unsigned long long>(event->TimeStamp() / 10000), p.pid(),
                          platform::WideToUtf8(p.image_path()).c_str(), end->exit_status(),
                          static_cast<unsigned long long>(p.unique_pid()));
      } else if (auto* load = dynamic_cast<const Messages::LoadedImage*>(event.get())) {
        const auto process = load->process();
        n = std::snprintf(line, sizeof line,
                          "<109>Mar  4 05:06:07 host.example CEF:0|LumetricaLab|VELTA|3.12.1.399|"
                          "7|LoadedImage|3|rt=%llu spid=%u sproc=%s filePath=%s fileHash=%s",
                          static_cast<unsigned long long>(event->TimeStamp() / 10000),
                          process->pid(), platform::WideToUtf8(process->image_path()).c_str(),
                          platform::WideToUtf8(load->image().file_path()).c_str(),
                          std::string(64, 'c').c_str());
      } else if (auto* change = dynamic_cast<const Messages::FileChanged*>(event.get())) {
        const auto& process = *change->process();
        // The 64 characters stand in for the hex text of a 32-byte hash: the field has the right
        // width, but no bytes are converted to hex here.
        n = std::snprintf(line, sizeof line,
                          "<109>Mar  4 05:06:07 host.example CEF:0|LumetricaLab|VELTA|3.12.1.399|"
                          "23|FileChange|3|rt=%llu spid=%u sproc=%s filePath=%s "
                          "cn1Label=operationType cn1=%d fileHash=%s",
                          static_cast<unsigned long long>(event->TimeStamp() / 10000),
                          process.pid(), platform::WideToUtf8(process.image_path()).c_str(),
                          platform::WideToUtf8(change->file().file_path()).c_str(),
                          change->operation(), std::string(64, 'c').c_str());
      }
      // Copies the line into a string of its own, as FormatMessage returns one per event, so both
      // sides pay for it. A count of zero or a negative error result gives an empty string.
      const std::string text(line, static_cast<std::size_t>(n > 0 ? n : 0));
      bytes += text.size();
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(Snprintf1024)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velta_bench::PeerRatioReporter reporter(true, "the plain snprintf writer");
  // Both names must match the registered benchmark functions, and the pair is set before the run
  // because the reporter receives results while it is under way.
  reporter.Compare("Cef1024", "Snprintf1024");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
