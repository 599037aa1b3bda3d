#include "settings/status/installed_patches.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "logging/logger.h"
#include "platform/base/text.h"
#include "platform/msi/patches.h"

namespace VELTA::Settings {
namespace {

namespace msi = platform::msi;

// The service's "bl" channel, taken once while the program loads, before any
// sink is added to it at run time: a later get_logger applies the logging
// configuration again and drops such sinks (the console's, a test's capture).
const logging::logger kBlChannel = logging::log_manager::default_manager().get_logger("bl");

const logging::logger& Log() {
  return kBlChannel;
}

// A failed installer call: the call and its Windows error code.
class InstallerError : public std::runtime_error {
 public:
  InstallerError(const char* call, UINT code)
      : std::runtime_error(std::string(call) + " failed with error " + std::to_string(code)) {}
};

std::wstring PatchProperty(const std::wstring& patch, std::wstring_view product,
                           const wchar_t* property) {
  std::wstring value;
  const UINT status = msi::MsiGetPatchInfoEx(patch, product, nullptr,
                                             msi::MSIINSTALLCONTEXT_MACHINE, property, &value);
  if (status != ERROR_SUCCESS) throw InstallerError("MsiGetPatchInfoEx", status);
  return value;
}

// The leading decimal digits of the text, as the C run time reads a number;
// 0 when there are none (a patch without a recorded date).
std::int64_t LeadingNumber(const std::wstring& text) {
  std::int64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    if (value > (INT64_MAX - 9) / 10) break;
    value = value * 10 + (c - L'0');
  }
  return value;
}

RecordList<Nelmor> Enumerate(std::wstring_view product) {
  RecordList<Nelmor> patches;
  for (DWORD index = 0;; ++index) {
    std::wstring code, transforms;
    const UINT status = msi::MsiEnumPatches(product, index, &code, &transforms);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) throw InstallerError("MsiEnumPatches", status);
    auto patch = std::make_shared<Nelmor>(code);
    patch->State = kPatchStateInstalled;
    patch->DisplayName = PatchProperty(code, product, msi::INSTALLPROPERTY_DISPLAYNAME);
    patch->MoreInfoUrl = PatchProperty(code, product, msi::INSTALLPROPERTY_MOREINFOURL);
    patch->InstallDate =
        LeadingNumber(PatchProperty(code, product, msi::INSTALLPROPERTY_INSTALLDATE));
    patches.push_back(std::move(patch));
  }
  return patches;
}

}  // namespace

RecordList<Nelmor> QueryInstalledPatches(std::wstring_view product_code) {
  try {
    return Enumerate(product_code);
  } catch (const std::exception& e) {
    if (logging::log_manager::enabled() && Log().enabled(logging::priority::error))
      Log().error(std::string("Unable to query installed patches: ") + e.what());
  }
  return {};
}

}  // namespace VELTA::Settings
