// The kernel host's control socket, <root>/run/kernel/control: a
// SOCK_SEQPACKET socket only the host's own user may use (the folder is 0700,
// the socket 0600, and each peer's uid from SO_PEERCRED is checked). Each
// packet is one request, its fields UTF-8 and separated by tabs; each answer is
// one packet, "ok" or "error" then tab-separated fields. A peer is checked
// when it connects, before anything is read from it; one that does not take
// its answers is disconnected:
//   start-process <parent pid> <image NT path> <command line> [name=value...]
//       optional: dir=<current directory> env=<NAME=value> (repeatable)
//       session=N creator=<pid> uid=N (token of that host user) wow64=0|1
//       -> ok status=0x.. pid=N tid=N terminated=0|1 exit=0x..
//   exit-process <pid> <exit status>        -> ok status=0x..
//   query-process <pid>                      -> ok status=0x.. create-time=N cookie=N
//       (status 0xC000000B and nothing else for a process that is not running)
//   set-critical <pid> 0|1                   -> ok  (break-on-termination)
//   create-thread <pid> [<creator pid>]      -> ok status=0x.. tid=N
//   exit-thread <tid>                        -> ok status=0x..
//   load-image <pid> <image NT path> <base> <size>  (pid 0: a driver) -> ok status=0x..
//   write-file <pid> <path> <text>, write-file-hex <pid> <path> <hex data>
//                                            -> ok status=0x.. blocked=0|1
//       (opens or creates the file for writing as that process, writes the
//       text at offset 0 and closes it, the filters seeing each step)
//   rename-file <pid> <path> <new name>, delete-file <pid> <path>,
//   set-file-times <pid> <path> <last write FILETIME>,
//   map-file <pid> <path> <page protection>  -> ok status=0x.. blocked=0|1
//   create-key <pid> <key>, delete-key <pid> <key>, rename-key <pid> <key> <new name>,
//   delete-value <pid> <key> <name>, set-value <pid> <key> <name> <type> <hex data>
//       -> ok status=0x.. blocked=0|1 disposition=N
//   add-logon <logon type> <user>            -> ok luid=<high>:<low>
//   end-logon <high>:<low>                   -> ok ended=0|1
//   fail-routine <name> <status> (0 lifts it), routine-available <name> 0|1,
//   fail-next-name-query                     -> ok
//   shutdown (IRP_MJ_SHUTDOWN to the devices registered for it, the newest first)
//       -> ok delivered=<status>/<completed 0|1>,...
//   counts [<pool tag>]  -> ok references=N handles=N file-names=N objects=N [pool=N]
//       (objects: the kernel objects the machine holds, test::HeldObjects)
//   port-connections <port name>  -> ok connections=N  (the server port's
//       connections held open; "error" when no such port is open)
//   set-version <major> <minor> <build> [<service pack> <CSD text>]
//       (the kernel's own version, as the driver reads it) -> ok
//   unload                                   -> ok, then the host stops
// Numbers are decimal or 0x-prefixed hex.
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
