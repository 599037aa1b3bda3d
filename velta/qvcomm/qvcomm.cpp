// The command side: library state, the command-port client, sending a
// command, the rundown lock and one operation per driver command.
#include "velta/qvcomm/qvcomm.h"

#include <array>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/module/kernel32.h"
#include "platform/module/module.h"
#include "tool/system/bl_log.h"
#include "velta/qvcomm/qvcomm_internal.h"

namespace qvcomm {

namespace {

constexpr DWORD kLegacyBuild = 6000;
constexpr ULONG kKeyedEventAllAccess = 0xF0003;
constexpr std::uint32_t kInitialised = 0x1;
constexpr std::uint32_t kLegacy = 0x2;

using NtCreateKeyedEventFn = NTSTATUS (*)(HANDLE*, ULONG, void*, ULONG);
using NtKeyedEventFn = NTSTATUS (*)(HANDLE, void*, BOOLEAN, LONGLONG*);
using RtlGetNtVersionNumbersFn = void (*)(DWORD*, DWORD*, DWORD*);

struct LibraryState {
  std::atomic<std::uint32_t> state{0};
  std::atomic<std::uint16_t> build{0};
  std::atomic<HANDLE> keyed_event{nullptr};
  std::atomic<NtKeyedEventFn> release{nullptr};
  std::atomic<NtKeyedEventFn> wait{nullptr};
};

LibraryState& Library() {
  static LibraryState state;
  return state;
}

// The caller's pointer gets the fields of the wait block; bit 0 marks it.
struct alignas(8) WaitBlock {
  std::atomic<std::uintptr_t> count{0};
};

}  // namespace

DWORD MessageBufferSize() {
  return 4096;
}

DWORD BuildNumber() {
  if (const DWORD cached = Library().build.load()) return cached;
  auto version = platform::GetProcAddressAs<RtlGetNtVersionNumbersFn>(
      platform::GetModuleHandle(L"ntdll.dll"), "RtlGetNtVersionNumbers");
  DWORD major = 0, minor = 0, build = 0;
  if (version) version(&major, &minor, &build);
  return build & 0xFFFF;
}

void SetBuildNumberForTesting(DWORD build) {
  Library().build = static_cast<std::uint16_t>(build & 0xFFFF);
}

}  // namespace qvcomm

using namespace qvcomm;

HRESULT QvcommHresultFromNtStatus(NTSTATUS status) {
  const ULONG code = platform::ntdll::RtlNtStatusToDosError(status);
  platform::SetLastError(code);
  const auto value = static_cast<LONG>(code);
  return value > 0 ? static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu))
                   : static_cast<HRESULT>(value);
}

bool QvcommIsLegacyMode() {
  return (Library().state.load() & kLegacy) != 0;
}

HRESULT QvcommInitialize() {
  LibraryState& lib = Library();
  if (lib.state.load() & kInitialised) return QVCOMM_E_ALREADY_INITIALIZED;
  platform::HMODULE ntdll = platform::GetModuleHandle(L"ntdll.dll");
  auto version =
      platform::GetProcAddressAs<RtlGetNtVersionNumbersFn>(ntdll, "RtlGetNtVersionNumbers");
  auto create = platform::GetProcAddressAs<NtCreateKeyedEventFn>(ntdll, "NtCreateKeyedEvent");
  auto release = platform::GetProcAddressAs<NtKeyedEventFn>(ntdll, "NtReleaseKeyedEvent");
  auto wait = platform::GetProcAddressAs<NtKeyedEventFn>(ntdll, "NtWaitForKeyedEvent");
  if (!version || !create || !release || !wait) {
    return static_cast<HRESULT>(0x80070000u | ERROR_PROC_NOT_FOUND);
  }
  if (lib.build.load() == 0) {
    DWORD major = 0, minor = 0, build = 0;
    version(&major, &minor, &build);
    lib.build = static_cast<std::uint16_t>(build & 0xFFFF);
  }
  if (lib.build.load() < kLegacyBuild) {
    lib.state.fetch_or(kLegacy);
    qvcomm::QvcommTrace("QvcommInitialize: legacy mode, build " + std::to_string(lib.build.load()));
  }
  HANDLE event = nullptr;
  const NTSTATUS status = create(&event, kKeyedEventAllAccess, nullptr, 0);
  if (status < 0) return QvcommHresultFromNtStatus(status);
  lib.release = release;
  lib.wait = wait;
  lib.keyed_event = event;
  std::uint32_t expected = lib.state.load();
  while (!(expected & kInitialised) &&
         !lib.state.compare_exchange_weak(expected, expected | kInitialised)) {
  }
  if (expected & kInitialised) {
    // Another thread won the race; its keyed event stays.
    platform::CloseHandle(event);
    return QVCOMM_E_ALREADY_INITIALIZED;
  }
  return S_OK;
}

