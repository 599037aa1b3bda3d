#include <gtest/gtest.h>

#include "platform/base/text.h"
#include "platform/eventlog/store.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/base/handle.h"
#include "platform/base/host_root.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/other_account_clients.h"
#include "platform/etw/etw.h"
#include "platform/etw/host.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/hostctl/steps.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/local_accounts.h"
#include "platform/security/logon.h"
#include "platform/security/sid.h"

namespace platform::hostctl {
namespace {

class HostctlTest : public platform::testing::HostRootTest {
 protected:
  // `boot` starts the sensor driver's kernel host; nothing outlives the test.
  void TearDown() override {
    scm::testing::StopAllServices();
    HostRootTest::TearDown();
  }
};

scm::ServiceStatus StatusOf(const wchar_t* name) {
  scm::ScManager manager;
  scm::ScService service;
  scm::ServiceStatus status{};
  if (scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager) == ERROR_SUCCESS &&
      scm::OpenService(manager, name, scm::SERVICE_QUERY_STATUS, &service) == ERROR_SUCCESS)
    scm::QueryServiceStatus(service, &status);
  return status;
}

TEST_F(HostctlTest, InitCreatesTheSecuritySessionAndForgetsOldSessions) {
  // A root used before: a session left by a crashed service.
  TRACEHANDLE h = 0;
  struct {
    EVENT_TRACE_PROPERTIES props;
    char16_t name[64];
  } block{};
  block.props.Wnode.BufferSize = sizeof(block);
  block.props.LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
  ASSERT_EQ(StartTraceW(&h, L"Left over", &block.props), ERROR_SUCCESS);

  // The program itself, as scripts/run calls it, over this test's root.
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " init > /dev/null").c_str()), 0);
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " boot > /dev/null").c_str()), 0);

  auto state = etw::test::ListState();
  ASSERT_EQ(state.sessions.size(), 1u);
  EXPECT_EQ(state.sessions[0].session.name, etw::kSecuritySessionName);
  ASSERT_EQ(state.enables.size(), 1u);
  EXPECT_EQ(state.enables[0].provider, etw::kSecurityAuditingProvider);
  EXPECT_TRUE(std::filesystem::is_directory(host_root() / "c"));
}

TEST_F(HostctlTest, VerbsRunTheirStepsAndReportUnknownOnes) {
  std::ostringstream log;
  EXPECT_EQ(RunVerb("init", {}, log), ERROR_SUCCESS);
  EXPECT_EQ(RunVerb("shutdown", {}, log), ERROR_SUCCESS);
  EXPECT_EQ(RunVerb("install-manifest", {}, log), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RunVerb("install-manifest", {"x.man"}, log), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RunVerb("format", {}, log), ERROR_INVALID_FUNCTION);
  EXPECT_NE(log.str().find("init: etw done"), std::string::npos);
}

