// A download report of the Office antivirus provider, as any process may
// write it to the pipe "\\.\pipe\oav", through the publisher's handling: the
// report read, the downloaded file described and typed, the message for the
// broker proxy built or the report held for its process. The bytes after a
// first NUL, when there are any, are the contents of the downloaded file
// C:\Users\u\Downloads\f.bin that a report may name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "velta/broker/office_antivirus_publisher.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/tests/sensor_process_fakes.h"

namespace {

using VELTA::BL::OfficeAntivirusPublisher;

constexpr std::uint64_t kStart = 133000000000000000ull;

class Context : public VELTA::BL::OfficeAntivirusContext {
 public:
  Context() {
    cache.add(std::make_shared<system_audit::runtime_process_info>(
        4321, 77, L"C:\\Program Files\\Office\\WINWORD.EXE", L"S-1-5-18",
        std::vector<std::uint8_t>(16, 0xAB), std::vector<std::uint8_t>(32, 2), L"winword", kStart,
        0, std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 4, 0, L"", L"", std::vector<std::uint8_t>{},
        0, 0, L"", L"", std::vector<std::uint8_t>{}, L""));
    broker.SetKeep(false);  // counted only: the run is long
  }
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  VELTA::BL::Kernel::ISensorProcess* Sensor() override { return &sensor; }
  unsigned ResolveTimerMs() override { return 0; }
  unsigned ExtractRetryMs() override { return 0; }
  std::wstring ServiceFolder() override { return L"C:\\Service\\"; }

  telemetry::broker::RecordingEventProcessor broker;
  system_audit::runtime_process_cache cache;
  VELTA::BL::testing::StubSensor sensor;
};

struct Harness {
  Harness() : root(platform::testing::UseProcessHostRoot("office-antivirus-fuzz-")) {
    std::filesystem::create_directories(root / "c" / "Service");
    std::filesystem::create_directories(root / "c" / "Windows" / "apppatch" / "apppatch64");
    std::filesystem::create_directories(root / "c" / "Users" / "u" / "Downloads");
    setenv("SystemRoot", "C:\\Windows", 1);
    publisher = std::make_unique<OfficeAntivirusPublisher>(context);
  }
  std::filesystem::path root;
  Context context;
  std::unique_ptr<OfficeAntivirusPublisher> publisher;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const std::uint8_t* end = data + size;
  const std::uint8_t* split = std::find(data, end, std::uint8_t{0});
  const auto file = harness.root / "c" / "Users" / "u" / "Downloads" / "f.bin";
  if (split != end) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(split + 1), end - split - 1);
  } else {
    std::filesystem::remove(file);
  }
  harness.publisher->PublishMessage(std::vector<std::uint8_t>(data, split));
  return 0;
}
