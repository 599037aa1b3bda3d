/*
 * Translates numeric product event ids into the names under which the events are sent to the
 * agent. The names sit in one constant table ordered by id, and the lookup is a binary search, so
 * the ascending order is a condition for correct results and not just tidiness.
 */
#include "connector/event_type_names.h"

#include <algorithm>
#include <iterator>

namespace VELTA::CVN {
namespace {

// One row of the table. The name points to a string literal, so rows can be built at compile time
// and need no cleanup.
struct EventTypeName {
  int id;
  const wchar_t* name;
};

// Sorted by id.
constexpr EventTypeName kEventTypeNames[] = {
    {1, L"ProductStarted"},
    {2, L"ProductStopped"},
    {3, L"SettingsChanged"},
    {4, L"TaskStateChanged"},
    {5, L"PolicyActivated"},
    {6, L"PolicyNotActivated"},
    {7, L"PolicyDeactivated"},
    {8, L"PolicyNotDeactivated"},
    {9, L"ObjectAddedToQuarantine"},
    {10, L"AnomalyDetected"},
    {12, L"SandboxSubmitTaskFailed"},
    {14, L"SandboxThreatDetected"},
    {15, L"SandboxResultClean"},
    {16, L"SandboxResultError"},
    {17, L"SandboxLocalCacheUpdated"},
    {18, L"SandboxLocalPurged"},
    {19, L"SandboxResultThreatDetectedByCache"},
    {20, L"SandboxResultCleanByCache"},
    {21, L"SandboxInternalError"},
    {22, L"SandboxNodeUnavailable"},
    {24, L"SandboxWrongCertificate"},
    {25, L"SandboxQueueSizeExceeded"},
    {26, L"RemediationQuarantinedFile"},
    {27, L"RemediationQuarantineFileFailed"},
    {28, L"RemediationNeedReboot"},
    {29, L"ObjectNotAddedToQuarantine"},
    {30, L"RemediationNeedScanCriticalAreas"},
    {31, L"IndicatorsOfCompromiseDetected"},
    {32, L"QuarantineObjectRemoved"},
    {33, L"QuarantineObjectRestored"},
    {34, L"QuarantineObjectNotRemoved"},
    {35, L"QuarantineObjectNotRestored"},
    {36, L"MaximumQuarantineSizeExceeded"},
    {37, L"QuarantineStorageCleared"},
    {38, L"QuarantineFreeSpaceThreshold"},
    {39, L"QuarantineStorageNotCleared"},
    {40, L"QuarantineError"},
    {41, L"SandboxSaturationError"},
    {42, L"PreventionApplicationLock"},
    {43, L"PreventionApplicationLockAudit"},
    {44, L"PreventionDocumentLock"},
    {45, L"PreventionDocumentLockAudit"},
    {46, L"ObjectRemoved"},
    {47, L"ObjectNotRemoved"},
    {48, L"ObjectNeedReboot"},
    {49, L"ProcessTerminated"},
    {50, L"ProcessTerminateFailed"},
    {51, L"CommandExecuted"},
    {52, L"CommandExecuteFailed"},
    {53, L"ObjectGet"},
    {54, L"ObjectGetFailed"},
    {65, L"KillChainGenerated"},
    {66, L"PatchApplied"},
    {67, L"PatchRecalled"},
    {68, L"PatchMustBeRecalled"},
    {69, L"PatchesNotApplied"},
    {70, L"PatchesNotRecalled"},
    {71, L"NewPatchAvailable"},
    {72, L"CriticalPatchAvailable"},
    {73, L"SourceSelected"},
    {74, L"NotConnectedToSource"},
    {75, L"NothingToUpdate"},
    {76, L"ModuleDownloaded"},
    {77, L"ModuleNotDownloaded"},
    {78, L"ModulesApplied"},
    {79, L"ModulesAppliedNeedReboot"},
    {80, L"ModuleRetranslated"},
    {81, L"ModuleNotRetranslated"},
    {82, L"UpdateError"},
    {83, L"OSRebootRequiredToCompleteUpdate"},
    {85, L"OrsaServerConnectionUnavailable"},
    {86, L"OrsaServerConnectionEstablished"},
    {87, L"OrsaServerInvalidCertificate"},
    {88, L"OrsaClientInvalidCertificate"},
    {89, L"PreventionSkipObject"},
    {90, L"ObjectRemovingSkipped"},
    {91, L"ProcessTerminationSkipped"},
    {92, L"RemediationQuarantineFileSkipped"},
    {93, L"QuarantineObjectSkipped"},
    {2000, L"PqelConfigNotLoaded"},
};
// Catches a row lost or added by accident at compile time. It checks the count and not the order,
// so a new row needs both this number raised and a place between its neighbouring ids.
static_assert(std::size(kEventTypeNames) == 80);

}  // namespace

// Returns the name for an id, or "Invalid Product Event" if the table has no such row; it does not
// report an error in another way.
std::wstring GetEventTypeName(int event_id) {
  const auto* end = std::end(kEventTypeNames);
  const auto* it = std::lower_bound(std::begin(kEventTypeNames), end, event_id,
                                    [](const EventTypeName& row, int id) { return row.id < id; });
  // lower_bound gives the first row whose id is not smaller, which need not be the wanted one. For
  // 11 it stops at row 12 and for -1 at row 1, so the ids must be compared; for 2001 it gives the
  // end, which must be tested before it is dereferenced.
  if (it == end || it->id != event_id) return L"Invalid Product Event";
  return it->name;
}

}  // namespace VELTA::CVN
