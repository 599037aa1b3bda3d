// What the readers of the server's settings rules share, for their source
// files only (it brings in cpprestsdk's JSON): the direction and port-range
// readers, the refusal they raise and the section update a reader builds.
#pragma once

#include <cpprest/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "dorran/task_actions.h"
#include "settings/store/section_table.h"

namespace VELTA::Agents::settings_rules {

// ProductError 4/6 with the text, raised from the proxy's source.
[[noreturn]] void Refuse(const char* text, int line);

// "inbound" 1, "outbound" 2, "both" 3 (exact); any other text is refused
// with "cannot recognize direction".
std::int32_t ParseDirection(const std::wstring& text);
// {"from", "to"}, each 0 when absent.
Settings::PortRange ParsePortRange(const web::json::value& range);

// The update of a section whose structure is complete.
template <class S>
SettingActions::UpdateSettings MakeUpdate(S settings) {
  auto holder = std::make_shared<Settings::SettingsHolder<S>>(std::move(settings));
  const std::uint32_t section = holder->GetSectionId();
  return SettingActions::UpdateSettings{section, std::move(holder)};
}

}  // namespace VELTA::Agents::settings_rules
