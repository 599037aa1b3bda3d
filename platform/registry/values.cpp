// Typed value helpers of the registry substitute.
#include <cstring>

#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace platform::registry {

namespace {

// The typed queries below all read through here, so they check type and length on one complete
// copy. Up to four rounds of size query and read are made; an error other than ERROR_MORE_DATA
// ends the loop at once.
LONG ReadRaw(HKEY key, std::wstring_view name, DWORD* type, std::vector<BYTE>* data) {
  // Size first, then the data; a value that grew in between is read again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    if (LONG e = RegQueryValueEx(key, name, type, nullptr, &size)) return e;
    data->assign(size, 0);
    LONG e = RegQueryValueEx(key, name, type, data->data(), &size);
    if (e == ERROR_MORE_DATA) continue;
    if (e) return e;
    // The value may have shrunk since the size query; this drops the zero tail left by assign.
    data->resize(size);
    return ERROR_SUCCESS;
  }
  return ERROR_MORE_DATA;
}

}  // namespace

LONG QueryStringValue(HKEY key, std::wstring_view name, std::wstring* text) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (LONG e = ReadRaw(key, name, &type, &data)) return e;
  // The type is checked before decoding, so a mismatch leaves *text as it was. REG_EXPAND_SZ text
  // is returned without expanding its variables.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
  *text = Utf16LeDecode(data, true);
  return ERROR_SUCCESS;
}

LONG QueryMultiStringValue(HKEY key, std::wstring_view name, std::vector<std::wstring>* texts) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (LONG e = ReadRaw(key, name, &type, &data)) return e;
  if (type != REG_MULTI_SZ) return ERROR_UNSUPPORTED_TYPE;
  texts->clear();
  const std::wstring all = Utf16LeDecode(data, false);
  std::size_t i = 0;
  while (i < all.size()) {
    std::size_t end = all.find(L'\0', i);
    // A last string without its null is still taken, up to the end of the data.
    if (end == std::wstring::npos) end = all.size();
    if (end == i) break;  // the empty string that ends the list
    texts->push_back(all.substr(i, end - i));
    // Steps over the null. For "a\0bc\0\0", i goes 0, 2, 5, giving "a" and "bc"; at 5 the null is
    // found at once and the loop ends.
    i = end + 1;
  }
  return ERROR_SUCCESS;
}

LONG QueryDwordValue(HKEY key, std::wstring_view name, DWORD* value) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (LONG e = ReadRaw(key, name, &type, &data)) return e;
  if (type != REG_DWORD) return ERROR_UNSUPPORTED_TYPE;
  // The four reads below need exactly this length. They take the low byte first: 78 56 34 12 gives
  // 0x12345678.
  if (data.size() != 4) return ERROR_INVALID_DATA;
  *value = static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 |
           static_cast<DWORD>(data[2]) << 16 | static_cast<DWORD>(data[3]) << 24;
  return ERROR_SUCCESS;
}

LONG QueryQwordValue(HKEY key, std::wstring_view name, std::uint64_t* value) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (LONG e = ReadRaw(key, name, &type, &data)) return e;
  if (type != REG_QWORD) return ERROR_UNSUPPORTED_TYPE;
  if (data.size() != 8) return ERROR_INVALID_DATA;
  *value = 0;
  // Runs from the highest byte down, so data[0] ends lowest: 01 02 followed by zeros gives 0x0201.
  for (int i = 7; i >= 0; --i) *value = (*value << 8) | data[static_cast<std::size_t>(i)];
  return ERROR_SUCCESS;
}

LONG QueryBinaryValue(HKEY key, std::wstring_view name, std::vector<BYTE>* data, DWORD* type) {
  DWORD stored = 0;
  // Reads straight into the caller's vector, which may therefore change even when an error is
  // returned; *type is set only on success.
  if (LONG e = ReadRaw(key, name, &stored, data)) return e;
  if (type) *type = stored;
  return ERROR_SUCCESS;
}

LONG SetStringValue(HKEY key, std::wstring_view name, std::wstring_view text, DWORD type) {
  const auto bytes = Utf16LeEncode(text, true);
  return RegSetValueEx(key, name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

// An empty string among the texts would end the list early when read back: {"a", "", "b"} comes
// back as "a" alone.
LONG SetMultiStringValue(HKEY key, std::wstring_view name, const std::vector<std::wstring>& texts) {
  std::vector<BYTE> bytes;
  for (const auto& t : texts) {
    const auto part = Utf16LeEncode(t, true);
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  // These two bytes are one UTF-16 null, the list's end; an empty list is stored as just them.
  bytes.push_back(0);
  bytes.push_back(0);
  return RegSetValueEx(key, name, REG_MULTI_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LONG SetDwordValue(HKEY key, std::wstring_view name, DWORD value) {
  // Shifts fix the order as low byte first, whatever the host's own, matching QueryDwordValue.
  const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                         static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  return RegSetValueEx(key, name, REG_DWORD, bytes, 4);
}

LONG SetQwordValue(HKEY key, std::wstring_view name, std::uint64_t value) {
  BYTE bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
  return RegSetValueEx(key, name, REG_QWORD, bytes, 8);
}

// Size is not checked against type: three bytes stored as REG_DWORD make QueryDwordValue return
// ERROR_INVALID_DATA.
LONG SetBinaryValue(HKEY key, std::wstring_view name, const std::vector<BYTE>& data, DWORD type) {
  return RegSetValueEx(key, name, type, data.data(), static_cast<DWORD>(data.size()));
}

}  // namespace platform::registry
