#include "platform/registry/machine_guid.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/registry/registry.h"

namespace platform::registry {

std::wstring MachineGuidFromMachineId(std::string_view machine_id) {
  while (!machine_id.empty() && (machine_id.back() == '\n' || machine_id.back() == '\r'))
    machine_id.remove_suffix(1);
  if (machine_id.size() != 32) return std::wstring();
  std::wstring out;
  for (std::size_t i = 0; i < machine_id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(machine_id[i]);
    if (!std::isxdigit(c)) return std::wstring();
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back(L'-');
    out.push_back(static_cast<wchar_t>(std::tolower(c)));
  }
  return out;
}

LONG SeedMachineGuid(const std::filesystem::path& machine_id_file) {
  std::ifstream in(machine_id_file);
  if (!in) return ERROR_FILE_NOT_FOUND;
  std::stringstream text;
  text << in.rdbuf();
  const std::wstring guid = MachineGuidFromMachineId(text.str());
  if (guid.empty()) return ERROR_INVALID_DATA;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS) return rc;
  std::wstring present;
  if (QueryStringValue(key, L"MachineGuid", &present) != ERROR_SUCCESS)
    rc = SetStringValue(key, L"MachineGuid", guid);
  RegCloseKey(key);
  return rc;
}

}  // namespace platform::registry