// The product's Environment key exists after init, and a second init keeps
// what the service stored there.
TEST_F(HostctlTest, InitLeavesTheProductsEnvironmentKeyAndKeepsItsValues) {
  using namespace platform::registry;
  constexpr wchar_t kKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";
  std::ostringstream log;
  ASSERT_EQ(RunVerb("init", {}, log), ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(SetStringValue(key, L"ServerUuid", L"A"), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RunVerb("init", {}, log), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  std::wstring uuid;
  EXPECT_EQ(QueryStringValue(key, L"ServerUuid", &uuid), ERROR_SUCCESS);
  EXPECT_EQ(uuid, L"A");
  RegCloseKey(key);
}

// The machine's identities Windows writes at setup: SAM's account domain and,
// from the host's machine id, the cryptography MachineGuid.
TEST_F(HostctlTest, InitSeedsTheMachineIdentities) {
  std::ostringstream log;
  ASSERT_EQ(RunVerb("init", {}, log), ERROR_SUCCESS);
  using namespace platform::registry;
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SAM\\SAM\\Domains\\Account", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  std::vector<BYTE> v;
  ASSERT_EQ(QueryBinaryValue(key, L"V", &v), ERROR_SUCCESS);
  RegCloseKey(key);
  const auto sid = platform::security::MachineDomainSid();
  ASSERT_GE(v.size(), 12u);
  for (int i = 0; i < 3; ++i) {
    const BYTE* p = v.data() + v.size() - 12 + 4 * i;
    EXPECT_EQ(DWORD(p[0] | p[1] << 8 | p[2] << 16 | DWORD(p[3]) << 24), sid.sub_authorities[1 + i]);
  }
  if (std::filesystem::exists("/etc/machine-id")) {
    ASSERT_EQ(
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ, &key),
        ERROR_SUCCESS);
    std::wstring guid;
    EXPECT_EQ(QueryStringValue(key, L"MachineGuid", &guid), ERROR_SUCCESS);
    EXPECT_EQ(guid.size(), 36u);
    RegCloseKey(key);
  }
}

TEST_F(HostctlTest, InitSeedsTheDisabledBuiltInAccountsOwnerOnly) {
  std::ostringstream log;
  ASSERT_EQ(RunVerb("init", {}, log), ERROR_SUCCESS);
  EXPECT_NE(log.str().find("init: accounts done"), std::string::npos);
  const auto file = host_root() / "security" / "accounts.json";
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  using namespace platform::security;
  const struct {
    const wchar_t* name;
    DWORD rid;
    DWORD flags;
  } cases[] = {
      {L"Administrator", 500,
       UF_SCRIPT | UF_ACCOUNTDISABLE | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD},
      {L"Guest", 501,
       UF_SCRIPT | UF_ACCOUNTDISABLE | UF_PASSWD_NOTREQD | UF_NORMAL_ACCOUNT |
           UF_DONT_EXPIRE_PASSWD},
  };
  for (const auto& c : cases) {
    auto account = FindLocalAccount(std::wstring_view(c.name));
    ASSERT_TRUE(account) << WideToUtf8(c.name);
    EXPECT_EQ(account->flags, c.flags);
    Sid expected = MachineDomainSid();
    expected.sub_authorities.push_back(c.rid);
    EXPECT_EQ(account->sid, expected);
  }
}

TEST_F(HostctlTest, InitInstallsTheShippedManifestsAndInstallManifestAddsOne) {
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " init > /dev/null").c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(etw::InstalledManifestDir() / "security-auditing.man"));
  // The agent subscribes to WMI activity as it starts: its provider is known.
  EXPECT_TRUE(std::filesystem::exists(etw::InstalledManifestDir() / "wmi-activity.man"));
  // The sensor's own manifest ships from its driver's folder.
  EXPECT_TRUE(std::filesystem::exists(etw::InstalledManifestDir() / "tavsendataevents.xml"));
  // The classic logs and the shipped manifests' channels are event-log channels.
  // So does the main service's product provider, whose events the event log shows.
  EXPECT_TRUE(std::filesystem::exists(etw::InstalledManifestDir() / "veltaetw.man"));
  for (const char16_t* channel :
       {u"Application", u"System", u"Security", u"Relogged", u"Lumetrica-Security-Velta/Product"}) {
    EXPECT_TRUE(eventlog::Store::Current()->FindChannel(channel)) << FromUtf16(channel).size();
  }
  EXPECT_TRUE(std::filesystem::exists(host_root() / "run" / "wts" / "sessions.json"));

  // A logon event of the system provider decodes with the installed manifest.
  EVENT_RECORD record;
  record.EventHeader.ProviderId = etw::kSecurityAuditingProvider;
  record.EventHeader.EventDescriptor.Id = 4624;
  record.EventHeader.EventDescriptor.Version = 2;
  ULONG size = 0;
  EXPECT_EQ(TdhGetEventInformation(&record, 0, nullptr, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);

  const auto bad = host_root() / "bad.man";
  std::ofstream(bad) << "<instrumentationManifest><instrumentation>";
  EXPECT_NE(std::system((std::string(HOSTCTL_PATH) + " install-manifest " + bad.string() +
                         " > /dev/null 2>&1")
                            .c_str()),
            0);
  EXPECT_FALSE(std::filesystem::exists(etw::InstalledManifestDir() / "bad.man"));
}

