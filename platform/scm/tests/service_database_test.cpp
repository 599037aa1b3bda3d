#include "platform/scm/service_database.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/security/security_descriptor.h"

namespace platform::scm {
namespace {

using ServiceDatabaseTest = platform::testing::HostRootTest;

TEST_F(ServiceDatabaseTest, ConfigurationRoundTripsCaseInsensitively) {
  ScManager manager;
  ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS, &manager), ERROR_SUCCESS);
  QueryServiceConfigW config;
  config.dwStartType = SERVICE_AUTO_START;
  config.lpBinaryPathName = L"\"C:\\Program Files\\Velta\\velta.exe\" -service\nx";
  config.lpDependencies = {L"RpcSs", L"tavsen"};
  config.lpServiceStartName = L"LocalSystem";
  config.lpDisplayName = L"Velta Agent";
  ASSERT_EQ(CreateService(manager, L"Velta", config), ERROR_SUCCESS);
  EXPECT_EQ(CreateService(manager, L"VELTA", config), ERROR_SERVICE_EXISTS);

  ScService service;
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
  ASSERT_EQ(OpenService(manager, L"Velta", SERVICE_QUERY_STATUS, &status_only), ERROR_SUCCESS);
  EXPECT_EQ(QueryServiceConfig(status_only, &read), ERROR_ACCESS_DENIED);
  ASSERT_EQ(DeleteService(service), ERROR_SUCCESS);
  EXPECT_EQ(OpenService(manager, L"Velta", SERVICE_QUERY_CONFIG, &service),
            ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceDatabaseTest, OpenFailures) {
  ScManager manager;
  EXPECT_EQ(OpenSCManager(L"\\\\elsewhere", nullptr, SC_MANAGER_CONNECT, &manager),
            RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(OpenSCManager(nullptr, L"ServicesFailed", SC_MANAGER_CONNECT, &manager),
            ERROR_INVALID_NAME);
  testing::FailNextOpenSCManager(ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT, &manager), ERROR_ACCESS_DENIED);
  ASSERT_EQ(OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT, &manager), ERROR_SUCCESS);
  ScService service;
  EXPECT_EQ(OpenService(manager, L"missing", SERVICE_QUERY_CONFIG, &service),
            ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(OpenService(manager, L"../etc", SERVICE_QUERY_CONFIG, &service), ERROR_INVALID_NAME);
  EXPECT_EQ(OpenService(ScManager{}, L"x", SERVICE_QUERY_CONFIG, &service), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace platform::scm
