// A pipe report of the API monitor, as any monitored process may write it,
// through the channel's parser; the bytes after a first NUL, when there are
// any, are the "$CI.CATALOGHINT" attribute of the module file C:\m.dll that a
// .NET module report may name (the file's owner writes it). Every input must
// end in a message, a pending entry or a logged refusal.
#include <sys/xattr.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/base/testing/process_host_root.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const std::uint8_t* end = data + size;
  const std::uint8_t* split = std::find(data, end, std::uint8_t{0});
  if (split != end) {
    ::setxattr(harness.module.c_str(), "user.$CI.CATALOGHINT", split + 1,
               static_cast<std::size_t>(end - split - 1), 0);
  } else {
    ::removexattr(harness.module.c_str(), "user.$CI.CATALOGHINT");
  }
  harness.channel->ParseReport(
      VELTA::UserModeApiMonitorChannel::Report{std::vector<std::uint8_t>(data, split), kClientPid});
  return 0;
}
