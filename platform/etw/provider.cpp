// The provider functions over the process's Writer.
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "platform/etw/etw.h"
#include "platform/etw/test_hooks.h"
#include "platform/etw/writer.h"

using platform::etw::Writer;

namespace {
thread_local GUID t_activity_id{};
}

ULONG EventRegister(LPCGUID provider_id, PENABLECALLBACK enable_callback, PVOID callback_context,
                    REGHANDLE* reg_handle) {
  if (auto code = platform::etw::TakeInjectedFailure("EventRegister")) return *code;
  if (!provider_id || !reg_handle) return ERROR_INVALID_PARAMETER;
  *reg_handle = 0;
  return Writer::Instance().Register(*provider_id, enable_callback, callback_context, false,
                                     reg_handle);
}

ULONG EventUnregister(REGHANDLE reg_handle) {
  if (auto code = platform::etw::TakeInjectedFailure("EventUnregister")) return *code;
  return Writer::Instance().Unregister(reg_handle);
}

BOOLEAN EventProviderEnabled(REGHANDLE reg_handle, UCHAR level, ULONGLONG keyword) {
  auto& writer = Writer::Instance();
  auto reg = writer.Find(reg_handle);
  return reg && writer.Enabled(reg.get(), level, keyword) ? 1 : 0;
}

BOOLEAN EventEnabled(REGHANDLE reg_handle, const EVENT_DESCRIPTOR* event_descriptor) {
  if (!event_descriptor) return 0;
  return EventProviderEnabled(reg_handle, event_descriptor->Level, event_descriptor->Keyword);
}

namespace {

using Piece = std::span<const std::uint8_t>;
constexpr std::size_t kMaxPieces = 128;

// Takes the data items as pieces into `pieces` (room for count): ERROR_SUCCESS,
// or the error of the first item found wrong in order (too long so far, or
// without data).
[[gnu::always_inline]] inline ULONG TakePieces(ULONG count, const EVENT_DATA_DESCRIPTOR* user_data,
                                               Piece* pieces, std::size_t* user) {
  constexpr std::size_t kMax = platform::etw::wire::kMaxRecordSize;
  // The running total only grows (128 sizes of 32 bits cannot wrap it): it is
  // over the limit at an item exactly when it went over at that item or
  // before, so the limit is looked at only there and at the end.
  std::size_t total = platform::etw::wire::kRecordHeaderSize;
  for (ULONG i = 0; i < count; ++i) {
    total += user_data[i].Size;
    if (user_data[i].Size && !user_data[i].Ptr) {
      return total > kMax ? ERROR_ARITHMETIC_OVERFLOW : ERROR_INVALID_PARAMETER;
    }
    std::construct_at(
        pieces + i,
        reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(user_data[i].Ptr)),
        user_data[i].Size);
  }
  if (total > kMax) return ERROR_ARITHMETIC_OVERFLOW;
  *user = total - platform::etw::wire::kRecordHeaderSize;
  return ERROR_SUCCESS;
}

// An event of many data items: their pieces live on the heap. Out of line,
// so that the common event's frame holds no vector to set up and clean up.
[[gnu::noinline]] ULONG WriteManyPieces(Writer& writer, REGHANDLE reg_handle,
                                        const EVENT_DESCRIPTOR& descriptor, const GUID& activity,
                                        LPCGUID related_activity_id, ULONG user_data_count,
                                        const EVENT_DATA_DESCRIPTOR* user_data) {
  std::vector<Piece> pieces(user_data_count);
  std::size_t user = 0;
  if (ULONG rc = TakePieces(user_data_count, user_data, pieces.data(), &user)) return rc;
  return writer.WriteByHandle(reg_handle, descriptor, activity, related_activity_id,
                              std::span(pieces.data(), user_data_count), user);
}

// EventWrite and EventWriteTransfer alike (inlined into both: one call less per event).
[[gnu::always_inline]] inline ULONG WriteEvent(REGHANDLE reg_handle,
                                               const EVENT_DESCRIPTOR* event_descriptor,
                                               LPCGUID activity_id, LPCGUID related_activity_id,
                                               ULONG user_data_count,
                                               EVENT_DATA_DESCRIPTOR* user_data) {
  if (auto code = platform::etw::TakeInjectedFailure("EventWrite")) return *code;
  auto& writer = Writer::Instance();
  if (!event_descriptor || (user_data_count && !user_data)) {
    return writer.Exists(reg_handle) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
  }
  if (user_data_count > kMaxPieces) return ERROR_INVALID_PARAMETER;
  const GUID& activity = activity_id ? *activity_id : t_activity_id;
  // Most events have a few data items: those stay on the stack, and only
  // what is used is set (this runs for every event): the inline ones stay
  // unconstructed until used, as clearing all of them cost more than the
  // rest of this function.
  constexpr std::size_t kInlinePieces = 8;
  if (user_data_count > kInlinePieces) {
    return WriteManyPieces(writer, reg_handle, *event_descriptor, activity, related_activity_id,
                           user_data_count, user_data);
  }
  union InlinePieces {
    InlinePieces() {}
    Piece items[kInlinePieces];
  } inline_pieces;
  std::size_t user = 0;
  if (ULONG rc = TakePieces(user_data_count, user_data, inline_pieces.items, &user)) return rc;
  return writer.WriteByHandle(reg_handle, *event_descriptor, activity, related_activity_id,
                              std::span(inline_pieces.items, user_data_count), user);
}

}  // namespace

ULONG EventWriteTransfer(REGHANDLE reg_handle, const EVENT_DESCRIPTOR* event_descriptor,
                         LPCGUID activity_id, LPCGUID related_activity_id, ULONG user_data_count,
                         EVENT_DATA_DESCRIPTOR* user_data) {
  return WriteEvent(reg_handle, event_descriptor, activity_id, related_activity_id, user_data_count,
                    user_data);
}

ULONG EventWrite(REGHANDLE reg_handle, const EVENT_DESCRIPTOR* event_descriptor,
                 ULONG user_data_count, EVENT_DATA_DESCRIPTOR* user_data) {
  return WriteEvent(reg_handle, event_descriptor, nullptr, nullptr, user_data_count, user_data);
}

ULONG EventActivityIdControl(ULONG control_code, GUID* activity_id) {
  if (!activity_id) return ERROR_INVALID_PARAMETER;
  switch (control_code) {
    case EVENT_ACTIVITY_CTRL_GET_ID:
      *activity_id = t_activity_id;
      return ERROR_SUCCESS;
    case EVENT_ACTIVITY_CTRL_SET_ID:
      t_activity_id = *activity_id;
      return ERROR_SUCCESS;
    case EVENT_ACTIVITY_CTRL_CREATE_ID:
      *activity_id = platform::NewGuid();
      return ERROR_SUCCESS;
    case EVENT_ACTIVITY_CTRL_GET_SET_ID: {
      GUID previous = t_activity_id;
      t_activity_id = *activity_id;
      *activity_id = previous;
      return ERROR_SUCCESS;
    }
    case EVENT_ACTIVITY_CTRL_CREATE_SET_ID: {
      GUID previous = t_activity_id;
      t_activity_id = platform::NewGuid();
      *activity_id = previous;
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_PARAMETER;
  }
}
