// Whether the patch package brings a private patch that the computer does
// not have yet.
#pragma once

#include <string>
#include <vector>

#include "nelmor/logger.h"

namespace setup::patch {

using MSIHANDLE = platform::msi::MSIHANDLE;

// True when a private row of the Nelmor table names one of GetNewPatches.
bool DoPatchesContainPrivate(MSIHANDLE install, logger::ILog& log);
// The package's patches, in PatchPackage order, that the installed product lacks.
std::vector<std::wstring> GetNewPatches(MSIHANDLE install, logger::ILog& log);
// Whether the patch is applied to the product (per machine); a product that
// is not installed has no patch. Other installer answers throw setup::Exception.
bool IsPatchInstalled(const std::wstring& patch_code, const std::wstring& product_code,
                      logger::ILog& log);

}  // namespace setup::patch
