#include "platform/fltmgr/port_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/file_mode.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/fltmgr/port_channel.h"
#include "platform/fltmgr/port_frames.h"
#include "platform/fltmgr/port_socket.h"
#include "platform/fltmgr/port_state.h"
#include "platform/fs/path.h"
#include "platform/kernel/kernel_state.h"
#include "platform/kernel/test_control.h"
#include "platform/scm/service_store.h"

namespace platform::kernel {
namespace {

namespace f = frames;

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
  std::filesystem::path folder;  // on the host, made for this client
};

void PutLe(std::vector<uint8_t>* bytes, size_t at, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The image a Linux program runs as, for the machine: a 64-bit console PE
// whose one code section returns at once. The real program is not a PE image
// the machine could map, so the program stands in the volume under its own name.
std::vector<uint8_t> StandInImage() {
  std::vector<uint8_t> pe(0x400, 0);
  PutLe(&pe, 0, 0x5A4D, 2);         // "MZ"
  PutLe(&pe, 0x3C, 0x40, 4);        // e_lfanew
  PutLe(&pe, 0x40, 0x00004550, 4);  // "PE\0\0"
  PutLe(&pe, 0x44, 0x8664, 2);      // AMD64
  PutLe(&pe, 0x46, 1, 2);           // one section
  PutLe(&pe, 0x54, 0xF0, 2);        // SizeOfOptionalHeader
  PutLe(&pe, 0x56, 0x0022, 2);      // executable, large-address aware
  constexpr size_t kOptional = 0x58;
  PutLe(&pe, kOptional, 0x20B, 2);        // PE32+
  PutLe(&pe, kOptional + 4, 0x200, 4);    // SizeOfCode
  PutLe(&pe, kOptional + 16, 0x1000, 4);  // AddressOfEntryPoint
  PutLe(&pe, kOptional + 20, 0x1000, 4);  // BaseOfCode
  PutLe(&pe, kOptional + 24, 0x140000000ull, 8);
  PutLe(&pe, kOptional + 32, 0x1000, 4);  // SectionAlignment
  PutLe(&pe, kOptional + 36, 0x200, 4);   // FileAlignment
  PutLe(&pe, kOptional + 40, 6, 2);       // operating system 6.0
  PutLe(&pe, kOptional + 48, 6, 2);       // subsystem 6.0
  PutLe(&pe, kOptional + 56, 0x2000, 4);  // SizeOfImage
  PutLe(&pe, kOptional + 60, 0x200, 4);   // SizeOfHeaders
  PutLe(&pe, kOptional + 68, 3, 2);       // console
  PutLe(&pe, kOptional + 70, 0x8160, 2);  // high-entropy VA, dynamic base, NX, TS aware
  PutLe(&pe, kOptional + 72, 0x100000, 8);
  PutLe(&pe, kOptional + 80, 0x1000, 8);
  PutLe(&pe, kOptional + 88, 0x100000, 8);
  PutLe(&pe, kOptional + 96, 0x1000, 8);
  PutLe(&pe, kOptional + 108, 16, 4);  // NumberOfRvaAndSizes
  constexpr size_t kSection = kOptional + 0xF0;
  std::memcpy(&pe[kSection], ".text", 5);
  PutLe(&pe, kSection + 8, 1, 4);            // VirtualSize
  PutLe(&pe, kSection + 12, 0x1000, 4);      // VirtualAddress
  PutLe(&pe, kSection + 16, 0x200, 4);       // SizeOfRawData
  PutLe(&pe, kSection + 20, 0x200, 4);       // PointerToRawData
  PutLe(&pe, kSection + 36, 0x60000020, 4);  // code, execute, read
  pe[0x200] = 0xC3;                          // ret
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
  image.folder = hostPath->parent_path();
  image.ntPath = platform::ToUtf16(platform::fs::DeviceNameForDrive(L'C') + dosPath.substr(2));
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

// How long a connecting client has to send its CONNECT frame, and to take the
// connect's answer: a silent peer holds only its own thread, and only so long.
constexpr auto kConnectTime = std::chrono::seconds(5);
// A SEND's answer to a client that does not read it.
constexpr auto kAnswerTime = std::chrono::seconds(30);

pid_t OpenPidFd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

// A process of another program as the machine runs it, for as long as that
// program runs: its kernel process, the kernel threads standing for its
// threads and its stand-in image. Known by pid and start time, so a program
// that comes later under a reused pid gets a process of its own. It ends when
// the program has exited and its last connection is gone.
struct ClientProcess {
  PortServer::Impl* server = nullptr;
  pid_t pid = 0;
  uint64_t startTime = 0;
  platform::security::Identity identity{};
  std::once_flag made;
  ULONG kernelPid = 0;
  std::filesystem::path standIn;  // the stand-in image's folder on the host
  std::mutex mutex;
  std::map<uint32_t, ULONG> threads;  // caller's tid -> kernel tid

  ~ClientProcess();
  // The kernel process, made on first use; false when it cannot be.
  bool Make(uint32_t firstTid);
  // The simulated thread standing for one of its threads, made on first contact.
  PETHREAD ThreadFor(uint32_t tid);
};

struct PortServer::Impl : PortObserver {
  std::mutex mutex;
  int stopFd = ::eventfd(0, EFD_CLOEXEC);
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // the watcher: look again
  struct Listener {
    int fd;
    std::filesystem::path path;
    std::thread thread;
  };
  std::map<std::u16string, Listener> listeners;
  uint64_t nextConnection = 0;
  std::map<uint64_t, std::thread> connections;
  std::vector<uint64_t> finishedConnections;                    // to join
  std::map<uint64_t, std::weak_ptr<f::FrameChannel>> channels;  // to end when the server stops
  // Programs by pid (the newest under each pid) and the ones still running,
  // by their pidfd.
  std::map<pid_t, std::weak_ptr<ClientProcess>> byPid;
  std::map<int, std::shared_ptr<ClientProcess>> running;
  std::promise<void> watching;
  std::thread watcher{[this] { Watch(); }};

  ~Impl() override {
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopFd, &one, sizeof one);
    if (watcher.joinable()) watcher.join();
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
  }

  void PortCreated(const std::u16string& name, bool everyone) override {
    const auto path = f::SocketPathFor(name);
    std::error_code ec;
    // Every account passes through to the ports open to it; only the host's
    // owner may add, remove or replace a port's socket.
    if (!platform::CreateStateFolder(path.parent_path(), platform::kPassThroughFolderMode)) return;
    std::filesystem::remove(path, ec);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (!platform::BindUnixSocket(fd, path, everyone ? 0666 : 0600) || ::listen(fd, 64) != 0) {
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
      // Each connection on a thread of its own: a slow or silent peer holds up nobody else.
      std::lock_guard lock(mutex);
      const uint64_t id = ++nextConnection;
      connections.emplace(id, std::thread([this, fd, name, id] {
                            Serve(fd, name, id);
                            std::lock_guard done(mutex);
                            channels.erase(id);
                            finishedConnections.push_back(id);
                            Wake();
                          }));
    }
  }

  // Joins connection threads that ended and ends the processes of programs
  // that exited, until the server stops.
  void Watch() {
    // Ending a process calls into the machine: the watcher is one System
    // thread of it for its whole life, made now.
    if (Kernel::CurrentOrNull()) PsGetCurrentThread();
    watching.set_value();
    for (;;) {
      std::vector<pollfd> fds{{stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      {
        std::lock_guard lock(mutex);
        for (const auto& [pidfd, process] : running) fds.push_back({pidfd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof count);
      }
      std::vector<std::thread> ended;
      std::vector<std::shared_ptr<ClientProcess>> exited;
      {
        std::lock_guard lock(mutex);
        for (uint64_t id : finishedConnections) {
          auto it = connections.find(id);
          if (it == connections.end()) continue;
          ended.push_back(std::move(it->second));
          connections.erase(it);
        }
        finishedConnections.clear();
        for (size_t i = 2; i < fds.size(); ++i) {
          if (!fds[i].revents) continue;
          auto it = running.find(fds[i].fd);
          if (it == running.end()) continue;
          ::close(it->first);
          exited.push_back(std::move(it->second));
          running.erase(it);
        }
      }
      for (auto& t : ended) t.join();
      // A program that exited with no connection left ends here.
      exited.clear();
    }
  }

  // The program behind a connection, by pid and start time.
  std::shared_ptr<ClientProcess> ProcessOf(const ucred& peer) {
    const uint64_t startTime =
        platform::scm::detail::ProcessStartTime(static_cast<DWORD>(peer.pid));
    if (startTime == 0) return nullptr;
    // Records let go of here end outside the lock (their end takes it).
    std::shared_ptr<ClientProcess> known;
    {
      std::lock_guard lock(mutex);
      known = byPid[peer.pid].lock();
      if (known && known->startTime == startTime) return known;
    }
    const int pidfd = OpenPidFd(peer.pid);
    // Still the program that started then: the pidfd names it, not a later one.
    if (pidfd < 0 ||
        platform::scm::detail::ProcessStartTime(static_cast<DWORD>(peer.pid)) != startTime) {
      if (pidfd >= 0) ::close(pidfd);
      return nullptr;
    }
    std::lock_guard lock(mutex);
    known = byPid[peer.pid].lock();
    if (known && known->startTime == startTime) {
      ::close(pidfd);
      return known;
    }
    auto process = std::make_shared<ClientProcess>();
    process->server = this;
    process->pid = peer.pid;
    process->startTime = startTime;
    process->identity =
        platform::security::Identity{peer.uid, peer.gid, {}, static_cast<uint32_t>(peer.pid)};
    byPid[peer.pid] = process;
    running[pidfd] = process;
    Wake();
    return process;
  }

  // Whether a later program under the same pid took the stand-in's folder over.
  bool FolderTakenOver(const ClientProcess& process) {
    std::shared_ptr<ClientProcess> current;  // let go of outside the lock
    std::lock_guard lock(mutex);
    auto it = byPid.find(process.pid);
    if (it == byPid.end()) return false;
    current = it->second.lock();
    if (!current) byPid.erase(it);
    return current && current.get() != &process;
  }

  void Serve(int fd, const std::u16string& name, uint64_t id);
};

namespace {

// A connection of a program in another process to a port: the filter's
// messages go out on its socket, its replies are read by the thread that waits
// for them, and its sends run on a worker of the connection, so replies are
// read while a send's callback runs.
class ServedConnection : public PortClientSink, public f::FrameChannel {
 public:
  ServedConnection(int fd, std::shared_ptr<ClientProcess> process)
      : FrameChannel(fd), process_(std::move(process)) {}
  ~ServedConnection() override { StopWorker(); }

  void set_client(PFLT_PORT client) {
    std::lock_guard lock(mutex_);
    client_ = client;
  }

  // The client takes the first frame for the connect's answer, so a message
  // the filter sends before that answer is out (from its connect callback, or
  // from another thread as soon as the callback has handed the port over)
  // waits behind it.
  Delivery Deliver(uint64_t id, ULONG replyCapacity, const void* bytes, ULONG size,
                   const f::Deadline& deadline) override {
    uint8_t header[f::kMessageHeaderSize];
    f::WriteMessageHeader(header, id, replyCapacity, f::DeadlineOnTheWire(deadline), size);
    {
      std::lock_guard lock(mutex_);
      if (!answered_) {
        const auto* data = static_cast<const uint8_t*>(bytes);
        std::vector<uint8_t> packet(header, header + sizeof header);
        packet.insert(packet.end(), data, data + size);
        held_.push_back(std::move(packet));
        return Delivery::kDelivered;
      }
    }
    // The filter's bytes go out from its own buffer.
    const iovec parts[2] = {{header, sizeof header}, {const_cast<void*>(bytes), size}};
    switch (Send(parts, size ? 2 : 1, deadline)) {
      case SendResult::kSent:
        return Delivery::kDelivered;
      case SendResult::kTimedOut:
        return Delivery::kTimedOut;
      case SendResult::kEnded:
        break;
    }
    return Delivery::kGone;
  }
  void Disconnected() override { Shutdown(); }
  std::optional<PumpResult> AwaitReply(const std::function<bool()>& finished,
                                       const f::Deadline& deadline) override {
    return Pump(finished, deadline);
  }
  void Withdrawn(uint64_t id) override {
    // Best effort: a client whose socket is full learns it from the reply's fate.
    Send(f::Encode(f::Withdrawn{id}), f::Clock::now());
  }

  // The connect's answer, then what the filter sent meanwhile; a refused
  // connection drops those.
  bool Answer(HRESULT hr) {
    std::lock_guard lock(mutex_);
    answered_ = true;
    const f::Deadline deadline = f::Clock::now() + kConnectTime;
    bool sent = Send(f::Encode(f::ConnectAck{hr}), deadline) == SendResult::kSent;
    if (SUCCEEDED(hr)) {
      for (const auto& packet : held_) sent = sent && Send(packet, deadline) == SendResult::kSent;
    }
    held_.clear();
    return sent;
  }

  // Waits for the worker to finish the sends it took.
  void StopWorker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      work_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

 protected:
  bool Dispatch(const uint8_t* packet, size_t size) override {
    auto parsed = f::ParsePacket(packet, size);
    if (!parsed || !client_) return false;  // malformed: this connection ends, nothing else
    if (parsed->type == f::Type::kReply) {
      // Straight into the waiting send's buffer; the header is the reply's.
      if (parsed->size < 12) return false;
      uint64_t id = 0;
      uint32_t status = 0;
      std::memcpy(&id, parsed->body, 8);
      std::memcpy(&status, parsed->body + 8, 4);
      KsimPortReply(client_, id, static_cast<NTSTATUS>(status), parsed->body + 12,
                    static_cast<ULONG>(parsed->size - 12));
      return true;
    }
    auto send = f::ParseSend(*parsed);
    if (!send) return false;
    sends_.push_back(std::move(*send));
    if (!worker_.joinable()) {
      worker_ = std::thread([this] { Work(); });
    } else {
      work_.notify_one();
    }
    return true;
  }

 private:
  // Runs the client's sends in order, each in the context of its thread.
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !sends_.empty() || stopping_; });
      if (sends_.empty()) return;
      f::Send send = std::move(sends_.front());
      sends_.pop_front();
      PFLT_PORT client = client_;
      lock.unlock();
      PETHREAD thread = process_->ThreadFor(send.tid);
      std::vector<uint8_t> output(send.outputCapacity);
      ULONG returned = 0;
      NTSTATUS status = STATUS_ACCESS_DENIED;
      if (thread) {
        KsimScopedContext context(thread, UserMode);
        status = KsimPortSend(client, send.input.data(), static_cast<ULONG>(send.input.size()),
                              output.data(), send.outputCapacity, &returned);
      }
      // The returned length goes back as the filter gave it, as in
      // process: a size query's answer is larger than the buffer it came with.
      output.resize(std::min<size_t>(returned, output.size()));
      Send(f::Encode(f::SendDone{send.callId, static_cast<uint32_t>(status), returned,
                                 std::move(output)}),
           f::Clock::now() + kAnswerTime);
      lock.lock();
    }
  }

  std::shared_ptr<ClientProcess> process_;
  PFLT_PORT client_ = nullptr;
  bool answered_ = false;
  std::vector<std::vector<uint8_t>> held_;
  std::deque<f::Send> sends_;
  std::condition_variable work_;
  std::thread worker_;
  bool stopping_ = false;
};

// The CONNECT frame, read within the connect time.
std::optional<f::Connect> ReadConnect(int fd, int stopFd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const int ms = static_cast<int>(std::chrono::milliseconds(kConnectTime).count());
  if (::poll(p, 2, ms) <= 0 || p[1].revents != 0 || p[0].revents == 0) return std::nullopt;
  std::vector<uint8_t> packet;
  if (!f::ReceivePacket(fd, &packet)) return std::nullopt;
  auto parsed = f::ParsePacket(packet.data(), packet.size());
  return parsed ? f::ParseConnect(*parsed) : std::nullopt;
}

// The refusal, then the end of the connection once the peer has its answer: a
// socket closed on frames it never read would reset the peer before it reads
// the refusal. A peer that does not go is let go of after a second.
void SendRefusal(int fd, HRESULT hr) {
  const auto packet = f::Encode(f::ConnectAck{hr});
  ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  uint8_t discard[64];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 1000) == 1 && ::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

ClientProcess::~ClientProcess() {
  if (kernelPid != 0 && Kernel::CurrentOrNull()) {
    test::ExitProcess(kernelPid, STATUS_SUCCESS);
    test::ReleaseProcess(kernelPid);
  }
  if (!standIn.empty() && !server->FolderTakenOver(*this)) {
    std::error_code ec;
    std::filesystem::remove_all(standIn, ec);
  } else if (standIn.empty()) {
    server->FolderTakenOver(*this);  // forgets a pid whose programs are all gone
  }
}

bool ClientProcess::Make(uint32_t firstTid) {
  std::call_once(made, [&] {
    // The image is written before the process starts: the driver reads it then.
    const ClientImage image = ImageOfClient(pid);
    standIn = image.folder;
    test::ProcessStart start;
    // A program that cannot be named still gets its process, under a name no file has.
    start.imagePath = !image.ntPath.empty() ? image.ntPath
                                            : u"\\Device\\HarddiskVolume1\\Program Files\\client-" +
                                                  platform::ToUtf16(std::to_wstring(pid)) + u".exe";
    start.commandLine = image.commandLine;
    start.identity = identity;
    // The program asks the driver about itself by its own pid (a service
    // registers itself as trusted so): its process carries that id.
    start.processId = static_cast<ULONG>(pid);
    auto outcome = test::StartProcess(start);
    if (!NT_SUCCESS(outcome.status)) return;
    kernelPid = outcome.processId;
    std::lock_guard lock(mutex);
    threads[firstTid] = outcome.threadId;
  });
  return kernelPid != 0;
}

PETHREAD ClientProcess::ThreadFor(uint32_t tid) {
  if (!Make(tid)) return nullptr;
  ULONG kernelTid;
  {
    std::lock_guard lock(mutex);
    auto it = threads.find(tid);
    if (it == threads.end()) {
      kernelTid = test::CreateThread(kernelPid);
      if (!kernelTid) return nullptr;
      threads[tid] = kernelTid;
    } else {
      kernelTid = it->second;
    }
  }
  PETHREAD thread = nullptr;
  if (!NT_SUCCESS(PsLookupThreadByThreadId(KsimIdToHandle(kernelTid), &thread))) return nullptr;
  ObDereferenceObject(thread);  // the process holds its threads while it runs
  return thread;
}

void PortServer::Impl::Serve(int fd, const std::u16string& name, uint64_t id) {
  // The caller is known before anything is read from it or sent to it.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    ::close(fd);
    return;
  }
  const HRESULT admitted = KsimPortAdmits(
      name, platform::security::Identity{peer.uid, peer.gid, {}, static_cast<uint32_t>(peer.pid)});
  if (FAILED(admitted)) {
    SendRefusal(fd, admitted);
    ::close(fd);
    return;
  }
  const std::optional<f::Connect> connect = ReadConnect(fd, stopFd);
  std::shared_ptr<ClientProcess> process = connect ? ProcessOf(peer) : nullptr;
  PETHREAD thread = process ? process->ThreadFor(connect->tid) : nullptr;
  if (!thread) {
    ::close(fd);
    return;
  }
  auto connection = std::make_shared<ServedConnection>(fd, process);
  {
    std::lock_guard lock(mutex);
    channels[id] = connection;
  }
  PFLT_PORT client = nullptr;
  HRESULT hr;
  {
    KsimScopedContext context(thread, UserMode);
    hr = KsimPortConnect(name, connect->context.data(),
                         static_cast<USHORT>(connect->context.size()), connection, &client);
  }
  if (SUCCEEDED(hr)) connection->set_client(client);
  if (connection->Answer(hr) && SUCCEEDED(hr)) connection->RunBackground();
  connection->Shutdown();
  connection->StopWorker();
  if (client) {
    KsimScopedContext context(thread, UserMode);
    KsimPortDisconnect(client);
  }
}

PortServer::PortServer() : impl_(std::make_unique<Impl>()) {
  impl_->watching.get_future().wait();
  KsimSetPortObserver(impl_.get());
}

PortServer::~PortServer() {
  KsimSetPortObserver(nullptr);
  std::vector<std::u16string> names;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [name, listener] : impl_->listeners) names.push_back(name);
  }
  for (const auto& name : names) impl_->PortClosed(name);
  // Connections end when their clients go or the filter closes their ports;
  // the listeners are closed, so no new one comes.
  const uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->stopFd, &one, sizeof one);
  if (impl_->watcher.joinable()) impl_->watcher.join();
  std::map<uint64_t, std::thread> connections;
  std::vector<std::shared_ptr<frames::FrameChannel>> live;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
    for (auto& [id, channel] : impl_->channels) {
      if (auto open = channel.lock()) live.push_back(std::move(open));
    }
  }
  for (auto& channel : live) channel->Shutdown();
  live.clear();
  for (auto& [id, t] : connections) t.join();
  std::map<int, std::shared_ptr<ClientProcess>> running;
  {
    std::lock_guard lock(impl_->mutex);
    running.swap(impl_->running);
  }
  for (auto& [pidfd, process] : running) ::close(pidfd);
  running.clear();
  ::close(impl_->stopFd);
  ::close(impl_->wakeFd);
}

}  // namespace platform::kernel