// A manifest whose field names a map it does not declare is refused at
// install, and hostctl says which field and map; nothing is installed.
TEST_F(HostctlTest, InstallManifestRefusesAFieldNamingAMissingMapAndSaysWhy) {
  const auto path = host_root() / "missing-map.man";
  std::ofstream(path) << R"xml(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events">
  <instrumentation><events>
    <provider name="Velta-Test-Updates" guid="{6E0F3A11-72C4-4B0D-8E55-1A2B3C4D5E6F}">
      <templates>
        <template tid="UpdaterErrorData">
          <data name="rtid" inType="win:UnicodeString" outType="xs:string"/>
          <data name="errorReason" inType="win:UInt32" map="UpdateErrors"/>
        </template>
      </templates>
      <events><event value="82" version="1" template="UpdaterErrorData"/></events>
    </provider>
  </events></instrumentation>
</instrumentationManifest>
)xml";
  const auto errors = host_root() / "stderr.txt";
  EXPECT_NE(std::system((std::string(HOSTCTL_PATH) + " install-manifest " + path.string() +
                         " > /dev/null 2> " + errors.string())
                            .c_str()),
            0);
  std::ifstream in(errors);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("manifest " + path.string() +
                      " refused (1465): template 'UpdaterErrorData': "
                      "the field 'errorReason' names the map 'UpdateErrors', which the provider "
                      "does not declare"),
            std::string::npos)
      << said;
  EXPECT_FALSE(std::filesystem::exists(etw::InstalledManifestDir() / "missing-map.man"));
}

// As Windows does: the system-start driver is loaded at boot, before the
// services, and shutdown ends its kernel host once the services are down.
TEST_F(HostctlTest, BootStartsAutoStartServicesAndShutdownStopsThem) {
  scm::testing::FakeServiceScript script;
  ASSERT_EQ(
      scm::testing::InstallProgramFake(L"Early", script, FAKESVC_PATH, scm::SERVICE_AUTO_START),
      ERROR_SUCCESS);

  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " init > /dev/null").c_str()), 0);
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " boot > /dev/null").c_str()), 0);
  ASSERT_TRUE(scm::testing::WaitForServiceState(L"Early", scm::SERVICE_RUNNING));
  EXPECT_EQ(StatusOf(L"tavsen").dwCurrentState, scm::SERVICE_RUNNING);

  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " shutdown > /dev/null").c_str()), 0);
  EXPECT_TRUE(scm::testing::WaitForServiceState(L"Early", scm::SERVICE_STOPPED));
  // The stop returns once the kernel host has ended.
  EXPECT_EQ(StatusOf(L"tavsen").dwCurrentState, scm::SERVICE_STOPPED);
}

TEST_F(HostctlTest, RefusesARootWhoseSocketsWouldNotFit) {
  SetHostRoot(host_root() / std::string(80, 'x'));
  std::ostringstream log;
  EXPECT_EQ(RunVerb("init", {}, log), ERROR_FILENAME_EXCED_RANGE);
  SetHostRoot(host_root());
}

// The sensor driver's service as the driver reads it at start and unload:
// a file-system driver (Type 2), its Parameters key and the altitude of the
// default instance; running init again keeps it.
TEST_F(HostctlTest, InitRegistersTheSensorDriverService) {
  std::ostringstream log;
  ASSERT_EQ(RunVerb("init", {}, log), ERROR_SUCCESS);
  ASSERT_EQ(RunVerb("init", {}, log), ERROR_SUCCESS);
  using namespace platform::registry;
  const std::wstring service = L"SYSTEM\\CurrentControlSet\\Services\\tavsen";
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, service, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0;
  EXPECT_EQ(QueryDwordValue(key, L"Type", &type), ERROR_SUCCESS);
  EXPECT_EQ(type, 2u);
  DWORD start = 0;
  EXPECT_EQ(QueryDwordValue(key, L"Start", &start), ERROR_SUCCESS);
  EXPECT_EQ(start, 1u);  // SERVICE_SYSTEM_START
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, service + L"\\Parameters", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, service + L"\\Instances", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  std::wstring instance;
  EXPECT_EQ(QueryStringValue(key, L"DefaultInstance", &instance), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(
      RegOpenKeyEx(HKEY_LOCAL_MACHINE, service + L"\\Instances\\" + instance, 0, KEY_READ, &key),
      ERROR_SUCCESS);
  std::wstring altitude;
  EXPECT_EQ(QueryStringValue(key, L"Altitude", &altitude), ERROR_SUCCESS);
  EXPECT_EQ(altitude, L"328700");
  RegCloseKey(key);
}

// The capture driver's service: a kernel driver the packet sniffer starts on
// demand, run in velta-capture; boot leaves it stopped, shutdown stops it.
TEST_F(HostctlTest, InitRegistersTheCaptureDriverServiceRunInItsStandIn) {
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " init > /dev/null").c_str()), 0);
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " boot > /dev/null").c_str()), 0);
  EXPECT_EQ(StatusOf(L"qvncap").dwCurrentState, scm::SERVICE_STOPPED);
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager), 0u);
  scm::ScService service;
  ASSERT_EQ(scm::OpenService(manager, L"qvncap", scm::SERVICE_ALL_ACCESS, &service), 0u);
  scm::QueryServiceConfigW config;
  ASSERT_EQ(scm::QueryServiceConfig(service, &config), 0u);
  EXPECT_EQ(config.dwServiceType, scm::SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(config.dwStartType, scm::SERVICE_DEMAND_START);
  EXPECT_EQ(config.lpBinaryPathName, L"System32\\drivers\\qvncap.sys");
  ASSERT_EQ(scm::StartService(service), 0u);
  scm::ServiceStatusProcess running;
  ASSERT_EQ(scm::QueryServiceStatusEx(service, &running), 0u);
  const DWORD pid = running.dwProcessId;
  std::ifstream command("/proc/" + std::to_string(pid) + "/comm");
  std::string program;
  std::getline(command, program);
  EXPECT_EQ(program, "velta-capture");
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " shutdown > /dev/null").c_str()), 0);
  EXPECT_EQ(StatusOf(L"qvncap").dwCurrentState, scm::SERVICE_STOPPED);
}

}  // namespace
}  // namespace platform::hostctl

