#include "platform/fltmgr/port_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/text.h"
#include "platform/fltmgr/port_frames.h"
#include "platform/fltmgr/port_socket.h"
#include "platform/fltmgr/port_state.h"
#include "platform/fs/path.h"
#include "platform/kernel/kernel_state.h"
#include "platform/kernel/test_control.h"

namespace platform::kernel {
namespace {

namespace f = frames;

// Messages for a client in another process go out on its socket. The client
// takes the first frame for the connect's answer, so a message the filter sends
// before that answer is out (from its connect callback, or from another thread
// as soon as the callback has handed the port over) waits behind it.
class SocketSink : public PortClientSink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  void Deliver(uint64_t id, ULONG replyCapacity, std::vector<uint8_t> bytes) override {
    auto packet = f::Encode(f::Message{id, replyCapacity, std::move(bytes)});
    std::lock_guard lock(mutex_);
    if (!answered_) {
      held_.push_back(std::move(packet));
      return;
    }
    f::SendPacket(fd_, packet);
  }
  void Disconnected() override { ::shutdown(fd_, SHUT_RDWR); }
  // The connect's answer, then what the filter sent meanwhile; a refused
  // connection drops those.
  bool Answer(HRESULT hr) {
    std::lock_guard lock(mutex_);
    answered_ = true;
    bool sent = f::SendPacket(fd_, f::Encode(f::ConnectAck{hr}));
    if (SUCCEEDED(hr)) {
      for (const auto& packet : held_) sent = sent && f::SendPacket(fd_, packet);
    }
    held_.clear();
    return sent;
  }
  bool Send(const std::vector<uint8_t>& packet) {
    std::lock_guard lock(mutex_);
    return f::SendPacket(fd_, packet);
  }

 private:
  std::mutex mutex_;
  int fd_;
  bool answered_ = false;
  std::vector<std::vector<uint8_t>> held_;
};

// Waits for the descriptor or the server's stop signal; false on stop.
bool WaitReadable(int fd, int stopFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }
}

// What the machine knows of a connecting process: its image as a file of the
// simulated volumes and its command line.
struct ClientImage {
  std::u16string ntPath;
  std::u16string commandLine;
};

