// Priority levels of log records: a smaller number is more severe; 600 means
// disabled.
#pragma once

#include <string>

namespace logging::priority {

using level_type = int;

inline constexpr level_type fatal = 0;
inline constexpr level_type critical = 100;
inline constexpr level_type error = 200;
inline constexpr level_type warning = 300;
inline constexpr level_type info = 400;
inline constexpr level_type debug = 500;
inline constexpr level_type notset = 600;

// The name of the level's band ("error" for 200 to 299); "notset" outside 0-699.
const char* name_of(level_type level);
// Case-insensitive look-up of a level name; throws std::invalid_argument
// "unexpected priority name: '<name>'" for anything else.
level_type from_name(const std::string& name);

}  // namespace logging::priority
