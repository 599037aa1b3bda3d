#pragma once

#include "tavsen/ports/ports.h"

// The command port's message callback: the 12-byte header {code, reserved,
// payload length} checked in a fixed order, the client referenced for the
// command's duration, then the handler of the code.
namespace tavsen {

// The command codes of the command port (code 20 is unassigned).
enum TavsenCommandCode : ULONG {
  TAVSEN_COMMAND_QUERY_SENSOR_INFORMATION = 1,
  TAVSEN_COMMAND_SUSPEND_PROCESS = 2,
  TAVSEN_COMMAND_RESUME_PROCESS = 3,
  TAVSEN_COMMAND_QUERY_PROCESS_VIRTUAL_MEMORY = 4,
  TAVSEN_COMMAND_READ_PROCESS_MEMORY = 5,
  TAVSEN_COMMAND_QUERY_PROCESS_BASIC_INFORMATION = 6,
  TAVSEN_COMMAND_REGISTER_ENDPOINT = 7,
  TAVSEN_COMMAND_UNREGISTER_ENDPOINT = 8,
  TAVSEN_COMMAND_SET_TRUSTED_PROCESS = 9,
  TAVSEN_COMMAND_SET_SELF_DEFENCE_FLAGS = 10,
  TAVSEN_COMMAND_QUERY_SELF_DEFENCE_STATUS = 11,
  TAVSEN_COMMAND_PROTECT_PROCESS = 12,
  TAVSEN_COMMAND_UNPROTECT_PROCESS = 13,
  TAVSEN_COMMAND_QUERY_PROCESS_PROTECTION = 14,
  TAVSEN_COMMAND_UNPROTECT_ALL_PROCESSES = 15,
  TAVSEN_COMMAND_ENUMERATE_PROTECTED_PROCESSES = 16,
  TAVSEN_COMMAND_UPDATE_PROCESS_PROTECTION = 17,
  TAVSEN_COMMAND_EXCHANGE_PROCESS_PROTECTION = 18,
  TAVSEN_COMMAND_INVALIDATE_VERDICT_CACHE = 19,
  TAVSEN_COMMAND_TERMINATE_PROCESS = 21,
  TAVSEN_COMMAND_INVALIDATE_FILE_VERDICT_CACHE = 22,
  TAVSEN_COMMAND_QUERY_PROCESS_INFORMATION = 23,
  TAVSEN_COMMAND_SET_PROCESS_FLAGS = 24,
  TAVSEN_COMMAND_QUERY_PROCESS_FLAGS = 25,
  TAVSEN_COMMAND_QUERY_PROCESS_LIST = 26,
  TAVSEN_COMMAND_SET_CONFIG_FLAGS = 27,
  TAVSEN_COMMAND_QUERY_CONFIG_FLAGS = 28,
  TAVSEN_COMMAND_SET_FILE_CONTROL_FLAGS = 29,
  TAVSEN_COMMAND_QUERY_FILE_CONTROL_FLAGS = 30,
  TAVSEN_COMMAND_REMOVE_FILE_CONTROL_FLAGS = 31,
  TAVSEN_COMMAND_CLEAR_FILE_STREAM_RECORD = 32,
  TAVSEN_COMMAND_CAPTURE_PROCESS_STATE = 33,
  TAVSEN_COMMAND_SET_CLIENT_STATE = 34,
  TAVSEN_COMMAND_READ_FILE_DATA = 35,
  TAVSEN_COMMAND_QUERY_FILE_INFORMATION = 36,
  TAVSEN_COMMAND_IMPERSONATE_REQUESTOR = 37,
  TAVSEN_COMMAND_OPEN_FILE = 38,
  TAVSEN_COMMAND_RESET_CHILD_COUNTS = 39,
  TAVSEN_COMMAND_LOAD_SIGNATURE_KEY = 40,
  TAVSEN_COMMAND_CLEAR_SIGNATURE_KEYS = 41,
  TAVSEN_COMMAND_UPDATE_FILE_CONTROL_FLAGS_REVISION = 42,
  TAVSEN_COMMAND_QUERY_FILE_CONTROL_FLAGS_REVISION = 43,
};

inline constexpr ULONG kCommandHeaderSize = 12;
inline constexpr ULONG kLastCommandCode = TAVSEN_COMMAND_QUERY_FILE_CONTROL_FLAGS_REVISION;
inline constexpr ULONG kMaxSignatureKeyBlob = 0x8000000;

inline constexpr NTSTATUS STATUS_HEADER_PAYLOAD_TOO_LONG = Status(0xC0000173u);

struct TavsenCommandHeader {
  ULONG code;
  ULONG reserved;
  ULONG payloadLength;
};
static_assert(sizeof(TavsenCommandHeader) == kCommandHeaderSize);
using TAVSEN_COMMAND_HEADER = TavsenCommandHeader;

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

NTSTATUS TavsenCmdLoadSignatureKey(const void* payload, ULONG payloadLength);
NTSTATUS TavsenCmdClearSignatureKeys();

}  // namespace tavsen
