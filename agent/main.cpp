#include <string>
#include <vector>

#include "agent/secret_arguments.h"
#include "agent/startup.h"
#include "component/process/crash_handler.h"
#include "platform/base/text.h"

int main(int argc, char** argv) {
  // The unhandled-exception filter of the process, installed before anything runs.
  static VELTA::BL::CrashHandler crash_handler;
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(platform::Utf8ToWide(argv[i]));
  agent::WipeSecretArguments(argc, argv);
  return agent::WMain(arguments);
}
