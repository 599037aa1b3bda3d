/*
 * Checks the path from Maintenance settings to the logging text, the registry and the running
 * process. The first two tests are table-driven and cover text building and folder checking
 * without touching the registry. The fixture tests then run the writers and the full
 * reconfiguration against a test host root, with injected registry faults and a simulated WOW64
 * answer. Logging, faults and the WOW64 state are shared by the process, so the fixture resets
 * them after each test.
 */
#include "settings/maintenance/trace_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "component/process/crash_handler.h"
#include "logging/logger.h"
#include "logging/trace_configuration.h"
#include "platform/base/environment.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/module/kernel32.h"
#include "platform/registry/registry.h"

namespace VELTA::BL {
namespace {

namespace reg = platform::registry;
using Settings::MaintenanceSettings;

// Fault injection takes the path with the hive name in front, while the registry calls take the
// hive as a separate handle and the bare key path.
const std::wstring kTraceKeyPath = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kTraceKey;
const std::wstring kCrashDumpKeyPath = std::wstring(L"HKEY_LOCAL_MACHINE\\") + kCrashDumpKey;

// Sets just the Local side of two values. The rest stay at their defaults, which is why rows built
// on this show roll=51200 without setting a size.
MaintenanceSettings TraceOn(std::wstring folder) {
  MaintenanceSettings s;
  s.EnableTrace.Local = true;
  s.TraceFolder.Local = std::move(folder);
  return s;
}

// Each row compares the complete text, so a change in the order of the parts, a separator or a
// default size fails here as well.
TEST(BuildTraceConfiguration, TextFollowsTheValuesInForce) {
  struct Case {
    const char* name;
    MaintenanceSettings settings;
    std::wstring text;
  };
  // The settings come in by value, so each row changes its own copy and no row can affect another.
  auto with = [](MaintenanceSettings s, auto change) {
    change(s);
    return s;
  };
  const Case cases[] = {
      {"defaults are off", MaintenanceSettings{}, L"logging=off"},
      {"off ignores everything else",
       with(MaintenanceSettings{},
            [](auto& s) {
              // This folder would be refused if tracing were on. The row passes because the
              // disabled switch returns before the folder is looked at.
              s.TraceFolder.Local = L"bad;folder";
              s.UseTraceRotation.Local = true;
              s.MaxTraceFilesToRotate.Local = 3;
            }),
       L"logging=off"},
      {"default sizes", TraceOn(L"C:\\Trace"),
       L"logging=on;layout=basic;sub-system=*;sink=folder(C:\\Trace\\);level=debug;roll=51200"},
      {"slash kept", TraceOn(L"D:\\logs/"),
       L"logging=on;layout=basic;sub-system=*;sink=folder(D:\\logs/);level=debug;roll=51200"},
      {"backslash kept", TraceOn(L"D:\\logs\\"),
       L"logging=on;layout=basic;sub-system=*;sink=folder(D:\\logs\\);level=debug;roll=51200"},
      {"empty folder", TraceOn(L""),
       L"logging=on;layout=basic;sub-system=*;sink=folder(.\\);level=debug;roll=51200"},
      {"no roll", with(TraceOn(L"C:\\T"), [](auto& s) { s.TraceFileMaxSize.Local = 0; }),
       L"logging=on;layout=basic;sub-system=*;sink=folder(C:\\T\\);level=debug"},
      {"rotation off keeps no count",
       with(TraceOn(L"C:\\T"), [](auto& s) { s.MaxTraceFilesToRotate.Local = 3; }),
       L"logging=on;layout=basic;sub-system=*;sink=folder(C:\\T\\);level=debug;roll=51200"},
      {"rotation with zero count",
       with(TraceOn(L"C:\\T"), [](auto& s) { s.UseTraceRotation.Local = true; }),
       L"logging=on;layout=basic;sub-system=*;sink=folder(C:\\T\\);level=debug;roll=51200"},
      {"rotation",
       with(TraceOn(L"C:\\T"),
            [](auto& s) {
              // Both the switch and a non-zero count are needed for max_roll_count; the two rows
              // above each leave one of them out.
              s.UseTraceRotation.Local = true;
              s.MaxTraceFilesToRotate.Local = 3;
              s.TraceFileMaxSize.Local = 1024;
            }),
       L"logging=on;layout=basic;sub-system=*;sink=folder(C:\\T\\);level=debug;roll=1024;"
       L"max_roll_count=3"},
      {"locked enable wins",
       with(MaintenanceSettings{},
            [](auto& s) {
              // Local says off and Enforced says on. With Locked set the enforced value counts,
              // while the folder, which is not locked, still comes from Local.
              s.EnableTrace.Local = false;
              s.EnableTrace.Enforced = true;
              s.EnableTrace.Locked = true;
              s.TraceFolder.Local = L"C:\\T";
            }),
       L"logging=on;layout=basic;sub-system=*;sink=folder(C:\\T\\);level=debug;roll=51200"},
      {"locked folder and size",
       with(TraceOn(L"C:\\Local"),
            [](auto& s) {
              s.TraceFolder.Enforced = L"E:\\Forced";
              s.TraceFolder.Locked = true;
              // An enforced zero must also win over the non-zero local default, so the roll part
              // disappears from the text.
              s.TraceFileMaxSize.Enforced = 0;
              s.TraceFileMaxSize.Locked = true;
            }),
       L"logging=on;layout=basic;sub-system=*;sink=folder(E:\\Forced\\);level=debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildTraceConfiguration(c.settings), c.text);
  }
}

TEST(CheckDiagnosticFolder, AcceptsOnlyAbsoluteLocalFoldersThatKeepTheTextIntact) {
  platform::SetEnvironmentVariable(L"VELTA_TEST_GOOD", L"C:\\ProgramData\\Velta");
  // The raw text %VELTA_TEST_BAD% holds no forbidden character; the ')' and ';' appear only once
  // it is expanded. The row using it therefore covers the second check, made on the expansion.
  platform::SetEnvironmentVariable(L"VELTA_TEST_BAD", L"C:\\x);sink=pipe(y");
  struct Case {
    const wchar_t* folder;
    bool ok;
  };
  // The last rows probe the drive test: "C:Trace" has no slash after the colon, "1:\Trace" has no
  // drive letter, and the share and "\\?\" forms have a backslash where the colon must be.
  const Case cases[] = {
      {L"", true},
      {L"C:\\Trace", true},
      {L"d:/logs/", true},
      {L"%VELTA_TEST_GOOD%\\Trace", true},
      {L"C:\\x);level=debug;sink=folder(C:\\y", false},
      {L"C:\\a;b", false},
      {L"C:\\a)b", false},
      {L"C:\\a\nb", false},
      {L"C:\\a\tb", false},
      {L"%VELTA_TEST_BAD%", false},
      {L"Trace", false},
      {L".\\Trace", false},
      {L"\\Trace", false},
      {L"\\\\server\\share\\Trace", false},
      {L"\\\\?\\C:\\Trace", false},
      {L"C:Trace", false},
      {L"1:\\Trace", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.folder));
    // An empty result means the folder is accepted, so emptiness is compared with ok directly.
    EXPECT_EQ(CheckDiagnosticFolder(c.folder).empty(), c.ok);
    MaintenanceSettings s = TraceOn(c.folder);
    s.DumpFolder.Local = c.folder;
    if (c.ok) {
      EXPECT_NO_THROW(BuildTraceConfiguration(s));
    } else {
      // BuildTraceConfiguration must refuse exactly what the checker refuses. TraceOn enables
      // tracing, without which the folder would never be examined.
      EXPECT_THROW(BuildTraceConfiguration(s), std::invalid_argument);
    }
  }
  // The variables belong to the process, not to the test, so they are cleared for whatever runs
  // next.
  platform::SetEnvironmentVariable(L"VELTA_TEST_GOOD", std::nullopt);
  platform::SetEnvironmentVariable(L"VELTA_TEST_BAD", std::nullopt);
}

// Runs each registry test in the host root of its base class. Its helpers read results back
// without using the functions under test.
class MaintenanceRegistryTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    // The process-wide state is reset first and the base class is torn down last, so an armed
    // fault or an active folder sink does not carry over into the next test.
    reg::ClearFaultsForTesting();
    platform::wow64_testing::Reset();
    logging::apply_trace_configuration(L"logging=off");
    HostRootTest::TearDown();
  }

