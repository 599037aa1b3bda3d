// The command end to end: a recording written in the recording file format
// from sensor and recorder events, replayed through filters of the test's
// own into numbered JSON files.
#include "agent/playback/playback_command.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/program_options.hpp>
#include <sstream>

#include "agent/playback/tests/playback_fixture.h"
#include "platform/etw/recording.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"
#include "velta/etw/relogger.h"
#include "velta/handlers/image_load_handler.h"
#include "velta/handlers/tests/process_event_fixture.h"

namespace po = boost::program_options;

namespace VELTA::Shell::Playback::testing {
namespace {

using BL::testing::CreateInput;
using BL::testing::Payload;

// One event to be recorded, before it has a time: WriteRecording() supplies the time from the
// event's place in the list.
struct Recorded {
  GUID provider;
  std::uint16_t id;
  std::uint8_t version;
  std::vector<std::uint8_t> payload;
};

// Adds to the replay environment what the whole command needs: a program folder with the sensor
// manifest, a writer for recordings, and a way to run the command from a list of arguments.
class PlaybackCommandTest : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    // Both singletons outlive a test. They are reset so that event descriptions loaded by an
    // earlier test are not used here.
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
    std::filesystem::create_directories(drive_c() / "Program");
    // The provider look-up of the command needs this manifest; without it the command ends with
    // code 2.
    std::filesystem::copy_file(SENSOR_MANIFEST, drive_c() / "Program" / "tavsendataevents.xml");
    environment_.program_folder = L"C:\\Program\\";
    // No cloud components here: the filters then ask no reputation.
    environment_.create_cloud_service = [](const std::wstring&, const std::wstring&,
                                           const std::wstring&) { return nullptr; };
  }
  // The singletons are dropped while the test's host root still exists, so nothing read from it
  // passes to the next test.
  void TearDown() override {
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
    PlaybackTest::TearDown();
  }

  // Writes the events in list order into one file on the test's C: drive. A failed ASSERT leaves
  // only this function: the test is marked as failed, but its body goes on.
  void WriteRecording(const std::string& name, const std::vector<Recorded>& events) {
    platform::etw::RecordingWriter writer;
    ASSERT_EQ(writer.Open(drive_c() / name, true, 0x01D0000000000000ll), 0u);
    // The first event lies 0x1000 ticks after the start of the recording and each further one is a
    // tick later, so no two share a time and the order is unambiguous.
    std::int64_t time = 0x01D0000000001000ll;
    for (const auto& e : events) {
      platform::etw::wire::RecordHeader header;
      header.flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
      header.provider = e.provider;
      header.descriptor.Id = e.id;
      header.descriptor.Version = e.version;
      // One header process id serves for all events. It is unrelated to the process ids inside the
      // payloads, such as 1000.
      header.pid = 4242;
      header.timestamp = time++;
      // The writer takes the user data as a list of pieces; the whole payload is passed as a
      // single piece, viewed and not copied.
      const std::span<const std::uint8_t> user_data(e.payload.data(), e.payload.size());
      ASSERT_EQ(
          writer.Append(header, std::span<const std::span<const std::uint8_t>>(&user_data, 1)), 0u);
    }
    // The recording has to be closed before the command opens it for reading.
    ASSERT_EQ(writer.Close(), 0u);
  }

  // Parses the arguments with the command's real options. The list holds no program name, because
  // this form of the parser takes its first element as an option already.
  static po::variables_map Parse(std::vector<std::wstring> args) {
    po::options_description available("Available options");
    // The playback switch is declared here beside the command's own options, since the parser
    // throws on an option it does not know.
    available.add_options()("playback", "Filter and Playback relogged events");
    available.add(agent::PlaybackOptions());
    po::variables_map map;
    po::store(po::wcommand_line_parser(args).options(available).run(), map);
    po::notify(map);
    return map;
  }
  // Returns the exit code of the command and, if asked, all the text it printed. Text and code are
  // checked together, as several failures share a code.
  int Run(std::vector<std::wstring> args, std::string* output = nullptr) {
    std::ostringstream out;
    const int code = agent::playback::PlaybackCommand(Parse(std::move(args)), out, environment_);
    if (output) *output = out.str();
    return code;
  }
  // A complete and valid set of arguments in which only the input can be varied. The folders named
  // here are those made by the fixture.
  static std::vector<std::wstring> Arguments(const std::wstring& input = L"C:\\trace.etl") {
    return {L"--playback", L"--input",     input,       L"--image-cache", L"C:\\cache",
            L"--filters",  L"C:\\filters", L"--output", L"C:\\out"};
  }

  // Passed to the command on each run, so a test can change it before calling Run().
  agent::playback::Environment environment_;
};

// Payload of event 1001, version 0. The fields are unnamed on the wire, so their order and widths
// have to match the manifest; the unique id comes last and ties the exit to its process.
std::vector<std::uint8_t> ExitPayload(std::uint32_t pid, std::uint64_t upid) {
  Payload p;
  p.u32(pid).u64(BL::testing::T).u64(BL::testing::T + 0x500).u32(0).u64(upid);
  return p.data();
}

