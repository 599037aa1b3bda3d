#pragma once

#include "platform/kernel/nt_types.h"

// Statuses the driver returns that the kernel headers do not name.
namespace tavsen {

using platform::kernel::ACCESS_MASK;
using ULONG64 = uint64_t;

inline constexpr NTSTATUS Status(uint32_t value) {
  return static_cast<NTSTATUS>(value);
}

inline constexpr NTSTATUS STATUS_FLT_DELETING_OBJECT = Status(0xC01C000Bu);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_INVALID = Status(0xC0000039u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = Status(0xC00000EFu);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = Status(0xC00000F0u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_3 = Status(0xC00000F1u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_4 = Status(0xC00000F2u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_6 = Status(0xC00000F4u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_7 = Status(0xC00000F5u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_MIX = Status(0xC0000030u);
inline constexpr NTSTATUS STATUS_INVALID_SID = Status(0xC0000078u);
inline constexpr NTSTATUS STATUS_INVALID_ID_AUTHORITY = Status(0xC0000084u);
inline constexpr NTSTATUS STATUS_HASH_NOT_SUPPORTED = Status(0xC000A100u);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = Status(0xC000009Du);
inline constexpr NTSTATUS STATUS_INVALID_IMAGE_NOT_MZ_OR_PE = Status(0xC000007Bu);
inline constexpr NTSTATUS STATUS_INVALID_NETWORK_RESPONSE = Status(0xC00000C3u);
inline constexpr NTSTATUS STATUS_UNKNOWN_REVISION = Status(0xC00001A3u);
inline constexpr NTSTATUS STATUS_RESOURCE_DATA_NOT_FOUND = Status(0xC0000089u);
inline constexpr NTSTATUS STATUS_RESOURCE_TYPE_NOT_FOUND = Status(0xC000008Au);
inline constexpr NTSTATUS STATUS_RESOURCE_NAME_NOT_FOUND = Status(0xC000008Bu);
inline constexpr NTSTATUS STATUS_NO_MORE_FILES_WARNING = Status(0x8000001Au);
inline constexpr NTSTATUS kStatusAlreadyInTable = Status(0xC0000105u);
inline constexpr NTSTATUS STATUS_FILE_CLOSED = Status(0xC0000128u);
inline constexpr NTSTATUS STATUS_NOT_FOUND_RESOURCE = Status(0xC0000204u);
inline constexpr NTSTATUS STATUS_WMI_GUID_NOT_FOUND = Status(0xC0000295u);

// A digest length property that is not a 4-byte non-zero value.
inline constexpr NTSTATUS kStatusDigestLengthInvalid = Status(0xC0000173u);

// The driver's bug-check code for a broken runtime invariant.
inline constexpr uint32_t kTavsenRuntimeBugCheck = 0xBAD0400;

}  // namespace tavsen