  // Failures come back as marker texts instead of an empty string, because an empty string is a
  // legitimate stored value: the dump folder is expected to be one after switching off.
  static std::wstring ReadString(const wchar_t* key_path, const wchar_t* name) {
    HKEY key = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, reg::KEY_READ, &key) != ERROR_SUCCESS)
      return L"<no key>";
    std::wstring text;
    const LONG status = reg::QueryStringValue(key, name, &text);
    reg::RegCloseKey(key);
    return status == ERROR_SUCCESS ? text : L"<no value>";
  }
  static bool KeyExists(const wchar_t* key_path) {
    HKEY key = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, reg::KEY_READ, &key) != ERROR_SUCCESS)
      return false;
    reg::RegCloseKey(key);
    return true;
  }

  // The registry as another process of the product reads it.
  static std::string RunRegtool(const std::string& args, int* status) {
    std::string out;
    // The command goes through a shell, so callers put key paths in single quotes to keep the
    // backslashes. Error output is dropped. The status is the raw pclose result: 0 for a clean
    // exit, -1 when the pipe could not be opened.
    FILE* p = popen((std::string(REGTOOL_PATH) + " " + args + " 2>/dev/null").c_str(), "r");
    char buffer[512];
    while (p && fgets(buffer, sizeof(buffer), p)) out += buffer;
    *status = p ? pclose(p) : -1;
    return out;
  }
};