// Payload of event 1011, version 0: key path and value name as counted strings, then the fixed
// fields. The unique id decides whether the event finds a process created earlier in the replay.
std::vector<std::uint8_t> DeleteValuePayload(std::uint32_t pid, std::uint64_t upid) {
  Payload p;
  p.counted(L"\\REGISTRY\\MACHINE\\SOFTWARE\\Test").counted(L"Gone");
  p.u32(0x20).u32(pid).u64(upid).u32(5).u32(1);
  return p.data();
}

// Payload of event 1002, version 1, for a process loading the image into itself. Only the first
// byte of each hash is set and the rest stays zero, which is enough for a single image.
std::vector<std::uint8_t> LoadPayload(std::uint32_t pid, std::uint64_t upid) {
  BL::Kernel::LoadImagePackedData packed{};
  packed.CallerProcessId = pid;
  packed.TargetProcessId = pid;
  packed.CallerProcessUniqueId = upid;
  packed.TargetProcessUniqueId = upid;
  packed.MD5Hash[0] = 0x30;
  packed.SHA256Hash[0] = 0x60;
  packed.FileSize = 5000;
  packed.Characteristics = 0x0102;
  packed.Subsystem = 2;
  Payload p;
  p.counted(L"\\SystemRoot\\System32\\helper.dll").counted(L"Lumetrica").counted(L"Helper");
  p.counted(L"1.0.0.1").counted(L"helper.dll").counted(L"Helper Product").counted(L"1.0");
  p.raw(&packed, sizeof(packed));
  return p.data();
}

// Replays seven recorded events into six files. The creation yields two, for the parent and for
// app.exe; the load, the first value deletion, the logon and the exit yield one each. The deletion
// by 0x7777 and the event of the foreign provider yield none and take no number. That foreign
// event has id 1000 like a creation but only three bytes of data, so it must be told apart by its
// provider and not by its id.
TEST_F(PlaybackCommandTest, RecordingIsReplayedIntoNumberedFiles) {
  CreateInput creation;  // app.exe (0x1111), its parent (0x2222) not yet known
  creation.name = L"C:\\Tools\\app.exe";
  creation.parent = L"C:\\Tools\\parent.exe";
  creation.packed.ProcessFlags = 0x2;  // drive-letter paths: no file of this computer
  const auto sensor = BL::testing::kSensorProvider;
  // The logon comes from the recorder's provider and not from the sensor, so the replay has to
  // read both.
  M::AccountLogon::Data logon;
  logon.TargetDomainName = L"CORP";
  logon.TargetUserName = L"bob";
  WriteRecording(
      "trace.etl",
      {{sensor, 1000, 2, creation.Build()},
       {sensor, 1002, 1, LoadPayload(1000, 0x1111)},
       {sensor, 1011, 0, DeleteValuePayload(1000, 0x1111)},
       {sensor, 1011, 0, DeleteValuePayload(77, 0x7777)},  // never created
       {*platform::ParseGuid(std::string_view("11111111-2222-3333-4444-555555555555")),
        1000,
        0,
        {1, 2, 3}},
       {BL::kReloggerProviderGuid, 103, 1, BL::ReloggerPayload(M::AccountLogon(1, nullptr, logon))},
       {sensor, 1001, 0, ExitPayload(1000, 0x1111)}});
  std::string output;
  // Skipped events are no failure: the code is still 0 and the output has no line about them.
  EXPECT_EQ(Run(Arguments(), &output), 0);
  EXPECT_EQ(output, "Playback started\n");
  EXPECT_EQ(OutputFiles(), (std::vector<std::string>{
                               "00000000000000000001.ProcessCreation.json",
                               "00000000000000000002.ProcessCreation.json",
                               "00000000000000000003.LoadedImage.json",
                               "00000000000000000004.WindowsRegistryOperation.json",
                               "00000000000000000005.AccountLogon.json",
                               "00000000000000000006.ProcessExit.json",
                           }));
  // The parent is described first.
  EXPECT_NE(ReadOutput("00000000000000000001.ProcessCreation.json").find("parent.exe"),
            std::string::npos);
}

// An event kept by the filters but not written is a failed replay.
TEST_F(PlaybackCommandTest, AnEventThatCannotBeWrittenFailsTheReplay) {
  // The same creation as in the full replay, so its first document is that of the parent, number
  // 1, which the folder made below gets in the way of.
  CreateInput creation;
  creation.name = L"C:\\Tools\\app.exe";
  creation.parent = L"C:\\Tools\\parent.exe";
  creation.packed.ProcessFlags = 0x2;
  const auto sensor = BL::testing::kSensorProvider;
  WriteRecording("trace.etl", {{sensor, 1000, 2, creation.Build()},
                               {sensor, 1001, 0, ExitPayload(1000, 0x1111)}});
  // The place of the first document is taken by a folder.
  std::filesystem::create_directories(drive_c() / "out" /
                                      "00000000000000000001.ProcessCreation.json");
  std::string output;
  // Code 2 comes after the start line, so the failure is reported at the end of the replay with
  // the number of lost events.
  EXPECT_EQ(Run(Arguments(), &output), 2);
  EXPECT_EQ(output, "Playback started\nfailed: events were not written: 1\n");
  // The replay goes on after the lost event.
  const auto files = OutputFiles();
  // Only the ending is searched for. The listing also contains the blocking folder, so a count or
  // a full list of names would mix it with real documents.
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string& name) {
    return name.ends_with(".ProcessExit.json");
  }));
}

