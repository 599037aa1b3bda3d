// Test support: a task state change of one type and state, named "n" with
// the task ids "p" and "r".
#pragma once

#include <cstdint>

#include "dorran/product_events.h"

namespace VELTA::testing {

inline Events::TaskStateChanged TaskChange(std::uint32_t type, std::uint32_t state) {
  Events::TaskStateChanged event;
  event.taskType = type;
  event.taskState = state;
  event.taskName = L"n";
  event.ptid = L"p";
  event.rtid = L"r";
  return event;
}

}  // namespace VELTA::testing