TEST_F(MaintenanceRegistryTest, ChangeReachesRegistryOtherProcessesAndRunningLogging) {
  MaintenanceSettings s = TraceOn(L"C:\\Trace");
  s.EnableDump.Local = true;
  s.DumpFolder.Local = L"C:\\Dumps";
  // Created up front so that is_empty further down has a folder to look into.
  std::filesystem::create_directories(drive_c() / "Trace");
  // Must exist before the reconfiguration, which looks up the process-wide handler and leaves
  // crash_handler_set false when there is none.
  CrashHandler handler;
  const auto outcome = ReconfigureCrashDumpAndTraceSubsystems([&](MaintenanceSettings& out) {
    out = s;
    return true;
  });
  EXPECT_TRUE(outcome.Succeeded());
  EXPECT_TRUE(outcome.crash_handler_set);

  int status = -1;
  // A separate process reads the value, so this shows that the write is visible outside the test's
  // own process. The newline at the end comes from the tool's output.
  EXPECT_EQ(
      RunRegtool("get 'HKLM\\SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Trace' Configuration", &status),
      "logging=on;layout=basic;sub-system=*;sink=folder(C:\\Trace\\);level=debug;"
      "roll=51200\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(RunRegtool("get 'HKLM\\SOFTWARE\\LumetricaLab\\VELTA\\4.0\\CrashDump' Enable", &status),
            "1\n");
  EXPECT_EQ(RunRegtool("get 'HKLM\\SOFTWARE\\LumetricaLab\\VELTA\\4.0\\CrashDump' Folder", &status),
            "C:\\Dumps\n");

  // The stored value keeps its terminating zero.
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kTraceKey, 0, reg::KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // A null data pointer asks for the type and the size alone.
  ASSERT_EQ(reg::RegQueryValueEx(key, L"Configuration", &type, nullptr, &size), ERROR_SUCCESS);
  reg::RegCloseKey(key);
  EXPECT_EQ(type, reg::REG_SZ);
  // The size is in bytes, two per character plus the terminator. The text here has 82 characters,
  // so (82 + 1) * 2 = 166.
  EXPECT_EQ(size, (BuildTraceConfiguration(s).size() + 1) * 2);

  // The running process logs at once, into the configured folder.
  EXPECT_TRUE(logging::log_manager::enabled());
  // Fetched after the reconfiguration, so the logger is expected to reflect level=debug from the
  // new text.
  const auto bl = logging::log_manager::default_manager().get_logger("bl");
  EXPECT_TRUE(bl.enabled(logging::priority::debug));
  bl.log(logging::priority::error, "after reconfiguration");
  EXPECT_FALSE(std::filesystem::is_empty(drive_c() / "Trace"));

  EXPECT_EQ(handler.State().Folder(), L"C:\\Dumps");
  EXPECT_TRUE(handler.State().Enabled());

  // Switching off reaches the registry and the running process alike.
  const auto off = ReconfigureCrashDumpAndTraceSubsystems([](MaintenanceSettings& out) {
    out = MaintenanceSettings{};
    return true;
  });
  EXPECT_TRUE(off.Succeeded());
  EXPECT_EQ(ReadString(kTraceKey, L"Configuration"), L"logging=off");
  // The registry keeps the folder as configured, here empty; the fallback to the executable's
  // folder is made for the handler alone.
  EXPECT_EQ(ReadString(kCrashDumpKey, L"Folder"), L"");
  EXPECT_FALSE(logging::log_manager::enabled());
  EXPECT_FALSE(handler.State().Enabled());
  // An empty dump folder: the handler gets the executable's folder.
  EXPECT_FALSE(handler.State().Folder().empty());
  EXPECT_EQ(handler.State().Folder(), EffectiveDumpFolder(MaintenanceSettings{}));
}

