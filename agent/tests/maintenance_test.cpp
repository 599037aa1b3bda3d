#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/tests/agent_fixture.h"
#include "platform/base/environment.h"
#include "platform/fs/path.h"
#include "settings/settings_ser/application_settings.h"

namespace agent::testing {
namespace {

using VELTA::Settings::MaintenanceSettings;

class MaintenanceTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    std::filesystem::create_directories(platform::fs::ToHostPath(L"C:\\traces"));
    std::ofstream(platform::fs::ToHostPath(L"C:\\plain.txt")) << "x";
  }
  MaintenanceSettings Only() {
    const auto written = Written<MaintenanceSettings>();
    EXPECT_EQ(written.size(), 1u);
    return written.empty() ? MaintenanceSettings() : written.back();
  }
};

TEST_F(MaintenanceTest, TraceShowPrintsEffectiveValuesWithTheRotationCountOnlyWhenOn) {
  MaintenanceSettings settings;
  settings.EnableTrace = true;
  settings.TraceFolder = std::wstring(L"C:\\traces");
  settings.TraceFileMaxSize = 51300u;
  Serve(settings);
  EXPECT_EQ(Run({"--trace", "SHOW"}), 0);
  EXPECT_EQ(Output(),
            "trace.enable=true\ntrace.folder=C:\\traces\ntrace.rotate-file-size=50\n"
            "trace.rotation=false\n");
  settings.UseTraceRotation.Locked = true;
  settings.UseTraceRotation.Enforced = true;
  settings.MaxTraceFilesToRotate = 7u;
  Serve(settings);
  EXPECT_EQ(Run({"--trace", "show"}), 0);
  EXPECT_EQ(Output(),
            "trace.enable=true\ntrace.folder=C:\\traces\ntrace.rotate-file-size=50\n"
            "trace.rotation=true\ntrace.rotate-files-count=7\n");
  EXPECT_EQ(WriteCount(), 0u);
  EXPECT_EQ(Registrations(), (std::vector<std::uint16_t>{4, 4}));
}

TEST_F(MaintenanceTest, TraceEnableWritesFolderSizeAndRotation) {
  Serve(MaintenanceSettings());
  EXPECT_EQ(Run({"--trace", "enable", "--folder", "C:\\traces", "--rotation", "no",
                 "--rotate-file-size", "50"}),
            0);
  EXPECT_EQ(Output(), "");
  const MaintenanceSettings written = Only();
  EXPECT_TRUE(written.EnableTrace.Local);
  EXPECT_EQ(written.TraceFolder.Local, L"C:\\traces");
  EXPECT_FALSE(written.UseTraceRotation.Local);
  EXPECT_EQ(written.MaxTraceFilesToRotate.Local, 0u);
  EXPECT_EQ(written.TraceFileMaxSize.Local, 51200u);
}

TEST_F(MaintenanceTest, TraceFileSizeIsKeptInBytesUpToThe32BitLimit) {
  Serve(MaintenanceSettings());
  EXPECT_EQ(Run({"--trace", "disable", "--rotate-file-size", "4194303"}), 0);
  EXPECT_EQ(Only().TraceFileMaxSize.Local, 4194303u * 1024u);
}

TEST_F(MaintenanceTest, TraceFolderIsExpandedAndMayBeEmptyButNeverAPlainFile) {
  platform::SetEnvironmentVariable(L"AGENT_TRACES", L"C:\\traces");
  struct Case {
    const char* folder;
    const wchar_t* stored;
  } cases[] = {{"%AGENT_TRACES%", L"C:\\traces"}, {"", L""}};
  for (const Case& c : cases) {
    Serve(MaintenanceSettings());
    EXPECT_EQ(Run({"--trace", "enable", "--folder", c.folder}), 0) << c.folder;
    EXPECT_EQ(Written<MaintenanceSettings>().back().TraceFolder.Local, c.stored);
  }
  // A plain file is no folder for traces or dumps; the service is not asked.
  const std::size_t writes = WriteCount();
  const std::size_t registrations = Registrations().size();
  for (const char* command : {"--trace", "--dump"}) {
    EXPECT_EQ(Run({command, "enable", "--folder", "C:\\plain.txt"}), 4) << command;
    EXPECT_EQ(Output(), "Invalid argument\n") << command;
  }
  EXPECT_EQ(WriteCount(), writes);
  EXPECT_EQ(Registrations().size(), registrations);
}

