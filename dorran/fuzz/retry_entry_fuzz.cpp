// A retry entry is read back at start from the Tasks folder, where a crash or
// a full disk may have left it damaged: any file must be read whole into the
// task state change it holds or refused as damaged, never read past its end.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "dorran/orsaserveragent.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool root = (platform::testing::UseProcessHostRoot("dorran-retry-fuzz-"), true);
  (void)root;
  const std::wstring path = L"C:\\entry.task.report";
  if (platform::fs::WriteFileBytes(path, data, size) != ERROR_SUCCESS) return 0;
  try {
    (void)VELTA::OrsaGateAgent::ReadRetryEntry(path);
  } catch (const std::exception&) {
    // Damaged: set aside by the list reader.
  }
  return 0;
}