void PutLe(std::vector<uint8_t>* bytes, size_t at, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The image a Linux program runs as, for the machine: a 64-bit console PE
// whose one code section returns at once. The real program is not a PE image
// the machine could map, so the program stands in the volume under its own name.
std::vector<uint8_t> StandInImage() {
  std::vector<uint8_t> pe(0x400, 0);
  PutLe(&pe, 0, 0x5A4D, 2);              // "MZ"
  PutLe(&pe, 0x3C, 0x40, 4);             // e_lfanew
  PutLe(&pe, 0x40, 0x00004550, 4);       // "PE\0\0"
  PutLe(&pe, 0x44, 0x8664, 2);           // AMD64
  PutLe(&pe, 0x46, 1, 2);                // one section
  PutLe(&pe, 0x54, 0xF0, 2);             // SizeOfOptionalHeader
  PutLe(&pe, 0x56, 0x0022, 2);           // executable, large-address aware
  constexpr size_t kOptional = 0x58;
  PutLe(&pe, kOptional, 0x20B, 2);       // PE32+
  PutLe(&pe, kOptional + 4, 0x200, 4);   // SizeOfCode
  PutLe(&pe, kOptional + 16, 0x1000, 4); // AddressOfEntryPoint
  PutLe(&pe, kOptional + 20, 0x1000, 4); // BaseOfCode
  PutLe(&pe, kOptional + 24, 0x140000000ull, 8);
  PutLe(&pe, kOptional + 32, 0x1000, 4); // SectionAlignment
  PutLe(&pe, kOptional + 36, 0x200, 4);  // FileAlignment
  PutLe(&pe, kOptional + 40, 6, 2);      // operating system 6.0
  PutLe(&pe, kOptional + 48, 6, 2);      // subsystem 6.0
  PutLe(&pe, kOptional + 56, 0x2000, 4); // SizeOfImage
  PutLe(&pe, kOptional + 60, 0x200, 4);  // SizeOfHeaders
  PutLe(&pe, kOptional + 68, 3, 2);      // console
  PutLe(&pe, kOptional + 70, 0x8160, 2); // high-entropy VA, dynamic base, NX, TS aware
  PutLe(&pe, kOptional + 72, 0x100000, 8);
  PutLe(&pe, kOptional + 80, 0x1000, 8);
  PutLe(&pe, kOptional + 88, 0x100000, 8);
  PutLe(&pe, kOptional + 96, 0x1000, 8);
  PutLe(&pe, kOptional + 108, 16, 4);    // NumberOfRvaAndSizes
  constexpr size_t kSection = kOptional + 0xF0;
  std::memcpy(&pe[kSection], ".text", 5);
  PutLe(&pe, kSection + 8, 1, 4);           // VirtualSize
  PutLe(&pe, kSection + 12, 0x1000, 4);     // VirtualAddress
  PutLe(&pe, kSection + 16, 0x200, 4);      // SizeOfRawData
  PutLe(&pe, kSection + 20, 0x200, 4);      // PointerToRawData
  PutLe(&pe, kSection + 36, 0x60000020, 4); // code, execute, read
  pe[0x200] = 0xC3;                         // ret
  return pe;
}

// The connecting process as the machine runs it: "<program>.exe" under
// "C:\Program Files\Port Clients\<pid>", made on first contact, and the
// process's own arguments. Empty when the program cannot be named.
ClientImage ImageOfClient(pid_t pid) {
  ClientImage image;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink(proc / "exe", ec);
  auto leaf = platform::TryUtf8ToWide(program.filename().string());
  if (ec || !leaf || leaf->empty()) return image;
  // The name is the client's to choose: what Windows would read as a separator,
  // a stream or a wildcard stays a plain character of the one name.
  for (wchar_t& c : *leaf) {
    if (c < 0x20 || std::wcschr(L"\\/:*?\"<>|", c) != nullptr) c = L'_';
  }
  const std::wstring folder =
      L"C:\\Program Files\\Port Clients\\" + std::to_wstring(static_cast<long>(pid));
  const std::wstring dosPath = folder + L"\\" + *leaf + L".exe";
  const auto hostPath = platform::fs::TryToHostPath(dosPath);
  if (!hostPath) return image;
  std::filesystem::create_directories(hostPath->parent_path(), ec);
  const std::vector<uint8_t> pe = StandInImage();
  const std::filesystem::path partial = hostPath->string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pe.data()), static_cast<std::streamsize>(pe.size()));
    if (ec || !out.flush()) return image;
  }
  std::filesystem::rename(partial, *hostPath, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return image;
  }
  image.ntPath =
      platform::ToUtf16(platform::fs::DeviceNameForDrive(L'C') + dosPath.substr(2));
  // The command line: the image quoted, then the process's own arguments.
  std::wstring commandLine = L"\"" + dosPath + L"\"";
  std::ifstream in(proc / "cmdline", std::ios::binary);
  const std::string arguments{std::istreambuf_iterator<char>(in), {}};
  size_t at = arguments.find('\0');
  while (at != std::string::npos && at + 1 < arguments.size()) {
    const size_t end = arguments.find('\0', at + 1);
    const auto wide = platform::TryUtf8ToWide(arguments.substr(at + 1, end - at - 1));
    if (wide) {
      const bool quote = wide->empty() || wide->find_first_of(L" \t") != std::wstring::npos;
      commandLine += quote ? L" \"" + *wide + L"\"" : L" " + *wide;
    }
    at = end;
  }
  image.commandLine = platform::ToUtf16(commandLine);
  return image;
}

}  // namespace

struct PortServer::Impl : PortObserver {
  std::mutex mutex;
  int stopFd = ::eventfd(0, EFD_CLOEXEC);
  struct Listener {
    int fd;
    std::filesystem::path path;
    std::thread thread;
  };
  std::map<std::u16string, Listener> listeners;
  std::vector<std::thread> connections;
  std::map<pid_t, ULONG> processes;                     // Linux pid -> kernel pid
  std::map<std::pair<pid_t, uint32_t>, ULONG> threads;  // (pid, tid) -> kernel tid

  void PortCreated(const std::u16string& name, bool everyone) override {
    const auto path = f::SocketPathFor(name);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::filesystem::remove(path, ec);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (fd < 0 || text.size() >= sizeof address.sun_path) {
      if (fd >= 0) ::close(fd);
      return;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(text.c_str(), everyone ? 0666 : 0600) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return;
    }
    std::lock_guard lock(mutex);
    Listener& listener = listeners[name];
    listener.fd = fd;
    listener.path = path;
    listener.thread = std::thread([this, fd, name] { Accept(fd, name); });
  }

  void PortClosed(const std::u16string& name) override {
    Listener listener;
    {
      std::lock_guard lock(mutex);
      auto it = listeners.find(name);
      if (it == listeners.end()) return;
      listener = std::move(it->second);
      listeners.erase(it);
    }
    ::shutdown(listener.fd, SHUT_RDWR);
    if (listener.thread.joinable()) listener.thread.join();
    ::close(listener.fd);
    std::error_code ec;
    std::filesystem::remove(listener.path, ec);
  }

