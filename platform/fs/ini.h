// GetPrivateProfileStringW and WritePrivateProfileStringW over INI files on the host-root drives:
// ANSI text (the configured code page) or UTF-16LE with its byte-order mark; sections and keys
// found without regard to case, the first of equal names winning;
// ';' starts a comment line. A line longer than 64 KiB is skipped whole, and a
// file is read up to 16 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::fs {

// With a section and a key: the key's value, white space around it and one
// pair of matching quotes removed, else the default (null: empty) without its
// trailing blanks. With a null key: the section's key names; with a null
// section: the section names; each name ended by a NUL and the list by another.
// Answers the characters copied without the terminator; a value cut to fit
// answers size - 1, a cut list size - 2 (its last name cut and two NULs after
// it). A file name without a folder lies in C:\Windows. A missing file gives
// the default with ERROR_FILE_NOT_FOUND as last error.
DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key,
                               const wchar_t* default_value, wchar_t* buffer, DWORD size,
                               const wchar_t* file_name);

// GetPrivateProfileSectionW: the section's lines ("key=value", or the line
// as written when it has no '='), each ended by a NUL and the list by
// another; comments and blank lines are left out. A list that does not fit
// is cut and answers size - 2. A missing file or section gives an empty list.
DWORD GetPrivateProfileSectionW(const wchar_t* section, wchar_t* buffer, DWORD size,
                                const wchar_t* file_name);

// Writes one key: an existing key (found without regard to case) has its
// line rewritten in place as "key=value"; a new key goes after the last
// entry of its section; a new section is added at the end as "[section]".
// A null value removes the key, a null key the whole section. Lines end in
// CR LF; a new file is written in the ANSI code page, an existing UTF-16LE
// file keeps its form. Values are written as given: a line break in one
// starts a new line. A file name without a folder lies in C:\Windows.
// False with the error of the write (or ERROR_INVALID_PARAMETER for a null
// section or file name).
bool WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* file_name);

namespace detail {
struct IniEntry {
  std::wstring key;
  std::wstring value;
};
struct IniSection {
  std::wstring name;
  std::vector<IniEntry> entries;
};
// The sections of INI bytes in file order (entries before any section header
// belong to no section and are dropped).
std::vector<IniSection> ParseIni(const std::uint8_t* data, std::size_t size);
}  // namespace detail

}  // namespace platform::fs
