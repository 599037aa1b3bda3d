// The dispatcher calls a service DLL makes, as the host program that loaded it
// defines them. A DLL linked statically against this library carries its own
// copy of the dispatcher, which knows nothing of the host's; on Windows the
// DLL imports the one advapi32 of its process, and here it takes the host's
// exported definitions. Null where the process has none (not a service host).
#pragma once

#include "platform/scm/dispatcher.h"

namespace platform::scm {

using RegisterServiceCtrlHandlerExFunction = decltype(&RegisterServiceCtrlHandlerEx);
using SetServiceStatusFunction = decltype(&SetServiceStatus);

RegisterServiceCtrlHandlerExFunction HostRegisterServiceCtrlHandlerEx();
SetServiceStatusFunction HostSetServiceStatus();

}  // namespace platform::scm
