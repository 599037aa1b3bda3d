/*
 * Runs one client session with a bridge service on the loopback address and reads file data
 * through it. The public connect calls differ in the arguments they hand to OpenSession, which
 * checks who owns the listener, opens a wire channel, creates a receiver and then connects it.
 * File requests need that open channel and the stored receiver id, and BusyRetry repeats them
 * while the service answers busy. A failed exchange drops the channel, so the caller has to
 * connect again. The stop flag is atomic; the rest of the session state has no locking.
 */
#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_core.h"

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_wire.h"
#include "platform/net/iphlpapi.h"
#include "platform/net/winsock.h"
#include "platform/security/token.h"
#include "tool/system/bl_log.h"

namespace QVFT {

namespace {

constexpr int kConnectAttempts = 18;
constexpr int kBusyAttempts = 10;
constexpr int kAsyncTimeoutMs = 5000;
constexpr std::uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 as it lies in memory

std::atomic<std::uint16_t> g_base_port{kBridgeBasePort};

// The steady clock keeps time-outs unaffected by changes of the system time.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps the low 32 bits of a service result: 0x100000005 becomes 5.
int Low32(std::int64_t res) { return static_cast<int>(static_cast<std::uint32_t>(res)); }

}  // namespace

void SetBridgeBasePortForTesting(std::uint16_t base) { g_base_port = base; }
std::uint16_t BridgeBasePort() { return g_base_port; }

// Reads the IPv4 listener table and checks the process behind each row that could take the
// connection. One foreign or unreadable owner refuses the port, and so does finding no listener.
bool IsTrustedBridgeListener(std::uint16_t port) {
  namespace net = platform::net;
  namespace sec = platform::security;
  DWORD size = 0;
  std::vector<std::uint64_t> buffer;  // 8-aligned for the rows' timestamps
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++tries) {
    // The first pass offers 8 bytes and learns the real size from the call. The added element
    // makes up for the rounding down: 1001 bytes give 126 elements, or 1008 bytes. The table can
    // grow between two calls, hence several tries.
    buffer.resize(size / sizeof(std::uint64_t) + 1);
    size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    rc = net::GetExtendedTcpTable(buffer.data(), &size, 0, net::AF_INET_WS,
                                  net::TCP_TABLE_OWNER_MODULE_LISTENER, 0);
  }
  if (rc != NO_ERROR) return false;
  // The service's own account besides LocalSystem.
  sec::Sid self;
  sec::Token own;
  if (sec::OpenCurrentProcessToken(sec::TOKEN_QUERY, &own) != ERROR_SUCCESS ||
      sec::GetTokenUser(own, &self) != ERROR_SUCCESS) {
    return false;
  }
  const auto* table = reinterpret_cast<const net::MIB_TCPTABLE_OWNER_MODULE*>(buffer.data());
  // Port 30523 is 0x773B, so the value looked for is 0x3B77.
  const DWORD wanted = (static_cast<DWORD>(port & 0xFF) << 8) | (port >> 8);  // network order
  bool found = false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    if (row.dwLocalPort != wanted) continue;
    // Both a loopback and an any-address listener take connections to 127.0.0.1.
    if (row.dwLocalAddr != kLoopback && row.dwLocalAddr != 0) continue;
    sec::Token token;
    sec::Sid owner;
    if (row.dwOwningPid == 0 ||
        sec::OpenProcessToken(row.dwOwningPid, sec::TOKEN_QUERY, &token) != ERROR_SUCCESS ||
        sec::GetTokenUser(token, &owner) != ERROR_SUCCESS) {
      return false;
    }
    if (!(owner == sec::LocalSystemSid()) && !(owner == self)) return false;
    // The scan goes on after a match, because a later row for the same port may belong to another
    // account.
    found = true;
  }
  return found;
}

FileTransferBridgeImpl::FileTransferBridgeImpl() = default;

FileTransferBridgeImpl::~FileTransferBridgeImpl() { ResetConnection(); }

