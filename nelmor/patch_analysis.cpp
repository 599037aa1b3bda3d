/*
 * Decides whether a patch package brings a private patch that the product lacks. GetNewPatches
 * reads the package's patch codes and keeps those for which IsPatchInstalled answers no;
 * DoPatchesContainPrivate then walks the Nelmor rows and stops at the first private one among
 * them.
 */
#include "nelmor/patch_analysis.h"

#include <exception>
#include <locale>

#include "installer/ca/common/setup.h"
#include "nelmor/table_reader.h"
#include "platform/msi/patches.h"
#include "tool/system/codepage.h"

namespace setup::patch {

namespace msi = platform::msi;

namespace {

// Patch codes compare without regard to letter case, one character at a time.
bool SameCode(const std::wstring& left, const std::wstring& right) {
  if (left.size() != right.size()) return false;
  const std::locale locale;
  for (std::size_t i = 0; i < left.size(); ++i) {
    // This is the two-argument toupper of the locale header, used with the global locale; it maps
    // one character to one, so equal lengths can be required first.
    if (std::toupper(left[i], locale) != std::toupper(right[i], locale)) return false;
  }
  return true;
}

bool Contains(const std::vector<std::wstring>& codes, const std::wstring& code) {
  for (const std::wstring& candidate : codes) {
    if (SameCode(candidate, code)) return true;
  }
  return false;
}

}  // namespace

bool IsPatchInstalled(const std::wstring& patch_code, const std::wstring& product_code,
                      logger::ILog& parent) {
  logger::ScopedLogger log(L"setup::patch::IsPatchInstalled", parent);
  // Only whether the patch has a state on this computer matters.
  const UINT result = msi::MsiGetPatchInfoExW(patch_code.c_str(), product_code.c_str(), nullptr,
                                              msi::MSIINSTALLCONTEXT_MACHINE,
                                              msi::INSTALLPROPERTY_PATCHSTATE, nullptr, nullptr);
  switch (result) {
    case ERROR_SUCCESS:
      log.Log(L"Patch ' " + patch_code + L"' is installed.");
      return true;
    case ERROR_UNKNOWN_PATCH:
      log.Log(L"Patch ' " + patch_code + L"' is not installed.");
      return false;
    case ERROR_UNKNOWN_PRODUCT:
      log.Log(L"Product '" + product_code + L"' is not installed.");
      return false;
    default:
      throw Exception(CodeFromResult(result), L"Failed to get patch state.");
  }
}

std::vector<std::wstring> GetNewPatches(MSIHANDLE install, logger::ILog& parent) {
  logger::ScopedLogger log(L"setup::patch::GetNewPatches", parent);
  const std::wstring product_code = GetProperty(install, L"ProductCode");
  const table::PatchPackageReader package(install, log);
  std::vector<std::wstring> patches;
  for (const std::wstring& patch_code : package.patch_ids()) {
    // The catch is inside the loop, so a patch whose state cannot be read is left out of the
    // result and can never make the answer true, while the remaining patches are still checked.
    try {
      if (!IsPatchInstalled(patch_code, product_code, log)) patches.push_back(patch_code);
    } catch (const std::exception& error) {
      log.Log(L"Warning: " + conv_to_wchar(error.what()));
    }
  }
  return patches;
}

bool DoPatchesContainPrivate(MSIHANDLE install, logger::ILog& parent) {
  logger::ScopedLogger log(L"setup::patch::DoPatchesContainPrivate", parent);
  const std::vector<std::wstring> new_patches = GetNewPatches(install, log);
  const table::NelmorReader nelmor(install, log);
  for (const table::NelmorRow& row : nelmor.rows()) {
    // Other bits do not matter: 3 & 1 is 1, private; 2 & 1 is 0, public.
    const bool is_private = (row.Attributes & table::kPrivatePatch) != 0;
    const std::wstring patch = L"The patch " + row.PatchId + L":" + row.Name;
    log.Log(patch + L" is " + (is_private ? L"private." : L"public."));
    // A private row for a patch the package does not list has no entry in new_patches and is
    // passed over.
    if (is_private && Contains(new_patches, row.PatchId)) {
      log.Log(patch + L" is private and not installed.");
      return true;
    }
  }
  log.Log(L"There are no private patches to install.");
  return false;
}

}  // namespace setup::patch
