#include "platform/rpc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/base/text.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/wire.h"

namespace platform::rpc {

namespace {

struct Registration {
  InterfaceId id;
  Dispatcher dispatcher;
  BindCheck check;
};

struct Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

}  // namespace

class Server::Impl {
 public:
  std::wstring endpoint;
  bool everyone = false;
  std::mutex mutex;
  std::vector<std::shared_ptr<const Registration>> interfaces;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread acceptor;
  std::vector<std::unique_ptr<Connection>> connections;
  bool listening = false;

  void AcceptLoop();
  void Serve(Connection* connection);
  void ServeFrames(Connection* connection);
  // The endpoint map's entry of this server: its pid, endpoint and interfaces.
  // Called with the mutex held, once the server listens.
  // Readers see the old or the new entry whole (written aside, then renamed).
  void WriteInfoLocked() const {
    const auto path = wire::EndpointInfoPath(endpoint);
    auto aside = path;
    aside += ".new";
    {
      std::ofstream info(aside, std::ios::trunc);
      info << "pid=" << ::getpid() << "\n";
      info << "endpoint=" << WideToUtf8(endpoint) << "\n";
      for (const auto& r : interfaces) {
        info << "interface=" << FormatGuidA(r->id.uuid) << " " << r->id.major << "."
             << r->id.minor << "\n";
      }
    }
    std::error_code ec;
    std::filesystem::rename(aside, path, ec);
  }
  std::shared_ptr<const Registration> Find(const InterfaceId& id) {
    std::lock_guard lock(mutex);
    for (const auto& r : interfaces) {
      if (r->id == id) return r;
    }
    return nullptr;
  }
};

Server::Server(std::wstring endpoint, bool everyone_may_connect) : impl_(std::make_unique<Impl>()) {
  impl_->endpoint = std::move(endpoint);
  impl_->everyone = everyone_may_connect;
}

Server::~Server() {
  Stop();
}

RPC_STATUS Server::RegisterInterface(const InterfaceId& interface_id, Dispatcher dispatcher,
                                     BindCheck check) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& r : impl_->interfaces) {
    if (r->id == interface_id) return RPC_S_ALREADY_LISTENING;
  }
  impl_->interfaces.push_back(std::make_shared<const Registration>(
      Registration{interface_id, std::move(dispatcher), std::move(check)}));
  if (impl_->listening) impl_->WriteInfoLocked();
  return RPC_S_OK;
}

RPC_STATUS Server::UnregisterInterface(const InterfaceId& interface_id) {
  std::lock_guard lock(impl_->mutex);
  auto& list = impl_->interfaces;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->id == interface_id) {
      list.erase(it);
      if (impl_->listening) impl_->WriteInfoLocked();
      return RPC_S_OK;
    }
  }
  return RPC_S_UNKNOWN_IF;
}

RPC_STATUS Server::Listen() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->listening) return RPC_S_ALREADY_LISTENING;
  }
  if (!wire::ValidEndpointName(impl_->endpoint)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::filesystem::path path = wire::EndpointPath(impl_->endpoint);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0755);
  int probe = -1;
  if (wire::Connect(impl_->endpoint, &probe) == RPC_S_OK) {
    ::close(probe);
    return RPC_S_DUPLICATE_ENDPOINT;
  }
  ::unlink(path.c_str());  // left behind by a server that is gone
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_OUT_OF_RESOURCES;
  mode_t old_mask = ::umask(impl_->everyone ? 0 : 0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return err == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
  }
  ::chmod(text.c_str(), impl_->everyone ? 0666 : 0600);
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) {
    ::close(fd);
    return RPC_S_OUT_OF_RESOURCES;
  }
  impl_->listen_fd = fd;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->listening = true;
    impl_->WriteInfoLocked();
  }
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
  return RPC_S_OK;
}

