/*
 * Listens on an owner-only AF_UNIX socket and turns each tab-separated request into a call on the
 * kernel's test controls, answering with a text that starts with ok or error. The constructor
 * makes the socket, Run polls it and passes each message to Execute, and the destructor closes and
 * removes it. Execute chooses a command by its name, field count and number parsing together, so a
 * request that fits no branch falls through to the bad-request answer at the end. Requests run one
 * after another inside Run's loop, so a slow one holds up the other clients.
 */
#include "platform/kernelhost/control_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/base/file_mode.h"
#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/fltmgr/file_test_control.h"
#include "platform/fltmgr/port_state.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/test_control.h"
#include "platform/kernelhost/control_client.h"
#include "platform/security/security_descriptor.h"

namespace platform::kernel {
namespace {

// Run's receive buffer has exactly this size: a request of 65,536 bytes is taken, one of 65,537
// ends its connection.
constexpr size_t kMaxRequest = 64 * 1024;

// Keeps empty fields, so the result has at least one element and f[0] in Execute exists even for
// an empty request. There is no escape for a tab inside a field.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = text.find('\t', start);
    // At the last field tab is npos, which makes the count huge, and substr cuts it to the end of
    // the text.
    fields.push_back(text.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Takes the whole text or fails: base 0 reads 0x10 as 16 and 010 as 8, while 12x fails because end
// stops at the x. The upper bound keeps values that a caller's cast to ULONG would cut, such as
// 0x100000000, from passing. *value may have changed even when this returns false.
bool ParseNumber(const std::string& text, unsigned long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoul reports overflow through errno but does not clear it on success, so an old error would
  // fail a good number.
  errno = 0;
  *value = std::strtoul(text.c_str(), &end, 0);
  return errno == 0 && *end == 0 && *value <= 0xFFFFFFFFul;
}

// The same parsing without the 32-bit bound, for image bases, image sizes and file times.
bool ParseNumber64(const std::string& text, unsigned long long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == 0;
}

// Data as hex digits, two per byte ("" is no data).
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  // Two digits make a byte, so an odd count cannot be valid. Empty text passes and gives an empty
  // vector.
  if (text.size() % 2) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (char ch : {text[i], text[i + 1]}) {
      // Setting bit 0x20 folds upper case onto lower: F becomes f, and f - a + 10 is 15. With 4
      // before it, 4F gives 4 * 16 + 15 = 79.
      const int digit =
          std::isxdigit(static_cast<unsigned char>(ch))
              ? (std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (ch | 0x20) - 'a' + 10)
              : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    bytes->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

// The unsigned cast prints a negative status as its 32-bit pattern, so -1 reads 0xFFFFFFFF. Those
// ten characters and the closing zero fit the buffer.
std::string Status(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::u16string Utf16(const std::string& text) {
  return platform::ToUtf16(platform::Utf8ToWide(text));
}

// Uses the uid the system recorded for the peer when it connected, not anything the client sends.
// A failed lookup counts as a stranger, and root is refused too unless the server itself runs as
// root.
bool PeerIsOwner(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::geteuid();
}

}  // namespace

std::filesystem::path ControlServer::DefaultPath() {
  return ControlSocketPath();
}

ControlServer::ControlServer(std::filesystem::path path) : path_(std::move(path)) {
  std::error_code ec;
  // Makes only the levels above the socket's own directory, which is created separately so that it
  // gets mode 0700. The error code keeps this call from throwing.
  std::filesystem::create_directories(path_.parent_path().parent_path(), ec);
  const std::string text = path_.string();
  // Tested before the unlink and the bind, with the same limit the client applies to this path.
  if (text.size() >= sizeof(sockaddr_un::sun_path)) {
    throw std::runtime_error("control path too long");
  }
  if (!platform::CreateDirectoryWithMode(path_.parent_path(), 0700)) {
    throw std::runtime_error("cannot make " + path_.parent_path().string() + ": " +
                             std::strerror(errno));
  }
  ::unlink(text.c_str());
  // The unlink before this removes a socket file left by an earlier run, on which bind would fail.
  // SOCK_SEQPACKET keeps message boundaries, so one recv in Run yields one whole request and no
  // length field is needed.
  listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // The socket is owner-only from the start, never briefly open to others.
  const bool bound = listen_ >= 0 && platform::BindUnixSocket(listen_, path_, 0600);
  if (!bound || ::listen(listen_, 16) != 0) {
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    if (listen_ >= 0) ::close(listen_);
    throw std::runtime_error("cannot listen on " + text + ": " + std::strerror(errno));
  }
}

ControlServer::~ControlServer() {
  ::close(listen_);
  ::unlink(path_.c_str());
}

// The branches share a to d and bytes, and a condition that fails halfway may leave values in
// them, so each command must parse the numbers it uses in its own condition. *unload is written by
// the unload command alone; the caller sets it to false first.
std::string ControlServer::Execute(const std::string& request, bool* unload) {
  const std::vector<std::string> f = Split(request);
  const std::string& command = f[0];
  unsigned long a = 0;
  unsigned long b = 0;
  if (command == "start-process" && f.size() >= 4 && ParseNumber(f[1], &a)) {
    test::ProcessStart start;
    start.parentId = static_cast<ULONG>(a);
    start.imagePath = Utf16(f[2]);
    start.commandLine = Utf16(f[3]);
    // Optional name=value fields: the rest of the process's start.
    for (size_t i = 4; i < f.size(); ++i) {
      // Splits at the first equals sign, so env=PATH=/bin gives the name env and the value
      // PATH=/bin.
      const size_t equals = f[i].find('=');
      if (equals == std::string::npos) return "error\tbad request";
      const std::string name = f[i].substr(0, equals);
      const std::string value = f[i].substr(equals + 1);
      unsigned long n = 0;
      // Tried for each field, whatever its name; a text value simply gives false, which matters
      // only to the names that test number.
      const bool number = ParseNumber(value, &n);
      if (name == "dir") {
        start.currentDirectory = Utf16(value);
      } else if (name == "env") {
        // env may be repeated and each one adds an entry; for the other names the last value wins.
        start.environment.push_back(Utf16(value));
      } else if (name == "session" && number) {
        start.sessionId = static_cast<ULONG>(n);
      } else if (name == "creator" && number) {
        start.creatorId = static_cast<ULONG>(n);
      } else if (name == "uid" && number) {
        // One field sets both ids, so the group always equals the user.
        start.identity.uid = static_cast<uint32_t>(n);
        start.identity.gid = static_cast<uint32_t>(n);
      } else if (name == "wow64" && number && n <= 1) {
        start.is32bit = n == 1;
      } else {
        // An unknown name or a bad number refuses the whole request before a process is started.
        return "error\tbad request";
      }
    }
    test::ProcessOutcome outcome = test::StartProcess(start);
    // The leading ok says only that the request was understood and carried out; whether the start
    // succeeded is in the status field.
    return "ok\tstatus=" + Status(outcome.status) + "\tpid=" + std::to_string(outcome.processId) +
           "\ttid=" + std::to_string(outcome.threadId) +
           "\tterminated=" + (outcome.terminated ? "1" : "0") +
           "\texit=" + Status(outcome.exitStatus);
  }
  // Without the third field b is still 0 and is passed on as that.
  if (command == "create-thread" && (f.size() == 2 || f.size() == 3) && ParseNumber(f[1], &a) &&
      (f.size() == 2 || ParseNumber(f[2], &b))) {
    const ULONG tid = test::CreateThread(static_cast<ULONG>(a), static_cast<ULONG>(b));
    // A thread id of 0 is how CreateThread's failure shows here, and it is reported as
    // STATUS_INVALID_CID.
    return "ok\tstatus=" + Status(tid ? STATUS_SUCCESS : STATUS_INVALID_CID) +
           "\ttid=" + std::to_string(tid);
  }
  if (command == "exit-thread" && f.size() == 2 && ParseNumber(f[1], &a)) {
    return "ok\tstatus=" + Status(test::ExitThread(static_cast<ULONG>(a)));
  }
  unsigned long c = 0;
  unsigned long d = 0;
  // An image base and size are pointer-sized: a 64-bit process maps above 4 GB.
  unsigned long long base = 0;
  unsigned long long size = 0;
  if (command == "load-image" && f.size() == 5 && ParseNumber(f[1], &a) &&
      ParseNumber64(f[3], &base) && ParseNumber64(f[4], &size)) {
    return "ok\tstatus=" +
           Status(test::LoadImage(static_cast<ULONG>(a), Utf16(f[2]), static_cast<ULONG_PTR>(base),
                                  static_cast<SIZE_T>(size)));
  }
  // Registry requests made by a process; the registry callbacks see them.
  auto registry = [](const test::RegistryOutcome& outcome) {
    // The five registry commands answer in this one form, so a client can read them all alike.
    return "ok\tstatus=" + Status(outcome.status) + "\tblocked=" + (outcome.blocked ? "1" : "0") +
           "\tdisposition=" + std::to_string(outcome.disposition);
  };
  if (command == "create-key" && f.size() == 3 && ParseNumber(f[1], &a)) {
    return registry(test::CreateKey(static_cast<ULONG>(a), Utf16(f[2])));
  }
  if (command == "delete-key" && f.size() == 3 && ParseNumber(f[1], &a)) {
    return registry(test::DeleteKey(static_cast<ULONG>(a), Utf16(f[2])));
  }
  if (command == "rename-key" && f.size() == 4 && ParseNumber(f[1], &a)) {
    return registry(test::RenameKey(static_cast<ULONG>(a), Utf16(f[2]), Utf16(f[3])));
  }
  if (command == "delete-value" && f.size() == 4 && ParseNumber(f[1], &a)) {
    return registry(test::DeleteValue(static_cast<ULONG>(a), Utf16(f[2]), Utf16(f[3])));
  }
  std::vector<uint8_t> bytes;
  // The data field must be present but may be empty, which sets a value with no bytes.
  if (command == "set-value" && f.size() == 6 && ParseNumber(f[1], &a) && ParseNumber(f[4], &b) &&
      ParseHex(f[5], &bytes)) {
    return registry(test::SetValue(static_cast<ULONG>(a), Utf16(f[2]), Utf16(f[3]),
                                   static_cast<ULONG>(b), bytes));
  }
  if (command == "add-logon" && f.size() == 3 && ParseNumber(f[1], &a)) {
    platform::security::LogonSession session;
    session.logonType = static_cast<ULONG>(a);
    session.userName = platform::Utf8ToWide(f[2]);
    const platform::security::LUID id = test::AddLogonSession(session);
    // High part first: HighPart 0 and LowPart 1000 give 0:1000, the form end-logon takes back.
    return "ok\tluid=" + std::to_string(id.HighPart) + ":" + std::to_string(id.LowPart);
  }
  if (command == "end-logon" && f.size() == 2) {
    const size_t colon = f[1].find(':');
    // A malformed id leaves both conditions and ends as a bad request; a well-formed one for which
    // EndLogonSession returns false answers ended=0.
    if (colon != std::string::npos && ParseNumber(f[1].substr(0, colon), &a) &&
        ParseNumber(f[1].substr(colon + 1), &b)) {
      platform::security::LUID id{static_cast<DWORD>(b), static_cast<LONG>(a)};
      return std::string("ok\tended=") + (test::EndLogonSession(id) ? "1" : "0");
    }
  }
  // Codes with the top bit set, such as 0xC0000001, fit ParseNumber's 32 bits and become negative
  // in the cast to NTSTATUS.
  if (command == "fail-routine" && f.size() == 3 && ParseNumber(f[2], &a)) {
    test::FailRoutine(f[1], static_cast<NTSTATUS>(a));
    return "ok";
  }
  if (command == "routine-available" && f.size() == 3 && ParseNumber(f[2], &a) && a <= 1) {
    test::SetRoutineAvailable(f[1], a == 1);
    return "ok";
  }
  if (command == "fail-next-name-query" && f.size() == 1) {
    test::FailNextNameQuery();
    return "ok";
  }
  if (command == "shutdown" && f.size() == 1) {
    // Each registered device's answer: "<status>/<completed>".
    std::string answer = "ok\tdelivered=";
    // Empty for the first device and a comma afterwards; without devices nothing follows the
    // equals sign.
    std::string separator;
    for (const auto& d : test::ShutdownSystem()) {
      answer += separator + Status(d.status) + "/" + (d.completed ? "1" : "0");
      separator = ",";
    }
    return answer;
  }
  // A pool tag must be exactly four bytes, so a shorter one has to come padded with its spaces;
  // the fifth array element below is the closing zero.
  if (command == "counts" && (f.size() == 1 || (f.size() == 2 && f[1].size() == 4))) {
    std::string answer = "ok\treferences=" + std::to_string(test::OutstandingReferences()) +
                         "\thandles=" + std::to_string(test::OpenHandles()) +
                         "\tfile-names=" + std::to_string(test::OutstandingFileNames()) +
                         "\tobjects=" + std::to_string(test::HeldObjects());
    if (f.size() == 2) {
      const char tag[5] = {f[1][0], f[1][1], f[1][2], f[1][3], 0};
      answer += "\tpool=" + std::to_string(PoolOutstandingForTesting(PoolTag(tag)));
    }
    return answer;
  }
  if (command == "port-connections" && f.size() == 2) {
    const std::optional<LONG> connections = KsimPortConnectionCount(Utf16(f[1]));
    // Keeps a missing port apart from a port with 0 connections; the client's PortConnections
    // turns this error into -1.
    if (!connections) return "error\tno such port";
    return "ok\tconnections=" + std::to_string(*connections);
  }
  // The break-on-termination mark a process's own call would set.
  if (command == "set-critical" && f.size() == 3 && ParseNumber(f[1], &a) &&
      ParseNumber(f[2], &b) && b <= 1) {
    test::SetCritical(static_cast<ULONG>(a), b == 1);
    return "ok";
  }
  if (command == "query-process" && f.size() == 2 && ParseNumber(f[1], &a)) {
    LONGLONG create_time = 0;
    ULONG cookie = 0;
    // An unknown process still answers ok, but without the create-time and cookie fields, so
    // status has to be read first.
    if (!test::ProcessIdentity(static_cast<ULONG>(a), &create_time, &cookie))
      return "ok\tstatus=" + Status(STATUS_INVALID_CID);
    return "ok\tstatus=" + Status(STATUS_SUCCESS) + "\tcreate-time=" + std::to_string(create_time) +
           "\tcookie=" + std::to_string(cookie);
  }
  if (command == "exit-process" && f.size() == 3 && ParseNumber(f[1], &a) &&
      ParseNumber(f[2], &b)) {
    return "ok\tstatus=" +
           Status(test::ExitProcess(static_cast<ULONG>(a), static_cast<NTSTATUS>(b)));
  }
  // File requests: open as the process, act on the open, close it; the
  // filters see each step.
  auto onFile = [&](ACCESS_MASK access, ULONG disposition, auto&& act) {
    // Reads a and f[2] by reference when called, so a command must have parsed its process id by
    // then. When the open fails, act does not run and the open's own status and blocked mark are
    // the answer.
    test::FileOpen open;
    open.processId = static_cast<ULONG>(a);
    open.path = Utf16(f[2]);
    open.access = access;
    open.disposition = disposition;
    test::FileOutcome outcome = test::OpenFile(open);
    if (NT_SUCCESS(outcome.status) && outcome.file != nullptr) {
      // Saved because the next line replaces the whole outcome, and CloseFile still needs the
      // opened file.
      PFILE_OBJECT file = outcome.file;
      outcome = act(file);
      test::CloseFile(file);
    }
    return "ok\tstatus=" + Status(outcome.status) + "\tblocked=" + (outcome.blocked ? "1" : "0");
  };
  unsigned long long time = 0;
  if (command == "write-file" && f.size() == 4 && ParseNumber(f[1], &a)) {
    // FILE_OPEN_IF creates the file when it is missing; the commands that use FILE_OPEN need it to
    // exist.
    return onFile(GENERIC_WRITE, FILE_OPEN_IF, [&](PFILE_OBJECT file) {
      // The bytes of the field are written as they came, so data with a tab in it needs the hex
      // form.
      return test::WriteFile(file, 0, std::vector<uint8_t>(f[3].begin(), f[3].end()));
    });
  }
  // The same with any bytes, given as hex digits.
  if (command == "write-file-hex" && f.size() == 4 && ParseNumber(f[1], &a) &&
      ParseHex(f[3], &bytes)) {
    return onFile(GENERIC_WRITE, FILE_OPEN_IF,
                  [&](PFILE_OBJECT file) { return test::WriteFile(file, 0, bytes); });
  }
  if (command == "rename-file" && f.size() == 4 && ParseNumber(f[1], &a)) {
    // Windows asks for DELETE access to rename a file as well as to delete it.
    return onFile(DELETE, FILE_OPEN,
                  [&](PFILE_OBJECT file) { return test::RenameFile(file, Utf16(f[3]), false); });
  }
  if (command == "set-file-times" && f.size() == 4 && ParseNumber(f[1], &a) &&
      ParseNumber64(f[3], &time)) {
    return onFile(FILE_WRITE_ATTRIBUTES, FILE_OPEN, [&](PFILE_OBJECT file) {
      return test::SetFileTimes(file, static_cast<LONGLONG>(time));
    });
  }
  if (command == "map-file" && f.size() == 4 && ParseNumber(f[1], &a) && ParseNumber(f[3], &b)) {
    return onFile(GENERIC_READ | FILE_EXECUTE, FILE_OPEN,
                  [&](PFILE_OBJECT file) { return test::MapFile(file, static_cast<ULONG>(b)); });
  }
  if (command == "delete-file" && f.size() == 3 && ParseNumber(f[1], &a)) {
    return onFile(DELETE, FILE_OPEN, [](PFILE_OBJECT file) { return test::DeleteFile(file); });
  }
  // The short form leaves the service pack at 0 and its text empty; the long form needs both
  // fields.
  if (command == "set-version" && (f.size() == 4 || f.size() == 6) && ParseNumber(f[1], &a) &&
      ParseNumber(f[2], &b) && ParseNumber(f[3], &c) && (f.size() == 4 || ParseNumber(f[4], &d))) {
    KernelVersion version;
    version.major = static_cast<ULONG>(a);
    version.minor = static_cast<ULONG>(b);
    version.build = static_cast<ULONG>(c);
    version.servicePackMajor = f.size() == 6 ? static_cast<USHORT>(d) : 0;
    version.csdVersion = f.size() == 6 ? Utf16(f[5]) : std::u16string();
    // Tested before set_version, so a service pack the USHORT cast has cut, such as 65536 to 0,
    // does not take effect.
    if (d > 0xFFFF) return "error\tbad request";
    Kernel::Current().set_version(version);
    return "ok";
  }
  if (command == "unload" && f.size() == 1) {
    *unload = true;
    // Run sends this answer before its loop tests the flag, so the client still hears that the
    // unload was accepted.
    return "ok";
  }
  return "error\tbad request";
}

void ControlServer::Run(int stopFd) {
  // Slots 0 and 1 are fixed and clients start at 2, which the loops below rely on. stopFd stays
  // the caller's and is not closed here.
  std::vector<pollfd> fds{{stopFd, POLLIN, 0}, {listen_, POLLIN, 0}};
  bool unload = false;
  std::vector<char> buffer(kMaxRequest);
  while (!unload) {
    // There is no timeout, so an idle server wakes only for a descriptor or a signal; a signal
    // just repeats the wait, and another error ends the loop.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on stopFd ends the loop, even an error or hang-up, before requests that arrived in
    // the same round are served.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0 && PeerIsOwner(client)) {
        // The new entry has revents 0, so the loop below passes over it until the next poll.
        fds.push_back({client, POLLIN, 0});
      } else if (client >= 0) {
        ::close(client);
      }
    }
    // i advances only when an entry is kept: erasing slot 2 moves the old slot 3 into its place,
    // and a step forward would skip that client.
    for (size_t i = 2; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      // MSG_TRUNC makes recv return the message's full length even when it was cut to the buffer,
      // which is how an over-long request is noticed. A hang-up or error without POLLIN counts as
      // 0 bytes and closes the connection.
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
      // A client that does not take its answers is dropped rather than let
      // the server wait on it while the others queue.
      if (::send(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
          static_cast<ssize_t>(answer.size())) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      fds[i].revents = 0;
      ++i;
    }
  }
  // Closes the clients still connected; the listening socket stays open until the destructor.
  for (size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace platform::kernel
