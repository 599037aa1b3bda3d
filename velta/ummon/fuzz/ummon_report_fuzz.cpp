// A pipe report of the API monitor, as any monitored process may write it,
// through the channel's parser; the bytes after a first NUL, when there are
// any, are the "$CI.CATALOGHINT" attribute of the module file C:\m.dll that a
// .NET module report may name (the file's owner writes it). Every input must
// end in a message, a pending entry or a logged refusal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/nt_file.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/tests/sensor_process_fakes.h"
#include "velta/ummon/ummon_channel.h"

namespace {

using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

// The writer of every report, and the processes its reports may name.
constexpr std::uint32_t kClientPid = 1000;
constexpr std::uint64_t kStart = 133000000000000000ull;

ProcessPtr MakeProcess(std::uint32_t pid, std::uint64_t upid, std::uint64_t start,
                       std::uint64_t parent_upid) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, upid, L"C:\\app.exe", L"S-1-5-18", std::vector<std::uint8_t>(16, 1),
      std::vector<std::uint8_t>(32, 2), L"app", start, 0, std::vector<std::uint8_t>{}, 0, 1, 0, 2,
      0, 4, parent_upid, L"C:\\parent.exe", L"parent", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"");
}

class Context : public VELTA::BL::UserModeApiMonitorContext {
 public:
  Context() {
    cache.add(MakeProcess(50, 500, kStart - 10, 0));
    cache.add(MakeProcess(kClientPid, 700, kStart, 500));
    cache.add(MakeProcess(4242, 800, kStart + 5, 0));
  }
  VELTA::BL::Kernel::ISensorProcess* Sensor() override { return &sensor; }
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  unsigned ResolveTimerMs() override { return 0; }

  VELTA::BL::testing::StubSensor sensor;
  telemetry::broker::RecordingEventProcessor broker;
  system_audit::runtime_process_cache cache;
};

struct Harness {
  Harness() : module(platform::testing::UseProcessHostRoot("ummon-report-fuzz-") / "c" / "m.dll") {
    std::ofstream(module, std::ios::binary) << "MZ";
    context.broker.SetKeep(false);  // counted only: the run is long
    channel = std::make_unique<VELTA::UserModeApiMonitorChannel>(context);
  }
  std::filesystem::path module;
  Context context;
  std::unique_ptr<VELTA::UserModeApiMonitorChannel> channel;
};

// The module file's "$CI.CATALOGHINT" attribute set to [first, end) as its
// owner sets it through the file's handle (at most a value's 65,535 bytes),
// or removed when `first` is null or the value empty.
void SetCatalogHint(const std::uint8_t* first, const std::uint8_t* end) {
  static constexpr char kName[] = "$CI.CATALOGHINT";
  const std::size_t length = first == nullptr ? 0 : std::min<std::size_t>(end - first, 0xFFFF);
  std::vector<std::uint8_t> entry(8 + sizeof kName + length, 0);
  entry[5] = sizeof kName - 1;
  const auto value_length = static_cast<std::uint16_t>(length);
  std::memcpy(entry.data() + 6, &value_length, 2);
  std::memcpy(entry.data() + 8, kName, sizeof kName);
  if (length != 0) std::memcpy(entry.data() + 8 + sizeof kName, first, length);
  HANDLE file = platform::fs::CreateFileW(L"C:\\m.dll", platform::fs::GENERIC_WRITE,
                                          platform::fs::FILE_SHARE_ALL, nullptr,
                                          platform::fs::OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  platform::fs::IO_STATUS_BLOCK status;
  platform::fs::NtSetEaFile(file, &status, entry.data(), static_cast<ULONG>(entry.size()));
  platform::CloseHandle(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const std::uint8_t* end = data + size;
  const std::uint8_t* split = std::find(data, end, std::uint8_t{0});
  SetCatalogHint(split == end ? nullptr : split + 1, end);
  harness.channel->ParseReport(
      VELTA::UserModeApiMonitorChannel::Report{std::vector<std::uint8_t>(data, split), kClientPid});
  return 0;
}
