/*
 * Runs a directory search as a snapshot: the first call splits the path into folder and pattern,
 * reads the whole folder, keeps the matching entries in sorted order and hands out the first.
 * FindNextFile then only steps an index through that list, so files created or removed later do
 * not change a running search. The wildcard rule is separate from the listing and also decides
 * whether "." and ".." appear.
 */
#include "platform/fs/find.h"

#include <algorithm>
#include <filesystem>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/path.h"

namespace platform::fs {

// A successful search starts with at least one entry, and next is the index of the one to hand out
// next, so it is already 1 when the first call returns.
struct FindHandle::State {
  std::vector<WIN32_FIND_DATAW> entries;
  std::size_t next = 0;
};

namespace {

// On a mismatch the latest '*' takes one more character and matching resumes after it; earlier
// stars need no retry. For "a*b" against "axbxb", the star first takes "x" and 'b' matches at
// index 2, but name is left over, so the star grows to "xbx" and the last 'b' completes the match.
bool Match(std::wstring_view p, std::wstring_view n, bool case_sensitive) {
  // Iterative '*' matching with one backtrack point.
  std::size_t pi = 0, ni = 0, star = std::wstring_view::npos, mark = 0;
  auto same = [&](wchar_t a, wchar_t b) { return case_sensitive ? a == b : ToUpper(a) == ToUpper(b); };
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == L'?' || same(p[pi], n[ni]))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == L'*') {
      star = pi++;
      mark = ni;
    } else if (star != std::wstring_view::npos) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == L'*') ++pi;
  // Trailing stars may match nothing, but any other pattern character left over means the name was
  // too short.
  return pi == p.size();
}

WIN32_FIND_DATAW MakeData(const std::filesystem::path& host, std::wstring name) {
  WIN32_FIND_DATAW data;
  FileBasicInfo info;
  // If the information cannot be read, the entry is still listed by name with its other fields at
  // their defaults.
  if (GetHostFileInfo(host, &info) == ERROR_SUCCESS) {
    data.dwFileAttributes = info.attributes;
    data.ftCreationTime = ToFileTime(info.creation_time);
    data.ftLastAccessTime = ToFileTime(info.last_access_time);
    data.ftLastWriteTime = ToFileTime(info.last_write_time);
    // The size is split into 32-bit halves: 5 GiB (0x140000000) gives high 1 and low 0x40000000.
    data.nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(info.size);
    if (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) data.dwReserved0 = IO_REPARSE_TAG_SYMLINK;
  }
  data.cFileName = std::move(name);
  return data;
}

}  // namespace

bool MatchesWindowsPattern(std::wstring_view pattern, std::wstring_view name, bool case_sensitive) {
  // "*.*" needs its own case, because plain matching would demand a dot and miss a name like
  // "README".
  if (pattern == L"*" || pattern == L"*.*") return true;
  // "name." asks for names without an extension.
  if (pattern.size() > 1 && pattern.back() == L'.' &&
      pattern.find_first_of(L"*?") != std::wstring_view::npos) {
    // "a*." thus matches "abc" but not "abc.txt": the final dot is dropped and the rest must match
    // a name with no dot in it.
    return name.find(L'.') == std::wstring_view::npos &&
           Match(pattern.substr(0, pattern.size() - 1), name, case_sensitive);
  }
  return Match(pattern, name, case_sensitive);
}

FindHandle FindFirstFile(std::wstring_view path_and_pattern, WIN32_FIND_DATAW* data, DWORD* error) {
  return FindFirstFileEx(path_and_pattern, FindExInfoStandard, data, FindExSearchNameMatch, 0,
                         error);
}

FindHandle FindFirstFileEx(std::wstring_view path_and_pattern, DWORD info_level,
                           WIN32_FIND_DATAW* data, DWORD search_op, DWORD flags, DWORD* error) {
  auto fail = [&](DWORD code) {
    SetLastError(code);
    if (error) *error = code;
    return FindHandle();
  };
  if ((info_level != FindExInfoStandard && info_level != FindExInfoBasic) ||
      search_op != FindExSearchNameMatch ||
      (flags & ~(FIND_FIRST_EX_CASE_SENSITIVE | FIND_FIRST_EX_LARGE_FETCH)) != 0 || !data)
    return fail(ERROR_INVALID_PARAMETER);
  const bool case_sensitive = flags & FIND_FIRST_EX_CASE_SENSITIVE;
  std::wstring text(path_and_pattern);
  std::replace(text.begin(), text.end(), L'/', L'\\');
  const std::size_t slash = text.rfind(L'\\');
  if (slash == std::wstring::npos) return fail(ERROR_INVALID_PARAMETER);
  // The folder keeps its backslash, so "C:\*.txt" searches "C:\", the root, and not "C:", which
  // has another meaning on Windows.
  const std::wstring folder = text.substr(0, slash + 1);
  const std::wstring pattern = text.substr(slash + 1);
  if (pattern.empty()) return fail(ERROR_FILE_NOT_FOUND);
  DWORD path_error = ERROR_SUCCESS;
  auto host = TryToHostPath(folder, &path_error);
  // An invalid name keeps its own code; other conversion failures are reported as a missing
  // folder.
  if (!host)
    return fail(path_error == ERROR_INVALID_NAME ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
  std::error_code ec;
  if (!std::filesystem::is_directory(*host, ec)) return fail(ERROR_PATH_NOT_FOUND);

  auto state = std::make_shared<FindHandle::State>();
  auto normal = NormalizeWindowsPath(folder);
  // A normalized root such as "C:\" has exactly three characters.
  const bool at_root = normal && normal->size() == 3;
  if (!at_root) {
    for (const wchar_t* dot : {L".", L".."}) {
      if (MatchesWindowsPattern(pattern, dot, case_sensitive)) {
        // dot[1] is the terminator for "." and a second dot for "..", which picks the folder
        // itself or its parent.
        state->entries.push_back(MakeData(dot[1] ? host->parent_path() : *host, dot));
      }
    }
  }
  std::vector<WIN32_FIND_DATAW> found;
  for (std::filesystem::directory_iterator it(*host, ec), end; !ec && it != end; it.increment(ec)) {
    std::wstring name = Utf8ToWide(it->path().filename().string());
    if (MatchesWindowsPattern(pattern, name, case_sensitive))
      found.push_back(MakeData(it->path(), std::move(name)));
  }
  // Only the real entries are sorted, so the dot entries added earlier stay in front.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return CompareNoCase(a.cFileName, b.cFileName) < 0;
  });
  for (auto& f : found) state->entries.push_back(std::move(f));
  if (state->entries.empty()) return fail(ERROR_FILE_NOT_FOUND);
  FindHandle handle;
  handle.state_ = std::move(state);
  *data = handle.state_->entries[handle.state_->next++];
  SetLastError(ERROR_SUCCESS);
  if (error) *error = ERROR_SUCCESS;
  return handle;
}

bool FindNextFile(FindHandle& handle, WIN32_FIND_DATAW* data) {
  if (!handle.state_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The index does not move at the end, so further calls keep giving ERROR_NO_MORE_FILES.
  if (handle.state_->next >= handle.state_->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  *data = handle.state_->entries[handle.state_->next++];
  return true;
}

}  // namespace platform::fs