int FileTransferBridgeImpl::ConnectWithTimeout(int timeout_seconds) {
  // The offset -1 turns base port 30524 into 30523.
  return OpenSession(timeout_seconds, false, false, -1);
}
int FileTransferBridgeImpl::Connect() { return OpenSession(0, false, false, -1); }
int FileTransferBridgeImpl::ConnectToMasterServerWithTimeout(int timeout_seconds) {
  return OpenSession(timeout_seconds, true, false, -1);
}
int FileTransferBridgeImpl::ConnectToMasterServer() { return OpenSession(0, true, false, -1); }
int FileTransferBridgeImpl::ConnectUsingOnlyUA() { return OpenSession(0, false, true, -1); }

int FileTransferBridgeImpl::Disconnect() {
  ResetConnection();
  return 0;
}

// Sets a flag that is polled between exchanges, so a running exchange is not cut short. Opening a
// session clears the flag.
void FileTransferBridgeImpl::Stop() { stop_ = true; }

std::size_t FileTransferBridgeImpl::GetRemoteLocation(wchar_t* buffer, std::size_t capacity) {
  // Counted in wchar_t with the terminator: a location of 5 characters needs 6. A null buffer just
  // asks for the size.
  const std::size_t needed = remote_location_.size() + 1;
  if (buffer && capacity >= needed) {
    std::memcpy(buffer, remote_location_.c_str(), needed * sizeof(wchar_t));
  }
  return needed;
}

// Destroying the channel closes its socket. The receiver id and the remote location stay, which is
// why the file calls test the channel as well as the id.
void FileTransferBridgeImpl::ResetConnection() { context_.reset(); }

bool FileTransferBridgeImpl::NewContext() {
  context_.reset(new (std::nothrow) wire::Channel());
  if (!context_) return false;
  context_->SetTimeouts(10, 180, 180);
  return true;
}

int FileTransferBridgeImpl::OpenSession(int timeout_seconds, bool to_master, bool only_ua,
                                        int port_offset) {
  // The steps return from many places; dropping the channel here means a failed open leaves no
  // half-made session.
  const int result = OpenSessionSteps(timeout_seconds, to_master, only_ua, port_offset);
  if (result != 0) ResetConnection();
  return result;
}

int FileTransferBridgeImpl::OpenSessionSteps(int timeout_seconds, bool to_master, bool only_ua,
                                             int port_offset) {
  stop_ = false;
  ResetConnection();
  if (!NewContext()) return 3;
  const auto port = static_cast<std::uint16_t>(BridgeBasePort() + port_offset);
  const std::int64_t start = NowSeconds();
  // A stop takes precedence over a time-out. Whole seconds are compared with a strict "greater",
  // so a limit of 5 expires at a difference of 6; 0 sets no limit.
  auto interrupted = [&]() -> int {
    if (stop_) return 7;
    if (timeout_seconds > 0 && NowSeconds() - start > timeout_seconds) return 8;
    return 0;
  };

  bool refusal_logged = false;
  for (int attempt = 1;; ++attempt) {
    if (const int why = interrupted()) return why;
    // The owner is checked anew before every Open, since the listener can change between attempts.
    if (IsTrustedBridgeListener(port)) {
      if (context_->Open(port)) break;
    } else if (!refusal_logged) {
      refusal_logged = true;
      VELTA::BL::Log(200, "ftbridge: the listener of 127.0.0.1:" + std::to_string(port) +
                              " belongs to no trusted account; not connecting");
    }
    ResetConnection();
    // The 18th failure ends the loop; before that, each failure gets a fresh channel.
    if (attempt >= kConnectAttempts) return 4;
    if (!NewContext()) return 3;
  }

  if (const int why = interrupted()) return why;
  wire::CreateReceiverAnswer receiver;
  if (!context_->CreateReceiver(next_message_id_++, true, receiver)) return 4;
  // An empty id counts as a refusal, because BusyRetry takes it to mean no session.
  if (receiver.res != 0 || receiver.receiverId.empty()) return 1;
  receiver_id_ = receiver.receiverId;
  service_version_ = receiver.nVersion;

  if (service_version_ >= 1) {
    // Answer 6 means ask again; another value ends the loop. With no time limit, a service that
    // keeps answering 6 is polled until Stop.
    for (;;) {
      if (const int why = interrupted()) return why;
      wire::ConnectAnswer answer;
      if (!context_->ConnectAsync(next_message_id_++, receiver_id_, to_master, only_ua,
                                  timeout_seconds > 0, kAsyncTimeoutMs, answer)) {
        return 5;
      }
      const int res = Low32(answer.res);
      if (res == 0) {
        remote_location_ = answer.remoteLocation;
        return 0;
      }
      if (res != 6) return res;
    }
  }
  // A service below version 1 gets a single Connect exchange with no polling.
  if (const int why = interrupted()) return why;
  wire::ConnectAnswer answer;
  if (!context_->Connect(next_message_id_++, receiver_id_, to_master, only_ua, answer)) return 5;
  if (answer.res != 0) return Low32(answer.res);
  remote_location_ = answer.remoteLocation;
  return 0;
}

