// The message side: endpoint registration, client state, the message source
// and the verdict requests read from it.
//
// The driver hands an endpoint only the message-port connection that the
// registering thread opened, so registration always opens the message port
// first, whatever the Windows build: without it no request would ever come.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/threading/completion_port.h"
#include "platform/threading/sync.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/qvcomm_internal.h"
#include "velta/qvcomm/rpc_request.h"

using platform::fltuser::FILTER_MESSAGE_HEADER;
using platform::fltuser::FILTER_REPLY_HEADER;
using platform::threading::OVERLAPPED;
using namespace qvcomm;

namespace {

constexpr DWORD kMessagePortRevision = 512;
constexpr DWORD kMaxReceiveBlock = 65536;
constexpr std::size_t kMaxNameCharacters = 256;  // with the terminator
constexpr DWORD kCallerBufferMinimum = 256;

// A receive block: whether the library allocated it (a caller's buffer is
// the caller's to free), the read's OVERLAPPED, then the message as the port
// delivers it (filter header, request header, payload).
struct ReceiveHead {
  std::uint32_t library_block;
  OVERLAPPED overlapped;
  FILTER_MESSAGE_HEADER message;
  TAVSEN_RPC_MESSAGE_HEADER request;
};
constexpr std::size_t kPayloadOffset =
    offsetof(ReceiveHead, request) + sizeof(TAVSEN_RPC_MESSAGE_HEADER);
static_assert(sizeof(FILTER_MESSAGE_HEADER) + sizeof(TAVSEN_RPC_MESSAGE_HEADER) == 48);

ReceiveHead* HeadOf(void* payload) {
  return reinterpret_cast<ReceiveHead*>(static_cast<std::uint8_t*>(payload) - kPayloadOffset);
}

bool HasRequestTag(const void* payload) {
  std::uint32_t tag = 0;
  std::memcpy(&tag, static_cast<const std::uint8_t*>(payload) - sizeof(TAVSEN_RPC_MESSAGE_HEADER),
              4);
  return tag == kQvcommRequestTag;
}

// The partial-copy rule of commands 7 and 8: the driver put its own status in
// the 4-byte reply.
HRESULT DriverStatusOf(HRESULT hr, DWORD reply_length, std::uint32_t reply) {
  if (hr == QVCOMM_E_PARTIAL_COPY && reply_length == 4)
    return QvcommHresultFromNtStatus(static_cast<NTSTATUS>(reply));
  return hr;
}

HRESULT LastErrorHresult() {
  const DWORD code = platform::GetLastError();
  return code ? HRESULT_FROM_WIN32(code) : E_FAIL;
}

}  // namespace

// Registration and client state.

HRESULT QvcommRegisterRpcEndpoint(QvcommClient* client, const wchar_t* endpoint_name,
                                  const GUID* object_uuid, DWORD cacheable, DWORD kind_mask,
                                  DWORD timeout_ms) {
  if (HRESULT hr = QvcommValidateClient(client); FAILED(hr)) return hr;
  if (client->source.load()) return QVCOMM_E_ALREADY_REGISTERED;
  if (!endpoint_name || !*endpoint_name || cacheable > 1 || kind_mask == 0 || kind_mask > 7)
    return E_INVALIDARG;
  const std::size_t characters = wcsnlen(endpoint_name, kMaxNameCharacters);
  if (characters == kMaxNameCharacters) return E_INVALIDARG;
  const std::u16string name = platform::ToUtf16(std::wstring_view(endpoint_name, characters));
  const auto name_bytes = static_cast<std::uint32_t>(name.size() * 2);
  // The driver reads 40 bytes of the registration at once, so a name of one
  // UTF-16 unit would be refused there.
  if (36 + name_bytes < 40 || name_bytes > 510) return E_INVALIDARG;

  std::uint8_t payload[36 + 512] = {};
  const std::uint32_t fixed[] = {object_uuid ? 1u : 0u, cacheable, kind_mask, timeout_ms};
  std::memcpy(payload, fixed, sizeof fixed);
  if (object_uuid) std::memcpy(payload + 16, platform::GuidToBytes(*object_uuid).data(), 16);
  std::memcpy(payload + 32, &name_bytes, 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    payload[36 + 2 * i] = static_cast<std::uint8_t>(name[i] & 0xFF);
    payload[36 + 2 * i + 1] = static_cast<std::uint8_t>(name[i] >> 8);
  }

  QvcommMessageSource* source = nullptr;
  if (HRESULT hr = QvcommOpenMessagePort(kMessagePortRevision, 0, &source); FAILED(hr)) return hr;
  std::uint32_t reply = 0;
  DWORD reply_length = 0;
  HRESULT hr =
      SendCommand(client, 7, payload, 36 + name_bytes, &reply, sizeof reply, &reply_length);
  if (SUCCEEDED(hr)) {
    hr = QvcommAttachMessageSource(client, source);
    if (SUCCEEDED(hr)) source = nullptr;
  } else {
    hr = DriverStatusOf(hr, reply_length, reply);
  }
  if (source) QvcommCloseMessagePort(source);
  return hr;
}

