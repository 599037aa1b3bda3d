/*
 * Checks the listing of services with their configuration, and the texts for service start types,
 * states and types. Tests create services through the service manager, add registry values from a
 * separate process, then call enumerate() and look entries up by name. Injected failures separate
 * two outcomes: trouble with one service costs that service or one of its fields, while failing to
 * open the manager raises an exception.
 */
#include "tool/system_audit/service_enumerator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "tool/system/file_io.h"
#include "tool/system_audit/logger.h"

namespace system_audit {
namespace {

namespace scm = platform::scm;

class ServiceEnumeratorTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    // Services are stopped before the base class tears down the host root they were set up in.
    scm::testing::StopAllServices();
    HostRootTest::TearDown();
  }
  // Account and display name may stay empty; the enumerator then reports the service name as the
  // descriptive name, as the shparams service shows. A failed ASSERT here leaves just this helper,
  // and the calling test goes on.
  void AddService(const std::wstring& name, DWORD type, DWORD start, const std::wstring& path,
                  const std::wstring& account = L"", const std::wstring& display = L"") {
    scm::ScManager manager;
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager), 0u);
    scm::QueryServiceConfigW config;
    config.dwServiceType = type;
    config.dwStartType = start;
    config.lpBinaryPathName = path;
    config.lpServiceStartName = account;
    config.lpDisplayName = display;
    ASSERT_EQ(scm::CreateService(manager, name, config), 0u);
  }
  // A value written by another process, as an installer would.
  static void SetValue(const std::string& key, const std::string& name, const std::string& type,
                       const std::string& data) {
    // The key is relative to Services and may name a subkey, such as shparams\Parameters. The
    // single quotes keep the shell from changing backslashes, so the data itself must not contain
    // one.
    const std::string command = std::string(REGTOOL_PATH) +
                                " set 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + key + "' " +
                                name + " " + type + " '" + data + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Gives look-up by name regardless of the order of the list. Indexing the result with a name
  // that is not there creates an empty entry, so tests check the size or count() first.
  static std::map<std::wstring, service_entry> ByName(const std::vector<service_entry>& entries) {
    std::map<std::wstring, service_entry> out;
    for (const auto& e : entries) out[e.name] = e;
    return out;
  }
};

