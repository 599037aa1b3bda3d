// velta-msiexec: the installer host of the host root.
//
//   velta-msiexec /i <package> [PROPERTY=value ...] [/l*v <log>] [/qn]
//   velta-msiexec /x <package|{ProductCode}> [PROPERTY=value ...] [/l*v <log>]
//   velta-msiexec /p <patch> [PROPERTY=value ...] [/l*v <log>]
//   velta-msiexec /build <package> <table.idt> ...
//
// The package is a host path or a Windows path of the root (VELTA_HOST_ROOT);
// its files are taken from its own folder, or from the folder SOURCEDIR
// names. The installation's result (0, 1602, 1603, 1605, 1618, 1619, 1636,
// 1639, 1642) is
// msiexec's exit code on Windows; an exit status here holds 8 bits, so it is
// the result less 1600 (2, 3, 5, 18, 19, 36, 39, 42) and 0 for success, and the
// result itself is the last line on standard error and in the log. /build
// makes a package from the installer's text tables (idt.h): 0, or 1 with the
// reason.
#include <iostream>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/msi/msiexec/engine.h"
#include "platform/msi/msiexec/idt.h"

int main(int argc, char** argv) {
  namespace msiexec = platform::msi::msiexec;
  std::vector<std::wstring> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(platform::Utf8ToWide(argv[i]));
  if (!arguments.empty() && arguments[0] == L"/build") {
    if (arguments.size() < 3) {
      std::cerr << "usage: velta-msiexec /build <package> <table.idt> ...\n";
      return static_cast<int>(msiexec::ERROR_INVALID_COMMAND_LINE - 1600);
    }
    std::vector<std::filesystem::path> tables(argv + 3, argv + argc);
    try {
      platform::msi::idt::BuildPackage(argv[2], tables);
    } catch (const std::exception& error) {
      std::cerr << "velta-msiexec: " << error.what() << "\n";
      return 1;
    }
    return 0;
  }
  std::wstring error;
  const auto request = msiexec::ParseCommandLine(arguments, &error);
  if (!request) {
    std::cerr << "velta-msiexec: " << platform::WideToUtf8(error) << "\n"
              << "usage: velta-msiexec /i|/x <package> [PROPERTY=value ...] [/l*v <log>]\n";
    return static_cast<int>(msiexec::ERROR_INVALID_COMMAND_LINE - 1600);
  }
  const UINT result = msiexec::Run(*request);
  if (result != 0) std::cerr << "velta-msiexec: the installation ended with " << result << "\n";
  return result == 0 ? 0 : static_cast<int>(result - 1600);
}
