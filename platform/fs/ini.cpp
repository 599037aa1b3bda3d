/*
 * Looks up and edits settings in INI text, reading the file afresh on each call and keeping
 * nothing in between. Bytes pass through DecodeText into wide text, which is split at LF.
 * GetPrivateProfileStringW searches the sections ParseIni builds from it, while the section reader
 * and the writer walk the lines themselves, since they need what ParseIni discards. Results leave
 * through CopyValue or CopyList, which cut to the caller's buffer and terminate it; the writer
 * puts the whole file back in one go.
 */
#include "platform/fs/ini.h"

#include <cwchar>
#include <fstream>
#include <optional>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"

namespace platform::fs {
namespace {

// Compared with the decoded characters of a line before trimming, so padding counts toward the
// limit.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxFile = 16 * 1024 * 1024;

// CR counts as blank, so trimming a line split at LF also removes the CR of a CR LF ending.
bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r';
}

// The result is a view into the caller's text and must not outlive it.
std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The byte-order mark picks the decoder and is left out of the text: FF FE 41 00 gives "A". The
// size is tested before the bytes, so short or empty input falls through to the ANSI code page.
std::wstring DecodeText(const std::uint8_t* data, std::size_t size) {
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) return Utf16LeDecode(data + 2, size - 2);
  if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
    return Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3));
  return AnsiToWide(std::string_view(reinterpret_cast<const char*>(data), size));
}

// The pointer leads into the given vector and holds while that is unchanged. Of sections with
// equal names the first is found.
const detail::IniSection* FindSection(const std::vector<detail::IniSection>& sections,
                                      std::wstring_view name) {
  for (const auto& section : sections)
    if (EqualsNoCase(section.name, name)) return &section;
  return nullptr;
}

// Copies one text: answers its length, or size - 1 when it had to be cut.
DWORD CopyValue(std::wstring_view text, wchar_t* buffer, DWORD size) {
  // Strictly less, to leave room for the NUL: "abc" fits size 4 and answers 3, while size 3 gets
  // "ab" and answers 2. Size must be at least 1, or size - 1 would wrap; the callers refuse 0.
  if (text.size() < size) {
    std::wmemcpy(buffer, text.data(), text.size());
    buffer[text.size()] = L'\0';
    return static_cast<DWORD>(text.size());
  }
  std::wmemcpy(buffer, text.data(), size - 1);
  buffer[size - 1] = L'\0';
  return size - 1;
}

// Copies names, each ended by a NUL, and the list's own NUL.
DWORD CopyList(const std::vector<std::wstring>& names, wchar_t* buffer, DWORD size) {
  std::wstring joined;
  for (const auto& name : names) {
    joined += name;
    joined.push_back(L'\0');
  }
  // Names "a" and "bc" join to 5 characters and need 6. With size 5 the first 3 are kept, "a",
  // NUL, "b", then two NULs, and the answer is 3. An empty list writes a single NUL and answers 0.
  if (joined.size() + 1 <= size) {
    std::wmemcpy(buffer, joined.data(), joined.size());
    buffer[joined.size()] = L'\0';
    return static_cast<DWORD>(joined.size());
  }
  // A buffer of one character cannot hold both closing NULs, and size - 2 would wrap.
  if (size < 2) {
    buffer[0] = L'\0';
    return 0;
  }
  std::wmemcpy(buffer, joined.data(), size - 2);
  buffer[size - 2] = L'\0';
  buffer[size - 1] = L'\0';
  return size - 2;
}

std::wstring ProfilePath(const wchar_t* file_name) {
  std::wstring name(file_name);
  // A colon counts as well as a slash, so a name that carries a drive is left as it is.
  if (name.find_first_of(L"\\/:") == std::wstring::npos) name = L"C:\\Windows\\" + name;
  return name;
}

// A section header's name, or nothing for any other line.
std::optional<std::wstring_view> HeaderName(std::wstring_view raw) {
  const std::wstring_view line = Trim(raw);
  if (line.empty() || line.front() != L'[') return std::nullopt;
  const std::size_t close = line.find(L']');
  if (close == std::wstring_view::npos) return std::nullopt;
  // The bracket at the front puts close at 1 or more, so the length cannot wrap. Text after the
  // closing bracket is ignored: "[ a ] x" names "a".
  return Trim(line.substr(1, close - 1));
}