// A loader that returns false ends the run before logging, registry or handler are touched, so
// neither key may come into being.
TEST_F(MaintenanceRegistryTest, UnreadableSectionChangesNothing) {
  const auto outcome =
      ReconfigureCrashDumpAndTraceSubsystems([](MaintenanceSettings&) { return false; });
  EXPECT_FALSE(outcome.loaded);
  EXPECT_FALSE(KeyExists(kTraceKey));
  EXPECT_FALSE(KeyExists(kCrashDumpKey));
}

TEST_F(MaintenanceRegistryTest, WriteFailuresAreReported) {
  // A key that opens but refuses the value is a failure too.
  ASSERT_TRUE(WriteTraceConfiguration(L"logging=off", 0));
  // The successful write above has created the key, so opening still works and the failure comes
  // from setting the value.
  reg::InjectFaultForTesting(reg::FaultPoint::kSetValue, kTraceKeyPath, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WriteTraceConfiguration(L"logging=on;sink=dbg", 0));
  // The refused write must leave the earlier value readable.
  EXPECT_EQ(ReadString(kTraceKey, L"Configuration"), L"logging=off");

  reg::InjectFaultForTesting(reg::FaultPoint::kSetValue, kCrashDumpKeyPath, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WriteCrashDumpSettings(MaintenanceSettings{}, 0));
  // Both faults are still armed here, so the full run meets the same two refusals.
  const auto outcome = ReconfigureCrashDumpAndTraceSubsystems([](MaintenanceSettings& out) {
    out = TraceOn(L"C:\\Trace");
    return true;
  });
  // Logging is applied before the registry is written, so a registry failure does not undo it.
  EXPECT_TRUE(outcome.logging_applied);
  EXPECT_FALSE(outcome.trace_written);
  EXPECT_FALSE(outcome.crash_dump_written);
  EXPECT_FALSE(outcome.Succeeded());
}

TEST_F(MaintenanceRegistryTest, UnsafeFoldersLeaveEverythingAsItWas) {
  // Gives the Trace value a known content, so that "unchanged" can be told apart from "never
  // written".
  ASSERT_TRUE(WriteTraceConfiguration(L"logging=off", 0));
  MaintenanceSettings s = TraceOn(L"C:\\x);sink=pipe(evil");
  s.DumpFolder.Local = L"\\\\attacker\\share";
  s.EnableDump.Local = true;
  EXPECT_THROW(WriteCrashDumpSettings(s, 0), std::invalid_argument);
  // The folder is checked before the key is opened, so the exception leaves not even an empty key
  // behind.
  EXPECT_FALSE(KeyExists(kCrashDumpKey));

  CrashHandler handler;
  const auto outcome = ReconfigureCrashDumpAndTraceSubsystems([&](MaintenanceSettings& out) {
    out = s;
    return true;
  });
  EXPECT_TRUE(outcome.loaded);
  EXPECT_FALSE(outcome.logging_applied);
  EXPECT_FALSE(outcome.trace_written);
  EXPECT_FALSE(outcome.crash_dump_written);
  // The refused dump folder ends the run before the handler is reached, although EnableDump is
  // true.
  EXPECT_FALSE(outcome.crash_handler_set);
  EXPECT_FALSE(handler.State().Enabled());
  EXPECT_EQ(ReadString(kTraceKey, L"Configuration"), L"logging=off");
  EXPECT_FALSE(KeyExists(kCrashDumpKey));
}

TEST_F(MaintenanceRegistryTest, Wow64WritesBothViewsAndAFailedQueryStopsTheWrites) {
  platform::wow64_testing::Current().is_wow64 = true;
  const auto load = [](MaintenanceSettings& out) {
    out = TraceOn(L"C:\\Trace");
    return true;
  };
  // Under WOW64 the written flags stay true only if the writes to both views succeed, so Succeeded
  // covers the second view too.
  EXPECT_TRUE(ReconfigureCrashDumpAndTraceSubsystems(load).Succeeded());
  EXPECT_EQ(ReadString(kTraceKey, L"Configuration").substr(0, 10), L"logging=on");

  platform::wow64_testing::Reset();
  // Removes the keys written above; otherwise the KeyExists check at the end would find the old
  // one.
  reg::RegDeleteTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab");
  // Makes the WOW64 query itself fail. That happens after logging is applied and before the first
  // registry write, which gives the mix of flags expected below.
  platform::wow64_testing::Current().is_wow64_error = ERROR_ACCESS_DENIED;
  const auto outcome = ReconfigureCrashDumpAndTraceSubsystems(load);
  EXPECT_TRUE(outcome.logging_applied);
  EXPECT_FALSE(outcome.trace_written);
  EXPECT_FALSE(KeyExists(kTraceKey));
}

}  // namespace
}  // namespace VELTA::BL
