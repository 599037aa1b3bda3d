// Security descriptor definition language: the text form of a descriptor as
// settings and policies carry it, and back. Revision 1 only; the parts
// understood are the owner (O:), the group (G:) and the DACL (D:) with its
// flags (P, AI, AR, accepted and not kept) and its allow (A) and deny (D)
// entries: entry flags CI, OI, NP, IO, ID; rights as codes (CC DC LC SW RP WP
// DT LO CR SD RC WD WO GA GR GW GX, and when read FA FR FW FX KA KR KW KX) or a 0x hexadecimal
// mask; accounts as the aliases SY BA BU IU SU WD AU LS NS or "S-1-..." texts. Entries with object
// GUIDs, SACLs and every other letter are refused before anything is
// allocated: ERROR_INVALID_ACL inside the DACL, ERROR_INVALID_SECURITY_DESCR
// elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/security/security_descriptor.h"

namespace platform::security {

inline constexpr DWORD SDDL_REVISION_1 = 1;

// Parses the text into the descriptor form (no allocation on failure).
DWORD ParseSddl(std::string_view text, SecurityDescriptor* descriptor);
// The text of the parts the information bits name: aliases where one exists,
// rights as codes when every bit has one, else as a 0x mask.
std::string FormatSddl(const SecurityDescriptor& descriptor, DWORD information);

// ConvertStringSecurityDescriptorToSecurityDescriptorA: a self-relative block
// the caller frees with LocalFree; *size (optional) its length. FALSE with the
// last error ERROR_UNKNOWN_REVISION for another revision, ERROR_INVALID_PARAMETER
// for a null text or out pointer, or the parser's error.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(const char* text, DWORD revision,
                                                          void** descriptor, ULONG* size);
// ConvertSecurityDescriptorToStringSecurityDescriptorA: the text in a block the
// caller frees with LocalFree; *length (optional) its length with the terminator.
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorA(const void* descriptor, DWORD revision,
                                                          DWORD information, char** text,
                                                          ULONG* length);

// IsValidSecurityDescriptor of a self-relative block.
BOOL IsValidSecurityDescriptor(const void* descriptor);

}  // namespace platform::security
