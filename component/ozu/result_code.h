// Framework result codes: 32-bit values where the top bit marks failure, their
// fixed texts and the mapping of Win32 errors and HRESULTs onto them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/win_types.h"

namespace ozu {

using result_t = std::uint32_t;

namespace result {
inline constexpr result_t kOk = 0x00000000;
inline constexpr result_t kFalse = 0x00000001;
inline constexpr result_t kInterfaceNotSupported = 0x80000001;
inline constexpr result_t kUnexpected = 0x80000040;
inline constexpr result_t kOutOfMemory = 0x80000041;
inline constexpr result_t kNotSupported = 0x80000042;
inline constexpr result_t kNotImplemented = 0x80000043;
inline constexpr result_t kBufferTooSmall = 0x80000044;
inline constexpr result_t kAccessDenied = 0x80000045;
inline constexpr result_t kInvalidArgument = 0x80000046;
inline constexpr result_t kNotMatched = 0x8000004A;
inline constexpr result_t kUnspecified = 0x8000004B;
inline constexpr result_t kNotFound = 0x8000004C;
inline constexpr result_t kFound = 0x8000004D;
inline constexpr result_t kMediaError = 0x80000059;
inline constexpr result_t kInvalidSize = 0x8000005C;
inline constexpr result_t kInvalidType = 0x8000005D;
inline constexpr result_t kInvalidIndex = 0x8000005E;
inline constexpr result_t kOutOfSpace = 0x80000062;
inline constexpr result_t kNotReady = 0x80000063;
inline constexpr result_t kAlreadyDone = 0x80000067;
inline constexpr result_t kInvalidState = 0x8000006A;
inline constexpr result_t kNotInitialized = 0x8000006B;
inline constexpr result_t kInsufficientResources = 0x8000006C;
inline constexpr result_t kUnknownException = 0x80000072;
inline constexpr result_t kNumericalOverflow = 0x80000077;
inline constexpr result_t kOperationCancelled = 0x80000051;
inline constexpr result_t kOperationTimeout = 0x80000221;
inline constexpr result_t kSyntaxError = 0x80000310;
inline constexpr result_t kPlatformUnspecified = 0x80010100;
inline constexpr result_t kInvalidHandle = 0x80010101;
inline constexpr result_t kFileNotFound = 0x80010102;
inline constexpr result_t kPathNotFound = 0x80010103;
inline constexpr result_t kSharingViolation = 0x80010104;
inline constexpr result_t kAlreadyExists = 0x80010105;
inline constexpr result_t kSymbolNotFound = 0x80010107;
inline constexpr result_t kInvalidPathName = 0x80010109;
inline constexpr result_t kModuleNotFound = 0x80010112;
}  // namespace result

// Callers take the code as a signed value: negative is failure.
constexpr bool Failed(result_t code) {
  return static_cast<std::int32_t>(code) < 0;
}
constexpr bool Succeeded(result_t code) {
  return !Failed(code);
}

// A static text and its length; never allocated.
struct ResultCodeText {
  const char* text;
  std::size_t length;
  std::string_view view() const { return {text, length}; }
};

ResultCodeText GetResultCodeText(result_t code);

result_t ResultCodeFromWin32Error(DWORD error);
result_t ResultCodeFromHresult(HRESULT hr);
// Of the calling thread's last Win32 error.
result_t ResultCodeFromLastError();

}  // namespace ozu
