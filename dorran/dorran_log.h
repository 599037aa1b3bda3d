// The server agent's log channel "dorran", taken once on first use.
#pragma once

#include <string>

namespace VELTA::dorran {

bool LogEnabled(int level);
void Log(int level, const std::string& text);

}  // namespace VELTA::dorran
