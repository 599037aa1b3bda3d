#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace VELTA::Settings::tasks {

// Hexadecimal with the showbase flag: "0x1a2b", and a zero as "0".
inline std::string ShowBaseHex(std::uint32_t value) {
  std::ostringstream text;
  text << std::hex << std::showbase << value;
  return text.str();
}

}  // namespace VELTA::Settings::tasks
