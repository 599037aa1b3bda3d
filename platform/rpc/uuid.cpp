/*
 * Creates UUIDs, formats them as narrow or wide text and empties such strings, with a status for
 * each outcome. Both widths share one template for formatting and one for freeing. Two
 * process-wide atomics hold an injected failure each, which the next matching call with valid
 * arguments takes and resets.
 */
#include "platform/rpc/uuid.h"

#include <atomic>
#include <exception>
#include <new>

#include "platform/base/error.h"

namespace platform::rpc {

namespace {

std::atomic<RPC_STATUS> g_next_to_string_failure{RPC_S_OK};
std::atomic<RPC_STATUS> g_next_create_failure{RPC_S_OK};

// The text form of either width: cleared first, left empty on a failure,
// which is also the thread's last error.
template <class Text, class Format>
RPC_STATUS ToString(const UUID* uuid, Text* text, Format format) {
  // Returning here leaves the text, the last error and an armed failure untouched.
  if (!uuid || !text) return RPC_S_INVALID_ARG;
  text->clear();
  // Reading and resetting in one atomic step lets just one of several threads take the failure.
  RPC_STATUS status = g_next_to_string_failure.exchange(RPC_S_OK);
  if (status == RPC_S_OK) {
    try {
      *text = format(*uuid, GuidFormat::kPlainLower);
    } catch (const std::bad_alloc&) {
      status = RPC_S_OUT_OF_MEMORY;
    }
  }
  // A success leaves the thread's earlier last error in place.
  if (status != RPC_S_OK) SetLastError(status);
  return status;
}

template <class Text>
RPC_STATUS FreeString(Text* text) {
  if (text) {
    text->clear();
    // clear() alone keeps the capacity; this asks the string to give it back.
    text->shrink_to_fit();
  }
  return RPC_S_OK;
}

}  // namespace

RPC_STATUS UuidCreate(UUID* uuid) {
  if (!uuid) return RPC_S_INVALID_ARG;
  if (const RPC_STATUS failure = g_next_create_failure.exchange(RPC_S_OK); failure != RPC_S_OK)
    return failure;
  // If NewGuid throws, the assignment never happens and the caller's UUID keeps its value.
  try {
    *uuid = NewGuid();
  } catch (const std::exception&) {
    return RPC_S_UUID_NO_ADDRESS;
  }
  return RPC_S_OK;
}

RPC_STATUS UuidToStringA(const UUID* uuid, std::string* text) {
  return ToString(uuid, text, [](const UUID& u, GuidFormat f) { return FormatGuidA(u, f); });
}

RPC_STATUS UuidToStringW(const UUID* uuid, std::wstring* text) {
  return ToString(uuid, text, [](const UUID& u, GuidFormat f) { return FormatGuid(u, f); });
}

RPC_STATUS RpcStringFreeA(std::string* text) {
  return FreeString(text);
}

RPC_STATUS RpcStringFreeW(std::wstring* text) {
  return FreeString(text);
}

namespace testing {

// Either width can use this up, and a second call before that replaces the status.
void FailNextUuidToString(RPC_STATUS status) {
  g_next_to_string_failure = status;
}

void FailNextUuidCreate(RPC_STATUS status) {
  g_next_create_failure = status;
}

}  // namespace testing

}  // namespace platform::rpc
