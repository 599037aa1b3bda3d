// The host's control socket: a Unix stream socket only the host's own user
// may use (its folder 0700, the socket 0600, and each peer's uid from
// SO_PEERCRED checked before anything is read). Each line is one JSON
// request of PluginHost and gets one line back. A line longer than the limit
// or a text that is no document is refused and ends the connection or the
// request; a request "host"/"unload" is answered and then ends the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "platform/mgmtsdk/host/json_document.h"
#include "platform/mgmtsdk/host/plugin_host.h"

namespace nodrel::host {

class ControlServer {
 public:
  static constexpr std::size_t kMaxLine = 8u << 20;
  static constexpr std::size_t kMaxConnections = 16;

  // Listens on the socket; throws std::runtime_error when it cannot.
  ControlServer(std::filesystem::path path, PluginHost& host);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Serves until stop_fd becomes readable or an unload was answered; then
  // closes every connection and joins its thread.
  void Run(int stop_fd);
  bool unloaded() const { return unloaded_; }
  // The answer of one request line (also for in-process use).
  Json Answer(std::string_view line);

 private:
  void Serve(int fd);

  std::filesystem::path path_;
  PluginHost& host_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> unloaded_{false};
  std::mutex mutex_;
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Reap(bool all);
  std::list<Connection> connections_;
};

}  // namespace nodrel::host
