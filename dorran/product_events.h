// The main service's product events as dorran's signals carry them.
#pragma once

#include <cstdint>
#include <string>

namespace VELTA::Events {

struct ProductStarted {
  std::uint64_t localTime = 0;
  std::wstring userName;
};

struct ProductStopped {
  std::uint64_t localTime = 0;
  std::wstring userName;
};

struct SettingsChanged {
  std::uint64_t localTime = 0;
  std::wstring userName;
  std::uint32_t section = 0;
};

struct PolicyActivated {
  std::uint64_t localTime = 0;
  std::wstring userName;
  std::uint32_t section = 0;  // the policy's settings section
};

struct TaskStateChanged {
  std::uint64_t localTime = 0;
  std::wstring userName;
  std::uint64_t settingsVersion = 0;
  std::uint32_t taskState = 0;
  std::uint32_t prevTaskState = 0;
  std::uint32_t taskType = 0;
  std::uint32_t taskCategory = 0;  // always 4: the server agent's tasks
  std::uint32_t reason = 0;
  std::wstring taskName;
  std::wstring ptid;
  std::wstring rtid;
};

}  // namespace VELTA::Events
