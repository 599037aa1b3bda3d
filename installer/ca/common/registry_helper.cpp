#include "installer/ca/common/registry_helper.h"

#include <algorithm>

#include "installer/ca/common/helpers.h"
#include "installer/ca/common/setup.h"

namespace utility::registry_helper {

namespace reg = platform::registry;

HKEY RegOpenKeyW::Open(HKEY root, const std::wstring& path, REGSAM extra) {
  HKEY key = nullptr;
  const LONG result = reg::RegOpenKeyEx(root, path, 0, extra | reg::KEY_READ, &key);
  if (result == ERROR_SUCCESS) return key;
  if (result == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return nullptr;
  throw setup::Exception(setup::CodeFromResult(static_cast<DWORD>(result)),
                         L"Failed to open key [" + path + L"]. " +
                             setup::GetSystemErrorText(static_cast<DWORD>(result)));
}

HKEY RegCreateKeyW::Open(HKEY root, const std::wstring& path, REGSAM extra) {
  HKEY key = nullptr;
  const LONG result =
      reg::RegCreateKeyEx(root, path, reg::REG_OPTION_NON_VOLATILE, extra | reg::KEY_WRITE, &key);
  if (result != ERROR_SUCCESS)
    throw setup::Exception(setup::CodeFromResult(static_cast<DWORD>(result)),
                           L"Failed to create key [" + path + L"]. " +
                               setup::GetSystemErrorText(static_cast<DWORD>(result)));
  return key;
}

std::unique_ptr<IRegKeyAccess> MakeKeyAccess(int mode) {
  if (mode == 0) return std::make_unique<RegOpenKeyW>();
  if (mode == 1) return std::make_unique<RegCreateKeyW>();
  throw setup::Exception(setup::kInvalidDataCode,
                         L"Unknown key access mode" + ntos(static_cast<std::int32_t>(mode)));
}

KeyInfoResult KeyInfo(HKEY root, const std::wstring& path, bool view64) {
  KeyInfoResult info;
  HKEY key = nullptr;
  info.result = reg::RegOpenKeyEx(
      root, path, 0, reg::KEY_READ | (view64 ? reg::KEY_WOW64_64KEY : reg::KEY_WOW64_32KEY), &key);
  if (info.result != ERROR_SUCCESS) return info;
  reg::RegKeyInfo raw;
  info.result = reg::RegQueryInfoKey(key, &raw);
  if (info.result == ERROR_SUCCESS) {
    info.max_name_length_plus_one = std::max(raw.max_subkey_length, raw.max_value_name_length) + 1;
    info.max_value_data = raw.max_value_length;
    info.subkeys = raw.subkeys;
    info.values = raw.values;
  }
  reg::RegCloseKey(key);
  return info;
}

std::vector<std::wstring> ReadStrings(HKEY root, const std::wstring& path, const std::wstring& name,
                                      bool view64) {
  HKEY key = nullptr;
  if (reg::RegOpenKeyEx(root, path, 0,
                        reg::KEY_READ | (view64 ? reg::KEY_WOW64_64KEY : reg::KEY_WOW64_32KEY),
                        &key) != ERROR_SUCCESS)
    return {};
  std::vector<std::wstring> texts;
  DWORD type = 0;
  DWORD size = 0;
  if (reg::RegQueryValueEx(key, name, &type, nullptr, &size) == ERROR_SUCCESS && size != 0 &&
      type != 0) {
    if (type == reg::REG_SZ || type == reg::REG_EXPAND_SZ) size += 1;
    if (type == reg::REG_MULTI_SZ) size += 2;
    // Twice the bytes, zeroed: room for every missing terminator.
    std::vector<BYTE> buffer(static_cast<std::size_t>(size) * 2, 0);
    DWORD read = size;
    if (reg::RegQueryValueEx(key, name, &type, buffer.data(), &read) == ERROR_SUCCESS) {
      const std::size_t chars = buffer.size() / sizeof(wchar_t);
      std::vector<wchar_t> wide(chars + 1, L'\0');
      for (std::size_t i = 0; i < chars; ++i)
        wide[i] = static_cast<wchar_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
      if (type == reg::REG_MULTI_SZ) {
        std::size_t at = 0;
        while (at < chars && wide[at] != L'\0') {
          std::wstring text(&wide[at]);
          at += text.size() + 1;
          texts.push_back(std::move(text));
        }
      } else {
        texts.emplace_back(wide.data());
      }
    }
  }
  reg::RegCloseKey(key);
  return texts;
}

}  // namespace utility::registry_helper
