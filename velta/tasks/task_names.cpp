#include "velta/tasks/task_names.h"

#include "velta/detail/settings_signals.h"
#include "velta/detail/task_store.h"

namespace VELTA::BL {

const char* TaskStateToString(std::int32_t state) { return TaskStateName(state); }

const char* TaskCategoryToString(std::int32_t category) {
  if (category < 0) return TaskCategoryName(0xFFFFFFFFu);
  return TaskCategoryName(static_cast<std::uint32_t>(category));
}

std::uint32_t ProductErrorToWin32(std::uint32_t product_error) {
  switch (static_cast<std::int16_t>(product_error)) {
    case 5: return 5;
    case 6: return 87;
    case 10: return 1168;
    case 11: return 1115;
    case 14: return 1223;
    case 15: return 86;
    case 21: return 13;
    case 111: return 160;
    default: return 1287;
  }
}

}  // namespace VELTA::BL
