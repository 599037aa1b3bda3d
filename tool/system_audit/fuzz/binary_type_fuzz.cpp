// The binary type reads headers of any file: any bytes must give a type from
// the header fields without reading outside the file.
#include <cstddef>
#include <cstdint>

#include "platform/base/handle.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "tool/system_audit/image_info_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::testing::UseProcessHostRoot("binary-type-fuzz-");
  namespace fs = platform::fs;
  if (fs::WriteFileBytes(L"C:\\input.bin", data, size) != ERROR_SUCCESS) return 0;
  HANDLE file = fs::CreateFileW(L"C:\\input.bin", fs::GENERIC_READ, fs::FILE_SHARE_ALL, nullptr,
                                fs::OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  std::uint32_t value = 0;
  const bool ok = system_audit::image_info_provider::get_binary_type(file, value);
  platform::CloseHandle(file);
  // Below 64 bytes nothing is read; an image's value is its characteristics
  // and at most one subsystem bit.
  if (size < 64 && (ok || value != 0)) __builtin_trap();
  const std::uint32_t high = value & 0xFFFF0000u;
  if (value != system_audit::kElfBinaryType && (high & (high - 1)) != 0) __builtin_trap();
  return 0;
}