HRESULT QvcommUnregisterRpcEndpoint(QvcommClient* client) {
  if (HRESULT hr = QvcommValidateClient(client); FAILED(hr)) return hr;
  std::uint32_t reply = 0;
  DWORD reply_length = 0;
  const HRESULT hr = SendCommand(client, 8, nullptr, 0, &reply, sizeof reply, &reply_length);
  if (FAILED(hr)) return DriverStatusOf(hr, reply_length, reply);
  QvcommReleaseMessageSource(client);
  return hr;
}

HRESULT QvcommSetClientState(QvcommClient* client, DWORD state_class, const void* value8,
                             void* previous8) {
  if (HRESULT hr = QvcommValidateClient(client); FAILED(hr)) return hr;
  if (state_class < 1 || state_class > 3) return QVCOMM_E_UNKNOWN_PROPERTY;
  if (!value8) return E_INVALIDARG;
  std::uint8_t payload[16] = {};
  std::memcpy(payload, &state_class, 4);
  std::memcpy(payload + 8, value8, 8);
  if (!previous8) return SendCommand(client, 34, payload, sizeof payload, nullptr, 0, nullptr);
  std::uint8_t reply[8] = {};
  DWORD length = 0;
  const HRESULT hr = SendCommand(client, 34, payload, sizeof payload, reply, sizeof reply, &length);
  if (FAILED(hr)) return hr;
  if (length != sizeof reply) return QVCOMM_E_BAD_LENGTH;
  std::memcpy(previous8, reply, sizeof reply);
  return hr;
}

HRESULT QvcommSetClientActive(QvcommClient* client, bool active, bool* previous) {
  std::uint8_t value[8] = {static_cast<std::uint8_t>(active ? 1 : 0)};
  std::uint8_t before[8] = {};
  const HRESULT hr = QvcommSetClientState(client, 1, value, previous ? before : nullptr);
  if (SUCCEEDED(hr) && previous) *previous = before[0] != 0;
  return hr;
}

HRESULT QvcommInvalidateVerdictCache(QvcommClient* client, DWORD kind_mask) {
  if (HRESULT hr = QvcommValidateClient(client); FAILED(hr)) return hr;
  if (kind_mask == 0 || kind_mask > 7) return E_INVALIDARG;
  const std::uint32_t payload[] = {kind_mask, 0};
  return SendCommand(client, 19, payload, sizeof payload, nullptr, 0, nullptr);
}

HRESULT QvcommInvalidateAllVerdictCaches(QvcommClient* client) {
  return QvcommInvalidateVerdictCache(client, 7);
}

// Message source.

HRESULT QvcommOpenMessagePort(DWORD revision, DWORD concurrency, QvcommMessageSource** source) {
  if (!source) return E_INVALIDARG;
  *source = nullptr;
  auto record = std::unique_ptr<QvcommMessageSource>(new (std::nothrow) QvcommMessageSource);
  if (!record) return QVCOMM_E_OUTOFMEMORY;
  record->tag = kQvcommMessageSourceTag;
  const TAVSEN_MESSAGE_PORT_CONTEXT context{0, revision, 0};
  HANDLE port = nullptr;
  HRESULT hr = platform::fltuser::FilterConnectCommunicationPort(
      L"\\TavsenMessagePort", 0, &context, sizeof context, nullptr, &port);
  if (FAILED(hr)) {
    QvcommCloseMessagePort(record.release());
    return hr;
  }
  record->message_port = port;
  record->completion_port =
      platform::threading::CreateIoCompletionPort(port, nullptr, 0, concurrency);
  if (!record->completion_port) {
    hr = LastErrorHresult();
    QvcommCloseMessagePort(record.release());
    return hr;
  }
  *source = record.release();
  return S_OK;
}

