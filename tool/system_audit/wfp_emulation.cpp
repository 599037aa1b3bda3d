/*
 * Offers the filter engine's calls under the same names in a namespace of their own and hands each
 * one to platform::wfp, returning its result code unchanged. No state is kept here: the engine
 * handle from the open call ties the later calls together. Adding a filter is the one call that
 * takes a different route.
 */
#include "tool/system_audit/wfp_emulation.h"

namespace system_audit::wfp_emulation {

DWORD FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, void* authIdentity,
                      const FWPM_SESSION0* session, HANDLE* engineHandle) {
  return platform::wfp::FwpmEngineOpen0(serverName, authnService, authIdentity, session,
                                        engineHandle);
}

// The platform::wfp qualifier is needed here and in the functions below: the bare name would find
// this function itself and recurse.
DWORD FwpmEngineClose0(HANDLE engineHandle) {
  return platform::wfp::FwpmEngineClose0(engineHandle);
}

// Objects added on this handle from here on take effect together at the commit, or are dropped
// together by the abort.
DWORD FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  return platform::wfp::FwpmTransactionBegin0(engineHandle, flags);
}

DWORD FwpmTransactionCommit0(HANDLE engineHandle) {
  return platform::wfp::FwpmTransactionCommit0(engineHandle);
}

DWORD FwpmTransactionAbort0(HANDLE engineHandle) {
  return platform::wfp::FwpmTransactionAbort0(engineHandle);
}

// The driver's device routes to its own callouts.
DWORD FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR,
                     UINT64* id) {
  // The security descriptor is not passed on, so the parameter has no name; the id of the new
  // filter comes back through the caller's pointer.
  return platform::wfp::FilterAddWithBuiltInCallouts(engineHandle, filter, id);
}

DWORD FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider,
                       PSECURITY_DESCRIPTOR sd) {
  return platform::wfp::FwpmProviderAdd0(engineHandle, provider, sd);
}

DWORD FwpmProviderContextAdd0(HANDLE engineHandle, const FWPM_PROVIDER_CONTEXT0* providerContext,
                              PSECURITY_DESCRIPTOR sd, UINT64* id) {
  return platform::wfp::FwpmProviderContextAdd0(engineHandle, providerContext, sd, id);
}

DWORD FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer,
                       PSECURITY_DESCRIPTOR sd) {
  return platform::wfp::FwpmSubLayerAdd0(engineHandle, subLayer, sd);
}

}  // namespace system_audit::wfp_emulation
