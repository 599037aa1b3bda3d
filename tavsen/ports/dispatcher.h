#pragma once

#include "tavsen/ports/ports.h"

// The command port's message callback: the 12-byte header {code, reserved,
// payload length} checked in a fixed order, the client referenced for the
// command's duration, then the handler of the code.
namespace tavsen {

inline constexpr ULONG kCommandHeaderSize = 12;
inline constexpr ULONG kLastCommandCode = 43;
inline constexpr ULONG kMaxSignatureKeyBlob = 0x8000000;

inline constexpr NTSTATUS STATUS_HEADER_PAYLOAD_TOO_LONG = Status(0xC0000173u);

struct TavsenCommandHeader {
  ULONG code;
  ULONG reserved;
  ULONG payloadLength;
};
static_assert(sizeof(TavsenCommandHeader) == kCommandHeaderSize);

struct TavsenParsedCommand {
  TavsenClientReference reference;
  TavsenCommandHeader header;
  const void* payload;  // null when the input is the header alone
  ULONG payloadLength;
};

NTSTATUS TavsenCommandDispatch(PVOID connectionCookie, PVOID input, ULONG inputLength, PVOID output,
                               ULONG outputLength, ULONG* returnedLength);
NTSTATUS TavsenParseCommand(PVOID connectionCookie, const void* input, ULONG inputLength,
                            TavsenParsedCommand* command);
NTSTATUS TavsenParseCommandHeader(const void* input, ULONG inputLength, TavsenCommandHeader* header,
                                  const void** payload, ULONG* payloadLength);
// Systems whose Filter Manager does not probe the caller's buffers (builds
// below 3790 before service pack 3) have the driver probe them.
NTSTATUS TavsenProbeUserBuffers(const void* input, ULONG inputLength, void* output,
                                ULONG outputLength);

NTSTATUS TavsenCmdLoadSignatureKey(const void* payload, ULONG payloadLength);  // 40
NTSTATUS TavsenCmdClearSignatureKeys();                                        // 41

}  // namespace tavsen
