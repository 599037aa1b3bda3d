// QVCOMM: the service's library for talking to the sensor driver over its two
// communication ports. The command port takes one command per message (a
// 12-byte header and a payload); the message port carries the driver's verdict
// requests to a registered endpoint, which answers each with a 4-byte verdict.
//
// Plain C in spirit: records are allocated and freed by the library, every
// operation returns an HRESULT and no exception leaves it. Each record begins
// with a four-byte tag that every operation checks.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/guid.h"
#include "platform/base/handle.h"
#include "platform/base/win_types.h"

// Library codes (HRESULTs as the library returns them).
inline constexpr HRESULT QVCOMM_E_NOT_INITIALIZED = static_cast<HRESULT>(0x801F0007u);
inline constexpr HRESULT QVCOMM_E_DELETING_OBJECT = static_cast<HRESULT>(0x801F000Bu);
inline constexpr HRESULT QVCOMM_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x800704DFu);
inline constexpr HRESULT QVCOMM_E_ALREADY_REGISTERED = static_cast<HRESULT>(0x800706AFu);
inline constexpr HRESULT QVCOMM_E_INVALID_DATA = static_cast<HRESULT>(0x8007000Du);
inline constexpr HRESULT QVCOMM_E_BAD_LENGTH = static_cast<HRESULT>(0x80070018u);
inline constexpr HRESULT QVCOMM_E_INVALID_DATATYPE = static_cast<HRESULT>(0x8007070Cu);
inline constexpr HRESULT QVCOMM_E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007Au);
inline constexpr HRESULT QVCOMM_E_INVALID_USER_BUFFER = static_cast<HRESULT>(0x800706F8u);
inline constexpr HRESULT QVCOMM_E_UNKNOWN_PROPERTY = static_cast<HRESULT>(0x80070648u);
inline constexpr HRESULT QVCOMM_E_OUTOFMEMORY = static_cast<HRESULT>(0x80070008u);
inline constexpr HRESULT QVCOMM_E_PARTIAL_COPY = static_cast<HRESULT>(0x8007012Bu);

// Tags at the start of the library's records.
inline constexpr std::uint32_t kQvcommClientTag = 0x6D6D6F43;         // "Comm"
inline constexpr std::uint32_t kQvcommMessageSourceTag = 0x5367734D;  // "MsgS"
inline constexpr std::uint32_t kQvcommRequestTag = 0x4D637052;        // "RpcM"

// Record state bits.
inline constexpr std::uint32_t kQvcommConnected = 0x1;
inline constexpr std::uint32_t kQvcommClosing = 0x40000000;
inline constexpr std::uint32_t kQvcommClosed = 0x80000000;

// The rundown word: twice the number of holders while open; bit 0 set means
// run down. While a waiter drains it, the word holds the address of the
// waiter's wait block with bit 0 set, so it is as wide as a pointer.
using QvcommRundownLock = std::atomic<std::uintptr_t>;

struct QvcommMessageSource;

// One connection to the driver's command port.
struct QvcommClient {
  std::uint32_t tag = 0;
  std::atomic<std::uint32_t> state{0};
  HANDLE port = nullptr;
  QvcommRundownLock rundown{0};
  std::atomic<QvcommMessageSource*> source{nullptr};
};

// A connection to the driver's message port with its completion port.
struct QvcommMessageSource {
  std::uint32_t tag = 0;
  std::atomic<std::uint32_t> state{0};
  HANDLE completion_port = nullptr;
  std::atomic<HANDLE> message_port{nullptr};  // cleared when a detach closes it
};

// The command header every command message starts with.
struct TAVSEN_COMMAND_HEADER {
  std::uint32_t Code;
  std::uint32_t Reserved;
  std::uint32_t PayloadLength;
};
static_assert(sizeof(TAVSEN_COMMAND_HEADER) == 12);

// The context the message port wants at connection.
struct TAVSEN_MESSAGE_PORT_CONTEXT {
  std::uint32_t Zero;
  std::uint32_t Revision;  // 512
  std::uint64_t Reserved;
};
static_assert(sizeof(TAVSEN_MESSAGE_PORT_CONTEXT) == 16);

// The header of a verdict request, just before its payload.
struct TAVSEN_RPC_MESSAGE_HEADER {
  std::uint32_t Tag;   // "RpcM"
  std::uint32_t Size;  // header plus payload
  std::uint32_t Kind;  // 0 process start, 1 image or data section, 2 file open
  std::uint32_t ProcessId;
  std::uint32_t ThreadId;
  std::uint8_t Zero[12];
};
static_assert(sizeof(TAVSEN_RPC_MESSAGE_HEADER) == 32);

// Library.
HRESULT QvcommInitialize();
HRESULT QvcommUninitialize();
// True after QvcommInitialize found a build below 6000 (traced only: the
// message-port form is used on every build).
bool QvcommIsLegacyMode();

// Status conversion: an NTSTATUS through RtlNtStatusToDosError, then a positive
// code becomes 0x80070000 | (code & 0xFFFF).
HRESULT QvcommHresultFromNtStatus(NTSTATUS status);

// Rundown lock.
void QvcommInitRundown(QvcommRundownLock* word);
void QvcommReinitRundown(QvcommRundownLock* word);
void QvcommCompleteRundown(QvcommRundownLock* word);
bool QvcommAcquireRundown(QvcommRundownLock* word);
void QvcommReleaseRundown(QvcommRundownLock* word);
void QvcommWaitForRundown(QvcommRundownLock* word);