HRESULT QvcommUninitialize() {
  LibraryState& lib = Library();
  std::uint32_t expected = lib.state.load();
  do {
    if (!(expected & kInitialised)) return QVCOMM_E_NOT_INITIALIZED;
  } while (!lib.state.compare_exchange_weak(expected, expected & ~kInitialised));
  HANDLE event = lib.keyed_event.exchange(nullptr);
  if (event) platform::CloseHandle(event);
  return S_OK;
}

// Rundown lock.

void QvcommInitRundown(QvcommRundownLock* word) {
  word->store(0);
}

void QvcommReinitRundown(QvcommRundownLock* word) {
  word->exchange(0);
}

void QvcommCompleteRundown(QvcommRundownLock* word) {
  word->exchange(1);
}

bool QvcommAcquireRundown(QvcommRundownLock* word) {
  std::uintptr_t value = word->load();
  while (!(value & 1)) {
    if (word->compare_exchange_weak(value, value + 2)) return true;
  }
  return false;
}

void QvcommReleaseRundown(QvcommRundownLock* word) {
  std::uintptr_t value = word->load();
  while (!(value & 1)) {
    if (word->compare_exchange_weak(value, value - 2)) return;
  }
  // A waiter drains the lock: the word names its wait block.
  auto* block = reinterpret_cast<WaitBlock*>(value & ~std::uintptr_t{1});
  if (block->count.fetch_sub(1) == 1) {
    // The waiter waits on the keyed event only while the library has one
    // (see QvcommWaitForRundown); otherwise it watches the count.
    const HANDLE event = Library().keyed_event.load();
    NtKeyedEventFn release = Library().release.load();
    if (event && release) release(event, block, 0, nullptr);
  }
}

void QvcommWaitForRundown(QvcommRundownLock* word) {
  std::uintptr_t value = 0;
  if (word->compare_exchange_strong(value, 1) || value == 1) return;
  WaitBlock block;
  const auto marked = reinterpret_cast<std::uintptr_t>(&block) | 1;
  while (true) {
    if (value & 1) return;  // run down, or drained by another waiter
    if (value == 0) {
      // The last holder left after the first look: no one would count the
      // block down to zero, so the lock runs down here and then.
      if (word->compare_exchange_weak(value, 1)) return;
      continue;
    }
    block.count.store(value / 2);
    if (word->compare_exchange_weak(value, marked)) break;
  }
  // Without the library's keyed event (never initialised, or uninitialised
  // since) the releasers still count down; only the wake-up is missing. A
  // wait that fails at once (no such handle) must not end the wait either: the
  // holders are still inside.
  const HANDLE event = Library().keyed_event.load();
  NtKeyedEventFn wait = Library().wait.load();
  if (!event || !wait || wait(event, &block, 0, nullptr) < 0) {
    while (block.count.load() != 0) std::this_thread::yield();
  }
}

// Client.

HRESULT QvcommValidateClient(const QvcommClient* client) {
  if (!client) return E_INVALIDARG;
  if (client->tag != kQvcommClientTag || !client->port) return E_HANDLE;
  return S_OK;
}

