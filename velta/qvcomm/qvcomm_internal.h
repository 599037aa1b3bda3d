// Shared by the library's two halves; not for callers.
#pragma once

#include <cstdint>

#include "velta/qvcomm/qvcomm.h"

namespace qvcomm {

// The largest payload a command carries (registration: 36 bytes and a name of
// at most 510 bytes).
inline constexpr DWORD kMaxInlinePayload = 1024;

// Builds the header and payload in one aligned buffer and sends it; the
// client is already validated.
HRESULT SendCommand(QvcommClient* client, std::uint32_t code, const void* payload,
                    DWORD payload_length, void* reply, DWORD reply_size, DWORD* reply_length);

// The first receive block of a request.
DWORD MessageBufferSize();

}  // namespace qvcomm
