// A settings section as the settings commands move it: fetched whole over the
// control interface in its full form (value, enforced value and lock of every
// field), changed locally and sent back whole.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ipcclient/systemmonitoragentcontroller.h"
#include "settings/store/holders.h"
#include "settings/store/section_table.h"

namespace agent {

using Bytes = std::vector<std::uint8_t>;

// The holder filled from a section blob: a blob that does not decode or a
// version the reader refuses raises the container's or the reader's error.
void ReadSectionBlob(const Bytes& blob, VELTA::Settings::SettingsHolderBase& holder);
// The full form of the holder's structure as a blob.
Bytes SectionBlob(const VELTA::Settings::SettingsHolderBase& holder);

// Procedure 24 into the holder: the status; the holder is filled only on 0.
std::int16_t ReadSection(VELTA::SystemMonitorAgentController& controller, std::uint32_t id,
                         VELTA::Settings::SettingsHolderBase& holder);
// Procedure 25 with the holder's structure: the status.
std::int16_t WriteSection(VELTA::SystemMonitorAgentController& controller, std::uint32_t id,
                          const VELTA::Settings::SettingsHolderBase& holder);

// The same for a typed structure.
template <class T>
std::int16_t ReadSection(VELTA::SystemMonitorAgentController& controller, T& settings) {
  VELTA::Settings::SettingsHolder<T> holder;
  const std::int16_t status =
      ReadSection(controller, VELTA::Settings::SectionTraits<T>::kId, holder);
  if (status == 0) settings = holder.Get();
  return status;
}
template <class T>
std::int16_t WriteSection(VELTA::SystemMonitorAgentController& controller, const T& settings) {
  const VELTA::Settings::SettingsHolder<T> holder(settings);
  return WriteSection(controller, VELTA::Settings::SectionTraits<T>::kId, holder);
}

// The exit code of the mdr, qel and selfdefense commands for the status of a
// section read: 0 for status 0, else 2 after "Unable to get <what>
// status=0x..." is logged and "Access denied" printed.
int SwitchReadExit(std::int16_t status, const char* what = "settings");
// The same for the write: "Unable to set settings status=0x..." and
// "failed: cannot process operation".
int SwitchWriteExit(std::int16_t status);

// "true" or "false".
inline const char* BoolText(bool value) {
  return value ? "true" : "false";
}
inline const wchar_t* BoolTextW(bool value) {
  return value ? L"true" : L"false";
}

}  // namespace agent