HRESULT QvcommConnectCommandPortEx(const void* context, WORD context_size, QvcommClient** client) {
  if (!client) return E_INVALIDARG;
  *client = nullptr;
  auto record = std::unique_ptr<QvcommClient>(new (std::nothrow) QvcommClient);
  if (!record) return QVCOMM_E_OUTOFMEMORY;
  record->tag = kQvcommClientTag;
  HANDLE port = nullptr;
  const HRESULT hr = platform::fltuser::FilterConnectCommunicationPort(
      L"\\TavsenCommandPort", 0, context, context_size, nullptr, &port);
  if (FAILED(hr)) return hr;
  record->port = port;
  // No message source yet: the lock starts run down.
  QvcommInitRundown(&record->rundown);
  QvcommWaitForRundown(&record->rundown);
  record->state.fetch_or(kQvcommConnected);
  *client = record.release();
  return S_OK;
}

HRESULT QvcommConnectCommandPort(QvcommClient** client) {
  return QvcommConnectCommandPortEx(nullptr, 0, client);
}

HRESULT QvcommDisconnect(QvcommClient* client) {
  if (!client) return E_HANDLE;
  std::uint32_t expected = client->state.load();
  do {
    if (expected & kQvcommClosing) return QVCOMM_E_DELETING_OBJECT;
  } while (!client->state.compare_exchange_weak(expected, expected | kQvcommClosing));
  if (client->port) {
    if (client->source.load()) QvcommReleaseMessageSource(client);
    platform::CloseHandle(client->port);
    client->port = nullptr;
  }
  client->state.fetch_or(kQvcommClosed);
  std::unique_ptr<QvcommClient> gone(client);
  gone->tag = 0;
  return S_OK;
}

HRESULT QvcommSendCommand(QvcommClient* client, const void* buffer, DWORD buffer_length,
                          void* reply, DWORD reply_size, DWORD* reply_length) {
  if (reply_length) *reply_length = 0;
  DWORD returned = 0;
  const HRESULT hr = platform::fltuser::FilterSendMessage(client->port, buffer, buffer_length,
                                                          reply, reply_size, &returned);
  if (reply_length) *reply_length = returned;
  if (FAILED(hr)) {
    std::uint32_t code = 0;
    if (buffer && buffer_length >= sizeof code) std::memcpy(&code, buffer, sizeof code);
    qvcomm::QvcommTrace("QvcommSendCommand: command " + std::to_string(code) +
                        " failed, hr=" + qvcomm::QvcommHexText(static_cast<std::uint32_t>(hr)) +
                        ", input " + std::to_string(buffer_length) + " bytes, reply " +
                        std::to_string(reply_size) + " bytes, returned " +
                        std::to_string(returned));
  }
  return hr;
}

// Commands.

namespace qvcomm {

void QvcommTrace(const std::string& text) {
  VELTA::BL::Log(500, "QVCOMM: " + text);
}

std::string QvcommHexText(std::uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

HRESULT SendCommand(QvcommClient* client, std::uint32_t code, const void* payload,
                    DWORD payload_length, void* reply, DWORD reply_size, DWORD* reply_length) {
  // Header and payload in one 4-byte aligned buffer, as the driver wants it.
  struct alignas(8) Buffer {
    TAVSEN_COMMAND_HEADER header;
    std::uint8_t payload[kMaxInlinePayload];
  } buffer{};
  if (payload_length > kMaxInlinePayload) return E_INVALIDARG;
  buffer.header = {code, 0, payload_length};
  if (payload_length) std::memcpy(buffer.payload, payload, payload_length);
  return QvcommSendCommand(client, &buffer, sizeof(TAVSEN_COMMAND_HEADER) + payload_length, reply,
                           reply_size, reply_length);
}

std::vector<std::uint8_t> FileCommandPayload(CallerLayout layout, HANDLE file,
                                             const std::uint64_t* flags) {
  const auto handle = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(file));
  const std::size_t slot = layout == CallerLayout::k64 ? 8 : 4;
  std::vector<std::uint8_t> payload(2 * slot + (flags ? 8 : 0), 0);
  std::memcpy(payload.data() + slot, &handle, slot);  // little-endian: the low part
  if (flags) std::memcpy(payload.data() + 2 * slot, flags, 8);
  return payload;
}

}  // namespace qvcomm

