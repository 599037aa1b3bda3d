// The deferred service actions over the host's service database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/scm/service_database.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;
namespace scm = platform::scm;

// Each test starts with one registered service, velta, whose path, start type and single
// dependency are the values the assertions compare with. The name tiburn is never registered, so
// it stands for a service that does not exist.
class ServiceMaintenance : public PindraTest {
 protected:
  // An ASSERT that fails here ends SetUp, and gtest then skips the test body, so no test runs
  // against a manager that did not open or without its service.
  void SetUp() override {
    PindraTest::SetUp();
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager_),
              ERROR_SUCCESS);
    scm::QueryServiceConfigW config;
    config.lpBinaryPathName = L"C:\\Velta\\velta.exe";
    config.lpDependencies = {L"rpcss"};
    config.dwStartType = scm::SERVICE_DEMAND_START;
    ASSERT_EQ(scm::CreateService(manager_, L"velta", config), ERROR_SUCCESS);
  }

  // Opens and queries the service anew on each call, so a test sees what the last action stored
  // and not an earlier copy. The checks are EXPECT because ASSERT needs a function that returns
  // void.
  scm::QueryServiceConfigW Config() {
    scm::ScService service;
    EXPECT_EQ(scm::OpenService(manager_, L"velta", scm::SERVICE_QUERY_CONFIG, &service),
              ERROR_SUCCESS);
    scm::QueryServiceConfigW config;
    EXPECT_EQ(scm::QueryServiceConfig(service, &config), ERROR_SUCCESS);
    return config;
  }

  scm::ScManager manager_;
};

TEST_F(ServiceMaintenance, DependenciesAreAddedOnceAndRemoved) {
  // RpcSs matches the stored rpcss without regard to case, so only LanmanWorkstation is appended
  // and the first entry keeps its spelling.
  EXPECT_EQ(
      host_->CallDeferred("AddServiceDependency", L"Name=velta;DependsOn=RpcSs,LanmanWorkstation"),
      0u);
  EXPECT_EQ(Config().lpDependencies, (std::vector<std::wstring>{L"rpcss", L"LanmanWorkstation"}));
  // Service is accepted in place of Name, and the quotes around its value are dropped. Nope is not
  // among the dependencies, and removing it is no error; RPCSS again matches without regard to
  // case.
  EXPECT_EQ(
      host_->CallDeferred("RemoveServiceDependency", L"Service=\"velta\";DependsOn=RPCSS,Nope"),
      0u);
  EXPECT_EQ(Config().lpDependencies, std::vector<std::wstring>{L"LanmanWorkstation"});
  // A missing service is a failure for this action, while the image path, delayed start, start and
  // stop actions succeed on the same name.
  EXPECT_EQ(host_->CallDeferred("AddServiceDependency", L"Name=tiburn;DependsOn=x"),
            msi::ERROR_INSTALL_FAILURE);
  EXPECT_EQ(host_->CallDeferred("AddServiceDependency", L"Name=a;Service=b;DependsOn=x"),
            msi::ERROR_INSTALL_FAILURE);
}

TEST_F(ServiceMaintenance, BinaryPathAndStartType) {
  // The stored command line is built from two keys: the path gets quotes, the blanks around the
  // arguments go, and one space joins them. So ' -k svc ' ends up as -k svc after the quoted path.
  EXPECT_EQ(host_->CallDeferred("ChangeServiceImagePath",
                                L"Name=velta;ImagePath=C:\\Velta\\X\\x.exe;Arguments= -k svc "),
            0u);
  EXPECT_EQ(Config().lpBinaryPathName, L"\"C:\\Velta\\X\\x.exe\" -k svc");
  EXPECT_EQ(
      host_->CallDeferred("ChangeServiceImagePath", L"Name=tiburn;ImagePath=C:\\Velta\\X\\y.exe"),
      0u);

  // Auto is accepted, yet the service keeps the demand start it got in SetUp; disabled, two lines
  // on, does change it. A word outside the known set, such as sometimes, fails.
  EXPECT_EQ(host_->CallDeferred("ChangeServiceStartupType", L"Name=velta;Startup=Auto"), 0u);
  EXPECT_EQ(Config().dwStartType, scm::SERVICE_DEMAND_START);
  EXPECT_EQ(host_->CallDeferred("ChangeServiceStartupType", L"Name=velta;Startup=disabled"), 0u);
  EXPECT_EQ(Config().dwStartType, scm::SERVICE_DISABLED);
  EXPECT_EQ(host_->CallDeferred("ChangeServiceStartupType", L"Name=velta;Startup=sometimes"),
            msi::ERROR_INSTALL_FAILURE);
}

