/*
 * Accepts connections on the thread that calls Run and answers each on a thread of its own,
 * turning request lines into PluginHost calls. Run polls the listening socket, the wake pipe and
 * the caller's stop descriptor, and hands each accepted peer to Serve, which cuts the byte stream
 * into lines and passes them to Answer. An unload request sets unloaded_, and Serve then writes to
 * the wake pipe so that Run leaves its loop. Reap joins the threads and closes their descriptors
 * under mutex_.
 */
#include "platform/mgmtsdk/host/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/base/file_mode.h"

namespace nodrel::host {
namespace {

// A failed credential lookup counts as a foreign peer, and uid 0 is refused too unless the host
// itself runs as it.
bool PeerIsOwner(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::geteuid();
}

// send may take only part of the text, so it repeats from the first unsent byte. MSG_NOSIGNAL
// turns a vanished peer into a false result instead of a SIGPIPE.
bool SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Json Refusal(const std::string& reason) {
  return Json::Object(
      {{"id", Json()}, {"ok", Json::Bool(false)}, {"refused", Json::String(reason)}});
}

}  // namespace

ControlServer::ControlServer(std::filesystem::path path, PluginHost& host)
    : path_(std::move(path)), host_(host) {
  const std::string text = path_.string();
  // The >= keeps a byte for the terminating NUL: with Linux's 108-byte sun_path the longest path
  // is 107 bytes.
  if (text.size() >= sizeof(sockaddr_un::sun_path))
    throw std::runtime_error("control path too long");
  std::error_code ignored;
  std::filesystem::create_directories(path_.parent_path().parent_path(), ignored);
  if (!platform::CreateDirectoryWithMode(path_.parent_path(), 0700)) {
    throw std::runtime_error("cannot make " + path_.parent_path().string() + ": " +
                             std::strerror(errno));
  }
  ::unlink(text.c_str());
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Owner-only from the start, never briefly open to others.
  const bool bound = listen_ >= 0 && platform::BindUnixSocket(listen_, path_, 0600);
  if (!bound || ::listen(listen_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    // Saved first because close may change errno. A constructor that throws runs no destructor, so
    // the socket is closed here.
    const int error = errno;
    if (listen_ >= 0) ::close(listen_);
    throw std::runtime_error("cannot listen on " + text + ": " + std::strerror(error));
  }
}

ControlServer::~ControlServer() {
  Reap(true);
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

Json ControlServer::Answer(std::string_view line) {
  std::string error;
  const auto request = ParseDocument(line, DocumentLimits{}, &error);
  if (!request) return Refusal("not a document: " + error);
  Json answer = host_.Execute(*request);
  const Json* object = request->kind() == Json::Kind::kObject ? request->Find("object") : nullptr;
  const Json* op = request->kind() == Json::Kind::kObject ? request->Find("op") : nullptr;
  if (object != nullptr && op != nullptr && object->kind() == Json::Kind::kString &&
      op->kind() == Json::Kind::kString && object->string() == "host" && op->string() == "unload") {
    // Only Serve wakes Run, so an in-process Answer sets this flag without ending a Run that is
    // polling.
    unloaded_ = true;
  }
  return answer;
}

void ControlServer::Serve(int fd) {
  std::string buffer;
  char chunk[64 * 1024];
  for (;;) {
    std::size_t end = buffer.find('\n');
    // One recv can bring several lines or part of one; two full lines and a fragment give two
    // answers, and the fragment waits for more bytes.
    while (end != std::string::npos) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!line.empty() && line != "\r") {
        if (!SendAll(fd, WriteDocument(Answer(line)) + "\n")) return;
        if (unloaded_) {
          const char wake = 1;
          [[maybe_unused]] const ssize_t n = ::write(wake_[1], &wake, 1);
          return;
        }
      }
      end = buffer.find('\n');
    }
    // Only an unfinished line is left here, so the buffer holds at most 8388608 + 65536 bytes.
    if (buffer.size() > kMaxLine) {
      SendAll(fd, WriteDocument(Refusal("line too long")) + "\n");
      return;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void ControlServer::Reap(bool all) {
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all && !it->done) ::shutdown(it->fd, SHUT_RDWR);
    if (all || it->done) {
      // Joined before the close, so the thread never uses a descriptor number that has been given
      // out again.
      if (it->thread.joinable()) it->thread.join();
      ::close(it->fd);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void ControlServer::Run(int stop_fd) {
  for (;;) {
    pollfd fds[3] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, stop_fd >= 0 ? 3 : 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0 || (stop_fd >= 0 && fds[2].revents != 0)) break;
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The peer is checked before anything of it is read.
    if (!PeerIsOwner(fd)) {
      ::close(fd);
      continue;
    }
    // Frees finished slots before the count below, and runs before the lock because Reap takes the
    // same non-recursive mutex.
    Reap(false);
    std::lock_guard lock(mutex_);
    if (connections_.size() >= kMaxConnections) {
      SendAll(fd, WriteDocument(Refusal("too many connections")) + "\n");
      ::close(fd);
      continue;
    }
    // A list keeps its elements in place, which the thread's reference to its entry relies on.
    Connection& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread([this, &connection] {
      Serve(connection.fd);
      // The peer sees the end at once, also one still writing a refused line.
      ::shutdown(connection.fd, SHUT_RDWR);
      // Set last, since Reap may then join the thread and erase the entry.
      connection.done = true;
    });
  }
  // Waiters end now; the connections close once their request is answered.
  host_.records().Close();
  Reap(true);
}

}  // namespace nodrel::host