namespace {

template <class... Words>
HRESULT SendWords(QvcommClient* client, std::uint32_t code, Words... words) {
  const std::uint32_t payload[] = {static_cast<std::uint32_t>(words)...};
  return SendCommand(client, code, payload, sizeof payload, nullptr, 0, nullptr);
}

HRESULT SendNone(QvcommClient* client, std::uint32_t code) {
  return SendCommand(client, code, nullptr, 0, nullptr, 0, nullptr);
}

// A fixed-size reply: the send, then the length check.
HRESULT SendForReply(QvcommClient* client, std::uint32_t code, const void* payload,
                     DWORD payload_length, void* reply, DWORD reply_size, HRESULT wrong_length) {
  DWORD length = 0;
  const HRESULT hr = SendCommand(client, code, payload, payload_length, reply, reply_size, &length);
  if (FAILED(hr)) return hr;
  return length == reply_size ? S_OK : wrong_length;
}

HRESULT SendFileCommand(QvcommClient* client, std::uint32_t code, HANDLE file,
                        const std::uint64_t* flags, void* reply, DWORD reply_size,
                        DWORD* reply_length) {
  const auto payload = FileCommandPayload(CallerLayout::k64, file, flags);
  return SendCommand(client, code, payload.data(), static_cast<DWORD>(payload.size()), reply,
                     reply_size, reply_length);
}

bool BadFileHandle(HANDLE file) {
  return !file || file == INVALID_HANDLE_VALUE;
}

}  // namespace

#define QVCOMM_VALIDATE(client)                                              \
  do {                                                                       \
    if (HRESULT hr_ = QvcommValidateClient(client); FAILED(hr_)) return hr_; \
  } while (0)

HRESULT QvcommQuerySensorInformation(QvcommClient* client, void* buffer, DWORD size,
                                     DWORD* length) {
  QVCOMM_VALIDATE(client);
  return SendCommand(client, 1, nullptr, 0, buffer, size, length);
}

HRESULT QvcommSuspendProcess(QvcommClient* client, DWORD pid) {
  QVCOMM_VALIDATE(client);
  if (pid == 0) return E_INVALIDARG;
  return SendWords(client, 2, pid);
}

HRESULT QvcommResumeProcess(QvcommClient* client, DWORD pid) {
  QVCOMM_VALIDATE(client);
  if (pid == 0) return E_INVALIDARG;
  return SendWords(client, 3, pid);
}

HRESULT QvcommSetTrustedProcess(QvcommClient* client, DWORD pid, DWORD flags) {
  QVCOMM_VALIDATE(client);
  if (pid == 0 || flags == 0 || flags >= 8 || (flags & 3) == 3 || (flags & 6) == 6)
    return E_INVALIDARG;
  return SendWords(client, 9, pid, flags);
}

HRESULT QvcommMakeProcessTrusted(QvcommClient* client, DWORD pid, bool strong) {
  return QvcommSetTrustedProcess(client, pid, strong ? 5 : 1);
}

HRESULT QvcommSetSelfDefenceFlags(QvcommClient* client, DWORD set_mask, DWORD clear_mask) {
  QVCOMM_VALIDATE(client);
  return SendWords(client, 10, set_mask, clear_mask);
}

HRESULT QvcommEnableProcessProtection(QvcommClient* client, bool on) {
  return on ? QvcommSetSelfDefenceFlags(client, 0x1, 0) : QvcommSetSelfDefenceFlags(client, 0, 0x1);
}

HRESULT QvcommEnableThreadProtection(QvcommClient* client, bool on) {
  return on ? QvcommSetSelfDefenceFlags(client, 0x2, 0) : QvcommSetSelfDefenceFlags(client, 0, 0x2);
}