void QvcommCloseMessagePort(QvcommMessageSource* source) {
  if (!source) return;
  std::unique_ptr<QvcommMessageSource> gone(source);
  if (HANDLE port = gone->message_port.exchange(nullptr)) platform::CloseHandle(port);
  if (gone->completion_port) platform::CloseHandle(gone->completion_port);
  gone->completion_port = nullptr;
  gone->state.fetch_or(kQvcommClosed);
  gone->tag = 0;
}

HRESULT QvcommAttachMessageSource(QvcommClient* client, QvcommMessageSource* source) {
  QvcommMessageSource* expected = nullptr;
  if (!client->source.compare_exchange_strong(expected, source)) return QVCOMM_E_ALREADY_REGISTERED;
  QvcommReinitRundown(&client->rundown);
  return S_OK;
}

HRESULT QvcommReleaseMessageSource(QvcommClient* client) {
  if (!client->source.load()) return E_HANDLE;
  if (!QvcommAcquireRundown(&client->rundown)) return QVCOMM_E_DELETING_OBJECT;
  return QvcommDetachMessageSource(client);
}

HRESULT QvcommDetachMessageSource(QvcommClient* client) {
  QvcommMessageSource* source = client->source.load();
  std::uint32_t expected = source->state.load();
  bool first = false;
  do {
    if (expected & kQvcommClosing) break;
    first = source->state.compare_exchange_weak(expected, expected | kQvcommClosing);
  } while (!first);
  QvcommReleaseRundown(&client->rundown);
  if (!first) return QVCOMM_E_DELETING_OBJECT;
  // Close the message port before waiting: that ends a read still pending on
  // it. Normally the driver has closed its side already (unregistration), but
  // when it has not, a reader blocked on the completion port would hold the
  // rundown for ever.
  if (HANDLE port = source->message_port.exchange(nullptr)) platform::CloseHandle(port);
  QvcommWaitForRundown(&client->rundown);
  client->source.store(nullptr);
  QvcommCloseMessagePort(source);
  QvcommCompleteRundown(&client->rundown);
  return S_OK;
}

// Requests.

HRESULT QvcommGetRpcMessage(QvcommClient* client, DWORD* kind, void** payload, DWORD* size) {
  if (HRESULT hr = QvcommValidateClient(client); FAILED(hr)) return hr;
  if (!kind || !payload || !size) return E_INVALIDARG;
  // A caller's buffer is the first receive block; a request it cannot hold
  // goes to a block of the library's.
  auto* caller = static_cast<std::uint8_t*>(*payload);
  if (caller) {
    if (*size <= kCallerBufferMinimum) return QVCOMM_E_INSUFFICIENT_BUFFER;
    if (reinterpret_cast<std::uintptr_t>(caller) % alignof(ReceiveHead) != 0)
      return QVCOMM_E_INVALID_USER_BUFFER;
  } else if (*size != 0) {
    return QVCOMM_E_INVALID_USER_BUFFER;
  }
  if (!QvcommAcquireRundown(&client->rundown)) return QVCOMM_E_DELETING_OBJECT;
  QvcommMessageSource* source = client->source.load();

  DWORD block_size = caller ? *size : MessageBufferSize();
  std::uint8_t* block = caller ? caller : static_cast<std::uint8_t*>(std::malloc(block_size));
  auto release_block = [&] {
    if (block != caller) std::free(block);
    block = nullptr;
  };
  HRESULT hr = S_OK;
  DWORD bytes = 0;
  int retries = 0;
  while (true) {
    if (!block) {
      hr = QVCOMM_E_OUTOFMEMORY;
      break;
    }
    auto* head = reinterpret_cast<ReceiveHead*>(block);
    head->library_block = block != caller;
    head->overlapped = OVERLAPPED{};
    HANDLE port = source->message_port.load();
    hr = port ? platform::fltuser::FilterGetMessage(port, &head->message,
                                                    block_size - offsetof(ReceiveHead, message),
                                                    &head->overlapped)
              : E_HANDLE;
    // An overlapped read on this port always completes through the completion
    // port, also when it finished at once.
    if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_IO_PENDING)) break;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    if (platform::threading::GetQueuedCompletionStatus(source->completion_port, &bytes, &key, &done,
                                                       platform::threading::INFINITE)) {
      hr = S_OK;
      break;
    }
    hr = LastErrorHresult();
    if (hr != QVCOMM_E_INSUFFICIENT_BUFFER) break;
    release_block();
    const std::size_t needed = offsetof(ReceiveHead, message) + std::size_t{bytes};
    if (needed > kMaxReceiveBlock) break;
    ++retries;
    QvcommTrace("QvcommGetRpcMessage: request of " + std::to_string(bytes) +
                " bytes read again into a larger block, retry " + std::to_string(retries));
    block_size = static_cast<DWORD>(needed);
    block = static_cast<std::uint8_t*>(std::malloc(block_size));
  }

  if (SUCCEEDED(hr)) {
    const auto* head = reinterpret_cast<const ReceiveHead*>(block);
    const TAVSEN_RPC_MESSAGE_HEADER& request = head->request;
    if (bytes <= 48) {
      hr = QVCOMM_E_BAD_LENGTH;
    } else if (request.Tag != kQvcommRequestTag) {
      hr = QVCOMM_E_INVALID_DATA;
    } else if (request.Size != bytes - sizeof(FILTER_MESSAGE_HEADER)) {
      hr = QVCOMM_E_BAD_LENGTH;
    } else if (request.Kind >= kRequestKindCount) {
      hr = QVCOMM_E_INVALID_DATATYPE;
    } else if (request.Size < sizeof(TAVSEN_RPC_MESSAGE_HEADER) + kRequestFixed64[request.Kind]) {
      // The driver always writes the 64-bit form; a shorter request would be
      // read past its end.
      hr = QVCOMM_E_BAD_LENGTH;
    } else {
      *kind = request.Kind;
      *payload = block + kPayloadOffset;
      *size = request.Size - static_cast<DWORD>(sizeof(TAVSEN_RPC_MESSAGE_HEADER));
      block = nullptr;
    }
  }
  if (FAILED(hr))
    QvcommTrace("QvcommGetRpcMessage: failed, hr=" + QvcommHexText(static_cast<std::uint32_t>(hr)));
  release_block();
  QvcommReleaseRundown(&client->rundown);
  return hr;
}

