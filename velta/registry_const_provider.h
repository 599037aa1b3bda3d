// The product environment: install-time facts and feature switches that the
// installer and administrators leave under HKLM\SOFTWARE\LumetricaLab\VELTA\4.0
// (Install and Environment), and machine facts several features need. Every
// read opens the key, reads one value and closes it; nothing is cached. No
// accessor lets a failure out: each logs and answers its fixed default.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"
#include "platform/registry/registry.h"
#include "settings/status/product_status.h"

namespace VELTA {

class RegistryConstProvider {
 public:
  static const wchar_t* InstallConfigKeyPath();  // SOFTWARE\LumetricaLab\VELTA\4.0\Install
  static const wchar_t* EnvironmentKeyPath();    // SOFTWARE\LumetricaLab\VELTA\4.0\Environment

  // 100-ns units since 1970: Environment\BasesUpdateTime, or the install
  // time when it is absent or 0.
  static std::uint64_t GetBasesUpdateTime();
  static void SetBasesUpdateTime(std::uint64_t time);
  static bool IsRetrospectiveIocScanEnabled();
  // Only the value's presence counts.
  static bool GetServerProfile();
  static bool IsSvmUpdateMode();
  static bool IsUniqueSensorIdEnabled();
  static bool IsKillChainEnabled();
  // EventsExpirationTimeout in days: 7 when the key or the value is missing
  // or the value is 0.
  static std::uint32_t GetEventsExpirationTimeout();
  static std::uint32_t GetMdrNetworkConnectionEventsLimit();  // 1000 by default
  static std::uint32_t GetMdrWelEventsLimit();                // 500 by default
  static bool IsUdpTransferTelemetryDisabled();
  // A value of the Environment key: nullopt when the key or the value is
  // absent. Numbers are of at most four bytes (longer ones raise error 87);
  // other read failures raise too.
  static std::optional<std::uint32_t> ReadEnvironmentNumber(const wchar_t* name);
  static std::optional<std::wstring> ReadEnvironmentText(const wchar_t* name);

  static std::wstring GetApplicationVersion();
  static std::wstring GetDecoratedProductVersion();  // the built-in version by default
  static std::int64_t GetInstallTime();              // seconds since 1970
  static GUID GetInstallId();                        // the zero GUID by default
  static std::uint32_t GetInstallLcid();
  static std::wstring GetInstallPlatformType();
};

bool IsOwnTelemetryEnabled();

// The built-in product version "3.12.1.399".
std::wstring GetProductVersion();
// The installed application version when it is a later version than the
// built-in one, else the built-in one.
std::wstring GetProductVersionW();
// Whether version text a is a later version than b, part by part as numbers;
// false when either is not a version.
bool IsLaterVersion(const std::wstring& a, const std::wstring& b);

// Windows' machine GUID; empty when the value is missing, the zero GUID when
// the key cannot be opened.
std::wstring GetMachineGuid();
std::wstring GetMachineGuidString();

// The applied patches of the product package; empty when the installer
// cannot answer.
Settings::RecordList<Settings::Nelmor> GetInstalledPatches();

namespace util {
// The first IPv4 address of the local machine, or empty.
std::wstring GetLocalIpv4Address();
}  // namespace util

}  // namespace VELTA

namespace network {
// The first IPv4 address the name resolves to, or empty. A busy resolver
// (WSATRY_AGAIN) is asked three more times, 300, 450 and 900 ms apart.
std::wstring resolve_first_ipv4_address(const std::wstring& host);
}  // namespace network

namespace winapi {
// A number value read as two facts: present, and non-zero.
std::pair<bool, bool> read_dword_flag(HKEY key, const std::wstring& name);
}  // namespace winapi