HRESULT QvcommProtectProcess(QvcommClient* client, DWORD pid, DWORD process_access,
                             DWORD thread_access) {
  QVCOMM_VALIDATE(client);
  if (pid == 0 || process_access >= 0x4000 || thread_access >= 0x2000) return E_INVALIDARG;
  return SendWords(client, 12, pid, process_access, thread_access);
}

HRESULT QvcommUnprotectProcess(QvcommClient* client, DWORD pid) {
  QVCOMM_VALIDATE(client);
  if (pid == 0) return E_INVALIDARG;
  return SendWords(client, 13, pid);
}

HRESULT QvcommQueryProcessProtection(QvcommClient* client, DWORD pid, void* buffer16) {
  QVCOMM_VALIDATE(client);
  if (pid == 0 || !buffer16) return E_INVALIDARG;
  std::uint8_t reply[16] = {};
  const std::uint32_t payload = pid;
  const HRESULT hr =
      SendForReply(client, 14, &payload, 4, reply, sizeof reply, QVCOMM_E_INVALID_DATA);
  if (SUCCEEDED(hr)) std::memcpy(buffer16, reply, sizeof reply);
  return hr;
}

HRESULT QvcommTerminateProcess(QvcommClient* client, DWORD pid, DWORD mode, DWORD exit_status) {
  QVCOMM_VALIDATE(client);
  if (pid == 0 || mode >= 3) return E_INVALIDARG;
  return SendWords(client, 21, pid, mode, exit_status);
}

HRESULT QvcommQueryProcessInformation(QvcommClient* client, DWORD pid, DWORD information_class,
                                      void* buffer, DWORD size, DWORD* length) {
  QVCOMM_VALIDATE(client);
  if (pid == 0) return E_INVALIDARG;
  const std::uint32_t payload[] = {pid, 0, information_class};
  return SendCommand(client, 23, payload, sizeof payload, buffer, size, length);
}

namespace {
// The payload of commands 4 and 5: pid and address as 64-bit words, then a
// 32-bit class or length and a zero word.
std::array<std::uint8_t, 24> MemoryPayload(DWORD pid, std::uint64_t address, DWORD value) {
  std::array<std::uint8_t, 24> payload{};
  const std::uint64_t id = pid;
  std::memcpy(payload.data(), &id, 8);
  std::memcpy(payload.data() + 8, &address, 8);
  std::memcpy(payload.data() + 16, &value, 4);
  return payload;
}
}  // namespace

HRESULT QvcommQueryProcessVirtualMemory(QvcommClient* client, DWORD pid, std::uint64_t address,
                                        DWORD information_class, void* buffer, DWORD size,
                                        DWORD* length) {
  QVCOMM_VALIDATE(client);
  if (pid == 0) return E_INVALIDARG;
  const auto payload = MemoryPayload(pid, address, information_class);
  return SendCommand(client, 4, payload.data(), payload.size(), buffer, size, length);
}

HRESULT QvcommReadProcessMemory(QvcommClient* client, DWORD pid, std::uint64_t address,
                                void* buffer, DWORD size, DWORD* read) {
  QVCOMM_VALIDATE(client);
  if (pid == 0 || (size && !buffer)) return E_INVALIDARG;
  const auto payload = MemoryPayload(pid, address, size);
  return SendCommand(client, 5, payload.data(), payload.size(), buffer, size, read);
}

HRESULT QvcommSetProcessFlags(QvcommClient* client, DWORD pid, std::uint64_t flags) {
  QVCOMM_VALIDATE(client);
  if (pid == 0 || (flags & ~std::uint64_t{0xFFFF0007}) != 0) return E_INVALIDARG;
  std::uint8_t payload[16] = {};
  const std::uint64_t id = pid;
  std::memcpy(payload, &id, 8);
  std::memcpy(payload + 8, &flags, 8);
  return SendCommand(client, 24, payload, sizeof payload, nullptr, 0, nullptr);
}

