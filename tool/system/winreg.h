// Registry helpers of the tool library. Failures throw winapi::last_error with
// the code the registry call returned.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"

namespace winapi {

// Holds one HKEY; closing (also on destruction) calls RegCloseKey unless null.
class scoped_reg_key {
 public:
  scoped_reg_key() = default;
  explicit scoped_reg_key(HKEY key) : key_(key) {}
  ~scoped_reg_key() { close(); }
  scoped_reg_key(scoped_reg_key&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  scoped_reg_key& operator=(scoped_reg_key&& other) noexcept;
  scoped_reg_key(const scoped_reg_key&) = delete;
  scoped_reg_key& operator=(const scoped_reg_key&) = delete;

  HKEY get() const { return key_; }
  operator HKEY() const { return key_; }
  void reset(HKEY key = nullptr);
  void close();

 private:
  HKEY key_ = nullptr;
};

HKEY reg_create_key(HKEY root, std::wstring_view subkey, REGSAM access);
HKEY reg_open_key_checked(HKEY root, std::wstring_view subkey, REGSAM access);
// The value's bytes read as text up to the first NUL, whatever its type; an
// absent value gives found false and the empty text.
std::wstring reg_query_value(HKEY key, std::wstring_view name, bool& found);
std::wstring reg_read_string_value(HKEY key, std::wstring_view name);
bool reg_write_string(HKEY key, std::wstring_view name, std::wstring_view text);
bool reg_key_exists(HKEY root, std::wstring_view subkey);
// Whether the key holds the value, whatever its type and data.
bool reg_value_exists(HKEY key, std::wstring_view name);

// Type-checked reads for callers that depend on the type: a string value
// (REG_SZ or REG_EXPAND_SZ; another type throws ERROR_UNSUPPORTED_TYPE) and a
// REG_DWORD of four bytes (false when absent or of another type or size).
std::wstring reg_query_string(HKEY key, std::wstring_view name, bool& found);
bool reg_query_dword(HKEY key, std::wstring_view name, DWORD& value);
// A number value of any type and at most four bytes, read little-endian into
// zero; nullopt when absent. Longer values raise ERROR_INVALID_PARAMETER,
// other read failures their code.
std::optional<std::uint32_t> reg_query_number(HKEY key, const wchar_t* name);

}  // namespace winapi

namespace winreg {

// The text of registry data as the event tables keep it, by the low 16 bits
// of the type: strings (1, 2, 6) up to their first NUL, in UTF-8; a DWORD (4),
// big-endian DWORD (5) or QWORD (11) of exactly its size in decimal, else
// "<null>"; a multi-string (7) with every piece followed by the two
// characters "\0"; every other type in Base64. Never reads past the data: an
// odd last byte is left out and a missing final NUL is supplied.
std::string value_to_string(const std::vector<std::uint8_t>& data, std::uint32_t type);

// The bytes of a text value_to_string wrote, by the low 16 bits of the type:
// strings as UTF-16LE with one NUL; a DWORD, big-endian DWORD or QWORD from
// its decimal text ("<null>" gives zeros); a multi-string cut at every "\0",
// each piece so ended followed by a NUL (text after the last one dropped),
// then one more NUL; every other type from Base64. A number that does not
// parse throws std::invalid_argument, one too large for its type
// std::out_of_range, a text that is not Base64 std::invalid_argument.
std::vector<std::uint8_t> string_to_value(const std::string& text, std::uint32_t type);

// RegOpenKeyExA (options 0): the opened key, which the caller closes with
// RegCloseKey. A nonzero status throws winapi::last_error with that status.
HKEY open_key(HKEY parent, const std::string& subkey, REGSAM access);

// The five root key names with their predefined keys, ordered by name.
struct root_key_entry {
  const wchar_t* name;
  HKEY key;
};
const std::vector<root_key_entry>& root_key_table();

// The root key a full path begins with and the rest after its backslash. A
// root counts only at the start of the path, followed by "\" or the end, so a
// root name deeper in the path ("...\SOFTWARE\HKEY_CLASSES_ROOT_x") never
// moves the path under another root; such paths and unrooted ones give no key
// and the whole path.
std::pair<HKEY, std::wstring> find_root_key(const std::wstring& path);

// RegEnumKeyExW at `index`: the Windows result; `name` is set only on success.
LONG enum_key_name(HKEY key, DWORD index, std::wstring& name);
// The names of every subkey in index order. ERROR_NO_MORE_ITEMS ends the list;
// another result throws winapi::last_error (line 982).
void enum_subkey_names(HKEY key, std::vector<std::wstring>& names);

// Calls `handler` with the name of every subkey in index order, reading each
// name as it goes. ERROR_NO_MORE_ITEMS ends the walk; another result throws
// winapi::last_error (line 1002).
void for_each_subkey(HKEY key, const std::function<void(const std::wstring&)>& handler);

struct registry_value {
  DWORD type = 0;
  std::wstring name;
  std::vector<std::uint8_t> data;
};
// RegEnumValueW at `index`: the Windows result; `value` is set only on success.
LONG enum_value(HKEY key, DWORD index, registry_value& value);
// Calls `handler` for every value in index order until ERROR_NO_MORE_ITEMS;
// another result throws winapi::last_error (line 1065).
void for_each_value(HKEY key, const std::function<void(const registry_value&)>& handler);

// The value's type and data; the data is followed by two zero bytes beyond
// its size so that it always reads as a terminated text. A failed read
// throws winapi::last_error (line 781); a value too large for the first
// read is read again, and a failure then is line 776.
struct value_data {
  DWORD type = 0;
  std::vector<std::uint8_t> data;  // the value's bytes, then two zero bytes
  std::size_t size = 0;            // the value's own size
};
value_data read_value(HKEY key, std::wstring_view name);
// Whether the value exists; its data read as text up to the first NUL,
// whatever its type.
bool read_string_value(HKEY key, std::wstring_view name, std::wstring& text);

}  // namespace winreg