// The key of an entry line, or nothing.
std::optional<std::wstring_view> EntryKey(std::wstring_view raw) {
  const std::wstring_view line = Trim(raw);
  if (line.empty() || line.front() == L';' || line.front() == L'[') return std::nullopt;
  // The first '=' divides the line. A line that begins with it has an empty key, which is still an
  // entry.
  const std::size_t equals = line.find(L'=');
  if (equals == std::wstring_view::npos) return std::nullopt;
  return Trim(line.substr(0, equals));
}

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const wchar_t* file_name) {
  const std::wstring name = ProfilePath(file_name);
  const auto host = TryToHostPath(name);
  if (!host) return std::nullopt;
  std::ifstream in(*host, std::ios::binary);
  if (!in) return std::nullopt;
  // Allocated at the limit and then shrunk to what was read, so the file's size need not be known;
  // bytes past the limit are not read. An empty file gives an empty vector, unlike one that cannot
  // be opened.
  std::vector<std::uint8_t> bytes(kMaxFile);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

namespace detail {

std::vector<IniSection> ParseIni(const std::uint8_t* data, std::size_t size) {
  const std::wstring text = DecodeText(data, size);
  std::vector<IniSection> sections;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(L'\n', at);
    if (end == std::wstring::npos) end = text.size();
    const std::size_t length = end - at;
    const std::wstring_view line = Trim(std::wstring_view(text).substr(at, length));
    // Moved on before the checks below, so that a skipped line cannot stall the loop.
    at = end + 1;
    if (length > kMaxLine || line.empty() || line.front() == L';') continue;
    if (line.front() == L'[') {
      const std::size_t close = line.find(L']');
      if (close == std::wstring_view::npos) continue;
      // A repeated header starts a section of its own and is not merged with the earlier one.
      sections.push_back(IniSection{std::wstring(Trim(line.substr(1, close - 1))), {}});
      continue;
    }
    // Split at the first '=', so "a=b=c" gives key "a" and value "b=c".
    const std::size_t equals = line.find(L'=');
    if (equals == std::wstring_view::npos || sections.empty()) continue;
    std::wstring_view value = Trim(line.substr(equals + 1));
    // At least two characters, so that a lone quote is not taken for a pair. Trimming came before
    // this, so blanks inside the quotes survive: "' x '" yields " x ".
    if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    sections.back().entries.push_back(
        IniEntry{std::wstring(Trim(line.substr(0, equals))), std::wstring(value)});
  }
  return sections;
}

}  // namespace detail

DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key,
                               const wchar_t* default_value, wchar_t* buffer, DWORD size,
                               const wchar_t* file_name) {
  if (buffer == nullptr || size == 0 || file_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring_view fallback =
      default_value ? std::wstring_view(default_value) : std::wstring_view();
  while (!fallback.empty() && fallback.back() == L' ') fallback.remove_suffix(1);

  const auto bytes = ReadFileBytes(file_name);
  if (!bytes) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    // A caller that asked for a list gets an empty one, as the default applies to a single value
    // only.
    if (section == nullptr || key == nullptr) return CopyList({}, buffer, size);
    return CopyValue(fallback, buffer, size);
  }
  SetLastError(ERROR_SUCCESS);
  const auto sections = detail::ParseIni(bytes->data(), bytes->size());
  if (section == nullptr) {
    std::vector<std::wstring> names;
    for (const auto& s : sections) names.push_back(s.name);
    return CopyList(names, buffer, size);
  }
  const detail::IniSection* found = FindSection(sections, section);
  // An unknown section gives an empty list here and leaves ERROR_SUCCESS.
  if (key == nullptr) {
    std::vector<std::wstring> names;
    if (found)
      for (const auto& entry : found->entries) names.push_back(entry.key);
    return CopyList(names, buffer, size);
  }
  if (found) {
    for (const auto& entry : found->entries)
      if (EqualsNoCase(entry.key, key)) return CopyValue(entry.value, buffer, size);
  }
  // Set for a missing section or key too, so a caller can tell a default from an empty value that
  // was found.
  SetLastError(ERROR_FILE_NOT_FOUND);
  return CopyValue(fallback, buffer, size);
}

