// The Windows Installer's record of the patches applied to installed products,
// as far as the service and the patch custom action ask for it: MsiEnumPatchesW
// and MsiGetPatchInfoExW.
//
// The host has no installer database. Each installed product keeps its patch
// list in a text file under the host root,
//   <root>/msi/patches/{PRODUCT-CODE}.txt   (upper-case code in braces)
// which the installer host and tests write. A product without such a file is
// not installed. The file is UTF-8, one section per patch:
//   [{PATCH-CODE}]
//   State=1                   MSIPATCHSTATE_* (1 applied; default 1)
//   Transforms=:Foo.mst
//   DisplayName=...           any further property MsiGetPatchInfoEx can return
// Blank lines and lines starting with '#' or ';' are ignored. A file that does
// not follow this shape gives ERROR_BAD_CONFIGURATION, as a damaged installer
// configuration does on Windows; so does one that another account could have
// written (see ReadStateFile) or one over 1 MiB. The folder and the files are
// owner-only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::msi {

using MSIINSTALLCONTEXT = int;
inline constexpr MSIINSTALLCONTEXT MSIINSTALLCONTEXT_USERMANAGED = 1;
inline constexpr MSIINSTALLCONTEXT MSIINSTALLCONTEXT_USERUNMANAGED = 2;
inline constexpr MSIINSTALLCONTEXT MSIINSTALLCONTEXT_MACHINE = 4;

inline constexpr int MSIPATCHSTATE_APPLIED = 1;
inline constexpr int MSIPATCHSTATE_SUPERSEDED = 2;
inline constexpr int MSIPATCHSTATE_OBSOLETED = 4;
inline constexpr int MSIPATCHSTATE_REGISTERED = 8;

// Property names of MsiGetPatchInfoEx.
inline constexpr const wchar_t* INSTALLPROPERTY_LOCALPACKAGE = L"LocalPackage";
inline constexpr const wchar_t* INSTALLPROPERTY_TRANSFORMS = L"Transforms";
inline constexpr const wchar_t* INSTALLPROPERTY_INSTALLDATE = L"InstallDate";
inline constexpr const wchar_t* INSTALLPROPERTY_UNINSTALLABLE = L"Uninstallable";
inline constexpr const wchar_t* INSTALLPROPERTY_PATCHSTATE = L"State";
inline constexpr const wchar_t* INSTALLPROPERTY_DISPLAYNAME = L"DisplayName";
inline constexpr const wchar_t* INSTALLPROPERTY_MOREINFOURL = L"MoreInfoURL";

// MsiEnumPatchesW: the index-th applied patch of the product (machine
// context), its code in braces and its transforms. ERROR_NO_MORE_ITEMS past
// the last one; ERROR_INVALID_PARAMETER for a product code that is not a GUID
// in braces or a null out-argument; ERROR_UNKNOWN_PRODUCT when the product is
// not installed; ERROR_BAD_CONFIGURATION when its record cannot be read.
UINT MsiEnumPatches(std::wstring_view product_code, DWORD index, std::wstring* patch_code,
                    std::wstring* transforms);

// MsiGetPatchInfoExW: one property of a patch of a product. The host knows the
// machine context only: the user contexts find no patch (ERROR_UNKNOWN_PATCH),
// as on a computer where nobody installed the product per user. "State" is
// the MSIPATCHSTATE number in decimal. A property of the list above that the
// patch did not record is empty; a name that is neither recorded nor one of
// them gives ERROR_UNKNOWN_PROPERTY; the other codes as for MsiEnumPatches.
UINT MsiGetPatchInfoEx(std::wstring_view patch_code, std::wstring_view product_code,
                       const wchar_t* user_sid, MSIINSTALLCONTEXT context,
                       std::wstring_view property, std::wstring* value);

// MsiGetPatchInfoExW as Windows declares it, over MsiGetPatchInfoEx: *size is
// the buffer's length in characters and becomes the value's length without
// the terminator; a null buffer with a size asks for the length only; a
// buffer too short gives ERROR_MORE_DATA with the length. A null buffer and a
// null size only ask whether the value exists (ERROR_SUCCESS when it does); a
// buffer without a size, or a null code or property, gives
// ERROR_INVALID_PARAMETER.
UINT MsiGetPatchInfoExW(const wchar_t* patch_code, const wchar_t* product_code,
                        const wchar_t* user_sid, MSIINSTALLCONTEXT context, const wchar_t* property,
                        wchar_t* value, DWORD* size);

// Test and installer-host control: the product's patch list.
namespace testing {

struct PatchEntry {
  std::wstring code;  // GUID in braces
  int state = MSIPATCHSTATE_APPLIED;
  std::vector<std::pair<std::wstring, std::wstring>> properties;  // name, value
};

// The file that holds the product's list.
std::filesystem::path PatchListPath(std::wstring_view product_code);
// Writes the product's list (atomically, owner-only); an empty list marks the
// product installed without patches. Throws std::invalid_argument for a code
// that is not a GUID or a name or value that the file cannot hold (line
// breaks, '=' in a name), std::system_error when the list cannot be written
// (another account's file or folder in its place).
void SetPatches(std::wstring_view product_code, const std::vector<PatchEntry>& patches);
// Removes the product: it is no longer installed.
void RemoveProduct(std::wstring_view product_code);

}  // namespace testing

}  // namespace platform::msi
