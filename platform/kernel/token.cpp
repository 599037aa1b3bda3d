/*
 * Implements access tokens for the simulated kernel: references, queries, duplication,
 * impersonation and the logon session routines. A token wraps a security-library token together
 * with a type, a level, a logon id and a session id. Impersonating never shares the client's token
 * object; it makes a new one and hangs it on the thread, where the reference and subject routines
 * then find it. Handles and the thread's token are changed under the state's mutex, and a replaced
 * token is released at once if nothing else uses it. Query results are pool blocks that the caller
 * frees.
 */
#include "platform/kernel/token.h"

#include <algorithm>

#include "platform/kernel/kernel_state.h"
#include "platform/security/logon_session.h"

namespace platform::kernel {
namespace {

constexpr ULONG kSecurityTag = PoolTag("Se  ");
namespace sec = platform::security;

// Returns a zeroed block, or null when the pool gives none, which callers turn into
// STATUS_INSUFFICIENT_RESOURCES. Zeroing means that padding and unused array entries never show
// old pool contents.
PVOID AllocateInformation(size_t size) {
  void* block = ExAllocatePoolWithTag(PagedPool, size, kSecurityTag);
  if (block) std::memset(block, 0, size);
  return block;
}

}  // namespace

// Swaps the thread's impersonation token; null ends the impersonation. The caller must hold the
// state's mutex. No reference is taken for the thread.
void Kernel::State::SetImpersonationLocked(ETHREAD* thread, ACCESS_TOKEN* token) {
  ACCESS_TOKEN* replaced = thread->impersonation;
  // The new token is stored before the old one is released, so that the old one is no longer in
  // use by this thread when it is examined.
  thread->impersonation = token;
  // Setting the same token again must not release it. When the thread had no token before,
  // replaced is null here.
  if (replaced != token) ReleaseTokenIfUnusedLocked(replaced);
}

// Each call adds one reference, which the caller gives back with PsDereferencePrimaryToken.
PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS process) {
  ObReferenceObject(process->token);
  return process->token;
}

void PsDereferencePrimaryToken(PACCESS_TOKEN token) {
  ObDereferenceObject(token);
}

// Returns null, with the output arguments untouched, if the thread is not impersonating. Otherwise
// the caller owns one reference, which keeps the token readable even after the thread reverts.
PACCESS_TOKEN PsReferenceImpersonationToken(PETHREAD thread, BOOLEAN* copyOnOpen,
                                            BOOLEAN* effectiveOnly,
                                            SECURITY_IMPERSONATION_LEVEL* level) {
  if (!thread->impersonation) return nullptr;
  ObReferenceObject(thread->impersonation);
  if (copyOnOpen) *copyOnOpen = FALSE;
  if (effectiveOnly) *effectiveOnly = FALSE;
  if (level) *level = thread->impersonation->level;
  return thread->impersonation;
}

void PsDereferenceImpersonationToken(PACCESS_TOKEN token) {
  if (token) ObDereferenceObject(token);
}

