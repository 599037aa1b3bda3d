// The connector's resource library "veltares.dll": the localized texts the
// connector loads by message id. A Windows installation carries it as a
// message-table resource in each language folder beside the connector; here
// the plug-in installs the table as the module's own when it is loaded, and
// the module substitute finds it by that name whatever folder is asked for.
#pragma once

#include <map>
#include <string>

#include "platform/base/win_types.h"

namespace VELTA::CVN {

inline constexpr const wchar_t* kResourceModuleName = L"veltares.dll";

// Every text ends with CR LF, as the message compiler leaves it.
std::map<DWORD, std::wstring> VeltaresMessageTable();
// Makes the table the "veltares.dll" module's own.
void InstallVeltaresMessageTable();

}  // namespace VELTA::CVN
