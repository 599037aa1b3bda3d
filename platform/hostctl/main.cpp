// hostctl VERB [ARGS...]: prepares the host root named by VELTA_HOST_ROOT.
//   init [--package]   folders, registry seeds, system sessions (forgets runtime state); with
//                      --package the product through its package where the tree has built it
//   boot               access lists in effect, boot- then system-start drivers, auto-start services
//   shutdown           stops what boot started, the drivers' kernel hosts last
//   install-manifest   installs instrumentation manifests (paths as arguments)
//   install-product    what the product's installation leaves (also a step of init)
//   set-password       sets a host account's logon password (the account as
//                      argument, the password as a line on standard input)
// and drives the machine of a booted root (see machine.h):
//   start-process, end-process, load-image, set-value, delete-value, logon,
//   write-file, connect
#include <iostream>

#include "platform/hostctl/machine.h"
#include "platform/hostctl/steps.h"

namespace {

constexpr char kUsage[] =
    "usage: hostctl init|boot|shutdown|install-manifest|install-product [args]\n"
    "       hostctl set-password <account>   (the password on standard input)\n"
    "       hostctl start-process <parent pid> <image> <command line> [dir=.. env=.. session=N "
    "uid=N]\n"
    "       hostctl end-process <pid> [<exit status>]\n"
    "       hostctl load-image <pid> <image> <base> <size>\n"
    "       hostctl set-value <pid> <key> <name> REG_SZ|REG_DWORD|REG_BINARY|<type> <data>\n"
    "       hostctl delete-value <pid> <key> <name>\n"
    "       hostctl logon <logon type> <user>\n"
    "       hostctl write-file <pid> <path> <text>|@<host file>\n"
    "       hostctl connect <pid> <a.b.c.d:port> [local=<a.b.c.d:port>]\n";

}  // namespace

int main(int argc, char** argv) {
  const bool machine = argc >= 2 && platform::hostctl::IsMachineVerb(argv[1]);
  if (argc < 2 || (!machine && !platform::hostctl::KnownVerb(argv[1]))) {
    std::cerr << kUsage;
    return 2;
  }
  platform::hostctl::Arguments args(argv + 2, argv + argc);
  if (machine) return platform::hostctl::RunMachineVerb(argv[1], args, std::cout) == 0 ? 0 : 1;
  const DWORD rc = platform::hostctl::RunVerb(argv[1], args, std::cout);
  return rc == ERROR_SUCCESS ? 0 : 1;
}
