#include "tool/system/winreg.h"

#include <stdexcept>
#include <vector>

#include "platform/base/text.h"
#include "platform/crypto/string_encoding.h"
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

namespace winreg {

namespace {

constexpr std::uint32_t kRegSz = 1, kRegExpandSz = 2, kRegDword = 4, kRegDwordBigEndian = 5,
                        kRegLink = 6, kRegMultiSz = 7, kRegQword = 11;

std::string Decimal(std::uint64_t value) {
  return std::to_string(value);
}

// Standard Base64 with padding, on one line.
std::string Base64(const std::vector<std::uint8_t>& data) {
  namespace crypto = platform::crypto;
  if (data.empty()) return std::string();
  const DWORD flags = crypto::CRYPT_STRING_BASE64 | crypto::CRYPT_STRING_NOCRLF;
  DWORD length = 0;
  crypto::CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()), flags, nullptr,
                               &length);
  std::string text(length, '\0');
  if (length == 0 || !crypto::CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()),
                                                   flags, text.data(), &length)) {
    return std::string();
  }
  text.resize(length);
  return text;
}

}  // namespace

std::string value_to_string(const std::vector<std::uint8_t>& data, std::uint32_t type) {
  const std::uint8_t* bytes = data.data();
  const std::size_t size = data.size();
  switch (type & 0xFFFF) {
    case kRegSz:
    case kRegExpandSz:
    case kRegLink:
      // Up to the first NUL unit, or to the end of the data when there is none.
      if (size < 2) return std::string();
      return platform::WideToUtf8(platform::Utf16LeDecode(bytes, size, true));
    case kRegDword:
      if (size != 4) return "<null>";
      return Decimal(static_cast<std::uint32_t>(bytes[0]) | (bytes[1] << 8) | (bytes[2] << 16) |
                     (static_cast<std::uint32_t>(bytes[3]) << 24));
    case kRegDwordBigEndian:
      if (size != 4) return "<null>";
      return Decimal((static_cast<std::uint32_t>(bytes[0]) << 24) | (bytes[1] << 16) |
                     (bytes[2] << 8) | static_cast<std::uint32_t>(bytes[3]));
    case kRegQword: {
      if (size != 8) return "<null>";
      std::uint64_t value = 0;
      for (std::size_t i = 8; i-- > 0;) value = (value << 8) | bytes[i];
      return Decimal(value);
    }
    case kRegMultiSz: {
      if (size == 0) return std::string();
      // Split as a line reader splits at a delimiter: every NUL ends a piece
      // (which may be empty); what follows the last NUL is a last piece.
      const std::wstring text = platform::Utf16LeDecode(bytes, size, false);
      std::wstring out;
      std::size_t begin = 0;
      while (begin < text.size()) {
        std::size_t end = text.find(L'\0', begin);
        if (end == std::wstring::npos) end = text.size();
        out.append(text, begin, end - begin);
        out += L"\\0";
        begin = end + 1;
      }
      return platform::WideToUtf8(out);
    }
    default:
      return Base64(data);
  }
}

namespace {

void AppendUtf16Le(std::vector<std::uint8_t>& out, std::wstring_view text) {
  const std::vector<std::uint8_t> bytes = platform::Utf16LeEncode(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// std::stoul as the 32-bit platform reads it: a value above 32 bits is out
// of range there.
std::uint32_t ParseDword(const std::string& text) {
  const unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) throw std::out_of_range("invalid stoul argument");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<std::uint8_t> string_to_value(const std::string& text, std::uint32_t type) {
  std::vector<std::uint8_t> out;
  switch (type & 0xFFFF) {
    case kRegSz:
    case kRegExpandSz:
    case kRegLink:
      AppendUtf16Le(out, platform::Utf8ToWide(text));
      AppendLittleEndian(out, 0, 2);
      return out;
    case kRegDword:
      AppendLittleEndian(out, text == "<null>" ? 0 : ParseDword(text), 4);
      return out;
    case kRegDwordBigEndian: {
      const std::uint32_t value = text == "<null>" ? 0 : ParseDword(text);
      for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
      return out;
    }
    case kRegQword:
      AppendLittleEndian(out, text == "<null>" ? 0 : std::stoull(text), 8);
      return out;
    case kRegMultiSz: {
      const std::wstring wide = platform::Utf8ToWide(text);
      std::size_t begin = 0;
      for (std::size_t end; (end = wide.find(L"\\0", begin)) != std::wstring::npos;
           begin = end + 2) {
        AppendUtf16Le(out, std::wstring_view(wide).substr(begin, end - begin));
        AppendLittleEndian(out, 0, 2);
      }
      AppendLittleEndian(out, 0, 2);
      return out;
    }
    default: {
      if (text.empty()) return out;
      namespace crypto = platform::crypto;
      DWORD size = 0;
      if (!crypto::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()),
                                        crypto::CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                                        nullptr)) {
        throw std::invalid_argument("invalid Base64 text");
      }
      out.resize(size);
      if (!crypto::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()),
                                        crypto::CRYPT_STRING_BASE64, out.data(), &size, nullptr,
                                        nullptr)) {
        throw std::invalid_argument("invalid Base64 text");
      }
      out.resize(size);
      return out;
    }
  }
}

