// Test support: "dorran" installed as the product installs it, share-process
// in svchost.exe (a link to our host) with its library as
// Parameters\ServiceDll, and its trace into a folder of drive C:.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/service_store.h"

namespace VELTA::testing {

// The trace of the host's programs, every channel at debug level, into the
// folder (a Windows path ending in "\").
inline void SetTraceConfiguration(const std::wstring& folder) {
  using namespace platform::registry;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Trace", 0,
                           KEY_ALL_ACCESS, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetStringValue(
                key, L"Configuration",
                L"logging=on;layout=basic;sub-system=*;sink=folder(" + folder + L");level=debug"),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Installs the service with its trace in C:\Trace (made here: the sink
// writes into existing folders only).
inline void InstallDorran(const std::filesystem::path& drive_c, platform::scm::ScManager& manager,
                          platform::scm::ScService& service) {
  namespace scm = platform::scm;
  scm::QueryServiceConfigW config;
  config.dwServiceType = scm::SERVICE_WIN32_SHARE_PROCESS;
  config.lpBinaryPathName = L"%SystemRoot%\\System32\\svchost.exe -k dorran";
  // A root laid by hostctl has the product's services already: the test's
  // registration replaces the installed one.
  ASSERT_EQ(scm::CreateService(manager, L"dorran", config, /*replace=*/true), ERROR_SUCCESS);
  ASSERT_EQ(scm::OpenService(manager, L"dorran", scm::SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
  const auto folder = drive_c / "Program Files" / "Velta";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(DORRAN_DLL_PATH, folder / "dorran.dll",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(scm::detail::SetServiceText(L"dorran", L"Parameters\\ServiceDll",
                                        L"%SystemDrive%\\Program Files\\Velta\\dorran.dll"),
            ERROR_SUCCESS);
  std::filesystem::create_directories(drive_c / "Windows" / "System32");
  if (!std::filesystem::exists(drive_c / "Windows" / "System32" / "svchost.exe"))
    std::filesystem::create_symlink(SVCHOST_PATH, drive_c / "Windows" / "System32" / "svchost.exe");
  std::filesystem::create_directories(drive_c / "Trace");
  SetTraceConfiguration(L"C:\\Trace\\");
}

}  // namespace VELTA::testing
