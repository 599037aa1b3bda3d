#include "tool/system/winreg.h"

#include <vector>

#include "platform/base/text.h"
#include "tool/system/error.h"

namespace winapi {

namespace {
constexpr const char* kWinregSource = "tool/system/winreg";
namespace reg = platform::registry;
}  // namespace

scoped_reg_key& scoped_reg_key::operator=(scoped_reg_key&& other) noexcept {
  if (this != &other) {
    reset(other.key_);
    other.key_ = nullptr;
  }
  return *this;
}

void scoped_reg_key::reset(HKEY key) {
  close();
  key_ = key;
}

void scoped_reg_key::close() {
  if (key_) reg::RegCloseKey(key_);
  key_ = nullptr;
}

HKEY reg_create_key(HKEY root, std::wstring_view subkey, REGSAM access) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (LONG e = reg::RegCreateKeyEx(root, subkey, reg::REG_OPTION_NON_VOLATILE, access, &key,
                                   &disposition)) {
    throw last_error(static_cast<DWORD>(e), 924, kWinregSource);
  }
  return key;
}

HKEY reg_open_key_checked(HKEY root, std::wstring_view subkey, REGSAM access) {
  HKEY key = nullptr;
  if (LONG e = reg::RegOpenKeyEx(root, subkey, 0, access, &key))
    throw last_error(static_cast<DWORD>(e), 752, kWinregSource);
  return key;
}

std::wstring reg_query_value(HKEY key, std::wstring_view name, bool& found) {
  DWORD size = 0;
  if (reg::RegQueryValueEx(key, name, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    found = false;
    return std::wstring();
  }
  // size / 2 + 1 wide characters, zeroed, so the text always ends.
  std::vector<BYTE> buffer((size / 2 + 1) * 2, 0);
  DWORD capacity = size;
  if (LONG e = reg::RegQueryValueEx(key, name, nullptr, buffer.data(), &capacity)) {
    throw last_error(static_cast<DWORD>(e), 494, kWinregSource);
  }
  found = true;
  return platform::Utf16LeDecode(buffer, true);
}

bool reg_value_exists(HKEY key, std::wstring_view name) {
  DWORD size = 0;
  return reg::RegQueryValueEx(key, name, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

std::wstring reg_read_string_value(HKEY key, std::wstring_view name) {
  bool found = false;
  return reg_query_value(key, name, found);
}

bool reg_write_string(HKEY key, std::wstring_view name, std::wstring_view text) {
  const auto bytes = platform::Utf16LeEncode(text, true);
  return reg::RegSetValueEx(key, name, reg::REG_SZ, bytes.data(),
                            static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

bool reg_key_exists(HKEY root, std::wstring_view subkey) {
  HKEY key = nullptr;
  if (reg::RegOpenKeyEx(root, subkey, 0, reg::KEY_READ, &key) != ERROR_SUCCESS) return false;
  reg::RegCloseKey(key);
  return true;
}

std::wstring reg_query_string(HKEY key, std::wstring_view name, bool& found) {
  std::wstring text;
  const LONG e = reg::QueryStringValue(key, name, &text);
  found = e == ERROR_SUCCESS;
  if (e == ERROR_FILE_NOT_FOUND) return std::wstring();
  if (e != ERROR_SUCCESS) throw last_error(static_cast<DWORD>(e), 494, kWinregSource);
  return text;
}

bool reg_query_dword(HKEY key, std::wstring_view name, DWORD& value) {
  return reg::QueryDwordValue(key, name, &value) == ERROR_SUCCESS;
}

std::optional<std::uint32_t> reg_query_number(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  LONG rc = reg::RegQueryValueEx(key, name, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) throw last_error(static_cast<DWORD>(rc), __LINE__, __FILE__);
  if (size > 4) throw last_error(ERROR_INVALID_PARAMETER, __LINE__, __FILE__);
  BYTE data[4] = {};
  rc = reg::RegQueryValueEx(key, name, &type, data, &size);
  if (rc != ERROR_SUCCESS) throw last_error(static_cast<DWORD>(rc), __LINE__, __FILE__);
  return static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
         (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
}

}  // namespace winapi