HRESULT QvcommReplyRpcMessage(QvcommClient* client, void* payload, DWORD verdict) {
  if (HRESULT hr = QvcommValidateClient(client); FAILED(hr)) return hr;
  if (!payload) return E_INVALIDARG;
  if (!QvcommAcquireRundown(&client->rundown)) return QVCOMM_E_DELETING_OBJECT;
  HRESULT hr = QVCOMM_E_INVALID_DATA;
  if (HasRequestTag(payload)) {
    struct {
      FILTER_REPLY_HEADER header;
      std::uint32_t verdict;
    } reply{{0, HeadOf(payload)->message.MessageId}, verdict};
    constexpr DWORD kReplySize = sizeof(FILTER_REPLY_HEADER) + sizeof(std::uint32_t);
    static_assert(kReplySize == 20);
    HANDLE port = client->source.load()->message_port.load();
    hr = port ? platform::fltuser::FilterReplyMessage(port, &reply.header, kReplySize) : E_HANDLE;
    if (FAILED(hr))
      QvcommTrace("QvcommReplyRpcMessage: failed, hr=" +
                  QvcommHexText(static_cast<std::uint32_t>(hr)));
  }
  QvcommReleaseRundown(&client->rundown);
  return hr;
}

HRESULT QvcommReleaseRpcMessage(void* payload) {
  if (!payload) return E_INVALIDARG;
  if (!HasRequestTag(payload)) return QVCOMM_E_INVALID_DATA;
  ReceiveHead* head = HeadOf(payload);
  if (head->library_block) std::free(head);
  return S_OK;
}

HRESULT QvcommConvertRpcMessageToWow64Format(void* payload) {
  if (!payload) return E_INVALIDARG;
  if (!HasRequestTag(payload)) return QVCOMM_E_INVALID_DATA;
  const TAVSEN_RPC_MESSAGE_HEADER& request = HeadOf(payload)->request;
  if (request.Kind >= kRequestKindCount) return QVCOMM_E_INVALID_DATATYPE;
  const std::size_t size = request.Size - sizeof(TAVSEN_RPC_MESSAGE_HEADER);
  if (!ConvertRequestPayloadTo32(request.Kind, static_cast<std::uint8_t*>(payload), size))
    return QVCOMM_E_INVALID_DATA;
  return S_OK;
}
