// A few real PE images for a first session on a new root: the sensor
// driver's fixture programs and library (tavsen/tests/data/pe), copied below
// "C:\Program Files\Velta Demo", so that a process started there has an
// image on disk that the agent can read, hash and describe.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace platform::hostctl {

inline constexpr std::wstring_view kDemoFolder = L"C:\\Program Files\\Velta Demo";

// Copies each image that is not there yet.
DWORD PlaceDemoImages();

}  // namespace platform::hostctl
