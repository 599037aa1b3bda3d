#include "installer/ca/common/input_checks.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cwctype>

#include "platform/base/error.h"
#include "platform/fs/attributes.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"

namespace utility {

namespace fs = platform::fs;

namespace {

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

std::vector<std::wstring> Components(const std::wstring& text, std::size_t from) {
  std::vector<std::wstring> parts;
  std::wstring part;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (IsSeparator(text[i])) {
      parts.push_back(part);
      part.clear();
    } else {
      part += text[i];
    }
  }
  parts.push_back(part);
  return parts;
}

bool HasControlCharacter(const std::wstring& text) {
  return std::any_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
}

std::wstring ShellFolder(int csidl) {
  std::wstring path;
  if (fs::SHGetFolderPath(csidl, &path) != S_OK) return {};
  return ComparablePath(path);
}

std::wstring Parent(const std::wstring& comparable) {
  const std::size_t slash = comparable.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : comparable.substr(0, slash);
}

// The folder that holds the profiles ("C:\USERS").
std::vector<std::wstring> ProfileRoots() {
  std::vector<std::wstring> roots = {L"C:\\USERS"};
  if (const std::wstring profile = ShellFolder(fs::CSIDL_PROFILE); profile.size() > 3)
    roots.push_back(Parent(profile));
  return roots;
}

bool Inside(const std::wstring& path, const std::wstring& folder) {
  return !folder.empty() && path.size() > folder.size() &&
         path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == L'\\';
}

}  // namespace

InputRefused::InputRefused(const std::wstring& what, const std::wstring& value,
                           const std::wstring& reason)
    : setup::Exception(setup::kInvalidDataCode,
                       L"Refused " + what + L" '" + value + L"': " + reason + L".") {}

std::wstring ComparablePath(const std::wstring& path) {
  std::wstring out;
  out.reserve(path.size());
  for (wchar_t c : path) out += IsSeparator(c) ? L'\\' : static_cast<wchar_t>(std::towupper(c));
  while (out.size() > 3 && out.back() == L'\\') out.pop_back();
  if (out.size() == 3 && out.back() == L'\\') out.pop_back();  // "C:\" compares as "C:"
  return out;
}

std::vector<std::wstring> ProtectedFolders() {
  std::vector<std::wstring> folders = {
      L"C:\\WINDOWS",       L"C:\\WINDOWS\\SYSTEM32",   L"C:\\WINDOWS\\SYSWOW64",
      L"C:\\PROGRAM FILES", L"C:\\PROGRAM FILES (X86)", L"C:\\PROGRAM FILES\\COMMON FILES"};
  for (int csidl :
       {fs::CSIDL_WINDOWS, fs::CSIDL_SYSTEM, fs::CSIDL_SYSTEMX86, fs::CSIDL_PROGRAM_FILES,
        fs::CSIDL_PROGRAM_FILESX86, fs::CSIDL_PROGRAM_FILES_COMMON})
    if (std::wstring folder = ShellFolder(csidl); !folder.empty()) folders.push_back(folder);
  for (const std::wstring& root : ProfileRoots()) folders.push_back(root);
  return folders;
}

