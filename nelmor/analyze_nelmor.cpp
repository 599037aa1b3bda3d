// The library's only custom action. The library does no work when the
// installer loads or unloads it.
#include <exception>
#include <memory>

#include "nelmor/logger.h"
#include "nelmor/patch_analysis.h"
#include "tool/system/codepage.h"

#define NELMOR_EXPORT extern "C" __attribute__((visibility("default")))

// Immediate: sets Private to "1" when the package brings a private patch the
// computer does not have, else to the empty text. Never fails the
// installation: the package's conditions only read the property.
NELMOR_EXPORT UINT AnalyzeNelmor(platform::msi::MSIHANDLE install) {
  try {
    logger::ScopedLogger log(L"AnalyzeNelmor",
                             std::make_shared<MsiSupport::Utility::CALogger>(install));
    try {
      const bool has_private = setup::patch::DoPatchesContainPrivate(install, log);
      MsiSupport::Utility::SetProperty(install, L"Private", has_private ? L"1" : L"");
    } catch (const std::exception& error) {
      log.Log(L"Error: " + conv_to_wchar(error.what()));
    }
  } catch (...) {
    // Not even the log could be written.
  }
  return ERROR_SUCCESS;
}
