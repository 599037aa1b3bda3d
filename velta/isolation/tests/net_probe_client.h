// For the tests of isolation: listeners on loopback addresses and the
// connects of another program of the machine (the velta-net-probe program,
// NET_PROBE_PATH), which goes through the Winsock substitute.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/etw/tests/child_process.h"

namespace VELTA::isolation_testing {

// A POSIX listener on a loopback address, the far end of a connect;
// `target` is its "address:port".
struct Listener {
  explicit Listener(const char* address) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0) << address;
    EXPECT_EQ(::listen(fd, 64), 0);
    socklen_t length = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    target = std::string(address) + ":" + std::to_string(ntohs(in.sin_port));
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd = -1;
  std::string target;
};

// What the connects of another program give, one result per target: "0"
// or the WSA error ("10013" for a connect the filters block).
inline std::vector<std::string> ConnectFromAnotherProgram(const std::string& probe,
                                                          const std::vector<std::string>& targets) {
  std::vector<std::string> args = {probe};
  args.insert(args.end(), targets.begin(), targets.end());
  platform::etw::testing::ChildProcess child(args);
  std::vector<std::string> results;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto line = child.ReadLine();
    results.push_back(line ? *line : "none");
  }
  child.Wait();
  return results;
}

}  // namespace VELTA::isolation_testing