TEST_F(ServiceEnumeratorTest, EachServiceComesWithItsConfigurationAndServiceDll) {
  AddService(L"shkey", scm::SERVICE_WIN32_SHARE_PROCESS, scm::SERVICE_AUTO_START,
             L"%SystemRoot%\\System32\\svchost.exe -k netsvcs", L"LocalSystem",
             L"Shared on its key");
  // The DLL name sits directly on the service key here and contains a variable, which the
  // enumerator is expected to expand.
  SetValue("shkey", "ServiceDll", "REG_EXPAND_SZ", "%SystemRoot%\\System32\\shkey.dll");
  AddService(L"shparams", scm::SERVICE_WIN32_SHARE_PROCESS, scm::SERVICE_DEMAND_START,
             L"C:\\Windows\\System32\\svchost.exe -k local", L"NT AUTHORITY\\LocalService");
  // With a value on the key and another under Parameters, the one under Parameters must win.
  SetValue("shparams", "ServiceDll", "REG_EXPAND_SZ", "C:\\ignored.dll");
  SetValue("shparams\\Parameters", "ServiceDll", "REG_EXPAND_SZ",
           "C:\\Windows\\System32\\params.dll");
  // 0x110 is the own-process type 0x10 with the interactive flag 0x100. The quoted program path
  // contains spaces, and the arguments contain quotes too, so cutting the command at the first
  // space would give the wrong path.
  AddService(L"interactive", 0x110, scm::SERVICE_DISABLED,
             L"\"C:\\Program Files\\Vendor\\svc.exe\" --run \"a b\"", L"LocalSystem");
  // This service does not share its process, so the value must be ignored and service_dll stay
  // empty.
  SetValue("interactive", "ServiceDll", "REG_SZ", "C:\\not-shared.dll");
  AddService(L"kdriver", scm::SERVICE_KERNEL_DRIVER, scm::SERVICE_BOOT_START,
             L"\\SystemRoot\\System32\\drivers\\kdriver.sys");
  {
    scm::ScManager manager;
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager), 0u);
    scm::ScService service;
    ASSERT_EQ(scm::OpenService(manager, L"shkey", scm::SERVICE_ALL_ACCESS, &service), 0u);
    scm::ServiceConfig2 info;
    // The percent signs must come back unchanged, with %s and %% just as written.
    info.description = L"Hosts %s of 100%% shared";  // text only, never a format
    ASSERT_EQ(scm::ChangeServiceConfig2(service, scm::SERVICE_CONFIG_DESCRIPTION, info), 0u);
  }
  const std::wstring root = winapi::expand_environment_text(L"%SystemRoot%");
  // If the variable were not expanded, the comparison with shkey.dll below would also pass for an
  // enumerator that expands nothing.
  ASSERT_NE(root, L"%SystemRoot%");

  auto services = ByName(service_enumerator::enumerate());
  ASSERT_EQ(services.size(), 4u);
  // The program path and the full command keep %SystemRoot% as stored, and the DLL path alone is
  // expanded. The entry is compared as a whole, so a new field in service_entry has to be added
  // here in the right position.
  const service_entry shared{L"shkey",
                             L"Shared on its key",
                             L"Hosts %s of 100%% shared",
                             scm::SERVICE_AUTO_START,
                             L"LocalSystem",
                             L"%SystemRoot%\\System32\\svchost.exe",
                             L"%SystemRoot%\\System32\\svchost.exe -k netsvcs",
                             root + L"\\System32\\shkey.dll",
                             scm::SERVICE_STOPPED,
                             scm::SERVICE_WIN32_SHARE_PROCESS,
                             0};
  EXPECT_EQ(services[L"shkey"], shared);
  EXPECT_EQ(services[L"shparams"].service_dll, L"C:\\Windows\\System32\\params.dll");
  EXPECT_EQ(services[L"shparams"].descriptive_name, L"shparams");
  EXPECT_EQ(services[L"interactive"].path, L"C:\\Program Files\\Vendor\\svc.exe");
  EXPECT_EQ(services[L"interactive"].service_dll, L"");
  // The interactive flag does not show in the type text: 0x110 reads the same as 0x10.
  EXPECT_EQ(service_type_name(services[L"interactive"].type), L"SERVICE_WIN32_OWN_PROCESS");
  const auto& driver = services[L"kdriver"];
  // The driver was created without an account and never started, so the process id is 0 and the
  // account is empty.
  EXPECT_EQ(driver.process_id, 0u);
  EXPECT_EQ(driver.started_as, L"");
  EXPECT_EQ(driver.service_dll, L"");
  EXPECT_EQ(service_type_name(driver.type), L"SERVICE_KERNEL_DRIVER");
}

TEST_F(ServiceEnumeratorTest, ARunningServiceHasItsStateAndProcess) {
  ASSERT_EQ(scm::testing::InstallInProcessFake(L"fakerun", {}), 0u);
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager), 0u);
  scm::ScService service;
  ASSERT_EQ(scm::OpenService(manager, L"fakerun", scm::SERVICE_ALL_ACCESS, &service), 0u);
  ASSERT_EQ(scm::StartService(service), 0u);
  // Its dispatcher reports RUNNING on its own thread.
  ASSERT_TRUE(scm::testing::WaitForServiceState(L"fakerun", scm::SERVICE_RUNNING));
  auto services = ByName(service_enumerator::enumerate());
  ASSERT_EQ(services.count(L"fakerun"), 1u);
  EXPECT_EQ(services[L"fakerun"].state, scm::SERVICE_RUNNING);
  // The id is checked for being set at all, not for a particular value.
  EXPECT_NE(services[L"fakerun"].process_id, 0u);

  // Deleted while it runs: listed by the manager, but its configuration can
  // no longer be opened; the other services are still returned.
  ASSERT_EQ(scm::DeleteService(service), 0u);
  AddService(L"other", scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START, L"C:\\o.exe");
  system_audit::logger();  // configured once, before the sink is attached
  logging::testing::ScopedCapture capture("saudit");
  services = ByName(service_enumerator::enumerate());
  EXPECT_EQ(services.count(L"fakerun"), 0u);
  EXPECT_EQ(services.count(L"other"), 1u);
  EXPECT_EQ(capture->Count("200 service_enumerator::enumerate failed: "), 1u);
  // 1072 is the Windows error for a service marked for deletion: the running service stays in the
  // list until it ends, but opening it fails. That failure is logged once and costs just this
  // entry.
  EXPECT_EQ(capture->Count("error code 1072, query_service_config:OpenService failed"), 1u);
}