// An empty but well-formed recording is a success with no output files, not an error.
TEST_F(PlaybackCommandTest, RecordingWithoutEventsOfTheProvidersWritesNothing) {
  WriteRecording("trace.etl", {});
  std::string output;
  EXPECT_EQ(Run(Arguments(), &output), 0);
  EXPECT_EQ(output, "Playback started\n");
  EXPECT_TRUE(OutputFiles().empty());
}

TEST_F(PlaybackCommandTest, MissingSensorManifestFailsTheProviderLookUp) {
  WriteRecording("trace.etl", {});
  // The manifest was copied by SetUp() and is removed again before the run. The start line is
  // missing from the expected text, so the command gives up before the replay begins.
  std::filesystem::remove(drive_c() / "Program" / "tavsendataevents.xml");
  std::string output;
  EXPECT_EQ(Run(Arguments(), &output), 2);
  EXPECT_EQ(output, "failed: exception occured\n");
}

// Each row satisfies the checks before its own and fails at the next one, which pins their order.
// Missing options give code 1 and are looked for before any path is examined; bad paths give code
// 4, with input first, then image cache, filters and output.
TEST_F(PlaybackCommandTest, OptionsAndPathsAreCheckedInOrder) {
  WriteRecording("trace.etl", {});
  // A plain file to be passed where a folder is expected. The temporary stream closes at the end
  // of the statement, so the file exists from here on.
  std::ofstream(drive_c() / "file.txt") << "x";
  struct Case {
    std::vector<std::wstring> args;
    int code;
    const char* text;
  };
  // For each path there are two rows: one that does not exist and one of the wrong kind, a folder
  // for the input and a file for the other three.
  const Case cases[] = {
      {{L"--playback"}, 1, "'input' parameter is missed: ETL is required\n"},
      {{L"--playback", L"--input", L"C:\\trace.etl"},
       1,
       "'image-cache' parameter is missed: image cache is required\n"},
      {{L"--playback", L"--input", L"C:\\trace.etl", L"--image-cache", L"C:\\cache"},
       1,
       "'filters' parameter is missed: filters is required\n"},
      {{L"--playback", L"--input", L"C:\\trace.etl", L"--image-cache", L"C:\\cache", L"--filters",
        L"C:\\filters"},
       1,
       "'output' parameter is missed: output path is required\n"},
      {Arguments(L"C:\\none.etl"), 4, "failed: 'input' is invalid or does not exist\n"},
      {Arguments(L"C:\\cache"), 4, "failed: 'input' sould be a file\n"},
      {{L"--playback", L"--input", L"C:\\trace.etl", L"--image-cache", L"C:\\none", L"--filters",
        L"C:\\filters", L"--output", L"C:\\out"},
       4,
       "failed: 'image-cache' is invalid or does not exist\n"},
      {{L"--playback", L"--input", L"C:\\trace.etl", L"--image-cache", L"C:\\file.txt",
        L"--filters", L"C:\\filters", L"--output", L"C:\\out"},
       4,
       "failed: 'image-cache' sould be a directory\n"},
      {{L"--playback", L"--input", L"C:\\trace.etl", L"--image-cache", L"C:\\cache", L"--filters",
        L"C:\\none", L"--output", L"C:\\out"},
       4,
       "failed: 'filters' is invalid or does not exist\n"},
      {{L"--playback", L"--input", L"C:\\trace.etl", L"--image-cache", L"C:\\cache", L"--filters",
        L"C:\\file.txt", L"--output", L"C:\\out"},
       4,
       "failed: 'filters' sould be a directory\n"},
      // A replay into nothing would "succeed" and leave no result.
      {{L"--playback", L"--input", L"C:\\trace.etl", L"--image-cache", L"C:\\cache", L"--filters",
        L"C:\\filters", L"--output", L"C:\\none"},
       4,
       "failed: 'output' is invalid or does not exist\n"},
      {{L"--playback", L"--input", L"C:\\trace.etl", L"--image-cache", L"C:\\cache", L"--filters",
        L"C:\\filters", L"--output", L"C:\\file.txt"},
       4,
       "failed: 'output' sould be a directory\n"},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(Run(c.args, &output), c.code) << c.text;
    // The whole output is compared, so a run that printed the start line before failing would not
    // match.
    EXPECT_EQ(output, c.text);
  }
}

}  // namespace
}  // namespace VELTA::Shell::Playback::testing
