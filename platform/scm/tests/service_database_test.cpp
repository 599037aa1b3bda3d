/*
 * Tests the service database from opening handles to stored configuration, access checks, status,
 * locking, deletion and enumeration. Most tests start from one auto-start service named Velta,
 * created by the second fixture. No service program runs: a test writes a status record that names
 * its own process, which makes the service read as running, and changes that record to play a stop
 * or a crash. Identity, time-out and injected failures are process-wide settings, so the order in
 * which a test sets them matters.
 */
#include "platform/scm/service_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_store.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/thread_token.h"
#include "platform/security/token.h"

namespace platform::scm {
namespace {

using ServiceDatabaseTest = platform::testing::HostRootTest;

// Walks one service through create, open, query and delete, spelling its name in three different
// cases on the way.
TEST_F(ServiceDatabaseTest, ConfigurationRoundTripsCaseInsensitively) {
  ScManager manager;
  ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS, &manager), ERROR_SUCCESS);
  QueryServiceConfigW config;
  config.dwStartType = SERVICE_AUTO_START;
  // The line break and the quotes in the image path must come back unchanged.
  config.lpBinaryPathName = L"\"C:\\Program Files\\Velta\\velta.exe\" -service\nx";
  config.lpDependencies = {L"RpcSs", L"tavsen"};
  config.lpServiceStartName = L"LocalSystem";
  config.lpDisplayName = L"Velta Agent";
  ASSERT_EQ(CreateService(manager, L"Velta", config), ERROR_SUCCESS);
  // Differs from the first name only in case, so it counts as the same service.
  EXPECT_EQ(CreateService(manager, L"VELTA", config), ERROR_SERVICE_EXISTS);

  ScService service;
  // The handle carries just the rights asked for here; DELETE is what lets DeleteService succeed
  // further down.
  ASSERT_EQ(OpenService(manager, L"velta", SERVICE_QUERY_CONFIG | security::DELETE, &service),
            ERROR_SUCCESS);
  QueryServiceConfigW read;
  ASSERT_EQ(QueryServiceConfig(service, &read), ERROR_SUCCESS);
  EXPECT_EQ(read.lpBinaryPathName, config.lpBinaryPathName);
  EXPECT_EQ(read.dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(read.lpDependencies, config.lpDependencies);
  EXPECT_EQ(read.lpServiceStartName, L"LocalSystem");
  EXPECT_EQ(read.lpDisplayName, L"Velta Agent");

  ScService status_only;
  // The rights of the handle decide, not those of the caller: this one may not read the
  // configuration although the other handle just did.
  ASSERT_EQ(OpenService(manager, L"Velta", SERVICE_QUERY_STATUS, &status_only), ERROR_SUCCESS);
  EXPECT_EQ(QueryServiceConfig(status_only, &read), ERROR_ACCESS_DENIED);
  ASSERT_EQ(DeleteService(service), ERROR_SUCCESS);
  // A service that is not running disappears at once, even with handles to it still open.
  EXPECT_EQ(OpenService(manager, L"Velta", SERVICE_QUERY_CONFIG, &service),
            ERROR_SERVICE_DOES_NOT_EXIST);
}

// Each call fails for a different reason, and the error code has to tell them apart.
TEST_F(ServiceDatabaseTest, OpenFailures) {
  ScManager manager;
  // Only the local manager can be reached, so another machine name reads as an unavailable server.
  EXPECT_EQ(OpenSCManager(L"\\\\elsewhere", nullptr, SC_MANAGER_CONNECT, &manager),
            RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(OpenSCManager(nullptr, L"ServicesFailed", SC_MANAGER_CONNECT, &manager),
            ERROR_INVALID_NAME);
  // The injected failure is used up by one call: the next open fails and the one after it
  // succeeds, which also supplies the manager for the calls below.
  testing::FailNextOpenSCManager(ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT, &manager), ERROR_ACCESS_DENIED);
  ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT, &manager), ERROR_SUCCESS);
  ScService service;
  EXPECT_EQ(OpenService(manager, L"missing", SERVICE_QUERY_CONFIG, &service),
            ERROR_SERVICE_DOES_NOT_EXIST);
  // A name with a slash is refused as a name and not merely reported as missing.
  EXPECT_EQ(OpenService(manager, L"../etc", SERVICE_QUERY_CONFIG, &service), ERROR_INVALID_NAME);
  // A default-constructed manager stands for a handle that was never opened.
  EXPECT_EQ(OpenService(ScManager{}, L"x", SERVICE_QUERY_CONFIG, &service), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace platform::scm

namespace platform::scm {
namespace {

// Gives each test an open manager and the stopped service Velta with all access, both opened under
// the identity the test process starts with.
class ServiceStoreTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    // The base fixture goes first here and last in TearDown, so the service database is used only
    // while the host root is in place.
    HostRootTest::SetUp();
    ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS, &manager_), ERROR_SUCCESS);
    QueryServiceConfigW config;
    config.dwStartType = SERVICE_AUTO_START;
    // Left unexpanded on purpose: later tests check that the variable is stored and returned as
    // written.
    config.lpBinaryPathName = L"%ProgramFiles%\\Velta\\velta.exe";
    config.lpDependencies = {L"RpcSs"};
    config.lpDisplayName = L"Velta Agent";
    ASSERT_EQ(CreateService(manager_, L"Velta", config, SERVICE_ALL_ACCESS, &service_),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Undoes what single tests change process-wide, the identity and the lock time-out, so that
    // nothing leaks into the next test even when one ends early on a failed assertion.
    security::testing::SetCurrentProcessIdentity(std::nullopt);
    testing::SetServiceTimeout(30000);
    HostRootTest::TearDown();
  }

  // A status file saying that this process runs the service.
  static testing::StatusFile RunningHere(DWORD controls_accepted = 0) {
    testing::StatusFile file;
    file.status.dwCurrentState = SERVICE_RUNNING;
    file.status.dwControlsAccepted = controls_accepted;
    file.pid = static_cast<DWORD>(::getpid());
    // The pid and the start time together identify the process; a record with the right pid but
    // another start time does not count as running.
    file.process_start = detail::ProcessStartTime(file.pid);
    return file;
  }

  ScManager manager_;
  ScService service_;
};

