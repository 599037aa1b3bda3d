// The "bl" log channel of the task manager and its records.
#pragma once

#include <string>

namespace VELTA::BL::detail {

void ManagerLog(int level, const std::string& text);

}  // namespace VELTA::BL::detail
