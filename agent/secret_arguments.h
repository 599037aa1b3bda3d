// The passwords of the command line, overwritten in the process's argument
// memory once the utility holds its own copy: /proc/<pid>/cmdline is readable
// by every local account for as long as the command runs.
#pragma once

namespace agent {

// Overwrites, in place, the value of every option whose name (or a prefix of
// it that the parser would take for it) is one of the password options:
// "--name=value" keeps "--name=" and the value's length, "--name value" the
// whole next argument. Overwriting a value that was none is harmless: the
// command line was read before.
void WipeSecretArguments(int argc, char** argv);

}  // namespace agent
