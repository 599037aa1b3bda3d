#pragma once

#include "platform/kernel/runtime.h"
#include "platform/security/token.h"

// Tokens as the kernel hands them to drivers (platform/security tokens
// behind them) and logon-session termination notifications.
namespace platform::kernel {

using LUID = platform::security::LUID;
using PLUID = LUID*;

enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };
enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};
enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenStatistics = 10,
  TokenSessionId = 12,
};

struct SID_AND_ATTRIBUTES {
  PVOID Sid;  // binary SID inside the same buffer
  ULONG Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
  ULONG GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
#pragma pack(push, 4)
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  ULONG Attributes;
};
#pragma pack(pop)
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12);
struct TOKEN_PRIVILEGES {
  ULONG PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
struct TOKEN_STATISTICS {
  LUID TokenId;
  LUID AuthenticationId;
  LARGE_INTEGER ExpirationTime;
  TOKEN_TYPE TokenType;
  SECURITY_IMPERSONATION_LEVEL ImpersonationLevel;
  ULONG DynamicCharged;
  ULONG DynamicAvailable;
  ULONG GroupCount;
  ULONG PrivilegeCount;
  LUID ModifiedId;
};
static_assert(sizeof(TOKEN_STATISTICS) == 56);

// The process's primary token, referenced for the caller.
PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS process);
void PsDereferencePrimaryToken(PACCESS_TOKEN token);
// The thread's impersonation token (null when it does not impersonate).
PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD thread, BOOLEAN* copyOnOpen,
                                            BOOLEAN* effectiveOnly,
                                            SECURITY_IMPERSONATION_LEVEL* level);
void PsDereferenceImpersonationToken(PACCESS_TOKEN token);

// The information in a new pool block (tag "Se  ") the caller frees with ExFreePool;
// for TokenSessionId the ULONG itself.
NTSTATUS SeQueryInformationToken(PACCESS_TOKEN token, TOKEN_INFORMATION_CLASS infoClass,
                                 PVOID* information);
NTSTATUS SeQueryAuthenticationIdToken(PACCESS_TOKEN token, PLUID logonId);
TOKEN_TYPE SeTokenType(PACCESS_TOKEN token);

struct SECURITY_SUBJECT_CONTEXT {
  PACCESS_TOKEN ClientToken = nullptr;
  SECURITY_IMPERSONATION_LEVEL ImpersonationLevel = SecurityAnonymous;
  PACCESS_TOKEN PrimaryToken = nullptr;
  PVOID ProcessAuditId = nullptr;
};
void SeCaptureSubjectContext(SECURITY_SUBJECT_CONTEXT* context);
void SeReleaseSubjectContext(SECURITY_SUBJECT_CONTEXT* context);
// The token in effect: the client's when impersonating, else the primary one.
inline PACCESS_TOKEN SeQuerySubjectContextToken(SECURITY_SUBJECT_CONTEXT* context) {
  return context->ClientToken ? context->ClientToken : context->PrimaryToken;
}

// Logon sessions that end.
using PSE_LOGON_SESSION_TERMINATED_ROUTINE = NTSTATUS (*)(PLUID logonId);
NTSTATUS SeRegisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE routine);
NTSTATUS SeUnregisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE routine);

// Token handles.
struct SECURITY_QUALITY_OF_SERVICE {
  ULONG Length = sizeof(SECURITY_QUALITY_OF_SERVICE);
  SECURITY_IMPERSONATION_LEVEL ImpersonationLevel = SecurityAnonymous;
  BOOLEAN ContextTrackingMode = 0;  // 1: dynamic
  BOOLEAN EffectiveOnly = 0;
};
NTSTATUS ZwOpenProcessTokenEx(HANDLE process, ACCESS_MASK access, ULONG handleAttributes,
                              PHANDLE token);
// A copy of the token as the given type; an impersonation copy takes its
// level from the attributes' quality of service.
NTSTATUS ZwDuplicateToken(HANDLE existing, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                          BOOLEAN effectiveOnly, TOKEN_TYPE type, PHANDLE newToken);

// Client security: the token a thread acts with, to impersonate it on another thread.
struct SECURITY_CLIENT_CONTEXT {
  SECURITY_QUALITY_OF_SERVICE SecurityQos;
  PACCESS_TOKEN ClientToken = nullptr;  // referenced
  BOOLEAN DirectlyAccessClientToken = 0;
  BOOLEAN DirectAccessEffectiveOnly = 0;
  BOOLEAN ServerIsRemote = 0;
};
NTSTATUS SeCreateClientSecurity(PETHREAD clientThread, SECURITY_QUALITY_OF_SERVICE* qos,
                                BOOLEAN remoteSession, SECURITY_CLIENT_CONTEXT* context);
// Makes the server thread (the current one when null) impersonate the client.
NTSTATUS SeImpersonateClientEx(SECURITY_CLIENT_CONTEXT* context, PETHREAD serverThread);
// Ends the current thread's impersonation.
void PsRevertToSelf();
// Makes the thread impersonate a copy of the token at the level (a primary
// token becomes an impersonation token); null ends its impersonation.
NTSTATUS PsImpersonateClient(PETHREAD thread, PACCESS_TOKEN token, BOOLEAN copyOnOpen,
                             BOOLEAN effectiveOnly, SECURITY_IMPERSONATION_LEVEL level);
BOOLEAN PsIsThreadImpersonating(PETHREAD thread);

// The logon-session data of the LSA table in a pool block (tag "LsaR") freed
// by LsaFreeReturnBuffer.
struct SECURITY_LOGON_SESSION_DATA {
  ULONG Size;
  LUID LogonId;
  UNICODE_STRING UserName;
  UNICODE_STRING LogonDomain;
  UNICODE_STRING AuthenticationPackage;
  ULONG LogonType;
  ULONG Session;
  PVOID Sid;
  LARGE_INTEGER LogonTime;
};
// Asks for the terminated routines to be told when the session ends;
// STATUS_NO_SUCH_LOGON_SESSION when it does not exist.
NTSTATUS SeMarkLogonSessionForTerminationNotification(PLUID logonId);
NTSTATUS LsaGetLogonSessionData(PLUID logonId, SECURITY_LOGON_SESSION_DATA** data);
NTSTATUS LsaFreeReturnBuffer(PVOID buffer);
// Security facility codes (facility 9) as NTSTATUS.
NTSTATUS RtlMapSecurityErrorToNtStatus(ULONG error);

// The platform token behind a kernel token (for test checks and the host).
platform::security::Token KsimTokenOf(PACCESS_TOKEN token);

}  // namespace platform::kernel
