// The localized texts the management server shows with each event: task
// display names and the messages of the product's display-text library
// "veltares.dll", in a language folder beside the connector library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace VELTA::CVN {

std::wstring TaskDisplayName(std::uint16_t task);

// The language folder of an installation language ("en-US" for 0x409); empty
// for 0 and for a locale the system does not know.
std::wstring LanguageFolderName(DWORD lcid);
// The folder of the module that holds the connector's code (the loaded
// connector library, whatever its file is called; never the folder of the
// program that loaded it), with its trailing backslash. Throws when that
// module cannot be found or its file name cannot be read or does not fit the
// name buffer.
std::wstring ConnectorFolder();
// The connector's folder as above, the language folder and "\veltares.dll".
// Throws when the folder cannot be had.
std::wstring DisplayTextLibraryPath(DWORD lcid);

// The message with its inserts (%1, %2, ...); empty when no text is found.
// Never throws. The library is loaded for each text and freed again.
std::wstring LoadDisplayText(DWORD message_id, const std::vector<std::wstring>& inserts = {});

// Message ids of the display texts the event processors use.
namespace DisplayText {
inline constexpr DWORD kSandboxThreatDetectedType = 104;
inline constexpr DWORD kSandboxThreatDetectedDescription = 105;
inline constexpr DWORD kSandboxSubmitFailedType = 107;
inline constexpr DWORD kSandboxSubmitFailedDescription = 108;
inline constexpr DWORD kSandboxWrongCertificateType = 109;
inline constexpr DWORD kSandboxWrongCertificateDescription = 110;
inline constexpr DWORD kSandboxResultErrorType = 111;
inline constexpr DWORD kSandboxResultErrorDescription = 112;
inline constexpr DWORD kSandboxQueueSizeExceededType = 113;
inline constexpr DWORD kSandboxQueueSizeExceededDescription = 114;
inline constexpr DWORD kIocDetectedDescription = 115;
inline constexpr DWORD kIocDetectedType = 116;
inline constexpr DWORD kQuarantineNotRemovedDescription = 118;
inline constexpr DWORD kQuarantineNotRestoredDescription = 119;
inline constexpr DWORD kQuarantineMaximumSizeType = 120;
inline constexpr DWORD kQuarantineClearedType = 121;
inline constexpr DWORD kSandboxSaturationErrorType = 122;
inline constexpr DWORD kSandboxSaturationErrorDescription = 123;
inline constexpr DWORD kSandboxNodeUnavailableType = 124;
inline constexpr DWORD kSandboxNodeUnavailableDescription = 125;
inline constexpr DWORD kApplicationLockType = 126;
inline constexpr DWORD kApplicationLockDescription = 127;
inline constexpr DWORD kApplicationLockAuditType = 128;
inline constexpr DWORD kApplicationLockAuditDescription = 129;
inline constexpr DWORD kDocumentLockType = 130;
inline constexpr DWORD kDocumentLockAuditType = 132;
inline constexpr DWORD kObjectNotRemovedType = 134;
inline constexpr DWORD kObjectNotRemovedDescription = 135;
inline constexpr DWORD kObjectNeedsRebootType = 136;
inline constexpr DWORD kObjectNeedsRebootDescription = 137;
inline constexpr DWORD kProcessTerminateFailedType = 138;
inline constexpr DWORD kProcessTerminateFailedDescription = 139;
inline constexpr DWORD kCommandExecuteFailedType = 140;
inline constexpr DWORD kCommandExecuteFailedDescription = 141;
inline constexpr DWORD kObjectGetFailedType = 142;
inline constexpr DWORD kObjectGetFailedDescription = 143;
inline constexpr DWORD kProductStartedType = 144;
inline constexpr DWORD kProductStoppedType = 145;
inline constexpr DWORD kPolicyNotActivatedType = 146;
inline constexpr DWORD kPolicyNotActivatedDescription = 147;
inline constexpr DWORD kPolicyNotDeactivatedType = 148;
inline constexpr DWORD kPolicyNotDeactivatedDescription = 149;
inline constexpr DWORD kQuarantineNotRemovedType = 152;
inline constexpr DWORD kQuarantineNotRestoredType = 153;
inline constexpr DWORD kQuarantineRestoredType = 154;
inline constexpr DWORD kQuarantineRestoredDescription = 155;
inline constexpr DWORD kQuarantineRemovedType = 156;
inline constexpr DWORD kQuarantineRemovedDescription = 157;
inline constexpr DWORD kTaskFailureReason = 164;
inline constexpr DWORD kTaskFailedDescription = 176;
inline constexpr DWORD kPatchesNotAppliedType = 183;
inline constexpr DWORD kPatchesNotAppliedDescription = 184;
inline constexpr DWORD kPatchesNotRecalledType = 185;
inline constexpr DWORD kPatchesNotRecalledDescription = 186;
inline constexpr DWORD kNewPatchType = 187;
inline constexpr DWORD kNewPatchDescription = 188;
inline constexpr DWORD kCriticalPatchType = 189;
inline constexpr DWORD kCriticalPatchDescription = 190;
inline constexpr DWORD kUpdateErrorType = 209;
inline constexpr DWORD kUpdateErrorDescription = 210;
inline constexpr DWORD kUpdateRebootType = 211;
inline constexpr DWORD kUpdateRebootDescription = 212;
inline constexpr DWORD kCentralServerUnavailableType = 218;
inline constexpr DWORD kCentralServerInvalidCertificateType = 219;
inline constexpr DWORD kClientInvalidCertificateType = 220;
inline constexpr DWORD kCentralServerConnectedType = 221;
inline constexpr DWORD kPreventionSkippedType = 222;
inline constexpr DWORD kPreventionSkippedDescription = 223;
inline constexpr DWORD kObjectRemovingSkippedType = 224;
inline constexpr DWORD kObjectRemovingSkippedDescription = 225;
inline constexpr DWORD kProcessTerminationSkippedType = 226;
inline constexpr DWORD kProcessTerminationSkippedDescription = 227;
inline constexpr DWORD kRemediationQuarantineSkippedType = 228;
inline constexpr DWORD kRemediationQuarantineSkippedDescription = 229;
inline constexpr DWORD kQuarantineObjectSkippedType = 230;
inline constexpr DWORD kQuarantineObjectSkippedDescription = 231;
}  // namespace DisplayText

}  // namespace VELTA::CVN
