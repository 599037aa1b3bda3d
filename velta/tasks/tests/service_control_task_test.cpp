#include "velta/tasks/service_control_task.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "velta/tasks/tests/response_task_fixture.h"

namespace VELTA::BL {
namespace {

namespace scm = platform::scm;
namespace reg = platform::registry;
using Settings::ServiceControlResult;
using Settings::ServiceControlSettings;
using Bytes = std::vector<std::uint8_t>;

Bytes Digest(const std::string& contents, const EVP_MD* md) {
  Bytes out(EVP_MD_size(md));
  unsigned int size = 0;
  EVP_Digest(contents.data(), contents.size(), out.data(), &size, md, nullptr);
  return out;
}
Bytes Md5(const std::string& contents) {
  return Digest(contents, EVP_md5());
}
Bytes Sha256(const std::string& contents) {
  return Digest(contents, EVP_sha256());
}

TEST(ServiceControlNames, TheVerbsOfTheControlCodes) {
  const wchar_t* verbs[] = {L"started", L"stopped", L"paused",
                            L"resumed", L"deleted", L"[start type] changed"};
  for (std::uint32_t code = 0; code < 6; ++code)
    EXPECT_EQ(ServiceControlCodeToString(code), verbs[code]);
  EXPECT_THROW(ServiceControlCodeToString(6), std::runtime_error);
}

TEST(ServiceControlNames, ImagePathsAreRewrittenInTurn) {
  struct Case {
    const wchar_t* path;
    const wchar_t* file;
  };
  const Case cases[] = {
      {L"\\SystemRoot\\System32\\drivers\\x.sys", L"C:\\Windows\\System32\\drivers\\x.sys"},
      {L"%SystemRoot%\\System32\\svchost.exe", L"C:\\Windows\\System32\\svchost.exe"},
      {L"\\??\\C:\\svc\\a.exe", L"C:\\svc\\a.exe"},
      {L"\\systemroot\\x.sys", L"\\systemroot\\x.sys"},  // prefixes compare with case
      {L"C:\\svc\\a.exe", L"C:\\svc\\a.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeServiceImagePath(c.path), c.file) << c.path;
}

class ServiceControlTaskTest : public testing::ResponseTaskTest {
 protected:
  void TearDown() override {
    scm::testing::StopAllServices();
    ResponseTaskTest::TearDown();
  }
  struct Run {
    int state = 0;
    std::uint32_t code = 0;
    std::wstring comment;
    std::string back_trace;
    std::vector<std::wstring> entries;  // "<name> <code>"
  };
  Run Control(const std::wstring& name, std::uint32_t code, const Bytes& md5 = {},
              const Bytes& sha256 = {}, std::uint32_t start_type = 0) {
    ServiceControlSettings settings;
    settings.ServiceName = name;
    settings.ControlCode = code;
    settings.StartType = start_type;
    settings.MD5 = md5;
    settings.SHA256 = sha256;
    const auto o = RunTask<ServiceControlTask, ServiceControlResult>(settings);
    Run run{o.state, o.result.SystemErrorCode, o.result.Comment, o.result.BackTrace, {}};
    for (const auto& e : o.result.ProcessedServicesList)
      run.entries.push_back(e->ServiceName + L" " + std::to_wstring(e->SystemErrorCode));
    return run;
  }
  static void Started(const std::wstring& name) {
    scm::testing::FakeServiceScript script;
    script.controls_accepted = scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_PAUSE_CONTINUE;
    ASSERT_EQ(scm::testing::InstallInProcessFake(name, script), ERROR_SUCCESS);
    ASSERT_EQ(scm::StartService(Open(name)), ERROR_SUCCESS);
    ASSERT_TRUE(scm::testing::WaitForServiceState(name, scm::SERVICE_RUNNING));
  }
  static scm::ScService Open(const std::wstring& name) {
    scm::ScManager manager;
    EXPECT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
              ERROR_SUCCESS);
    scm::ScService service;
    EXPECT_EQ(scm::OpenService(manager, name, scm::SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
    return service;
  }
  static DWORD State(const std::wstring& name) {
    scm::ServiceStatus status;
    EXPECT_EQ(scm::QueryServiceStatus(Open(name), &status), ERROR_SUCCESS);
    return status.dwCurrentState;
  }
  static scm::QueryServiceConfigW Config(const std::wstring& name) {
    scm::QueryServiceConfigW config;
    EXPECT_EQ(scm::QueryServiceConfig(Open(name), &config), ERROR_SUCCESS);
    return config;
  }
  // A service that is never started, whose binary is a file of ours.
  static void Configured(const std::wstring& name, const std::wstring& command_line,
                         DWORD type = scm::SERVICE_WIN32_OWN_PROCESS,
                         const std::wstring& dll = L"") {
    scm::ScManager manager;
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
              ERROR_SUCCESS);
    scm::QueryServiceConfigW config;
    config.dwServiceType = type;
    config.lpBinaryPathName = command_line;
    ASSERT_EQ(scm::CreateService(manager, name, config), ERROR_SUCCESS);
    if (dll.empty()) return;
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                                  L"SYSTEM\\CurrentControlSet\\Services\\" + name + L"\\Parameters",
                                  0, reg::KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(reg::SetStringValue(key, L"ServiceDll", dll, reg::REG_EXPAND_SZ), ERROR_SUCCESS);
    reg::RegCloseKey(key);
  }
  using Entries = std::vector<std::wstring>;
};

TEST_F(ServiceControlTaskTest, OneNamedServiceIsControlledAndReadsTheNewState) {
  Started(L"alphasvc");
  auto run = Control(L"alphasvc", 2);
  EXPECT_EQ(run.state, 9);
  EXPECT_EQ(run.code, 0u);
  EXPECT_EQ(run.comment, L"service succesfully paused");
  EXPECT_EQ(run.entries, Entries{L"alphasvc 0"});
  EXPECT_TRUE(scm::testing::WaitForServiceState(L"alphasvc", scm::SERVICE_PAUSED));
  EXPECT_EQ(Control(L"alphasvc", 3).comment, L"service succesfully resumed");
  EXPECT_TRUE(scm::testing::WaitForServiceState(L"alphasvc", scm::SERVICE_RUNNING));
  run = Control(L"alphasvc", 1);
  EXPECT_EQ(run.comment, L"service succesfully stopped");
  EXPECT_TRUE(scm::testing::WaitForServiceState(L"alphasvc", scm::SERVICE_STOPPED));
  EXPECT_EQ(Control(L"alphasvc", 0).comment, L"service succesfully started");
  EXPECT_TRUE(scm::testing::WaitForServiceState(L"alphasvc", scm::SERVICE_RUNNING));
}

TEST_F(ServiceControlTaskTest, AStartTypeChangeLeavesTheRestOfTheConfiguration) {
  Configured(L"cfgsvc", L"C:\\svc\\cfg.exe -k");
  const auto before = Config(L"cfgsvc");
  const auto run = Control(L"cfgsvc", 5, {}, {}, 4);
  EXPECT_EQ(run.state, 9);
  EXPECT_EQ(run.comment, L"service succesfully [start type] changed");
  auto after = Config(L"cfgsvc");
  EXPECT_EQ(after.dwStartType, 4u);
  after.dwStartType = before.dwStartType;
  EXPECT_EQ(after.dwServiceType, before.dwServiceType);
  EXPECT_EQ(after.dwErrorControl, before.dwErrorControl);
  EXPECT_EQ(after.lpBinaryPathName, before.lpBinaryPathName);
  Configured(L"delsvc", L"C:\\svc\\del.exe");
  EXPECT_EQ(Control(L"delsvc", 4).comment, L"service succesfully deleted");
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_CONNECT, &manager), ERROR_SUCCESS);
  scm::ScService gone;
  EXPECT_EQ(scm::OpenService(manager, L"delsvc", scm::SERVICE_QUERY_STATUS, &gone),
            ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceControlTaskTest, SingleServiceFailuresEndFailedWithoutAnEntry) {
  Started(L"alphasvc");
  Started(L"velta");
  struct Case {
    const wchar_t* name;
    std::uint32_t control;
    std::uint32_t code;
    const char* back_trace;
  };
  const Case cases[] = {
      {L"nosuchsvc", 1, ERROR_SERVICE_DOES_NOT_EXIST, "cannot open the service"},
      {L"alphasvc", 0, ERROR_SERVICE_ALREADY_RUNNING, "cannot start the service"},
      {L"alphasvc", 9, 160, "unknown/unsupported service control code"},
      // The service never stops, pauses, deletes or disables itself.
      {L"velta", 1, 8560, ""},
      {L"VELTA", 4, 8560, ""},
      {L"velta", 5, 8560, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name) + " " + std::to_string(c.control));
    const auto run = Control(c.name, c.control);
    EXPECT_EQ(run.state, 8);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.comment, L"failed to control service");
    EXPECT_NE(run.back_trace.find(c.back_trace), std::string::npos) << run.back_trace;
    EXPECT_TRUE(run.entries.empty());
  }
  EXPECT_EQ(State(L"velta"), scm::SERVICE_RUNNING);
  EXPECT_EQ(State(L"alphasvc"), scm::SERVICE_RUNNING);
}

TEST_F(ServiceControlTaskTest, APatternOfWildcardsAloneIsRefusedBeforeAnyServiceChanges) {
  Started(L"alphasvc");
  for (const wchar_t* pattern : {L"*", L"?*", L"**", L"???"}) {
    const auto run = Control(pattern, 1);
    EXPECT_EQ(run.state, 8) << pattern;
    EXPECT_EQ(run.code, 160u);
    EXPECT_EQ(run.comment, L"failed to control service");
    EXPECT_TRUE(run.entries.empty());
  }
  EXPECT_EQ(State(L"alphasvc"), scm::SERVICE_RUNNING);
}

TEST_F(ServiceControlTaskTest, APatternControlsTheServicesItMatchesAndSkipsTheProductsOwn) {
  Started(L"alphasvc");
  Configured(L"betasvc", L"C:\\svc\\beta.exe");  // not running: its stop fails
  Started(L"gammaother");
  Started(L"tavsen");
  auto run = Control(L"*SVC", 1);
  EXPECT_EQ(run.state, 9);
  EXPECT_EQ(run.code, 774u);
  EXPECT_EQ(run.comment, L"1 service(s) processed");
  EXPECT_EQ(run.entries, (Entries{L"alphasvc 0", L"betasvc 1062"}));
  EXPECT_TRUE(scm::testing::WaitForServiceState(L"alphasvc", scm::SERVICE_STOPPED));
  EXPECT_EQ(State(L"gammaother"), scm::SERVICE_RUNNING);

  run = Control(L"t?vs*", 1);
  EXPECT_EQ(run.entries, Entries{L"tavsen 8560"});
  EXPECT_EQ(run.code, 1168u);
  EXPECT_EQ(State(L"tavsen"), scm::SERVICE_RUNNING);

  run = Control(L"nothing*", 1);
  EXPECT_EQ(run.state, 9);
  EXPECT_EQ(run.code, 1168u);
  EXPECT_EQ(run.comment, L"service(s) not found");
  EXPECT_EQ(run.entries, Entries{L" 1243"});

  run = Control(L"*svc", 9);
  EXPECT_EQ(run.code, 774u);
  EXPECT_EQ(run.comment, L"service(s) not found");
  EXPECT_EQ(run.entries, (Entries{L"alphasvc 1287", L"betasvc 1287"}));
}

class ServiceDigestTest : public ServiceControlTaskTest {
 protected:
  void SetUp() override {
    ServiceControlTaskTest::SetUp();
    std::filesystem::create_directories(drive_c() / "Windows" / "System32");
    std::filesystem::create_directories(drive_c() / "svc");
    Write(L"C:\\Windows\\System32\\svchost.exe", "the host");
    Write(L"C:\\svc\\one.exe", "first binary");
    Write(L"C:\\svc\\two.exe", "second binary");
    Write(L"C:\\Windows\\System32\\hosted.dll", "hosted dll");
    Configured(L"onesvc", L"\"C:\\svc\\one.exe\" -run");
    Configured(L"twosvc", L"\\??\\C:\\svc\\two.exe");
    Configured(L"hostedsvc", L"%SystemRoot%\\System32\\svchost.exe -k netsvcs",
               scm::SERVICE_WIN32_SHARE_PROCESS, L"%SystemRoot%\\System32\\hosted.dll");
  }
};

TEST_F(ServiceDigestTest, ANamedServiceIsControlledOnlyWhenItsBinaryMatches) {
  struct Case {
    const wchar_t* name;
    Bytes md5;
    Bytes sha256;
    bool matches;
  };
  const Case cases[] = {
      {L"onesvc", {}, Sha256("first binary"), true},
      {L"onesvc", Md5("first binary"), {}, true},
      {L"onesvc", Md5("first binary"), Sha256("wrong"), true},  // MD5 decides
      {L"onesvc", Md5("wrong"), Sha256("first binary"), false},
      {L"twosvc", {}, Sha256("second binary"), true},
      {L"hostedsvc", {}, Sha256("hosted dll"), true},
      {L"hostedsvc", {}, Sha256("the host"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    const auto run = Control(c.name, 5, c.md5, c.sha256, 3);
    EXPECT_EQ(run.state, 9);
    if (c.matches) {
      EXPECT_EQ(run.code, 0u);
      EXPECT_EQ(run.comment, L"service found and succesfully [start type] changed");
      EXPECT_EQ(run.entries, Entries{std::wstring(c.name) + L" 0"});
    } else {
      EXPECT_EQ(run.code, 774u);
      EXPECT_EQ(run.comment, L"service binary file's hash does not match");
      EXPECT_EQ(run.entries, Entries{std::wstring(c.name) + L" 1169"});
    }
  }
}

TEST_F(ServiceDigestTest, TheDigestAloneSelectsServicesAndAnUnreadableBinaryIsSkipped) {
  Configured(L"lostsvc", L"C:\\svc\\missing.exe");
  auto run = Control(L"", 5, {}, Sha256("second binary"), 4);
  EXPECT_EQ(run.state, 9);
  EXPECT_EQ(run.code, 774u);
  EXPECT_EQ(run.comment, L"1 service(s) processed");
  EXPECT_EQ(run.entries,
            (Entries{L"hostedsvc 1169", L"lostsvc 1287", L"onesvc 1169", L"twosvc 0"}));
  EXPECT_EQ(Config(L"twosvc").dwStartType, 4u);
  // Without a digest nothing matches.
  run = Control(L"", 5, {}, {}, 4);
  EXPECT_EQ(run.comment, L"service(s) not found");
  EXPECT_EQ(run.entries,
            (Entries{L"hostedsvc 1169", L"lostsvc 1287", L"onesvc 1169", L"twosvc 1169"}));
}

TEST_F(ServiceDigestTest, APatternWithADigestControlsOnlyMatchingBinaries) {
  auto run = Control(L"*svc", 5, {}, Sha256("nothing like it"), 4);
  EXPECT_EQ(run.code, 1168u);
  EXPECT_EQ(run.comment, L"service(s) not found");
  EXPECT_EQ(run.entries, (Entries{L"hostedsvc 1169", L"onesvc 1169", L"twosvc 1169"}));
  run = Control(L"*SVC", 5, {}, Sha256("hosted dll"), 4);
  EXPECT_EQ(run.code, 0u);
  EXPECT_EQ(run.entries, (Entries{L"hostedsvc 0", L"onesvc 1169", L"twosvc 1169"}));
}

}  // namespace
}  // namespace VELTA::BL
