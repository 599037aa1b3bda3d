// Path parts and wildcard patterns of the tasks, the indicator terms and the
// rule documents. The patterns come from task settings and rule documents, so
// matching is linear in practice and never recurses, whatever the pattern.
#pragma once

#include <string>
#include <string_view>

namespace tool {

// '\' and '/'.
bool is_path_separator(wchar_t c);

// Splits `path` into the drive (before the first ':'), the directory (after it,
// up to and including the last separator), the name (up to the last '.' after
// the directory) and the extension (after that '.'). Parts not asked for are
// skipped; every part is kept whole, whatever its length.
void split_path(std::wstring_view path, std::wstring* drive, std::wstring* directory,
                std::wstring* name, std::wstring* extension);

// True when the whole `text` matches `pattern`: '*' any run of characters (also
// none), '?' exactly one, other characters equal (upper-cased both when not
// case-sensitive).
bool wildcard_match(std::wstring_view pattern, std::wstring_view text, bool case_sensitive);

// As wildcard_match, and a separator of the pattern matches either separator.
bool path_wildcard_match(std::wstring_view pattern, std::wstring_view text, bool case_sensitive);

}  // namespace tool
