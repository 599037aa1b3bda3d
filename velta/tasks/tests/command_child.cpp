// The program the execute-command tests start: writes the texts it is given to
// its standard output and error, prints its user id when asked, sleeps and
// exits with the code given.
//   command_child [--out TEXT] [--err TEXT] [--uid] [--pid-file PATH] [--sleep MS] [--exit N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {
void Put(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--uid") {
      Put(1, std::to_string(::getuid()));
      continue;
    }
    ++i;
    if (option == "--out") {
      Put(1, value);
    } else if (option == "--err") {
      Put(2, value);
    } else if (option == "--pid-file") {
      const std::string pid = std::to_string(::getpid());
      if (FILE* f = std::fopen(value, "w")) {
        std::fputs(pid.c_str(), f);
        std::fclose(f);
      }
    } else if (option == "--sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value)));
    } else if (option == "--exit") {
      code = std::atoi(value);
    }
  }
  return code;
}
