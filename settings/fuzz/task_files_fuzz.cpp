// Task settings and result files are read back from the task store on disk:
// any file must be refused with an exception or loaded into a holder. The
// first byte picks the task type the settings loader expects (a few codes on
// either side of the known ones included); the rest is the file, which also
// goes to the result loader that picks its type from the text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "settings/tasks/task_files.h"
#include "settings/tasks/task_type.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::testing::ScopedHostRoot root;
  static const std::wstring path = [] {
    platform::fs::CreateDirectories(L"C:\\Tasks");
    return std::wstring(L"C:\\Tasks\\fuzz.xml");
  }();
  if (size == 0) return 0;
  const std::uint32_t type = VELTA::BL::TaskType::RemoveFile - 1 + data[0] % 0x12;
  if (platform::fs::WriteFileBytes(path, data + 1, size - 1) != ERROR_SUCCESS) return 0;
  try {
    VELTA::BL::detail::LoadTaskSettings(path, type);
  } catch (const std::exception&) {
  }
  try {
    VELTA::BL::detail::LoadTaskResult(path);
  } catch (const std::exception&) {
  }
  try {
    VELTA::BL::detail::LoadTaskResultFast(path, type);
  } catch (const std::exception&) {
  }
  return 0;
}
