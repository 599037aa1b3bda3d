/*
 * Encodes and decodes the messages that pass between a service's clients, its starter and its
 * dispatcher, and moves their bytes over sockets. Integers go through PutDword and GetDword, so
 * the encoders and decoders agree on layout whatever the host's byte order. ParseRequest works on
 * bytes the caller has gathered and does no input itself, while ReadArguments pulls its frame from
 * the socket through ReadFully. Lengths from the peer are checked against their limits before they
 * size a buffer or a copy.
 */
#include "platform/scm/control_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "platform/base/text.h"

namespace platform::scm::detail {

namespace {

void PutDword(BYTE* out, DWORD value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
}

DWORD GetDword(const BYTE* in) {
  return static_cast<DWORD>(in[0]) | (static_cast<DWORD>(in[1]) << 8) |
         (static_cast<DWORD>(in[2]) << 16) | (static_cast<DWORD>(in[3]) << 24);
}

}  // namespace

std::vector<BYTE> EncodeRequest(const ControlRequest& request) {
  // Sized once: no growing insert, whose inlined copy GCC 12 at -O2 takes for
  // one past the header's bounds (-Warray-bounds).
  std::vector<BYTE> out(kRequestHeaderSize + request.event_data.size());
  PutDword(out.data(), request.control);
  PutDword(out.data() + 4, request.event_type);
  // ParseRequest refuses more than kMaxEventData bytes, so the caller has to keep the event data
  // within that.
  PutDword(out.data() + 8, static_cast<DWORD>(request.event_data.size()));
  std::copy(request.event_data.begin(), request.event_data.end(),
            out.begin() + static_cast<std::ptrdiff_t>(kRequestHeaderSize));
  return out;
}

// Starts from the first byte on every call, so a caller can append what arrived and parse again.
// The request is written only on kDone; bytes after it are ignored.
RequestParse ParseRequest(const BYTE* data, std::size_t size, ControlRequest* request) {
  if (size < kRequestHeaderSize) return RequestParse::kNeedMore;
  const DWORD length = GetDword(data + 8);
  // Tested before the wait for the data, so an excessive length is refused as soon as the 12
  // header bytes are there.
  if (length > kMaxEventData) return RequestParse::kMalformed;
  if (size < kRequestHeaderSize + length) return RequestParse::kNeedMore;
  request->control = GetDword(data);
  request->event_type = GetDword(data + 4);
  request->event_data.assign(data + kRequestHeaderSize, data + kRequestHeaderSize + length);
  return RequestParse::kDone;
}

std::array<BYTE, kReplySize> EncodeReply(DWORD code, const ServiceStatus& status) {
  std::array<BYTE, kReplySize> out{};
  const DWORD fields[] = {code,
                          status.dwServiceType,
                          status.dwCurrentState,
                          status.dwControlsAccepted,
                          status.dwWin32ExitCode,
                          status.dwServiceSpecificExitCode,
                          status.dwCheckPoint,
                          status.dwWaitHint};
  // Eight fields of 4 bytes fill kReplySize exactly. DecodeReply reads by fixed offsets, so the
  // order of the fields must change in both together.
  for (std::size_t i = 0; i < 8; ++i) PutDword(out.data() + 4 * i, fields[i]);
  return out;
}

// Doesn't check a length: data must hold kReplySize bytes.
void DecodeReply(const BYTE* data, DWORD* code, ServiceStatus* status) {
  *code = GetDword(data);
  status->dwServiceType = GetDword(data + 4);
  status->dwCurrentState = GetDword(data + 8);
  status->dwControlsAccepted = GetDword(data + 12);
  status->dwWin32ExitCode = GetDword(data + 16);
  status->dwServiceSpecificExitCode = GetDword(data + 20);
  status->dwCheckPoint = GetDword(data + 24);
  status->dwWaitHint = GetDword(data + 28);
}

std::vector<BYTE> EncodeArguments(const std::vector<std::wstring>& arguments) {
  std::vector<BYTE> out(4);
  PutDword(out.data(), static_cast<DWORD>(arguments.size()));
  for (const auto& argument : arguments) {
    std::string utf8 = WideToUtf8(argument);
    std::size_t at = out.size();
    out.resize(at + 4);
    // The length counts UTF-8 bytes, not wide characters. The single argument "ab" gives count 1,
    // length 2 and two bytes of text, 10 bytes in all.
    PutDword(out.data() + at, static_cast<DWORD>(utf8.size()));
    out.insert(out.end(), utf8.begin(), utf8.end());
  }
  return out;
}

bool ReadFully(int fd, void* data, std::size_t size, int timeout_ms) {
  // One deadline covers the whole read, so a peer that sends a byte at a time can't extend it.
  // After a failure the bytes already taken are gone from the socket, and the stream can't be read
  // again from the start of the item.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto* bytes = static_cast<BYTE*>(data);
  std::size_t done = 0;
  while (done < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int DriverStarterFd() {
  const char* service = std::getenv("VELTA_SCM_SERVICE");
  struct stat st {};
  // The variable alone doesn't show that fd 3 is the manager's end, so the descriptor must also be
  // open and a socket.
  if (service == nullptr || *service == 0 || ::fstat(3, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return -1;
  }
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  return 3;
}

void AnswerDriverReady(int& starter) {
  if (starter < 0) return;
  // The size leaves out the terminating zero, so five bytes go out. Setting the descriptor to -1
  // afterwards makes a second call do nothing.
  WriteFully(starter, kReady, sizeof kReady - 1);
  ::close(starter);
  starter = -1;
}

bool WriteFully(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const BYTE*>(data);
  std::size_t done = 0;
  while (done < size) {
    // With MSG_NOSIGNAL a peer that has closed makes this return false instead of raising SIGPIPE,
    // which would by default end the process. It also means fd must be a socket.
    ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A false result can leave the arguments read so far in the vector; RunDispatcher clears them in
// that case.
bool ReadArguments(int fd, int timeout_ms, std::vector<std::wstring>* arguments) {
  BYTE header[4];
  if (!ReadFully(fd, header, 4, timeout_ms)) return false;
  DWORD count = GetDword(header);
  if (count > kMaxArguments) return false;
  arguments->clear();
  for (DWORD i = 0; i < count; ++i) {
    if (!ReadFully(fd, header, 4, timeout_ms)) return false;
    DWORD length = GetDword(header);
    if (length > kMaxArgumentBytes) return false;
    std::string utf8(length, '\0');
    if (length != 0 && !ReadFully(fd, utf8.data(), length, timeout_ms)) return false;
    auto text = TryUtf8ToWide(utf8);
    if (!text) return false;
    arguments->push_back(std::move(*text));
  }
  return true;
}

DWORD AccessForControl(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case 8:   // SERVICE_CONTROL_NETBINDREMOVE
    case 9:   // SERVICE_CONTROL_NETBINDENABLE
    case 10:  // SERVICE_CONTROL_NETBINDDISABLE
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    default:
      // Both ends are included: 128 and 255 need the user-defined right, 127 and 256 give 0.
      // ServeRequest doesn't take 0 as permission: it then admits only the system controls it
      // lists, from a system peer, and refuses the rest as invalid.
      return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

}  // namespace platform::scm::detail