// Only the product's services are touched, and a service's program must lie
// in the installation folder (the main service's) or be the shared host.
TEST_F(ServiceMaintenance, OtherServicesAndProgramsOutsideTheInstallationAreRefused) {
  // Each row must fail and leave its fragment in the log. The path with '..' begins with the
  // installation folder as text, so a comparison of prefixes alone would let it through.
  // SetServiceSecurity separates its fields with '|' because the descriptor itself holds
  // semicolons.
  const struct {
    const char* action;
    const wchar_t* data;
    const wchar_t* logged;
  } kCases[] = {
      {"AsyncStartService", L"Name=WinDefend",
       L"Refused service name 'WinDefend': it is not a service of the product."},
      {"SyncStopService", L"Service=EventLog", L"Refused service name 'EventLog'"},
      {"ChangeServiceStartupType", L"Name=WinDefend;Startup=disabled", L"Refused service name"},
      {"AddServiceDependency", L"Name=rpcss;DependsOn=velta", L"Refused service name 'rpcss'"},
      {"SetServiceSecurity", L"Name=WinDefend|SD=D:(A;;GA;;;WD)", L"Refused service name"},
      {"ChangeServiceImagePath", L"Name=velta;ImagePath=C:\\Temp\\evil.exe",
       L"Refused service program 'C:\\Temp\\evil.exe': it is not inside the installation folder "
       L"'C:\\Velta\\'."},
      {"ChangeServiceImagePath", L"Name=velta;ImagePath=\"C:\\Velta\\..\\Temp\\evil.exe\"",
       L"holds a '..' component"},
      {"ChangeServiceImagePath", L"Name=velta;ImagePath=\\\\server\\share\\x.exe",
       L"not a local path"},
  };
  // All rows return the same code, so the log text is what tells a refusal from some other
  // failure.
  for (const auto& c : kCases) {
    // A new log for each row keeps a line of an earlier row from satisfying a later one.
    std::vector<std::wstring> log;
    EXPECT_EQ(host_->CallDeferred(c.action, c.data, &log), msi::ERROR_INSTALL_FAILURE) << c.action;
    bool found = false;
    for (const auto& line : log) found |= line.find(c.logged) != std::wstring::npos;
    EXPECT_TRUE(found) << c.action;
  }
  // After all the refusals the service still has the path and start type from SetUp, so none of
  // the rows changed it before failing.
  EXPECT_EQ(Config().lpBinaryPathName, L"C:\\Velta\\velta.exe");
  EXPECT_EQ(Config().dwStartType, scm::SERVICE_DEMAND_START);
  // The shared host of the services is the system's.
  EXPECT_EQ(host_->CallDeferred("ChangeServiceImagePath",
                                L"Name=velta;ImagePath=%SystemRoot%\\System32\\svchost.exe;"
                                L"Arguments=-k dorran"),
            0u);
  // This action runs through Call and takes its input from properties, not from a data string; the
  // same check on names applies to it.
  host_->SetProperty(L"ServiceToQuery", L"WinDefend");
  host_->SetProperty(L"ServiceSDDLProperty", L"VELTA_SDDL");
  EXPECT_EQ(host_->Call("QueryServiceSecurity"), msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(Logged(L"Refused service name 'WinDefend'"));
}

TEST_F(ServiceMaintenance, StoppingAStoppedOrMissingServiceSucceeds) {
  std::vector<std::wstring> log;
  // The service was created but never started, so there is nothing to stop, and the action counts
  // that as done.
  EXPECT_EQ(host_->CallDeferred("SyncStopService", L"Name=velta", &log), 0u);
  EXPECT_EQ(host_->CallDeferred("SyncStopService", L"Name=tiburn", &log), 0u);
  bool missing = false;
  // Compares the whole line, with the action's name that the session puts in front, where the
  // refusal test looks for a fragment only.
  for (const auto& line : log)
    missing |= line == L"SyncStopService: Service 'tiburn' does not exist.";
  EXPECT_TRUE(missing);
  EXPECT_EQ(host_->CallDeferred("AsyncStartService", L"Name=tiburn"), 0u);
}

}  // namespace
}  // namespace installer::testing

