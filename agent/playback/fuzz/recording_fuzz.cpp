// A recording the service made, replayed by the console utility's playback
// command: the trace file read through the offline tracer, each event of the
// sensor (process creation and exit, image loads, registry operations) and
// of the service's own notifier (console input, logons, event-log records,
// file changes) rebuilt into its message by the handlers, run through the
// rule filters and kept events written as JSON. Whatever a recording holds,
// the command must end with one of its exit codes.
//
// Input: with a first byte of 0xFF, the rest is the trace file as it is;
// otherwise records of one byte choosing the event (an index into the table
// below; bit 7 raises its version), two bytes of payload length
// (little-endian) and the payload, written into a recording as the service
// writes one.
#include <boost/program_options.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "agent/playback/playback_command.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/etw/recording.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"
#include "velta/etw/relogger.h"

namespace {

namespace po = boost::program_options;

constexpr GUID kSensor{
    0xc19a3967, 0x0ac9, 0x43da, {0x8d, 0x44, 0x40, 0x58, 0x32, 0x58, 0x01, 0x3f}};

struct Kind {
  const GUID* provider;
  std::uint16_t id;
  std::uint8_t version;
};
const Kind kKinds[] = {
    {&kSensor, 1000, 2},  // process creation
    {&kSensor, 1001, 0},  // process exit
    {&kSensor, 1002, 1},  // image load
    {&kSensor, 1010, 1},  // registry value set
    {&kSensor, 1011, 0},  // registry value deleted
    {&kSensor, 1012, 0},  // registry key created
    {&kSensor, 1013, 0},  // registry key deleted
    {&kSensor, 1014, 0},  // registry key renamed
    {&VELTA::BL::kReloggerProviderGuid, 101, 0},  // console input
    {&VELTA::BL::kReloggerProviderGuid, 103, 0},  // account logon
    {&VELTA::BL::kReloggerProviderGuid, 104, 0},  // event-log record
    {&VELTA::BL::kReloggerProviderGuid, 105, 0},  // file change
};

constexpr char kEmptyFilters[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Filters/>\n";

std::filesystem::path Setup() {
  const auto root = platform::testing::UseProcessHostRoot("playback-recording-fuzz-");
  const auto c = root / "c";
  for (const char* folder : {"filters", "cache", "out", "Program"})
    std::filesystem::create_directories(c / folder);
  const auto copy = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(FILTERS_SCHEMA, c / "filters" / "filters.xsd", copy);
  std::filesystem::copy_file(std::string(WEL_SCHEMA_DIR) + "/wel.xsd", c / "filters" / "wel.xsd",
                             copy);
  std::filesystem::copy_file(SENSOR_MANIFEST, c / "Program" / "tavsendataevents.xml", copy);
  for (const char* kind : {"process", "dll", "logonsession", "consoleinput", "registry", "file"}) {
    std::ofstream(c / "filters" / (std::string(kind) + ".include.filters.xml")) << kEmptyFilters;
    std::ofstream(c / "filters" / (std::string(kind) + ".exclude.filters.xml")) << kEmptyFilters;
  }
  std::ofstream(c / "filters" / "wel.filters.xml") << "<?xml version=\"1.0\"?>\n<Events/>\n";
  return c;
}

bool WriteRecording(const std::filesystem::path& path, const std::uint8_t* data,
                    std::size_t size) {
  platform::etw::RecordingWriter writer;
  if (writer.Open(path, true, 0x01D0000000000000ll) != 0) return false;
  std::int64_t time = 0x01D0000000001000ll;
  std::size_t at = 0;
  while (size - at >= 3) {
    const Kind& kind = kKinds[(data[at] & 0x7F) % (sizeof kKinds / sizeof kKinds[0])];
    const bool later_version = (data[at] & 0x80) != 0;
    std::size_t length = static_cast<std::size_t>(data[at + 1] | data[at + 2] << 8);
    at += 3;
    length = std::min(length, size - at);
    platform::etw::wire::RecordHeader header;
    header.flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
    header.provider = *kind.provider;
    header.descriptor.Id = kind.id;
    header.descriptor.Version = static_cast<UCHAR>(kind.version + (later_version ? 1 : 0));
    header.pid = 4242;
    header.timestamp = time++;
    const std::span<const std::uint8_t> user_data(data + at, length);
    if (writer.Append(header, std::span<const std::span<const std::uint8_t>>(&user_data, 1)) != 0)
      return false;
    at += length;
  }
  return writer.Close() == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path c = Setup();
  if (size == 0 || size > 65536) return 0;
  const auto trace = c / "trace.etl";
  if (data[0] == 0xFF) {
    std::ofstream(trace, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  } else if (!WriteRecording(trace, data, size)) {
    return 0;
  }
  std::filesystem::remove_all(c / "out");
  std::filesystem::create_directories(c / "out");
  TdhXP::loader::reset_instance();
  etw::provider_list::reset_instance();

  po::options_description available("Available options");
  available.add_options()("playback", "Filter and Playback relogged events");
  available.add(agent::PlaybackOptions());
  po::variables_map options;
  const std::vector<std::wstring> arguments = {
      L"--playback",  L"--input",  L"C:\\trace.etl", L"--image-cache", L"C:\\cache",
      L"--filters",   L"C:\\filters", L"--output",   L"C:\\out"};
  po::store(po::wcommand_line_parser(arguments).options(available).run(), options);
  po::notify(options);
  agent::playback::Environment environment;
  environment.program_folder = L"C:\\Program\\";
  std::ostringstream out;
  const int code = agent::playback::PlaybackCommand(options, out, environment);
  if (code != 0 && code != 2) std::abort();
  return 0;
}