// Client.
HRESULT QvcommValidateClient(const QvcommClient* client);
HRESULT QvcommConnectCommandPortEx(const void* context, WORD context_size, QvcommClient** client);
HRESULT QvcommConnectCommandPort(QvcommClient** client);
HRESULT QvcommDisconnect(QvcommClient* client);
HRESULT QvcommSendCommand(QvcommClient* client, const void* buffer, DWORD buffer_length,
                          void* reply, DWORD reply_size, DWORD* reply_length);

// Commands.
HRESULT QvcommQuerySensorInformation(QvcommClient* client, void* buffer, DWORD size, DWORD* length);
HRESULT QvcommSuspendProcess(QvcommClient* client, DWORD pid);
HRESULT QvcommResumeProcess(QvcommClient* client, DWORD pid);
HRESULT QvcommSetTrustedProcess(QvcommClient* client, DWORD pid, DWORD flags);
HRESULT QvcommMakeProcessTrusted(QvcommClient* client, DWORD pid, bool strong);
HRESULT QvcommSetSelfDefenceFlags(QvcommClient* client, DWORD set_mask, DWORD clear_mask);
HRESULT QvcommEnableProcessProtection(QvcommClient* client, bool on);
HRESULT QvcommEnableThreadProtection(QvcommClient* client, bool on);
HRESULT QvcommProtectProcess(QvcommClient* client, DWORD pid, DWORD process_access,
                             DWORD thread_access);
HRESULT QvcommUnprotectProcess(QvcommClient* client, DWORD pid);
HRESULT QvcommQueryProcessProtection(QvcommClient* client, DWORD pid, void* buffer16);
HRESULT QvcommTerminateProcess(QvcommClient* client, DWORD pid, DWORD mode, DWORD exit_status);
HRESULT QvcommQueryProcessInformation(QvcommClient* client, DWORD pid, DWORD information_class,
                                      void* buffer, DWORD size, DWORD* length);
HRESULT QvcommSetProcessFlags(QvcommClient* client, DWORD pid, std::uint64_t flags);
HRESULT QvcommQueryProcessFlags(QvcommClient* client, DWORD pid, std::uint64_t* flags);
HRESULT QvcommQueryProcessList(QvcommClient* client, void* buffer, DWORD size, DWORD* length);
// Command 4: class 0 answers the 48-byte region record (base, allocation
// base, allocation protection, size, state, protection, type) of the region
// holding `address`; class 2 the NT name of the file mapped there (UTF-16
// with its NUL; a short buffer gets the size needed in *length).
HRESULT QvcommQueryProcessVirtualMemory(QvcommClient* client, DWORD pid, std::uint64_t address,
                                        DWORD information_class, void* buffer, DWORD size,
                                        DWORD* length);
// Command 5: the bytes at `address`, up to the first that cannot be read.
HRESULT QvcommReadProcessMemory(QvcommClient* client, DWORD pid, std::uint64_t address,
                                void* buffer, DWORD size, DWORD* read);
// The reply is the previous flags then 0; `previous` (optional) gets the first.
HRESULT QvcommSetConfigFlags(QvcommClient* client, std::uint64_t set_mask, std::uint64_t clear_mask,
                             std::uint64_t* previous);
HRESULT QvcommQueryConfigFlags(QvcommClient* client, std::uint64_t* flags);
// File handles travel in the driver's 64-bit caller layout (8-byte slots).
HRESULT QvcommSetFileControlFlags(QvcommClient* client, HANDLE file, std::uint64_t flags);
HRESULT QvcommQueryFileControlFlags(QvcommClient* client, HANDLE file, std::uint64_t* flags,
                                    std::uint64_t* second);
HRESULT QvcommRemoveFileControlFlags(QvcommClient* client, HANDLE file);
HRESULT QvcommCaptureState(QvcommClient* client);
HRESULT QvcommUpdateFileControlFlagsRevision(QvcommClient* client);
// The reply is 0 then the revision.
HRESULT QvcommQueryFileControlFlagsRevision(QvcommClient* client, std::uint64_t* revision);

// Registration and client state.
HRESULT QvcommRegisterRpcEndpoint(QvcommClient* client, const wchar_t* endpoint_name,
                                  const GUID* object_uuid, DWORD cacheable, DWORD kind_mask,
                                  DWORD timeout_ms);
HRESULT QvcommUnregisterRpcEndpoint(QvcommClient* client);
HRESULT QvcommSetClientState(QvcommClient* client, DWORD state_class, const void* value8,
                             void* previous8);
HRESULT QvcommSetClientActive(QvcommClient* client, bool active, bool* previous);
HRESULT QvcommInvalidateVerdictCache(QvcommClient* client, DWORD kind_mask);
HRESULT QvcommInvalidateAllVerdictCaches(QvcommClient* client);

// Message source.
HRESULT QvcommOpenMessagePort(DWORD revision, DWORD concurrency, QvcommMessageSource** source);
void QvcommCloseMessagePort(QvcommMessageSource* source);
HRESULT QvcommAttachMessageSource(QvcommClient* client, QvcommMessageSource* source);
HRESULT QvcommReleaseMessageSource(QvcommClient* client);
HRESULT QvcommDetachMessageSource(QvcommClient* client);

// Requests. A payload handed out by QvcommGetRpcMessage stays valid until
// QvcommReleaseRpcMessage.
HRESULT QvcommGetRpcMessage(QvcommClient* client, DWORD* kind, void** payload, DWORD* size);
HRESULT QvcommReplyRpcMessage(QvcommClient* client, void* payload, DWORD verdict);
HRESULT QvcommReleaseRpcMessage(void* payload);
HRESULT QvcommConvertRpcMessageToWow64Format(void* payload);
