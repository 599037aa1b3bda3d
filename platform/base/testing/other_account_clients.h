// Test support: clients of a local socket server run by another account
// (uid 65534), as an attacker on the same host would run them. The plan is
// carried out in a child process that shares nothing with the test but the
// plan: it connects `connections` times, sends the prefix on each (and, with
// `fill`, zeros for as long as each socket takes them), reports how many
// connected and then how many of them the server closed, and holds the rest
// open until the object goes. Needs root.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace platform::testing {

inline constexpr uid_t kOtherAccount = 65534;

// The errno of opening a host file for reading as that account (0: it opened).
int OpenErrorAsOtherAccount(const std::filesystem::path& path);

// Runs `body` in a child process under `account` (uid and gid, no
// supplementary groups; 0 stays root) and gives its result (0-254), or -1
// when the child could not take the account or died. The child is a fork of
// a threaded process: the body makes system calls only, on what the caller
// prepared before.
int RunAsAccount(uid_t account, const std::function<int()>& body);

struct OtherAccountPlan {
  sockaddr_un address{};
  int type = SOCK_STREAM;
  int connections = 0;
  std::vector<std::uint8_t> prefix;
  bool fill = false;
  // The second report waits (up to ten seconds) until this many are closed.
  int expect_closed = 0;

  OtherAccountPlan(const std::filesystem::path& socket, int type, int connections);
};

class OtherAccountClients {
 public:
  explicit OtherAccountClients(OtherAccountPlan plan);
  ~OtherAccountClients();
  OtherAccountClients(const OtherAccountClients&) = delete;
  OtherAccountClients& operator=(const OtherAccountClients&) = delete;

  // The child's next report; -1 when none comes within a minute.
  int Next();

 private:
  [[noreturn]] void Run();
  void Report(int value);

  OtherAccountPlan plan_;
  std::vector<int> fds_;
  std::vector<pollfd> polls_;
  std::vector<std::uint8_t> zeros_;
  int report_[2] = {-1, -1};
  int hold_[2] = {-1, -1};
  pid_t child_ = -1;
};

}  // namespace platform::testing
