// The scripted bridge service of peers/ftbridge on a port of the system's
// choosing, and what it recorded of each request.
#pragma once

#include <arpa/inet.h>
#include <cpprest/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/etw/tests/child_process.h"

namespace QVFT::testing {

class FakeBridge {
 public:
  // `runner`: words put in front of the command (another account's runner);
  // `quiet`: the bridge records nothing (for scripts too long to read back).
  explicit FakeBridge(const std::string& script, std::vector<std::string> runner = {},
                      bool quiet = false) {
    static int count = 0;
    script_ = std::filesystem::temp_directory_path() /
              ("ftbridge_script_" + std::to_string(::getpid()) + "_" + std::to_string(++count));
    std::ofstream(script_) << script;
    std::filesystem::permissions(script_, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::others_read |
                                              std::filesystem::perms::group_read);
    // Another account may not reach into the source tree (a home folder of
    // mode 0700): it runs a copy of the peer beside the script.
    peer_ = script_.string() + "_peer.py";
    std::filesystem::copy_file(FTBRIDGE_PEER, peer_,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(peer_, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::others_read |
                                            std::filesystem::perms::group_read);
    std::vector<std::string> args = std::move(runner);
    for (const std::string word : {"/usr/bin/env", "python3"}) args.push_back(word);
    args.push_back(peer_.string());
    args.push_back(script_.string());
    if (quiet) args.push_back("--quiet");
    child_ = std::make_unique<platform::etw::testing::ChildProcess>(args);
    const auto line = child_->ReadLine(std::chrono::seconds(30));
    if (line && line->starts_with("port ")) {
      port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
    }
  }
  ~FakeBridge() {
    child_.reset();
    std::filesystem::remove(script_);
    std::filesystem::remove(peer_);
  }
  std::uint16_t port() const { return port_; }
  // The next request the bridge received, or null after the time-out.
  web::json::value Next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto line = child_->ReadLine(timeout);
    return line ? web::json::value::parse(*line) : web::json::value::null();
  }

 private:
  std::filesystem::path script_;
  std::filesystem::path peer_;
  std::unique_ptr<platform::etw::testing::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// Script steps: a receiver of a service version, a connect answer, a
// ConnectAsync answer and a chunk answer.
inline std::string Receiver(int version) {
  return R"({"body": "<qvftbridge-CreateReceiverResponse><receiverId>R</receiverId><res>0</res><nVersion>)" +
         std::to_string(version) + R"(</nVersion></qvftbridge-CreateReceiverResponse>"})";
}
inline const std::string kConnected =
    R"({"body": "<qvftbridge-ConnectResponse><res>0</res><remoteLocation>ksc:13000</remoteLocation></qvftbridge-ConnectResponse>"})";
inline std::string Async(int res) {
  return R"({"body": "<qvftbridge-ConnectAsyncResponse><res>)" + std::to_string(res) +
         R"(</res><remoteLocation>far</remoteLocation></qvftbridge-ConnectAsyncResponse>"})";
}
inline std::string Chunk(int res, const char* base64) {
  return R"({"body": "<qvftbridge-GetNextFileChunkResponse><chunk><buff>)" + std::string(base64) +
         R"(</buff></chunk><res>)" + std::to_string(res) +
         R"(</res></qvftbridge-GetNextFileChunkResponse>"})";
}
inline std::string Script(const std::vector<std::string>& steps) {
  std::string text = "[";
  for (const auto& step : steps) text += (text.size() > 1 ? "," : "") + step;
  return text + "]";
}

// A loopback port nobody listens on.
inline std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace QVFT::testing
