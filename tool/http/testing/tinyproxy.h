// Test support: tinyproxy on a loopback port with a configuration written for
// the test, optionally demanding Basic credentials, its log in a file of its
// own folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::testing {
class ChildProcess;
}

namespace http::testing {

class Tinyproxy {
 public:
  // Started and accepting connections once made; port() is 0 when it could
  // not be started. Empty `user`: no credentials demanded.
  Tinyproxy(const std::filesystem::path& folder, const std::string& user = {},
            const std::string& password = {});
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string uri() const;
  // How many lines of its log hold the text.
  std::size_t LogCount(const std::string& text) const;
  // How many requests it was sent (a CONNECT counts as one).
  std::size_t Requests() const { return LogCount("Request (file descriptor"); }

 private:
  std::filesystem::path log_;
  std::uint16_t port_ = 0;
  std::unique_ptr<platform::testing::ChildProcess> process_;
};

}  // namespace http::testing