// Copies one class of token data into a new pool block and stores its address in information. The
// caller owns that block. On failure information is left as it was.
NTSTATUS SeQueryInformationToken(PACCESS_TOKEN token, TOKEN_INFORMATION_CLASS infoClass,
                                 PVOID* information) {
  if (NTSTATUS failure = InjectedFailure("SeQueryInformationToken")) return failure;
  if (!token || !information) return STATUS_INVALID_PARAMETER;
  const sec::Token& t = token->token;
  switch (infoClass) {
    case TokenUser: {
      sec::Sid user;
      if (sec::GetTokenUser(t, &user) != ERROR_SUCCESS) return STATUS_ACCESS_DENIED;
      std::vector<BYTE> binary = sec::SidToBinary(user);
      // The SID is placed directly behind the structure in the same block, so one free releases
      // both. With 8-byte pointers and a 12-byte SID that is 16 + 12 = 28 bytes, and User.Sid
      // points at byte 16.
      auto* out = static_cast<uint8_t*>(AllocateInformation(sizeof(TOKEN_USER) + binary.size()));
      if (!out) return STATUS_INSUFFICIENT_RESOURCES;
      auto* info = reinterpret_cast<TOKEN_USER*>(out);
      std::memcpy(out + sizeof(TOKEN_USER), binary.data(), binary.size());
      info->User.Sid = out + sizeof(TOKEN_USER);
      *information = out;
      return STATUS_SUCCESS;
    }
    case TokenGroups: {
      std::vector<sec::SidAndAttributes> groups;
      if (sec::GetTokenGroups(t, &groups) != ERROR_SUCCESS) return STATUS_ACCESS_DENIED;
      // The block holds the entry array first and the SIDs after it. With 8-byte pointers, two
      // groups give 8 + 2 * 16 = 40 bytes of header; with SIDs of 12 and 28 bytes the total is 80,
      // and the SIDs start at bytes 40 and 52.
      size_t header = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * groups.size();
      header = (header + 7) & ~size_t{7};
      size_t total = header;
      std::vector<std::vector<BYTE>> binaries;
      for (const auto& g : groups) {
        binaries.push_back(sec::SidToBinary(g.sid));
        total += (binaries.back().size() + 3) & ~size_t{3};
      }
      // With no groups the header alone would be smaller than TOKEN_GROUPS, which declares one
      // entry, so the block is never smaller than the structure.
      auto* out = static_cast<uint8_t*>(AllocateInformation(std::max(total, sizeof(TOKEN_GROUPS))));
      if (!out) return STATUS_INSUFFICIENT_RESOURCES;
      auto* info = reinterpret_cast<TOKEN_GROUPS*>(out);
      info->GroupCount = static_cast<ULONG>(groups.size());
      size_t offset = header;
      for (size_t i = 0; i < groups.size(); ++i) {
        std::memcpy(out + offset, binaries[i].data(), binaries[i].size());
        info->Groups[i].Sid = out + offset;
        info->Groups[i].Attributes = groups[i].attributes;
        // The step has to be rounded exactly as in the size calculation above, or the last SIDs
        // would be written past the end of the block.
        offset += (binaries[i].size() + 3) & ~size_t{3};
      }
      *information = out;
      return STATUS_SUCCESS;
    }
    case TokenPrivileges: {
      std::vector<sec::LuidAndAttributes> privileges;
      if (sec::GetTokenPrivileges(t, &privileges) != ERROR_SUCCESS) return STATUS_ACCESS_DENIED;
      // At least one entry is allocated, so an empty list still yields a whole TOKEN_PRIVILEGES.
      // An entry has 12 bytes: three privileges take 4 + 36 = 40 bytes, none takes 16.
      size_t total = offsetof(TOKEN_PRIVILEGES, Privileges) +
                     sizeof(LUID_AND_ATTRIBUTES) * std::max<size_t>(privileges.size(), 1);
      auto* info = static_cast<TOKEN_PRIVILEGES*>(AllocateInformation(total));
      if (!info) return STATUS_INSUFFICIENT_RESOURCES;
      info->PrivilegeCount = static_cast<ULONG>(privileges.size());
      for (size_t i = 0; i < privileges.size(); ++i) {
        info->Privileges[i].Luid = privileges[i].luid;
        info->Privileges[i].Attributes = privileges[i].attributes;
      }
      *information = info;
      return STATUS_SUCCESS;
    }
    case TokenStatistics: {
      auto* info = static_cast<TOKEN_STATISTICS*>(AllocateInformation(sizeof(TOKEN_STATISTICS)));
      if (!info) return STATUS_INSUFFICIENT_RESOURCES;
      std::vector<sec::SidAndAttributes> groups;
      std::vector<sec::LuidAndAttributes> privileges;
      sec::GetTokenGroups(t, &groups);
      sec::GetTokenPrivileges(t, &privileges);
      // The id is derived from the object's address, so repeated queries of one token agree. An
      // address of 0x12345670 gives a low part of 0x1234567.
      info->TokenId = LUID{static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(token) >> 4), 0};
      info->AuthenticationId = token->authenticationId;
      info->TokenType = token->type;
      info->ImpersonationLevel = token->level;
      info->GroupCount = static_cast<ULONG>(groups.size());
      info->PrivilegeCount = static_cast<ULONG>(privileges.size());
      *information = info;
      return STATUS_SUCCESS;
    }
    // For this class the caller passes the address of a ULONG. Four bytes are written there and
    // nothing has to be freed afterwards.
    case TokenSessionId:
      // The session id itself, not a block.
      *reinterpret_cast<ULONG*>(information) = token->sessionId;
      return STATUS_SUCCESS;
  }
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS SeQueryAuthenticationIdToken(PACCESS_TOKEN token, PLUID logonId) {
  if (!token || !logonId) return STATUS_INVALID_PARAMETER;
  *logonId = token->authenticationId;
  return STATUS_SUCCESS;
}

