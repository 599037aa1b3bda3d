// Case-insensitive search shared by the indicator predicates and the path
// exclusions of the indicator scan.
#pragma once

#include <cstddef>
#include <string_view>

namespace VELTA::BL {

// Position of the first occurrence of `needle` in `text`, each character
// lower-cased before it is compared; 0 for an empty needle; npos when there is
// none.
std::size_t FindNoCase(std::wstring_view text, std::wstring_view needle);

}  // namespace VELTA::BL
