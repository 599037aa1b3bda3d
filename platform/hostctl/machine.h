// hostctl's machine verbs: they drive the simulated machine of a running
// host root through its kernel host's owner-only control socket and print
// what the kernel answered.
//   start-process <parent pid> <image> <command line> [dir=.. env=.. session=N uid=N ...]
//   end-process <pid> [<exit status>]
//   load-image <pid> <image> <base> <size>
//   set-value <pid> <key> <name> <type> <data>   (REG_SZ text, REG_DWORD number, else hex)
//   delete-value <pid> <key> <name>
//   logon <logon type> <user>
//   write-file <pid> <path> <text|@host file>   (at most 16 KiB, written at offset 0)
//   connect <pid> <a.b.c.d:port> [local=<a.b.c.d:port>]
//       (a TCP connection the process opens and closes, as the capture driver
//       sees it: replayed by the capture service when it runs)
// An image given as a drive path (C:\...) is passed as the kernel's \??\C:\... name.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/hostctl/steps.h"

namespace platform::hostctl {

bool IsMachineVerb(std::string_view verb);

// The kernel host's request for the verb, or ERROR_INVALID_PARAMETER for
// arguments the verb does not take (a tab or line break in any of them too,
// which would split the request into other fields; write-file's data goes as
// hex digits and may hold any byte).
DWORD MachineRequest(std::string_view verb, const Arguments& args, std::string* request);

// Writes the file init leaves as its last step: the machine verbs act only on
// a root that hostctl prepared for this user.
DWORD MarkInitialised();
// ERROR_SUCCESS for such a root, else ERROR_NOT_READY.
DWORD CheckInitialised();

// Checks the root, sends the request, prints the answer ("ok ..." or "error ...").
// ERROR_SUCCESS when the kernel answered ok with no error status.
DWORD RunMachineVerb(std::string_view verb, const Arguments& args, std::ostream& out);

}  // namespace platform::hostctl