  void Accept(int listenFd, std::u16string name) {
    while (WaitReadable(listenFd, stopFd)) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the port closed
      }
      std::lock_guard lock(mutex);
      connections.emplace_back([this, fd, name] { Serve(fd, name); });
    }
  }

  // The simulated thread standing for a caller's thread, made on first contact.
  PETHREAD ThreadFor(const ucred& peer, uint32_t tid) {
    ULONG kernelPid;
    ULONG kernelTid;
    bool known;
    {
      std::lock_guard lock(mutex);
      known = processes.count(peer.pid) != 0;
    }
    // The image is written outside the lock: other clients go on meanwhile.
    const ClientImage image = known ? ClientImage{} : ImageOfClient(peer.pid);
    {
      std::lock_guard lock(mutex);
      auto process = processes.find(peer.pid);
      if (process == processes.end()) {
        test::ProcessStart start;
        // A program that cannot be named still gets its process, under a name
        // no file has.
        start.imagePath = !image.ntPath.empty()
                              ? image.ntPath
                              : u"\\Device\\HarddiskVolume1\\Program Files\\client-" +
                                    platform::ToUtf16(std::to_wstring(peer.pid)) + u".exe";
        start.commandLine = image.commandLine;
        start.identity =
            platform::security::Identity{peer.uid, peer.gid, {}, static_cast<uint32_t>(peer.pid)};
        auto outcome = test::StartProcess(start);
        if (!NT_SUCCESS(outcome.status)) return nullptr;
        process = processes.emplace(peer.pid, outcome.processId).first;
        threads[{peer.pid, tid}] = outcome.threadId;
      }
      kernelPid = process->second;
      auto thread = threads.find({peer.pid, tid});
      if (thread == threads.end()) {
        kernelTid = test::CreateThread(kernelPid);
        if (!kernelTid) return nullptr;
        threads[{peer.pid, tid}] = kernelTid;
      } else {
        kernelTid = thread->second;
      }
    }
    PETHREAD thread = nullptr;
    if (!NT_SUCCESS(PsLookupThreadByThreadId(KsimIdToHandle(kernelTid), &thread))) return nullptr;
    ObDereferenceObject(thread);  // objects live as long as the machine
    return thread;
  }

  void Serve(int fd, const std::u16string& name) {
    ucred peer{};
    socklen_t length = sizeof peer;
    std::vector<uint8_t> packet;
    PFLT_PORT client = nullptr;
    auto sink = std::make_shared<SocketSink>(fd);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
        WaitReadable(fd, stopFd) && f::ReceivePacket(fd, &packet)) {
      auto parsed = f::ParsePacket(packet.data(), packet.size());
      auto connect = parsed ? f::ParseConnect(*parsed) : std::nullopt;
      PETHREAD thread = connect ? ThreadFor(peer, connect->tid) : nullptr;
      if (thread) {
        HRESULT hr;
        {
          KsimScopedContext context(thread, UserMode);
          hr = KsimPortConnect(name, connect->context.data(),
                               static_cast<USHORT>(connect->context.size()), sink, &client);
        }
        sink->Answer(hr);
        if (FAILED(hr)) client = nullptr;
      }
    }
    while (client && WaitReadable(fd, stopFd) && f::ReceivePacket(fd, &packet)) {
      auto parsed = f::ParsePacket(packet.data(), packet.size());
      if (!parsed) break;  // malformed: this connection ends, nothing else
      if (auto reply = f::ParseReply(*parsed)) {
        KsimPortReply(client, reply->id, static_cast<NTSTATUS>(reply->status), reply->bytes.data(),
                      static_cast<ULONG>(reply->bytes.size()));
      } else if (auto send = f::ParseSend(*parsed)) {
        PETHREAD thread = ThreadFor(peer, send->tid);
        if (!thread) break;
        std::vector<uint8_t> output(send->outputCapacity);
        ULONG returned = 0;
        NTSTATUS status;
        {
          KsimScopedContext context(thread, UserMode);
          status = KsimPortSend(client, send->input.data(), static_cast<ULONG>(send->input.size()),
                                output.data(), send->outputCapacity, &returned);
        }
        // The returned length goes back as the filter gave it, as in
        // process: a size query's answer is larger than the buffer it came with.
        output.resize(std::min<size_t>(returned, output.size()));
        sink->Send(f::Encode(
            f::SendDone{send->callId, static_cast<uint32_t>(status), returned, std::move(output)}));
      } else {
        break;
      }
    }
    if (client) {
      PETHREAD thread = ThreadFor(peer, 0);
      if (thread) {
        KsimScopedContext context(thread, UserMode);
        KsimPortDisconnect(client);
      } else {
        KsimPortDisconnect(client);
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
};

PortServer::PortServer() : impl_(std::make_unique<Impl>()) {
  KsimSetPortObserver(impl_.get());
}

PortServer::~PortServer() {
  KsimSetPortObserver(nullptr);
  const uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->stopFd, &one, sizeof one);
  std::vector<std::u16string> names;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [name, listener] : impl_->listeners) names.push_back(name);
  }
  for (const auto& name : names) impl_->PortClosed(name);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
  ::close(impl_->stopFd);
}

}  // namespace platform::kernel
