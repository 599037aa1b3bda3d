// Whether the companion endpoint product is installed beside this one, and
// what it brings. Several features ask before doing work the companion
// product already does.
#pragma once

namespace VELTA {

// One of the companion product's data keys exists.
bool IsCompanionProductDataPresent();
// The companion product runs managed detection itself (DWORD MdrFunctionality
// non-zero); false when the key or the value is missing.
bool IsCompanionMdrFunctionalityPresent();
// The companion product's version is later than 11.5; false when it is not
// installed or its version cannot be read.
bool IsCompanionProductVersionNewer();

}  // namespace VELTA
