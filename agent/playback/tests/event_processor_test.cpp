/*
 * Feeds hand-made events straight into the event processor and judges it by the files that appear
 * in the output folder. The processor reads its XML rule documents while it is constructed, so a
 * test has to write its rules before its first call of Processor(). After that, Process() decides
 * on one event at a time, and a kept event becomes a numbered JSON file. Other tests cover the
 * spelling of the output folder, consumer codes, file names and a rule document that cannot be
 * loaded.
 */
#include "agent/playback/event_processor.h"

#include <gtest/gtest.h>

#include "agent/playback/tests/playback_fixture.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/messages/threat_messages.h"
#include "velta/messages/ummon_messages.h"
#include "velta/messages/wel_messages.h"

namespace VELTA::Shell::Playback::testing {
namespace {

namespace M = VELTA::Messages;
// A FILETIME moved to the 1970 epoch: 116444736000000000 is the number of 100 ns ticks from 1601
// to 1970.
constexpr std::uint64_t kTime = 0x01D0000000000000ull - 116444736000000000ull;

class EventProcessorTest : public PlaybackTest {
 protected:
  // The base SetUp() writes an empty process exclude document under the same name, so this rule
  // has to be written after it to survive.
  void SetUp() override {
    PlaybackTest::SetUp();
    WriteFilter("process.exclude.filters.xml",
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Filters>\n"
                "  <Image Id=\"noisy\" Path=\"C:\\Tools\\noisy.exe\"/>\n</Filters>\n");
  }
  // Builds the change of a registry value to a REG_DWORD (type 4) of 1, stored little-endian. Only
  // the process differs between calls, so a different verdict comes from the process.
  std::shared_ptr<M::WindowsRegistryOperation> Registry(
      const std::shared_ptr<system_audit::runtime_process_info>& process) {
    M::RegistryOperationInfo info;
    info.Operation = M::kRegistryModified;
    info.KeyPath = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Test";
    info.ValueName = L"Value";
    info.NewValueType = 4;
    info.NewValue = {1, 0, 0, 0};
    return std::make_shared<M::WindowsRegistryOperation>(kTime, process, info);
  }
};

TEST_F(EventProcessorTest, KeptEventsAreNumberedInOrderAndDroppedOnesTakeNoNumber) {
  auto& processor = Processor();
  const auto tool = MakeProcess(100, 0x1001, L"C:\\Tools\\tool.exe");
  const auto noisy = MakeProcess(200, 0x2002, L"C:\\Tools\\noisy.exe");

  EXPECT_TRUE(processor.Process(std::make_shared<M::ProcessCreation>(kTime, tool)));
  EXPECT_FALSE(processor.Process(std::make_shared<M::ProcessCreation>(kTime, noisy)));
  // The registry rule documents are empty here, so this event is dropped because of its process
  // and not because of its key.
  EXPECT_FALSE(processor.Process(Registry(noisy)));
  EXPECT_TRUE(processor.Process(Registry(tool)));

  // Four events went in, but the second kept one, sent last, still gets number 2.
  EXPECT_EQ(OutputFiles(),
            (std::vector<std::string>{"00000000000000000001.ProcessCreation.json",
                                      "00000000000000000002.WindowsRegistryOperation.json"}));
  // A dropped creation marks its process.
  EXPECT_EQ(noisy->dynamic_flags() & 0x10u, 0x10u);
  EXPECT_EQ(tool->dynamic_flags() & 0x10u, 0u);
  // One document of the central server's format: the host, then the events.
  const std::string document = ReadOutput("00000000000000000001.ProcessCreation.json");
  EXPECT_EQ(document.front(), '{');
  EXPECT_NE(document.find("\"agent\""), std::string::npos);
  EXPECT_NE(document.find("\"events\""), std::string::npos);
}

// Runs one processor over a table of event classes while only the process exclude rule for
// noisy.exe is set. None of the cases uses that process, so the outcome depends on the class.
TEST_F(EventProcessorTest, ClassesThatAreAlwaysOrNeverWritten) {
  auto& processor = Processor();
  const auto tool = MakeProcess(100, 0x1001, L"C:\\Tools\\tool.exe");
  struct Case {
    const char* name;
    std::shared_ptr<telemetry::broker::Event> event;
    bool written;
  };
  M::ConsoleKeyboardInputInfo input;
  input.text = L"dir";
  const Case cases[] = {
      {"network connection",
       std::make_shared<M::NetworkConnection>(tool, M::NetworkConnectionData()), false},
      {"lsass access", std::make_shared<M::OpenLsass>(kTime, tool, tool, 0x10), false},
      {"threat", std::make_shared<M::ThreatDetect>(M::ThreatDetectRecord()), true},
      {"silent detect", std::make_shared<M::SilentDetect>(M::ThreatDetectRecord()), true},
      {"event log", std::make_shared<M::WelEvent>(), true},
      {"console input", std::make_shared<M::ConsoleKeyboardInput>(tool, 1, input), true},
  };
  for (const auto& c : cases) {
    // Files of earlier cases stay in the folder, so a case is judged by the growth in the count.
    const auto before = OutputFiles().size();
    processor.Process(c.event);
    EXPECT_EQ(OutputFiles().size(), before + (c.written ? 1 : 0)) << c.name;
  }
}

TEST_F(EventProcessorTest, OutputFolderFormsAndAMissingFolderSpendsTheNumber) {
  const auto tool = MakeProcess(100, 0x1001, L"C:\\Tools\\tool.exe");
  // The first call fixes the output folder for this test and also fills cache_, which the
  // processors built in the loop below need.
  auto& processor = Processor(L"C:\\out");
  EXPECT_EQ(processor.OutputFolder(), L"C:\\out\\");
  for (const std::wstring folder : {L"C:\\out/", L"C:\\out\\"}) {
    EventProcessor other(L"C:\\filters\\", cache_, nullptr, folder);
    EXPECT_EQ(other.OutputFolder(), folder);
  }

  // The first write has no folder to go to and leaves no file, but it uses up number 1. The same
  // event sent again after the folder is back therefore becomes number 2.
  std::filesystem::remove_all(drive_c() / "out");
  processor.Process(std::make_shared<M::ProcessCreation>(kTime, tool));
  std::filesystem::create_directories(drive_c() / "out");
  processor.Process(std::make_shared<M::ProcessCreation>(kTime, tool));
  EXPECT_EQ(OutputFiles(), std::vector<std::string>{"00000000000000000002.ProcessCreation.json"});
}

TEST_F(EventProcessorTest, ConsumersAndFileNames) {
  auto& processor = Processor();
  EXPECT_TRUE(processor.IsActive());
  EXPECT_EQ(processor.GetConsumers(), (std::vector<std::uint32_t>{2, 3, 4, 5}));
  // Codes 0 to 7 reach past both ends of the subscribed range 2 to 5.
  for (std::uint32_t code = 0; code < 8; ++code)
    EXPECT_EQ(processor.IsSubscribed(code), code >= 2 && code <= 5) << code;
  EXPECT_EQ(EventProcessor::FileName(1, "VELTA::Messages::ProcessCreation"),
            "00000000000000000001.ProcessCreation.json");
  // The largest 64-bit number has exactly 20 digits, so it fills the padded width with no leading
  // zero. A class name without a namespace is used whole.
  EXPECT_EQ(EventProcessor::FileName(18446744073709551615ull, "Plain"),
            "18446744073709551615.Plain.json");
}

TEST_F(EventProcessorTest, BrokenFilterDocumentFailsTheConstruction) {
  WriteFilter("wel.filters.xml", "<Events><Unknown/></Events>");
  // The processor is built inside this call, so the exception comes from its constructor and the
  // fixture is left without a processor.
  EXPECT_ANY_THROW(Processor());
}

}  // namespace
}  // namespace VELTA::Shell::Playback::testing
