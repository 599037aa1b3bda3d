// What the product's installation package leaves on a machine, laid into a
// host root by `hostctl init` (and `hostctl install-product` for a root
// prepared before): the product's three services registered with the service
// manager, its Install registry record, its data folder with the default
// rule documents and their schemas, and the product known to the installer.
// A root has no installer host program to run the package itself, so the
// step writes those results directly, as the package's tables and custom
// actions would.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace platform::hostctl {

// The product code and version the package installs.
inline constexpr std::wstring_view kProductCode = L"{63422A3E-731B-442F-BE44-90F905036A64}";
inline constexpr std::wstring_view kProductVersion = L"3.12.1.399";
// The service's data folder (VELTAAPPDATA) and where the rule documents live.
inline constexpr std::wstring_view kProductDataFolder =
    L"C:\\ProgramData\\Lumetrica Lab\\Ostrel Agent\\4.0";

// Each part keeps what a root already has (an installation id, a service, a
// rule document a user changed), as a repair of the product does.
DWORD RegisterProductServices();
DWORD WriteInstallRecord();
DWORD WriteDefaultDataFiles();
DWORD RecordInstalledProduct();

// All four in that order; the first failure's code.
DWORD InstallProduct();

}  // namespace platform::hostctl
