// Windows XP has no fwpuclnt.dll; the sniffer then registers its objects
// through these replacements, which take the same arguments and give the
// same result codes. This minimal stand-in forwards to the host's filter
// engine; the isolation subsystem's emulation over the capture driver's
// device replaces it.
#pragma once

#include "platform/wfp/fwpm.h"

namespace system_audit::wfp_emulation {

using namespace platform::wfp;  // NOLINT(google-build-using-namespace): the WFP spelling

DWORD FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, void* authIdentity,
                      const FWPM_SESSION0* session, HANDLE* engineHandle);
DWORD FwpmEngineClose0(HANDLE engineHandle);
DWORD FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags);
DWORD FwpmTransactionCommit0(HANDLE engineHandle);
DWORD FwpmTransactionAbort0(HANDLE engineHandle);
DWORD FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                     UINT64* id);
DWORD FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider,
                       PSECURITY_DESCRIPTOR sd);
DWORD FwpmProviderContextAdd0(HANDLE engineHandle, const FWPM_PROVIDER_CONTEXT0* providerContext,
                              PSECURITY_DESCRIPTOR sd, UINT64* id);
DWORD FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer,
                       PSECURITY_DESCRIPTOR sd);

}  // namespace system_audit::wfp_emulation
