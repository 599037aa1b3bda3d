#include "tavsen/security/token_summary.h"

#include "platform/kernel/access.h"
#include "tavsen/security/logon_sessions.h"
#include "tavsen/security/sids.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

constexpr ULONG kSeGroupEnabled = 0x4;

}  // namespace

NTSTATUS TavsenQueryProcessTokenInfo(k::PEPROCESS process, void* imageFile, ULONG options,
                                     TavsenTokenSummary* summary) {
  (void)imageFile;
  summary->location = 0;
  k::PACCESS_TOKEN token = k::PsReferencePrimaryToken(process);
  if (!token) {
    summary->location = 19;
    return k::STATUS_NO_TOKEN;
  }
  NTSTATUS status = k::SeQueryAuthenticationIdToken(token, &summary->logonSession);
  if (status != STATUS_SUCCESS) summary->location = 20;
  if (status == STATUS_SUCCESS) {
    void* info = nullptr;
    status = k::SeQueryInformationToken(token, k::TokenPrivileges, &info);
    if (status == STATUS_SUCCESS) {
      summary->privileges = static_cast<k::TOKEN_PRIVILEGES*>(info);
      summary->privilegesSize = summary->privileges->PrivilegeCount * 12 + 4;
    } else {
      summary->location = 24;
    }
  }
  if (status == STATUS_SUCCESS && !(options & kTokenInfoShortForm)) {
    void* info = nullptr;
    status = k::SeQueryInformationToken(token, k::TokenUser, &info);
    if (status == STATUS_SUCCESS) {
      summary->user = static_cast<k::TOKEN_USER*>(info);
      status = k::SeQueryInformationToken(token, k::TokenGroups, &info);
      if (status == STATUS_SUCCESS) {
        summary->groups = static_cast<k::TOKEN_GROUPS*>(info);
      } else {
        summary->location = 23;
      }
    } else {
      summary->location = 22;
    }
    if (status == STATUS_SUCCESS && (options & kTokenInfoTrustedInstaller)) {
      // Membership as an allow entry sees it: an enabled group.
      for (ULONG i = 0; i < summary->groups->GroupCount; ++i) {
        const k::SID_AND_ATTRIBUTES& g = summary->groups->Groups[i];
        if ((g.Attributes & kSeGroupEnabled) && TavsenIsTrustedInstallerSid(g.Sid)) {
          summary->flags |= kSummaryTrustedInstaller;
        }
      }
    }
    if (status == STATUS_SUCCESS) {
      ULONG flags = 0;
      status = TavsenResolveLogonType(summary->logonSession, &summary->logonType, &flags,
                                      &summary->location);
      summary->flags |= flags;
      if (status == STATUS_SUCCESS) summary->sessionId = k::PsGetProcessSessionId(process);
    }
  }
  k::PsDereferencePrimaryToken(token);
  if (status != STATUS_SUCCESS) {
    TavsenFreeTokenSummary(summary, 0);
    summary->logonSession = k::LUID{};
    if (!(options & kTokenInfoShortForm)) summary->logonType = 0;
  }
  return status;
}

void TavsenFreeTokenSummary(TavsenTokenSummary* summary, ULONG options) {
  if (summary->privileges) k::ExFreePool(summary->privileges);
  summary->privileges = nullptr;
  summary->privilegesSize = 0;
  if (!(options & kTokenInfoShortForm)) {
    if (summary->user) k::ExFreePool(summary->user);
    if (summary->groups) k::ExFreePool(summary->groups);
    summary->user = nullptr;
    summary->groups = nullptr;
  }
}

bool TavsenCompareTokenSummaries(const TavsenTokenSummary& recorded,
                                 const TavsenTokenSummary& current, ULONG* changeMask) {
  ULONG mask = 0;
  if (recorded.logonSession.LowPart != current.logonSession.LowPart ||
      recorded.logonSession.HighPart != current.logonSession.HighPart) {
    mask |= 0x2;
  }
  ULONG countA = recorded.privileges ? recorded.privileges->PrivilegeCount : 0;
  ULONG countB = current.privileges ? current.privileges->PrivilegeCount : 0;
  const k::LUID_AND_ATTRIBUTES* a = recorded.privileges ? recorded.privileges->Privileges : nullptr;
  const k::LUID_AND_ATTRIBUTES* b = current.privileges ? current.privileges->Privileges : nullptr;
  if (!TavsenEqualPrivilegeSets(a, countA, b, countB)) mask |= 0x4;
  *changeMask = mask;
  return mask != 0;
}

}  // namespace tavsen
