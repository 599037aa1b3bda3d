#include "velta/tasks/task_names.h"

#include "velta/detail/settings_signals.h"

namespace VELTA::BL {

const char* TaskStateToString(std::int32_t state) { return TaskStateName(state); }

const char* TaskCategoryToString(std::int32_t category) {
  static constexpr const char* kNames[] = {"Unknown", "SystemLocal", "UserLocal", "Group",
                                           "GroupLocal"};
  if (category < 0 || category >= static_cast<std::int32_t>(std::size(kNames)))
    return "Invalid Task Category";
  return kNames[category];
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
