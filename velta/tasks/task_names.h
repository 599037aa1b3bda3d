// Names of task states and categories for logs, and the product error codes
// that response tasks commit as Win32 codes.
#pragma once

#include <cstdint>

#include "settings/tasks/task_type.h"  // TaskTypeToString

namespace VELTA::BL {

// "Unknown" (0) ... "Completed" (9); "Invalid Task State" otherwise.
const char* TaskStateToString(std::int32_t state);
// "Unknown", "SystemLocal", "UserLocal", "Group", "GroupLocal"; "Invalid Task Category" otherwise.
const char* TaskCategoryToString(std::int32_t category);

// States a run ends in.
inline bool IsFinalTaskState(std::int32_t state) { return state == 5 || state == 8 || state == 9; }

// A product error code (taken as a signed 16-bit value) as the Win32 code a
// task commits: 5→5, 6→87, 10→1168, 11→1115, 14→1223, 15→86, 21→13,
// 111→160, anything else 1287.
std::uint32_t ProductErrorToWin32(std::uint32_t product_error);

}  // namespace VELTA::BL