HRESULT QvcommQueryProcessFlags(QvcommClient* client, DWORD pid, std::uint64_t* flags) {
  QVCOMM_VALIDATE(client);
  if (pid == 0 || !flags) return E_INVALIDARG;
  std::uint64_t reply = 0;
  const std::uint32_t payload = pid;
  const HRESULT hr = SendForReply(client, 25, &payload, 4, &reply, 8, QVCOMM_E_INVALID_DATA);
  if (SUCCEEDED(hr)) *flags = reply;
  return hr;
}

HRESULT QvcommQueryProcessList(QvcommClient* client, void* buffer, DWORD size, DWORD* length) {
  QVCOMM_VALIDATE(client);
  return SendCommand(client, 26, nullptr, 0, buffer, size, length);
}

HRESULT QvcommSetConfigFlags(QvcommClient* client, std::uint64_t set_mask, std::uint64_t clear_mask,
                             std::uint64_t* previous) {
  QVCOMM_VALIDATE(client);
  const std::uint64_t payload[] = {set_mask, clear_mask};
  if (!previous) return SendCommand(client, 27, payload, sizeof payload, nullptr, 0, nullptr);
  std::uint64_t reply[2] = {};
  const HRESULT hr =
      SendForReply(client, 27, payload, sizeof payload, reply, sizeof reply, QVCOMM_E_INVALID_DATA);
  if (SUCCEEDED(hr)) *previous = reply[0];
  return hr;
}

HRESULT QvcommQueryConfigFlags(QvcommClient* client, std::uint64_t* flags) {
  QVCOMM_VALIDATE(client);
  if (!flags) return E_INVALIDARG;
  std::uint64_t reply = 0;
  const HRESULT hr = SendForReply(client, 28, nullptr, 0, &reply, 8, QVCOMM_E_BAD_LENGTH);
  if (SUCCEEDED(hr)) *flags = reply;
  return hr;
}

HRESULT QvcommSetFileControlFlags(QvcommClient* client, HANDLE file, std::uint64_t flags) {
  QVCOMM_VALIDATE(client);
  if (BadFileHandle(file)) return E_HANDLE;
  if (flags > 1) return E_INVALIDARG;
  return SendFileCommand(client, 29, file, &flags, nullptr, 0, nullptr);
}

HRESULT QvcommQueryFileControlFlags(QvcommClient* client, HANDLE file, std::uint64_t* flags,
                                    std::uint64_t* second) {
  QVCOMM_VALIDATE(client);
  if (BadFileHandle(file)) return E_HANDLE;
  if (!flags) return E_INVALIDARG;
  std::uint64_t reply[3] = {};
  DWORD length = 0;
  HRESULT hr = SendFileCommand(client, 30, file, nullptr, reply, sizeof reply, &length);
  if (SUCCEEDED(hr) && length != sizeof reply) hr = QVCOMM_E_INVALID_DATA;
  if (SUCCEEDED(hr)) {
    *flags = reply[0];
    if (second) *second = reply[1];
  }
  return hr;
}

HRESULT QvcommRemoveFileControlFlags(QvcommClient* client, HANDLE file) {
  QVCOMM_VALIDATE(client);
  if (BadFileHandle(file)) return E_HANDLE;
  return SendFileCommand(client, 31, file, nullptr, nullptr, 0, nullptr);
}

HRESULT QvcommCaptureState(QvcommClient* client) {
  QVCOMM_VALIDATE(client);
  return SendNone(client, 33);
}

HRESULT QvcommUpdateFileControlFlagsRevision(QvcommClient* client) {
  QVCOMM_VALIDATE(client);
  return SendNone(client, 42);
}

HRESULT QvcommQueryFileControlFlagsRevision(QvcommClient* client, std::uint64_t* revision) {
  QVCOMM_VALIDATE(client);
  if (!revision) return E_INVALIDARG;
  std::uint64_t reply[2] = {};
  const HRESULT hr =
      SendForReply(client, 43, nullptr, 0, reply, sizeof reply, QVCOMM_E_INVALID_DATA);
  if (SUCCEEDED(hr)) *revision = reply[1];  // the driver answers 0, then the revision
  return hr;
}
