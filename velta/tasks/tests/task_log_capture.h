// The "task" channel takes the process configuration when first made: tests
// make it before a capture chooses its level.
#pragma once

#include "velta/tasks/task_log.h"

namespace VELTA::BL {
inline void TakeTaskChannel() { (void)TaskLogEnabled(0); }
}  // namespace VELTA::BL