TOKEN_TYPE SeTokenType(PACCESS_TOKEN token) {
  return token->type;
}

// Takes a snapshot of the current thread's tokens, with a reference on each one it stores.
// ClientToken stays null when the thread is not impersonating. Every capture needs a
// SeReleaseSubjectContext, and a later revert does not change the snapshot.
void SeCaptureSubjectContext(SECURITY_SUBJECT_CONTEXT* context) {
  ThreadContext& c = CurrentContext();
  *context = SECURITY_SUBJECT_CONTEXT{};
  if (c.thread && c.thread->impersonation) {
    ObReferenceObject(c.thread->impersonation);
    context->ClientToken = c.thread->impersonation;
    context->ImpersonationLevel = c.thread->impersonation->level;
  }
  if (c.process && c.process->token) {
    ObReferenceObject(c.process->token);
    context->PrimaryToken = c.process->token;
  }
}

// Clearing the context at the end means that a second release finds null tokens and does nothing.
void SeReleaseSubjectContext(SECURITY_SUBJECT_CONTEXT* context) {
  if (context->ClientToken) ObDereferenceObject(context->ClientToken);
  if (context->PrimaryToken) ObDereferenceObject(context->PrimaryToken);
  *context = SECURITY_SUBJECT_CONTEXT{};
}

// Adds a routine to the list that is called when a logon session ends. A routine registered twice
// is called twice.
NTSTATUS SeRegisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE routine) {
  if (NTSTATUS failure = InjectedFailure("SeRegisterLogonSessionTerminatedRoutine")) return failure;
  if (!routine) return STATUS_INVALID_PARAMETER;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  s.logonRoutines.push_back(routine);
  // A negative value means not yet subscribed. One subscription serves the whole list, so later
  // registrations only add to it.
  if (s.logonSubscription < 0) {
    s.logonSubscription = sec::SubscribeLogonSessionTermination([&s](const LUID& id) {
      std::vector<PSE_LOGON_SESSION_TERMINATED_ROUTINE> routines;
      {
        std::lock_guard inner(s.mutex);
        // The list is copied under the mutex and the routines run after it is released, so a
        // routine can itself register or unregister.
        routines = s.logonRoutines;
      }
      for (auto r : routines) {
        // Each routine gets its own copy because it receives a writable pointer; a change it makes
        // does not reach the next one.
        LUID copy = id;
        r(&copy);
      }
    });
  }
  return STATUS_SUCCESS;
}

// Removes one entry only, so a routine registered twice needs two calls. The subscription stays in
// place even when the list becomes empty.
NTSTATUS SeUnregisterLogonSessionTerminatedRoutine(PSE_LOGON_SESSION_TERMINATED_ROUTINE routine) {
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  auto it = std::find(s.logonRoutines.begin(), s.logonRoutines.end(), routine);
  if (it == s.logonRoutines.end()) return STATUS_NOT_FOUND;
  s.logonRoutines.erase(it);
  return STATUS_SUCCESS;
}

