// Test helper: holds a file open with read sharing only, so that no other
// open may delete it, until its standard input closes; "exclusive" holds it
// open for reading and writing with no sharing at all.
//   file_holder <windows path> [exclusive]
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/base/text.h"
#include "platform/fs/file.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "exclusive")) return 2;
  namespace fs = platform::fs;
  const bool exclusive = argc == 3;
  DWORD error = 0;
  fs::File held = fs::File::Open(platform::Utf8ToWide(argv[1]),
                                 exclusive ? fs::GENERIC_READ | fs::GENERIC_WRITE : fs::GENERIC_READ,
                                 exclusive ? 0 : fs::FILE_SHARE_READ, fs::OPEN_EXISTING, 0, &error);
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
