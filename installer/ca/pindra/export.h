// How the library's custom actions are exported: by their plain names, as
// the installation package's CustomAction table names them.
#pragma once

#include "platform/base/win_types.h"
#include "platform/msi/install.h"

#define PINDRA_EXPORT extern "C" __attribute__((visibility("default")))

namespace pindra {
using MSIHANDLE = platform::msi::MSIHANDLE;
inline constexpr UINT kSuccess = ERROR_SUCCESS;
inline constexpr UINT kFailure = platform::msi::ERROR_INSTALL_FAILURE;
inline constexpr UINT kUserExit = platform::msi::ERROR_INSTALL_USEREXIT;
}  // namespace pindra
