// The help listing as the console shows it: boost lays each option out on one
// line, and the lines are wrapped here on word boundaries (a value list such
// as <a|b|c> breaks after one of its bars, never inside a word), every
// continuation under the description's column.
#pragma once

#include <cstddef>
#include <string>

namespace agent {

// The width the help is wrapped to.
inline constexpr std::size_t kHelpWidth = 80;
// The line length the option groups are laid out with: long enough that
// boost never wraps a description itself.
inline constexpr unsigned kUnwrappedHelpLength = 1000;

// `listing` wrapped to `width` columns, trailing blanks dropped.
std::string WrapHelp(const std::string& listing, std::size_t width = kHelpWidth);

}  // namespace agent
