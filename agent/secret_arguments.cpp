#include "agent/secret_arguments.h"

#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "agent/dispatch.h"

namespace agent {

namespace {

// The options whose values are passwords. "password" names the password
// command's action, which some scripts give together with the password in one
// token; it is wiped as well.
constexpr std::string_view kSecretOptions[] = {"pwd", "new", "client-password", "proxy-password",
                                               "password"};

// Every long option name of the command line.
const std::set<std::string, std::less<>>& OptionNames() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> all;
    const po::options_description available = AvailableOptions();
    for (const auto& option : available.options()) all.insert(option->long_name());
    for (const Command& command : CommandTable()) {
      const po::options_description group = command.group();
      for (const auto& option : group.options()) all.insert(option->long_name());
    }
    return all;
  }();
  return names;
}

// A token names an option exactly, or the parser takes an unambiguous prefix
// of a long name for it: any prefix of a password option that names no option
// of its own counts.
bool NamesSecret(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view secret : kSecretOptions)
    if (secret == name) return true;
  if (OptionNames().contains(name)) return false;
  for (std::string_view secret : kSecretOptions)
    if (secret.substr(0, name.size()) == name) return true;
  return false;
}

void Overwrite(char* text) {
  std::memset(text, '*', std::strlen(text));
}

}  // namespace

void WipeSecretArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* argument = argv[i];
    if (argument == nullptr || std::strncmp(argument, "--", 2) != 0) continue;
    char* name = argument + 2;
    if (char* equals = std::strchr(name, '=')) {
      if (NamesSecret(std::string_view(name, static_cast<std::size_t>(equals - name))))
        Overwrite(equals + 1);
    } else if (NamesSecret(name) && i + 1 < argc && argv[i + 1] != nullptr) {
      Overwrite(argv[++i]);
    }
  }
}

}  // namespace agent
