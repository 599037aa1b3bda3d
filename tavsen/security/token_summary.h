#pragma once

#include "platform/fltmgr/fltkernel.h"
#include "platform/kernel/process.h"
#include "platform/kernel/token.h"
#include "tavsen/runtime/runtime.h"

// What the driver's events say of a process's security context, read from
// its primary token.
namespace tavsen {

inline constexpr ULONG kTokenInfoShortForm = 0x1;
inline constexpr ULONG kTokenInfoTrustedInstaller = 0x2;
inline constexpr ULONG kTokenInfoKnownService = 0x4;

inline constexpr ULONG kSummaryTrustedInstaller = 0x20;
inline constexpr ULONG kSummaryKnownService = 0x40;

struct TavsenTokenSummary {
  ULONG location;  // the failing step, for traces
  platform::kernel::LUID logonSession;
  platform::kernel::TOKEN_PRIVILEGES* privileges;
  ULONG privilegesSize;
  ULONG sessionId;
  ULONG logonType;
  platform::kernel::TOKEN_USER* user;
  platform::kernel::TOKEN_GROUPS* groups;
  ULONG flags;
};

// Whether the process runs the image of one of the product's own services:
// its image file name is in the known-service table, the service's ImagePath
// ends with that name and names the very file the process maps (the same
// image section). STATUS_OBJECT_NAME_NOT_FOUND or STATUS_NOT_SAME_DEVICE when
// it does not; a match sets kSummaryKnownService in `flags`.
NTSTATUS TavsenCheckKnownService(platform::kernel::PEPROCESS process,
                                 platform::kernel::PFILE_OBJECT imageFile, ULONG* flags);

// TokenUser of the calling thread's subject (its impersonation token, else its
// process's primary token), for the image-load record; the caller frees it with
// ExFreePool. On failure `location` is 22.
NTSTATUS TavsenQueryCallerTokenUser(platform::kernel::TOKEN_USER** user, ULONG* location);

// The filter the driver's own file opens go through (set at driver start).
void TavsenSetDriverFilter(platform::kernel::PFLT_FILTER filter);

NTSTATUS TavsenQueryProcessTokenInfo(platform::kernel::PEPROCESS process, void* imageFile,
                                     ULONG options, TavsenTokenSummary* summary);
void TavsenFreeTokenSummary(TavsenTokenSummary* summary, ULONG options);
// Mask 0x2: the logon sessions differ; 0x4: the privilege lists differ.
bool TavsenCompareTokenSummaries(const TavsenTokenSummary& recorded,
                                 const TavsenTokenSummary& current, ULONG* changeMask);

}  // namespace tavsen
