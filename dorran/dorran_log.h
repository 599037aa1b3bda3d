// The server agent's log channel "dorran", taken once on first use.
#pragma once

#include <exception>
#include <string>

namespace VELTA::dorran {

bool LogEnabled(int level);
void Log(int level, const std::string& text);

// The text of an exception in a log line: the description of a product
// error (of any error with a context), what() of any other.
std::string ErrorText(const std::exception& e);

}  // namespace VELTA::dorran
