// Shared by the library's two halves; not for callers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velta/qvcomm/qvcomm.h"

namespace qvcomm {

// The largest payload a command carries (registration: 36 bytes and a name of
// at most 510 bytes).
inline constexpr DWORD kMaxInlinePayload = 1024;

// Builds the header and payload in one aligned buffer and sends it; the
// client is already validated.
HRESULT SendCommand(QvcommClient* client, std::uint32_t code, const void* payload,
                    DWORD payload_length, void* reply, DWORD reply_size, DWORD* reply_length);

// The library's diagnostic trace at its failure points: debug lines of the
// service's business-logic channel.
void QvcommTrace(const std::string& text);
// "0x" and the value in eight upper-case hexadecimal digits.
std::string QvcommHexText(std::uint32_t value);

// The first receive block of a request.
DWORD MessageBufferSize();

// The Windows build number (low 16 bits): the one QvcommInitialize read, else
// the system's.
DWORD BuildNumber();
// Test control: the build the library takes (0: read it again), and forgetting
// routines resolved by name.
void SetBuildNumberForTesting(DWORD build);
void ResetResolvedRoutinesForTesting();

// The driver reads a caller's records in the caller's own layout. This service
// is a 64-bit program; the 32-bit layout is what a 32-bit build would send.
enum class CallerLayout { k64, k32 };

// The payload of a command that carries a file handle. In the 64-bit form,
// which the service sends for every such command (29 and 35 with a value, 30,
// 31 and 36 without): u64 reserved, u64 handle, then the value. The 32-bit
// form is the file-control commands' (29-31): u32 reserved, u32 handle (one
// 8-byte slot whose first four bytes are zero), then the flags.
std::vector<std::uint8_t> FileCommandPayload(CallerLayout layout, HANDLE file,
                                             const std::uint64_t* flags);

}  // namespace qvcomm