// Reads the registry directly instead of asking the service functions, so a change of key, value
// name or type shows up here even if reading and writing still agree with each other.
TEST_F(ServiceStoreTest, ConfigurationLivesWhereWindowsKeepsIt) {
  HKEY key = nullptr;
  ASSERT_EQ(
      registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Velta", 0,
                             registry::KEY_READ, &key),
      ERROR_SUCCESS);
  DWORD type = 0;
  DWORD start = 0;
  std::wstring image;
  std::wstring account;
  std::vector<std::wstring> dependencies;
  std::vector<BYTE> security;
  EXPECT_EQ(registry::QueryDwordValue(key, L"Type", &type), ERROR_SUCCESS);
  EXPECT_EQ(registry::QueryDwordValue(key, L"Start", &start), ERROR_SUCCESS);
  EXPECT_EQ(registry::QueryStringValue(key, L"ImagePath", &image), ERROR_SUCCESS);
  EXPECT_EQ(registry::QueryStringValue(key, L"ObjectName", &account), ERROR_SUCCESS);
  EXPECT_EQ(registry::QueryMultiStringValue(key, L"DependOnService", &dependencies), ERROR_SUCCESS);
  DWORD image_type = 0;
  // With no data or size pointer the call returns only the value's type.
  EXPECT_EQ(registry::RegQueryValueEx(key, L"ImagePath", &image_type, nullptr, nullptr),
            ERROR_SUCCESS);
  registry::RegCloseKey(key);
  EXPECT_EQ(type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(start, SERVICE_AUTO_START);
  EXPECT_EQ(image, L"%ProgramFiles%\\Velta\\velta.exe");
  // The expandable type goes with the unexpanded text checked above.
  EXPECT_EQ(image_type, registry::REG_EXPAND_SZ);
  EXPECT_EQ(account, L"LocalSystem");
  EXPECT_EQ(dependencies, std::vector<std::wstring>{L"RpcSs"});

  // The default descriptor: LocalSystem and Administrators all access, Users query.
  ASSERT_EQ(registry::RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                                   L"SYSTEM\\CurrentControlSet\\Services\\Velta\\Security", 0,
                                   registry::KEY_READ, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(registry::QueryBinaryValue(key, L"Security", &security), ERROR_SUCCESS);
  registry::RegCloseKey(key);
  security::SecurityDescriptor sd;
  ASSERT_EQ(security::FromSelfRelative(security.data(), security.size(), &sd), ERROR_SUCCESS);
  ASSERT_TRUE(sd.dacl.has_value());
  // The comparison covers the order of the entries too. The Users mask 0x2008D contains neither
  // the start bit 0x10 nor the stop bit 0x20, which the access tests below rely on.
  EXPECT_EQ(
      *sd.dacl,
      (std::vector<security::Ace>{
          {security::ACCESS_ALLOWED_ACE_TYPE, 0, 0xF01FF, security::LocalSystemSid()},
          {security::ACCESS_ALLOWED_ACE_TYPE, 0, 0xF01FF, security::BuiltinAdministratorsSid()},
          {security::ACCESS_ALLOWED_ACE_TYPE, 0, 0x2008D, security::BuiltinUsersSid()}}));
}

TEST_F(ServiceStoreTest, ChangeConfigKeepsWhatIsNotChanged) {
  // SERVICE_NO_CHANGE and the null pointers leave their fields alone; only the start type and the
  // display name are given.
  ASSERT_EQ(ChangeServiceConfig(service_, SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, L"New Name"),
            ERROR_SUCCESS);
  QueryServiceConfigW config;
  DWORD needed = 0;
  // A buffer size of 0 cannot hold the answer, so the call fails but still tells the size it
  // needs.
  EXPECT_EQ(QueryServiceConfig(service_, &config, 0, &needed), ERROR_INSUFFICIENT_BUFFER);
  // 64-byte structure, then image path, group, account and display name with
  // terminators, and the double-terminated dependency list.
  EXPECT_EQ(needed, 64u + 2 * (30 + 1) + 2 + 2 * (11 + 1) + 2 * (8 + 1) + 2 * (5 + 1) + 2);
  // Exactly the reported size has to be enough.
  ASSERT_EQ(QueryServiceConfig(service_, &config, needed, &needed), ERROR_SUCCESS);
  EXPECT_EQ(config.dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(config.lpBinaryPathName, L"%ProgramFiles%\\Velta\\velta.exe");
  EXPECT_EQ(config.lpDisplayName, L"New Name");
  EXPECT_EQ(config.lpDependencies, std::vector<std::wstring>{L"RpcSs"});
  // 9 is no start type, so the change is refused.
  EXPECT_EQ(ChangeServiceConfig(service_, SERVICE_NO_CHANGE, 9, SERVICE_NO_CHANGE, nullptr, nullptr,
                                nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
}

// The same request is refused or accepted depending on the Windows version the process presents.
TEST_F(ServiceStoreTest, LaunchProtectionNeedsWindows81) {
  ServiceConfig2 info;
  info.launch_protected = SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT;
  SetOsIdentity(Windows7Identity());
  EXPECT_EQ(ChangeServiceConfig2(service_, SERVICE_CONFIG_LAUNCH_PROTECTED, info),
            ERROR_INVALID_LEVEL);
  SetOsIdentity(Windows10Identity());
  ASSERT_EQ(ChangeServiceConfig2(service_, SERVICE_CONFIG_LAUNCH_PROTECTED, info), ERROR_SUCCESS);
  // The structure is reused, but each call names the one setting it is about. The query below
  // finds all three, so setting one has not cleared another.
  info.description = L"Protects the computer";
  ASSERT_EQ(ChangeServiceConfig2(service_, SERVICE_CONFIG_DESCRIPTION, info), ERROR_SUCCESS);
  info.delayed_auto_start = true;
  ASSERT_EQ(ChangeServiceConfig2(service_, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, info),
            ERROR_SUCCESS);
  ServiceConfig2 read;
  ASSERT_EQ(QueryServiceConfig2(service_, SERVICE_CONFIG_LAUNCH_PROTECTED, &read), ERROR_SUCCESS);
  EXPECT_EQ(read.launch_protected, SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT);
  EXPECT_EQ(read.description, L"Protects the computer");
  EXPECT_TRUE(read.delayed_auto_start);
  // An unknown level is an error of its own and not an empty answer.
  EXPECT_EQ(QueryServiceConfig2(service_, 99, &read), ERROR_INVALID_LEVEL);
}

TEST_F(ServiceStoreTest, ObjectSecurityDecidesWhoOpens) {
  std::vector<BYTE> bytes;
  ASSERT_EQ(QueryServiceObjectSecurity(service_, security::DACL_SECURITY_INFORMATION, &bytes),
            ERROR_SUCCESS);
  security::SecurityDescriptor sd;
  ASSERT_EQ(security::FromSelfRelative(bytes.data(), bytes.size(), &sd), ERROR_SUCCESS);
  // Only the DACL was asked for, so the descriptor comes back without an owner.
  EXPECT_FALSE(sd.owner.has_value());
  // Users get start and stop as well.
  sd.dacl->push_back({security::ACCESS_ALLOWED_ACE_TYPE, 0, SERVICE_START | SERVICE_STOP,
                      security::BuiltinUsersSid()});
  // Replaces the whole DACL, which is why the test extends the list it read instead of building a
  // new one.
  ASSERT_EQ(SetServiceObjectSecurity(service_, security::DACL_SECURITY_INFORMATION,
                                     security::ToSelfRelative(sd)),
            ERROR_SUCCESS);
  // Three bytes are too short for a descriptor header.
  EXPECT_EQ(SetServiceObjectSecurity(service_, security::DACL_SECURITY_INFORMATION, {1, 2, 3}),
            ERROR_INVALID_SECURITY_DESCR);

  // From here on the process counts as an ordinary user, who gets what the Users entries grant.
  // The DACL had to be changed before this point, through the handle opened in SetUp.
  security::testing::SetCurrentProcessIdentity(
      security::Identity{.uid = 1000, .gid = 1000, .groups = {}, .pid = 0});
  // A new manager handle is opened because manager_ was obtained under the earlier identity.
  ScManager user;
  ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT, &user), ERROR_SUCCESS);
  ScService opened;
  EXPECT_EQ(OpenService(user, L"Velta", SERVICE_START | SERVICE_STOP, &opened), ERROR_SUCCESS);
  // Start and stop were added for Users, but changing the configuration or the DACL was not.
  EXPECT_EQ(OpenService(user, L"Velta", SERVICE_CHANGE_CONFIG, &opened), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenService(user, L"Velta", security::WRITE_DAC, &opened), ERROR_ACCESS_DENIED);
}

// A thread that impersonates is checked with its own token: the manager and
// the service open for it as for that account, and again for the process
// once it reverts.
TEST_F(ServiceStoreTest, AnImpersonatingThreadOpensWithTheTokenItImpersonates) {
  const security::Token user =
      security::TokenFromIdentity(security::Identity{.uid = 65534, .gid = 65534, .groups = {}, .pid = 0});
  // Affects this thread only; the process identity stays as it was.
  ASSERT_EQ(security::ImpersonateLoggedOnUser(user), ERROR_SUCCESS);
  ScManager manager;
  // Asks for the standard rights 0xF0000, which this account lacks on the manager, while a plain
  // connect succeeds.
  EXPECT_EQ(OpenSCManager(nullptr, nullptr, 0xF0000, &manager), ERROR_ACCESS_DENIED);
  ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT, &manager), ERROR_SUCCESS);
  ScService opened;
  // Access is all or nothing: STOP is missing, so the request fails even though QUERY_STATUS alone
  // is granted just below.
  EXPECT_EQ(OpenService(manager, L"Velta", SERVICE_STOP | SERVICE_QUERY_STATUS, &opened),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenService(manager, L"Velta", SERVICE_QUERY_STATUS, &opened), ERROR_SUCCESS);
  // Has to happen before the test ends, because later tests run on the same thread.
  security::RevertToSelf();
  EXPECT_EQ(OpenSCManager(nullptr, nullptr, 0xF0000, &manager), ERROR_SUCCESS);
  EXPECT_EQ(OpenService(manager, L"Velta", SERVICE_STOP | SERVICE_QUERY_STATUS, &opened),
            ERROR_SUCCESS);
}

