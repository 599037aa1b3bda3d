// Communication ports, kernel side.
#include "platform/fltmgr/fltport.h"

namespace platform::kernel {

void KsimCloseFilterPorts(PFLT_FILTER) {}

}  // namespace platform::kernel
