// A registry value's type and bytes come from any writer: every text form of
// the registry item must be made from the bytes present and nothing beyond.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tool/system_audit/ioc/terms/registry_item.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  system_audit::registry_key_info info;
  // The first byte picks the type, signed so that -1 (REG_HUMAN) is reached.
  info.type = static_cast<std::int8_t>(data[0]);
  info.data.assign(data + 1, data + size);
  info.path = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Fuzz";
  info.value_name = L"v";
  const system_audit::ioc::terms::registry_item item(info);
  const auto text = std::get<std::wstring>(item.attribute(L"RegistryItem/Text"));
  // Text forms by type: none is longer than the hexadecimal of the bytes.
  if (text.size() > 2 * info.data.size() + 20) __builtin_trap();
  item.attribute(L"RegistryItem/Value");
  item.attribute(L"RegistryItem/Type");
  return 0;
}