// Goes through three records for one pid: a live process, a reused pid and a stopped service.
TEST_F(ServiceStoreTest, StatusOfAVanishedProcessReadsStoppedWith1067) {
  testing::StatusFile file = RunningHere(SERVICE_ACCEPT_STOP);
  ASSERT_EQ(testing::WriteStatusFile(L"Velta", file), ERROR_SUCCESS);
  ServiceStatusProcess status;
  ASSERT_EQ(QueryServiceStatusEx(service_, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwProcessId, file.pid);

  // Same pid, other start time: the pid was reused by another process.
  file.process_start += 1;
  ASSERT_EQ(testing::WriteStatusFile(L"Velta", file), ERROR_SUCCESS);
  ASSERT_EQ(QueryServiceStatusEx(service_, &status), ERROR_SUCCESS);
  // The stored record still says RUNNING; the stopped state, the exit code and the zero pid are
  // worked out when the status is read.
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(status.dwProcessId, 0u);

  // A clean stop keeps its own exit code.
  file.status.dwCurrentState = SERVICE_STOPPED;
  // The start time is still the wrong one here, yet 1066 is returned and not 1067: a record that
  // already says STOPPED is not overridden.
  file.status.dwWin32ExitCode = 1066;
  ASSERT_EQ(testing::WriteStatusFile(L"Velta", file), ERROR_SUCCESS);
  ASSERT_EQ(QueryServiceStatusEx(service_, &status), ERROR_SUCCESS);
  EXPECT_EQ(status.dwWin32ExitCode, 1066u);
  testing::FailNextCall(testing::ScmCall::kQueryServiceStatus, ERROR_ACCESS_DENIED);
  EXPECT_EQ(QueryServiceStatusEx(service_, &status), ERROR_ACCESS_DENIED);
}

// A stopping service removes its control socket and then writes STOPPED, both
// under the service's lock. A control that read the service running and then
// finds no socket waits for that write: it reads the service stopped (1062),
// never as one that cannot take controls yet.
TEST_F(ServiceStoreTest, AControlThatFindsTheSocketGoneMidStopReadsTheServiceStopped) {
  detail::StatusRecord record;
  record.status.dwCurrentState = SERVICE_RUNNING;
  record.status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  record.pid = static_cast<DWORD>(::getpid());
  record.process_start = detail::ProcessStartTime(record.pid);
  ASSERT_EQ(detail::WriteStatusRecord(L"Velta", record), ERROR_SUCCESS);

  // Declared outside the block so that the lock is released before the future is read or
  // destroyed; both wait for the control to finish.
  std::future<DWORD> control;
  {
    detail::ServiceLock stopping(L"Velta");  // its socket is gone, STOPPED not yet written
    control = std::async(std::launch::async, [this] {
      ServiceStatus status;
      return ControlService(service_, SERVICE_CONTROL_STOP, &status);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Goes on once the control waits for the lock, has already returned, or 20 seconds have
    // passed. Without this wait STOPPED could be written before the control has read the service
    // as running, and the case would not be tested.
    while (control.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           detail::ServiceLockWaiters() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    record.status.dwCurrentState = SERVICE_STOPPED;
    record.status.dwControlsAccepted = 0;
    // Writes the record directly, because testing::WriteStatusFile would try to take the lock this
    // thread already holds.
    ASSERT_EQ(detail::WriteStatusRecord(L"Velta", record), ERROR_SUCCESS);
  }
  // Read after the block has released the lock, which the control needs to get its answer.
  EXPECT_EQ(control.get(), ERROR_SERVICE_NOT_ACTIVE);
}

// A holder of a service's lock that hangs (a stopped process, a stuck
// writer) costs the others the service time-out, then they give up with
// ERROR_SERVICE_DATABASE_LOCKED instead of waiting for ever.
TEST_F(ServiceStoreTest, AHungLockHolderCostsOthersTheTimeOutOnly) {
  // Shortened from the 30000 that TearDown restores, so that giving up takes a fraction of a
  // second.
  testing::SetServiceTimeout(200);
  testing::StatusFile file = RunningHere(SERVICE_ACCEPT_STOP);
  ASSERT_EQ(testing::WriteStatusFile(L"Velta", file), ERROR_SUCCESS);
  {
    detail::ServiceLock hung(L"Velta");
    ASSERT_TRUE(hung.held());
    // In threads of their own: before locks had a time-out these never returned.
    auto write =
        std::async(std::launch::async, [&] { return testing::WriteStatusFile(L"Velta", file); });
    auto control = std::async(std::launch::async, [this] {
      ServiceStatus status;  // no socket: the control reads the state under the lock
      return ControlService(service_, SERVICE_CONTROL_STOP, &status);
    });
    // 20 seconds is far above the 200 ms time-out, so reaching it means that the call hangs and is
    // not just slow.
    ASSERT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(control.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(write.get(), ERROR_SERVICE_DATABASE_LOCKED);
    EXPECT_EQ(control.get(), ERROR_SERVICE_DATABASE_LOCKED);
    // Readers of the status take no lock.
    ServiceStatusProcess status;
    EXPECT_EQ(QueryServiceStatusEx(service_, &status), ERROR_SUCCESS);
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  }
  // With the holder gone the same write succeeds, so the waits that timed out left the lock
  // usable.
  EXPECT_EQ(testing::WriteStatusFile(L"Velta", file), ERROR_SUCCESS);
}

// The service has to read as running for this path; a stopped one is removed at once, as the
// round-trip test shows.
TEST_F(ServiceStoreTest, DeletingARunningServiceMarksItUntilItStops) {
  testing::StatusFile file = RunningHere();
  ASSERT_EQ(testing::WriteStatusFile(L"Velta", file), ERROR_SUCCESS);
  ASSERT_EQ(DeleteService(service_), ERROR_SUCCESS);
  // The handle stays usable after the first delete, but a second one is told that the mark is
  // already there.
  EXPECT_EQ(DeleteService(service_), ERROR_SERVICE_MARKED_FOR_DELETE);
  ScService again;
  EXPECT_EQ(OpenService(manager_, L"Velta", SERVICE_QUERY_STATUS, &again),
            ERROR_SERVICE_MARKED_FOR_DELETE);
  QueryServiceConfigW config;
  // The name stays taken until the service stops, so it cannot be created anew either.
  EXPECT_EQ(CreateService(manager_, L"Velta", config), ERROR_SERVICE_MARKED_FOR_DELETE);
  file.status.dwCurrentState = SERVICE_STOPPED;
  // Once the record says STOPPED the deletion completes: the next open finds no service at all,
  // instead of a marked one.
  ASSERT_EQ(testing::WriteStatusFile(L"Velta", file), ERROR_SUCCESS);
  EXPECT_EQ(OpenService(manager_, L"Velta", SERVICE_QUERY_STATUS, &again),
            ERROR_SERVICE_DOES_NOT_EXIST);
}

// Uses one running program service and one driver that was never started, so that type and state
// each separate them.
TEST_F(ServiceStoreTest, EnumerationFiltersByTypeAndState) {
  QueryServiceConfigW driver;
  driver.dwServiceType = SERVICE_KERNEL_DRIVER;
  driver.lpBinaryPathName = L"System32\\drivers\\tavsen.sys";
  ASSERT_EQ(CreateService(manager_, L"tavsen", driver), ERROR_SUCCESS);
  testing::StatusFile file = RunningHere();
  ASSERT_EQ(testing::WriteStatusFile(L"Velta", file), ERROR_SUCCESS);

  std::vector<EnumServiceStatusProcessW> services;
  ASSERT_EQ(
      EnumServicesStatusEx(manager_, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL, &services),
      ERROR_SUCCESS);
  ASSERT_EQ(services.size(), 2u);
  // Velta was created first, and by character code its capital V would also sort before t, so this
  // order is neither of those two.
  EXPECT_EQ(services[0].lpServiceName, L"tavsen");
  // No display name was given for the driver, so its service name is used.
  EXPECT_EQ(services[0].lpDisplayName, L"tavsen");
  EXPECT_EQ(services[1].lpDisplayName, L"Velta Agent");
  EXPECT_EQ(services[1].status.dwProcessId, file.pid);
  ASSERT_EQ(EnumServicesStatusEx(manager_, SERVICE_WIN32, SERVICE_INACTIVE, &services),
            ERROR_SUCCESS);
  // The only program service is running, so nothing inactive of that type is left.
  EXPECT_TRUE(services.empty());
  ASSERT_EQ(EnumServicesStatusEx(manager_, SERVICE_DRIVER, SERVICE_INACTIVE, &services),
            ERROR_SUCCESS);
  EXPECT_EQ(services.size(), 1u);
  ScManager connect_only;
  ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT, &connect_only), ERROR_SUCCESS);
  // Connecting does not include the right to enumerate.
  EXPECT_EQ(EnumServicesStatusEx(connect_only, SERVICE_WIN32, SERVICE_STATE_ALL, &services),
            ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace platform::scm
