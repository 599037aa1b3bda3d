// What the product's installation package leaves on a machine, laid into a
// host root by `hostctl init` (and `hostctl install-product` for a root
// prepared before): the product's three services registered with the service
// manager, its Install registry record, its data folder with the default
// rule documents and their schemas, and the product known to the installer.
// Where the tree has built the package and the installer host, the step
// runs the package's installation; otherwise it writes those results
// directly, as the package's tables and custom actions would.
#pragma once

#include <optional>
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

// The product's package installed by the installer host, both found beside
// the programs (velta-msiexec and velta-package/velta.msi of
// build/<preset>/bin): the root then holds the installed programs as copies,
// and the Uninstall entry, the Environment key and the cached package of a
// real installation. Nothing when either is missing; else the installer's
// result.
std::optional<DWORD> InstallFromPackage();

// With `from_package`, the package through the installer host when the tree
// has built it; else (or without it) the four parts above in that order. The
// first failure's code. The package copies the programs into the root (in a
// sanitized build some hundreds of megabytes a root), so the roots of tests,
// which run the programs of the build, are laid without it unless asked.
DWORD InstallProduct(bool from_package);

}  // namespace platform::hostctl
