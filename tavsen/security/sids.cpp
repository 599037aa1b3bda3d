#include "tavsen/security/sids.h"

#include <atomic>
#include <cstring>

#include "platform/kernel/access.h"

namespace tavsen {

namespace k = platform::kernel;

namespace {

std::atomic<PSID> g_trustedInstaller{nullptr};

constexpr ULONG kSePrivilegeEnabled = 0x2;
constexpr ULONG kSeGroupUseForDenyOnly = 0x10;

struct Pair {
  ULONG key;
  ULONG type;
};

constexpr Pair kOneSub[] = {{2, 9},   {3, 10},  {4, 11},  {6, 12},  {7, 13}, {9, 15},
                            {22, 74}, {14, 20}, {18, 22}, {19, 23}, {20, 24}};
constexpr Pair kDomain[] = {{500, 38}, {501, 39}, {512, 41}, {513, 42}, {514, 43},
                            {516, 45}, {521, 75}, {518, 47}, {519, 48}};
constexpr Pair kBuiltin[] = {{544, 26}, {545, 27}, {546, 28}, {547, 29}, {548, 30}, {549, 31},
                             {550, 32}, {551, 33}, {552, 34}, {555, 36}, {578, 99}};

template <size_t N>
bool Find(const Pair (&table)[N], ULONG key, ULONG* type) {
  for (const Pair& p : table) {
    if (p.key == key) {
      *type = p.type;
      return true;
    }
  }
  return false;
}

// Well-known type -> account bit.
constexpr struct {
  ULONG type;
  ULONG64 bit;
} kAccountBits[] = {
    {39, 0x1},           {28, 0x2},           {43, 0x4},           {13, 0x8},
    {27, 0x10},          {36, 0x20},          {29, 0x40},          {42, 0x80},
    {38, 0x100},         {26, 0x200},         {41, 0x400},         {48, 0x800},
    {47, 0x1000},        {99, 0x2000},        {30, 0x10000},       {31, 0x20000},
    {32, 0x40000},       {33, 0x80000},       {34, 0x100000},      {12, 0x1000000},
    {23, 0x2000000},     {24, 0x4000000},     {22, 0x80000000},    {45, 0x100000000},
    {15, 0x200000000},   {75, 0x400000000},   {74, 0x800000000},   {9, 0x10000000000},
    {10, 0x20000000000}, {11, 0x40000000000}, {20, 0x80000000000}, {51, 0x1000000000000},
};

ULONG64 BitOf(PSID sid) {
  ULONG type = 0;
  if (TavsenGetWellKnownSidType(sid, &type) == STATUS_SUCCESS) {
    for (const auto& row : kAccountBits) {
      if (row.type == type) return row.bit;
    }
    return 0;
  }
  return TavsenIsTrustedInstallerSid(sid) ? 0x8000000 : 0;
}

}  // namespace

NTSTATUS TavsenGetWellKnownSidType(PSID sid, ULONG* type) {
  *type = 0;
  if (!sid || !k::RtlValidSid(sid)) return STATUS_INVALID_SID;
  const auto* bytes = static_cast<const uint8_t*>(sid);
  static const uint8_t kNt[6] = {0, 0, 0, 0, 0, 5};
  if (std::memcmp(bytes + 2, kNt, 6) != 0) return STATUS_INVALID_ID_AUTHORITY;
  ULONG count = bytes[1];
  auto sub = [&](ULONG i) { return *k::RtlSubAuthoritySid(sid, i); };
  bool found = false;
  if (count == 0) {
    *type = 7;
    found = true;
  } else if (count == 1) {
    found = Find(kOneSub, sub(0), type);
  } else if (count == 3 && sub(0) == 5) {
    *type = 21;
    found = true;
  } else if (count == 5 && sub(0) == 21) {
    found = Find(kDomain, sub(4), type);
  } else if (count == 2 && sub(0) == 32) {
    found = Find(kBuiltin, sub(1), type);
  } else if (count == 2 && sub(0) == 64 && sub(1) == 10) {
    *type = 51;
    found = true;
  }
  if (!found) {
    *type = 0;
    return STATUS_NOT_FOUND;
  }
  return STATUS_SUCCESS;
}

bool TavsenEqualPrivilegeSets(const k::LUID_AND_ATTRIBUTES* a, ULONG countA,
                              const k::LUID_AND_ATTRIBUTES* b, ULONG countB) {
  if (countA != countB) return false;
  auto same = [](const k::LUID_AND_ATTRIBUTES& x, const k::LUID_AND_ATTRIBUTES& y) {
    return x.Luid.LowPart == y.Luid.LowPart && x.Luid.HighPart == y.Luid.HighPart &&
           (x.Attributes & kSePrivilegeEnabled) == (y.Attributes & kSePrivilegeEnabled);
  };
  auto covered = [&](const k::LUID_AND_ATTRIBUTES* from, const k::LUID_AND_ATTRIBUTES* in) {
    for (ULONG i = 0; i < countA; ++i) {
      if (same(from[i], in[i])) continue;  // the common case: same order
      bool found = false;
      for (ULONG j = 0; j < countA && !found; ++j) found = same(from[i], in[j]);
      if (!found) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

NTSTATUS TavsenBuildServiceSid(ULONG a, ULONG b, ULONG c, ULONG d, ULONG e, ULONG tag, PSID* sid) {
  *sid = nullptr;
  ULONG length = k::RtlLengthRequiredSid(6);
  PSID block = TavsenAllocateTagged(length, k::PagedPool, tag ? tag : kTagSid);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  k::SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
  k::RtlInitializeSid(block, &nt, 6);
  const ULONG subs[6] = {80, a, b, c, d, e};
  for (ULONG i = 0; i < 6; ++i) *k::RtlSubAuthoritySid(block, i) = subs[i];
  *sid = block;
  return STATUS_SUCCESS;
}

void TavsenSetTrustedInstallerSid(PSID sid) {
  g_trustedInstaller.store(sid);
}

PSID TavsenTrustedInstallerSid() {
  return g_trustedInstaller.load();
}

bool TavsenIsTrustedInstallerSid(PSID sid) {
  PSID trusted = g_trustedInstaller.load();
  return trusted && sid && k::RtlValidSid(sid) && k::RtlEqualSid(sid, trusted);
}

NTSTATUS TavsenCheckTokenMembership(HANDLE token, PSID sid, BOOLEAN* member) {
  *member = 0;
  if (!sid || !k::RtlValidSid(sid)) return STATUS_INVALID_SID;
  constexpr ACCESS_MASK kTokenQuery = 0x0008;
  k::SECURITY_SUBJECT_CONTEXT subject{};
  HANDLE duplicate = nullptr;
  void* duplicateToken = nullptr;
  if (token) {
    // An impersonation copy, so the check sees the token as a client's.
    k::SECURITY_QUALITY_OF_SERVICE qos;
    qos.ImpersonationLevel = k::SecurityImpersonation;
    qos.ContextTrackingMode = 1;
    qos.EffectiveOnly = 0;
    k::OBJECT_ATTRIBUTES attributes;
    k::InitializeObjectAttributes(&attributes, nullptr, k::OBJ_KERNEL_HANDLE, nullptr, nullptr);
    attributes.SecurityQualityOfService = &qos;
    NTSTATUS status =
        k::ZwDuplicateToken(token, kTokenQuery, &attributes, 0, k::TokenImpersonation, &duplicate);
    if (!NT_SUCCESS(status)) return status;
    status = k::ObReferenceObjectByHandle(duplicate, kTokenQuery, k::SeTokenObjectType,
                                          k::KernelMode, &duplicateToken, nullptr);
    if (!NT_SUCCESS(status)) {
      k::ZwClose(duplicate);
      return status;
    }
    subject.PrimaryToken = static_cast<k::PACCESS_TOKEN>(duplicateToken);
    subject.ProcessAuditId = k::PsGetCurrentProcessId();
  } else {
    k::SeCaptureSubjectContext(&subject);
  }
  // Owner, group and the one allow entry are the SID.
  const ULONG sidLength = k::RtlLengthSid(sid);
  const ULONG aclLength = static_cast<ULONG>(sizeof(k::ACL) + sizeof(k::ACCESS_ALLOWED_ACE)) +
                          sidLength - static_cast<ULONG>(sizeof(ULONG));
  alignas(8) uint8_t aclBuffer[sizeof(k::ACL) + sizeof(k::ACCESS_ALLOWED_ACE) + 68] = {};
  NTSTATUS status = aclLength <= sizeof aclBuffer ? STATUS_SUCCESS : STATUS_INVALID_SID;
  auto* acl = reinterpret_cast<k::PACL>(aclBuffer);
  k::SECURITY_DESCRIPTOR descriptor{};
  if (NT_SUCCESS(status)) status = k::RtlCreateAcl(acl, aclLength, k::ACL_REVISION);
  if (NT_SUCCESS(status)) status = k::RtlAddAccessAllowedAce(acl, k::ACL_REVISION, 0x1, sid);
  if (NT_SUCCESS(status)) status = k::RtlCreateSecurityDescriptor(&descriptor, 1);
  if (NT_SUCCESS(status)) status = k::RtlSetOwnerSecurityDescriptor(&descriptor, sid, 0);
  if (NT_SUCCESS(status)) status = k::RtlSetGroupSecurityDescriptor(&descriptor, sid, 0);
  if (NT_SUCCESS(status)) status = k::RtlSetDaclSecurityDescriptor(&descriptor, 1, acl, 0);
  if (NT_SUCCESS(status)) {
    k::GENERIC_MAPPING mapping{0x20001, 0x20000, 0x20000, 0x1F0001};
    ACCESS_MASK granted = 0;
    NTSTATUS accessStatus = STATUS_SUCCESS;
    const BOOLEAN allowed = k::SeAccessCheck(&descriptor, &subject, 0, 0x1, 0, nullptr, &mapping,
                                             k::UserMode, &granted, &accessStatus);
    if (allowed && (granted & 0x1)) {
      *member = 1;
    } else if (accessStatus != STATUS_ACCESS_DENIED) {
      status = NT_SUCCESS(accessStatus) ? STATUS_ACCESS_DENIED : accessStatus;
    }
  }
  if (token) {
    k::ObDereferenceObject(duplicateToken);
    k::ZwClose(duplicate);
  } else {
    k::SeReleaseSubjectContext(&subject);
  }
  return status;
}

NTSTATUS TavsenIsTokenMember(k::PACCESS_TOKEN token, PSID sid, BOOLEAN* member) {
  *member = 0;
  constexpr ACCESS_MASK kTokenQuery = 0x0008;
  HANDLE handle = nullptr;
  NTSTATUS status = k::ObOpenObjectByPointer(token, k::OBJ_KERNEL_HANDLE, nullptr, kTokenQuery,
                                             k::SeTokenObjectType, k::KernelMode, &handle);
  if (!NT_SUCCESS(status)) return status;
  status = TavsenCheckTokenMembership(handle, sid, member);
  k::ZwClose(handle);
  return status;
}

void TavsenCaptureSubject(k::PETHREAD thread, k::PEPROCESS process, TavsenSubject* subject) {
  *subject = TavsenSubject{};
  subject->impersonationLevel = k::SecurityAnonymous;
  if (thread) {
    BOOLEAN copyOnOpen = 0;
    BOOLEAN effectiveOnly = 0;
    subject->impersonationToken = k::PsReferenceImpersonationToken(
        thread, &copyOnOpen, &effectiveOnly, &subject->impersonationLevel);
  }
  subject->primaryToken = k::PsReferencePrimaryToken(process);
  subject->processId = k::PsGetProcessId(process);
}

void TavsenReleaseSubject(TavsenSubject* subject) {
  if (subject->impersonationToken) k::PsDereferenceImpersonationToken(subject->impersonationToken);
  if (subject->primaryToken) k::PsDereferencePrimaryToken(subject->primaryToken);
  *subject = TavsenSubject{};
}

ULONG TavsenGetProcessSessionId(k::PEPROCESS process) {
  return k::PsGetProcessSessionId(process);
}

NTSTATUS TavsenQueryProcessTokenUser(k::PETHREAD thread, k::PEPROCESS process,
                                     k::TOKEN_USER** user) {
  *user = nullptr;
  TavsenSubject subject;
  TavsenCaptureSubject(thread, process, &subject);
  k::PACCESS_TOKEN token =
      subject.impersonationToken ? subject.impersonationToken : subject.primaryToken;
  NTSTATUS status = k::STATUS_NO_TOKEN;
  if (token) {
    void* info = nullptr;
    status = k::SeQueryInformationToken(token, k::TokenUser, &info);
    if (NT_SUCCESS(status)) *user = static_cast<k::TOKEN_USER*>(info);
  }
  TavsenReleaseSubject(&subject);
  return status;
}

ULONG64 TavsenAccountFlagsOfToken(const k::TOKEN_USER* user, const k::TOKEN_GROUPS* groups) {
  ULONG64 flags = 0;
  if (user && user->User.Sid) flags |= BitOf(user->User.Sid);
  if (groups) {
    for (ULONG i = 0; i < groups->GroupCount; ++i) {
      const k::SID_AND_ATTRIBUTES& group = groups->Groups[i];
      if (!group.Sid || (group.Attributes & kSeGroupUseForDenyOnly)) continue;
      flags |= BitOf(group.Sid);
    }
  }
  return flags;
}

}  // namespace tavsen
