// Test helper: holds a file open with read sharing only, so that no other
// open may delete it, until its standard input closes.
//   file_holder <windows path>
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/base/text.h"
#include "platform/fs/file.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace fs = platform::fs;
  DWORD error = 0;
  fs::File held = fs::File::Open(platform::Utf8ToWide(argv[1]), fs::GENERIC_READ,
                                 fs::FILE_SHARE_READ, fs::OPEN_EXISTING, 0, &error);
  if (!held) {
    std::printf("error %u\n", static_cast<unsigned>(error));
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
