// The velta program's message table (categories, levels, event texts, the
// UpdateErrors value map and the notification texts 100-233), by message id.
// The program installs it as its module's table, so FormatMessageW with
// FORMAT_MESSAGE_FROM_HMODULE on "velta.exe" finds its texts.
#pragma once

#include <map>
#include <string>

#include "platform/base/win_types.h"

namespace VELTA::BL {

inline constexpr const wchar_t* kVeltaModuleName = L"velta.exe";

// Every text ends with CR LF, as the message compiler leaves it.
std::map<DWORD, std::wstring> VeltaMessageTable();
// Makes the table the "velta.exe" module's own.
void InstallVeltaMessageTable();

}  // namespace VELTA::BL
