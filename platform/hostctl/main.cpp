// hostctl VERB [ARGS...]: prepares the host root named by VELTA_HOST_ROOT.
//   init               folders, registry seeds, system sessions (forgets runtime state)
//   boot               access lists in effect, auto-start services
//   shutdown           stops what boot started
//   install-manifest   installs instrumentation manifests (paths as arguments)
#include <iostream>

#include "platform/hostctl/steps.h"

int main(int argc, char** argv) {
  if (argc < 2 || !platform::hostctl::KnownVerb(argv[1])) {
    std::cerr << "usage: hostctl init|boot|shutdown|install-manifest [args]\n";
    return 2;
  }
  platform::hostctl::Arguments args(argv + 2, argv + argc);
  const DWORD rc = platform::hostctl::RunVerb(argv[1], args, std::cout);
  return rc == ERROR_SUCCESS ? 0 : 1;
}
