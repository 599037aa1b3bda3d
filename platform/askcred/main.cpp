// askcred.exe --uuid <uuid>: the credential prompt the service starts as the
// user at the console. It serves the credential prompt interface on the
// "ncalrpc" endpoint named by the UUID until SIGTERM or SIGINT. The user's
// answer comes from the answer file (answer_file.h); the log goes to standard
// error.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/askcred/prompt_server.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"

namespace {

void LogLine(const std::string& line) {
  const std::string text = "askcred[" + std::to_string(::getpid()) + "]: " + line + "\n";
  // One write per line, so lines of several threads never interleave.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--uuid" ||
      !platform::ParseGuid(std::string_view(argv[2]))) {
    LogLine("usage: askcred.exe --uuid <uuid>");
    return 2;
  }
  const std::wstring endpoint = platform::Utf8ToWide(argv[2]);
  // The stop signals are taken from a descriptor, so every thread the RPC
  // runtime starts inherits them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int stop_fd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (stop_fd < 0) {
    LogLine(std::string("cannot take the stop signals: ") + std::strerror(errno));
    return 1;
  }

  platform::askcred::PromptServer server(LogLine);
  if (const auto status = server.Start(endpoint); status != 0) {
    LogLine("cannot serve endpoint " + std::string(argv[2]) + ": status " + std::to_string(status));
    return 1;
  }
  signalfd_siginfo info{};
  while (::read(stop_fd, &info, sizeof info) < 0 && errno == EINTR) {
  }
  LogLine("stopping on signal " + std::to_string(info.ssi_signo));
  server.Stop();
  ::close(stop_fd);
  return 0;
}
