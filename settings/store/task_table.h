// The task-settings and task-result classes by task type code. A class joins
// by one line here (and the include of its header); the factories of
// default_holders.h follow from it.
#pragma once

#include <cstdint>

#include "settings/store/holders.h"

// X(type code, task-settings class), e.g. X(0x1001, RemoveFileSettings).
#define VELTA_TASK_SETTINGS_TABLE(X)
// X(type code, task-result class), e.g. X(0x1001, RemoveFileResult).
#define VELTA_TASK_RESULT_TABLE(X)

namespace VELTA::Settings {

#define VELTA_TASK_TRAITS(code, T)               \
  template <>                                    \
  struct TaskTraits<T> {                         \
    static constexpr std::uint32_t kType = code; \
  };
VELTA_TASK_SETTINGS_TABLE(VELTA_TASK_TRAITS)
VELTA_TASK_RESULT_TABLE(VELTA_TASK_TRAITS)
#undef VELTA_TASK_TRAITS

}  // namespace VELTA::Settings