TEST_F(MaintenanceTest, TraceRefusalsWriteNothing) {
  MaintenanceSettings settings;
  settings.EnableTrace = true;
  settings.TraceFolder = std::wstring(L"C:\\traces");
  Serve(settings);
  struct Case {
    std::vector<const char*> args;
    int code;
    const char* output;
  } cases[] = {
      {{"--trace", "on"}, 4, "Invalid argument\n"},
      {{"--trace", "enable"}, 1, "failed: folder is required\n"},
      {{"--trace", "enable", "--folder", "C:\\missing"}, 5, "Folder should exists\n"},
      {{"--trace", "disable", "--rotation", "yes"},
       4,
       "Parameter rotate-files-count must be specified\n"},
      {{"--trace", "disable", "--rotation", "maybe"},
       4,
       "Parameter 'rotation' must be 'yes' or 'no'\n"},
      {{"--trace", "disable", "--rotation", "yes", "--rotate-files-count", "0"},
       4,
       "Files count cannot be zero\n"},
      {{"--trace", "disable", "--rotate-file-size", "0"}, 4, "File size cannot be empty\n"},
      {{"--trace", "disable", "--rotate-file-size", "4194304"}, 4, "Invalid argument\n"},
      {{"--trace", "enable", "--folder", "C:\\traces"}, 9, "Settings already applied\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), c.code) << c.output;
    EXPECT_EQ(Output(), c.output);
  }
  EXPECT_EQ(WriteCount(), 0u);
  // The checks of the folder come before the service is reached.
  EXPECT_EQ(Registrations().size(), 6u);
}

TEST_F(MaintenanceTest, TraceDisableOfATraceLockedOnChangesNothingInForce) {
  MaintenanceSettings settings;
  settings.EnableTrace.Local = false;
  settings.EnableTrace.Enforced = true;
  settings.EnableTrace.Locked = true;
  Serve(settings);
  EXPECT_EQ(Run({"--trace", "disable"}), 9);
  EXPECT_EQ(Output(), "Settings already applied\n");
  EXPECT_EQ(WriteCount(), 0u);
}

TEST_F(MaintenanceTest, TraceServiceRefusals) {
  Refuse<MaintenanceSettings>(5);
  EXPECT_EQ(Run({"--trace", "show"}), 2);
  EXPECT_EQ(Output(), "Unable to query settings\n");
  Serve(MaintenanceSettings());
  server_->AnswerWhen<cr::SetSettings>(Field(std::int64_t{12}), 5);
  EXPECT_EQ(Run({"--trace", "disable", "--rotation", "yes", "--rotate-files-count", "3"}), 2);
  EXPECT_EQ(Output(), "failed: 5\n");
}

TEST_F(MaintenanceTest, DumpShowsEnablesAndRefusesARepeat) {
  MaintenanceSettings settings;
  Serve(settings);
  EXPECT_EQ(Run({"--dump", "show"}), 0);
  EXPECT_EQ(Output(), "dump.enable=false\ndump.folder=\n");
  EXPECT_EQ(Run({"--dump", "enable", "--folder", "C:\\traces"}), 0);
  const MaintenanceSettings written = Only();
  EXPECT_TRUE(written.EnableDump.Local);
  EXPECT_EQ(written.DumpFolder.Local, L"C:\\traces");
  Serve(written);
  EXPECT_EQ(Run({"--dump", "enable", "--folder", "C:\\traces"}), 9);
  EXPECT_EQ(Output(), "failed: invalid operation\n");
  EXPECT_EQ(WriteCount(), 1u);
}

TEST_F(MaintenanceTest, DumpRefusals) {
  EXPECT_EQ(Run({"--dump", "enable", "--folder", "C:\\missing"}), 5);
  EXPECT_EQ(Output(), "failed: folder should exists\n");
  EXPECT_EQ(Run({"--dump", "enable"}), 1);
  EXPECT_EQ(Output(), "failed: folder is required\n");
  EXPECT_EQ(Run({"--dump", "nothing"}), 4);
  EXPECT_TRUE(server_->procedures().empty());
  Refuse<MaintenanceSettings>(5);
  EXPECT_EQ(Run({"--dump", "show"}), 2);
  EXPECT_EQ(Output(), "failed: 5\n");
}

}  // namespace
}  // namespace agent::testing
