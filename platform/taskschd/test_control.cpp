/*
 * Feeds the tests: failure requests go straight to the hooks, while task files are written as
 * given into the host folder behind the store.
 */
#include <filesystem>
#include <fstream>

#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/taskschd/task_service.h"
#include "platform/taskschd/test_hooks.h"
#include "platform/taskschd/testing.h"

namespace platform::taskschd::testing {

void FailMethod(std::string_view method, HRESULT result, unsigned times) {
  detail::SetInjectedFailure(method, result, times);
}

void ClearFailures() {
  detail::ClearInjectedFailures();
}

void WriteTaskFile(std::wstring_view task_path, std::string_view bytes) {
  std::wstring path = kTaskStorePath;
  // "Name" and "\Name" end up as the same file.
  if (task_path.empty() || task_path[0] != L'\\') path += L'\\';
  path += task_path;
  const auto host = fs::ToHostPath(path);
  std::filesystem::create_directories(host.parent_path());
  // Truncation makes a second write to the same path replace the first.
  std::ofstream(host, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace platform::taskschd::testing
