// velta-pac URL HOST: runs the proxy auto-configuration script read from
// standard input and prints FindProxyForURL(URL, HOST) on standard output.
// Exit status: 0 answered; 2 the script failed (the reason on standard
// error); 3 wrong use. The caller bounds its time and ends it; the program
// also bounds its own processor time, in case its caller is gone.
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "platform/net/pac/pac_engine.h"

namespace {

constexpr rlim_t kCpuSeconds = 10;
constexpr std::size_t kMaxArgument = 8192;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]).size() > kMaxArgument ||
      std::string(argv[2]).size() > kMaxArgument) {
    std::fprintf(stderr, "usage: velta-pac URL HOST < script\n");
    return 3;
  }
  const rlimit cpu{kCpuSeconds, kCpuSeconds + 1};
  setrlimit(RLIMIT_CPU, &cpu);

  const platform::net::pac::Limits limits;
  std::string script;
  char buffer[16384];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    if (script.size() + got > limits.max_script_bytes) {
      std::fprintf(stderr, "velta-pac: the script is longer than %zu bytes\n", limits.max_script_bytes);
      return 2;
    }
    script.append(buffer, got);
  }
  const platform::net::pac::Result result =
      platform::net::pac::Evaluate(script, argv[1], argv[2], limits);
  if (result.status != platform::net::pac::Result::Status::kAnswer) {
    std::fprintf(stderr, "velta-pac: %s%s%s\n", platform::net::pac::StatusText(result.status),
                 result.error.empty() ? "" : ": ", result.error.c_str());
    return 2;
  }
  std::fwrite(result.answer.data(), 1, result.answer.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 2;
}
