#include "platform/base/testing/other_account_clients.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform::testing {

int RunAsAccount(uid_t account, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (account != 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(account, account, account) != 0 ||
         ::setresuid(account, account, account) != 0))
      ::_exit(255);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

int OpenErrorAsOtherAccount(const std::filesystem::path& path) {
  return RunAsAccount(kOtherAccount, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    return fd >= 0 ? 0 : errno;
  });
}

OtherAccountPlan::OtherAccountPlan(const std::filesystem::path& socket, int socket_type, int count)
    : type(socket_type), connections(count) {
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
}

OtherAccountClients::OtherAccountClients(OtherAccountPlan plan)
    : plan_(std::move(plan)),
      fds_(plan_.connections, -1),
      polls_(plan_.connections),
      zeros_(256 * 1024) {
  if (::pipe(report_) != 0 || ::pipe(hold_) != 0) return;
  child_ = ::fork();
  if (child_ == 0) Run();
  ::close(report_[1]);
  ::close(hold_[0]);
}

OtherAccountClients::~OtherAccountClients() {
  ::close(hold_[1]);  // ends the child
  if (child_ > 0) ::waitpid(child_, nullptr, 0);
  ::close(report_[0]);
}

int OtherAccountClients::Next() {
  pollfd p{report_[0], POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1) return -1;
  int value = -1;
  return ::read(report_[0], &value, sizeof value) == sizeof value ? value : -1;
}

void OtherAccountClients::Report(int value) {
  if (::write(report_[1], &value, sizeof value) != sizeof value) ::_exit(3);
}

// Only system calls from here: the child of a threaded process.
void OtherAccountClients::Run() {
  using namespace std::chrono_literals;
  // Nothing but its own two pipes: a descriptor of the test held here (the
  // hold pipe of another plan's child) would outlive the test's close of it.
  const int keep[2] = {std::min(report_[1], hold_[0]), std::max(report_[1], hold_[0])};
  ::close_range(3, static_cast<unsigned>(keep[0]) - 1, 0);
  ::close_range(static_cast<unsigned>(keep[0]) + 1, static_cast<unsigned>(keep[1]) - 1, 0);
  ::close_range(static_cast<unsigned>(keep[1]) + 1, ~0u, 0);
  const rlim_t files = static_cast<rlim_t>(plan_.connections) + 64;
  const rlimit limit{files, files};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
      ::setresgid(kOtherAccount, kOtherAccount, kOtherAccount) != 0 ||
      ::setresuid(kOtherAccount, kOtherAccount, kOtherAccount) != 0)
    ::_exit(2);
  int connected = 0;
  for (int i = 0; i < plan_.connections; ++i) {
    const int fd = ::socket(AF_UNIX, plan_.type, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&plan_.address), sizeof plan_.address) !=
        0) {
      ::close(fd);
      break;
    }
    fds_[i] = fd;
    ++connected;
    if (!plan_.prefix.empty())
      (void)::send(fd, plan_.prefix.data(), plan_.prefix.size(), MSG_NOSIGNAL);
  }
  // As much as the sockets take, in rounds, while the server reads.
  for (int round = 0; plan_.fill && round < 64; ++round) {
    bool moved = false;
    for (int i = 0; i < connected; ++i) {
      if (::send(fds_[i], zeros_.data(), zeros_.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
        moved = true;
    }
    if (!moved) {
      pollfd p{hold_[0], POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }
  Report(connected);
  int closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    for (int i = 0; i < connected; ++i) polls_[i] = {fds_[i], POLLRDHUP, 0};
    ::poll(polls_.data(), static_cast<nfds_t>(connected), 0);
    closed = 0;
    for (int i = 0; i < connected; ++i) {
      if (polls_[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) ++closed;
    }
    if (closed >= plan_.expect_closed || std::chrono::steady_clock::now() > deadline) break;
    pollfd p{hold_[0], POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  Report(closed);
  char byte;
  (void)::read(hold_[0], &byte, 1);  // until the test ends it
  ::_exit(0);
}

}  // namespace platform::testing
