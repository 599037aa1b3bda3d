// The other process of the handle duplication tests: serves its handle inbox,
// says "ready", then answers one line per command read from standard input:
//   pid <value>     the id of the process behind handle <value>, or "0 <error>"
//   access <value>  the access of the descriptor object behind it, or "none"
//   close <value>   1 when the handle was closed, else 0
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/base/error.h"
#include "platform/base/handle.h"

int main() {
  if (platform::StartHandleInbox() != 0) return 2;
  std::cout << "ready" << std::endl;
  std::string command;
  unsigned long long value = 0;
  while (std::cin >> command >> value) {
    HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    if (command == "pid") {
      const DWORD pid = platform::GetProcessId(handle);
      if (pid != 0)
        std::cout << pid << std::endl;
      else
        std::cout << "0 " << platform::GetLastError() << std::endl;
    } else if (command == "access") {
      auto object = platform::ReferenceHandleAs<platform::DescriptorObject>(handle);
      if (object)
        std::cout << object->access() << std::endl;
      else
        std::cout << "none" << std::endl;
    } else if (command == "close") {
      std::cout << (platform::CloseHandle(handle) ? 1 : 0) << std::endl;
    } else {
      std::cout << "?" << std::endl;
    }
  }
  platform::StopHandleInbox();
  return 0;
}