// Uses the data lookup purely as a test that the session exists and frees the result at once. Any
// lookup failure is reported as STATUS_NO_SUCH_LOGON_SESSION.
NTSTATUS SeMarkLogonSessionForTerminationNotification(PLUID logonId) {
  if (NTSTATUS failure = InjectedFailure("SeMarkLogonSessionForTerminationNotification")) {
    return failure;
  }
  if (!logonId) return STATUS_INVALID_PARAMETER;
  SECURITY_LOGON_SESSION_DATA* data = nullptr;
  if (LsaGetLogonSessionData(logonId, &data) != STATUS_SUCCESS) {
    return STATUS_NO_SUCH_LOGON_SESSION;
  }
  LsaFreeReturnBuffer(data);
  return STATUS_SUCCESS;
}

platform::security::Token KsimTokenOf(PACCESS_TOKEN token) {
  return token->token;
}

}  // namespace platform::kernel

namespace platform::kernel {
namespace {

constexpr ULONG kLsaTag = PoolTag("LsaR");

// Resolves a handle to its token, or null if it is unknown or names another kind of object. The
// caller must hold the state's mutex: no reference is taken, so the pointer is only good while the
// handle cannot be closed.
ACCESS_TOKEN* TokenFromHandle(Kernel::State& s, HANDLE handle) {
  auto it = s.handles.find(handle);
  // The kind is checked before the cast because the handle table stores objects of different
  // types.
  if (it == s.handles.end() || it->second.kind != ObjectKind::kToken) return nullptr;
  return static_cast<ACCESS_TOKEN*>(it->second.object);
}

}  // namespace

// Gives out a handle to the process's primary token itself, not to a copy.
NTSTATUS ZwOpenProcessTokenEx(HANDLE process, ACCESS_MASK access, ULONG handleAttributes,
                              PHANDLE token) {
  ZwCallScope zw_call;
  if (!token) return STATUS_INVALID_PARAMETER;
  PVOID object = nullptr;
  NTSTATUS status =
      ObReferenceObjectByHandle(process, 0, PsProcessType, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  Kernel::State& s = Kernel::Current().state();
  {
    std::lock_guard lock(s.mutex);
    *token = s.InsertHandle(static_cast<EPROCESS*>(object)->token, ObjectKind::kToken, access,
                            handleAttributes & OBJ_KERNEL_HANDLE);
  }
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}

NTSTATUS ZwDuplicateToken(HANDLE existing, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                          BOOLEAN, TOKEN_TYPE type, PHANDLE newToken) {
  ZwCallScope zw_call;
  if (NTSTATUS failure = InjectedFailure("ZwDuplicateToken")) return failure;
  if (!newToken) return STATUS_INVALID_PARAMETER;
  Kernel::State& s = Kernel::Current().state();
  // Held to the end because source is borrowed from the handle table without a reference.
  std::lock_guard lock(s.mutex);
  ACCESS_TOKEN* source = TokenFromHandle(s, existing);
  if (!source) return STATUS_INVALID_HANDLE;
  // The level used when the caller attaches no quality of service.
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  if (attributes && attributes->SecurityQualityOfService) {
    level = static_cast<SECURITY_QUALITY_OF_SERVICE*>(attributes->SecurityQualityOfService)
                ->ImpersonationLevel;
  }
  // Duplicating must not raise an impersonation token's level: a SecurityIdentification source
  // cannot become SecurityImpersonation, though an equal or lower level is fine. A primary source
  // has no such limit.
  if (type == TokenImpersonation && source->type == TokenImpersonation && level > source->level) {
    return STATUS_BAD_IMPERSONATION_LEVEL;
  }
  // A duplicate is a token of its own with the same identity and privileges.
  sec::Identity identity;
  sec::GetTokenIdentity(source->token, &identity);
  ACCESS_TOKEN* copy =
      s.NewToken(sec::TokenFromIdentity(identity), source->authenticationId, source->sessionId);
  copy->type = type;
  // The level only has meaning for impersonation tokens, so a primary duplicate gets
  // SecurityAnonymous whatever was asked for.
  copy->level = type == TokenImpersonation ? level : SecurityAnonymous;
  *newToken = s.InsertHandle(copy, ObjectKind::kToken, access,
                             attributes && (attributes->Attributes & OBJ_KERNEL_HANDLE));
  return STATUS_SUCCESS;
}

// Picks the token the client thread acts under, its impersonation token or else its process's
// primary token, and stores it with one reference. The caller must drop that reference;
// impersonating with the context does not consume it.
NTSTATUS SeCreateClientSecurity(PETHREAD clientThread, SECURITY_QUALITY_OF_SERVICE* qos, BOOLEAN,
                                SECURITY_CLIENT_CONTEXT* context) {
  if (NTSTATUS failure = InjectedFailure("SeCreateClientSecurity")) return failure;
  if (!clientThread || !qos || !context) return STATUS_INVALID_PARAMETER;
  ACCESS_TOKEN* token = clientThread->impersonation;
  // A client that is itself impersonating below SecurityImpersonation cannot be handed on at that
  // level or above. At SecurityIdentification, a request for SecurityIdentification passes and one
  // for SecurityImpersonation is refused.
  if (token && token->level < SecurityImpersonation &&
      qos->ImpersonationLevel >= SecurityImpersonation) {
    return STATUS_BAD_IMPERSONATION_LEVEL;
  }
  if (!token) token = clientThread->process->token;
  ObReferenceObject(token);
  // The quality of service is kept because SeImpersonateClientEx reads the level from it later.
  context->SecurityQos = *qos;
  context->ClientToken = token;
  context->DirectlyAccessClientToken = qos->ContextTrackingMode;
  context->DirectAccessEffectiveOnly = qos->EffectiveOnly;
  context->ServerIsRemote = FALSE;
  return STATUS_SUCCESS;
}

// Makes a thread act as the client in the context; a null serverThread means the current thread.
// An impersonation already in place is replaced.
NTSTATUS SeImpersonateClientEx(SECURITY_CLIENT_CONTEXT* context, PETHREAD serverThread) {
  if (!context || !context->ClientToken) return STATUS_INVALID_PARAMETER;
  ETHREAD* thread = serverThread ? serverThread : CurrentContext().thread;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  ACCESS_TOKEN* client = context->ClientToken;
  // A new token is needed because type and level belong to this impersonation. The client's token
  // may be a primary one and is left unchanged, and the context's reference can be dropped right
  // afterwards.
  ACCESS_TOKEN* impersonation =
      s.NewToken(client->token, client->authenticationId, client->sessionId);
  impersonation->type = TokenImpersonation;
  impersonation->level = context->SecurityQos.ImpersonationLevel;
  s.SetImpersonationLocked(thread, impersonation);
  return STATUS_SUCCESS;
}

// Works like SeImpersonateClientEx, but takes the token and level directly. A null token ends the
// impersonation and still counts as success.
NTSTATUS PsImpersonateClient(PETHREAD thread, PACCESS_TOKEN token, BOOLEAN, BOOLEAN,
                             SECURITY_IMPERSONATION_LEVEL level) {
  if (NTSTATUS failure = InjectedFailure("PsImpersonateClient")) return failure;
  if (!thread) return STATUS_INVALID_PARAMETER;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  if (!token) {
    s.SetImpersonationLocked(thread, nullptr);
    return STATUS_SUCCESS;
  }
  ACCESS_TOKEN* impersonation = s.NewToken(token->token, token->authenticationId, token->sessionId);
  impersonation->type = TokenImpersonation;
  impersonation->level = level;
  s.SetImpersonationLocked(thread, impersonation);
  return STATUS_SUCCESS;
}

BOOLEAN PsIsThreadImpersonating(PETHREAD thread) {
  return thread && thread->impersonation ? TRUE : FALSE;
}

void PsRevertToSelf() {
  ETHREAD* thread = CurrentContext().thread;
  if (!thread) return;
  Kernel::State& s = Kernel::Current().state();
  std::lock_guard lock(s.mutex);
  s.SetImpersonationLocked(thread, nullptr);
}

// Builds the structure, the SID and three terminated strings in one pool block, so that
// LsaFreeReturnBuffer releases everything at once. All pointers in the result point into that
// block. On failure data is not written.
NTSTATUS LsaGetLogonSessionData(PLUID logonId, SECURITY_LOGON_SESSION_DATA** data) {
  if (NTSTATUS failure = InjectedFailure("LsaGetLogonSessionData")) return failure;
  if (!logonId || !data) return STATUS_INVALID_PARAMETER;
  sec::LogonSession session;
  NTSTATUS status = sec::GetLogonSessionData(*logonId, &session);
  if (!NT_SUCCESS(status)) return status;
  std::vector<BYTE> sid = sec::SidToBinary(session.sid);
  // The order must match the array of UNICODE_STRING fields further down, because the two are
  // paired by index.
  const std::wstring* texts[] = {&session.userName, &session.logonDomain,
                                 &session.authenticationPackage};
  size_t total = sizeof(SECURITY_LOGON_SESSION_DATA) + sid.size();
  // Two bytes per character and two for the terminator: a name of 6 characters takes 14 bytes,
  // with Length 12 and MaximumLength 14.
  for (const auto* t : texts) total += t->size() * 2 + 2;
  auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, total, kLsaTag));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  // The zero fill also supplies the string terminators, which the copy loop does not write.
  std::memset(block, 0, total);
  auto* out = reinterpret_cast<SECURITY_LOGON_SESSION_DATA*>(block);
  out->Size = sizeof(SECURITY_LOGON_SESSION_DATA);
  out->LogonId = session.logonId;
  out->LogonType = session.logonType;
  out->Session = session.session;
  out->LogonTime.QuadPart = static_cast<LONGLONG>(session.logonTime);
  size_t offset = sizeof(SECURITY_LOGON_SESSION_DATA);
  std::memcpy(block + offset, sid.data(), sid.size());
  out->Sid = block + offset;
  offset += sid.size();
  UNICODE_STRING* strings[] = {&out->UserName, &out->LogonDomain, &out->AuthenticationPackage};
  for (int i = 0; i < 3; ++i) {
    auto* text = reinterpret_cast<char16_t*>(block + offset);
    // Copied one character at a time because wchar_t may be wider than the 16-bit characters that
    // UNICODE_STRING uses.
    for (size_t k = 0; k < texts[i]->size(); ++k) text[k] = static_cast<char16_t>((*texts[i])[k]);
    strings[i]->Buffer = text;
    strings[i]->Length = static_cast<USHORT>(texts[i]->size() * 2);
    strings[i]->MaximumLength = static_cast<USHORT>(strings[i]->Length + 2);
    offset += texts[i]->size() * 2 + 2;
  }
  *data = out;
  return STATUS_SUCCESS;
}

// Frees by tag, so it is meant only for buffers from LsaGetLogonSessionData, which allocates under
// the same one.
NTSTATUS LsaFreeReturnBuffer(PVOID buffer) {
  ExFreePoolWithTag(buffer, kLsaTag);
  return STATUS_SUCCESS;
}

// Codes without an entry of their own become STATUS_UNSUCCESSFUL, and that includes zero.
NTSTATUS RtlMapSecurityErrorToNtStatus(ULONG error) {
  switch (error) {
    case 0x8009030Cu:  // logon denied
      return static_cast<NTSTATUS>(0xC000006Du);
    case 0x8009030Du:  // unknown credentials
    case 0x8009030Eu:  // no credentials
      return static_cast<NTSTATUS>(0xC000005Fu);
    case 0x80090300u:  // insufficient memory
      return STATUS_INSUFFICIENT_RESOURCES;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace platform::kernel
