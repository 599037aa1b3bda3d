// The kernel host's control socket, <root>/run/kernel/control: a
// SOCK_SEQPACKET socket only the host's own user may use (the folder is 0700,
// the socket 0600, and each peer's uid from SO_PEERCRED is checked). Each
// packet is one request, its fields UTF-8 and separated by tabs; each answer is
// one packet, "ok" or "error" then tab-separated fields:
//   start-process <parent pid> <image NT path> <command line>
//       -> ok status=0x.. pid=N terminated=0|1
//   exit-process <pid> <exit status>        -> ok status=0x..
//   write-file <pid> <path> <text>           -> ok status=0x.. blocked=0|1
//       (opens or creates the file for writing as that process, writes the
//       text at offset 0 and closes it, the filters seeing each step)
//   unload                                   -> ok, then the host stops
#pragma once

#include <filesystem>
#include <string>

namespace platform::kernel {

class ControlServer {
 public:
  // Listens on the socket; throws std::runtime_error when it cannot.
  explicit ControlServer(std::filesystem::path path);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Serves requests until stopFd becomes readable or a client asks to unload.
  void Run(int stopFd);

  // One request's answer (also for in-process use).
  static std::string Execute(const std::string& request, bool* unload);

  static std::filesystem::path DefaultPath();

 private:
  std::filesystem::path path_;
  int listen_ = -1;
};

}  // namespace platform::kernel