namespace platform::hostctl {
namespace {

// The program reads the password from its input, so it never shows in a
// process list; the account then logs on with it.
TEST_F(HostctlTest, SetPasswordFillsTheCredentialTableForLogons) {
  ASSERT_EQ(std::system(("echo 'pw of nobody' | " + std::string(HOSTCTL_PATH) +
                         " set-password nobody > /dev/null")
                            .c_str()),
            0);
  security::Token token;
  EXPECT_TRUE(security::LogonUserW(L"nobody", L".", L"pw of nobody",
                                   security::LOGON32_LOGON_NETWORK_CLEARTEXT,
                                   security::LOGON32_PROVIDER_DEFAULT, &token));
  EXPECT_NE(std::system(
                (std::string(HOSTCTL_PATH) + " set-password < /dev/null > /dev/null 2>&1").c_str()),
            0);
}

// The product's data folders are laid closed to other accounts, as the
// installer leaves them, also over folders an earlier init left open; what the
// product writes in them through the file calls is then its owner's alone.
TEST_F(HostctlTest, InitLaysTheProductsDataFoldersClosedToOtherAccounts) {
  const std::filesystem::path data = host_root() / "c/ProgramData/Lumetrica Lab/Ostrel Agent/4.0";
  std::filesystem::create_directories(data / "Settings");
  ::chmod((data / "Settings").c_str(), 0755);
  std::ostringstream log;
  ASSERT_EQ(RunVerb("init", {}, log), ERROR_SUCCESS);
  auto mode = [](const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
  };
  for (const char* folder : {"", "Settings", "Tasks", "Quarantine"})
    EXPECT_EQ(mode(data / folder), 0700u) << folder;
  EXPECT_EQ(mode(data.parent_path()), 0755u);

  const std::wstring product = L"C:\\ProgramData\\Lumetrica Lab\\Ostrel Agent\\4.0\\";
  ASSERT_EQ(fs::WriteFileBytes(product + L"Settings\\Password.xml", "<x/>", 4), ERROR_SUCCESS);
  ASSERT_EQ(fs::CreateDirectories(product + L"Tasks\\Run"), ERROR_SUCCESS);
  ASSERT_EQ(fs::WriteFileBytes(product + L"Tasks\\Run\\task.xml", "<t/>", 4), ERROR_SUCCESS);
  ASSERT_EQ(fs::WriteFileBytes(product + L"CryptKeyPairSettings.xml", "<k/>", 4), ERROR_SUCCESS);
  HANDLE object = fs::CreateFileW(product + L"Quarantine\\{0b5e}", fs::GENERIC_WRITE, 0, nullptr,
                                  fs::CREATE_NEW, 0, nullptr);
  ASSERT_NE(object, INVALID_HANDLE_VALUE);
  platform::CloseHandle(object);
  const std::filesystem::path files[] = {
      data / "Settings/Password.xml", data / "Tasks/Run/task.xml",
      data / "CryptKeyPairSettings.xml", data / "Quarantine/{0b5e}"};
  for (const auto& file : files) EXPECT_EQ(mode(file), 0600u) << file;
  EXPECT_EQ(mode(data / "Tasks/Run"), 0700u);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another account";
  ::chmod(host_root().c_str(), 0755);
  for (const auto& file : files)
    EXPECT_EQ(platform::testing::OpenErrorAsOtherAccount(file), EACCES) << file;
}

}  // namespace
}  // namespace platform::hostctl
