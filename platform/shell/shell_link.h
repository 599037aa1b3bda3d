// The shell link object (class ShellLink) with the IShellLinkW and
// IPersistFile calls the shortcut readers make: load a .lnk file, resolve it
// without a window, and read its target, arguments, working folder and the
// other texts. The target of GetPath is, in this order: the environment data
// block's target (expanded unless SLGP_RAWPATH), LinkInfo's local base path
// with the common path suffix, the share's network name with the suffix, the
// path the ID list names.
#pragma once

#include <memory>
#include <optional>

#include "platform/base/win_types.h"
#include "platform/fs/find.h"
#include "platform/shell/shell_link_reader.h"

namespace platform::shell {

using HWND = void*;

inline constexpr DWORD STGM_READ = 0x00000000;
inline constexpr DWORD SLR_NO_UI = 0x0001;
inline constexpr DWORD SLR_ANY_MATCH = 0x0002;
inline constexpr DWORD SLGP_SHORTPATH = 0x1;
inline constexpr DWORD SLGP_UNCPRIORITY = 0x2;
inline constexpr DWORD SLGP_RAWPATH = 0x4;
inline constexpr int MAX_PATH = 260;

// IPersistFile.
class PersistFile {
 public:
  virtual ~PersistFile() = default;
  // Reads the shortcut at a Windows path. HRESULT_FROM_WIN32 of the open's
  // error (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...) when it cannot be
  // opened; E_FAIL for a file that is no whole shortcut, and the object is
  // empty afterwards.
  virtual HRESULT Load(const wchar_t* file_name, DWORD mode) = 0;
};

// IShellLinkW (the reading half).
class ShellLink : public PersistFile, public std::enable_shared_from_this<ShellLink> {
 public:
  // QueryInterface(IID_IPersistFile).
  HRESULT QueryInterface(std::shared_ptr<PersistFile>* persist);

  HRESULT Load(const wchar_t* file_name, DWORD mode) override;

  // S_OK once a shortcut is loaded (the target is not searched for),
  // E_FAIL before.
  HRESULT Resolve(HWND window, DWORD flags);

  // Each text is cut to `chars` - 1 characters and terminated; E_INVALIDARG
  // without a buffer or for `chars` below 1. GetPath gives S_FALSE with an
  // empty text when the link names no file-system path; `find_data`, when
  // given, gets the target's attributes, times, size and name from the header.
  HRESULT GetPath(wchar_t* file, int chars, fs::WIN32_FIND_DATAW* find_data, DWORD flags);
  HRESULT GetArguments(wchar_t* arguments, int chars);
  HRESULT GetWorkingDirectory(wchar_t* folder, int chars);
  HRESULT GetDescription(wchar_t* name, int chars);
  HRESULT GetIconLocation(wchar_t* icon_path, int chars, int* icon_index);
  HRESULT GetShowCmd(int* show_command);
  HRESULT GetHotkey(WORD* hot_key);

 private:
  std::optional<ShellLinkData> link_;
};

// CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_ALL, IID_IShellLinkW).
HRESULT CreateShellLink(std::shared_ptr<ShellLink>* link);

}  // namespace platform::shell
