// The command line of the utility: the option groups, the two parsing passes,
// the help, the choice of exactly one command and the exit codes of every
// failure that escapes a handler.
#pragma once

#include <string>
#include <vector>

#include "agent/commands.h"

namespace agent {

// How the second pass binds tokens that belong to no option.
enum class FreeTokens {
  Ignored,      // the tokens are skipped
  InputParams,  // collected into "input-params"
  Refused,      // any such token is an error
};

// One command of the dispatch table.
struct Command {
  const char* name;                    // its option in "Available options"
  po::options_description (*group)();  // its option group
  Handler handler;
  FreeTokens free_tokens = FreeTokens::Ignored;
};

// The commands in the order of dispatch.
const std::vector<Command>& CommandTable();

// "Available options": one option per command.
po::options_description AvailableOptions();

// Parses the wide arguments (without the program name), prints help or runs
// one command; every failure becomes its message and exit code.
int RunCommandLine(const std::vector<std::wstring>& arguments);
// The same over another table (in dispatch order).
int RunCommandLine(const std::vector<std::wstring>& arguments, const std::vector<Command>& table);

}  // namespace agent