HKEY open_key(HKEY parent, const std::string& subkey, REGSAM access) {
  HKEY key = nullptr;
  if (LONG status = platform::registry::RegOpenKeyExA(parent, subkey, 0, access, &key))
    throw winapi::last_error(static_cast<DWORD>(status), 752, winapi::kWinregSource);
  return key;
}

const std::vector<root_key_entry>& root_key_table() {
  static const std::vector<root_key_entry> table = {
      {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
      {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {L"HKEY_USERS", HKEY_USERS},
  };
  return table;
}

std::pair<HKEY, std::wstring> find_root_key(const std::wstring& path) {
  for (const auto& entry : root_key_table()) {
    const std::wstring_view name(entry.name);
    if (path.compare(0, name.size(), name) != 0) continue;
    if (path.size() == name.size()) return {entry.key, std::wstring()};
    if (path[name.size()] == L'\\') return {entry.key, path.substr(name.size() + 1)};
  }
  return {nullptr, path};
}

LONG enum_key_name(HKEY key, DWORD index, std::wstring& name) {
  // The substitute hands the whole name back, so the growing name buffer of
  // RegEnumKeyExW is not needed here.
  std::wstring found;
  const LONG e = platform::registry::RegEnumKeyEx(key, index, &found);
  if (e == ERROR_SUCCESS) name = std::move(found);
  return e;
}

void enum_subkey_names(HKEY key, std::vector<std::wstring>& names) {
  names.clear();
  for (DWORD index = 0;; ++index) {
    std::wstring name;
    const LONG e = enum_key_name(key, index, name);
    if (e == ERROR_NO_MORE_ITEMS) return;
    if (e != ERROR_SUCCESS)
      throw winapi::last_error(static_cast<DWORD>(e), 982, "tool/system/winreg");
    names.push_back(std::move(name));
  }
}

void for_each_subkey(HKEY key, const std::function<void(const std::wstring&)>& handler) {
  for (DWORD index = 0;; ++index) {
    std::wstring name;
    const LONG e = enum_key_name(key, index, name);
    if (e == ERROR_NO_MORE_ITEMS) return;
    if (e != ERROR_SUCCESS)
      throw winapi::last_error(static_cast<DWORD>(e), 1002, "tool/system/winreg");
    handler(name);
  }
}

LONG enum_value(HKEY key, DWORD index, registry_value& value) {
  // As with subkey names, the substitute hands whole names and data back.
  registry_value found;
  const LONG e =
      platform::registry::RegEnumValue(key, index, &found.name, &found.type, &found.data);
  if (e == ERROR_SUCCESS) value = std::move(found);
  return e;
}

void for_each_value(HKEY key, const std::function<void(const registry_value&)>& handler) {
  for (DWORD index = 0;; ++index) {
    registry_value value;
    const LONG e = enum_value(key, index, value);
    if (e == ERROR_NO_MORE_ITEMS) return;
    if (e != ERROR_SUCCESS)
      throw winapi::last_error(static_cast<DWORD>(e), 1065, "tool/system/winreg");
    handler(value);
  }
}

value_data read_value(HKEY key, std::wstring_view name) {
  // Most values fit a small buffer: the read then gives the data and its size
  // at once. A larger value answers with its size and is read again whole.
  constexpr DWORD kFirstRead = 1024;
  value_data value;
  value.data.resize(static_cast<std::size_t>(kFirstRead) + 2);
  DWORD size = kFirstRead;
  LONG e = platform::registry::RegQueryValueEx(key, name, &value.type, value.data.data(), &size);
  if (e == ERROR_MORE_DATA) {
    value.data.assign(static_cast<std::size_t>(size) + 2, 0);
    e = platform::registry::RegQueryValueEx(key, name, &value.type, value.data.data(), &size);
    if (e != ERROR_SUCCESS)
      throw winapi::last_error(static_cast<DWORD>(e), 776, "tool/system/winreg");
  } else if (e != ERROR_SUCCESS) {
    throw winapi::last_error(static_cast<DWORD>(e), 781, "tool/system/winreg");
  }
  value.size = size;
  value.data.resize(static_cast<std::size_t>(size) + 2);
  value.data[size] = 0;
  value.data[size + 1] = 0;
  return value;
}

bool read_string_value(HKEY key, std::wstring_view name, std::wstring& text) {
  bool found = false;
  text = winapi::reg_query_value(key, name, found);
  return found;
}

}  // namespace winreg
