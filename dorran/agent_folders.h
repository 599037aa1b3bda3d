// The server agent's data folders.
#pragma once

#include <string>

namespace VELTA::Agents {

// Common application data + "Lumetrica Lab\Ostrel Agent\4.0\"; computed anew
// at every call and never created here.
std::wstring GetAgentDataFolder();
// GetAgentDataFolder() + "Tasks\".
std::wstring GetTasksFolder();

}  // namespace VELTA::Agents
