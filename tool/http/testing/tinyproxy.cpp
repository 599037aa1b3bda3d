#include "tool/http/testing/tinyproxy.h"

#include <fstream>

#include "platform/base/testing/child_process.h"
#include "platform/base/testing/loopback_port.h"
#include "platform/base/testing/wait.h"

namespace http::testing {

Tinyproxy::Tinyproxy(const std::filesystem::path& folder, const std::string& user,
                     const std::string& password)
    : log_(folder / "tinyproxy.log") {
  std::filesystem::create_directories(folder);
  // A port chosen free may be taken before tinyproxy binds it: then it ends
  // at once and another port is tried.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    const std::uint16_t port = platform::testing::FreeLoopbackPort();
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
    bool ended = false;
    const bool up = platform::testing::WaitUntil([&] {
      ended = process->Ended();
      return ended || platform::testing::AcceptsOnLoopback(port);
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
