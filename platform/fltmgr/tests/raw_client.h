// A port client in a forked child that speaks the frames itself: it connects
// (optionally as another account), reports the connect's HRESULT on a pipe,
// and stays connected until told to go. Only calls a child of a threaded
// process may make run in the child.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fltmgr/port_frames.h"
#include "platform/fltmgr/port_socket.h"

namespace platform::kernel {

class RawClient {
 public:
  // uid 0: the test's own account.
  RawClient(std::u16string_view port, uid_t uid = 0) {
    const std::string path = frames::SocketPathFor(port).string();
    const std::vector<uint8_t> connect = frames::Encode(frames::Connect{1, false, {}});
    int report[2];
    int go[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(go[1]);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                       ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(2);
      }
      int32_t hr = -1;
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        hr =
            errno == EACCES ? static_cast<int32_t>(0x80070005u) : static_cast<int32_t>(0x80070002u);
      } else if (::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(connect.size())) {
        uint8_t ack[16];
        if (::recv(fd, ack, sizeof ack, 0) == 9) std::memcpy(&hr, ack + 5, 4);
      }
      [[maybe_unused]] auto written = ::write(report[1], &hr, sizeof hr);
      char c;
      [[maybe_unused]] auto n = ::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    report_ = report[0];
    go_ = go[1];
  }
  ~RawClient() {
    Leave();
    ::close(report_);
  }
  // The connect's HRESULT as the client got it; nothing when it never came.
  std::optional<int32_t> Connected() {
    pollfd p{report_, POLLIN, 0};
    int32_t hr = 0;
    if (::poll(&p, 1, 20'000) != 1 || ::read(report_, &hr, sizeof hr) != sizeof hr) {
      return std::nullopt;
    }
    return hr;
  }
  // The client exits (and is reaped).
  void Leave() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int go_ = -1;
};

}  // namespace platform::kernel
