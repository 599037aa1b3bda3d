// The patches the Windows Installer has applied to the product, as the
// aggregated status reports them in ProductInfo "InstalledPatches".
#pragma once

#include <string_view>

#include "settings/status/product_status.h"

namespace VELTA::Settings {

// The product code the installer knows the agent by.
inline constexpr const wchar_t* kProductCode = L"{63422A3E-731B-442F-BE44-90F905036A64}";

// One record per applied patch, in the installer's order, with state 2
// (installed), the display name, the information link and the install date
// (the installer's YYYYMMDD text as a number). The status is informational:
// when the installer cannot answer, the failure is logged on the channel "bl"
// ("Unable to query installed patches: ") and the list is empty.
RecordList<Nelmor> QueryInstalledPatches(std::wstring_view product_code = kProductCode);

}  // namespace VELTA::Settings
