// Shortcut files are outside input: any bytes either read as a shortcut or
// are refused, never read past their end.
#include <cstddef>
#include <cstdint>

#include "platform/shell/shell_link_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::shell::ShellLinkData link;
  if (platform::shell::ReadShellLink(data, size, &link) == 0 && link.id_list_path)
    (void)link.id_list_path->size();
  return 0;
}
