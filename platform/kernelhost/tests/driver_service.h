// A file-system filter driver service as "hostctl init" registers it, for
// tests that load a driver into tavsen-host through the service manager.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"

namespace platform::kernel {

// The service (Type 2, image under System32\drivers) with its default
// instance at `altitude`.
inline void InstallFilterDriverService(const std::wstring& service, const std::wstring& instance,
                                       const std::wstring& altitude) {
  namespace scm = platform::scm;
  using namespace platform::registry;
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
            ERROR_SUCCESS);
  scm::QueryServiceConfigW config;
  config.dwServiceType = scm::SERVICE_FILE_SYSTEM_DRIVER;
  config.lpBinaryPathName = L"System32\\drivers\\" + service + L".sys";
  ASSERT_EQ(scm::CreateService(manager, service, config), ERROR_SUCCESS);

  const std::wstring key_path = L"SYSTEM\\CurrentControlSet\\Services\\" + service;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(SetDwordValue(key, L"Type", 2), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key_path + L"\\Instances", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(SetStringValue(key, L"DefaultInstance", instance), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, key_path + L"\\Instances\\" + instance, 0,
                           KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(SetStringValue(key, L"Altitude", altitude), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace platform::kernel
