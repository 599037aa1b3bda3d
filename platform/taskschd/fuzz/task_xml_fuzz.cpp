// Task files are outside input: any bytes either read as a task document or
// are refused with an error, never past their end.
#include <cstddef>
#include <cstdint>

#include "platform/taskschd/task_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::taskschd::TaskDocument task;
  if (platform::taskschd::ReadTaskXml(data, size, &task) == 0) {
    for (const auto& action : task.actions) (void)action.path.size();
  }
  return 0;
}