DWORD GetPrivateProfileSectionW(const wchar_t* section, wchar_t* buffer, DWORD size,
                                const wchar_t* file_name) {
  if (buffer == nullptr || size == 0 || section == nullptr || file_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto bytes = ReadFileBytes(file_name);
  if (!bytes) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return CopyList({}, buffer, size);
  }
  SetLastError(ERROR_SUCCESS);
  // The text is walked directly because ParseIni would strip quotes and drop lines without '='.
  const std::wstring text = DecodeText(bytes->data(), bytes->size());
  std::vector<std::wstring> lines;
  bool inside = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(L'\n', at);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring_view line = Trim(std::wstring_view(text).substr(at, end - at));
    at = end + 1;
    if (line.empty() || line.front() == L';') continue;
    if (line.front() == L'[') {
      const std::size_t close = line.find(L']');
      if (close == std::wstring_view::npos) continue;
      // Decided again at each closed header; a line with an unclosed bracket is skipped and does
      // not end the section.
      inside = EqualsNoCase(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (inside) lines.emplace_back(line);
  }
  return CopyList(lines, buffer, size);
}

bool WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* file_name) {
  if (section == nullptr || file_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::wstring path = ProfilePath(file_name);
  std::vector<std::uint8_t> bytes;
  const DWORD read = platform::fs::ReadFileBytes(path, &bytes, kMaxFile);
  // A missing file is no error: it is treated as empty text and created by the write at the end.
  if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) {
    SetLastError(read);
    return false;
  }
  // Noted before decoding, which removes the mark, so that the file can be written back in the
  // same form.
  const bool wide = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
  const std::wstring text = DecodeText(bytes.data(), bytes.size());

  std::vector<std::wstring> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(L'\n', at);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(at, end - at);
    // Just the CR goes, as CR LF is added again on writing; other blanks and comments stay as they
    // were.
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }

  // The section's header and the end of its lines (the next header).
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto name = HeaderName(lines[i]);
    if (name && EqualsNoCase(*name, section)) {
      header = i;
      break;
    }
  }
  std::size_t end = header;
  if (header < lines.size()) {
    end = header + 1;
    while (end < lines.size() && !HeaderName(lines[end])) ++end;
  }

  const std::wstring entry = key && value ? std::wstring(key) + L"=" + value : std::wstring();
  if (key == nullptr) {
    if (header < lines.size()) lines.erase(lines.begin() + header, lines.begin() + end);
  } else if (header == lines.size()) {
    if (value != nullptr) {
      lines.push_back(L"[" + std::wstring(section) + L"]");
      lines.push_back(entry);
    }
  } else {
    std::size_t found = end;
    std::size_t last_entry = header;
    for (std::size_t i = header + 1; i < end; ++i) {
      const auto name = EntryKey(lines[i]);
      if (!name) continue;
      last_entry = i;
      // The test on found keeps the first of several equal keys, the one a lookup returns.
      if (found == end && EqualsNoCase(*name, key)) found = i;
    }
    if (found < end) {
      if (value != nullptr) {
        lines[found] = entry;
      } else {
        lines.erase(lines.begin() + found);
      }
    } else if (value != nullptr) {
      lines.insert(lines.begin() + last_entry + 1, entry);
    }
  }

  std::wstring joined;
  for (const auto& line : lines) joined += line + L"\r\n";
  std::vector<std::uint8_t> out;
  if (wide) {
    out = {0xFF, 0xFE};
    const auto encoded = Utf16LeEncode(joined);
    out.insert(out.end(), encoded.begin(), encoded.end());
  } else {
    const std::string ansi = WideToAnsi(joined);
    out.assign(ansi.begin(), ansi.end());
  }
  const DWORD written = WriteFileBytes(path, out.data(), out.size());
  if (written != ERROR_SUCCESS) {
    SetLastError(written);
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace platform::fs