namespace installer::testing {
namespace {

TEST_F(ServiceMaintenance, DelayedStartAndSecurity) {
  // Queries the service on each call, so the same lambda shows the flag before and after a change.
  auto delayed = [&] {
    scm::ScService service;
    scm::OpenService(manager_, L"velta", scm::SERVICE_QUERY_CONFIG, &service);
    scm::ServiceConfig2 info;
    scm::QueryServiceConfig2(service, scm::SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
    return info.delayed_auto_start;
  };
  EXPECT_EQ(host_->CallDeferred("ConfigureServiceDelayedStart", L"Name=velta;On=TRUE"), 0u);
  EXPECT_TRUE(delayed());
  // The flag is on at this point, so the check that follows proves that yes switches it off and
  // does not merely leave it alone. The load order group is set by the same call.
  EXPECT_EQ(host_->CallDeferred("ConfigureServiceDelayedStart",
                                L"Name=velta;On=yes;LoadOrderGroup=Velta"),
            0u);
  EXPECT_FALSE(delayed());
  EXPECT_EQ(Config().lpLoadOrderGroup, L"Velta");
  EXPECT_EQ(host_->CallDeferred("ConfigureServiceDelayedStart", L"Name=tiburn;On=1"), 0u);

  // The '|' lets the descriptor pass whole: its empty fields are marked by semicolons, which would
  // split it if they were the separator.
  EXPECT_EQ(host_->CallDeferred("SetServiceSecurity", L"Name=velta|SD=D:(A;;GA;;;SY)(A;;GR;;;BA)"),
            0u);
  host_->SetProperty(L"ServiceToQuery", L"velta");
  host_->SetProperty(L"ServiceSDDLProperty", L"VELTA_SDDL");
  EXPECT_EQ(host_->Call("QueryServiceSecurity"), 0u);
  // A result of 0 from rfind with start 0 means that the text begins with D:. The test looks for
  // the start and the SY entry, not for the exact text that was set, so a different but equal
  // spelling of the rights would pass.
  EXPECT_EQ(host_->Property(L"VELTA_SDDL").rfind(L"D:", 0), 0u) << host_->Property(L"VELTA_SDDL");
  EXPECT_NE(host_->Property(L"VELTA_SDDL").find(L";;;SY)"), std::wstring::npos);
  // Text that does not parse as a descriptor and data with no SD field both fail.
  EXPECT_EQ(host_->CallDeferred("SetServiceSecurity", L"Name=velta|SD=not sddl"),
            msi::ERROR_INSTALL_FAILURE);
  EXPECT_EQ(host_->CallDeferred("SetServiceSecurity", L"Name=velta"), msi::ERROR_INSTALL_FAILURE);
  host_->SetProperty(L"ServiceSDDLProperty", L"");
  EXPECT_EQ(host_->Call("QueryServiceSecurity"), msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(Logged(L"Error: ServiceSDDLProperty property is not set!"));
}

}  // namespace
}  // namespace installer::testing
