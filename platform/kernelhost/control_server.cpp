#include "platform/kernelhost/control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/fltmgr/file_test_control.h"
#include "platform/kernel/test_control.h"
#include "platform/security/security_descriptor.h"

namespace platform::kernel {
namespace {

constexpr size_t kMaxRequest = 64 * 1024;

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = text.find('\t', start);
    fields.push_back(text.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool ParseNumber(const std::string& text, unsigned long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoul(text.c_str(), &end, 0);
  return errno == 0 && *end == 0 && *value <= 0xFFFFFFFFul;
}

std::string Status(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::u16string Utf16(const std::string& text) {
  return platform::ToUtf16(platform::Utf8ToWide(text));
}

bool PeerIsOwner(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::geteuid();
}

}  // namespace

std::filesystem::path ControlServer::DefaultPath() {
  return platform::HostRunDir() / "kernel" / "control";
}

ControlServer::ControlServer(std::filesystem::path path) : path_(std::move(path)) {
  std::filesystem::create_directories(path_.parent_path());
  ::chmod(path_.parent_path().c_str(), 0700);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path_.string();
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("control path too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  ::unlink(text.c_str());
  listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // The socket is created owner-only, never briefly open to others.
  const mode_t old = ::umask(0077);
  const bool bound =
      listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::listen(listen_, 16) != 0) {
    if (listen_ >= 0) ::close(listen_);
    throw std::runtime_error("cannot listen on " + text + ": " + std::strerror(errno));
  }
}

ControlServer::~ControlServer() {
  ::close(listen_);
  ::unlink(path_.c_str());
}

std::string ControlServer::Execute(const std::string& request, bool* unload) {
  const std::vector<std::string> f = Split(request);
  const std::string& command = f[0];
  unsigned long a = 0;
  unsigned long b = 0;
  if (command == "start-process" && f.size() == 4 && ParseNumber(f[1], &a)) {
    test::ProcessStart start;
    start.parentId = static_cast<ULONG>(a);
    start.imagePath = Utf16(f[2]);
    start.commandLine = Utf16(f[3]);
    test::ProcessOutcome outcome = test::StartProcess(start);
    return "ok\tstatus=" + Status(outcome.status) + "\tpid=" + std::to_string(outcome.processId) +
           "\tterminated=" + (outcome.terminated ? "1" : "0");
  }
  if (command == "exit-process" && f.size() == 3 && ParseNumber(f[1], &a) &&
      ParseNumber(f[2], &b)) {
    return "ok\tstatus=" +
           Status(test::ExitProcess(static_cast<ULONG>(a), static_cast<NTSTATUS>(b)));
  }
  // File requests: open as the process, act on the open, close it; the
  // filters see each step.
  auto onFile = [&](ACCESS_MASK access, ULONG disposition, auto&& act) {
    test::FileOpen open;
    open.processId = static_cast<ULONG>(a);
    open.path = Utf16(f[2]);
    open.access = access;
    open.disposition = disposition;
    test::FileOutcome outcome = test::OpenFile(open);
    if (NT_SUCCESS(outcome.status) && outcome.file != nullptr) {
      PFILE_OBJECT file = outcome.file;
      outcome = act(file);
      test::CloseFile(file);
    }
    return "ok\tstatus=" + Status(outcome.status) + "\tblocked=" + (outcome.blocked ? "1" : "0");
  };
  if (command == "write-file" && f.size() == 4 && ParseNumber(f[1], &a)) {
    return onFile(GENERIC_WRITE, FILE_OPEN_IF, [&](PFILE_OBJECT file) {
      return test::WriteFile(file, 0, std::vector<uint8_t>(f[3].begin(), f[3].end()));
    });
  }
  if (command == "rename-file" && f.size() == 4 && ParseNumber(f[1], &a)) {
    return onFile(DELETE, FILE_OPEN,
                  [&](PFILE_OBJECT file) { return test::RenameFile(file, Utf16(f[3]), false); });
  }
  if (command == "delete-file" && f.size() == 3 && ParseNumber(f[1], &a)) {
    return onFile(DELETE, FILE_OPEN, [](PFILE_OBJECT file) { return test::DeleteFile(file); });
  }
  if (command == "unload" && f.size() == 1) {
    *unload = true;
    return "ok";
  }
  return "error\tbad request";
}

void ControlServer::Run(int stopFd) {
  std::vector<pollfd> fds{{stopFd, POLLIN, 0}, {listen_, POLLIN, 0}};
  bool unload = false;
  std::vector<char> buffer(kMaxRequest);
  while (!unload) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0 && PeerIsOwner(client)) {
        fds.push_back({client, POLLIN, 0});
      } else if (client >= 0) {
        ::close(client);
      }
    }
    for (size_t i = 2; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      ssize_t n = (fds[i].revents & POLLIN)
                      ? ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_TRUNC)
                      : 0;
      // A closed, failed or over-long request ends that connection only.
      if (n <= 0 || static_cast<size_t>(n) > buffer.size()) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      std::string answer = Execute(std::string(buffer.data(), static_cast<size_t>(n)), &unload);
      ::send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      fds[i].revents = 0;
      ++i;
    }
  }
  for (size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace platform::kernel
