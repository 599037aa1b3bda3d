/*
 * Holds one parsed shortcut in link_ and answers the getters from it. Load reads the file, has
 * ReadShellLink parse it and fills link_ only on success. While link_ is empty, Resolve fails,
 * GetPath reports no path and the other getters give empty texts or defaults. Texts leave through
 * CopyText, which checks the buffer and cuts; TargetOf picks the path that GetPath reports.
 */
#include "platform/shell/shell_link.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"

namespace platform::shell {

namespace {

// Copies `text` into a caller's buffer of `chars` characters, cut to fit.
HRESULT CopyText(const std::wstring& text, wchar_t* out, int chars) {
  if (out == nullptr || chars < 1) return E_INVALIDARG;
  // One place stays free for the terminator: with chars 5, "C:\Program Files" arrives as "C:\P".
  // The check above keeps chars - 1 from wrapping.
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(chars) - 1);
  std::memcpy(out, text.data(), n * sizeof(wchar_t));
  out[n] = L'\0';
  return S_OK;
}

// The target as GetPath gives it; nullopt when the link names no path.
std::optional<std::wstring> TargetOf(const ShellLinkData& link, DWORD flags) {
  // Both the flag and the block are needed; a block without the flag is passed over and LinkInfo
  // decides.
  if ((link.flags & HasExpString) && link.environment_target)
    return (flags & SLGP_RAWPATH) ? *link.environment_target
                                  : ExpandEnvironmentStrings(*link.environment_target);
  if (link.local_base_path) return *link.local_base_path + link.common_path_suffix;
  if (link.net_name) {
    std::wstring path = *link.net_name;
    if (!link.common_path_suffix.empty()) {
      // "\\FILES\PUBLIC" and "apps\setup.exe" need a separator between them; the local base path
      // above is joined to its suffix as it stands.
      if (!path.empty() && path.back() != L'\\') path += L'\\';
      path += link.common_path_suffix;
    }
    return path;
  }
  return link.id_list_path;
}

}  // namespace

// shared_from_this needs a shared_ptr that already owns the object, as CreateShellLink provides.
// The result is the same object, so a Load through it fills this link_.
HRESULT ShellLink::QueryInterface(std::shared_ptr<PersistFile>* persist) {
  if (persist == nullptr) return E_POINTER;
  *persist = shared_from_this();
  return S_OK;
}

HRESULT ShellLink::Load(const wchar_t* file_name, DWORD /*mode*/) {
  // Cleared before the argument check, so no failing return leaves an earlier shortcut readable.
  link_.reset();
  if (file_name == nullptr || *file_name == L'\0') return E_INVALIDARG;
  std::vector<std::uint8_t> bytes;
  const DWORD error = fs::ReadFileBytes(file_name, &bytes, kMaxShellLinkFileBytes);
  if (error == ERROR_FILE_TOO_LARGE) return E_FAIL;
  if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  ShellLinkData link;
  if (HRESULT hr = ReadShellLink(bytes.data(), bytes.size(), &link); FAILED(hr)) return E_FAIL;
  link_ = std::move(link);
  return S_OK;
}

HRESULT ShellLink::Resolve(HWND /*window*/, DWORD /*flags*/) {
  return link_ ? S_OK : E_FAIL;
}

HRESULT ShellLink::GetPath(wchar_t* file, int chars, fs::WIN32_FIND_DATAW* find_data, DWORD flags) {
  if (file == nullptr || chars < 1) return E_INVALIDARG;
  const auto target = link_ ? TargetOf(*link_, flags) : std::nullopt;
  // Past this test link_ is known to be set, because a target can only come from it.
  if (!target || target->empty()) {
    file[0] = L'\0';
    return S_FALSE;
  }
  if (find_data != nullptr) {
    *find_data = fs::WIN32_FIND_DATAW{};
    find_data->dwFileAttributes = link_->file_attributes;
    find_data->ftCreationTime = ToFileTime(link_->creation_time);
    find_data->ftLastAccessTime = ToFileTime(link_->access_time);
    find_data->ftLastWriteTime = ToFileTime(link_->write_time);
    find_data->nFileSizeLow = link_->file_size;
    // Without a backslash find_last_of gives npos, npos + 1 is 0, and the whole target becomes the
    // name.
    find_data->cFileName = target->substr(target->find_last_of(L'\\') + 1);
  }
  return CopyText(*target, file, chars);
}

HRESULT ShellLink::GetArguments(wchar_t* arguments, int chars) {
  return CopyText(link_ ? link_->arguments : std::wstring(), arguments, chars);
}

HRESULT ShellLink::GetWorkingDirectory(wchar_t* folder, int chars) {
  return CopyText(link_ ? link_->working_dir : std::wstring(), folder, chars);
}

HRESULT ShellLink::GetDescription(wchar_t* name, int chars) {
  return CopyText(link_ ? link_->name : std::wstring(), name, chars);
}

HRESULT ShellLink::GetIconLocation(wchar_t* icon_path, int chars, int* icon_index) {
  // The index is written before the text is copied, so it is set even when the text buffer is
  // refused.
  if (icon_index == nullptr) return E_INVALIDARG;
  *icon_index = link_ ? link_->icon_index : 0;
  return CopyText(link_ ? link_->icon_location : std::wstring(), icon_path, chars);
}

HRESULT ShellLink::GetShowCmd(int* show_command) {
  if (show_command == nullptr) return E_INVALIDARG;
  *show_command = link_ ? static_cast<int>(link_->show_command) : 1;  // SW_SHOWNORMAL
  return S_OK;
}

HRESULT ShellLink::GetHotkey(WORD* hot_key) {
  if (hot_key == nullptr) return E_INVALIDARG;
  *hot_key = link_ ? link_->hot_key : 0;
  return S_OK;
}

HRESULT CreateShellLink(std::shared_ptr<ShellLink>* link) {
  if (link == nullptr) return E_POINTER;
  *link = std::make_shared<ShellLink>();
  return S_OK;
}

}  // namespace platform::shell
