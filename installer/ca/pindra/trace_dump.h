// Keeps the Maintenance settings section and the Trace and CrashDump
// registry values of the main service in step at installation time.
#pragma once

#include "installer/ca/common/ca_log.h"

namespace settings::tune_trace_dump {

// Carries trace and dump choices found in the registry into the section,
// saves it and rewrites the registry from it. Never throws: failures are
// logged as warnings.
void RefreshTraceDumpSettings(logging::ILog& parent);

}  // namespace settings::tune_trace_dump