void CheckLocalPath(const std::wstring& path, const std::wstring& what) {
  if (path.empty()) throw InputRefused(what, path, L"it is empty");
  if (HasControlCharacter(path)) throw InputRefused(what, path, L"it holds a control character");
  if (IsSeparator(path[0]))
    throw InputRefused(what, path, L"a device, network or relative path is not a local path");
  if (path.size() < 3 || !std::iswalpha(path[0]) || path[0] > 0x7F || path[1] != L':' ||
      !IsSeparator(path[2]))
    throw InputRefused(what, path, L"it is not an absolute path on a drive");
  // Windows reads some spellings as another name (it drops a trailing dot
  // or blank, "." and doubled separators, "PROGRA~1" is a short name): a
  // path must name its folders as the comparisons below see them.
  std::vector<std::wstring> parts = Components(path, 3);
  if (!parts.empty() && parts.back().empty()) parts.pop_back();  // one trailing separator
  for (const std::wstring& part : parts) {
    if (part == L"..") throw InputRefused(what, path, L"it holds a '..' component");
    if (part.empty() || part == L".")
      throw InputRefused(what, path, L"it holds an empty or '.' component");
    if (part.back() == L'.' || part.back() == L' ')
      throw InputRefused(what, path, L"a component ends with a dot or a blank");
    if (const std::size_t tilde = part.find(L'~');
        tilde != std::wstring::npos && tilde + 1 < part.size() && std::iswdigit(part[tilde + 1]))
      throw InputRefused(what, path, L"a component has the short-name form");
  }
  DWORD error = 0;
  if (!fs::NormalizeWindowsPath(path, &error))
    throw InputRefused(what, path, L"it is not a valid path");

  const std::wstring comparable = ComparablePath(path);
  if (comparable.size() <= 2) throw InputRefused(what, path, L"it is the root of a drive");
  for (const std::wstring& folder : ProtectedFolders())
    if (comparable == folder) throw InputRefused(what, path, L"it is a protected system folder");
  for (const std::wstring& root : ProfileRoots())
    if (Parent(comparable) == root) throw InputRefused(what, path, L"it is a profile folder");

  // Every existing component from the drive's first folder on: a link on
  // the way would take the action somewhere else. Below the first missing
  // one nothing exists to look at.
  std::wstring prefix = path.substr(0, 2);
  for (const std::wstring& part : parts) {
    prefix += L'\\';
    prefix += part;
    const DWORD attributes = fs::GetFileAttributes(prefix);
    if (attributes == fs::INVALID_FILE_ATTRIBUTES) {
      const DWORD code = platform::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) break;
      throw InputRefused(what, path, L"'" + prefix + L"' cannot be looked at");
    }
    if (attributes & fs::FILE_ATTRIBUTE_REPARSE_POINT)
      throw InputRefused(what, path, L"a link or reparse point is on its way ('" + prefix + L"')");
  }
}

void CheckFolderToRemove(const std::wstring& path, const std::wstring& what) {
  CheckLocalPath(path, what);
  const std::wstring comparable = ComparablePath(path);
  for (int csidl : {fs::CSIDL_WINDOWS, -1}) {
    const std::wstring windows = csidl < 0 ? std::wstring(L"C:\\WINDOWS") : ShellFolder(csidl);
    if (Inside(comparable, windows))
      throw InputRefused(what, path, L"it is inside the Windows folder");
  }
}

const std::vector<std::wstring>& ProductServiceNames() {
  static const std::vector<std::wstring> kNames = {L"velta", L"tiburn", L"dorran", L"tavsen",
                                                   L"qvncap"};
  return kNames;
}

void CheckServiceName(const std::wstring& name) {
  const auto& names = ProductServiceNames();
  if (std::none_of(names.begin(), names.end(), [&](const std::wstring& known) {
        return boost::algorithm::iequals(known, name);
      }))
    throw InputRefused(L"service name", name, L"it is not a service of the product");
}

void CheckRegistryPath(const registry_helper::RegistryKeyLocation& location) {
  const std::wstring& key = location.key();
  const std::wstring shown = location.display();
  if (HasControlCharacter(key))
    throw InputRefused(L"registry key", shown, L"it holds a control character");
  std::wstring trimmed = key;
  if (!trimmed.empty() && trimmed.back() == L'\\') trimmed.pop_back();
  if (trimmed.empty()) throw InputRefused(L"registry key", shown, L"it names a hive itself");
  std::size_t depth = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = trimmed.find(L'\\', start);
    const std::size_t length = (slash == std::wstring::npos ? trimmed.size() : slash) - start;
    if (length == 0) throw InputRefused(L"registry key", shown, L"it has an empty component");
    if (length > 255) throw InputRefused(L"registry key", shown, L"a component is too long");
    if (++depth > kMaxRegistryDepth)
      throw InputRefused(L"registry key", shown, L"it is more than 512 keys deep");
    if (slash == std::wstring::npos) break;
    start = slash + 1;
  }
  if (depth < 2)
    throw InputRefused(L"registry key", shown, L"it is less than two keys below its hive");
}

void CheckProgramPath(const std::wstring& program, const std::wstring& folder,
                      const std::wstring& what) {
  CheckLocalPath(program, what);
  const std::wstring inside = ComparablePath(folder);
  if (folder.empty() || !Inside(ComparablePath(program), inside))
    throw InputRefused(what, program,
                       L"it is not inside the installation folder '" + folder + L"'");
}

void CheckNamePart(const std::wstring& text, const std::wstring& what) {
  const bool plain = !text.empty() && text.size() <= 64 && text != L"." && text != L".." &&
                     std::all_of(text.begin(), text.end(), [](wchar_t c) {
                       return (c < 0x80 && std::iswalnum(c)) || c == L'{' || c == L'}' ||
                              c == L'-' || c == L'_' || c == L'.';
                     });
  if (!plain) throw InputRefused(what, text, L"it is not a plain name");
}

}  // namespace utility