TEST_F(ServiceEnumeratorTest, AnUnreadableDescriptionIsLeftEmpty) {
  AddService(L"nodesc", scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_DEMAND_START, L"C:\\n.exe");
  // Fails the next such call with 5, access denied. There is one service in the database, so the
  // failure is sure to fall on it.
  scm::testing::FailNextCall(scm::testing::ScmCall::kQueryServiceConfig2, 5);
  const auto services = service_enumerator::enumerate();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].description, L"");
  // The entry is still returned with the rest of its configuration; a missing description does not
  // drop the service.
  EXPECT_EQ(services[0].path, L"C:\\n.exe");
}

TEST_F(ServiceEnumeratorTest, AnUnreadableListRaises) {
  // Without the manager there is no list at all, so this must not look like an empty machine. The
  // Windows code 5 has to survive in the exception, and the text has to name the failing step.
  scm::testing::FailNextOpenSCManager(5);
  try {
    service_enumerator::enumerate();
    FAIL() << "no error";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 5u);
    EXPECT_NE(std::string(e.what()).find("enum_services:OpenSCManager failed"), std::string::npos);
  }
}

TEST(ServiceNamesTest, StartTypesStatesAndTypesHaveTheirTexts) {
  const wchar_t* starts[] = {L"SERVICE_BOOT_START", L"SERVICE_SYSTEM_START",
                             L"SERVICE_AUTO_START", L"SERVICE_DEMAND_START",
                             L"SERVICE_DISABLED",   L"UNKNOWN"};
  // The array index is the numeric start type; 5 is one past the last known value and must give
  // UNKNOWN rather than read beyond a table.
  for (std::uint32_t s = 0; s <= 5; ++s) EXPECT_EQ(service_start_type_name(s), starts[s]) << s;
  const wchar_t* states[] = {L"UNKNOWN",
                             L"SERVICE_STOPPED",
                             L"SERVICE_START_PENDING",
                             L"SERVICE_STOP_PENDING",
                             L"SERVICE_RUNNING",
                             L"SERVICE_CONTINUE_PENDING",
                             L"SERVICE_PAUSE_PENDING",
                             L"SERVICE_PAUSED",
                             L"UNKNOWN"};
  // States run from 1 to 7, so both neighbours, 0 and 8, are tested as UNKNOWN.
  for (std::uint32_t s = 0; s <= 8; ++s) EXPECT_EQ(service_state_name(s), states[s]) << s;
  // The texts are not built from whichever bits happen to be set: 11 (1 + 2 + 8) and 48 (16 + 32)
  // give combined names, while 3 (1 + 2) is UNKNOWN. The flag 0x100 is dropped next to a process
  // type but is UNKNOWN alone.
  const std::pair<std::uint32_t, const wchar_t*> types[] = {
      {1, L"SERVICE_KERNEL_DRIVER"},
      {2, L"SERVICE_FILE_SYSTEM_DRIVER"},
      {4, L"SERVICE_ADAPTER"},
      {8, L"SERVICE_RECOGNIZER_DRIVER"},
      {11, L"SERVICE_KERNEL_DRIVER SERVICE_FILE_SYSTEM_DRIVER SERVICE_RECOGNIZER_DRIVER"},
      {16, L"SERVICE_WIN32_OWN_PROCESS"},
      {0x110, L"SERVICE_WIN32_OWN_PROCESS"},
      {32, L"SERVICE_WIN32_SHARE_PROCESS"},
      {0x120, L"SERVICE_WIN32_SHARE_PROCESS"},
      {48, L"SERVICE_WIN32_OWN_PROCESS SERVICE_WIN32_SHARE_PROCESS"},
      {0, L"UNKNOWN"},
      {3, L"UNKNOWN"},
      {0x100, L"UNKNOWN"}};
  for (const auto& [type, text] : types) EXPECT_EQ(service_type_name(type), text) << type;
}

}  // namespace
}  // namespace system_audit
