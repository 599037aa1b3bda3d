// The texts of the connector's resource library. It holds the display names of
// the product's components that the application properties list (3000-3003).
#include "connector/veltares_messages.h"

#include "platform/module/module.h"

namespace VELTA::CVN {
namespace {

struct ResourceText {
  DWORD id;
  const wchar_t* text;
};

constexpr ResourceText kComponentNames[] = {
    {3000, L"Lumetrica Sandbox integration"},
    {3001, L"Lumetrica EDR integration"},
    {3002, L"Kill chain and telemetry collection"},
    {3003, L"Managed detection and response"},
};

}  // namespace

std::map<DWORD, std::wstring> VeltaresMessageTable() {
  std::map<DWORD, std::wstring> table;
  for (const auto& m : kComponentNames) table[m.id] = std::wstring(m.text) + L"\r\n";
  return table;
}

void InstallVeltaresMessageTable() {
  platform::RegisterMessageTable(kResourceModuleName, VeltaresMessageTable());
}

}  // namespace VELTA::CVN
