// The "task" log channel of task objects and response tasks.
#pragma once

#include <string>

namespace VELTA::BL {

bool TaskLogEnabled(int level);
void TaskLog(int level, const std::string& text);

}  // namespace VELTA::BL
