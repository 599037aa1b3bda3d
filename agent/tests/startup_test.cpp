/*
 * Runs the utility's entry function in-process and checks what start-up does around the command
 * line: the banner, the data folder variable, and the crash dump and trace settings read from the
 * registry. A test writes its registry values first and then calls Main, since the settings are
 * read during that call. With no arguments the run ends with code 4 and the help hint, so a 4
 * shows that start-up got as far as the command line.
 */
#include "agent/startup.h"

#include <gtest/gtest.h>

#include "agent/tests/agent_fixture.h"
#include "component/process/crash_handler.h"
#include "platform/base/environment.h"
#include "platform/registry/registry.h"
#include "tool/system/file_io.h"
#include "tool/system/winreg.h"

namespace agent::testing {
namespace {

namespace reg = platform::registry;

class StartupTest : public AgentTest {
 protected:
  // Creates the key when it does not exist yet. The DWORD is written only when a name is given for
  // it, so the trace test can set a text value alone.
  static void SetValues(const wchar_t* key_path, const std::wstring& text_name,
                        const std::wstring& text, const wchar_t* dword_name = nullptr,
                        DWORD dword = 0) {
    const winapi::scoped_reg_key key(
        winapi::reg_create_key(HKEY_LOCAL_MACHINE, key_path, reg::KEY_ALL_ACCESS));
    ASSERT_EQ(reg::SetStringValue(key.get(), text_name, text), ERROR_SUCCESS);
    if (dword_name != nullptr) {
      ASSERT_EQ(reg::SetDwordValue(key.get(), dword_name, dword), ERROR_SUCCESS);
    }
  }
  // The list holds no program name, so an empty one is a bare start. The console is emptied first
  // to keep each run's output apart.
  int Main(std::initializer_list<const wchar_t*> arguments) {
    console_.str("");
    return WMain(std::vector<std::wstring>(arguments.begin(), arguments.end()));
  }
};

constexpr wchar_t kCrashDumpKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\CrashDump";
constexpr wchar_t kTraceKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Trace";

TEST_F(StartupTest, BannerThenTheCommandLineAndTheDataFolderVariable) {
  EXPECT_EQ(Main({}), 4);
  EXPECT_EQ(Output(),
            "You are using the Lumetrica Ostrel Agent 3.12.1.399 command line utility.\n"
            "Copyright (C) Lumetrica Lab. All rights reserved.\n\n"
            "Please use --help or --help command to see the options.\n");
  const auto folder = platform::GetEnvironmentVariable(L"VELTAAPPDATA");
  ASSERT_TRUE(folder.has_value());
  ASSERT_FALSE(folder->empty());
  // The folder is published without a trailing separator of either kind. The check for an empty
  // value above comes first because back() on an empty string is undefined.
  EXPECT_NE(folder->back(), L'\\');
  EXPECT_NE(folder->back(), L'/');
}

TEST_F(StartupTest, CrashDumpSettingsComeFromTheRegistryExpanded) {
  // The handler has to outlive both runs, because Main changes the state that is read through it
  // afterwards.
  VELTA::BL::CrashHandler handler;
  platform::SetEnvironmentVariable(L"AGENT_DUMPS", L"C:\\dumps");
  // The variable inside the text is replaced when the value is read: %AGENT_DUMPS%\agent becomes
  // C:\dumps\agent.
  SetValues(kCrashDumpKey, L"Folder", L"%AGENT_DUMPS%\\agent", L"Enable", 1);
  EXPECT_EQ(Main({}), 4);
  EXPECT_TRUE(handler.State().Enabled());
  EXPECT_EQ(handler.State().Folder(), L"C:\\dumps\\agent");

  // An empty folder falls back to the module file name, and the second run replaces both values
  // left by the first.
  SetValues(kCrashDumpKey, L"Folder", L"", L"Enable", 0);
  EXPECT_EQ(Main({}), 4);
  EXPECT_FALSE(handler.State().Enabled());
  EXPECT_EQ(handler.State().Folder(), winapi::get_module_file_name());
}

TEST_F(StartupTest, FailuresOfTheSettingsStepsAreLoggedAndStartUpGoesOn) {
  // The unknown level makes the trace step fail. The failure is logged, and the run still ends
  // with the usual 4 and the help hint.
  SetValues(kTraceKey, L"Configuration", L"logging=on;level=nonsense");
  EXPECT_EQ(Main({}), 4);
  bool logged = false;
  for (const std::string& line : Log())
    logged = logged || line.rfind("200 Agent is unable to initialize trace settings: ", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_NE(Output().find("Please use --help"), std::string::npos);
}

}  // namespace
}  // namespace agent::testing