void Server::Stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->listening) return;
    impl_->listening = false;
  }
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->stop_pipe[1], &byte, 1);
  impl_->acceptor.join();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : connections) {
    c->thread.join();
    ::close(c->fd);
  }
  ::close(impl_->listen_fd);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
  std::error_code ec;
  std::filesystem::remove(wire::EndpointPath(impl_->endpoint), ec);
  std::filesystem::remove(wire::EndpointInfoPath(impl_->endpoint), ec);
}

void Server::Impl::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto connection = std::make_unique<Connection>();
    connection->fd = client;
    Connection* raw = connection.get();
    std::lock_guard lock(mutex);
    // Reap the connections whose clients have gone.
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    connection->thread = std::thread([this, raw] { Serve(raw); });
    connections.push_back(std::move(connection));
  }
}

void Server::Impl::Serve(Connection* connection) {
  ServeFrames(connection);
  ::shutdown(connection->fd, SHUT_RDWR);
  connection->done = true;
}

void Server::Impl::ServeFrames(Connection* connection) {
  wire::PeerCredentials peer;
  if (!wire::GetPeerCredentials(connection->fd, &peer)) return;
  security::Identity caller{peer.uid, peer.gid, {}, peer.pid};
  security::Token token = security::TokenFromIdentity(caller);
  // A REQUEST goes to the interface of the connection's latest BIND; clients
  // bind again when they switch interfaces.
  std::shared_ptr<const Registration> bound;
  wire::Frame frame;
  while (wire::ReadFrame(connection->fd, &frame) == ERROR_SUCCESS) {
    Reader r(frame.body);
    if (frame.type == wire::kBind) {
      std::uint8_t uuid[16], object[16];
      InterfaceId id;
      if (!r.Raw(uuid, 16) || !r.U16(&id.major) || !r.U16(&id.minor) || !r.Raw(object, 16) ||
          !r.AtEnd())
        return;
      id.uuid = GuidFromBytes(uuid);
      std::shared_ptr<const Registration> registration = Find(id);
      RPC_STATUS status = RPC_S_OK;
      if (!registration) {
        status = RPC_S_UNKNOWN_IF;
      } else if (registration->check && !registration->check(caller)) {
        status = ERROR_ACCESS_DENIED;
      }
      if (status == RPC_S_OK) {
        bound = registration;
        if (wire::WriteFrame(connection->fd, wire::kBindAck, {}) != ERROR_SUCCESS) return;
      } else if (wire::WriteFrame(connection->fd, wire::kBindNak, Writer().U32(status).take()) !=
                 ERROR_SUCCESS) {
        return;
      }
    } else if (frame.type == wire::kRequest) {
      CallContext call;
      std::uint32_t call_id = 0;
      std::uint8_t flags = 0;
      if (!r.U32(&call_id) || !r.U16(&call.procedure) || !r.Raw(call.context.data(), 16) ||
          !r.U8(&flags))
        return;
      call.caller = caller;
      call.token = token;
      std::vector<std::uint8_t> in(frame.body.begin() + 23, frame.body.end());
      std::vector<std::uint8_t> out;
      RPC_STATUS status = RPC_S_UNKNOWN_IF;
      // A call on an interface unregistered since the bind is refused.
      if (bound && Find(bound->id) != bound) bound.reset();
      if (bound) {
        try {
          status = bound->dispatcher(call, in, &out);
        } catch (...) {
          status = RPC_S_CALL_FAILED;
          out.clear();
        }
      }
      if (status != RPC_S_OK) out.clear();
      Writer response;
      response.U32(call_id).U32(status).Raw(out.data(), out.size());
      if (wire::WriteFrame(connection->fd, wire::kResponse, response.data()) != ERROR_SUCCESS)
        return;
    } else if (frame.type == wire::kCancel) {
      continue;  // calls are answered in order; nothing is pending to cancel
    } else {
      return;  // a frame we do not speak ends the connection
    }
  }
}

}  // namespace platform::rpc
