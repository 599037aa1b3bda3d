#include "tool/http/testing/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/wait.h"

namespace http::testing {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A child that ended on its own: its port was not to be had.
bool Ended(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::uint16_t FreeLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(s);
  return port;
}

bool Accepts(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in address = Loopback(port);
  const bool connected =
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

Tinyproxy::Tinyproxy(const std::filesystem::path& folder, const std::string& user,
                     const std::string& password)
    : log_(folder / "tinyproxy.log") {
  std::filesystem::create_directories(folder);
  // A port chosen free may be taken before tinyproxy binds it: then it ends
  // at once and another port is tried.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const std::uint16_t port = FreeLoopbackPort();
    if (port == 0) continue;
    const auto configuration = folder / "tinyproxy.conf";
    {
      std::ofstream out(configuration, std::ios::trunc);
      out << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
          << "Allow 127.0.0.1\nLogLevel Connect\nLogFile \"" << log_.string() << "\"\n";
      if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
    }
    auto process = std::make_unique<platform::testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", configuration.string()}, true);
    if (process->pid() < 0) return;
    const int pid = process->pid();
    bool ended = false;
    const bool up = platform::testing::WaitUntil([&] {
      if (Ended(pid)) ended = true;
      return ended || Accepts(port);
    });
    if (up && !ended) {
      port_ = port;
      process_ = std::move(process);
    }
  }
}

Tinyproxy::~Tinyproxy() {
  if (process_) {
    process_->Kill();
    process_->Stop();
  }
}

std::string Tinyproxy::uri() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::size_t Tinyproxy::LogCount(const std::string& text) const {
  std::ifstream in(log_);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

}  // namespace http::testing