template <class Attempt>
int FileTransferBridgeImpl::BusyRetry(Attempt attempt) {
  if (!context_ || !context_->IsOpen() || receiver_id_.empty()) return 1;
  // From version 2 on, the number sent counts down from 10 to 1, giving ten tries. Older services
  // get one try with number 0.
  const int first = service_version_ >= 2 ? kBusyAttempts : 0;
  const int last = service_version_ >= 2 ? 1 : 0;
  for (int number = first; number >= last; --number) {
    const int result = attempt(number);
    // A stop still returns the result of the finished attempt, even a success.
    if (stop_ || result != 7) return result;
  }
  return 7;
}

int FileTransferBridgeImpl::GetFileInfo(const std::wstring& file, FileInfo& info) {
  return BusyRetry([&](int number) {
    wire::FileInfoAnswer answer;
    if (!context_->GetFileInfo(next_message_id_++, receiver_id_, file, number, answer)) {
      ResetConnection();
      return 6;
    }
    if (answer.res != 0) return Low32(answer.res);
    info.isDirectory = answer.info.isDir;
    info.readPermission = answer.info.readPermission;
    info.createTime = answer.info.createTime;
    info.fullFileSize = static_cast<std::uint32_t>(answer.info.fullFileSize);
    return 0;
  });
}

int FileTransferBridgeImpl::GetNextFileChunk(const std::wstring& file, int start, void* buffer,
                                             int needed, std::uint32_t& received) {
  // Tested ahead of the arguments so that a missing session gives 1 even when the arguments are
  // bad too.
  if (!context_ || !context_->IsOpen() || receiver_id_.empty()) return 1;
  // A negative start or an empty request is refused before any exchange.
  if (start < 0 || needed <= 0 || buffer == nullptr) return 3;
  return BusyRetry([&](int number) {
    return GetNextFileChunkAttempt(number, file, start, buffer, needed, received);
  });
}

int FileTransferBridgeImpl::GetNextFileChunkAttempt(int attempt, const std::wstring& file,
                                                    int start, void* buffer, int needed,
                                                    std::uint32_t& received) {
  if (!context_ || !context_->IsOpen()) return 6;
  if (start < 0 || needed <= 0 || buffer == nullptr) return 3;
  wire::ChunkAnswer answer;
  if (!context_->GetNextFileChunk(next_message_id_++, receiver_id_, file,
                                  static_cast<std::uint64_t>(static_cast<std::int64_t>(start)),
                                  static_cast<std::uint64_t>(static_cast<std::int64_t>(needed)),
                                  attempt, answer)) {
    ResetConnection();
    return 6;
  }
  const int res = Low32(answer.res);
  // These results keep the channel open, so BusyRetry can repeat a 7 on the same session; 1 and 6
  // drop it.
  if (res == 4 || res == 5 || res == 7) return res;
  if (res == 1 || res == 6) {
    ResetConnection();
    return res;
  }
  // The service chooses the answer's length, but the caller's buffer holds just `needed` bytes.
  // For a request of 4096, an answer of 5000 is refused with nothing copied, while 1000 bytes are
  // copied and reported in `received`.
  if (answer.buff.size() > static_cast<std::size_t>(needed)) {
    VELTA::BL::Log(200, "ftbridge: a chunk of " + std::to_string(answer.buff.size()) +
                            " bytes answered a request of " + std::to_string(needed) +
                            "; refused");
    return 3;
  }
  if (!answer.buff.empty()) std::memcpy(buffer, answer.buff.data(), answer.buff.size());
  received = static_cast<std::uint32_t>(answer.buff.size());
  return res;
}

}  // namespace QVFT
