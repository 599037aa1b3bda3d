// The "ipcclnt" channel of the control-interface client.
#pragma once

#include <string>

namespace VELTA::ipcclient {

// The source file named by the client's errors.
inline constexpr const char* kSource = "ipcclient\\systemmonitoragentcontroller";

// Each record is built only when logging is on and the channel writes the level.
bool LogEnabled(int level);
void Log(int level, const std::string& text);
inline void LogError(const std::string& text) {
  Log(200, text);
}

}  // namespace VELTA::ipcclient
